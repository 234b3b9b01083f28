// Begins an expansion of an attribute list with what its type inherits
// (runtime/AttrList.h) into the change callbacks of an agent's adapter
// (Zel::AgentAdapter, runtime/attrlog/Agent.h): each calls the agent's reaction
// of the same name, passing the key of a collection change, when the adapter
// still has its agent. No include guard: included once per expansion, closed by
// runtime/AttrListEnd.h.

#define ZEL_ATTR_NONDESTRUCTING(name, Name, id) \
    void on##Name() override {                  \
        if (this->agent_)                       \
            this->agent()->on##Name();          \
    }
#define ZEL_ATTR_VALUE(name, Name, id, V) ZEL_ATTR_NONDESTRUCTING(name, Name, id)
#define ZEL_ATTR_COLLECTION(name, Name, id, Key)          \
    void on##Name(::Zel::NotifiedKey<Key> key) override { \
        if (this->agent_)                                 \
            this->agent()->on##Name(key);                 \
    }

// The adapter class of the agent of entity class C, with the callbacks of its
// list with what it inherits, ALL_LIST (at namespace scope, outside any
// namespace):
//
//   #include "runtime/AgentCallbacks.h"
//   ZEL_AGENT_ADAPTER_CLASS(Inventory::PcieSwitch, INVENTORY_PCIE_SWITCH_ALL_ATTRS)
//   #include "runtime/AttrListEnd.h"
#define ZEL_AGENT_ADAPTER_CLASS(C, ALL_LIST)                  \
    class C::ZelNboAttrLogSa::ZelNboAttrLogSaAdapter_         \
        : public ::Zel::AgentAdapter<C, C::ZelNboAttrLogSa> { \
    public:                                                   \
        using AgentAdapter::AgentAdapter;                     \
        ALL_LIST                                              \
    };

#include "runtime/AttrListBegin.h"
