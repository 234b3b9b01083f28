// The inbound members of Zel::AgentOf (runtime/attrlog/Agent.h): records from
// the peer applied to the agent's entity through its typed mutators (apply
// mode), or answered with the entity's current value (re-send mode). Included
// with runtime/attrlog/AgentImpl.h where an agent class is instantiated.
//
// Every reader looks only at the bytes of its record and reads the whole
// payload before the first mutator runs, so that a rejected record (an
// exception: the demultiplexer rejects the record and goes on) changes
// nothing. The rules:
//   - a value: read, then its mutator (apply) or its reaction (re-send);
//     an enumeration value it does not name is counted on the demultiplexer
//     and rejects the record;
//   - a reference to an entity that has not arrived is not cleared: it waits
//     for the entity and is set when it is registered;
//   - a string: pieces assembled in the entity's flow-in, applied when whole;
//   - a collection of values: the set or the removal of one key; a new key
//     past Settings::maxCollectionElements rejects the record (children too);
//   - a child: the creating mutator with the arguments read, the child taking
//     the identifier the record carries (or, when it exists with other
//     arguments or is bound here under another identifier, removed and made
//     again); the identifier is checked before anything is made: one that is
//     reserved, or bound to another entity, rejects the record;
//   - transaction markers: a begin marks every element of the collection, a
//     record of an element clears its mark, an end removes what is still
//     marked; an end that closes no transaction removes nothing.
#pragma once

#include <algorithm>

#include "runtime/attrlog/AgentImpl.h"

namespace Zel {

namespace agent_detail {

// The key of a child from its stream arguments: its name, or (a child named
// from its key) the one argument of the key's type.
template <class Key, class Tuple>
Key keyOfArgs(Tuple const& args) {
    if constexpr (std::is_same_v<std::tuple_element_t<0, Tuple>, Key>) {
        return std::get<0>(args);
    } else {
        return std::get<Key>(args);
    }
}

// The demultiplexer of an agent's connection, or null, without taking a
// reference: for a reader that is done with it before the record's mutator
// runs (the dispatch holds the demultiplexer while it hands the record over).
inline NboAttrLog::Demuxer* readerDemuxer(StreamAdapter const& agent) noexcept {
    NboAttrLog::Out const* out = agent.nboAttrLogOut().ptr();
    return out ? out->demuxer() : nullptr;
}

// A record that would add key to map: refused past
// Settings::maxCollectionElements, before anything changes. A key the map
// holds already is a change of one element and always taken.
template <class Map, class Key>
void collectionRoomCheck(NboAttrLog::Demuxer const* d, Map const& map, Key const& key) {
    if (d && !map[key])
        d->settings().collectionElementsCheck(std::uint64_t{map.count()} + 1);
}

// The deletion marks of a collection re-sent whole.
template <class K>
class KeyMarks final : public TableAgent::Marks {
public:
    DirtyKeys<K> keys;
    bool open = false;
};

}  // namespace agent_detail

template <class Self, class T, class Base>
bool AgentOf<Self, T, Base>::zelWrappable(AttributeId attr) const {
    bool mine = false;
    withRow(attr < 0 ? -attr : attr, [&](auto i) { mine = RowAt<i>::ofChildren; });
    return mine || Base::zelWrappable(attr);
}

template <class Self, class T, class Base>
bool AgentOf<Self, T, Base>::zelHasWrapper() const {
    bool any = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        any = (RowAt<I>::ofChildren || ...);
    }
    (std::make_index_sequence<kRows>{});
    return any || Base::zelHasWrapper();
}

template <class Self, class T, class Base>
void AgentOf<Self, T, Base>::zelDeserialize(AttributeId attr, std::uint32_t length,
                                            NboAttrLog::In& in, bool apply) {
    if (attr == NboAttrLog::kAttrEntityState) {
        // Applied whole; asked for, it has nothing to answer.
        if (apply)
            this->zelStateRecordRead(in);
        else
            this->doBaseZelNboAttrLogSaMsg(attr, {}, length, nullptr);
        return;
    }
    AttributeId const id = attr < 0 ? -attr : attr;
    bool const handled = withRow(id, [&](auto i) {
        using R = RowAt<i>;
        if constexpr (R::kind == AgentRowKind::string) {
            if (attr > 0)
                readString<i>(length, in, apply);
            else
                this->doBaseZelNboAttrLogSaMsg(attr, {}, length, nullptr);
        } else if constexpr (!R::isCollection) {
            if (attr > 0)
                readValue<i>(attr, length, in, apply);
            else
                this->doBaseZelNboAttrLogSaMsg(attr, {}, length, nullptr);
        } else if constexpr (R::ofChildren) {
            if (attr > 0)
                readChildAdd<i>(in, apply);
            else
                readKeyed<i>(attr, in, apply);
        } else {
            readKeyed<i>(attr, in, apply);
        }
    });
    if (!handled)
        Base::zelDeserialize(attr, length, in, apply);
}

template <class Self, class T, class Base>
template <std::size_t I>
void AgentOf<Self, T, Base>::readValue(AttributeId attr, std::uint32_t, NboAttrLog::In& in,
                                       bool apply) {
    using R = RowAt<I>;
    NboAttrLog::Demuxer* const d = agent_detail::readerDemuxer(*this);
    T* const e = entity();
    if constexpr (R::kind == AgentRowKind::nondestructing) {
        bool const v = in.nextbool();
        if (apply)
            e->isNondestructingIs(v);
        else
            valueChanged<I>();
    } else if constexpr (R::kind == AgentRowKind::reference) {
        using P = typename R::V;
        using Target =
            std::remove_const_t<std::remove_pointer_t<decltype(std::declval<P>().ptr())>>;
        Ptr<Target> target = in.template nextEntity<Target>();
        EntityId const unresolved = in.unresolvedEntityId();
        if (auto* entry = this->msgChannelZelEntry())
            entry->modeIs(MsgChannel::Constrainer::ZelEntry::kModeUpdated);
        if (!apply) {
            valueChanged<I>();
            return;
        }
        if (!unresolved.isNull() && d) {
            // Not arrived yet: the reference waits for it, and is not cleared.
            d->entityAwaitedIs(unresolved, this, attr);
            this->zelPendingReferenceIs(attr, unresolved);
            return;
        }
        if (d)
            d->entityAwaitedIs(EntityId(), this, attr);
        this->zelPendingReferenceIs(attr, EntityId());
        (e->*R::set)(P(target));
    } else {
        auto const v = AttrLogItem<typename R::V>::read(in, d);
        if (apply)
            (e->*R::set)(v);
        else
            valueChanged<I>();
    }
}

template <class Self, class T, class Base>
void AgentOf<Self, T, Base>::zelEntityArrived(AttributeId attr, EntityId id) {
    bool const handled = withRow(attr, [&](auto i) {
        if constexpr (RowAt<i>::kind == AgentRowKind::reference)
            referenceArrived<i>(id);
    });
    if (!handled)
        Base::zelEntityArrived(attr, id);
}

template <class Self, class T, class Base>
template <std::size_t I>
void AgentOf<Self, T, Base>::referenceArrived(EntityId id) {
    using R = RowAt<I>;
    using P = typename R::V;
    using Target = std::remove_const_t<std::remove_pointer_t<decltype(std::declval<P>().ptr())>>;
    if (this->zelPendingReference(R::id) != id)
        return;  // a later record set the reference meanwhile
    this->zelPendingReferenceIs(R::id, EntityId());
    Ptr<NboAttrLog::Demuxer> const d = this->streamDemuxer();
    Ptr<Entity> const found = d ? d->entity(id) : nullptr;
    auto* target = dynamic_cast<Target*>(found.ptr());
    if (!target)
        return;
    typename Entity::ZelNboAttrLogSa::IsActiveAnchor active(this);
    (entity()->*R::set)(P(target));
}

template <class Self, class T, class Base>
template <std::size_t I>
void AgentOf<Self, T, Base>::readString(std::uint32_t length, NboAttrLog::In& in, bool apply) {
    using R = RowAt<I>;
    if (auto* entry = this->msgChannelZelEntry())
        entry->modeIs(MsgChannel::Constrainer::ZelEntry::kModeUpdated);
    if (!apply) {
        stringSerialize<I>();
        return;
    }
    NboAttrLog::Demuxer* const d = agent_detail::readerDemuxer(*this);
    NboAttrLog::FlowIn* fi = d ? d->flowIn(this->entityId()) : nullptr;
    // The flow-in's string when it is this attribute's; a piece of any other
    // string is read on its own first, so that a refused piece leaves the
    // string in progress as it was. The flow-in holds one string: another
    // that arrives in pieces takes its place, one that arrives whole needs no
    // place and leaves it (a sender finishes a string it sent in part after
    // other attributes of the entity, where it stopped).
    bool const own = fi && fi->iter() && fi->aid() == R::id;
    StringPieceIterator local;
    StringPieceIterator* it =
        own ? zelFlowInIterator<StringPieceIterator>(fi, R::id, false) : &local;
    if (length != 0) {
        ConnectionInSizeAnchor bound(in, length);
        in >> *it;
    }
    if (it->moreExpected() && it->started()) {
        if (!own && d) {
            Ptr<NboAttrLog::FlowIn> held =
                fi ? Ptr<NboAttrLog::FlowIn>(fi) : d->flowInIs(this->entityId());
            zelFlowInIteratorDel<StringPieceIterator>(held.ptr(), R::id);
            zelFlowInIteratorIs(held.ptr(), R::id, *it);
        }
        return;
    }
    String8 const value = it->started() ? it->string() : String8();
    if (fi && (own || !fi->iter())) {
        zelFlowInIteratorDel<StringPieceIterator>(fi, R::id);
        if (!fi->handlingTransaction())
            d->flowInDel(this->entityId());
    }
    (entity()->*R::set)(value);
}

template <class Self, class T, class Base>
template <std::size_t I>
void AgentOf<Self, T, Base>::readKeyed(AttributeId attr, NboAttrLog::In& in, bool apply) {
    using R = RowAt<I>;
    using Key = typename R::Key;
    NboAttrLog::Demuxer* const d = agent_detail::readerDemuxer(*this);
    T* const e = entity();
    if (attr < 0) {
        Key const key = AttrLogItem<Key>::read(in, d);
        if (apply)
            (e->*R::del)(key);
        else
            keySerialize<I>(key);
        return;
    }
    if constexpr (!R::ofChildren) {
        Key key{};
        typename R::V value{};
        if constexpr (R::keyedSet) {
            key = AttrLogItem<Key>::read(in, d);
            value = AttrLogItem<typename R::V>::read(in, d);
        } else {
            value = AttrLogItem<typename R::V>::read(in, d);
            key = value.id();
        }
        if (!apply) {
            keySerialize<I>(key);
            return;
        }
        agent_detail::collectionRoomCheck(d, ((*e).*R::mapOf)(), key);
        if constexpr (R::keyedSet)
            (e->*R::is)(key, value);
        else
            (e->*R::is)(value);
        // Re-sent: a transaction in progress keeps it.
        if (auto* marks = static_cast<agent_detail::KeyMarks<Key>*>(this->zelMarks(R::id)))
            marks->keys.keyDel(key);
    }
}

template <class Self, class T, class Base>
template <std::size_t I>
void AgentOf<Self, T, Base>::readChildAdd(NboAttrLog::In& in, bool apply) {
    using R = RowAt<I>;
    using C = typename R::V;
    using Key = typename R::Key;
    constexpr bool withName = !(R::traits & AttrListTraits::namedFromKey);
    // Held: it is used again after the creating mutator has run.
    Ptr<NboAttrLog::Demuxer> const d(agent_detail::readerDemuxer(*this));
    auto const args = agentArgsRead<C, withName>(in, d.ptr());
    // An extension wrapper that announced the record's length: what a newer
    // peer added after the arguments is passed over.
    TableAgent::Wrapper const& w = this->zelWrapper();
    if (w.present && w.recordLength != 0) {
        std::size_t const read = in.readPosition().offset - w.start.offset;
        if (w.recordLength < read)
            in.formatError("an extension wrapper's record length ends inside the record");
        in.nextBytes(w.recordLength - read);
    }
    Key const key = agent_detail::keyOfArgs<Key>(args);
    T* const e = entity();
    if (!apply) {
        keySerialize<I>(key);
        return;
    }
    // The child's identifier ends the record; it is only looked at here, and
    // taken by the reaction that binds the child's agent.
    auto const at = in.readPosition();
    EntityId const id = in.nextChildEntityId(this->entityId());
    // The child's state after its identifier: its items, or the mark that it
    // follows apart. Read and checked here, before anything is made.
    std::optional<typename TableAgent::StateIn> state;
    std::uint64_t const n = in.nextVarint();
    if (n != NboAttrLog::kChildStateApart)
        state = TableAgent::zelStateParse(in, n - 1, &C::ZelNboAttrLogSa::stateCheckOf, d.ptr());
    else if (in.remaining() != 0)
        in.formatError("bytes after a child's state that follows apart");
    auto const end = in.readPosition();
    in.readPositionIs(at);
    auto const* element = ((*e).*R::mapOf)()[key];
    C* existing = agent_detail::childOf<C>(element);
    agent_detail::collectionRoomCheck(d.ptr(), ((*e).*R::mapOf)(), key);
    if (d && !existing)
        d->peerEntityRoomCheck();
    // A state that begins a transfer of the child, or holds a value of it
    // apart, may need the child's flow-in.
    if (d && state && std::any_of(state->items.begin(), state->items.end(), [](auto const& item) {
            return item.kind == NboAttrLog::StateItemKind::apart;
        }))
        d->flowInRoomCheck(id);
    if (d) {
        StreamAdapter const* const boundAgent = d->reactor(id);
        Entity const* const bound = boundAgent ? boundAgent->notifierEntity() : nullptr;
        if (bound && bound != existing)
            in.formatError("a child's identifier " + valueToStrep(id) +
                           " is bound to another entity");
    }
    // The sender's entity is the one its identifier names on this connection:
    // a child bound here under another identifier was removed there and a new
    // one made under its key (the removal and the new child arrive as this one
    // record when they waited together), so it is made again, not found.
    bool const replaced = existing && d && [&] {
        Ptr<Entity::ZelNboAttrLogSa> const sa = childAgent<I>(existing);
        return sa && sa->entityId() != id && d->reactor(sa->entityId()) == sa.ptr();
    }();
    auto create = [&] {
        return std::apply([&](auto const&... a) { return Ptr<C>((e->*R::is)(a...)); }, args);
    };
    Ptr<C> child;
    if (!replaced) {
        Expect scope(ExceptionIds::kNameInUse);
        try {
            MsgChannel::DeserializingEidAnchor anchor(id, e);
            child = create();
        } catch (NameInUseException const&) {
            child = nullptr;
        }
    }
    if (child && !agentArgsEqual<C, withName>(*child, args)) {
        // A mutator that hands back the element it holds under the key,
        // whatever the arguments: that element is not the sender's.
        child = nullptr;
    }
    if (!child) {
        // The key exists with other arguments, or holds a child the sender has
        // replaced: the old child goes, a new one is made in its place. The old
        // child leaves this connection first, its
        // tree with it, so that its identifier is free for the new one even
        // while something else still holds the old.
        if (existing)
            zelChildAgentDel(R::id, existing);
        (e->*R::del)(key);
        this->flagIs(StreamAdapter::kActiveFlag, true);
        child = create();
    } else if (this->flag(StreamAdapter::kActiveFlag)) {
        // The child existed with equal arguments: nothing was made, nobody
        // notified; bind its agent to the record's identifier.
        if (d)
            d->checkEphemeralEntityDeletion(Ptr<Entity>(child.ptr()), id, true);
        keySerialize<I>(key);
    }
    if (auto* marks = static_cast<agent_detail::KeyMarks<Key>*>(this->zelMarks(R::id)))
        marks->keys.keyDel(key);
    if (auto* entry = this->msgChannelZelEntry())
        entry->modeIs(MsgChannel::Constrainer::ZelEntry::kModeUpdated);
    if (state) {
        // The child's agent on this connection takes its state: the records
        // after this one address it.
        Ptr<Entity::ZelNboAttrLogSa> const sa = childAgent<I>(child.ptr());
        if (auto* childSa = static_cast<typename C::ZelNboAttrLogSa*>(sa.ptr());
            childSa && childSa->entityId() == id) {
            childSa->zelStateApply(*state, in, true);
            childSa->zelStateApply(*state, in, false);
        }
    }
    in.readPositionIs(end);
}

// ---- the state record, reader

template <class Self, class T, class Base>
bool AgentOf<Self, T, Base>::stateCheckOf(AttributeId attr, NboAttrLog::StateItemKind kind,
                                          NboAttrLog::In& in, NboAttrLog::Demuxer* d) {
    bool const mine = withRow(attr, [&](auto i) { stateCheckRow<i>(kind, in, d); });
    return mine || Base::stateCheckOf(attr, kind, in, d);
}

template <class Self, class T, class Base>
template <std::size_t I>
void AgentOf<Self, T, Base>::stateCheckRow(NboAttrLog::StateItemKind kind, NboAttrLog::In& in,
                                           NboAttrLog::Demuxer* d) {
    using R = RowAt<I>;
    using K = NboAttrLog::StateItemKind;
    constexpr bool mayBeApart =
        R::isCollection || R::kind == AgentRowKind::reference || R::kind == AgentRowKind::string;
    if (kind == K::apart ? !mayBeApart : (R::isCollection || kind != stateKind<I>())) {
        in.formatError(
            format("a state item of attribute %d of kind %u", R::id, static_cast<unsigned>(kind)));
    }
    if (kind == K::apart)
        return;
    if constexpr (R::kind == AgentRowKind::nondestructing) {
        in.nextbool();
    } else if constexpr (R::kind == AgentRowKind::reference) {
        // A target of the wrong type is refused here, before anything is
        // applied; one that has not arrived is taken (it waits).
        using P = typename R::V;
        using Target =
            std::remove_const_t<std::remove_pointer_t<decltype(std::declval<P>().ptr())>>;
        in.template nextEntity<Target>();
    } else if constexpr (R::kind == AgentRowKind::string) {
        in.nextString();
    } else if constexpr (!R::isCollection) {
        AttrLogItem<typename R::V>::read(in, d);
    }
}

template <class Self, class T, class Base>
void AgentOf<Self, T, Base>::zelStateApply(typename TableAgent::StateIn const& r,
                                           NboAttrLog::In& in, bool begins) {
    Base::zelStateApply(r, in, begins);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (stateApplyRow<I>(r, in, begins), ...);
    }
    (std::make_index_sequence<kRows>{});
}

// Row I as the state record has it: the value it carries, left as it is when
// it follows apart, else its default; a collection it names begins its
// transfer, one it does not name is empty.
template <class Self, class T, class Base>
template <std::size_t I>
void AgentOf<Self, T, Base>::stateApplyRow(typename TableAgent::StateIn const& r,
                                           NboAttrLog::In& in, bool begins) {
    using R = RowAt<I>;
    using ActiveAnchor = typename Entity::ZelNboAttrLogSa::IsActiveAnchor;
    auto const* item = r.find(R::id);
    T* const e = entity();
    if constexpr (R::isCollection) {
        if (begins) {
            if (item)
                this->handleAttrTransaction(R::id, StreamAdapter::attrTransactionBegin, 0);
            return;
        }
        if (item)
            return;
        using It = typename R::Map::IteratorConst;
        std::vector<typename R::Key> gone;
        for (It it(&((*e).*R::mapOf)()); it; it.advance())
            gone.push_back(it.key());
        // A transfer of it still open ends here, as an abort ends one: the
        // flow-in it holds goes with its marks.
        if (this->zelMarks(R::id))
            this->handleAttrTransaction(R::id, StreamAdapter::attrTransactionAbort, 0);
        this->zelMarksIs(R::id, nullptr);
        for (auto const& key : gone) {
            ActiveAnchor active(this);
            (e->*R::del)(key);
        }
    } else {
        if (begins || (item && item->kind == NboAttrLog::StateItemKind::apart))
            return;
        ActiveAnchor active(this);
        if (item) {
            in.readPositionIs(item->at);
            ConnectionInSizeAnchor bound(in, item->size);
            if constexpr (R::kind == AgentRowKind::string)
                (e->*R::set)(in.nextString());
            else
                readValue<I>(R::id, item->size, in, true);
        } else if constexpr (R::kind == AgentRowKind::nondestructing) {
            e->isNondestructingIs(false);
        } else if constexpr (R::kind == AgentRowKind::reference) {
            if (NboAttrLog::Demuxer* d = agent_detail::readerDemuxer(*this))
                d->entityAwaitedIs(EntityId(), this, R::id);
            this->zelPendingReferenceIs(R::id, EntityId());
            (e->*R::set)(typename R::V());
        } else {
            (e->*R::set)(typename R::V{});
        }
    }
}

// ---- transactions

template <class Self, class T, class Base>
void AgentOf<Self, T, Base>::zelTransaction(AttributeId attr,
                                            StreamAdapter::AttrTransactionType type,
                                            std::uint32_t arg) {
    bool callBase = true;
    withRow(attr, [&](auto i) {
        using R = RowAt<i>;
        if constexpr (R::isCollection) {
            transaction<i>(type);
        } else if constexpr (R::kind == AgentRowKind::string) {
            // A string's marker: a flow-in of another attribute is left alone; a
            // string cut short by an abort or an end is dropped.
            Ptr<NboAttrLog::Demuxer> const d = this->streamDemuxer();
            NboAttrLog::FlowIn* fi = d ? d->flowIn(this->entityId()) : nullptr;
            if (fi && fi->aid() != attr) {
                callBase = false;
            } else if (fi && type != StreamAdapter::attrTransactionBegin) {
                zelFlowInIteratorDel<StringPieceIterator>(fi, attr);
                d->flowInDel(this->entityId());
            } else if (!fi && (this->flag(StreamAdapter::kSyncChangeFlag) ||
                               type != StreamAdapter::attrTransactionBegin)) {
                callBase = false;
            }
        }
    });
    if (callBase)
        Base::zelTransaction(attr, type, arg);
}

template <class Self, class T, class Base>
template <std::size_t I>
void AgentOf<Self, T, Base>::transaction(StreamAdapter::AttrTransactionType type) {
    using R = RowAt<I>;
    using Key = typename R::Key;
    using KeyMarks = agent_detail::KeyMarks<Key>;
    using It = typename R::Map::IteratorConst;
    T* const e = entity();
    auto const& map = ((*e).*R::mapOf)();
    // Children held by the collection itself are marked through their agents'
    // stale flag, which also keeps them from writing while the transfer lasts.
    constexpr bool staleFlag =
        R::ofChildren && std::is_base_of_v<typename R::V, typename R::Element>;
    auto childAgent = [&](typename R::Element const* element) -> StreamAdapter* {
        if constexpr (R::ofChildren) {
            Entity const* c = agent_detail::childOf<typename R::V>(element);
            return c ? c->zelNboAttrLogSa(Ptr<NboAttrLog::Out const>(this->nboAttrLogOut())).ptr()
                     : nullptr;
        } else {
            return nullptr;
        }
    };
    if (type == StreamAdapter::attrTransactionBegin) {
        auto fresh = std::make_unique<KeyMarks>();
        fresh->open = true;
        for (It it(&map); it; it.advance()) {
            fresh->keys.newKey(it.key(), true);
            if constexpr (staleFlag) {
                if (StreamAdapter* sa = childAgent(it.ptr()))
                    sa->flagIs(StreamAdapter::kStaleFlag, true);
            }
        }
        this->zelMarksIs(R::id, std::move(fresh));
        return;
    }
    auto* marks = static_cast<KeyMarks*>(this->zelMarks(R::id));
    if (type != StreamAdapter::attrTransactionEnd || !marks || !marks->open)
        return;  // an abort keeps the marks; an end that closes nothing removes nothing
    // Every element still marked goes, each with its removal notification; the
    // walk is over the marks taken at the begin, so it ends.
    std::vector<Key> gone;
    for (typename DirtyKeys<Key>::Map::IteratorConst k(&marks->keys.map()); k; k.advance())
        gone.push_back(k.key());
    this->zelMarksIs(R::id, nullptr);
    for (Key const& key : gone) {
        auto const* element = map[key];
        if (!element)
            continue;
        if constexpr (staleFlag) {
            StreamAdapter* sa = childAgent(element);
            if (sa && !sa->flag(StreamAdapter::kStaleFlag))
                continue;  // re-sent: its agent was bound anew
        }
        typename Entity::ZelNboAttrLogSa::IsActiveAnchor active(this);
        (e->*R::del)(key);
    }
}

}  // namespace Zel
