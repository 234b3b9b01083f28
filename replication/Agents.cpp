#include "replication/Agents.h"

#include "model/Types.h"

#include "runtime/attrlog/AgentIn.h"

Inventory::NonTransparentCommand::NonTransparentCommand(Zel::NboAttrLog::In* input,
                                                        Zel::StreamBogon) {
#define ZEL_ATTR_CTOR_ARG(name, Name, id, V) name##_ = input->nextU32();
#include "runtime/AttrListBegin.h"
    INVENTORY_NON_TRANSPARENT_COMMAND_ATTRS
#include "runtime/AttrListEnd.h"
}

#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) \
    ZEL_AGENT_INSTANTIATION(Class, Base)
#include "model/Types.def"

namespace Inventory {

template <class T>
Zel::Ptr<Zel::Entity> zel::EntityType<T>::newEntity(Zel::Ptr<Zel::NboAttrLog::In> const& input,
                                                    Zel::PtrInterface::NotifieeConst::Zel_BitSet,
                                                    std::uint32_t, Zel::PtrInterface*) const {
    if (!input)
        Zel::throwNullValidPtr();
    auto const args = Zel::agentArgsRead<T, true>(*input, input->demuxer());
    return std::apply([](auto const&... a) { return Zel::Ptr<Zel::Entity>(new T(a...)); }, args);
}

template <class T>
Zel::Ptr<Zel::Entity::ZelNboAttrLogSa> zel::EntityType<T>::childAttrLogIs(
    Zel::ZelAttr const* attr, Zel::Entity* child, Zel::Ptr<Zel::NboAttrLog::Out> const& out) const {
    using Sa = typename T::ZelNboAttrLogSa;
    bool children = false;
    if (attr) {
        std::apply(
            [&](auto... row) { children = ((row.ofChildren && row.id == attr->id()) || ...); },
            typename Zel::AgentTable<T>::Rows{});
    }
    if (!children)
        return Zel::ZelType::childAttrLogIs(attr, child, out);
    auto* parent = child ? dynamic_cast<T*>(child->parent()) : nullptr;
    Zel::Ptr<Zel::Entity::ZelNboAttrLogSa> found =
        parent ? parent->zelNboAttrLogSa(Zel::Ptr<Zel::NboAttrLog::Out const>(out)) : nullptr;
    auto* sa = dynamic_cast<Sa*>(found.ptr());
    if (!sa) {
        Zel::throwAttrLogEntityException("the parent of " +
                                         (child ? child->fullName() : Zel::String8("(none)")) +
                                         " has no agent on the output");
    }
    std::uint32_t const flags =
        sa->flags() & Zel::PtrInterface::NotifieeConst::Zel_BitSet::notificationBitMask() &
        ~Zel::StreamAdapter::kNotForTypeChildrenFlag;
    return sa->zelChildAgentIs(attr->id(), flags, child, 1, sa->nboAttrLogOut(),
                               sa->msgChannelEntry());
}

}  // namespace Inventory

#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) INVENTORY_STREAM_TYPE_(Class)
#define INVENTORY_STREAM_TYPE_(T)                                                                  \
    template Zel::Ptr<Zel::Entity> Inventory::zel::EntityType<T>::newEntity(                       \
        Zel::Ptr<Zel::NboAttrLog::In> const&, Zel::PtrInterface::NotifieeConst::Zel_BitSet,        \
        std::uint32_t, Zel::PtrInterface*) const;                                                  \
    template Zel::Ptr<Zel::Entity::ZelNboAttrLogSa> Inventory::zel::EntityType<T>::childAttrLogIs( \
        Zel::ZelAttr const*, Zel::Entity*, Zel::Ptr<Zel::NboAttrLog::Out> const&) const;
#include "model/Types.def"
#undef INVENTORY_STREAM_TYPE_
