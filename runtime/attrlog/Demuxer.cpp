/*
 * Runs both directions of one attribute-log connection. Input goes from inputRun through dispatch
 * to the agent registered under the record's entity identifier; output goes from a line of
 * scheduled flow-outs through flowOutsRun, which flushes them in rounds while there is room. The
 * handshake comes first both ways: records are held until ours is written, and a peer whose first
 * record is something else is cut off. A malformed record is counted and skipped, while a
 * connection error closes the demultiplexer for good. Callbacks can release agents, entities or
 * the demultiplexer itself, so the code empties its tables before releasing their contents and
 * holds references across calls.
 */
#include "runtime/attrlog/Demuxer.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <utility>

#include "runtime/attrlog/StreamAdapter.h"

namespace Zel {
namespace NboAttrLog {

namespace {

using Token = Connection::Out::TransactToken;

// Rounds of one flowOutsRun: each gives every scheduled flow-out one flush.
constexpr int kMaxFlushRounds = 64;

// The seed of the identifier hash: a peer chooses the identifiers it sends, so
// their buckets must not be predictable.
std::uint64_t processSeed() {
    // Drawn once per process; the constructor multiplies it by 1, 5 and 3 so that its three tables
    // do not share one bucket order.
    static std::uint64_t const seed = [] {
        std::random_device rd;
        std::uint64_t s = (std::uint64_t{rd()} << 32) ^ rd();
        return s ^ static_cast<std::uint64_t>(
                       std::chrono::steady_clock::now().time_since_epoch().count());
    }();
    return seed;
}

// Sets a flag for its lifetime: a run that must not start again from inside
// itself.
class FlagScope {
public:
    // The destructor clears the flag on each way out, an exception included, so a run that throws
    // does not block later ones.
    explicit FlagScope(bool& flag) noexcept : flag_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = false; }
    FlagScope(FlagScope const&) = delete;
    FlagScope& operator=(FlagScope const&) = delete;

private:
    bool& flag_;
};

bool isHandshake(MsgHeader const& h) {
    return h.entityId == EntityId::connection() && h.attrId == kAttrHandshake;
}

// The opcode counts as well: another opcode on this attribute is not a heartbeat and goes on to
// dispatch.
bool isHeartbeat(MsgHeader const& h) {
    return h.entityId == EntityId::connection() && h.attrId == kAttrHeartbeat &&
           h.opcode == kOpAttribute;
}

}  // namespace

// ---- The identifier table

template <class V>
Demuxer::IdTable<V>::IdTable(IdTable&& other) noexcept
    : slots_(std::move(other.slots_)),
      mask_(std::exchange(other.mask_, 0)),
      size_(std::exchange(other.size_, 0)),
      seed_(other.seed_) {}

template <class V>
Demuxer::IdTable<V>::~IdTable() {
    // The values go after the table is empty (their release may look here).
    std::unique_ptr<Slot[]> slots = std::move(slots_);
    // With the size at 0, find returns before it touches the slots, so a lookup made while the
    // values are released simply finds nothing.
    mask_ = 0;
    size_ = 0;
}

// Mixes the key with the seed and masks the result to a slot index. The mask works because the
// slot count is a power of two: it starts at 16 and doubles.
template <class V>
std::size_t Demuxer::IdTable<V>::home(std::uint64_t key) const noexcept {
    // splitmix64
    std::uint64_t z = key + seed_ + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<std::size_t>(z ^ (z >> 31)) & mask_;
}

// Probes slot by slot from the key's home. Key 0 marks a free slot, and the first free one ends
// the search, which is why take may not leave a hole inside a run. The loop ends because slot
// keeps at least one slot in eight free.
template <class V>
V* Demuxer::IdTable<V>::find(std::uint64_t key) const noexcept {
    if (size_ == 0 || key == 0)
        return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
        Slot& s = slots_[i];
        if (s.key == key)
            return &s.value;
        if (s.key == 0)
            return nullptr;
    }
}

// Finds the key's value or adds an entry for it. The reference holds until the table next grows or
// gives up an entry, since both move values between slots.
template <class V>
V& Demuxer::IdTable<V>::slot(std::uint64_t key) {
    if (key == 0)
        throwInternalException("the null entity identifier as a key of a demultiplexer");
    if (V* v = find(key))
        return *v;
    // Keeps the table at most seven eighths full. With 16 slots the 14th key still fits (14 * 8 =
    // 112, not above 16 * 7 = 112); the 15th gives 120 and doubles the table first.
    if (!slots_ || (size_ + 1) * 8 > (mask_ + 1) * 7)
        grow();
    // Worked out after grow, because a new mask changes the home of a key.
    std::size_t i = home(key);
    while (slots_[i].key != 0)
        i = (i + 1) & mask_;
    slots_[i].key = key;
    ++size_;
    return slots_[i].value;
}

template <class V>
void Demuxer::IdTable<V>::grow() {
    std::size_t const slots = slots_ ? (mask_ + 1) * 2 : 16;
    // The new slots are allocated before the old ones are let go, so a failed allocation leaves
    // the table as it was.
    std::unique_ptr<Slot[]> old = std::exchange(slots_, std::make_unique<Slot[]>(slots));
    // Must be read before the mask changes, as it bounds the walk over the old slots.
    std::size_t const oldSlots = old ? mask_ + 1 : 0;
    mask_ = slots - 1;
    for (std::size_t j = 0; j < oldSlots; ++j) {
        if (old[j].key == 0)
            continue;
        std::size_t i = home(old[j].key);
        // The keys being moved are distinct, so looking for a free slot is enough.
        while (slots_[i].key != 0)
            i = (i + 1) & mask_;
        slots_[i].key = old[j].key;
        slots_[i].value = std::move(old[j].value);
    }
}

// Removes a key and hands its value to the caller, so that the release happens there, when the
// table is whole again. An absent or zero key gives an empty value.
template <class V>
V Demuxer::IdTable<V>::take(std::uint64_t key) noexcept {
    if (!slots_ || key == 0)
        return V();
    std::size_t i = home(key);
    while (slots_[i].key != key) {
        if (slots_[i].key == 0)
            return V();
        i = (i + 1) & mask_;
    }
    V value = std::move(slots_[i].value);
    slots_[i].key = 0;
    --size_;
    // Invariant 3: each key after the hole that may not stand where it does
    // without the hole moves into it.
    for (std::size_t j = (i + 1) & mask_; slots_[j].key != 0; j = (j + 1) & mask_) {
        std::size_t const h = home(slots_[j].key);
        // A key stays when its home lies after the hole and no later than its own slot, counted
        // around the end of the table. With 16 slots, a hole at 14 and a key at 1, home 15 stays
        // (14 < 15), but home 14 moves, since a search from 14 would stop at the hole.
        bool const stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
        if (stays)
            continue;
        slots_[i].key = slots_[j].key;
        slots_[i].value = std::move(slots_[j].value);
        slots_[j].key = 0;
        // The slot just emptied is the new hole, and the walk goes on until the run ends at a free
        // slot.
        i = j;
    }
    // Invariant 5: a large table that empties gives its slots back.
    if (size_ == 0 && mask_ + 1 > kKeptSlots) {
        slots_.reset();
        mask_ = 0;
    }
    return value;
}

// The callback must not add or take entries, because that moves values under the walk. Code that
// needs to do so copies the agents out first, as reactorsLeave does.
template <class V>
template <class F>
void Demuxer::IdTable<V>::forEach(F&& f) const {
    for (std::size_t i = 0; slots_ && i <= mask_; ++i) {
        if (slots_[i].key != 0)
            f(slots_[i].value);
    }
}

Demuxer::Demuxer(Ptr<Out> const& out, Name localName, std::uint32_t side, Role role)
    : out_(out),
      localName_(std::move(localName)),
      side_(side),
      role_(role),
      reactors_(processSeed()),
      byEntity_(processSeed() * 5),
      flowIns_(processSeed() * 3) {
    // Each check comes before the connection is changed: when a constructor throws, the destructor
    // does not run, and nothing would take the pointers back out.
    if (!out_)
        throwNullValidPtr();
    if (side_ > 1)
        throwRangeException(format("a demultiplexer side of %u (0 or 1)", side_));
    if (localName_.size() > TypeId::kMaxLength)
        throwRangeException("a connection name longer than 255 bytes");
    if (out_->demuxer_ || (in() && in()->demuxer_))
        throwRangeException("a connection that has a demultiplexer already");
    out_->demuxer_ = this;
    // Holds records back until handshakeWrite has put the handshake out, which keeps it the first
    // record of the stream.
    out_->holdRecords_ = true;
    if (in())
        in()->demuxer_ = this;
    globalNboAttrLogDemuxerManager().all_.push_back(this);
    handshakeWrite();
}

// Takes the demultiplexer out of the manager and the connection first, then moves its tables into
// locals, so that whatever their release sets off finds empty members.
Demuxer::~Demuxer() {
    auto& all = globalNboAttrLogDemuxerManager().all_;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
    out_->demuxer_ = nullptr;
    if (in())
        in()->demuxer_ = nullptr;
    // Flow-outs may be held elsewhere and live on, so they must not go on claiming a place in this
    // line.
    for (auto& fo : schedule_)
        fo->scheduled_ = false;
    std::deque<Ptr<FlowOut>> schedule = std::move(schedule_);
    schedule_.clear();
    auto flowIns = std::move(flowIns_);
    // Agents released here may release entities whose agents are released in
    // turn; none of that reaches this demultiplexer any more.
    auto reactors = std::move(reactors_);
    auto byEntity = std::move(byEntity_);
    // Agents may outlive this object too; clearing the back pointer keeps them from reaching it
    // afterwards.
    reactors.forEach([](Ptr<StreamAdapter> const& agent) {
        agent->registeredIn_ = nullptr;
        agent->indexedAs_ = nullptr;
    });
}

// The lower of the two versions once the peer's is known, and our own until then. If ours were 5
// and the peer's 3, the level would be 3; a peer at 7 would leave it at 5.
std::uint32_t Demuxer::versionLevel() const noexcept {
    return handshakeReceived_ ? std::min(kProtocolVersion, peerVersion_) : kProtocolVersion;
}

void Demuxer::close(String8 const& reason) {
    if (closed_)
        return;
    // Set before the handler is called, so a handler that closes again returns at once and the
    // first reason is kept.
    closed_ = true;
    closeReason_ = reason;
    lastError_ = reason;
    out_->holdRecords_ = true;
    if (errorHandler_)
        errorHandler_(reason, true);
}

void Demuxer::reject(String8 const& text) {
    ++rejected_;
    lastError_ = text;
    // The false tells the handler that one record was refused and the connection goes on; close
    // passes true.
    if (errorHandler_)
        errorHandler_(text, false);
}

// ---- Handshake

void Demuxer::handshakeWrite() {
    // Does nothing once the handshake is out, so the constructor, flowOutsRun and outputRoomIs can
    // each call it freely.
    if (handshakeSent_ || closed_)
        return;
    try {
        out_->nextHeaderIs(
            MsgHeader(EntityId::connection(), kAttrHandshake, true, 0, kOpAttribute, false));
        Connection::Out& o = *out_;
        // The order is part of the protocol: handshakeRead takes version, name, role and side in
        // the same order, the last two as one byte each.
        o << Token::payloadStart << kProtocolVersion << localName_
          << static_cast<unsigned char>(role_) << static_cast<unsigned char>(side_)
          << Token::payloadEnd;
    } catch (AttrLogRecordException const&) {
        return;  // no room yet: outputRoomIs writes it
    }
    // Reached only after the whole record was written; the hold on other records ends here.
    handshakeSent_ = true;
    out_->holdRecords_ = false;
}

// Reads and checks the peer's handshake. Each failure is raised as a connection error, which
// inputRun answers by closing, since nothing later makes sense without an agreed start.
void Demuxer::handshakeRead() {
    In& in = *this->in();
    if (handshakeReceived_)
        throwAttrLogConnectionException("a second handshake");
    std::uint32_t version;
    String8 name;
    std::uint8_t role, side;
    try {
        version = in.nextU32();
        name = in.nextString();
        role = in.nextU8();
        side = in.nextU8();
    } catch (AttrLogFormatException const& e) {
        // A plain format error would only skip this record, so it is turned into a connection
        // error.
        throwAttrLogConnectionException("a malformed handshake: " + e.text());
    }
    // There is no upper limit: a newer peer is accepted and versionLevel settles on our version.
    if (version < kMinProtocolVersion)
        throwAttrLogConnectionException(
            format("a peer of protocol version %u; this side needs at least %u", version,
                   kMinProtocolVersion));
    if (name.size() > TypeId::kMaxLength || role > 1 || side > 1)
        throwAttrLogConnectionException(format(
            "a handshake with a name of %zu bytes, role %u and side %u", name.size(), role, side));
    // The side goes into each identifier entityIdNew makes, so two ends with the same side could
    // give one identifier to two entities.
    if (side == side_)
        throwAttrLogConnectionException(
            format("both ends of the connection hand out identifiers of side %u", side));
    // The peer's details are stored after all the checks, so a refused handshake leaves none of
    // them behind.
    handshakeReceived_ = true;
    peerVersion_ = version;
    peerName_ = name;
    peerRole_ = static_cast<Role>(role);
}

bool Demuxer::heartbeatWrite() {
    // Refuses before the handshake is out, since a heartbeat must not be the stream's first
    // record. False means nothing was sent and the caller may try later.
    if (closed_ || !handshakeSent_ || !out_->hasSufficientBuffer())
        return false;
    try {
        out_->nextHeaderIs(
            MsgHeader(EntityId::connection(), kAttrHeartbeat, true, 0, kOpAttribute, false));
        Connection::Out& o = *out_;
        o << Token::payloadStart << Token::payloadEnd;
    } catch (AttrLogRecordException const&) {
        return false;
    }
    return true;
}

// ---- Identifiers and agents

EntityId Demuxer::entityIdNew() {
    // Checked before the counter moves on: running out is an error, and the count does not wrap
    // round to identifiers already in use.
    if (nextCounter_ >= EntityId::kLimit >> 2)
        throwRangeException("the connection has handed out every entity identifier");
    return EntityId::allocated(side_, nextCounter_++);
}

// Gives the identifier to register an entity under, and uses up a reservation made by entityIdOf,
// so that references already written with that identifier lead to the entity. With a source, the
// source's identifiers are used instead.
EntityId Demuxer::entityIdFor(Entity const* entity) {
    if (source_)
        return source_->entityIdOf(entity);
    if (!reserved_.empty() && entity) {
        auto it = reserved_.find(entity);
        if (it != reserved_.end()) {
            EntityId const id = it->second;
            reserved_.erase(it);
            return id;
        }
    }
    return entityIdNew();
}

// Gives the identifier to name an entity by, perhaps before it has an agent. A registered entity
// answers with its agent's identifier; otherwise one is reserved, and asking again gives the same
// one until entityIdFor takes it. A null entity gets a new identifier each time.
EntityId Demuxer::entityIdOf(Entity const* entity) {
    if (StreamAdapter const* agent = entity ? reactorOf(entity) : nullptr)
        return agent->entityId();
    if (!entity)
        return entityIdNew();
    auto [it, fresh] = reserved_.try_emplace(entity);
    if (fresh)
        it->second = entityIdNew();
    return it->second;
}

// The pointer does not hold the agent; a caller that runs other code while using it has to take a
// reference, as dispatch does.
StreamAdapter* Demuxer::reactor(EntityId id) const {
    Ptr<StreamAdapter> const* agent = reactors_.find(id.value());
    return agent ? agent->ptr() : nullptr;
}

// Throws when the agent may not take this identifier, and changes nothing itself. An identifier
// already bound is fine if it belongs to the same entity, which lets reactorIs replace one agent
// by another.
void Demuxer::reactorCheck(EntityId id, StreamAdapter const* agent) const {
    if (!id.isValid())
        throwAttrLogEntityException("entity identifier " + valueToStrep(id) +
                                    " is not one an entity may take");
    if (Ptr<StreamAdapter> const* found = reactors_.find(id.value())) {
        StreamAdapter const* other = found->ptr();
        if (other == agent || other->notifierEntity() == agent->notifierEntity())
            return;
        Entity const* e = other->notifierEntity();
        throwAttrLogEntityException("entity identifier " + valueToStrep(id) +
                                    " is bound to another entity" +
                                    (e ? String8(": ") + e->fullName() : String8()));
    }
    // Comes after the lookup, so replacing an agent still works when the table is at its limit.
    if (reactors_.size() >= settings().maxEntities)
        throwAttrLogFormatException(
            format("more than %u entities on one connection", settings().maxEntities));
    Entity const* const e = agent->notifierEntity();
    // An identifier of the other side means the peer made the entity. One already marked as such
    // is in the process-wide count and needs no further room.
    if (id.side() != side_ && e && !e->zelPeerMade())
        peerEntityRoomCheck();
}

void Demuxer::peerEntityRoomCheck() const {
    if (Entity::peerMadeCount() >= settings().maxEntities)
        throwAttrLogFormatException(
            format("more than %u entities made by peers in this process", settings().maxEntities));
}

void Demuxer::reactorIs(EntityId id, StreamAdapter* agent) {
    if (!agent)
        throwNullValidPtr();
    assert(agent->entityId() == id && "an agent is registered under its own identifier");
    // Everything that can refuse the agent runs before the tables change.
    reactorCheck(id, agent);
    // Under an identifier the peer gave it: an entity the peer made here.
    if (id.side() != side_) {
        if (Entity const* e = agent->notifierEntity())
            e->zelPeerMadeIs();
    }
    Ptr<StreamAdapter>& slot = reactors_.slot(id.value());
    // Holds the replaced agent until the function ends, so that its release comes after the new
    // one is in place.
    Ptr<StreamAdapter> old = std::move(slot);
    slot = agent;
    agent->registeredIn_ = this;
    if (old && old.ptr() != agent) {
        old->registeredIn_ = nullptr;  // another agent of the same entity, replaced
        reactorIndexDel(old.ptr());
    }
    reactorIndexIs(agent);
    // References that named this identifier before it was registered.
    auto const first = awaited_.lower_bound({id.value(), 0});
    auto last = first;
    std::vector<Awaited> arrived;
    for (; last != awaited_.end() && last->first.first == id.value(); ++last) {
        waitOf_.erase({last->second.agent.ptr(), last->second.attr});
        arrived.push_back(std::move(last->second));
    }
    awaited_.erase(first, last);
    // Told only after both maps have dropped these waits, because an agent may start a new wait
    // from this call. The copies in arrived keep the agents alive meanwhile.
    for (Awaited const& w : arrived)
        w.agent->zelEntityArrived(w.attr, id);
}

// An agent has at most one wait for each attribute, so a new reference replaces the earlier one,
// and a null identifier just cancels it. The two maps mirror each other and must change together.
void Demuxer::entityAwaitedIs(EntityId id, StreamAdapter* agent, AttributeId attr) {
    if (auto const w = waitOf_.find({agent, attr}); w != waitOf_.end()) {
        awaited_.erase(w->second);
        waitOf_.erase(w);
    }
    if (!agent || id.isNull())
        return;
    // The peer chooses which identifiers its records name, so the number of waits needs a limit.
    if (awaited_.size() >= settings().maxEntities)
        throwAttrLogFormatException("too many references wait for entities that have not arrived");
    std::pair<std::uint64_t, std::uint64_t> const key{id.value(), nextWait_++};
    // This entry holds the agent, which keeps the bare pointer used as a key in waitOf_ valid for
    // as long as the wait lasts.
    awaited_.emplace(key, Awaited{Ptr<StreamAdapter>(agent), attr});
    waitOf_.emplace(std::pair<StreamAdapter const*, AttributeId>{agent, attr}, key);
}

// Unregisters the agent and passes the table's reference to the caller, so the agent is still
// alive while the index entry is removed. Null when none was registered.
Ptr<StreamAdapter> Demuxer::reactorDel(EntityId id) {
    Ptr<StreamAdapter> agent = reactors_.take(id.value());
    if (!agent)
        return nullptr;
    agent->registeredIn_ = nullptr;
    reactorIndexDel(agent.ptr());
    return agent;
}

// The index is keyed by the entity's address. A null entity becomes key 0, for which find gives
// nothing.
StreamAdapter* Demuxer::reactorOf(Entity const* entity) const {
    StreamAdapter* const* agent = byEntity_.find(reinterpret_cast<std::uintptr_t>(entity));
    return agent ? *agent : nullptr;
}

void Demuxer::reactorIndexIs(StreamAdapter* agent) {
    Entity const* const e = agent->notifierEntity();
    // Only an entity's own kind of agent is indexed; other stream adapters can be found by
    // identifier but not by entity.
    if (!e || agent->indexedAs_ == e || !dynamic_cast<Entity::ZelNboAttrLogSa*>(agent))
        return;
    // Drops the entry under the entity the agent stood for before, which would otherwise go on
    // leading to it.
    reactorIndexDel(agent);
    byEntity_.slot(reinterpret_cast<std::uintptr_t>(e)) = agent;
    agent->indexedAs_ = e;
}

void Demuxer::reactorIndexDel(StreamAdapter* agent) noexcept {
    Entity const* const e = std::exchange(agent->indexedAs_, nullptr);
    std::uint64_t const key = reinterpret_cast<std::uintptr_t>(e);
    // Another agent of the same entity may have taken the entry over, so it is removed only while
    // it still names this one.
    if (StreamAdapter* const* indexed = byEntity_.find(key); indexed && *indexed == agent)
        byEntity_.take(key);
}

// A copy that holds each agent, so the caller may register or remove agents while going through
// it.
std::vector<Ptr<StreamAdapter>> Demuxer::reactors() const {
    std::vector<Ptr<StreamAdapter>> all;
    all.reserve(reactors_.size());
    reactors_.forEach([&](Ptr<StreamAdapter> const& agent) { all.push_back(agent); });
    return all;
}

void Demuxer::reactorsLeave() {
    // Detaching the agents may drop the last outside reference to this object, so it holds itself
    // until the loop is over.
    Ptr<Demuxer> self(this);
    std::vector<Ptr<StreamAdapter>> all;
    {
        // The tables go first, whole: what the agents' release does finds
        // them empty.
        auto reactors = std::move(reactors_);
        auto byEntity = std::move(byEntity_);
        all.reserve(reactors.size());
        reactors.forEach([&](Ptr<StreamAdapter> const& agent) {
            agent->registeredIn_ = nullptr;
            agent->indexedAs_ = nullptr;
            all.push_back(agent);
        });
    }
    // The list holds each agent, so detaching one cannot release another that is still to come.
    for (Ptr<StreamAdapter> const& agent : all)
        agent->doRemountSelf(nullptr);
}

Ptr<Entity> Demuxer::entity(EntityId id) const {
    StreamAdapter const* agent = reactor(id);
    return agent ? Ptr<Entity>(const_cast<Entity*>(agent->notifierEntity())) : nullptr;
}

// True when the child's agent on this connection is registered here under the given identifier. If
// it is not, rebind decides between moving it to that identifier and answering false.
bool Demuxer::checkEphemeralEntityDeletion(Ptr<Entity> const& child, EntityId id, bool rebind) {
    if (!child)
        return false;
    Ptr<Entity::ZelNboAttrLogSa> agent = child->zelNboAttrLogSa(out_);
    if (!agent)
        return false;
    if (agent->entityId() == id && agent->registeredIn_ == this)
        return true;
    if (!rebind)
        return false;
    agent->doEntityIdIs(id, this, true);
    return true;
}

// ---- Flow-outs

Ptr<FlowOut> Demuxer::createFlowOut(StreamAdapter* agent, ConnectDesc const& desc, bool flag,
                                    AttributeId start) {
    if (!agent)
        throwNullValidPtr();
    // Made before the earlier flow-out is touched, so when none comes back the code below has not
    // yet detached the old one.
    Ptr<FlowOut> fo = agent->flowOutIs(out_, desc, flag, start);
    if (!fo)
        throwInternalException("an agent's flow-out factory made none");
    fo->agent_ = agent;
    if (Ptr<FlowOut> old = agent->flowOut()) {
        flowOutScheduleDel(old.ptr());
        agent->freeResyncState(old);
        // Without an agent, flowOutsRun skips the old flow-out even if someone still holds it.
        old->agent_ = nullptr;
    }
    agent->zelFlowOutIs(fo);
    // In line from the start, so the next flowOutsRun flushes it without waiting for a change. The
    // flag puts it ahead of those already waiting.
    fo->scheduled_ = true;
    if (flag)
        schedule_.push_front(fo);
    else
        schedule_.push_back(fo);
    return fo;
}

void Demuxer::flowOutScheduleIs(FlowOut* flowOut) {
    if (!flowOut)
        return;
    // Reset even when the flow-out is already in line: the change may be in an attribute before
    // the point where the last flush stopped.
    flowOut->resume_ = 0;
    // The flag keeps a flow-out in line at most once, without searching the line.
    if (flowOut->scheduled_)
        return;
    flowOut->scheduled_ = true;
    schedule_.emplace_back(flowOut);
}

void Demuxer::flowOutScheduleDel(FlowOut* flowOut) noexcept {
    if (!flowOut || !flowOut->scheduled_)
        return;
    flowOut->scheduled_ = false;
    auto it = std::find_if(schedule_.begin(), schedule_.end(),
                           [&](Ptr<FlowOut> const& p) { return p.ptr() == flowOut; });
    if (it != schedule_.end())
        schedule_.erase(it);
}

// One flush of a flow-out; true when it keeps work.
bool Demuxer::flowOutRunOne(FlowOut* fo) {
    // Holds the agent, since the flush runs code that may let go of it. The caller holds the
    // flow-out.
    Ptr<StreamAdapter> agent(fo->agent_);
    AttributeId const from = fo->resume_;
    AttributeId next;
    try {
        next = agent->handleAttrFlowOut(from);
    } catch (AttrLogRecordException const&) {
        next = from;  // a record did not fit: the flush resumes where it was
    } catch (Exception const& e) {
        lastError_ = e.text();
        if (errorHandler_)
            errorHandler_("flush of " + valueToStrep(agent->entityId()) + ": " + e.text(), false);
        // An agent's error does not close the connection: it is reported, and the flow-out stays
        // at the attribute where it was.
        next = from;
    }
    if (fo->scheduled_) {
        fo->resume_ = 0;  // a change came during the flush: it stays in line, from the start
        return false;
    }
    // Done only when the agent has reached its end and nothing is marked as changed. A result of 0
    // with changes left keeps the work and starts over from the first attribute.
    if (next == 0 && !fo->hasDirtyAttributes()) {
        fo->resume_ = 0;
        return false;
    }
    fo->resume_ = next;
    return true;
}

// Flushes the scheduled flow-outs in rounds and returns the number of flushes. It stops when the
// line is empty, the output is full, the budget is spent, a round gets nowhere or the round limit
// is reached. What is left stays in line for the next call.
std::size_t Demuxer::flowOutsRun() {
    // A call from inside a flush only asks the outer run for another round; a nested run would
    // take flow-outs out of the line under the outer one.
    if (running_) {
        runAgain_ = true;
        return 0;
    }
    if (closed_)
        return 0;
    Ptr<Demuxer> self(this);
    FlagScope running(running_);
    handshakeWrite();
    std::size_t calls = 0;
    for (int round = 0; round < kMaxFlushRounds; ++round) {
        runAgain_ = false;
        if (schedule_.empty() || closed_ || !out_->hasSufficientBuffer() || flushBudgetSpent())
            break;
        // A round runs what is in line now, from the front, until the output
        // is full; what it does not reach keeps its place, untouched, so that
        // a round costs what it writes and not the length of the line.
        std::size_t batch = schedule_.size();
        std::vector<Ptr<FlowOut>> keep;
        bool progress = false;
        while (batch > 0 && !closed_ && out_->hasSufficientBuffer() && !flushBudgetSpent()) {
            Ptr<FlowOut> fo = std::move(schedule_.front());
            schedule_.pop_front();
            --batch;
            // Cleared before the flush, so that finding it set afterwards means a change came in
            // the middle.
            fo->scheduled_ = false;
            StreamAdapter* agent = fo->agent_;
            if (!agent || agent->flowOut() != fo.ptr())
                continue;  // dropped by its agent
            std::uint64_t const bytes = out_->bytesWritten();
            AttributeId const from = fo->resume_;
            bool const more = flowOutRunOne(fo.ptr());
            ++calls;
            // Written bytes, a new resume point or a finished flow-out each count. If none of them
            // happens in a round, another round would do the same again.
            if (out_->bytesWritten() != bytes || fo->resume_ != from || !more)
                progress = true;
            bool const stuck = more && out_->bytesWritten() == bytes && fo->resume_ == from;
            if (more)
                keep.push_back(std::move(fo));
            // The front waits for more room than there is: what stands behind
            // it waits too, rather than being walked for nothing.
            if (stuck && !roomForLargestRecord())
                break;
        }
        // What stays keeps its place before what it did not reach and what
        // was put in line meanwhile.
        for (auto it = keep.rbegin(); it != keep.rend(); ++it) {
            // A later flush in this round may have put it back in line already, and a second entry
            // would break the rule of one place each.
            if (!(*it)->scheduled_) {
                (*it)->scheduled_ = true;
                schedule_.push_front(std::move(*it));
            }
        }
        // A nested request still earns a round, even when this one wrote nothing.
        if (!progress && !runAgain_)
            break;
    }
    return calls;
}

void Demuxer::flushBudgetIs(std::uint64_t bytes) noexcept {
    budget_ = bytes;
    // The budget counts from the bytes written so far, so earlier output does not use it up.
    budgetFrom_ = out_->bytesWritten();
}

bool Demuxer::roomForLargestRecord() const {
    // Unknown free space counts as no room, so flowOutsRun ends its round at a stuck flow-out.
    // With room for the largest record, space is not what holds it back, and those behind it get
    // their turn.
    return out_->freeSpaceKnown() && out_->freeSpace() >= out_->maxMessageSize();
}

// To be called when the output can take more. It finishes a handshake that did not fit earlier and
// goes on with the flow-outs left in line.
void Demuxer::outputRoomIs() {
    if (closed_)
        return;
    if (!handshakeSent_)
        handshakeWrite();
    if (!schedule_.empty())
        flowOutsRun();
}

// ---- Flow-ins

FlowIn* Demuxer::flowIn(EntityId id) const {
    Ptr<FlowIn> const* fi = flowIns_.find(id.value());
    return fi ? fi->ptr() : nullptr;
}

void Demuxer::flowInRoomCheck(EntityId id) const {
    // An identifier that already has a flow-in passes even at the limit, since it adds no entry.
    if (flowIns_.size() >= settings().maxFlowIns && !flowIn(id))
        throwAttrLogFormatException(
            format("more than %u strings or transactions in progress on one connection",
                   settings().maxFlowIns));
}

Ptr<FlowIn> Demuxer::flowInIs(EntityId id) {
    if (FlowIn* fi = flowIn(id))
        return fi;
    // Checked before anything is created, so a refusal leaves the table as it was.
    flowInRoomCheck(id);
    Ptr<FlowIn> fi = new FlowIn(id);
    flowIns_.slot(id.value()) = fi;
    return fi;
}

bool Demuxer::flowInDel(EntityId id) {
    // Released after the table has let it go.
    return static_cast<bool>(flowIns_.take(id.value()));
}

// ---- Input

std::size_t Demuxer::inputRun(std::size_t maxRecords) {
    Ptr<In> in = this->in();
    // A handler called from dispatch may call this again; a nested run would read on while the
    // outer one is still inside its frame.
    if (reading_ || closed_ || !in)
        return 0;
    Ptr<Demuxer> self(this);
    FlagScope reading(reading_);
    std::size_t n = 0;
    while (n < maxRecords && !closed_) {
        MsgHeader h;
        try {
            if (!in->nextHeader(h))
                break;
        } catch (AttrLogConnectionException const& e) {
            ++n;
            in->frameDone();
            close(e.text());
            break;
        } catch (AttrLogFormatException const& e) {
            ++n;
            in->frameDone();
            // Before the handshake even a malformed record ends the connection, since it cannot
            // have been the handshake.
            if (!handshakeReceived_) {
                close("the first record is not a handshake: " + e.text());
                break;
            }
            reject(e.text());
            continue;
        }
        ++n;
        // Stands before the heartbeat test, so a heartbeat does not pass as a first record either.
        if (!handshakeReceived_ && !isHandshake(h)) {
            in->frameDone();
            close("the first record is not a handshake: " + recordName(h));
            break;
        }
        if (isHeartbeat(h)) {
            ++heartbeats_;
            in->frameDone();
            continue;
        }
        try {
            // Points to a local of this loop, so it is cleared on the normal path and in each
            // handler before the record goes out of scope.
            current_ = &h;
            dispatch(h);
            current_ = nullptr;
            ++dispatched_;
        } catch (AttrLogConnectionException const& e) {
            current_ = nullptr;
            in->frameDone();
            close(e.text());
            break;
        } catch (AttrLogFormatException const& e) {
            current_ = nullptr;
            reject(e.text());
        } catch (Exception const& e) {
            current_ = nullptr;
            // An error from an agent says nothing of the record that caused it, so the record's
            // name and its offset in the stream are put in front.
            reject(recordName(h) +
                   format(" at byte %llu: ", static_cast<unsigned long long>(in->frameOffset())) +
                   e.text());
        }
        // Comes after the handlers because they still ask the reader for the frame's offset.
        in->frameDone();
    }
    return n;
}

// Sends one record to its receiver, with the reader standing at the payload. Refusals are thrown,
// and inputRun decides whether they cost the record or the connection.
void Demuxer::dispatch(MsgHeader const& h) {
    In& in = *this->in();
    if (h.entityId.isReserved()) {
        if (h.entityId != EntityId::connection())
            in.formatError("a record for the reserved entity " + valueToStrep(h.entityId));
        if (h.attrId == kAttrHandshake) {
            handshakeRead();
            return;
        }
        // Connection records nobody listens for are counted and passed over, not refused.
        if (!connectionHandler_) {
            ++ignored_;
            return;
        }
        connectionHandler_(*this, h, in);
        return;
    }
    // Holds the agent while it handles the record, which may unregister it.
    Ptr<StreamAdapter> agent(reactor(h.entityId));
    // A re-send request only asks for data, so the read-only checks below let it through.
    bool const changes = h.opcode != kOpResendRequest;
    if (!agent && source_) {
        // The source's entity: the peer may not change it from here, and
        // what it may send (a re-send request, a sync mode) is not this
        // connection's to answer.
        if (StreamAdapter const* shared = source_->reactor(h.entityId)) {
            if (changes && !shared->readOnlyRemoteOk(h.attrId)) {
                ++writesRefused_;
                Entity const* e = shared->notifierEntity();
                throwReadOnlyException(
                    "write-update from readonly proxy: " + (e ? e->fullName() : String8("?")) +
                    " peerName: " + peerName_);
            }
            ++ignored_;
            return;
        }
    }
    if (!agent)
        in.formatError("no entity is registered under " + valueToStrep(h.entityId));
    StreamAdapter::DeserializationOptions const options{h.opcode, h.lastFlag};
    // With this role, a change from the peer gets through only for attributes the agent itself
    // allows.
    if (changes && role_ == Role::readOnly && !agent->readOnlyRemoteOk(h.attrId)) {
        ++writesRefused_;
        Entity const* e = agent->notifierEntity();
        throwReadOnlyException("write-update from readonly proxy: " +
                               (e ? e->fullName() : String8("?")) + " peerName: " + peerName_);
    }
    switch (h.opcode) {
        case kOpAttribute:
        case kOpInstantiate:
            agent->handleAttrDeserialization(h.attrId, options, in.payloadLength(), nullptr);
            return;
        case kOpResendRequest:
            // Unlike the attribute case above, the reader is passed along here.
            agent->handleAttrDeserialization(h.attrId, options, in.payloadLength(), this->in());
            return;
        case kOpTransaction: {
            if (h.attrId <= 0)
                in.formatError("a transaction marker for a negative attribute");
            std::uint8_t const type = in.nextU8();
            // Checked before the cast, so that only a known marker type becomes the enumeration
            // value.
            if (type > StreamAdapter::attrTransactionEnd)
                in.formatError(format("a transaction marker of type %u", type));
            // The argument, when there is one: 0 is written by leaving it out.
            std::uint32_t const arg = in.remaining() != 0 ? in.nextU32() : 0;
            if (in.remaining() != 0)
                in.formatError("a transaction marker with bytes after its argument");
            agent->handleAttrTransaction(h.attrId, StreamAdapter::AttrTransactionTypeInstance(type),
                                         arg);
            return;
        }
        default: in.formatError(format("an unknown opcode %u", h.opcode));
    }
}

// ---- The manager

DemuxerManager::Iterator DemuxerManager::nboDemuxerIterator() const {
    // The manager's list holds bare pointers, which each destructor removes. The iterator works on
    // a copy that holds references, so demultiplexers may come and go during the walk.
    std::vector<Ptr<Demuxer>> all;
    all.reserve(all_.size());
    for (Demuxer* d : all_)
        all.emplace_back(d);
    return Iterator(std::move(all));
}

}  // namespace NboAttrLog

NboAttrLog::DemuxerManager& globalNboAttrLogDemuxerManager() {
    // Never destroyed: demultiplexers that outlive static destruction still
    // find it.
    static auto* const manager = new NboAttrLog::DemuxerManager;
    return *manager;
}

}  // namespace Zel
