// State agents driven by attribute rows: the replication machinery of every
// entity type, written once.
//
// OVERVIEW
//   An entity type's agent class (its nested ZelNboAttrLogSa) derives from
//   Zel::AgentOf<Self, T, Base>, where Base is the agent class of T's base type
//   (or Zel::TableAgent at the top of the model). Zel::AgentTable<T> holds T's
//   rows: one per attribute T declares itself that travels, in declaration
//   order, expanded from T's attribute list by runtime/AgentRows.h. The rows
//   say everything the agent needs: the attribute's identifier, its kind (a
//   value, a string, a reference, a collection of children or of values) and
//   the typed members that read and change it. From them AgentOf does the work
//   of every agent: the reactions' decision (send now or wait), the records,
//   the dirty bits and keys of its flow-out, the flush, collection transfers
//   and their transaction markers, child agents, remounting, the orphan
//   record, and the inbound side (runtime/attrlog/AgentIn.h).
//
//   A row's place among T's rows is its bit: the is-dirty bit of a value, the
//   has-synced bit of a collection, in the flow-out's dirty word of T's level.
//   The flush walks T's rows in the same order.
//
// THE NAMED MEMBERS
//   A type's agent class declares what the model names (onManaged(),
//   zelHandlePinSerializeColl(), pinNboAttrLogAdapterIs, ...) as one line each,
//   expanded from the list by runtime/AgentMembers.h; each calls AgentOf with
//   its attribute's identifier. Its adapter (ZelNboAttrLogSaAdapter_, a
//   Zel::AgentAdapter) overrides every change callback of T, inherited ones
//   included, and calls the agent's reaction of the same name.
//
// SOUND BEHAVIOUR the machinery keeps where a plain reading of the protocol
// would lose or repeat changes:
//   1. A dirty bit is cleared by every successful write of its attribute.
//   2. A parked string rest carries its attribute; a new value of the string
//      drops a parked rest and starts again from its first character.
//   3. A change seen while the agent is held or stale waits (dirty) instead of
//      being dropped.
//   4. Where the agent needs a flow-out and has none, it makes one.
//   5. A reference whose target has no identifier yet stays dirty and the flush
//      goes on with the other attributes; it is sent once the target has one.
//   6. Child agents hold their entities weakly, so that a child removed from
//      its collection is not kept alive by its agent.
//   7. A collection transfer that completes always ends with its end marker,
//      and no end marker is sent for a transfer that was never begun.
//   8. A record the output refuses is not half-written (the output's rule) and
//      is tried a bounded number of times; then the change waits.
//   9. In a flush a string goes out in pieces as far as the output allows,
//      also when the agent sends directly: sent directly it needs more free
//      space than a smaller output ever has, and would wait for good.
//
// Threads: not thread-safe; reference counts atomic only when the switch is on.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/GenericBinding.h"
#include "runtime/HashMap.h"
#include "runtime/Type.h"
#include "runtime/attrlog/StreamAdapter.h"

namespace Zel {

// ---- items: how a value type travels

// AttrLogItem<V>::write(out, v) and read(in, demuxer) -> V; size is the bytes of
// a fixed-size item (0: the record is unsized). A layer specialises it for its
// value types; enumerations travel as 32-bit numbers.
template <class V, class Enable = void>
struct AttrLogItem;

// A fixed-size item also says its bytes (bytes) and encodes itself at a place
// (put), so that its record can be written whole in one step
// (NboAttrLog::Out::recordIs).
template <>
struct AttrLogItem<bool> {
    static constexpr std::uint32_t size = 1;
    static constexpr std::uint32_t bytes = 1;
    static void write(NboAttrLog::Out& o, bool v) { o << v; }
    static void put(std::uint8_t* p, bool v) noexcept { *p = v ? 1 : 0; }
    static bool read(NboAttrLog::In& in, NboAttrLog::Demuxer*) { return in.nextbool(); }
};
template <>
struct AttrLogItem<std::uint8_t> {
    static constexpr std::uint32_t size = 1;
    static constexpr std::uint32_t bytes = 1;
    static void write(NboAttrLog::Out& o, std::uint8_t v) { o << v; }
    static void put(std::uint8_t* p, std::uint8_t v) noexcept { *p = v; }
    static std::uint8_t read(NboAttrLog::In& in, NboAttrLog::Demuxer*) { return in.nextU8(); }
};
template <>
struct AttrLogItem<std::uint16_t> {
    static constexpr std::uint32_t size = 2;
    static constexpr std::uint32_t bytes = 2;
    static void write(NboAttrLog::Out& o, std::uint16_t v) { o << v; }
    static void put(std::uint8_t* p, std::uint16_t v) noexcept { NboAttrLog::be16Put(p, v); }
    static std::uint16_t read(NboAttrLog::In& in, NboAttrLog::Demuxer*) { return in.nextU16(); }
};
template <>
struct AttrLogItem<std::uint32_t> {
    static constexpr std::uint32_t size = 4;
    static constexpr std::uint32_t bytes = 4;
    static void write(NboAttrLog::Out& o, std::uint32_t v) { o << v; }
    static void put(std::uint8_t* p, std::uint32_t v) noexcept { NboAttrLog::be32Put(p, v); }
    static std::uint32_t read(NboAttrLog::In& in, NboAttrLog::Demuxer*) { return in.nextU32(); }
};
template <>
struct AttrLogItem<String8> {
    static constexpr std::uint32_t size = 0;
    static void write(NboAttrLog::Out& o, String8 const& v) { o << v; }
    static String8 read(NboAttrLog::In& in, NboAttrLog::Demuxer*) { return in.nextString(); }
};
template <>
struct AttrLogItem<Name> {
    static constexpr std::uint32_t size = 0;
    static void write(NboAttrLog::Out& o, Name const& v) { o << v; }
    static Name read(NboAttrLog::In& in, NboAttrLog::Demuxer*) { return Name(in.nextString()); }
};

// The values an enumeration names: EnumValues<E>::valid(v). A layer
// specialises it for each of its enumerations.
template <class E>
struct EnumValues;

// An enumeration: its number, signed 32-bit. A number it does not name is
// counted on the demultiplexer (unknownEnumsInc) and rejects its record: the
// model holds only values it can name, so that every copy can be written in
// the text forms and read back.
template <class E>
struct AttrLogItem<E, std::enable_if_t<std::is_enum_v<E>>> {
    static constexpr std::uint32_t size = 0;
    static constexpr std::uint32_t bytes = 4;
    static void write(NboAttrLog::Out& o, E v) {
        o << static_cast<int>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
    }
    static void put(std::uint8_t* p, E v) noexcept {
        NboAttrLog::be32Put(p, static_cast<std::uint32_t>(v));
    }
    static E read(NboAttrLog::In& in, NboAttrLog::Demuxer* d) {
        std::uint32_t const raw = in.nextU32();
        if (!EnumValues<E>::valid(raw)) {
            if (d)
                d->unknownEnumsInc(1);
            in.formatError(format("an enumeration value %u that this side does not name", raw));
        }
        return static_cast<E>(raw);
    }
};

// ---- rows

enum class AgentRowKind : std::uint8_t {
    nondestructing,
    scalar,
    string,
    reference,
    children,
    values
};

// isNondestructing: the runtime's flag, read and set through the entity.
template <AttributeId Id>
struct NondestructingRow {
    static constexpr AttributeId id = Id;
    static constexpr AgentRowKind kind = AgentRowKind::nondestructing;
    static constexpr bool isCollection = false;
    static constexpr bool ofChildren = false;
    using V = bool;
};

// A value with its accessor and mutator: a scalar, a string or a reference.
template <AttributeId Id, auto Get, auto Set>
struct ValueRow {
    static constexpr AttributeId id = Id;
    using V = ValueOf<Get>;
    static constexpr AgentRowKind kind = std::is_same_v<V, String8> ? AgentRowKind::string
                                         : EntityHandle<V>          ? AgentRowKind::reference
                                                                    : AgentRowKind::scalar;
    static constexpr bool isCollection = false;
    static constexpr bool ofChildren = false;
    static constexpr auto get = Get;
    static constexpr auto set = Set;
};

template <class Map>
struct AgentMapTraits;
template <class E, class K, class V>
struct AgentMapTraits<HashMap<E, K, V>> {
    using Element = E;
    using Key = K;
    using Value = V;
};

// A collection: its table (MapOf), its setter and its deletion by key.
// Children are the entities an instantiating collection holds (an element, or
// the entity its record holds); values are those of a value collection or map.
// The deletion by key of a collection: the removed child, or the removed value.
template <auto MapOf>
struct AgentDelOf {
    using Map = ValueOf<MapOf>;
    using K = typename AgentMapTraits<Map>::Key;
    using V = typename AgentMapTraits<Map>::Value;
    using KeyParam = std::conditional_t<std::is_same_v<K, Name>, Name const&, K>;
    using Removed = std::conditional_t<std::is_base_of_v<Entity, V>, Ptr<V>, V>;
    using Fn = Removed (ClassOf<MapOf>::*)(KeyParam);
};

template <AttributeId Id, auto MapOf, auto Is, typename AgentDelOf<MapOf>::Fn Del, unsigned Traits>
struct CollectionRow {
    static constexpr AttributeId id = Id;
    using Map = ValueOf<MapOf>;
    using Element = typename AgentMapTraits<Map>::Element;
    using Key = typename AgentMapTraits<Map>::Key;
    using V = typename AgentMapTraits<Map>::Value;
    static constexpr bool isCollection = true;
    static constexpr bool ofChildren = std::is_base_of_v<Entity, V>;
    static constexpr AgentRowKind kind = ofChildren ? AgentRowKind::children : AgentRowKind::values;
    // A value map sets (key, value); a value collection sets the value alone.
    static constexpr bool keyedSet = Member<decltype(Is)>::arity == 2;
    static constexpr unsigned traits = Traits;
    static constexpr auto mapOf = MapOf;
    static constexpr auto is = Is;
    static constexpr auto del = Del;
};

// The rows of a type, as AgentRowList<void, Row...> (runtime/AgentRows.h writes
// the void first so that every row can be written with a leading comma).
template <class... R>
struct AgentRowList;
template <class... R>
struct AgentRowList<void, R...> {
    using Rows = std::tuple<R...>;
};

// Specialised per entity type: `using Rows = ...;` (see OVERVIEW).
template <class T>
struct AgentTable;

// ---- dirty keys

template <class K>
class DirtyKey : public PtrInterface {
public:
    DirtyKey(K key, bool value) : key_(std::move(key)), value_(value) {}
    K const& fwkKey() const noexcept { return key_; }
    HashMapLink& fwkHmLink() noexcept { return link_; }
    bool value() const noexcept { return value_; }
    void valueIs(bool v) noexcept { value_ = v; }

private:
    K key_;
    bool value_;
    HashMapLink link_;
};

// The keys of one collection still to send, in the collection's order.
template <class K>
class DirtyKeys {
public:
    using Map = HashMap<DirtyKey<K>, K, bool>;
    Map const& map() const noexcept { return map_; }
    bool empty() const noexcept { return map_.count() == 0; }
    bool contains(K const& k) const noexcept { return map_[k] != nullptr; }
    void newKey(K const& k, bool v) {
        Ptr<DirtyKey<K>> node = new DirtyKey<K>(k, v);
        map_.newMember(node.ptr());
    }
    void keyIs(K const& k, bool v) {
        if (DirtyKey<K>* node = map_[k])
            node->valueIs(v);
        else
            newKey(k, v);
    }
    // The key's bool, false when it was not there.
    bool keyDel(K const& k) {
        DirtyKey<K>* node = map_[k];
        if (!node)
            return false;
        Ptr<DirtyKey<K>> keep(node);
        map_.deleteMember(node);
        return keep->value();
    }
    void clear() {
        while (auto it = typename Map::IteratorConst(&map_)) {
            Ptr<DirtyKey<K>> keep(it.ptr());
            map_.deleteMember(it.ptr());
        }
    }

private:
    Map map_;
};

// What the flow-out keeps for one row: nothing for a value, the dirty keys of a
// collection.
template <class Row, class Enable = void>
struct AgentRowState {
    bool empty() const noexcept { return true; }
};
template <class Row>
struct AgentRowState<Row, std::enable_if_t<Row::isCollection>> : DirtyKeys<typename Row::Key> {};

template <class Tuple>
struct AgentStatesOf;
template <class... R>
struct AgentStatesOf<std::tuple<R...>> {
    using type = std::tuple<AgentRowState<R>...>;
};

// ---- the top of every chain of table-driven agents

class TableAgent;

// What an agent's adapter offers the agent, whatever the entity type.
class AgentAdapterLink {
public:
    virtual void zelReactorAdapterIs(TableAgent* agent) noexcept = 0;
    virtual PtrInterface::NotifieeConst& notifiee() noexcept = 0;
    // Marks the adapter as a zombie or clears the mark; a marked adapter with a
    // notifier has its notification off.
    virtual void zelAdapterZombieIs(bool zombie) = 0;

protected:
    ~AgentAdapterLink() = default;
};

// Passed by an agent class to its base's constructor: the derived class makes
// the adapter, the base does not.
struct AgentForDerived {};

// The first base of every agent driven by rows: the adapter, switching and
// marking agent and adapter together, teardown, and the decisions every kind
// shares (the guard, the send decision, flow-outs made on demand).
class TableAgent : public Entity::ZelNboAttrLogSa {
public:
    using FlowOut = NboAttrLog::FlowOut;

    TableAgent(Zel_BitSet flags, Entity const* entity, std::uint32_t number,
               Ptr<NboAttrLog::Out> const& out, PtrInterface* entry);
    ~TableAgent() override;

    // Agent and adapter together; the adapter re-registers only if it was
    // registered when it was switched off.
    void hasNotificationActiveIs(bool active) override;
    // The adapter and the agent are bound to entity (the agent weakly when its
    // weak flag is set); the agent itself is not a registered observer.
    void notifierIs(Ptr<PtrInterface const> const& p) override;
    void zelDoZombieReactors(bool zombie) override;
    bool zelHearsEntity() const noexcept override {
        return adapter_ ? adapter_->isInNotifierList() : isInNotifierList();
    }

    PtrInterface::NotifieeConst* zelAdapter() const noexcept {
        return link_ ? &link_->notifiee() : nullptr;
    }

    // ---- Shared decisions (used by AgentOf).
    enum class Guard : std::uint8_t {
        go,        // write or wait, as the decision says
        refused,   // a sync change, or the peer's value arriving: do nothing (not complete)
        consumed,  // nothing to send for this change (complete)
        later,     // held or stale: the change waits
    };
    // The guard of every reaction and serializer (steps 1 to 5): clears the
    // active flag on the ways out that consume the change (unless keepActive),
    // and raises the read-only error for a write through a read-only proxy.
    Guard zelGuard(AttributeId id, bool keepActive);
    // The guard's common answer, from the flags word: the agent notifies; it is
    // not active, held, stale, a read-only proxy or applying a sync change; it
    // has an output, and no record of id is being applied to it. Then the
    // guard answers go and changes no flag, and need not be asked.
    bool zelGuardGoes(AttributeId id) const noexcept {
        constexpr std::uint32_t kMask = kNotifyFlag | kSyncChangeFlag | kActiveFlag | kHeldFlag |
                                        kStaleFlag | kReadOnlyProxyFlag;
        return (flags() & kMask) == kNotifyFlag && nboAttrLogOut() && !handlingFlowInFor(id);
    }
    // Whether a value change is written at once, decided without the guard
    // and the send decision: the guard goes, the output has room, and the
    // decision answers now without making anything: the agent sends directly
    // (in its flush, or not deferring), or it has a flow-out.
    bool zelWritesNow(AttributeId id) const noexcept {
        std::uint32_t const f = flags();
        bool const decided = (f & kDirectSendFlag)
                                 ? (f & (kHandlingFlowOutFlag | kDeferFlag)) != kDeferFlag
                                 : flowOut() != nullptr;
        return decided && zelGuardGoes(id) && nboAttrLogOut()->hasSufficientBuffer();
    }
    // The agent's flow-out, made when there is none (start: nothing pending)
    // and scheduled; null without a demultiplexer.
    FlowOut* zelFlowOutOnDemand();
    // Whether a change of id may be written now (the send decision, steps 1
    // and 2); when it may not, a flow-out exists afterwards and stands at id.
    bool zelMayWriteNow(AttributeId id, bool keyed);
    // A change of id that waits: the flow-out (made on demand) stands at it and
    // is scheduled.
    FlowOut* zelWaitFor(AttributeId id);
    // The flags the agent of a child takes from this one: those passed on to
    // children, weak, and never the handling-flow-out flag, which belongs to
    // this agent's flush in progress.
    std::uint32_t zelChildFlags() const noexcept;

    // A reaction heard a change of id (of one key of a collection: key points
    // at a value of the collection's key type, else null): the demultiplexer's
    // change handler is told, when it has one (Demuxer::changeHandlerIs).
    void zelHeard(AttributeId id, void const* key) {
        NboAttrLog::Out* const out = nboAttrLogOut().ptr();
        NboAttrLog::Demuxer* const d = out ? out->demuxer() : nullptr;
        if (d && d->changeHandler()) [[unlikely]]
            d->changeHandler()(*const_cast<Entity*>(notifierEntity()), id, key);
    }

    // ---- Inbound (runtime/attrlog/AgentIn.h).
    // The frame every record goes through: the input (the reverse log of the
    // agent's output when none is given: apply mode; given: re-send mode), in
    // apply mode the re-entrancy and read-only checks and the active flag for
    // the length of the call, the extension wrapper, then zelDeserialize.
    void handleAttrDeserialization(AttributeId attr, DeserializationOptions options,
                                   std::uint32_t length, Ptr<NboAttrLog::In> const& input) override;
    // The flow-in steps of a transaction marker, then zelTransaction.
    void handleAttrTransaction(AttributeId attr, AttrTransactionType type,
                               std::uint32_t arg) override;
    void syncModeIs(SyncMode mode) override;
    // A reference this agent received named an entity that had not arrived; it
    // has now (the demultiplexer calls this when the identifier is registered).
    void zelEntityArrived(AttributeId attr, EntityId id) override;

    // One record of attr for the agent's entity; each level handles its own
    // attributes and hands the rest to its base. This level: the sync-mode
    // record, and the runtime's fallback for the rest.
    virtual void zelDeserialize(AttributeId attr, std::uint32_t length, NboAttrLog::In& in,
                                bool apply);
    // A transaction marker of attr; this level passes it to the runtime's base.
    virtual void zelTransaction(AttributeId attr, AttrTransactionType type, std::uint32_t arg);
    // Whether an extension wrapper may choose attr for this agent (its
    // collections of children, added or deleted), and whether it has any:
    // an agent without reads no wrapper.
    virtual bool zelWrappable(AttributeId attr) const;
    virtual bool zelHasWrapper() const;

    // The extension wrapper of the record being read, if it had one: where it
    // began and the record length it announced (0: no skipping).
    struct Wrapper {
        NboAttrLog::In::ReadPosition start{};
        std::uint16_t recordLength = 0;
        bool present = false;
    };
    Wrapper const& zelWrapper() const noexcept { return wrapper_; }

    // ---- The entity's state record (NboAttrLog::kAttrEntityState).
    // A full send writes it in place of one record per value: the values that
    // are not their defaults, the values that follow apart (a string too long
    // for it, a reference whose target has no identifier yet), and the
    // collections whose transfers begin here; an attribute it does not name is
    // at its default, which the receiver sets. Every level adds its rows, base
    // first, so that the items ascend.
    struct StateOut {
        std::vector<std::uint8_t> bytes;  // the items
        std::uint32_t count = 0;          // of items
        AttributeId last = 0;
        std::vector<AttributeId> apart;
        // A collection is named: the record begins its transfer.
        bool begins = false;
        // Starts the item of id (above every item before it); the value's
        // bytes follow.
        void key(AttributeId id, NboAttrLog::StateItemKind kind);
        bool isApart(AttributeId id) const noexcept;
    };
    // A state record read and checked, before anything of it is applied.
    struct StateIn {
        struct Item {
            AttributeId attr;
            NboAttrLog::StateItemKind kind;
            NboAttrLog::In::ReadPosition at;  // of the value's first byte
            std::uint32_t size;               // of the value's bytes
        };
        std::vector<Item> items;  // ascending by attribute
        Item const* find(AttributeId id) const noexcept;
    };
    enum class StateSent : std::uint8_t { sent, waiting, tooLarge };
    // Writes the state record: sent (the flow-out's values are then clean and
    // its collections marked as begun or synced), waiting (no room: try again),
    // or tooLarge (more than the output's largest record: the flush sends one
    // record per attribute, defaults included, as without it).
    StateSent zelStateRecordWrite();
    // Reads a state record whole, checks every item, then applies it: the
    // transfers it begins, its values, and the defaults of what it leaves out,
    // each through the entity's mutators (one notification per attribute that
    // changes).
    void zelStateRecordRead(NboAttrLog::In& in);
    // Reads and checks count items of a state, which end at the bound, with
    // check (an agent class's stateCheckOf); changes nothing.
    using StateCheck = bool (*)(AttributeId, NboAttrLog::StateItemKind, NboAttrLog::In&,
                                NboAttrLog::Demuxer*);
    static StateIn zelStateParse(NboAttrLog::In& in, std::uint64_t count, StateCheck check,
                                 NboAttrLog::Demuxer* d);
    // Reads and checks the value of attr's item; false when no row of the
    // agent class is attr's (the reader passes the item over).
    static bool stateCheckOf(AttributeId, NboAttrLog::StateItemKind, NboAttrLog::In&,
                             NboAttrLog::Demuxer*) {
        return false;
    }

    virtual void zelStateWrite(StateOut& w);
    virtual void zelStateSent(StateOut const& w);
    virtual StateCheck zelStateChecker() const { return &TableAgent::stateCheckOf; }
    // begins: the collections the record names begin their transfers; else
    // the values and defaults.
    virtual void zelStateApply(StateIn const& r, NboAttrLog::In& in, bool begins);

    // A reference of attr that waits for the entity of id (null id: none waits).
    void zelPendingReferenceIs(AttributeId attr, EntityId id);
    EntityId zelPendingReference(AttributeId attr) const noexcept;

    // The orphan record waits for room; the flush writes it before anything else.
    bool zelOrphanPending() const noexcept { return orphanPending_; }
    void zelOrphanPendingIs(bool pending) noexcept { orphanPending_ = pending; }

    // Mark and sweep of a collection re-sent whole: the keys still marked.
    class Marks {
    public:
        virtual ~Marks() = default;
    };
    Marks* zelMarks(AttributeId attr) const noexcept;
    void zelMarksIs(AttributeId attr, std::unique_ptr<Marks> marks);

protected:
    TableAgent(AgentForDerived, Zel_BitSet flags, Entity const* entity, std::uint32_t number,
               Ptr<NboAttrLog::Out> const& out, PtrInterface* entry)
        : TableAgent(flags, entity, number, out, entry) {}
    // Installs the adapter a most-derived agent class made: bound to the
    // entity, registered, a weak reference, flags 0x4000000.
    void zelAdapterIs(Ptr<PtrInterface::NotifieeConst> adapter, AgentAdapterLink* link);

private:
    // Reads the extension wrapper; returns the attribute it chose (or attr).
    AttributeId wrapperRead(AttributeId attr, NboAttrLog::In& in);

    Ptr<PtrInterface::NotifieeConst> adapter_;
    AgentAdapterLink* link_ = nullptr;
    Wrapper wrapper_;
    bool orphanPending_ = false;
    // What few agents hold, and only for a while (references waiting for
    // their targets, the marks of a resync): made when first needed and let
    // go of when empty, so that an agent in step costs one pointer for them.
    struct Pending {
        std::vector<std::pair<AttributeId, EntityId>> refs;
        std::vector<std::pair<AttributeId, std::unique_ptr<Marks>>> marks;
        bool empty() const noexcept { return refs.empty() && marks.empty(); }
    };
    Pending& pending();
    void pendingTrim() noexcept;
    std::unique_ptr<Pending> pending_;
};

// The adapter of an agent of T's agent class Sa: a typed observer of T that
// forwards every change to the agent; the change callbacks are added by the
// named adapter class (runtime/AgentMembers.h, ZEL_AGENT_CALLBACKS).
template <class T>
struct AgentNotifieeOf {
    using type = typename T::NotifieeConst;
};
template <class T>
requires requires {
    typename T::Notifiee;
}
struct AgentNotifieeOf<T> {
    using type = typename T::Notifiee;
};

template <class T, class Sa>
class AgentAdapter : public AgentNotifieeOf<T>::type, public AgentAdapterLink {
    using Notifiee = typename AgentNotifieeOf<T>::type;

public:
    // Made while the agent is being constructed: the agent is kept as its
    // base and taken as Sa only once it is whole, when notifications come.
    explicit AgentAdapter(TableAgent* agent) noexcept : agent_(agent) {}
    Sa* agent() const noexcept { return static_cast<Sa*>(agent_); }

    Ptr<PtrInterface::NotifieeConst> zelReactor() const override {
        return Ptr<PtrInterface::NotifieeConst>(agent_);
    }
    PtrInterface::NotifieeConst* zelRawReactor() const override { return agent_; }
    Ptr<Sa> zelReactorAdapter() const { return Ptr<Sa>(agent()); }
    void zelReactorAdapterIs(TableAgent* agent) noexcept override { agent_ = agent; }
    PtrInterface::NotifieeConst& notifiee() noexcept override { return *this; }
    void zelAdapterZombieIs(bool zombie) override {
        if (zombie == this->zelMarkedForDeletion())
            return;
        if (this->notifierEntity())
            this->hasNotificationActiveIs(!zombie);
        this->zelMarkedForDeletionIs(zombie);
    }

    using Notifiee::onNotificationException;
    void onNotificationException(AttributeId id) override {
        if (agent_)
            agent_->Entity::ZelNboAttrLogSa::onNotificationException(id);
    }
    void onZeroReferences() override {
        if (agent_)
            agent_->Entity::ZelNboAttrLogSa::onZeroReferences();
        this->hasNotificationActiveIs(false);
    }

protected:
    TableAgent* agent_;
};

// ---- the agent of one level of the model

// The stream arguments of an entity type: AgentCtorArgs<C>::Args lists its
// constructor arguments after the name, each with its accessor; specialised
// per type from its list (runtime/AgentCtorArgs.h).
template <class C>
struct AgentCtorArgs;

template <auto Get>
struct AgentArg {
    using V = ValueOf<Get>;
    static constexpr auto get = Get;
};
template <class... A>
struct AgentArgList;
template <class... A>
struct AgentArgList<void, A...> {
    using Args = std::tuple<A...>;
};

// Writes c's stream arguments: its name (unless withName is false), then its
// constructor arguments in order.
template <class C>
void agentArgsWrite(NboAttrLog::Out& o, C const& c, bool withName) {
    if (withName)
        o << c.name();
    std::apply(
        [&](auto... a) {
            (AttrLogItem<typename decltype(a)::V>::write(o, (c.*decltype(a)::get)()), ...);
        },
        typename AgentCtorArgs<C>::Args{});
}

// Whether c was made with the constructor arguments of args (a tuple as
// agentArgsRead gives it; the name, when there, is the key and not compared).
template <class C, bool WithName, class Tuple>
bool agentArgsEqual(C const& c, Tuple const& args) {
    return [&]<class... A, std::size_t... J>(std::tuple<A...>*, std::index_sequence<J...>) {
        constexpr std::size_t first = WithName ? 1 : 0;
        return ((std::get<first + J>(args) == (c.*A::get)()) && ...);
    }(static_cast<typename AgentCtorArgs<C>::Args*>(nullptr),
           std::make_index_sequence<std::tuple_size_v<typename AgentCtorArgs<C>::Args>>{});
}

// Reads C's stream arguments, in order: a tuple of the name (when WithName) and
// the constructor arguments, as C's constructor and its parent's creating
// mutator take them.
template <class C, bool WithName>
auto agentArgsRead(NboAttrLog::In& in, NboAttrLog::Demuxer* d) {
    return []<class... A>(std::tuple<A...>*, NboAttrLog::In& i, NboAttrLog::Demuxer* dm) {
        // Braced initialisation reads the items left to right.
        if constexpr (WithName) {
            return std::tuple<Name, typename A::V...>{AttrLogItem<Name>::read(i, dm),
                                                      AttrLogItem<typename A::V>::read(i, dm)...};
        } else {
            return std::tuple<typename A::V...>{AttrLogItem<typename A::V>::read(i, dm)...};
        }
    }(static_cast<typename AgentCtorArgs<C>::Args*>(nullptr), in, d);
}

// The agent class an agent class derives from, given the class its entity
// class derives from: that class's agent, or TableAgent at the top of the model.
template <class EntityBase>
struct AgentBase {
    using type = typename EntityBase::ZelNboAttrLogSa;
};
template <>
struct AgentBase<Entity> {
    using type = TableAgent;
};
template <class EntityBase>
using AgentBaseOf = typename AgentBase<EntityBase>::type;

template <class Self, class T, class Base>
class AgentOf : public Base {
public:
    using Rows = typename AgentTable<T>::Rows;
    static constexpr std::size_t kRows = std::tuple_size_v<Rows>;
    static_assert(kRows <= 32, "one dirty word per level");
    using Zel_BitSet = typename Base::Zel_BitSet;

    // T's level of the flow-out: its dirty word and its collections' dirty keys.
    class FlowOut : public Base::FlowOut {
    public:
        using States = typename AgentStatesOf<Rows>::type;
        FlowOut(Ptr<NboAttrLog::Out> const& out, StreamAdapter* agent, ConnectDesc const& desc,
                bool flag, AttributeId start);
        // The bits of the dirty word: a value's is-dirty bit set (not sent
        // yet), a collection's has-synced bit set (sent whole once).
        std::uint32_t zelDirtyBitSet() const noexcept { return dirty_; }
        void zelDirtyBitSetIs(std::uint32_t v) noexcept { dirty_ = v; }
        bool bit(std::size_t i) const noexcept { return dirty_ & (1u << i); }
        void bitIs(std::size_t i, bool on) noexcept {
            dirty_ = on ? (dirty_ | (1u << i)) : (dirty_ & ~(1u << i));
        }
        template <std::size_t I>
        auto& keys() noexcept {
            return std::get<I>(states_);
        }
        template <std::size_t I>
        auto const& keys() const noexcept {
            return std::get<I>(states_);
        }
        // A collection whose transfer sent every element but not yet its end
        // marker.
        bool ends(std::size_t i) const noexcept { return ends_ & (1u << i); }
        void endsIs(std::size_t i, bool on) noexcept {
            ends_ = on ? (ends_ | (1u << i)) : (ends_ & ~(1u << i));
        }
        // A collection whose transfer the state record began: its begin
        // marker is not sent.
        bool begun(std::size_t i) const noexcept { return begun_ & (1u << i); }
        void begunIs(std::size_t i, bool on) noexcept {
            begun_ = on ? (begun_ | (1u << i)) : (begun_ & ~(1u << i));
        }
        // Anything left: the base's levels first, then T's rows in order.
        bool hasDirtyAttributes() const override;

    private:
        std::uint32_t dirty_ = 0;
        std::uint32_t ends_ = 0;
        std::uint32_t begun_ = 0;
        States states_;
    };

    AgentOf(Zel_BitSet flags, T const* entity, std::uint32_t number,
            Ptr<NboAttrLog::Out> const& out, PtrInterface* entry);
    ~AgentOf() override = default;

    T* entity() const noexcept {
        return static_cast<T*>(const_cast<Entity*>(this->notifierEntity()));
    }
    // Every flow-out of an agent is made by its own flowOutIs, the most derived
    // level's, whose class derives from each level's FlowOut: no dynamic_cast
    // (its type-name compares across the libraries were a fifth of a change).
    FlowOut* flow() const noexcept {
        NboAttrLog::FlowOut* const fo = this->flowOut();
        assert(dynamic_cast<FlowOut*>(fo) == static_cast<FlowOut*>(fo));
        return static_cast<FlowOut*>(fo);
    }

    // ---- Overrides: each level handles its rows and hands the rest to Base.
    Ptr<NboAttrLog::FlowOut> flowOutIs(Ptr<NboAttrLog::Out> const& out, ConnectDesc const& desc,
                                       bool flag, AttributeId start) override;
    AttributeId handleAttrFlowOut(AttributeId start) override;
    void doNotification(AttributeId attr, void* key) override;
    void zelInstantiateSerialize() override;
    void doSerializeOrphan() override;
    void doRemountSelf(Ptr<NboAttrLog::Out> const& out) override;
    void freeResyncState(Ptr<NboAttrLog::FlowOut> const& flowOut) override;
    void zelDeserialize(AttributeId attr, std::uint32_t length, NboAttrLog::In& in,
                        bool apply) override;
    void zelTransaction(AttributeId attr, StreamAdapter::AttrTransactionType type,
                        std::uint32_t arg) override;
    bool zelWrappable(AttributeId attr) const override;
    bool zelHasWrapper() const override;
    void zelEntityArrived(AttributeId attr, EntityId id) override;
    void zelStateWrite(typename TableAgent::StateOut& w) override;
    void zelStateSent(typename TableAgent::StateOut const& w) override;
    static bool stateCheckOf(AttributeId attr, NboAttrLog::StateItemKind kind, NboAttrLog::In& in,
                             NboAttrLog::Demuxer* d);
    typename TableAgent::StateCheck zelStateChecker() const override {
        return &AgentOf::stateCheckOf;
    }
    void zelStateApply(typename TableAgent::StateIn const& r, NboAttrLog::In& in,
                       bool begins) override;

    // ---- What the named members call, by attribute identifier.
    // A value changed (scalar, reference, isNondestructing).
    void zelValueChanged(AttributeId id);
    // A string changed, or is flushed: true when it is completely sent.
    bool zelStringSerialize(AttributeId id);
    // One key of a collection changed (key points at the row's key type).
    void zelKeyChanged(AttributeId id, void const* key);
    // The whole collection: true when it is completely sent.
    bool zelCollectionSerialize(AttributeId id);
    // Sends one key of collection id as it stands now (a removal when it is
    // gone); the one-key serializers.
    void zelKeySerialize(AttributeId id, void const* key);
    // The agent of child (of collection id) on this output when it is of the
    // collection's child agent class, or null.
    Ptr<Entity::ZelNboAttrLogSa> zelChildAgent(AttributeId id, Entity const* child) const;
    // Finds or makes the agent of child (of collection id) and announces the
    // child with its instantiating record; null when the record could not be
    // written (the child's key then waits).
    Ptr<Entity::ZelNboAttrLogSa> zelChildAgentIs(AttributeId id, Zel_BitSet flags, Entity* child,
                                                 std::uint32_t number,
                                                 Ptr<NboAttrLog::Out> const& out,
                                                 PtrInterface* entry);
    // Detaches the agent of child from this output, its own children's with it.
    Ptr<Entity::ZelNboAttrLogSa> zelChildAgentDel(AttributeId id, Entity const* child);
    // A child the peer made (the active flag set): its agent takes the
    // identifier that ends the instantiating record being applied.
    void zelPeerChildBound(AttributeId id, void const* key);

protected:
    AgentOf(AgentForDerived, Zel_BitSet flags, T const* entity, std::uint32_t number,
            Ptr<NboAttrLog::Out> const& out, PtrInterface* entry);

    // The result of sending one key.
    enum class KeySent : std::uint8_t { sent, waiting, stopped };

private:
    template <std::size_t I>
    using RowAt = std::tuple_element_t<I, Rows>;
    // Calls f(std::integral_constant<size_t, I>) for the row of id; false when
    // T has none.
    template <class F>
    static bool withRow(AttributeId id, F&& f);
    static std::size_t rowIndex(AttributeId id) noexcept;
    static constexpr AttributeId firstId() noexcept;

    template <std::size_t I>
    void valueChanged();
    template <std::size_t I>
    bool writeValue();
    template <std::size_t I>
    bool stringSerialize();
    template <std::size_t I>
    KeySent keySerialize(typename RowAt<I>::Key const& key);
    template <std::size_t I>
    KeySent writeKey(typename RowAt<I>::Key const& key);
    // perKeyOnly: as without a flow-out, every element a change of its own.
    template <std::size_t I>
    bool collectionSerialize(bool perKeyOnly = false);
    template <std::size_t I>
    AttributeId flushRow(FlowOut* fo, bool& completed);
    template <std::size_t I>
    void detachChildren();
    template <std::size_t I>
    void announceChildren(bool perKeyOnly);
    template <std::size_t I>
    void freeRowResyncState(FlowOut* fo);
    bool writeOrphan();

    template <std::size_t I>
    Ptr<Entity::ZelNboAttrLogSa> childAgent(Entity const* child) const;
    template <std::size_t I>
    // With state, a full send's: the instantiating record carries the child's
    // state, which state then holds (empty when it went apart).
    Ptr<Entity::ZelNboAttrLogSa> childAgentIs(Zel_BitSet flags, Entity* child, std::uint32_t number,
                                              Ptr<NboAttrLog::Out> const& out, PtrInterface* entry,
                                              typename TableAgent::StateOut* state = nullptr,
                                              bool* inlined = nullptr);
    template <std::size_t I>
    void peerChildBound(typename RowAt<I>::Key const& key);
    template <std::size_t I>
    void referenceArrived(EntityId id);

    // Inbound, per row (runtime/attrlog/AgentIn.h).
    template <std::size_t I>
    void readValue(AttributeId attr, std::uint32_t length, NboAttrLog::In& in, bool apply);
    template <std::size_t I>
    void readString(std::uint32_t length, NboAttrLog::In& in, bool apply);
    template <std::size_t I>
    void readKeyed(AttributeId attr, NboAttrLog::In& in, bool apply);
    template <std::size_t I>
    void readChildAdd(NboAttrLog::In& in, bool apply);
    template <std::size_t I>
    void transaction(StreamAdapter::AttrTransactionType type);

    // The state record, per row (writer: AgentImpl.h, reader: AgentIn.h).
    template <std::size_t I>
    void stateWriteRow(typename TableAgent::StateOut& w);
    template <std::size_t I>
    void stateSentRow(FlowOut* fo, typename TableAgent::StateOut const& w);
    template <std::size_t I>
    static void stateCheckRow(NboAttrLog::StateItemKind kind, NboAttrLog::In& in,
                              NboAttrLog::Demuxer* d);
    template <std::size_t I>
    void stateApplyRow(typename TableAgent::StateIn const& r, NboAttrLog::In& in, bool begins);
    // The kind of row I's item when it carries a value.
    template <std::size_t I>
    static constexpr NboAttrLog::StateItemKind stateKind();
};

}  // namespace Zel

// The definitions of the members ZEL_ATTR_LOG_INTERFACE() declares, for entity
// class C (at namespace scope, outside any namespace).
#define ZEL_ATTR_LOG_INTERFACE_DEFINITIONS(C)                                                   \
    bool C::zelHasAttrLogInterface() const {                                                    \
        return true;                                                                            \
    }                                                                                           \
    ::Zel::ValidPtr<::Zel::Entity::ZelNboAttrLogSa> C::zelNboAttrLogSaIs(                       \
        ::Zel::PtrInterface::NotifieeConst::Zel_BitSet flags, std::uint32_t number,             \
        ::Zel::Ptr<::Zel::NboAttrLog::Out> const& out, ::Zel::PtrInterface* entry) {            \
        return ::Zel::zelNboAttrLogSaMake<C::ZelNboAttrLogSa>(this, flags, number, out, entry); \
    }

// The level of the agent of entity class C, whose class derives from Base: its
// explicit instantiation (ZEL_AGENT_INSTANTIATION, with
// runtime/attrlog/AgentIn.h) and its declaration elsewhere (ZEL_AGENT_EXTERN);
// at namespace scope, outside any namespace.
#define ZEL_AGENT_LEVEL_(C, Base) ::Zel::AgentOf<C::ZelNboAttrLogSa, C, ::Zel::AgentBaseOf<Base>>
#define ZEL_AGENT_EXTERN(C, Base) extern template class ZEL_AGENT_LEVEL_(C, Base);
#define ZEL_AGENT_INSTANTIATION(C, Base) template class ZEL_AGENT_LEVEL_(C, Base);
