// The members of Zel::AgentOf (runtime/attrlog/Agent.h). Included where an
// agent class's rows are complete, which instantiates AgentOf for that class
// explicitly.
#pragma once

#include <array>

#include "runtime/attrlog/Agent.h"

namespace Zel {

namespace agent_detail {

// The child an element of a collection of children stands for: the element
// itself, or the entity its record holds.
template <class V, class E>
V* childOf(E* e) noexcept {
    // An entity collection's element is a V already, so a null element stays null through the
    // cast. Const goes because map lookups hand out const elements while the agent calls need a
    // mutable child.
    if constexpr (std::is_base_of_v<V, std::remove_const_t<E>>) {
        return const_cast<V*>(static_cast<V const*>(e));
    } else {
        return e ? e->fwkValue() : nullptr;
    }
}

// A size of 0 also sets the third argument, so a caller that brackets its payload with start and
// end tokens, and doesn't state a length up front, passes 0.
inline NboAttrLog::MsgHeader header(EntityId e, AttributeId id, std::uint32_t size,
                                    std::uint32_t opcode = NboAttrLog::kOpAttribute) {
    return NboAttrLog::MsgHeader(e, id, size == 0, size, opcode, false);
}

using Token = Connection::Out::TransactToken;

}  // namespace agent_detail

// ---- rows by identifier

template <class Self, class T, class Base>
template <class F>
bool AgentOf<Self, T, Base>::withRow(AttributeId id, F&& f) {
    // The fold over || stops at the first row whose identifier matches and yields false when none
    // does, or when there are no rows. The row number reaches f as an integral_constant, so that f
    // can use it as a template argument and pick its code with if constexpr.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (
            (id == RowAt<I>::id ? (f(std::integral_constant<std::size_t, I>{}), true) : false) ||
            ...);
    }
    (std::make_index_sequence<kRows>{});
}

template <class Self, class T, class Base>
std::size_t AgentOf<Self, T, Base>::rowIndex(AttributeId id) noexcept {
    // kRows, one past the last row, stands for "no such row at this level"; callers compare with
    // it before indexing.
    std::size_t r = kRows;
    withRow(id, [&](auto i) { r = i; });
    return r;
}

template <class Self, class T, class Base>
constexpr AttributeId AgentOf<Self, T, Base>::firstId() noexcept {
    // With no rows there is no RowAt<0> to name, so this branch has to be chosen at compile time.
    if constexpr (kRows == 0) {
        return NboAttrLog::FlowOut::kNothingPending;
    } else {
        return RowAt<0>::id;
    }
}

// ---- the flow-out of T's level

template <class Self, class T, class Base>
AgentOf<Self, T, Base>::FlowOut::FlowOut(Ptr<NboAttrLog::Out> const& out, StreamAdapter* agent,
                                         ConnectDesc const& desc, bool flag, AttributeId start)
    : Base::FlowOut(out, agent, desc, flag, start) {
    // Every attribute from start on counts as not sent: a value dirty, a
    // collection not synced.
    auto const s = static_cast<std::uint32_t>(start);
    // A bit means opposite things by kind: set is "dirty" for a value but "sent whole" for a
    // collection, hence the != between "from start on" and isCollection. With start 5, a value
    // with identifier 7 gives true != false and is set, a collection with 7 gives true != true and
    // stays clear, and a collection with 3 gives false != true and is set. One 32-bit word holds
    // the bits, so a level can have at most 32 rows.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((dirty_ |= ((static_cast<std::uint32_t>(RowAt<I>::id) >= s) != RowAt<I>::isCollection)
                        ? (1u << I)
                        : 0u),
         ...);
    }
    (std::make_index_sequence<kRows>{});
}

template <class Self, class T, class Base>
bool AgentOf<Self, T, Base>::FlowOut::hasDirtyAttributes() const {
    // The base level keeps bits of its own; either level having work is enough.
    if (Base::FlowOut::hasDirtyAttributes())
        return true;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        // A collection has work when it was not sent whole, or when it was but keys have become
        // dirty since. For a value the bit alone decides.
        return ((RowAt<I>::isCollection ? (!bit(I) || !std::get<I>(states_).empty()) : bit(I)) ||
                ...);
    }
    (std::make_index_sequence<kRows>{});
}

// ---- construction

template <class Self, class T, class Base>
AgentOf<Self, T, Base>::AgentOf(Zel_BitSet flags, T const* entity, std::uint32_t number,
                                Ptr<NboAttrLog::Out> const& out, PtrInterface* entry)
    : Base(AgentForDerived{}, flags, entity, number, out, entry) {
    // This constructor is for the agent's own class; the tagged one below serves as the base of a
    // further level and makes no adapter. One agent thus gets one adapter, that of Self, and not
    // one for each level.
    auto* adapter = new typename Self::ZelNboAttrLogSaAdapter_(this);
    this->zelAdapterIs(Ptr<PtrInterface::NotifieeConst>(adapter), adapter);
}

template <class Self, class T, class Base>
AgentOf<Self, T, Base>::AgentOf(AgentForDerived tag, Zel_BitSet flags, T const* entity,
                                std::uint32_t number, Ptr<NboAttrLog::Out> const& out,
                                PtrInterface* entry)
    : Base(tag, flags, entity, number, out, entry) {}

template <class Self, class T, class Base>
Ptr<NboAttrLog::FlowOut> AgentOf<Self, T, Base>::flowOutIs(Ptr<NboAttrLog::Out> const& out,
                                                           ConnectDesc const& desc, bool flag,
                                                           AttributeId start) {
    // Self's FlowOut derives from those of the levels below it, so one object carries the bits of
    // all levels and each level's flow() finds its own part in it.
    return Ptr<NboAttrLog::FlowOut>(new typename Self::FlowOut(out, this, desc, flag, start));
}

// ---- values

template <class Self, class T, class Base>
void AgentOf<Self, T, Base>::zelValueChanged(AttributeId id) {
    // A collection's identifier matches its row but does nothing here, since a collection changes
    // by key and goes through zelKeyChanged.
    withRow(id, [&](auto i) {
        if constexpr (!RowAt<i>::isCollection)
            valueChanged<i>();
    });
}

template <class Self, class T, class Base>
template <std::size_t I>
void AgentOf<Self, T, Base>::valueChanged() {
    using R = RowAt<I>;
    // A string may need several records and a place to resume from, which the single write below
    // can't give.
    if constexpr (R::kind == AgentRowKind::string) {
        stringSerialize<I>();
    } else {
        // zelWaitFor can give null, and then there is no flow-out to mark.
        auto wait = [&] {
            if (this->zelWaitFor(R::id))
                flow()->bitIs(I, true);
        };
        // When zelWritesNow agrees, the guard is skipped altogether. Otherwise refused and
        // consumed both end the change with the dirty bit left as it was, while later marks it for
        // the flush.
        if (!this->zelWritesNow(R::id)) [[unlikely]] {
            auto const guard = this->zelGuard(R::id, false);
            if (guard == TableAgent::Guard::refused || guard == TableAgent::Guard::consumed)
                return;
            this->flagIs(StreamAdapter::kActiveFlag, false);
            // A guard that lets the change go doesn't settle whether the output can take it, so
            // that is asked separately.
            if (guard == TableAgent::Guard::later || !this->zelMayWriteNow(R::id, false)) {
                wait();
                return;
            }
        }
        // Clearing the bit matters when the value had been waiting: left set, the next flush would
        // send the same value again.
        if (writeValue<I>()) {
            if (FlowOut* fo = flow())
                fo->bitIs(I, false);
        } else {
            wait();
        }
    }
}

// Writes the current value of row I: true when the record went out.
template <class Self, class T, class Base>
template <std::size_t I>
bool AgentOf<Self, T, Base>::writeValue() {
    using namespace agent_detail;
    using R = RowAt<I>;
    // Uncounted: nothing a record's writing calls (the accessor, the output,
    // its transport) moves the agent off its output.
    NboAttrLog::Out* const out = this->nboAttrLogOut().ptr();
    T* const e = entity();
    // Without an output or an entity the value counts as not written, and valueChanged makes it
    // wait.
    if (!out || !e)
        return false;
    EntityId const self = this->entityId();
    if constexpr (R::kind == AgentRowKind::nondestructing) {
        std::uint8_t payload[1];
        AttrLogItem<bool>::put(payload, e->isNondestructing());
        return recordWrite([&] { out->recordIs(header(self, R::id, 1), payload); });
    } else if constexpr (R::kind == AgentRowKind::reference) {
        // The try encloses recordWrite because the target's identifier is asked for inside it.
        // That happens before recordIs, so a target without an identifier leaves no attribute
        // record behind.
        try {
            return recordWrite([&] {
                // A null reference is sent as identifier 0.
                auto const target = (e->*R::get)();
                std::uint64_t const id =
                    target ? target->entityId(this->nboAttrLogOut(), false, true, true).value() : 0;
                std::uint8_t payload[8];
                NboAttrLog::be64Put(payload, id);
                out->recordIs(header(self, R::id, 0), payload);
            });
        } catch (EntityIdUnavailableException const&) {
            // The target is not known on this output yet: the reference waits.
            return false;
        }
    } else {
        using Item = AttrLogItem<typename R::V>;
        // Items that declare bytes are laid out on the stack and handed over with their header in
        // one call. The others are streamed.
        if constexpr (requires { Item::bytes; }) {
            std::uint8_t payload[Item::bytes];
            Item::put(payload, (e->*R::get)());
            return recordWrite([&] { out->recordIs(header(self, R::id, Item::size), payload); });
        } else {
            return recordWrite([&] {
                // The header has to be announced before the payload start, and the value must lie
                // between the two tokens.
                out->nextHeaderIs(header(self, R::id, Item::size));
                *out << Token::payloadStart;
                Item::write(*out, (e->*R::get)());
                *out << Token::payloadEnd;
            });
        }
    }
}

// ---- strings

template <class Self, class T, class Base>
bool AgentOf<Self, T, Base>::zelStringSerialize(AttributeId id) {
    // An identifier that is no string row of this level leaves this true: there is nothing left to
    // send for it.
    bool complete = true;
    withRow(id, [&](auto i) {
        if constexpr (RowAt<i>::kind == AgentRowKind::string)
            complete = stringSerialize<i>();
    });
    return complete;
}

template <class Self, class T, class Base>
template <std::size_t I>
bool AgentOf<Self, T, Base>::stringSerialize() {
    using namespace agent_detail;
    using R = RowAt<I>;
    FlowOut* fo = nullptr;
    auto dropParked = [&] {
        if (fo && fo->valueIterAttr() == R::id)
            fo->valueIterIs(nullptr, 0);
    };
    auto wait = [&] {
        dropParked();
        if (this->zelWaitFor(R::id))
            flow()->bitIs(I, true);
        return false;
    };
    if (!this->zelGuardGoes(R::id)) [[unlikely]] {
        auto const guard = this->zelGuard(R::id, false);
        if (guard == TableAgent::Guard::refused)
            return false;
        if (guard == TableAgent::Guard::consumed)
            return true;
        this->flagIs(StreamAdapter::kActiveFlag, false);
        if (guard == TableAgent::Guard::later) {
            fo = flow();
            return wait();
        }
    }
    fo = flow();
    bool const direct = this->flag(StreamAdapter::kDirectSendFlag);
    bool const handling = this->flag(StreamAdapter::kHandlingFlowOutFlag);
    if (!direct && fo && !handling) {
        // A new value while the agent has a flow-out: it goes at the next flush,
        // from its first character.
        this->prepareImmediateTransmission(R::id, true);
        return wait();
    }
    // In a flush the string goes out in pieces as far as the output allows,
    // whether or not the agent sends directly: direct mode needs more free
    // space than an output of a smaller capacity ever has.
    bool const flushMode = fo && handling;
    // Uncounted, as in writeValue.
    NboAttrLog::Out* const out = this->nboAttrLogOut().ptr();
    T* const e = entity();
    StringPieceIteratorConst it;
    if (flushMode && fo->valueIterAttr() == R::id) {
        it = zelFlowOutValueDeq<StringPieceIteratorConst>(fo);
    } else {
        dropParked();
        it = StringPieceIteratorConst((e->*R::get)());
    }
    if (it.atEnd() && it.position() != 0)
        return true;
    for (;;) {
        bool may;
        if (flushMode) {
            may = this->continueFlowOut() && out->freeSpaceKnown() &&
                  out->freeSpace() >= out->maxMessageSize();
        } else {
            may = it.position() == 0 && out->freeSpaceKnown() && out->freeSpace() > 0xBFFF;
        }
        // Each attempt sends from where the string stands; only a piece that
        // went out moves it on.
        std::size_t sentTo = it.position();
        bool const written = may && recordWrite([&] {
                                 StringPieceIteratorConst piece(it.string(), it.position());
                                 out->nextHeaderIs(header(this->entityId(), R::id, 0));
                                 *out << Token::payloadStart << piece << Token::payloadEnd;
                                 sentTo = piece.position();
                             });
        if (!written) {
            // The rest waits, parked with its attribute.
            FlowOut* w = flushMode ? fo : static_cast<FlowOut*>(this->zelWaitFor(R::id));
            if (!w)
                return false;
            w->bitIs(I, true);
            if (it.position() != 0) {
                w->outstandingKeysIs(1);
                w->valueIterIs(std::make_unique<StringPieceIteratorConst>(it.owned()), R::id);
            }
            return false;
        }
        if (it.position() == 0 && sentTo != it.total()) {
            // The peer holds one string in pieces per entity: the first of
            // several pieces drops another string it had in part, which
            // therefore goes again whole.
            if (FlowOut* f = flow(); f && f->valueIterAttr() != R::id)
                f->valueIterIs(nullptr, 0);
        }
        it.advance(sentTo - it.position());
        if (it.atEnd()) {
            if (FlowOut* f = flow())
                f->bitIs(I, false);
            return true;
        }
    }
}

// ---- collections

template <class Self, class T, class Base>
void AgentOf<Self, T, Base>::zelKeyChanged(AttributeId id, void const* key) {
    // A negative identifier reports a removal in the same row. The sign can be dropped because
    // writeKey looks the key up and finds out for itself. The key must point to the row's own Key
    // type, as the cast doesn't check it.
    withRow(id < 0 ? -id : id, [&](auto i) {
        if constexpr (RowAt<i>::isCollection)
            keySerialize<i>(*static_cast<typename RowAt<i>::Key const*>(key));
    });
}

template <class Self, class T, class Base>
void AgentOf<Self, T, Base>::zelKeySerialize(AttributeId id, void const* key) {
    zelKeyChanged(id, key);
}

// Sends the present state of one key, or notes the key as dirty. The result sent means that the
// caller has nothing to keep for the key, which includes changes that are not to be sent at all;
// waiting and stopped mean that it was noted for a later flush, if there is a flow-out.
template <class Self, class T, class Base>
template <std::size_t I>
auto AgentOf<Self, T, Base>::keySerialize(typename RowAt<I>::Key const& key) -> KeySent {
    using R = RowAt<I>;
    // Read before anything below clears the flag.
    bool const active = this->flag(StreamAdapter::kActiveFlag);
    if constexpr (R::ofChildren) {
        if (this->flag(StreamAdapter::kSyncChangeFlag))
            return KeySent::sent;
        if (!active && this->handlingFlowInFor(R::id))
            return KeySent::sent;
        if (active) {
            // The peer made (or removed) the child: nothing to send.
            if (this->nboAttrLogOut())
                zelPeerChildBound(R::id, &key);
            // The flag covers this one change. Left set, the next local change would be taken for
            // the peer's and not be sent.
            this->flagIs(StreamAdapter::kActiveFlag, false);
            return KeySent::sent;
        }
    }
    auto const guard = this->zelGuard(R::id, false);
    if (guard == TableAgent::Guard::refused || guard == TableAgent::Guard::consumed)
        return KeySent::sent;
    this->flagIs(StreamAdapter::kActiveFlag, false);
    // Just the key is noted, not what happened to it. The stopped bit makes handleAttrFlowOut end
    // at this row and come back to it, instead of going on to later rows.
    auto mark = [&](KeySent why) {
        if (FlowOut* fo = static_cast<FlowOut*>(this->zelWaitFor(R::id))) {
            fo->template keys<I>().keyIs(key, true);
            if (why == KeySent::stopped)
                fo->zelDataBitsIs(fo->zelDataBits() | NboAttrLog::FlowOut::kDataBitStopped);
        }
        return why;
    };
    if (guard == TableAgent::Guard::later || !this->zelMayWriteNow(R::id, true))
        return mark(KeySent::waiting);
    // The write comes after the guard and the room check, so a failure here means that the record
    // itself didn't fit or the child can't be announced yet.
    KeySent const r = writeKey<I>(key);
    if (r != KeySent::sent)
        return mark(r);
    // An earlier change may have left this key dirty; what just went out was its current state, so
    // a second sending isn't needed.
    if (FlowOut* fo = flow(); fo && !fo->isStopped())
        fo->template keys<I>().keyDel(key);
    return r;
}

template <class Self, class T, class Base>
template <std::size_t I>
auto AgentOf<Self, T, Base>::writeKey(typename RowAt<I>::Key const& key) -> KeySent {
    using namespace agent_detail;
    using R = RowAt<I>;
    using KeyItem = AttrLogItem<typename R::Key>;
    Ptr<NboAttrLog::Out> const out = this->nboAttrLogOut();
    T* const e = entity();
    if (!out || !e)
        return KeySent::waiting;
    EntityId const self = this->entityId();
    auto const* element = ((*e).*R::mapOf)()[key];
    if constexpr (R::ofChildren) {
        typename R::V* child = childOf<typename R::V>(element);
        if (!child) {
            bool const ok = recordWrite([&] {
                out->nextHeaderIs(header(self, -R::id, 0));
                *out << Token::payloadStart;
                KeyItem::write(*out, key);
                *out << Token::payloadEnd;
            });
            return ok ? KeySent::sent : KeySent::waiting;
        }
        std::uint32_t const flags = this->zelChildFlags();
        // A full send of the child: its flow-out sends everything, of which
        // its instantiating record carries the state.
        bool const full = this->syncMode() == StreamAdapter::syncModeResync ||
                          this->flag(StreamAdapter::kHandlingFlowOutFlag);
        typename TableAgent::StateOut state;
        bool inlined = false;
        Ptr<Entity::ZelNboAttrLogSa> sa;
        try {
            sa = childAgentIs<I>(flags, child, 1, out, this->msgChannelEntry(),
                                 full ? &state : nullptr, &inlined);
        } catch (EntityIdUnavailableException const&) {
            return KeySent::stopped;
        }
        if (!sa)
            return KeySent::waiting;
        this->doFixChildFlags(sa.ptr());
        if (full) {
            sa->doThis();
            if (inlined) {
                auto* const childSa = static_cast<typename R::V::ZelNboAttrLogSa*>(sa.ptr());
                childSa->zelStateSent(state);
                if (NboAttrLog::FlowOut* fo = childSa->flowOut())
                    fo->stateDueIs(false);
            }
        }
        return KeySent::sent;
    } else {
        using ValueItem = AttrLogItem<typename R::V>;
        // A value map travels in sized records (key and value), a value
        // collection in unsized ones (the value, whose member is the key).
        constexpr bool sized = R::keyedSet;
        bool const ok = recordWrite([&] {
            if (!element) {
                out->nextHeaderIs(header(self, -R::id, sized ? KeyItem::size : 0));
                *out << Token::payloadStart;
                KeyItem::write(*out, key);
            } else if constexpr (R::keyedSet) {
                out->nextHeaderIs(header(self, R::id, KeyItem::size + ValueItem::size));
                *out << Token::payloadStart;
                KeyItem::write(*out, key);
                ValueItem::write(*out, element->value());
            } else {
                out->nextHeaderIs(header(self, R::id, 0));
                *out << Token::payloadStart;
                ValueItem::write(*out, element->value());
            }
            *out << Token::payloadEnd;
        });
        return ok ? KeySent::sent : KeySent::waiting;
    }
}

template <class Self, class T, class Base>
bool AgentOf<Self, T, Base>::zelCollectionSerialize(AttributeId id) {
    // Stays true for an identifier that is no collection of this level.
    bool complete = true;
    withRow(id, [&](auto i) {
        if constexpr (RowAt<i>::isCollection)
            complete = collectionSerialize<i>();
    });
    return complete;
}

template <class Self, class T, class Base>
template <std::size_t I>
bool AgentOf<Self, T, Base>::collectionSerialize(bool perKeyOnly) {
    using R = RowAt<I>;
    using It = typename R::Map::IteratorConst;
    using Key = typename R::Key;
    auto const guard = this->zelGuard(R::id, true);
    if (guard == TableAgent::Guard::refused)
        return false;
    if (guard != TableAgent::Guard::go)
        return true;
    T* const e = entity();
    auto const& map = ((*e).*R::mapOf)();
    FlowOut* fo = perKeyOnly ? nullptr : flow();
    if (!fo) {
        // Every element as a change of its own; no markers.
        for (It it(&map); it; it.advance())
            keySerialize<I>(it.key());
        return true;
    }
    auto marker = [&](StreamAdapter::AttrTransactionType type) {
        return recordWrite([&] { this->sendTransactionMarker(R::id, type, 0); });
    };
    bool const transferDue =
        !(fo->zelDataBits() & NboAttrLog::FlowOut::kDataBitDirtyKeysOnly) && !fo->bit(I);
    if (transferDue) {
        It it;
        if (fo->ends(I)) {
            // Every element went out; only the end marker is left.
        } else if (fo->bookmark()) {
            it = It(&map, zelFlowOutBookmarkDeq<Key>(fo));
        } else {
            // The state record began the transfer, or its begin marker does.
            if (!fo->begun(I) && !marker(StreamAdapter::attrTransactionBegin))
                return false;
            fo->begunIs(I, false);
            it = It(&map);
        }
        while (it) {
            Key const key = it.key();
            KeySent const r = keySerialize<I>(key);
            if (r == KeySent::sent && !fo->isStopped())
                fo->template keys<I>().keyDel(key);
            if (r == KeySent::sent && !fo->isStopped() && this->continueFlowOut()) {
                it.advance();
                continue;
            }
            // Suspended: resume at this element when it did not go out, else at
            // the next one.
            if (r == KeySent::sent && !fo->isStopped())
                it.advance();
            if (it) {
                zelFlowOutBookmarkEnq(fo, it.key());
                return false;
            }
            break;
        }
        // A transfer that went through every element ends.
        if (!marker(StreamAdapter::attrTransactionEnd)) {
            fo->endsIs(I, true);
            return false;
        }
        fo->endsIs(I, false);
        fo->bitIs(I, true);
    }
    if (fo->attrId() != R::id)
        return true;
    // Sent whole once (or not to be: dirty keys only), without a marker.
    fo->bitIs(I, true);
    auto& keys = fo->template keys<I>();
    for (typename DirtyKeys<Key>::Map::IteratorConst k(&keys.map()); k;) {
        if (!this->continueFlowOut())
            return false;
        Key const key = k.key();
        k.advance();
        if (keySerialize<I>(key) != KeySent::sent)
            return false;
        keys.keyDel(key);
    }
    return true;
}

// ---- child agents

template <class Self, class T, class Base>
void AgentOf<Self, T, Base>::zelPeerChildBound(AttributeId id, void const* key) {
    withRow(id, [&](auto i) {
        if constexpr (RowAt<i>::ofChildren)
            peerChildBound<i>(*static_cast<typename RowAt<i>::Key const*>(key));
    });
}

template <class Self, class T, class Base>
template <std::size_t I>
void AgentOf<Self, T, Base>::peerChildBound(typename RowAt<I>::Key const& key) {
    using R = RowAt<I>;
    T* const e = entity();
    auto const* element = ((*e).*R::mapOf)()[key];
    typename R::V* child = agent_detail::childOf<typename R::V>(element);
    Ptr<NboAttrLog::Out> const out = this->nboAttrLogOut();
    Ptr<NboAttrLog::Demuxer> const d = this->streamDemuxer();
    Ptr<NboAttrLog::In> const in = out ? out->reverseLog() : nullptr;
    if (!child || !d || !in)
        return;
    std::uint32_t const flags = this->zelChildFlags();
    Ptr<Entity::ZelNboAttrLogSa> sa =
        child->zelNboAttrLogSaIs(flags, 1, out, this->msgChannelEntry());
    // The instantiating record being applied ends with the child's identifier,
    // which the reader left for this step.
    sa->doEntityIdIs(in->nextChildEntityId(this->entityId()), d, true);
    sa->flagIs(StreamAdapter::kStaleFlag, false);
}

template <class Self, class T, class Base>
Ptr<Entity::ZelNboAttrLogSa> AgentOf<Self, T, Base>::zelChildAgent(AttributeId id,
                                                                   Entity const* child) const {
    Ptr<Entity::ZelNboAttrLogSa> found;
    withRow(id, [&](auto i) {
        if constexpr (RowAt<i>::ofChildren)
            found = childAgent<i>(child);
    });
    return found;
}

// Looks for the child's agent on this agent's current output, so it must run before a remount
// changes that output.
template <class Self, class T, class Base>
template <std::size_t I>
Ptr<Entity::ZelNboAttrLogSa> AgentOf<Self, T, Base>::childAgent(Entity const* child) const {
    using ChildSa = typename RowAt<I>::V::ZelNboAttrLogSa;
    if (!child)
        return nullptr;
    Ptr<Entity::ZelNboAttrLogSa> sa =
        child->zelNboAttrLogSa(Ptr<NboAttrLog::Out const>(this->nboAttrLogOut()));
    // An agent that isn't of the row's child class counts as not found.
    return dynamic_cast<ChildSa*>(sa.ptr()) ? sa : nullptr;
}

template <class Self, class T, class Base>
Ptr<Entity::ZelNboAttrLogSa> AgentOf<Self, T, Base>::zelChildAgentIs(
    AttributeId id, Zel_BitSet flags, Entity* child, std::uint32_t number,
    Ptr<NboAttrLog::Out> const& out, PtrInterface* entry) {
    Ptr<Entity::ZelNboAttrLogSa> made;
    withRow(id, [&](auto i) {
        if constexpr (RowAt<i>::ofChildren)
            made = childAgentIs<i>(flags, child, number, out, entry);
    });
    return made;
}

template <class Self, class T, class Base>
template <std::size_t I>
Ptr<Entity::ZelNboAttrLogSa> AgentOf<Self, T, Base>::childAgentIs(
    Zel_BitSet flags, Entity* child, std::uint32_t number, Ptr<NboAttrLog::Out> const& out,
    PtrInterface* entry, typename TableAgent::StateOut* state, bool* inlined) {
    using namespace agent_detail;
    using R = RowAt<I>;
    using C = typename R::V;
    using ChildSa = typename C::ZelNboAttrLogSa;
    std::uint32_t const mask = PtrInterface::NotifieeConst::Zel_BitSet::notificationBitMask();
    auto* c = dynamic_cast<C*>(child);
    if (!c || !out)
        return nullptr;
    Ptr<Entity::ZelNboAttrLogSa> existing = c->zelNboAttrLogSa(Ptr<NboAttrLog::Out const>(out));
    Ptr<ChildSa> sa(dynamic_cast<ChildSa*>(existing.ptr()));
    if (sa) {
        if ((sa->flags() & mask) != (flags & mask))
            sa->notificationFlagsIs(flags);
        if (sa->flag(StreamAdapter::kReuseQuietFlag))
            return sa;
    }
    bool const fresh = !sa;
    if (fresh) {
        sa = new ChildSa(flags, c, number, out, entry);
        sa->hasNotificationActiveIs(true);
        sa->zelOnInit();
    }
    bool const withName = !(R::traits & AttrListTraits::namedFromKey);
    // The child's state when it is small enough to go with it and begins no
    // transfer, else the mark that its state follows apart, in the state record
    // its flush opens with (and nothing of it is reset here). A transfer is
    // begun only where the entity's flush sends it next: begun with every
    // announcement, the transfers of a large tree would all be open at once.
    bool inline_ = false;
    if (state) {
        sa->zelStateWrite(*state);
        inline_ = !state->begins &&
                  state->bytes.size() <=
                      std::min<std::size_t>(NboAttrLog::kStateInlineMax, out->maxMessageSize() / 2);
        if (!inline_)
            *state = {};
    }
    bool const ok = recordWrite([&] {
        out->nextHeaderIs(header(this->entityId(), R::id, 0, NboAttrLog::kOpInstantiate));
        *out << Token::payloadStart;
        agentArgsWrite(*out, *c, withName);
        out->varintPut(NboAttrLog::childIdDelta(this->entityId(), sa->entityId()));
        out->varintPut(inline_ ? std::uint64_t{state->count} + 1 : NboAttrLog::kChildStateApart);
        if (inline_)
            out->bytesPut(state->bytes);
        *out << Token::payloadEnd;
    });
    if (inlined)
        *inlined = ok && inline_;
    // An agent the peer has not been told of writes nothing: one made here
    // goes again, and the child is announced by a new one later.
    if (ok)
        return sa;
    if (fresh)
        sa->doRemountSelf(nullptr);
    return nullptr;
}

// Takes the child's agent off its output and returns it, or null if there was none. The local Ptr
// holds it throughout the remount.
template <class Self, class T, class Base>
Ptr<Entity::ZelNboAttrLogSa> AgentOf<Self, T, Base>::zelChildAgentDel(AttributeId id,
                                                                      Entity const* child) {
    Ptr<Entity::ZelNboAttrLogSa> sa = zelChildAgent(id, child);
    if (sa)
        sa->doRemountSelf(nullptr);
    return sa;
}

// ---- the flush

template <class Self, class T, class Base>
template <std::size_t I>
AttributeId AgentOf<Self, T, Base>::flushRow(FlowOut* fo, bool& completed) {
    using R = RowAt<I>;
    // Called whatever the bit says, since a collection that was sent whole can still have dirty
    // keys.
    if constexpr (R::isCollection) {
        completed = collectionSerialize<I>();
    } else if constexpr (R::kind == AgentRowKind::string) {
        // A parked rest has to go on even if the bit is clear. When neither holds, completed keeps
        // the caller's true.
        if (fo->valueIterAttr() == R::id || fo->bit(I)) {
            completed = stringSerialize<I>();
            if (FlowOut* f = flow())
                f->bitIs(I, !completed);
        }
    } else if (fo->bit(I)) {
        valueChanged<I>();
        // valueChanged has no result, so the bit tells whether the value went out. Without a
        // flow-out nothing can be waiting.
        completed = !flow() || !flow()->bit(I);
    }
    return R::id;
}

template <class Self, class T, class Base>
AttributeId AgentOf<Self, T, Base>::handleAttrFlowOut(AttributeId start) {
    FlowOut* fo = flow();
    typename Entity::ZelNboAttrLogSa::HandlingScheduledFlowOutAnchor anchor(this, fo != nullptr);
    if (this->zelOrphanPending()) {
        if (!writeOrphan())
            return start;
        this->zelOrphanPendingIs(false);
    }
    if (fo) {
        fo->zelDataBitsIs(fo->zelDataBits() & ~NboAttrLog::FlowOut::kDataBitStopped);
        // Collection transfers cut short: their abort markers first (an
        // iterator of the map only when there is one).
        while (fo->pendingAbort().count() != 0) {
            typename NboAttrLog::FlowOut::PendingAbortMap::IteratorConst it(&fo->pendingAbort());
            AttributeId const attr = it.key();
            if (!recordWrite([&] {
                    this->sendTransactionMarker(attr, StreamAdapter::attrTransactionAbort, 0);
                }))
                return start;
            fo->pendingAbortDel(attr);
        }
        // A full send opens with the entity's state record; one that cannot
        // be a single record is sent one record per attribute.
        if (fo->stateDue() && !(fo->zelDataBits() & NboAttrLog::FlowOut::kDataBitDirtyKeysOnly)) {
            if (this->zelStateRecordWrite() == TableAgent::StateSent::waiting)
                return start;
            fo->stateDueIs(false);
            if (!this->continueFlowOut())
                return start;
        }
    }
    std::size_t i;
    if (kRows == 0 || static_cast<std::uint32_t>(start) < static_cast<std::uint32_t>(firstId())) {
        AttributeId const r = Base::handleAttrFlowOut(start);
        if (r != 0 || kRows == 0)
            return r;
        if (!this->continueFlowOut())
            return firstId();
        i = 0;
    } else {
        i = rowIndex(start);
        if (i == kRows)
            return 0;
    }
    if (!fo)
        return 0;
    static constexpr auto kIds = []<std::size_t... J>(std::index_sequence<J...>) {
        return std::array<AttributeId, kRows + 1>{RowAt<J>::id..., 0};
    }
    (std::make_index_sequence<kRows>{});
    for (; i < kRows; ++i) {
        fo->attrIdIs(kIds[i]);
        bool completed = true;
        bool resumable = false;
        [&]<std::size_t... J>(std::index_sequence<J...>) {
            ((J == i
                  ? (flushRow<J>(fo, completed),
                     resumable = RowAt<J>::isCollection || RowAt<J>::kind == AgentRowKind::string,
                     0)
                  : 0),
             ...);
        }
        (std::make_index_sequence<kRows>{});
        if (fo->isStopped())
            return kIds[i];
        if (this->continueFlowOut())
            continue;
        if (!completed)
            return kIds[i];
        if (resumable)
            return i + 1 < kRows && fo->hasDirtyAttributes() ? kIds[i + 1] : 0;
        return i + 1 < kRows ? kIds[i + 1] : 0;
    }
    return 0;
}

// ---- the state record, writer

template <class Self, class T, class Base>
template <std::size_t I>
constexpr NboAttrLog::StateItemKind AgentOf<Self, T, Base>::stateKind() {
    using R = RowAt<I>;
    using K = NboAttrLog::StateItemKind;
    if constexpr (R::isCollection) {
        return K::apart;
    } else if constexpr (R::kind == AgentRowKind::nondestructing) {
        return K::one;
    } else if constexpr (R::kind == AgentRowKind::reference) {
        return K::eight;
    } else if constexpr (R::kind == AgentRowKind::string) {
        return K::bytes;
    } else {
        constexpr std::uint32_t n = AttrLogItem<typename R::V>::bytes;
        static_assert(n == 1 || n == 2 || n == 4 || n == 8, "a scalar of a fixed width");
        return n == 1 ? K::one : n == 2 ? K::two : n == 4 ? K::four : K::eight;
    }
}

template <class Self, class T, class Base>
void AgentOf<Self, T, Base>::zelStateWrite(typename TableAgent::StateOut& w) {
    Base::zelStateWrite(w);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (stateWriteRow<I>(w), ...);
    }
    (std::make_index_sequence<kRows>{});
}

template <class Self, class T, class Base>
template <std::size_t I>
void AgentOf<Self, T, Base>::stateWriteRow(typename TableAgent::StateOut& w) {
    using R = RowAt<I>;
    using K = NboAttrLog::StateItemKind;
    T* const e = entity();
    if (!e)
        return;
    auto put = [&](auto&& fill, std::size_t n) {
        w.key(R::id, stateKind<I>());
        std::size_t const at = w.bytes.size();
        w.bytes.resize(at + n);
        fill(w.bytes.data() + at);
    };
    if constexpr (R::isCollection) {
        if (((*e).*R::mapOf)().count() != 0) {
            w.key(R::id, K::apart);
            w.begins = true;
        }
    } else if constexpr (R::kind == AgentRowKind::nondestructing) {
        if (e->isNondestructing())
            put([](std::uint8_t* p) { *p = 1; }, 1);
    } else if constexpr (R::kind == AgentRowKind::reference) {
        auto const target = (e->*R::get)();
        if (!target)
            return;
        try {
            std::uint64_t const id =
                target->entityId(this->nboAttrLogOut(), false, true, true).value();
            put([&](std::uint8_t* p) { NboAttrLog::be64Put(p, id); }, 8);
        } catch (EntityIdUnavailableException const&) {
            // Its target is not known on this output yet: it follows when it is.
            w.key(R::id, K::apart);
        }
    } else if constexpr (R::kind == AgentRowKind::string) {
        FlowOut* const fo = flow();
        String8 const v = (e->*R::get)();
        if (fo && fo->valueIterAttr() == R::id) {
            w.key(R::id, K::apart);  // part of it is out already: the rest follows
        } else if (v.size() > NboAttrLog::kStateStringMax) {
            w.key(R::id, K::apart);
        } else if (!v.empty()) {
            std::uint8_t head[8];
            std::size_t const h = NboAttrLog::varintPut(head, v.size()) - head;
            put(
                [&](std::uint8_t* p) {
                    std::memcpy(p, head, h);
                    std::memcpy(p + h, v.data(), v.size());
                },
                h + v.size());
        }
    } else {
        using Item = AttrLogItem<typename R::V>;
        auto const v = (e->*R::get)();
        if (!(v == typename R::V{}))
            put([&](std::uint8_t* p) { Item::put(p, v); }, Item::bytes);
    }
}

template <class Self, class T, class Base>
void AgentOf<Self, T, Base>::zelStateSent(typename TableAgent::StateOut const& w) {
    Base::zelStateSent(w);
    FlowOut* const fo = flow();
    if (!fo)
        return;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (stateSentRow<I>(fo, w), ...);
    }
    (std::make_index_sequence<kRows>{});
}

// What the flush has left to do of row I once the state record is out: a value
// named apart still goes; a collection transfers its elements after the begin
// the record made, or (empty) is synced already.
template <class Self, class T, class Base>
template <std::size_t I>
void AgentOf<Self, T, Base>::stateSentRow(FlowOut* fo, typename TableAgent::StateOut const& w) {
    using R = RowAt<I>;
    bool const apart = w.isApart(R::id);
    if constexpr (R::isCollection) {
        if (apart)
            fo->begunIs(I, true);
        else
            fo->bitIs(I, true);
    } else if (!apart) {
        fo->bitIs(I, false);
    }
}

// ---- by identifier, for the runtime

template <class Self, class T, class Base>
void AgentOf<Self, T, Base>::doNotification(AttributeId attr, void* key) {
    // A row's removal arrives as a negative identifier, and keySerialize finds the removal by
    // lookup. A value ignores a negative identifier, and a collection ignores a null key; both
    // still count as handled and don't go to the base level.
    bool const handled = withRow(attr < 0 ? -attr : attr, [&](auto i) {
        using R = RowAt<i>;
        if constexpr (R::isCollection) {
            if (key)
                keySerialize<i>(*static_cast<typename R::Key const*>(key));
        } else if (attr > 0) {
            valueChanged<i>();
        }
    });
    if (!handled)
        Base::doNotification(attr, key);
}

// ---- announcing, remounting

template <class Self, class T, class Base>
template <std::size_t I>
void AgentOf<Self, T, Base>::announceChildren(bool perKeyOnly) {
    // Collections of plain values are skipped here. The result can be dropped, because what didn't
    // go is noted in the flow-out.
    if constexpr (RowAt<I>::ofChildren)
        collectionSerialize<I>(perKeyOnly);
}

template <class Self, class T, class Base>
void AgentOf<Self, T, Base>::zelInstantiateSerialize() {
    // The base level's collections are announced before those of this level.
    Base::zelInstantiateSerialize();
    // Without a flow-out every collection is announced key by key: the first
    // key sent makes a flow-out with nothing pending, which must not make the
    // later collections look sent already.
    bool const perKeyOnly = flow() == nullptr;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (announceChildren<I>(perKeyOnly), ...);
    }
    (std::make_index_sequence<kRows>{});
}

// The orphan record: the entity's type names (most derived first), its
// constructor arguments, its identifier. True when it went out.
template <class Self, class T, class Base>
bool AgentOf<Self, T, Base>::writeOrphan() {
    using namespace agent_detail;
    Ptr<NboAttrLog::Out> const out = this->nboAttrLogOut();
    T* const e = entity();
    if (!out || !e)
        return false;
    return recordWrite([&] {
        // The record is addressed to the connection, as the peer doesn't know the entity yet and
        // no parent's collection introduces it.
        out->nextHeaderIs(header(EntityId::connection(), NboAttrLog::kAttrOrphan, 0));
        *out << Token::payloadStart;
        out->currentPayloadSectionIs(1);
        // Entity's own type is left out: a Leaf derived from Mid, derived from Entity, sends Leaf
        // and then Mid.
        for (ZelType const* t = e->fwkType(); t && t != Entity::_fwkType(); t = t->baseType())
            *out << TypeId(t->fullName());
        out->currentPayloadSectionIs(3);
        // The name is included, since no collection key is there to supply it.
        agentArgsWrite(*out, *e, true);
        out->currentPayloadSectionIs(4);
        *out << this->entityId() << Token::payloadEnd;
    });
}

// Without room the orphan record waits in the flow-out: the flush writes it
// first, so that nothing of the entity reaches the peer before it.
template <class Self, class T, class Base>
void AgentOf<Self, T, Base>::doSerializeOrphan() {
    this->zelOrphanPendingIs(!writeOrphan());
    this->doThis();
}

template <class Self, class T, class Base>
template <std::size_t I>
void AgentOf<Self, T, Base>::detachChildren() {
    using R = RowAt<I>;
    if constexpr (R::ofChildren) {
        using It = typename R::Map::IteratorConst;
        // An element without a child, or a child without an agent on this output, passes through
        // without effect.
        for (It it(&((*entity()).*R::mapOf)()); it; it.advance())
            zelChildAgentDel(R::id, agent_detail::childOf<typename R::V>(it.ptr()));
    }
}

template <class Self, class T, class Base>
void AgentOf<Self, T, Base>::doRemountSelf(Ptr<NboAttrLog::Out> const& out) {
    // The children's agents are found on the old output: detach them first.
    // An agent without one has none there (they left with it); a lookup on no
    // output would find the agents of another connection.
    if (entity() && this->nboAttrLogOut() && out != this->nboAttrLogOut()) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (detachChildren<I>(), ...);
        }
        (std::make_index_sequence<kRows>{});
    }
    // The base call comes last, because the lookups above need the agent to be on its old output
    // still.
    Base::doRemountSelf(out);
}

template <class Self, class T, class Base>
template <std::size_t I>
void AgentOf<Self, T, Base>::freeRowResyncState(FlowOut* fo) {
    using R = RowAt<I>;
    // The bookmark and the parked iterator are single fields shared by the rows, so just the row
    // being worked on may clear them.
    if (fo->attrId() != R::id)
        return;
    if constexpr (R::isCollection)
        fo->bookmarkIs(nullptr);
    if constexpr (R::kind == AgentRowKind::string)
        fo->valueIterIs(nullptr, 0);
}

template <class Self, class T, class Base>
void AgentOf<Self, T, Base>::freeResyncState(Ptr<NboAttrLog::FlowOut> const& flowOut) {
    auto* fo = dynamic_cast<FlowOut*>(flowOut.ptr());
    // A flow-out of another class, or a current attribute that is no row of this level, is left to
    // the base level.
    if (!fo || rowIndex(fo->attrId()) == kRows) {
        Base::freeResyncState(flowOut);
        return;
    }
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (freeRowResyncState<I>(fo), ...);
    }
    (std::make_index_sequence<kRows>{});
}

}  // namespace Zel
