// The state-agent base: what every replication agent of an entity keeps and
// what the runtime does for it.
//
// OVERVIEW
//   A state agent binds one entity to one attribute-log output. The generated
//   agent class of an entity type (nested ZelNboAttrLogSa) derives from
//   Zel::Entity::ZelNboAttrLogSa, which derives from Zel::StreamAdapter; the
//   agent's notifiee adapter stands in the entity's observer list (at its head,
//   since its reactor is a stream adapter) and calls the agent's reactions. The
//   base keeps:
//     flags word      the notifiee flags (bits below)
//     sync mode       SyncMode
//     entity id       the entity's identifier on this output
//     number          a U32 given at construction, kept and not interpreted
//     entry           the message-channel entry (counted), or none
//     output          the output the agent writes to, or none once detached
//     flow-out        the agent's flow-out, or none (runtime/attrlog/Flow.h)
//
// FLAG BITS (the agent's flags word)
//   0x4 read-only proxy      0x8 read-only peer      0x10 active
//   0x20 stale               0x40 weak               0x100 held
//   0x400 not passed to children made through the type object
//   0x2000 sync change       0x80000 saved registration (the adapter's)
//   0x100000 direct send     0x400000 handling flow-out
//   0x2000000 reuse quiet    0x4000000 notify        0x8000000 defer
//   Children inherit flags & inheritedFlagsMask() & notificationBitMask().
//
// LIFECYCLE
//   1. Construction takes an identifier for the entity: the one a
//      MsgChannel::DeserializingEidAnchor holds for the entity's parent, else a
//      fresh one from the output's demultiplexer (none without one).
//   2. The agent joins its demultiplexer (is registered, counted, under its
//      identifier) when its notification is first switched on, which every
//      maker does right after construction; a constructor that fails thus
//      leaves nothing registered.
//   3. doEntityIdIs gives it another identifier (the peer's, for an entity the
//      peer made), doRemountSelf moves it to another output or off any (it
//      leaves its demultiplexer and drops its flow-out), and an entity that
//      goes away while the agent holds it weakly makes it leave as well.
//
// SYNC MODES (the U32 of the sync-mode record, attribute 135)
//   0 normal: changes flow as they happen
//   1 synced: the sender has sent everything once (a resync is complete)
//   2 resync: the sender is sending everything again; collections are
//     bracketed by transactions, and the receiver sweeps what is not re-sent
//   Any other value is refused (SyncModeInstance raises RangeException).
//   The record may carry a version after the mode (U64, not 0): "what the
//   sender held at version N has all been sent" (docs/wire-format.md); the
//   demultiplexer's sync handler hears it, the agent keeps only the mode.
//
// Threads: not thread-safe; reference counts atomic only when the switch is on.
#pragma once

#include "runtime/Entity.h"
#include "runtime/Type.h"
#include "runtime/attrlog/Demuxer.h"
#include "runtime/attrlog/Flow.h"
#include "runtime/attrlog/MsgChannel.h"
#include "runtime/attrlog/NboAttrLog.h"

namespace Zel {

class StreamAdapter : public PtrInterface::NotifieeConst {
public:
    using Zel_BitSet = PtrInterface::NotifieeConst::Zel_BitSet;

    enum SyncMode : std::uint32_t {
        syncModeNormal = 0,
        syncModeSynced = 1,
        syncModeResync = 2,
    };
    // The mode of a number; RangeException for any other.
    static SyncMode SyncModeInstance(std::uint32_t v);

    enum AttrTransactionType : std::uint8_t {
        attrTransactionBegin = 0,
        attrTransactionAbort = 1,
        attrTransactionEnd = 2,
    };
    static AttrTransactionType AttrTransactionTypeInstance(std::uint32_t v);

    // What the demultiplexer knows of the record it hands over.
    struct DeserializationOptions {
        std::uint32_t opcode = NboAttrLog::kOpAttribute;
        bool lastFlag = false;
    };

    static constexpr std::uint32_t kReadOnlyProxyFlag = 0x4;
    static constexpr std::uint32_t kReadOnlyPeerFlag = 0x8;
    static constexpr std::uint32_t kActiveFlag = 0x10;
    static constexpr std::uint32_t kStaleFlag = 0x20;
    static constexpr std::uint32_t kWeakFlag = 0x40;
    static constexpr std::uint32_t kHeldFlag = 0x100;
    static constexpr std::uint32_t kNotForTypeChildrenFlag = 0x400;
    static constexpr std::uint32_t kSyncChangeFlag = 0x2000;
    static constexpr std::uint32_t kSavedRegistrationFlag = 0x80000;
    static constexpr std::uint32_t kDirectSendFlag = 0x100000;
    static constexpr std::uint32_t kHandlingFlowOutFlag = 0x400000;
    static constexpr std::uint32_t kReuseQuietFlag = 0x2000000;
    static constexpr std::uint32_t kNotifyFlag = 0x4000000;
    static constexpr std::uint32_t kDeferFlag = 0x8000000;
    static constexpr std::uint32_t inheritedFlagsMask() noexcept { return 0xffffc3cfu; }

    // The identifier is taken by Entity::ZelNboAttrLogSa, which knows the entity.
    StreamAdapter(Zel_BitSet flags, std::uint32_t number, Ptr<NboAttrLog::Out> const& out,
                  PtrInterface* msgChannelEntry);
    ~StreamAdapter() override;

    bool isStreamAdapter() const override;
    // Switching on joins the demultiplexer (LIFECYCLE 2).
    void hasNotificationActiveIs(bool active) override;

    // ---- State.
    Zel_BitSet flags() const noexcept { return zel_bitSet(); }
    bool flag(std::uint32_t bit) const noexcept { return (zel_bitSet() & bit) != 0; }
    void flagIs(std::uint32_t bit, bool on) {
        zel_bitSetIs(on ? (zel_bitSet() | bit) : (zel_bitSet() & ~bit));
    }
    // Replaces the bits of the flags word within the notification bit mask.
    void notificationFlagsIs(Zel_BitSet flags);
    std::uint32_t number() const noexcept { return number_; }
    PtrInterface* msgChannelEntry() const noexcept { return entry_.ptr(); }
    // The entry as a message-channel entry, or null.
    MsgChannel::Constrainer::ZelEntry* msgChannelZelEntry() const noexcept;
    SyncMode syncMode() const noexcept { return syncMode_; }
    virtual void syncModeIs(SyncMode mode);
    EntityId entityId() const noexcept { return entityId_; }
    // True while the agent is registered under its identifier in its
    // demultiplexer: the identifier is the entity's on this connection.
    bool hasUnifiedEntityId() const noexcept { return registeredIn_ != nullptr; }
    Ptr<NboAttrLog::Out> const& nboAttrLogOut() const noexcept { return out_; }
    // The demultiplexer of the output, or null.
    Ptr<NboAttrLog::Demuxer> streamDemuxer() const;
    NboAttrLog::FlowOut* flowOut() const noexcept { return flowOut_.ptr(); }

    // ---- What agent classes override.
    // The factory the demultiplexer calls; the base makes a plain flow-out.
    virtual Ptr<NboAttrLog::FlowOut> flowOutIs(Ptr<NboAttrLog::Out> const& out,
                                               ConnectDesc const& desc, bool flag,
                                               AttributeId start);
    // Flushes from start; returns where to resume, 0 when done. The base has
    // nothing of its own to send (the runtime's attributes up to 5 never
    // travel) and answers 0.
    virtual AttributeId handleAttrFlowOut(AttributeId start);
    // One record for this agent's entity; the base hands it to the fallback.
    virtual void handleAttrDeserialization(AttributeId attr, DeserializationOptions options,
                                           std::uint32_t length, Ptr<NboAttrLog::In> const& input);
    // A transaction marker. The base, at an end or abort, drops this entity's
    // flow-in when it belongs to that attribute and holds no string.
    virtual void handleAttrTransaction(AttributeId attr, AttrTransactionType type,
                                       std::uint32_t arg);
    // Announces the entity's children; the base has none.
    virtual void zelInstantiateSerialize();
    // Announces the entity on its own (the orphan record). The base cannot:
    // it raises Zel::Exception naming the entity's type.
    virtual void doSerializeOrphan();
    // Moves the agent to out, or off any output when out is null (LIFECYCLE 3):
    // leaves the demultiplexer, frees and drops the flow-out, and on a new
    // output takes a fresh identifier and joins its demultiplexer.
    virtual void doRemountSelf(Ptr<NboAttrLog::Out> const& out);
    // Frees the bookmark and the parked string of a flow-out.
    virtual void freeResyncState(Ptr<NboAttrLog::FlowOut> const& flowOut);
    // Runs the reaction of an attribute; the base has none and ignores it.
    virtual void doNotification(AttributeId attr, void* key);
    // A reference of attr named id before any entity was registered under it
    // (Demuxer::entityAwaitedIs); now one is. The base does nothing.
    virtual void zelEntityArrived(AttributeId attr, EntityId id);
    // Attributes a read-only peer may still set: the sync-mode record.
    virtual bool readOnlyRemoteOk(AttributeId attr) const;
    // Whether writes may cross the connection: both ends accept the other's
    // writes (this side's role and the peer's handshake, Demuxer::mayWrite).
    // With commit, the read-only flags are cleared then.
    virtual bool convertedToWritable(bool commit);
    // The last step of making an agent: joins the demultiplexer.
    virtual void zelOnInit();
    // Marks the agent as a zombie (marked for deletion) or clears the mark; a
    // zombie with a notifier has its notification switched off. Nothing
    // happens when the mark already is as asked. An agent class adds its
    // adapter.
    virtual void zelDoZombieReactors(bool zombie);

    // ---- What the runtime does for an agent.
    // A flush may go on: the output has room.
    bool continueFlowOut() const noexcept { return out_ && out_->hasSufficientBuffer(); }
    // A change of attr may be written now (the direct-send flag clear): false
    // when noRoom, the output has no room, or the agent is held or stale. The
    // agent always has a flow-out afterwards (made on demand), scheduled when
    // the answer is false, so that the change waits for the next flush.
    bool prepareImmediateTransmission(AttributeId attr, bool noRoom);
    // The demultiplexer is applying a record of attr to this agent's entity,
    // or holds a string of attr in progress for it.
    bool handlingFlowInFor(AttributeId attr) const {
        NboAttrLog::Demuxer const* d = out_ ? out_->demuxer() : nullptr;
        // Most changes happen with no record being applied and no string or
        // transaction coming in: nothing to look up then.
        if (!d || (!d->currentRecord() && d->flowInCount() == 0))
            return false;
        return handlingFlowInLookup(*d, attr);
    }
    // ReadOnlyException "write to read-only proxy: <entity> attribute <name>".
    [[noreturn]] void doThrowReadOnly(ZelAttr const* attr) const;
    // Gives the agent id (valid, else AttrLogEntityException), registered in
    // demuxer when doRegister; nothing changes when the demultiplexer refuses.
    void doEntityIdIs(EntityId id, NboAttrLog::Demuxer* demuxer, bool doRegister);
    void doEntityIdIs(EntityId id, Ptr<NboAttrLog::Demuxer> const& demuxer, bool doRegister) {
        doEntityIdIs(id, demuxer.ptr(), doRegister);
    }
    // After a child's agent is made: the child takes this agent's sync mode.
    void doFixChildFlags(StreamAdapter* child) const;
    // A full resynchronisation: a new flow-out from attribute 0, scheduled. The
    // old one's resumption state is freed. Raises Zel::Exception without a
    // demultiplexer.
    void doThis();
    // The fallback for records no agent class handles: counted as ignored on
    // the demultiplexer; the reader moves past the record.
    void doBaseZelNboAttrLogSaMsg(AttributeId attr, DeserializationOptions options,
                                  std::uint32_t length, Ptr<NboAttrLog::In> const& input);
    // Gives the agent its flow-out (the demultiplexer's createFlowOut does).
    void zelFlowOutIs(Ptr<NboAttrLog::FlowOut> flowOut);

protected:
    void zelJoinDemuxer();
    bool handlingFlowInLookup(NboAttrLog::Demuxer const& d, AttributeId attr) const;
    void zelLeaveDemuxer() noexcept;
    void entityIdAssign(EntityId id) noexcept { entityId_ = id; }

private:
    friend class NboAttrLog::Demuxer;
    Ptr<NboAttrLog::Out> out_;
    Ptr<PtrInterface> entry_;
    Ptr<NboAttrLog::FlowOut> flowOut_;
    NboAttrLog::Demuxer* registeredIn_ = nullptr;
    Entity const* indexedAs_ = nullptr;  // the key of registeredIn_'s index by entity
    EntityId entityId_;
    std::uint32_t number_;
    SyncMode syncMode_ = syncModeNormal;
};

// The runtime's agent of an entity.
class Entity::ZelNboAttrLogSa : public StreamAdapter {
public:
    ZelNboAttrLogSa(Zel_BitSet flags, Entity const* entity, std::uint32_t number,
                    Ptr<NboAttrLog::Out> const& out, PtrInterface* msgChannelEntry);
    ~ZelNboAttrLogSa() override;

    Ptr<Entity const> notifier() const { return Ptr<Entity const>(notifierEntity()); }
    // Whether the agent hears its entity's changes now: its notification is
    // on (an agent class whose adapter stands in the entity's list in its
    // place answers for the adapter).
    virtual bool zelHearsEntity() const noexcept { return hasNotificationActive(); }
    virtual Entity const* zelNotifierEntity() const;
    virtual Entity* zelNotifierEntity();

    // What the adapter forwards: the entity's count reached zero (it goes away:
    // the agent leaves its demultiplexer and drops its flow-out), and a
    // callback that threw.
    void onZeroReferences() override;
    void onNotificationException(AttributeId id) override;

    // Writes a transaction marker for collection attr (positive): opcode 152,
    // payload U8 type and U32 arg. AttrLogRecordException when it does not fit.
    void sendTransactionMarker(AttributeId attr, AttrTransactionType type, std::uint32_t arg);
    // Writes the sync-mode record: attribute 135, payload U32 mode, then the
    // U64 version unless it is 0. AttrLogRecordException when it does not fit.
    void sendSyncMode(SyncMode mode, std::uint64_t version = 0);

    // Sets the active flag; clears it on every way out.
    class IsActiveAnchor {
    public:
        explicit IsActiveAnchor(StreamAdapter* agent) : agent_(agent) {
            agent_->flagIs(kActiveFlag, true);
        }
        ~IsActiveAnchor() { agent_->flagIs(kActiveFlag, false); }
        IsActiveAnchor(IsActiveAnchor const&) = delete;
        IsActiveAnchor& operator=(IsActiveAnchor const&) = delete;

    private:
        StreamAdapter* agent_;
    };

    // Sets the handling-flow-out flag when on (clears it otherwise) and puts
    // back what it was on every way out.
    class HandlingScheduledFlowOutAnchor {
    public:
        HandlingScheduledFlowOutAnchor(StreamAdapter* agent, bool on)
            : agent_(agent), saved_(agent->flag(kHandlingFlowOutFlag)) {
            agent_->flagIs(kHandlingFlowOutFlag, on);
        }
        ~HandlingScheduledFlowOutAnchor() { agent_->flagIs(kHandlingFlowOutFlag, saved_); }
        HandlingScheduledFlowOutAnchor(HandlingScheduledFlowOutAnchor const&) = delete;
        HandlingScheduledFlowOutAnchor& operator=(HandlingScheduledFlowOutAnchor const&) = delete;

    private:
        StreamAdapter* agent_;
        bool saved_;
    };
};

// Steps 1 to 5 of making or reusing an entity's agent of class Sa for an output,
// written once for every entity type's zelNboAttrLogSaIs:
//   a null output raises RangeException "null ValidPtr"; an agent of class Sa
//   already bound to the output is reused (its flags within the notification
//   mask updated); one of another class is removed first; otherwise a new one
//   is made and switched on.
template <class Sa, class E>
ValidPtr<Entity::ZelNboAttrLogSa> zelNboAttrLogSaMake(E* entity, StreamAdapter::Zel_BitSet flags,
                                                      std::uint32_t number,
                                                      Ptr<NboAttrLog::Out> const& out,
                                                      PtrInterface* entry) {
    if (!out)
        throwNullValidPtr();
    std::uint32_t const mask = StreamAdapter::Zel_BitSet::notificationBitMask();
    if (Ptr<Entity::ZelNboAttrLogSa> existing = entity->zelNboAttrLogSa(out)) {
        if (dynamic_cast<Sa*>(existing.ptr())) {
            if ((existing->flags() & mask) != (flags & mask))
                existing->notificationFlagsIs(flags);
            return ValidPtr<Entity::ZelNboAttrLogSa>(existing);
        }
        entity->zelNboAttrLogSaDel(out);
    }
    Ptr<Sa> agent = new Sa(flags, entity, number, out, entry);
    agent->hasNotificationActiveIs(true);
    return ValidPtr<Entity::ZelNboAttrLogSa>(agent);
}

// Writes a record the way replication writes it: inside an expectation scope
// for kAttrLogWrite, tried again when AttrLogRecordException says the record
// did not go out, at most kRecordAttempts times. Returns true when write
// returned normally, false when every attempt was refused (the change must
// wait). EntityIdUnavailableException and every other error pass to the caller.
inline constexpr int kRecordAttempts = 2;
template <class Write>
bool recordWrite(Write&& write) {
    for (int attempt = 0; attempt < kRecordAttempts; ++attempt) {
        Expect scope(ExceptionIds::kAttrLogWrite);
        try {
            write();
            return true;
        } catch (AttrLogRecordException const&) {
            // Nothing of the record went out; the next attempt starts afresh.
        }
    }
    return false;
}

}  // namespace Zel
