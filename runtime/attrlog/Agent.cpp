/*
 * Decides for one entity's agent whether a local change is written now, queued or dropped, reads
 * inbound records, and packs or parses the entity's whole state as one record. Outbound, zelGuard
 * judges a change, zelMayWriteNow asks for room, and zelWaitFor lines the attribute up when it
 * must wait. Inbound, handleAttrDeserialization opens an extension wrapper if there is one and
 * hands the value to zelDeserialize. Both directions meet in the flag word: the sync-change flag
 * set while a mode is applied makes zelGuard refuse changes. Pending references and marks live in
 * a side block allocated on first need.
 */
#include "runtime/attrlog/Agent.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace Zel {

TableAgent::TableAgent(Zel_BitSet flags, Entity const* entity, std::uint32_t number,
                       Ptr<NboAttrLog::Out> const& out, PtrInterface* entry)
    : Entity::ZelNboAttrLogSa(flags, entity, number, out, entry) {
    if (flag(kWeakFlag))
        isWeakReferenceIs(true);
    zelNotifierIs(entity);
    isRegisteredNotifieeIs(false);
}

// The adapter is unhooked from its notifier and from the link before the reference is dropped, so
// neither is left pointing at it. link_ is used unchecked, so an adapter must have been given
// together with a link that is still alive here.
TableAgent::~TableAgent() {
    isWeakReferenceIs(false);
    if (adapter_) {
        adapter_->isRegisteredNotifieeIs(false);
        adapter_->notifierIs(nullptr);
        link_->zelReactorAdapterIs(nullptr);
        adapter_ = nullptr;
    }
}

// The adapter is dereferenced at once and must not be null. It takes the agent's current entity as
// its notifier; later changes of entity reach it through notifierIs.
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
    // The early return also protects the saved bit: a second deactivation would find the adapter
    // already unregistered and clear the bit, so the next activation would not register it again.
    if (!adapter_ || active == adapter_->hasNotificationActive())
        return;
    if (active) {
        adapter_->hasNotificationActiveIs(true);
        // The registration comes back as it was at deactivation: an adapter that was registered
        // then is registered again, one that was not stays unregistered.
        if (adapter_->zel_bitSet() & kSavedRegistrationFlag)
            adapter_->isRegisteredNotifieeIs(true);
    } else {
        std::uint32_t bits = adapter_->zel_bitSet();
        // Must be read before the registration is cleared below, since it records that very state.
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
    // The tests run in order of precedence. Guard::go is reached with the notify flag set, an
    // outgoing log present, the agent neither active, held nor stale, and the proxy writable.
    if (flag(kSyncChangeFlag))
        return Guard::refused;
    bool const active = flag(kActiveFlag);
    // A change to an attribute whose inbound flow is being handled is refused, unless the agent is
    // active, in which case it counts as consumed below.
    if (!active && handlingFlowInFor(id))
        return Guard::refused;
    // Clears the active flag as the change is used up, so that the next change is judged afresh;
    // keepActive leaves it set for callers with more to do under it.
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
        // Cleared ahead of the throw, which would otherwise leave the agent marked active.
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
    // The demuxer attaches the flow-out to this agent, hence flowOut() is asked again rather than
    // a result used. The answer can be null when there is no demuxer, so callers that need the
    // flow-out must check.
    d->createFlowOut(this, ConnectDesc(EntityUriPath(), EntityUriPath()), false,
                     FlowOut::kNothingPending);
    return flowOut();
}

TableAgent::FlowOut* TableAgent::zelWaitFor(AttributeId id) {
    FlowOut* fo = zelFlowOutOnDemand();
    if (!fo)
        return nullptr;
    // Inside its own flush the flow-out is where it stands and in line
    // already: the flush answers where it resumes.
    if (flag(kHandlingFlowOutFlag))
        return fo;
    // The attribute is set before scheduling, so the flow-out already knows where to resume when
    // its turn comes.
    fo->attrIdIs(id);
    if (Ptr<NboAttrLog::Demuxer> d = streamDemuxer())
        d->flowOutScheduleIs(fo);
    return fo;
}

// Children inherit the notification bits that are also inheritable, except the mark of a flush in
// progress, which belongs to this agent alone. The weak flag is added after the masking, so
// children get it even if this agent lacks it.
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
        // Called even without room, because it is told of the shortage through its second
        // argument. For a keyed attribute that argument is false whatever the room, yet the write
        // still waits, as the result is combined with room.
        bool const now = prepareImmediateTransmission(id, keyed ? false : !room);
        return now && room;
    }
    // With direct sending, a flush in progress may write regardless of room or the defer flag;
    // outside a flush both count.
    if (flag(kHandlingFlowOutFlag))
        return true;
    return room && !flag(kDeferFlag);
}

}  // namespace Zel

namespace Zel {

// ---- inbound

void TableAgent::handleAttrDeserialization(AttributeId attr, DeserializationOptions,
                                           std::uint32_t length, Ptr<NboAttrLog::In> const& input) {
    // A null input means the record is on the reverse log of this agent's own connection and is to
    // be applied. With an input given, the active check, the anchor and the read-only check are
    // skipped.
    Ptr<NboAttrLog::In> const in =
        input ? input : (nboAttrLogOut() ? nboAttrLogOut()->reverseLog() : nullptr);
    if (!in)
        return;
    bool const apply = !input;
    // Declared at function scope so that the anchor lasts through zelDeserialize and is released
    // on an exception too.
    std::optional<IsActiveAnchor> active;
    if (apply) {
        if (flag(kActiveFlag))
            throwInternalException("entity reactor is already active");
        active.emplace(this);
    }
    // Reset for each record, or one without a wrapper would appear to have the previous record's.
    wrapper_ = Wrapper();
    AttributeId id = attr;
    if ((attr == NboAttrLog::kAttrExtensionWrapper || attr == -NboAttrLog::kAttrExtensionWrapper) &&
        zelHasWrapper()) {
        id = wrapperRead(attr, *in);
    }
    // Checked with the identifier the wrapper chose: what it wraps is what it is.
    if (apply && flag(kReadOnlyPeerFlag) && !readOnlyRemoteOk(id) && !convertedToWritable(false)) {
        Entity const* e = notifierEntity();
        Ptr<NboAttrLog::Out> const& out = nboAttrLogOut();
        throwInternalException(
            "write-update from readonly proxy: " + (e ? e->fullName() : String8("?")) +
            " peerName: " + (out ? out->peerName() : String8()));
    }
    zelDeserialize(id, length, *in, apply);
}

// The header is two 16-bit lengths and then four-byte candidate identifiers; the first one
// zelWrappable accepts is chosen, else attr stands. With a header length of 12 there are two
// candidates; if the first is accepted at read 4, the remaining 12 - 4 - 4 = 4 bytes are skipped.
// A positive choice is followed by four more bytes, so 16 have been read, and a nonzero record
// length must lie between 16 and the payload.
AttributeId TableAgent::wrapperRead(AttributeId attr, NboAttrLog::In& in) {
    auto const start = in.readPosition();
    std::size_t const payload = in.remaining();
    std::uint16_t const headerLength = in.nextU16();
    std::uint16_t const recordLength = in.nextU16();
    // A length of 4 is valid and means no candidates; 10 is rejected because 6 is not a multiple
    // of 4. The payload was measured before the two lengths were read, so it covers them as the
    // header length does.
    if (headerLength < 4 || (headerLength - 4) % 4 != 0 || headerLength > payload)
        in.formatError(format("an extension wrapper's header length of %u", headerLength));
    AttributeId chosen = attr;
    for (std::size_t read = 4; read < headerLength; read += 4) {
        AttributeId const candidate = in.nextint();
        // -2^31 has no magnitude, so it names no attribute: passed over like
        // any candidate this agent does not know.
        if (candidate != std::numeric_limits<AttributeId>::min() && zelWrappable(candidate)) {
            in.nextBytes(headerLength - read - 4);
            chosen = candidate;
            break;
        }
    }
    if (chosen > 0)
        in.nextU32();  // read and passed over
    std::size_t const read = in.readPosition().offset - start.offset;
    // Zero passes as a record length not given. Other values count from the wrapper's start, so
    // they cannot be less than what was already read.
    if (recordLength != 0 && (recordLength < read || recordLength > payload))
        in.formatError(format("an extension wrapper's record length of %u", recordLength));
    wrapper_ = Wrapper{start, recordLength, true};
    return chosen;
}

void TableAgent::zelDeserialize(AttributeId attr, std::uint32_t length, NboAttrLog::In& in, bool) {
    if (attr == NboAttrLog::kAttrSyncMode) {
        SyncMode const mode = SyncModeInstance(in.nextU32());
        // A version follows in newer records; older ones end after the mode,
        // and bytes a later format adds after the version are passed over.
        std::uint64_t const version = length >= 12 ? in.nextU64() : 0;
        // Only this connection's agent of the entity: the record came here.
        if (entityId().isBound()) {
            // While this flag is set, zelGuard refuses changes and handleAttrTransaction starts no
            // flow-in. It has to be cleared on the exception path as well, or later changes would
            // go on being refused.
            flagIs(kSyncChangeFlag, true);
            try {
                syncModeIs(mode);
            } catch (...) {
                flagIs(kSyncChangeFlag, false);
                throw;
            }
            flagIs(kSyncChangeFlag, false);
        }
        if (auto* entry = msgChannelZelEntry())
            entry->modeIs(MsgChannel::Constrainer::ZelEntry::kModeSyncSeen);
        if (entityId().isBound()) {
            // Runs after the flag is cleared, so changes the handler makes are not refused on its
            // account.
            if (NboAttrLog::Demuxer* d = nboAttrLogOut() ? nboAttrLogOut()->demuxer() : nullptr;
                d && d->syncHandler())
                d->syncHandler()(*this, version);
        }
        return;
    }
    doBaseZelNboAttrLogSaMsg(attr, {}, length, nullptr);
}

bool TableAgent::zelWrappable(AttributeId) const {
    return false;
}

// With this answer handleAttrDeserialization passes a wrapper's identifier on to zelDeserialize
// unopened.
bool TableAgent::zelHasWrapper() const {
    return false;
}

void TableAgent::syncModeIs(SyncMode mode) {
    Entity::ZelNboAttrLogSa::syncModeIs(mode);
}

void TableAgent::zelEntityArrived(AttributeId attr, EntityId id) {
    Entity::ZelNboAttrLogSa::zelEntityArrived(attr, id);
}

void TableAgent::handleAttrTransaction(AttributeId attr, AttrTransactionType type,
                                       std::uint32_t arg) {
    Ptr<NboAttrLog::Demuxer> const d = streamDemuxer();
    if (d) {
        // An existing flow-in is kept as it is on a begin, and an end marks it only if it is for
        // the same attribute. A new one is made on a begin, but not while a sync mode is being
        // applied.
        if (NboAttrLog::FlowIn* fi = d->flowIn(entityId())) {
            if (type == attrTransactionEnd && fi->aid() == attr)
                fi->handlingTransactionIs(true);
        } else if (!flag(kSyncChangeFlag) && type == attrTransactionBegin) {
            d->flowInIs(entityId())->aidIs(attr);
        }
    }
    zelTransaction(attr, type, arg);
}

void TableAgent::zelTransaction(AttributeId attr, AttrTransactionType type, std::uint32_t arg) {
    Entity::ZelNboAttrLogSa::handleAttrTransaction(attr, type, arg);
}

// The reference is good until pendingTrim, which frees the block once it is empty.
TableAgent::Pending& TableAgent::pending() {
    if (!pending_)
        pending_ = std::make_unique<Pending>();
    return *pending_;
}

void TableAgent::pendingTrim() noexcept {
    if (pending_ && pending_->empty())
        pending_.reset();
}

void TableAgent::zelPendingReferenceIs(AttributeId attr, EntityId id) {
    // Removing from a block that does not exist is done already; going on would allocate one just
    // to free it.
    if (!pending_ && id.isNull())
        return;
    auto& refs = pending().refs;
    // The old entry goes first, which keeps at most one reference per attribute; a null id thus
    // simply removes it.
    std::erase_if(refs, [&](auto const& p) { return p.first == attr; });
    if (!id.isNull())
        refs.emplace_back(attr, id);
    pendingTrim();
}

EntityId TableAgent::zelPendingReference(AttributeId attr) const noexcept {
    if (pending_) {
        for (auto const& [a, id] : pending_->refs) {
            if (a == attr)
                return id;
        }
    }
    return EntityId();
}

// The marks stay owned by the agent: the pointer ends when zelMarksIs replaces or removes those of
// this attribute.
TableAgent::Marks* TableAgent::zelMarks(AttributeId attr) const noexcept {
    if (pending_) {
        for (auto const& [a, m] : pending_->marks) {
            if (a == attr)
                return m.get();
        }
    }
    return nullptr;
}

void TableAgent::zelMarksIs(AttributeId attr, std::unique_ptr<Marks> marks) {
    if (!pending_ && !marks)
        return;
    auto& all = pending().marks;
    std::erase_if(all, [&](auto const& p) { return p.first == attr; });
    if (marks)
        all.emplace_back(attr, std::move(marks));
    pendingTrim();
}

}  // namespace Zel

namespace Zel {

// ---- the entity's state record

void TableAgent::StateOut::key(AttributeId id, NboAttrLog::StateItemKind kind) {
    // Identifiers are stored as the distance from the last one, with the kind in the low three
    // bits: after 256, attribute 258 of kind 2 gives 2 << 3 | 2 = 18. A descending id would make
    // the distance negative and wrap in the unsigned cast.
    assert(id > last && "state items ascend");
    std::uint64_t const k =
        static_cast<std::uint64_t>(id - last) << 3 | static_cast<std::uint8_t>(kind);
    std::uint8_t buf[8];
    std::uint8_t* const end = NboAttrLog::varintPut(buf, k);
    bytes.insert(bytes.end(), buf, end);
    ++count;
    last = id;
    if (kind == NboAttrLog::StateItemKind::apart)
        apart.push_back(id);
}

bool TableAgent::StateOut::isApart(AttributeId id) const noexcept {
    return std::find(apart.begin(), apart.end(), id) != apart.end();
}

TableAgent::StateIn::Item const* TableAgent::StateIn::find(AttributeId id) const noexcept {
    // The binary search relies on items being in strictly ascending order, which zelStateParse
    // enforces by refusing a distance of zero.
    auto it = std::lower_bound(items.begin(), items.end(), id,
                               [](Item const& i, AttributeId a) { return i.attr < a; });
    return it != items.end() && it->attr == id ? &*it : nullptr;
}

TableAgent::StateSent TableAgent::zelStateRecordWrite() {
    NboAttrLog::Out* const out = nboAttrLogOut().ptr();
    if (!out)
        return StateSent::waiting;
    StateOut w;
    zelStateWrite(w);
    NboAttrLog::MsgHeader const h(entityId(), NboAttrLog::kAttrEntityState, true, 0,
                                  NboAttrLog::kOpAttribute, false);
    std::uint8_t head[8];
    std::size_t const n = NboAttrLog::varintPut(head, w.count) - head;
    // The count goes in front but is known only once the items are written, so it is inserted
    // afterwards.
    w.bytes.insert(w.bytes.begin(), head, head + n);
    // Must match the size of the record as written. With a two-byte entity id, a one-byte
    // attribute and 50 bytes of content it is 1 + 2 + 1 + 1 + 50 + 1 = 56, and the check adds the
    // size of the length itself.
    std::size_t const body = 1 + NboAttrLog::varintSize(h.entityId.value()) +
                             NboAttrLog::varintSize(NboAttrLog::kAttrEntityState) + 1 +
                             w.bytes.size() + 1;
    if (NboAttrLog::varintSize(body) + body > out->maxMessageSize())
        return StateSent::tooLarge;
    if (!recordWrite([&] { out->recordIs(h, w.bytes); }))
        return StateSent::waiting;
    // Told only after the record was really written; on waiting or tooLarge nothing counts as
    // sent.
    zelStateSent(w);
    return StateSent::sent;
}

TableAgent::StateIn TableAgent::zelStateParse(NboAttrLog::In& in, std::uint64_t count,
                                              StateCheck check, NboAttrLog::Demuxer* d) {
    using Kind = NboAttrLog::StateItemKind;
    // Indexed by the kind number, so the kinds other than bytes and apart must be numbered 0 to 3.
    static constexpr std::uint32_t kFixed[] = {1, 2, 4, 8};
    // Every item takes a byte at least.
    if (count > in.remaining())
        in.formatError(format("a state of %llu items in %zu bytes",
                              static_cast<unsigned long long>(count), in.remaining()));
    StateIn r;
    AttributeId attr = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t const key = in.nextVarint();
        std::uint64_t const delta = key >> 3;
        auto const kindNumber = static_cast<std::uint8_t>(key & 7);
        if (kindNumber >= NboAttrLog::kStateItemKinds)
            in.formatError(format("a state item of kind %u", kindNumber));
        // The upper bound keeps the sum below from overflowing. Reading key 18 after attribute 256
        // gives a distance of 2, hence 258.
        if (delta == 0 || delta > static_cast<std::uint64_t>(INT32_MAX - attr))
            in.formatError("state items that do not ascend");
        attr += static_cast<AttributeId>(delta);
        auto const kind = static_cast<Kind>(kindNumber);
        auto const at = in.readPosition();
        std::uint32_t size = 0;
        if (kind == Kind::bytes) {
            std::uint64_t const n = in.nextVarint();
            std::size_t const head = in.readPosition().offset - at.offset;
            if (n > in.remaining())
                in.formatError(format("a state item of attribute %d longer than its record", attr));
            // The size includes the length prefix, and the position is put back so that the check
            // reads the prefix itself: five bytes behind a one-byte prefix make a size of 6.
            size = static_cast<std::uint32_t>(head + n);
            in.readPositionIs(at);
        } else if (kind != Kind::apart) {
            size = kFixed[kindNumber];
        }
        bool known;
        {
            // Confines the check to this item. The inner block ends the bound before the position
            // is moved to the next item.
            ConnectionInSizeAnchor bound(in, size);
            known = check(attr, kind, in, d);
            if (known && in.remaining() != 0)
                in.formatError(format("a state item of attribute %d longer than its value", attr));
        }
        // An attribute this side does not know is passed over.
        in.readPositionIs(NboAttrLog::In::ReadPosition{at.offset + size});
        // Only the place of the value is kept, so the input must still be readable when the items
        // are applied.
        if (known)
            r.items.push_back(StateIn::Item{attr, kind, at, size});
    }
    if (in.remaining() != 0)
        in.formatError(format("%zu bytes after a state's %llu items", in.remaining(),
                              static_cast<unsigned long long>(count)));
    return r;
}

void TableAgent::zelStateRecordRead(NboAttrLog::In& in) {
    NboAttrLog::Out const* out = nboAttrLogOut().ptr();
    std::uint64_t const count = in.nextVarint();
    // The whole record is parsed before anything is applied, so a malformed one throws with the
    // entity untouched.
    StateIn const r = zelStateParse(in, count, zelStateChecker(), out ? out->demuxer() : nullptr);
    auto const end = in.readPosition();
    zelStateApply(r, in, true);
    zelStateApply(r, in, false);
    // Applying may move the position back to individual items; the reader is left at the record's
    // end.
    in.readPositionIs(end);
}

// Adding no items still gives a valid state: the record then carries a count of zero.
void TableAgent::zelStateWrite(StateOut&) {}

void TableAgent::zelStateSent(StateOut const&) {}

void TableAgent::zelStateApply(StateIn const&, NboAttrLog::In&, bool) {}

}  // namespace Zel
