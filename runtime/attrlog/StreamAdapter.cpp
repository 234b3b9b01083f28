/*
 * Ties an entity to one attribute-log output: an agent registers with the output's demultiplexer
 * under an entity identifier, receives records through it and sends through a flow-out. The
 * identifier, the output and the registration depend on each other, so code that changes the first
 * two leaves the demultiplexer first and joins again after. The Entity functions find, make or
 * remove the agent for a given output. A context kept per thread hands an identifier read from the
 * stream to the agent constructed for it.
 */
#include "runtime/attrlog/StreamAdapter.h"

#include <cstdlib>

namespace Zel {

using NboAttrLog::Demuxer;
using NboAttrLog::FlowOut;
using Token = Connection::Out::TransactToken;

// ---- StreamAdapter

StreamAdapter::SyncMode StreamAdapter::SyncModeInstance(std::uint32_t v) {
    // The value is unsigned, so the upper bound is the only check needed: 2 is cast, 3 raises
    // RangeException.
    if (v > syncModeResync)
        throwRangeException(format("a sync mode of %u (0 to 2)", v));
    return static_cast<SyncMode>(v);
}

StreamAdapter::AttrTransactionType StreamAdapter::AttrTransactionTypeInstance(std::uint32_t v) {
    if (v > attrTransactionEnd)
        throwRangeException(format("a transaction type of %u (0 to 2)", v));
    return static_cast<AttrTransactionType>(v);
}

StreamAdapter::StreamAdapter(Zel_BitSet flags, std::uint32_t number,
                             Ptr<NboAttrLog::Out> const& out, PtrInterface* msgChannelEntry)
    : out_(out), entry_(msgChannelEntry), number_(number) {
    // The peer's role is looked at once, here. If it becomes writable later, the flag stays until
    // convertedToWritable() is called with commit.
    std::uint32_t bits = flags;
    if (Demuxer* d = out_ ? out_->demuxer() : nullptr; d && d->role() == Demuxer::Role::readOnly)
        bits |= kReadOnlyPeerFlag;
    zel_bitSetIs(bits);
}

StreamAdapter::~StreamAdapter() {
    assert(!registeredIn_ && "a registered agent is held by its demultiplexer");
    // The flow-out may outlive the agent through other references, so its link back is cut here.
    if (flowOut_)
        flowOut_->streamAdapterIs(nullptr);
}

bool StreamAdapter::isStreamAdapter() const {
    return true;
}

void StreamAdapter::hasNotificationActiveIs(bool active) {
    // Registration comes before notifications are turned on, and does nothing for an agent that is
    // already registered. Turning them off does not unregister it.
    if (active)
        zelJoinDemuxer();
    PtrInterface::NotifieeConst::hasNotificationActiveIs(active);
}

void StreamAdapter::zelOnInit() {
    zelJoinDemuxer();
}

void StreamAdapter::zelDoZombieReactors(bool zombie) {
    if (zombie == zelMarkedForDeletion())
        return;
    // Ending the zombie state turns notifications on again, which also rejoins the demultiplexer
    // when the agent had left it. Without an entity only the mark changes.
    if (notifierEntity())
        hasNotificationActiveIs(!zombie);
    zelMarkedForDeletionIs(zombie);
}

void StreamAdapter::notificationFlagsIs(Zel_BitSet flags) {
    // Only the notification bits come from flags; the others keep their value. With a mask of
    // 0x0f, for instance, bits 0xa5 and flags 0x3c give 0xac.
    std::uint32_t const mask = Zel_BitSet::notificationBitMask();
    zel_bitSetIs((zel_bitSet() & ~mask) | (flags & mask));
}

MsgChannel::Constrainer::ZelEntry* StreamAdapter::msgChannelZelEntry() const noexcept {
    // Null both when the agent has no entry and when its entry is of another type.
    return dynamic_cast<MsgChannel::Constrainer::ZelEntry*>(entry_.ptr());
}

void StreamAdapter::syncModeIs(SyncMode mode) {
    syncMode_ = mode;
}

Ptr<Demuxer> StreamAdapter::streamDemuxer() const {
    return out_ ? Ptr<Demuxer>(out_->demuxer()) : nullptr;
}

void StreamAdapter::zelJoinDemuxer() {
    // May be called repeatedly: an agent that is registered, has no output or has no valid
    // identifier yet is left as it is.
    if (registeredIn_ || !out_ || !entityId_.isValid())
        return;
    if (Demuxer* d = out_->demuxer())
        d->reactorIs(entityId_, this);
}

void StreamAdapter::zelLeaveDemuxer() noexcept {
    if (!registeredIn_)
        return;
    Demuxer* d = registeredIn_;
    // The identifier may belong to another agent by now, which must keep its place. The lookup
    // uses entityId_, so callers leave before they change it.
    if (d->reactor(entityId_) == this) {
        // The demultiplexer's reference goes last: the caller holds one.
        Ptr<StreamAdapter> gone = d->reactorDel(entityId_);
    }
    // Written after the demultiplexer's reference has gone, so this line relies on the caller's
    // reference. The destructor asserts that the field is null.
    registeredIn_ = nullptr;
}

void StreamAdapter::zelFlowOutIs(Ptr<FlowOut> flowOut) {
    // The old flow-out is unlinked before the new one is stored, so two flow-outs never both point
    // here through this function. Passing the current one again skips the unlinking, and null just
    // detaches.
    if (flowOut_ && flowOut_ != flowOut)
        flowOut_->streamAdapterIs(nullptr);
    flowOut_ = std::move(flowOut);
    if (flowOut_)
        flowOut_->streamAdapterIs(this);
}

Ptr<FlowOut> StreamAdapter::flowOutIs(Ptr<NboAttrLog::Out> const& out, ConnectDesc const& desc,
                                      bool flag, AttributeId start) {
    return new FlowOut(out, this, desc, flag, start);
}

AttributeId StreamAdapter::handleAttrFlowOut(AttributeId) {
    return 0;
}

void StreamAdapter::handleAttrDeserialization(AttributeId attr, DeserializationOptions options,
                                              std::uint32_t length,
                                              Ptr<NboAttrLog::In> const& input) {
    doBaseZelNboAttrLogSaMsg(attr, options, length, input);
}

void StreamAdapter::handleAttrTransaction(AttributeId attr, AttrTransactionType type,
                                          std::uint32_t) {
    if (type == attrTransactionBegin)
        return;
    Ptr<Demuxer> d = streamDemuxer();
    if (!d)
        return;
    // A marker other than begin drops the entity's flow-in, but only if it is for the same
    // attribute and has no iterator. One with an iterator stays.
    if (NboAttrLog::FlowIn* fi = d->flowIn(entityId_); fi && fi->aid() == attr && !fi->iter())
        d->flowInDel(entityId_);
}

void StreamAdapter::zelInstantiateSerialize() {}

void StreamAdapter::doSerializeOrphan() {
    Entity const* e = notifierEntity();
    ZelType const* t = e ? e->fwkType() : nullptr;
    throw Exception("the agent of " + (t ? t->displayName() : String8("an entity")) +
                    " cannot announce its entity on its own");
}

void StreamAdapter::doRemountSelf(Ptr<NboAttrLog::Out> const& out) {
    if (out == out_)
        return;
    Ptr<StreamAdapter> self(this);  // leaving the demultiplexer may drop the last other reference
    // Leaving, and giving up the flow-out, must happen while out_ and entityId_ still name the old
    // demultiplexer and the old place in it.
    zelLeaveDemuxer();
    if (flowOut_) {
        // Keeps the flow-out alive through the steps below, after the agent has dropped its own
        // reference.
        Ptr<FlowOut> fo = flowOut_;
        if (Demuxer* d = out_ ? out_->demuxer() : nullptr)
            d->flowOutScheduleDel(fo.ptr());
        freeResyncState(fo);
        zelFlowOutIs(nullptr);
    }
    out_ = out;
    // An identifier is obtained from a particular demultiplexer, so the old one is not carried
    // over. With no new output it stays invalid, which makes later joins do nothing.
    entityId_ = EntityId();
    if (Demuxer* d = out_ ? out_->demuxer() : nullptr) {
        entityId_ = d->entityIdFor(notifierEntity());
        zelJoinDemuxer();
    }
}

void StreamAdapter::freeResyncState(Ptr<FlowOut> const& flowOut) {
    if (!flowOut)
        return;
    flowOut->bookmarkIs(nullptr);
    flowOut->valueIterIs(nullptr, 0);
}

void StreamAdapter::doNotification(AttributeId, void*) {}

bool StreamAdapter::readOnlyRemoteOk(AttributeId attr) const {
    return attr == NboAttrLog::kAttrSyncMode;
}

bool StreamAdapter::convertedToWritable(bool commit) {
    Demuxer* d = out_ ? out_->demuxer() : nullptr;
    bool const writable = d && d->mayWrite() && d->role() == Demuxer::Role::writable;
    // With commit false this is only a question. The flags change only when the demultiplexer both
    // may write and has the writable role.
    if (writable && commit) {
        flagIs(kReadOnlyProxyFlag, false);
        flagIs(kReadOnlyPeerFlag, false);
    }
    return writable;
}

void StreamAdapter::zelEntityArrived(AttributeId, EntityId) {}

bool StreamAdapter::prepareImmediateTransmission(AttributeId, bool noRoom) {
    Ptr<Demuxer> d = streamDemuxer();
    // Makes sure there is a flow-out to schedule, started with nothing pending so that creating it
    // does not itself ask for a full transfer as doThis() does with 0.
    if (!flowOut_ && d)
        d->createFlowOut(this, ConnectDesc(), false, FlowOut::kNothingPending);
    // True tells the caller to write at once. No room, a short buffer, or a held or stale agent
    // gives false.
    bool const now =
        !noRoom && out_ && out_->hasSufficientBuffer() && !flag(kHeldFlag) && !flag(kStaleFlag);
    // The change is left to the scheduled flow-out. Without a demultiplexer nothing is scheduled,
    // although the answer may still be false.
    if (!now && d && flowOut_)
        d->flowOutScheduleIs(flowOut_.ptr());
    return now;
}

bool StreamAdapter::handlingFlowInLookup(Demuxer const& d, AttributeId attr) const {
    if (!entityId_.isValid())
        return false;
    // A re-send request is answered by the reaction: it applies nothing.
    if (NboAttrLog::MsgHeader const* h = d.currentRecord();
        h && h->opcode != NboAttrLog::kOpResendRequest && h->entityId == entityId_ &&
        std::abs(h->attrId) == std::abs(attr))
        return true;
    // Outside such a record, a flow-in for the attribute still counts as long as it has an
    // iterator.
    NboAttrLog::FlowIn const* fi = d.flowIn(entityId_);
    return fi && fi->aid() == attr && fi->iter();
}

void StreamAdapter::doThrowReadOnly(ZelAttr const* attr) const {
    Entity const* e = notifierEntity();
    throwReadOnlyException("write to read-only proxy: " + (e ? e->fullName() : String8("?")) +
                           " attribute " + (attr ? String8(attr->name()) : String8("?")));
}

void StreamAdapter::doEntityIdIs(EntityId id, Demuxer* demuxer, bool doRegister) {
    if (!id.isValid())
        throwAttrLogEntityException("entity identifier " + valueToStrep(id) +
                                    " is not one an entity may take");
    if (doRegister && demuxer) {
        if (registeredIn_ == demuxer && entityId_ == id)
            return;
        // Checked before anything changes, so an exception here leaves the agent registered under
        // its old identifier.
        demuxer->reactorCheck(id, this);
    }
    Ptr<StreamAdapter> self(this);
    zelLeaveDemuxer();
    entityId_ = id;
    // Without doRegister the agent ends up with the new identifier but in no demultiplexer, even
    // if it was registered before.
    if (doRegister && demuxer)
        demuxer->reactorIs(id, this);
}

void StreamAdapter::doFixChildFlags(StreamAdapter* child) const {
    if (child)
        child->syncMode_ = syncMode_;
}

void StreamAdapter::doThis() {
    Ptr<Demuxer> d = streamDemuxer();
    if (!d)
        throw Exception("an agent without a demultiplexer cannot start a flow-out");
    // Starts from attribute 0, unlike prepareImmediateTransmission(), which creates its flow-out
    // with nothing pending.
    d->createFlowOut(this, ConnectDesc(), false, 0);
}

void StreamAdapter::doBaseZelNboAttrLogSaMsg(AttributeId, DeserializationOptions, std::uint32_t,
                                             Ptr<NboAttrLog::In> const&) {
    // Where a record ends up when no more specific handler takes it: it is counted and dropped,
    // without an error.
    if (Demuxer* d = out_ ? out_->demuxer() : nullptr)
        d->recordsIgnoredInc();
}

// ---- Entity::ZelNboAttrLogSa

Entity::ZelNboAttrLogSa::ZelNboAttrLogSa(Zel_BitSet flags, Entity const* entity,
                                         std::uint32_t number, Ptr<NboAttrLog::Out> const& out,
                                         PtrInterface* msgChannelEntry)
    : StreamAdapter(flags, number, out, msgChannelEntry) {
    MsgChannel::Constrainer const& c = MsgChannel::constrainer();
    // An entity made while a record is being read takes the identifier the record announced, but
    // only if its parent is the one named in the context. Entities created elsewhere meanwhile ask
    // the demultiplexer for theirs.
    if (entity && c.deserializingEid().isValid() && entity->parent() &&
        entity->parent() == c.deserializingInParent()) {
        entityIdAssign(c.deserializingEid());
    } else if (Demuxer* d = out ? out->demuxer() : nullptr) {
        entityIdAssign(d->entityIdFor(entity));
    }
}

Entity::ZelNboAttrLogSa::~ZelNboAttrLogSa() = default;

Entity const* Entity::ZelNboAttrLogSa::zelNotifierEntity() const {
    return notifierEntity();
}

Entity* Entity::ZelNboAttrLogSa::zelNotifierEntity() {
    return const_cast<Entity*>(notifierEntity());
}

void Entity::ZelNboAttrLogSa::onZeroReferences() {
    // Holds the agent until the function ends, since leaving the demultiplexer releases a
    // reference and the lines below still use members.
    Ptr<StreamAdapter> self(this);
    zelLeaveDemuxer();
    if (flowOut()) {
        // Scheduled for deletion before the link is cut, because flowOut() is null afterwards.
        if (Demuxer* d = nboAttrLogOut() ? nboAttrLogOut()->demuxer() : nullptr)
            d->flowOutScheduleDel(flowOut());
        zelFlowOutIs(nullptr);
    }
}

void Entity::ZelNboAttrLogSa::onNotificationException(AttributeId id) {
    handleNotificationException(id);
}

void Entity::ZelNboAttrLogSa::sendTransactionMarker(AttributeId attr, AttrTransactionType type,
                                                    std::uint32_t arg) {
    Ptr<NboAttrLog::Out> const& out = nboAttrLogOut();
    if (!out)
        throw Exception("a transaction marker for an agent without an output");
    // Zero and negative attribute numbers are refused before anything is written to the output.
    if (attr <= 0)
        throwRangeException(format("a transaction marker for attribute %d", attr));
    // An argument of 0, every marker of a collection transfer, is left out.
    out->nextHeaderIs(NboAttrLog::MsgHeader(entityId(), attr, arg == 0, arg == 0 ? 0 : 5,
                                            NboAttrLog::kOpTransaction, false));
    // The header is set before its payload. A nonzero argument makes the length 5: one byte of
    // type and four of argument. With 0 the header gets length 0 and only the type byte follows.
    Connection::Out& o = *out;
    o << Token::payloadStart << static_cast<unsigned char>(type);
    if (arg != 0)
        o << arg;
    o << Token::payloadEnd;
}

void Entity::ZelNboAttrLogSa::sendSyncMode(SyncMode mode, std::uint64_t version) {
    Ptr<NboAttrLog::Out> const& out = nboAttrLogOut();
    if (!out)
        throw Exception("a sync-mode record for an agent without an output");
    // The length must match what is written below: 4 bytes for the mode alone, or 4 + 8 = 12 with
    // a version. Version 0 means none and is left out.
    out->nextHeaderIs(NboAttrLog::MsgHeader(entityId(), NboAttrLog::kAttrSyncMode, false,
                                            version ? 12 : 4, NboAttrLog::kOpAttribute, false));
    Connection::Out& o = *out;
    o << Token::payloadStart << static_cast<std::uint32_t>(mode);
    if (version)
        o << static_cast<unsigned long long>(version);
    o << Token::payloadEnd;
}

// ---- Zel::Entity's replication operations

namespace {

Entity::ZelNboAttrLogSa* agentOf(PtrInterface::NotifieeConst const* n) {
    // Other kinds of reactors hang on the same list, so the cheap virtual test comes before the
    // cast. A stream adapter that is not an entity's agent also gives null.
    PtrInterface::NotifieeConst* r = n->zelRawReactor();
    return r && r->isStreamAdapter() ? dynamic_cast<Entity::ZelNboAttrLogSa*>(r) : nullptr;
}

bool onConnectedConnection(StreamAdapter const* sa) {
    Ptr<NboAttrLog::Out> const& out = sa->nboAttrLogOut();
    return out && out->reverseLog() && out->reverseLog()->isConnected();
}

}  // namespace

Ptr<Entity::ZelNboAttrLogSa> Entity::zelNboAttrLogSa(Ptr<NboAttrLog::Out const> const& out) const {
    return const_cast<Entity*>(this)->zelNboAttrLogSa(out);
}

bool Entity::zelHasAttrLogInterface() const {
    return false;
}

Ptr<Entity::ZelNboAttrLogSa> Entity::zelNboAttrLogSa(Ptr<NboAttrLog::Out const> const& out) {
    if (!out) {
        // With no output named, the first agent in list order that has a unified identifier and a
        // connected connection is taken.
        for (PtrInterface::NotifieeConst* n = notifieeHead(); n; n = n->zelNotifieeNext()) {
            ZelNboAttrLogSa* sa = agentOf(n);
            if (sa && sa->hasUnifiedEntityId() && onConnectedConnection(sa))
                return sa;
        }
        return nullptr;
    }
    // The connection's demultiplexer indexes its agents by entity: one probe,
    // never a walk over the agents that other connections keep here.
    if (Demuxer* const d = out->demuxer()) {
        // The static cast requires that whatever is registered for an entity is a ZelNboAttrLogSa.
        // Null stays null, and an agent that no longer hears the entity counts as absent.
        auto* const sa = static_cast<ZelNboAttrLogSa*>(d->reactorOf(this));
        return sa && sa->zelHearsEntity() ? sa : nullptr;
    }
    // An output without a demultiplexer registers no agent: its agents are
    // told apart by their output alone.
    for (PtrInterface::NotifieeConst* n = notifieeHead(); n; n = n->zelNotifieeNext()) {
        ZelNboAttrLogSa* sa = agentOf(n);
        if (sa && sa->nboAttrLogOut().ptr() == out.ptr())
            return sa;
    }
    return nullptr;
}

Ptr<Entity::ZelNboAttrLogSa> Entity::zelNboAttrLogSaForMsgChannel(
    Ptr<ZelNboAttrLogSa> const& agent) const {
    PtrInterface* const entry = agent ? agent->msgChannelEntry() : nullptr;
    for (PtrInterface::NotifieeConst* n = notifieeHead(); n; n = n->zelNotifieeNext()) {
        ZelNboAttrLogSa* sa = agentOf(n);
        if (!sa || sa == agent.ptr() || !sa->entityId().isBound() || !onConnectedConnection(sa))
            continue;
        // With an entry, only an agent with that same entry fits. Without one, an agent fits if it
        // has no entry either, or if its identifier is unified whatever its entry.
        if ((sa->hasUnifiedEntityId() && !entry) || sa->msgChannelEntry() == entry)
            return sa;
    }
    return nullptr;
}

ValidPtr<Entity::ZelNboAttrLogSa> Entity::zelNboAttrLogSaIs(PtrInterface::NotifieeConst::Zel_BitSet,
                                                            std::uint32_t,
                                                            Ptr<NboAttrLog::Out> const&,
                                                            PtrInterface*) {
    ZelType const* t = fwkType();
    // entityId() with bind reaches this for a type that supplies no agent, so binding raises
    // rather than giving an invalid identifier.
    throw Exception((t ? t->displayName() : String8("Zel::Entity")) +
                    " has no attribute-log interface");
}

Ptr<Entity::ZelNboAttrLogSa> Entity::zelNboAttrLogSaDel(Ptr<NboAttrLog::Out const> const& out) {
    Demuxer* const d = out ? out->demuxer() : nullptr;
    if (!d)
        return nullptr;
    Ptr<ZelNboAttrLogSa> sa = zelNboAttrLogSa(out);
    // Removed only if the identifier still leads to this very agent. The returned pointer keeps it
    // alive after the demultiplexer lets go.
    if (sa && d->reactor(sa->entityId()) == sa.ptr())
        d->reactorDel(sa->entityId());
    return sa;
}

EntityId Entity::entityId(Ptr<NboAttrLog::Out> const& out, bool bind, bool throwIfNone,
                          bool registered) const {
    if (!out)
        throwNullValidPtr();
    Ptr<ZelNboAttrLogSa> sa = zelNboAttrLogSa(out);
    // Binding makes the agent before the tests below, so it remains even when its identifier then
    // fails them.
    if (!sa && bind)
        sa = const_cast<Entity*>(this)->zelNboAttrLogSaIs(StreamAdapter::kNotifyFlag, 1, out,
                                                          nullptr);
    // With registered set, a valid identifier is not enough; it must be unified too. Otherwise the
    // call raises or returns an invalid EntityId, as throwIfNone says.
    if (sa && sa->entityId().isValid() && (!registered || sa->hasUnifiedEntityId()))
        return sa->entityId();
    if (throwIfNone)
        throwEntityIdUnavailableException(fullName() + " has no entity identifier on the output");
    return EntityId();
}

// ---- The type objects' stream operations

Ptr<Entity> ZelType::newEntity(Ptr<NboAttrLog::In> const&, PtrInterface::NotifieeConst::Zel_BitSet,
                               std::uint32_t, PtrInterface*) const {
    throw Exception(displayName() + " cannot make an entity from an attribute-log input");
}

Ptr<Entity::ZelNboAttrLogSa> ZelType::childAttrLogIs(ZelAttr const* attr, Entity* child,
                                                     Ptr<NboAttrLog::Out> const& out) const {
    // The request climbs the base types until one handles it; a type without a base raises.
    if (ZelType const* base = baseType())
        return base->childAttrLogIs(attr, child, out);
    throw Exception(displayName() + " has no child collection " +
                    (attr ? String8(attr->name()) : String8("(none)")));
}

// ---- The message channel

MsgChannel::Constrainer& MsgChannel::constrainer() noexcept {
    // One per thread, so an anchor affects only entities constructed on its own thread.
    static thread_local Constrainer c;
    return c;
}

MsgChannel::DeserializingEidAnchor::DeserializingEidAnchor(EntityId id,
                                                           Entity const* parent) noexcept {
    Constrainer& c = constrainer();
    // The previous values are saved so that anchors can nest: with 5 under P set, an inner anchor
    // for 9 under C puts 5 and P back when it ends. Anchors must therefore end in reverse order,
    // on the thread that made them.
    eid_ = c.deserializingEid();
    parent_ = c.deserializingInParent();
    c.deserializingEidIs(id);
    c.deserializingInParentIs(parent);
}

MsgChannel::DeserializingEidAnchor::~DeserializingEidAnchor() {
    Constrainer& c = constrainer();
    c.deserializingEidIs(eid_);
    c.deserializingInParentIs(parent_);
}

}  // namespace Zel
