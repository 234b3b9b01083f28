// Begins an expansion of attribute lists with what their types inherit
// (runtime/AttrList.h) into the stream arguments of entity types
// (Zel::AgentCtorArgs, runtime/attrlog/Agent.h): after the entity's name, each
// constructor argument in list order, with its accessor, as the records that
// announce an entity carry them and as its constructor and its parent's
// creating mutator take them. After this header, at namespace scope outside
// any namespace:
//
//   ZEL_AGENT_CTOR_ARGS(Inventory::PcieSwitch, INVENTORY_PCIE_SWITCH_ALL_ATTRS)
//   #include "runtime/AttrListEnd.h"
//
// No include guard: included once per expansion.

#define ZEL_ATTR_CTOR_ARG(name, Name, id, V) , ::Zel::AgentArg<&C::name>
#define ZEL_AGENT_CTOR_ARGS(Type, ALL_LIST)                             \
    template <>                                                         \
    struct Zel::AgentCtorArgs<Type> {                                   \
        using C = Type;                                                 \
        using Args = typename ::Zel::AgentArgList<void ALL_LIST>::Args; \
    };

#include "runtime/AttrListBegin.h"
