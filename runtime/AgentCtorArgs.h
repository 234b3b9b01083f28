// Begins an expansion of attribute lists with what their types inherit
// (runtime/AttrList.h) into the stream arguments of entity types
// (Zel::AgentCtorArgs, runtime/attrlog/Agent.h): an entity's name, then each
// constructor argument in list order, as the records that announce an entity
// carry them. After this header, at namespace scope outside any namespace:
//
//   ZEL_AGENT_CTOR_ARGS(Inventory::PcieSwitch, INVENTORY_PCIE_SWITCH_ALL_ATTRS)
//   #include "runtime/AttrListEnd.h"
//
// No include guard: included once per expansion.

#define ZEL_ATTR_CTOR_ARG(name, Name, id, V) ::Zel::AttrLogItem<V>::write(o, c.name());

#define ZEL_AGENT_CTOR_ARGS(Type, ALL_LIST)                                          \
    template <>                                                                      \
    struct Zel::AgentCtorArgs<Type> {                                                \
        static void write(::Zel::NboAttrLog::Out& o, Type const& c, bool withName) { \
            if (withName)                                                            \
                o << c.name();                                                       \
            ALL_LIST                                                                 \
        }                                                                            \
    };

#include "runtime/AttrListBegin.h"
