// Begins an expansion of attribute lists (runtime/AttrList.h) into the rows of
// an agent table (Zel::AgentTable<T>, runtime/attrlog/Agent.h): every attribute
// that travels, in list order; constructor arguments and the internal
// attributes other than isNondestructing travel only inside the records that
// announce an entity (Zel::AgentCtorArgs). After this header:
//
//   ZEL_AGENT_TABLE(Inventory::PcieSwitch, INVENTORY_PCIE_SWITCH_ATTRS)
//   #include "runtime/AttrListEnd.h"
//
// (at namespace scope, outside any namespace). No include guard: included once
// per expansion.

#define ZEL_ATTR_NONDESTRUCTING(name, Name, id) , ::Zel::NondestructingRow<id>
#define ZEL_ATTR_VALUE(name, Name, id, V) , ::Zel::ValueRow<id, &T::name, &T::name##Is>
#define ZEL_ATTR_COLLECTION_ROW_(name, id, traits) \
    , ::Zel::CollectionRow<id, &T::name##Map, &T::name##Is, &T::name##Del, traits>
#define ZEL_ATTR_CHILDREN(name, Name, id, Child, Key, keyMember, indexText, traits) \
    ZEL_ATTR_COLLECTION_ROW_(name, id, traits)
#define ZEL_ATTR_VALUES(name, Name, id, V, Key, keyMember, indexText) \
    ZEL_ATTR_COLLECTION_ROW_(name, id, 0)
#define ZEL_ATTR_VALUE_MAP(name, Name, id, V, Key, indexText) ZEL_ATTR_COLLECTION_ROW_(name, id, 0)

#define ZEL_AGENT_TABLE(Type, LIST)                                 \
    template <>                                                     \
    struct Zel::AgentTable<Type> {                                  \
        using T = Type;                                             \
        using Rows = typename ::Zel::AgentRowList<void LIST>::Rows; \
    };
#include "runtime/AttrListBegin.h"
