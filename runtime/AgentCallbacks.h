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

#include "runtime/AttrListBegin.h"
