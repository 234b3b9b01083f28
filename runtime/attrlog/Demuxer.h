// The demultiplexer: one per connection endpoint. It opens the connection with
// a handshake, hands out entity identifiers, keeps the state agents of the
// connection by identifier, hands every incoming record to its agent, keeps
// the flow-ins of strings and transactions in progress, and runs the flow-outs
// that wait for room on the output.
//
// OVERVIEW
//   Zel::NboAttrLog::Demuxer is made on an output (and the input of the same
//   connection, its reverseLog(); an output without one, a log, gets a one-way
//   demultiplexer that only writes). It attaches itself to both, so that
//   Zel::demuxFor(input) and Out::demuxer() find it, and enters the global
//   manager (Zel::globalNboAttrLogDemuxerManager()).
//
// TYPICAL USAGE
//   auto pair = Zel::MemoryConnection::pairIs();
//   Zel::Ptr<Demuxer> a = new Demuxer(pair.a.out, "publisher", 0, Demuxer::Role::readOnly);
//   Zel::Ptr<Demuxer> b = new Demuxer(pair.b.out, "mirror", 1);
//   ... agents bound to pair.a.out write records ...
//   b->inputRun();      // every whole record that has arrived, to its agent
//   a->flowOutsRun();   // also runs by itself when a's output gains room
//
// THE HANDSHAKE
//   Each side's first record, written as soon as the output has room, before
//   anything else may be committed (Connection::Out::hasSufficientBuffer() is
//   false until it is out): entity #1, attribute 140, payload U32 protocol
//   version, string name, U8 role, U8 side. A first record that is not a
//   handshake, a version below kMinProtocolVersion, a role or side other than 0
//   and 1, the same side as this one's, or a second handshake close the
//   connection. The version level is the lower of the two versions.
//
// ROLES
//   Role::readOnly refuses every state-changing record of the peer (attribute,
//   instantiating and transaction records) unless the agent's
//   readOnlyRemoteOk(attribute) allows it; the refusal rejects the record with
//   "write-update from readonly proxy: <entity> peerName: <peer>". Agents made
//   on such a connection carry the read-only-peer flag. Role::writable accepts
//   the peer's writes.
//
// HEARTBEATS
//   heartbeatWrite() sends a record that says only "this side is there"
//   (entity #1, attribute 141, no payload), for a connection that has sent
//   nothing for a while (runtime/attrlog/Socket.h, LIVENESS). A received one
//   is counted (heartbeatsReceived) and nothing else: it is neither dispatched
//   nor ignored, and bytes in its payload are skipped, so that a later version
//   may put something there. A reader that does not know it hands it to its
//   connection-record handler, which ignores attributes it does not know.
//
// DISPATCH (inputRun)
//   For every whole record, in order: the handshake, heartbeats and records
//   addressed to the connection (#1) are the demultiplexer's (other attributes
//   go to the connection-record handler, the orphan reader); any
//   other record goes to the agent registered under its entity identifier:
//     opcode 0 and 151    handleAttrDeserialization(attr, options, length, null)
//     opcode 153          handleAttrDeserialization(attr, options, length, input):
//                         the re-send request, answered with the agent's value
//     opcode 152          handleAttrTransaction(attr, type, argument)
//   with the cursor at the payload and the payload as its bound. Whatever the
//   agent read, the next record starts at the frame's end. A record for an
//   unregistered entity, a malformed one, or one whose agent raised a
//   Zel::Exception is rejected: counted, reported to the error handler, and
//   skipped. AttrLogConnectionException closes the connection: nothing more is
//   read or written.
//
// FLOW-OUTS
//   createFlowOut makes an agent's flow-out (through the agent's flowOutIs) and
//   schedules it; flowOutsRun calls handleAttrFlowOut of each scheduled one, in
//   order, while the output has room, until each answers 0 with nothing dirty
//   left. One that answers a resumption attribute stays scheduled and resumes
//   there; the rounds are bounded, and a flow-out that made no progress waits
//   for the next run. The output's gaining room runs the schedule again. A
//   flush budget (flushBudgetIs) ends a run once the output has written that
//   much since the budget was given.
//
// INVARIANTS
//   1. An identifier is registered to at most one agent, and an identifier bound
//      to one entity is not given to another.
//   2. A registered agent is held (counted) by the demultiplexer; destroying
//      the demultiplexer releases every agent, flow-out and flow-in it holds.
//   3. At most Settings::maxEntities agents and Settings::maxFlowIns flow-ins,
//      and no agent registered under a peer's identifier past
//      Settings::maxEntities entities that peers made in this process.
//
// Threads: not thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/attrlog/Flow.h"
#include "runtime/attrlog/NboAttrLog.h"

namespace Zel {

class StreamAdapter;

namespace NboAttrLog {

class Demuxer : public PtrInterface {
public:
    enum class Role : std::uint8_t { writable = 0, readOnly = 1 };
    // Records addressed to the connection other than the handshake (the orphan
    // record); the cursor stands at the payload.
    using ConnectionRecordHandler = std::function<void(Demuxer&, MsgHeader const&, In&)>;
    // A record was rejected (closed false), or the connection was closed.
    using ErrorHandler = std::function<void(String8 const& text, bool closed)>;
    // A sync-mode record was applied to agent (its syncMode() is the
    // record's), naming version (0: none).
    using SyncHandler = std::function<void(StreamAdapter& agent, std::uint64_t version)>;
    // The model notified a change to an agent of this connection: the entity,
    // the attribute, and for one key of a collection the key (a value of the
    // collection's key type), else null. Called before the agent's reaction,
    // during the notification walk.
    using ChangeHandler = std::function<void(Entity& entity, AttributeId id, void const* key)>;

    // side: 0 or 1, the half of the identifier space this end hands out; the
    // two ends of a connection take different sides.
    Demuxer(Ptr<Out> const& out, Name localName, std::uint32_t side, Role role = Role::writable);
    ~Demuxer() override;

    Ptr<Out> const& out() const noexcept { return out_; }
    Ptr<In> const& in() const noexcept { return out_->reverseLog(); }
    Settings const& settings() const noexcept { return out_->settings(); }
    Name const& localName() const noexcept { return localName_; }
    std::uint32_t side() const noexcept { return side_; }
    Role role() const noexcept { return role_; }

    // ---- The peer, as its handshake said.
    bool handshakeSent() const noexcept { return handshakeSent_; }
    bool handshakeReceived() const noexcept { return handshakeReceived_; }
    String8 const& peerName() const noexcept { return peerName_; }
    std::uint32_t peerVersion() const noexcept { return peerVersion_; }
    Role peerRole() const noexcept { return peerRole_; }
    // The lower of the two versions; this side's own before the handshake.
    std::uint32_t versionLevel() const noexcept;
    // Whether the peer accepts this side's writes.
    bool mayWrite() const noexcept { return handshakeReceived_ && peerRole_ == Role::writable; }

    bool isClosed() const noexcept { return closed_; }
    String8 const& closeReason() const noexcept { return closeReason_; }
    // Stops reading and writing; reports to the error handler.
    void close(String8 const& reason);

    // ---- Identifiers and agents.
    // A fresh identifier of this side.
    EntityId entityIdNew();
    // The identifier an agent made for entity on this output takes: with an
    // identifier source, the source's for the same entity (entityIdOf); else
    // one the entity has reserved here, or a fresh one.
    EntityId entityIdFor(Entity const* entity);
    // The identifier entity has or will have here: its registered agent's, or
    // one reserved for it now, which the agent made for it here later takes.
    EntityId entityIdOf(Entity const* entity);
    // Identifiers come from source from now on (null: this side's own), so
    // that every output served from one shared output names each entity as
    // the shared output does (runtime/attrlog/FanOut.h). A record of the peer
    // for an entity with no agent here but one on the source is refused as
    // a read-only peer's write (or ignored where one may send it): a peer
    // never changes what the source serves through this connection.
    void entityIdSourceIs(Ptr<Demuxer> source) noexcept { source_ = std::move(source); }
    Demuxer* entityIdSource() const noexcept { return source_.ptr(); }
    StreamAdapter* reactor(EntityId id) const;
    // Registers agent under id (invariant 1), replacing another agent of the
    // same entity; under an identifier of the peer's side its entity counts as
    // one the peer made (Entity::zelPeerMadeIs). Raises AttrLogEntityException
    // for an identifier that is not valid or is bound to another entity,
    // AttrLogFormatException past Settings::maxEntities (agents on this
    // connection, or entities peers made in this process); nothing changes
    // then.
    void reactorIs(EntityId id, StreamAdapter* agent);
    // The checks of reactorIs alone.
    void reactorCheck(EntityId id, StreamAdapter const* agent) const;
    // For a reader about to make an entity from the peer's record:
    // AttrLogFormatException when the entities peers made in this process
    // (Entity::peerMadeCount) have reached Settings::maxEntities. They stay
    // after their connection goes, so the limit bounds what a mirror holds
    // whatever the number of connections it had.
    void peerEntityRoomCheck() const;
    // Unregisters what is registered under id; returns it.
    Ptr<StreamAdapter> reactorDel(EntityId id);
    std::size_t reactorCount() const noexcept { return reactors_.size(); }
    // The agent registered for entity, or null: one probe of a table by the
    // entity's address, however many entities or connections there are. Only
    // an entity's own agents (Entity::ZelNboAttrLogSa) are found this way;
    // where one entity has agents under several identifiers, the last
    // registered.
    StreamAdapter* reactorOf(Entity const* entity) const;
    // Every registered agent, in no particular order.
    std::vector<Ptr<StreamAdapter>> reactors() const;
    // Every registered agent leaves this output at once, as
    // doRemountSelf(nullptr) makes one leave (off its demultiplexer, its
    // flow-out dropped), for one walk of the table rather than a removal
    // each: a connection served from a fan-out lets its full send's agents
    // go this way.
    void reactorsLeave();
    // The entity served by the agent registered under id, or null.
    Ptr<Entity> entity(EntityId id) const;
    // agent waits for an entity to be registered under id (a reference that
    // named it before it arrived): the registration calls the agent's
    // zelEntityArrived(attr, id) once. A later wait of the same agent and
    // attribute replaces the earlier one. AttrLogFormatException past
    // Settings::maxEntities waits.
    void entityAwaitedIs(EntityId id, StreamAdapter* agent, AttributeId attr);
    std::size_t entitiesAwaited() const noexcept { return awaited_.size(); }
    // A child found again under id: when its agent on this output is
    // registered under another identifier and rebind is true, it is registered
    // under id instead. Returns whether the child's agent stands under id now.
    bool checkEphemeralEntityDeletion(Ptr<Entity> const& child, EntityId id, bool rebind);

    // ---- Flow-outs.
    // Makes agent's flow-out through its flowOutIs factory, gives it to the
    // agent (dropping one it had) and schedules it; flag puts it first in line.
    Ptr<FlowOut> createFlowOut(StreamAdapter* agent, ConnectDesc const& desc, bool flag,
                               AttributeId start);
    // Puts a flow-out in the schedule (again), to be walked from its first
    // attribute.
    void flowOutScheduleIs(FlowOut* flowOut);
    // Takes a flow-out out of the schedule.
    void flowOutScheduleDel(FlowOut* flowOut) noexcept;
    std::size_t flowOutsScheduled() const noexcept { return schedule_.size(); }
    // Runs the schedule (FLOW-OUTS above); returns the handleAttrFlowOut calls.
    std::size_t flowOutsRun();
    // The output has gained room: write the handshake if it waits, and run the
    // schedule.
    void outputRoomIs();
    // What the schedule may write (counting every record of the output) until
    // it is given again; unbounded until first given. A transport that serves
    // many connections from one loop gives each this much per round, so that
    // their full sends take turns instead of one running to its end first.
    void flushBudgetIs(std::uint64_t bytes) noexcept;
    // The budget is spent: what is scheduled waits for the next one.
    bool flushBudgetSpent() const noexcept { return out_->bytesWritten() - budgetFrom_ >= budget_; }

    // ---- Flow-ins.
    FlowIn* flowIn(EntityId id) const;
    // The flow-in of id, made when there is none. AttrLogFormatException past
    // Settings::maxFlowIns.
    Ptr<FlowIn> flowInIs(EntityId id);
    // The same error when flowInIs(id) would raise it, and nothing made: for
    // a reader that checks before it changes anything.
    void flowInRoomCheck(EntityId id) const;
    bool flowInDel(EntityId id);
    std::size_t flowInCount() const noexcept { return flowIns_.size(); }

    // ---- Input.
    // Handles every whole record that has arrived (at most maxRecords); returns
    // how many frames it took. Does nothing when closed or when called from
    // inside itself.
    std::size_t inputRun(std::size_t maxRecords = ~std::size_t{0});
    // The header of the record being handed to an agent, or null.
    MsgHeader const* currentRecord() const noexcept { return current_; }

    // ---- Heartbeats (HEARTBEATS above).
    // Writes a heartbeat when the output takes it now; false when it does not
    // (closed, held, full).
    bool heartbeatWrite();
    std::uint64_t heartbeatsReceived() const noexcept { return heartbeats_; }

    // ---- Counts and handlers.
    void unknownEnumsInc(std::uint32_t n) noexcept { unknownEnums_ += n; }
    std::uint64_t unknownEnums() const noexcept { return unknownEnums_; }
    std::uint64_t recordsDispatched() const noexcept { return dispatched_; }
    std::uint64_t recordsRejected() const noexcept { return rejected_; }
    // Records no one handles (the fallback of an agent, connection records
    // without a handler).
    std::uint64_t recordsIgnored() const noexcept { return ignored_; }
    void recordsIgnoredInc() noexcept { ++ignored_; }
    std::uint64_t writesRefused() const noexcept { return writesRefused_; }
    String8 const& lastError() const noexcept { return lastError_; }
    void connectionRecordHandlerIs(ConnectionRecordHandler h) { connectionHandler_ = std::move(h); }
    void errorHandlerIs(ErrorHandler h) { errorHandler_ = std::move(h); }
    void syncHandlerIs(SyncHandler h) { syncHandler_ = std::move(h); }
    SyncHandler const& syncHandler() const noexcept { return syncHandler_; }
    void changeHandlerIs(ChangeHandler h) { changeHandler_ = std::move(h); }
    ChangeHandler const& changeHandler() const noexcept { return changeHandler_; }

private:
    // Values by identifier (agents, flow-ins), looked up for every record.
    // Open addressing with linear probing over one array of slots, so that a
    // lookup touches one or two cache lines. Invariants:
    //   1. Key 0 (never a bound identifier) marks an empty slot; a table holds
    //      no null value.
    //   2. At most 7/8 of the slots are taken, so every probe ends at an empty
    //      slot.
    //   3. Every key sits at or after its home slot with no empty slot between
    //      (removal shifts the slots after it back: no tombstones).
    //   4. Homes come from a hash seeded per process: a peer chooses the
    //      identifiers it sends, so where they land must not be predictable.
    //   5. A table of more than kKeptSlots slots that empties frees them: a
    //      connection whose agents have all gone (its full send out, served
    //      from a fan-out since) keeps nothing of their number.
    // A value is moved out (take, clear) before it is released, so that what
    // its release does may use the table again.
    template <class V>
    class IdTable {
    public:
        explicit IdTable(std::uint64_t seed) noexcept : seed_(seed) {}
        IdTable(IdTable&& other) noexcept;
        IdTable& operator=(IdTable&&) = delete;
        ~IdTable();
        std::size_t size() const noexcept { return size_; }
        V* find(std::uint64_t key) const noexcept;
        // The value under key, made (empty) when there is none.
        V& slot(std::uint64_t key);
        // The value under key, taken out; an empty V when there is none.
        V take(std::uint64_t key) noexcept;
        template <class F>
        void forEach(F&& f) const;
        static constexpr std::size_t kKeptSlots = 1024;

    private:
        struct Slot {
            std::uint64_t key = 0;
            V value;
        };
        std::size_t home(std::uint64_t key) const noexcept;
        void grow();
        std::unique_ptr<Slot[]> slots_;
        std::size_t mask_ = 0;  // slots - 1, or 0 with none
        std::size_t size_ = 0;
        std::uint64_t seed_;
    };
    void reactorIndexIs(StreamAdapter* agent);
    void reactorIndexDel(StreamAdapter* agent) noexcept;
    void handshakeWrite();
    void handshakeRead();
    void dispatch(MsgHeader const& h);
    void reject(String8 const& text);
    bool flowOutRunOne(FlowOut* fo);
    bool roomForLargestRecord() const;

    Ptr<Out> out_;
    Name localName_;
    std::uint32_t side_;
    Role role_;
    std::uint64_t nextCounter_ = 1;
    IdTable<Ptr<StreamAdapter>> reactors_;
    // The registered agents again, by their entity's address (uncounted).
    IdTable<StreamAdapter*> byEntity_;
    IdTable<Ptr<FlowIn>> flowIns_;
    // References waiting for their entity, by the identifier they name and the
    // order they began to wait in; and each agent's wait by its attribute, so
    // that a later record of the reference ends the earlier wait. Both are
    // ordered maps: a peer decides how many wait and on what.
    struct Awaited {
        Ptr<StreamAdapter> agent;
        AttributeId attr;
    };
    std::map<std::pair<std::uint64_t, std::uint64_t>, Awaited> awaited_;
    std::map<std::pair<StreamAdapter const*, AttributeId>, std::pair<std::uint64_t, std::uint64_t>>
        waitOf_;
    std::uint64_t nextWait_ = 0;
    Ptr<Demuxer> source_;
    // Identifiers handed to other outputs for entities that have no agent
    // here yet (entityIdOf), taken by the agent when it is made.
    std::unordered_map<Entity const*, EntityId> reserved_;
    std::deque<Ptr<FlowOut>> schedule_;
    std::uint64_t budget_ = ~std::uint64_t{0};
    std::uint64_t budgetFrom_ = 0;  // the output's bytesWritten when it was given
    MsgHeader const* current_ = nullptr;
    String8 peerName_;
    String8 closeReason_;
    String8 lastError_;
    ConnectionRecordHandler connectionHandler_;
    ErrorHandler errorHandler_;
    SyncHandler syncHandler_;
    ChangeHandler changeHandler_;
    std::uint64_t unknownEnums_ = 0;
    std::uint64_t dispatched_ = 0;
    std::uint64_t rejected_ = 0;
    std::uint64_t ignored_ = 0;
    std::uint64_t writesRefused_ = 0;
    std::uint64_t heartbeats_ = 0;
    std::uint32_t peerVersion_ = 0;
    Role peerRole_ = Role::readOnly;
    bool handshakeSent_ = false;
    bool handshakeReceived_ = false;
    bool closed_ = false;
    bool reading_ = false;
    bool running_ = false;
    bool runAgain_ = false;
};

// Every live demultiplexer of the process.
class DemuxerManager {
public:
    // Walks a snapshot: demultiplexers made or destroyed meanwhile do not
    // disturb it.
    class Iterator {
    public:
        explicit Iterator(std::vector<Ptr<Demuxer>> all) : all_(std::move(all)) {}
        Demuxer* ptr() const noexcept { return i_ < all_.size() ? all_[i_].ptr() : nullptr; }
        Demuxer* operator->() const noexcept { return ptr(); }
        explicit operator bool() const noexcept { return i_ < all_.size(); }
        Iterator& operator++() noexcept {
            ++i_;
            return *this;
        }

    private:
        std::vector<Ptr<Demuxer>> all_;
        std::size_t i_ = 0;
    };
    Iterator nboDemuxerIterator() const;
    std::size_t count() const noexcept { return all_.size(); }

private:
    friend class Demuxer;
    std::vector<Demuxer*> all_;
};

}  // namespace NboAttrLog

NboAttrLog::DemuxerManager& globalNboAttrLogDemuxerManager();

}  // namespace Zel
