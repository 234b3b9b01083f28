/*
 * Connects the model's entity types to attribute-log streaming. At load, a constructor fills three
 * hooks per entity type: one makes an entity's agent on an output, one builds an entity from a
 * stream, and one gets a child's agent through its parent's. The file also reads a command back
 * from a stream and instantiates the agent classes.
 */
#include "replication/Agents.h"

#include "model/Types.h"

#include "runtime/attrlog/AgentIn.h"

Inventory::NonTransparentCommand::NonTransparentCommand(Zel::NboAttrLog::In* input,
                                                        Zel::StreamBogon) {
// Reads follow the same attribute list as AttrLogItem's write, so list order pairs words with
// fields; its size of 16 covers four 4-byte fields.
#define ZEL_ATTR_CTOR_ARG(name, Name, id, V) name##_ = input->nextU32();
#include "runtime/AttrListBegin.h"
    INVENTORY_NON_TRANSPARENT_COMMAND_ATTRS
#include "runtime/AttrListEnd.h"
}

#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) \
    ZEL_AGENT_INSTANTIATION(Class, Base)
#include "model/Types.def"

namespace Inventory {

namespace {

// The stream factory of T: its constructor arguments, in order.
template <class T>
Zel::Ptr<Zel::Entity> entityFromStream(Zel::NboAttrLog::In& input) {
    // Reading finishes before construction starts, so stream order does not depend on how the
    // constructor's arguments are evaluated.
    auto const args = Zel::agentArgsRead<T, true>(input, input.demuxer());
    return std::apply([](auto const&... a) { return Zel::Ptr<Zel::Entity>(new T(a...)); }, args);
}

// The agent of a child of one of T's collections of children (attr), made or
// found by the agent of the child's parent; false for any other attribute.
template <class T>
bool childAgentIs(Zel::ZelAttr const* attr, Zel::Entity* child,
                  Zel::Ptr<Zel::NboAttrLog::Out> const& out,
                  Zel::Ptr<Zel::Entity::ZelNboAttrLogSa>& agent) {
    using Sa = typename T::ZelNboAttrLogSa;
    // Stays false for a null attr, and the caller's agent is then left untouched.
    bool children = false;
    if (attr) {
        std::apply(
            [&](auto... row) { children = ((row.ofChildren && row.id == attr->id()) || ...); },
            typename Zel::AgentTable<T>::Rows{});
    }
    if (!children)
        return false;
    // A null child, or a parent that is not a T, gives null here and ends in the exception below.
    auto* parent = child ? dynamic_cast<T*>(child->parent()) : nullptr;
    Zel::Ptr<Zel::Entity::ZelNboAttrLogSa> found =
        parent ? parent->zelNboAttrLogSa(Zel::Ptr<Zel::NboAttrLog::Out const>(out)) : nullptr;
    auto* sa = dynamic_cast<Sa*>(found.ptr());
    if (!sa) {
        Zel::throwAttrLogEntityException("the parent of " +
                                         (child ? child->fullName() : Zel::String8("(none)")) +
                                         " has no agent on the output");
    }
    // The child inherits only the parent agent's notification bits, less the flag that must not
    // reach children.
    std::uint32_t const flags =
        sa->flags() & Zel::PtrInterface::NotifieeConst::Zel_BitSet::notificationBitMask() &
        ~Zel::StreamAdapter::kNotForTypeChildrenFlag;
    agent = sa->zelChildAgentIs(attr->id(), flags, child, 1, sa->nboAttrLogOut(),
                                sa->msgChannelEntry());
    return true;
}

template <class T>
void replicationHooksIs() {
    // The hooks are constant-initialized to null, so no later initializer overwrites what is
    // stored here.
    auto& hooks = zel::layerHooks<T>;
    hooks.agentIs = [](T* entity, Zel::PtrInterface::NotifieeConst::Zel_BitSet flags,
                       std::uint32_t number, Zel::Ptr<Zel::NboAttrLog::Out> const& out,
                       Zel::PtrInterface* entry) {
        return Zel::zelNboAttrLogSaMake<typename T::ZelNboAttrLogSa>(entity, flags, number, out,
                                                                     entry);
    };
    hooks.entityIs = &entityFromStream<T>;
    hooks.childAgentIs = &childAgentIs<T>;
}

// Before every other initializer of the module (model/Types.h: zel::LayerHooks).
[[gnu::constructor(101)]] void allReplicationHooksIs() {
#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) replicationHooksIs<Class>();
#include "model/Types.def"
}

}  // namespace

}  // namespace Inventory
