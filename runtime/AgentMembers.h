// Begins an expansion of an attribute list (runtime/AttrList.h) into the named
// members of an agent class (Zel::AgentOf, runtime/attrlog/Agent.h): for each
// attribute that travels its reaction (onName(), onName(key)), and for strings
// and collections their serializers and, for collections of children, the
// child-agent operations:
//
//   zelHandleNameSerialize()                       a string: complete?
//   zelHandleNameSerializeSing(key, ...)           one key of a collection
//   zelHandleNameSerializeColl()                   the whole collection: complete?
//   nameNboAttrLogAdapter(child)                   the child's agent, or null
//   nameNboAttrLogAdapterIs(flags, child, n, out, entry)
//                                                  finds or makes it, announces the child
//   nameNboAttrLogAdapterDel(child)                detaches it
//
// Each is one call of AgentOf with the attribute's identifier; a reaction first
// tells the connection's change handler, if it has one (TableAgent::zelHeard).
// No include guard:
// included once per expansion, closed by runtime/AttrListEnd.h.

#define ZEL_ATTR_NONDESTRUCTING(name, Name, id) \
    virtual void on##Name() {                   \
        this->zelHeard(id, nullptr);            \
        this->zelValueChanged(id);              \
    }
#define ZEL_ATTR_SCALAR(name, Name, id, V) \
    virtual void on##Name() {              \
        this->zelHeard(id, nullptr);       \
        this->zelValueChanged(id);         \
    }
#define ZEL_ATTR_REFERENCE(name, Name, id, Target) \
    virtual void on##Name() {                      \
        this->zelHeard(id, nullptr);               \
        this->zelValueChanged(id);                 \
    }
#define ZEL_ATTR_STRING(name, Name, id)      \
    virtual void on##Name() {                \
        this->zelHeard(id, nullptr);         \
        zelHandle##Name##Serialize();        \
    }                                        \
    bool zelHandle##Name##Serialize() {      \
        return this->zelStringSerialize(id); \
    }
#define ZEL_ATTR_CHILDREN(name, Name, id, Child, Key, keyMember, indexText, traits)         \
    virtual void on##Name(::Zel::NotifiedKey<Key> key) {                                    \
        this->zelHeard(id, &key);                                                           \
        this->zelKeyChanged(id, &key);                                                      \
    }                                                                                       \
    void zelHandle##Name##SerializeSing(Key const& key, ::Zel::Ptr<Child> const&) {         \
        this->zelKeySerialize(id, &key);                                                    \
    }                                                                                       \
    bool zelHandle##Name##SerializeColl() {                                                 \
        return this->zelCollectionSerialize(id);                                            \
    }                                                                                       \
    ::Zel::Ptr<Child::ZelNboAttrLogSa> name##NboAttrLogAdapter(Child const* child) const {  \
        return ::Zel::Ptr<Child::ZelNboAttrLogSa>(                                          \
            static_cast<Child::ZelNboAttrLogSa*>(this->zelChildAgent(id, child).ptr()));    \
    }                                                                                       \
    ::Zel::Ptr<Child::ZelNboAttrLogSa> name##NboAttrLogAdapterIs(                           \
        Zel_BitSet flags, Child* child, std::uint32_t number,                               \
        ::Zel::Ptr<::Zel::NboAttrLog::Out> const& out, ::Zel::PtrInterface* entry) {        \
        return ::Zel::Ptr<Child::ZelNboAttrLogSa>(static_cast<Child::ZelNboAttrLogSa*>(     \
            this->zelChildAgentIs(id, flags, child, number, out, entry).ptr()));            \
    }                                                                                       \
    ::Zel::Ptr<Child::ZelNboAttrLogSa> name##NboAttrLogAdapterDel(Child const* child) {     \
        return ::Zel::Ptr<Child::ZelNboAttrLogSa>(                                          \
            static_cast<Child::ZelNboAttrLogSa*>(this->zelChildAgentDel(id, child).ptr())); \
    }
#define ZEL_ATTR_VALUES(name, Name, id, V, Key, keyMember, indexText)     \
    virtual void on##Name(::Zel::NotifiedKey<Key> key) {                  \
        this->zelHeard(id, &key);                                         \
        this->zelKeyChanged(id, &key);                                    \
    }                                                                     \
    void zelHandle##Name##SerializeSing(Key const& key, V const&, bool) { \
        this->zelKeySerialize(id, &key);                                  \
    }                                                                     \
    bool zelHandle##Name##SerializeColl() {                               \
        return this->zelCollectionSerialize(id);                          \
    }
#define ZEL_ATTR_VALUE_MAP(name, Name, id, V, Key, indexText) \
    ZEL_ATTR_VALUES(name, Name, id, V, Key, , indexText)

// The agent class of entity class C, whose class derives from Base, with the
// members of its own list LIST (at namespace scope, outside any namespace):
//
//   #include "runtime/AgentMembers.h"
//   ZEL_AGENT_CLASS(Inventory::PcieSwitch, Inventory::Smbus::Device, INVENTORY_PCIE_SWITCH_ATTRS)
//   #include "runtime/AttrListEnd.h"
#define ZEL_AGENT_CLASS(C, Base, LIST)                                             \
    class C::ZelNboAttrLogSa                                                       \
        : public ::Zel::AgentOf<C::ZelNboAttrLogSa, C, ::Zel::AgentBaseOf<Base>> { \
    public:                                                                        \
        class ZelNboAttrLogSaAdapter_;                                             \
        class FlowOut : public AgentOf::FlowOut {                                  \
        public:                                                                    \
            using AgentOf::FlowOut::FlowOut;                                       \
        };                                                                         \
        using AgentOf::AgentOf;                                                    \
        LIST                                                                       \
    };

#include "runtime/AttrListBegin.h"
