#include "runtime/attrlog/Agent.h"

namespace Zel {

TableAgent::TableAgent(Zel_BitSet flags, Entity const* entity, std::uint32_t number,
                       Ptr<NboAttrLog::Out> const& out, PtrInterface* entry)
    : Entity::ZelNboAttrLogSa(flags, entity, number, out, entry) {
    if (flag(kWeakFlag))
        isWeakReferenceIs(true);
    zelNotifierIs(entity);
    isRegisteredNotifieeIs(false);
}

TableAgent::~TableAgent() {
    isWeakReferenceIs(false);
    if (adapter_) {
        adapter_->isRegisteredNotifieeIs(false);
        adapter_->notifierIs(nullptr);
        link_->zelReactorAdapterIs(nullptr);
        adapter_ = nullptr;
    }
}

void TableAgent::zelAdapterIs(Ptr<PtrInterface::NotifieeConst> adapter, AgentAdapterLink* link) {
    adapter_ = std::move(adapter);
    link_ = link;
    adapter_->zel_bitSetIs(kNotifyFlag);
    adapter_->isWeakReferenceIs(true);
    adapter_->isRegisteredNotifieeIs(true);
    adapter_->notifierIs(Ptr<PtrInterface const>(notifierEntity()));
    adapter_->hasNotificationActiveIs(true);
}

void TableAgent::notifierIs(Ptr<PtrInterface const> const& p) {
    Entity const* entity = zelNotifierCast<Entity>(p);
    if (adapter_)
        adapter_->notifierIs(Ptr<PtrInterface const>(entity));
    zelNotifierIs(entity);
    isRegisteredNotifieeIs(false);
}

void TableAgent::hasNotificationActiveIs(bool active) {
    Entity::ZelNboAttrLogSa::hasNotificationActiveIs(active);
    if (!adapter_ || active == adapter_->hasNotificationActive())
        return;
    if (active) {
        adapter_->hasNotificationActiveIs(true);
        if (adapter_->zel_bitSet() & kSavedRegistrationFlag)
            adapter_->isRegisteredNotifieeIs(true);
    } else {
        std::uint32_t bits = adapter_->zel_bitSet();
        bits = adapter_->isRegisteredNotifiee() ? (bits | kSavedRegistrationFlag)
                                                : (bits & ~kSavedRegistrationFlag);
        adapter_->zel_bitSetIs(bits);
        adapter_->isRegisteredNotifieeIs(false);
        adapter_->hasNotificationActiveIs(false);
    }
}

void TableAgent::zelDoZombieReactors(bool zombie) {
    if (zombie == zelMarkedForDeletion())
        return;
    if (link_)
        link_->zelAdapterZombieIs(zombie);
    zelMarkedForDeletionIs(zombie);
}

// ---- shared decisions

TableAgent::Guard TableAgent::zelGuard(AttributeId id, bool keepActive) {
    if (flag(kSyncChangeFlag))
        return Guard::refused;
    bool const active = flag(kActiveFlag);
    if (!active && handlingFlowInFor(id))
        return Guard::refused;
    auto consumed = [&](Guard g) {
        if (!keepActive)
            flagIs(kActiveFlag, false);
        return g;
    };
    if (active || !flag(kNotifyFlag))
        return consumed(Guard::consumed);
    if (!nboAttrLogOut())
        return consumed(Guard::consumed);
    // Held or stale: nothing is written now, but the change is not lost.
    if (flag(kHeldFlag) || flag(kStaleFlag))
        return consumed(streamDemuxer() ? Guard::later : Guard::consumed);
    if (flag(kReadOnlyProxyFlag) && !convertedToWritable(false)) {
        if (!keepActive)
            flagIs(kActiveFlag, false);
        Entity const* e = notifierEntity();
        ZelType const* t = e ? e->fwkType() : nullptr;
        auto const attr = t ? t->attrById(id) : nullptr;
        doThrowReadOnly(attr.ptr());
    }
    return Guard::go;
}

TableAgent::FlowOut* TableAgent::zelFlowOutOnDemand() {
    if (FlowOut* fo = flowOut())
        return fo;
    Ptr<NboAttrLog::Demuxer> d = streamDemuxer();
    if (!d)
        return nullptr;
    d->createFlowOut(this, ConnectDesc(EntityUriPath(), EntityUriPath()), false,
                     FlowOut::kNothingPending);
    return flowOut();
}

TableAgent::FlowOut* TableAgent::zelWaitFor(AttributeId id) {
    FlowOut* fo = zelFlowOutOnDemand();
    if (!fo)
        return nullptr;
    if (!flag(kHandlingFlowOutFlag))
        fo->attrIdIs(id);
    if (Ptr<NboAttrLog::Demuxer> d = streamDemuxer())
        d->flowOutScheduleIs(fo);
    return fo;
}

std::uint32_t TableAgent::zelChildFlags() const noexcept {
    return (flags() & inheritedFlagsMask() & Zel_BitSet::notificationBitMask() &
            ~kHandlingFlowOutFlag) |
           kWeakFlag;
}

bool TableAgent::zelMayWriteNow(AttributeId id, bool keyed) {
    Ptr<NboAttrLog::Out> const& out = nboAttrLogOut();
    bool const room = out && out->hasSufficientBuffer();
    if (!flag(kDirectSendFlag)) {
        zelFlowOutOnDemand();
        bool const now = prepareImmediateTransmission(id, keyed ? false : !room);
        return now && room;
    }
    if (flag(kHandlingFlowOutFlag))
        return true;
    return room && !flag(kDeferFlag);
}

}  // namespace Zel
