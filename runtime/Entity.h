// Entities, observers (notifiees) and the notification walk.
//
// OVERVIEW
//   A Zel::Entity is a named, reference-counted object that may sit in a parent's
//   collection and that keeps a list of registered observers. An observer is a
//   Zel::PtrInterface::NotifieeConst: it names one entity, its notifier, and, while
//   registered, stands in that entity's list and receives its callbacks.
//
// OWNERSHIP
//   1. The notifier's list holds no references. An observer lives as long as its
//      owner holds it; a registered observer leaves the list when it is destroyed.
//   2. An observer holds its notifier with a counted reference, unless it carries
//      the weak-reference mark (isWeakReferenceIs(true)). A weak observer never
//      dangles: when its notifier is destroyed the runtime clears the observer's
//      notifier (registered or not).
//   3. A child points to its parent without a count; the parent's collection
//      owns the child and clears the parent pointer when it lets the child go.
//
// THE OBSERVER LIST
//   Doubly linked through the observers, with head, tail, count and a version
//   that changes on every insertion and removal; an observer leaves in constant
//   time, so that an entity watched by many connections' agents lets each go
//   without a walk (so does one that holds the entity weakly, from the list of
//   weak holders). An observer whose reactor
//   (zelRawReactor()) is a stream adapter enters at the head, any other at the
//   tail: replication agents hear of a change before everyone else, the last
//   registered agent first; other observers in registration order.
//
// WARNING
//   Register an observer once it is fully constructed: the walk remembers, per
//   observer, which callback classes it belongs to.
//
// NOTIFICATION WALK (zelNotify)
//   1. With no observer, return before allocating anything.
//   2. Take a snapshot: the observers in list order, held inline for up to eight
//      observers, else in one block reserved to the count. The snapshot counts no
//      references: it is registered as a walk frame of this thread, and when the
//      last reference to an observer that the walk still has ahead (or is
//      calling) is dropped, the walk takes that reference over instead of letting
//      the observer go (PtrInterface's zero-reference step asks the frames).
//   3. For each entry: skip it if the walk holds the last reference (the observer
//      was dropped during this walk), releasing it; skip it if it is not of the
//      callback's class; otherwise call it. The whole walk runs inside one
//      expectation scope of 0 (as Zel::Expect(0)). An exception of any type is caught and reported
//      to that observer through onNotificationException(attribute id); the walk goes on.
//   Observers added during a walk are not called by it. An observer removed during
//   a walk whose owner still holds it is still called. An observer dropped during
//   its own callback is destroyed after the callback returns.
//
// Threads: not thread-safe; reference counts are atomic only when the switch is on.
#pragma once

#include <cassert>
#include <cstdint>
#include <typeinfo>
#include <vector>

#include "runtime/Exception.h"
#include "runtime/Ptr.h"
#include "runtime/String.h"

namespace Zel {

class Entity;
class EntityId;
namespace NboAttrLog {
class Out;
}  // namespace NboAttrLog

// An expectation scope: while it is open, Zel::Expect::current() names the class
// of exception (Zel::ExceptionIds) that the enclosing caller is prepared to
// handle, 0 for "none in particular". Scopes nest; each restores the previous
// identifier when it closes. Every observer callback runs inside Expect(0).
struct WalkFrame;

namespace entity_detail {
// The innermost expectation scope and notification walk of this thread. Inline
// scopes reach them directly: initial-exec, since the runtime library is always
// loaded with the program (never opened later), and constinit, so that no
// initialisation check comes with each use.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local ExceptionId tExpected;
[[gnu::tls_model("initial-exec")]] extern constinit thread_local WalkFrame* tWalks;
}  // namespace entity_detail

class Expect {
public:
    explicit Expect(ExceptionId id) noexcept : previous_(entity_detail::tExpected) {
        entity_detail::tExpected = id;
    }
    ~Expect() { entity_detail::tExpected = previous_; }
    Expect(Expect const&) = delete;
    Expect& operator=(Expect const&) = delete;
    static ExceptionId current() noexcept { return entity_detail::tExpected; }

private:
    ExceptionId previous_;
};

class PtrInterface::NotifieeConst : public PtrInterface {
public:
    // The observer's flags word. Its low 28 bits are the notification flags a
    // replication agent's makers set and its children inherit
    // (notificationBitMask); the agents give them their meanings
    // (runtime/attrlog/StreamAdapter.h).
    class Zel_BitSet {
    public:
        constexpr Zel_BitSet(std::uint32_t bits = 0) noexcept : bits_(bits) {}
        constexpr operator std::uint32_t() const noexcept { return bits_; }
        static constexpr std::uint32_t notificationBitMask() noexcept { return 0x0fffffffu; }

    private:
        std::uint32_t bits_;
    };

    NotifieeConst() noexcept;
    ~NotifieeConst() override;

    // Switching notification off remembers whether the observer was registered and
    // unregisters it; switching it on again registers it again if it was.
    void hasNotificationActiveIs(bool active) override;

    // The object that reacts to this observer's callbacks (an adapter answers
    // with the object it serves). Decides the observer's place in the list.
    virtual Ptr<NotifieeConst> zelReactor() const;
    virtual NotifieeConst* zelRawReactor() const;
    // True for replication state agents.
    virtual bool isStreamAdapter() const;
    virtual void isRegisteredNotifieeIs(bool registered);
    virtual void zel_bitSetIs(std::uint32_t bits);
    // The notifier's name; empty without a notifier.
    virtual String8 name() const;
    // Makes p (converted to the observer's entity class: null when it is not one)
    // the notifier, moving a registered observer from the old list to the new.
    virtual void notifierIs(Ptr<PtrInterface const> const& p);
    virtual void onNotificationException();
    // A callback of this observer threw; id is the attribute being notified.
    virtual void onNotificationException(AttributeId id);
    virtual void handleNotificationException(AttributeId id);
    virtual void handleNotificationException();
    // The notifier's reference count reached zero.
    virtual void onZeroReferences();

    Entity const* notifierEntity() const noexcept { return notifier_; }
    bool isRegisteredNotifiee() const noexcept { return registered_; }
    // Whether the observer stands in its notifier's list right now.
    bool isInNotifierList() const noexcept { return inList_; }
    std::uint32_t zel_bitSet() const noexcept { return bitSet_; }
    // Holds the notifier uncounted (weak) or counted.
    void isWeakReferenceIs(bool weak);
    NotifieeConst* zelNotifieeNext() const noexcept { return next_; }

    // This observer as an N, or null: a dynamic_cast whose last answer is kept,
    // since a walk asks every observer the same question for every change.
    template <class N>
    N* zelAs() noexcept {
        void const* const key = &typeid(N);
        if (castKey_ != key) {
            castResult_ = dynamic_cast<N*>(this);
            castKey_ = key;
        }
        return static_cast<N*>(castResult_);
    }

    // Number of exceptions reported to this observer so far, and the attribute of
    // the last one; kept by the default onNotificationException(id).
    std::uint32_t notificationExceptions() const noexcept { return exceptions_; }
    AttributeId lastExceptionAttribute() const noexcept { return lastExceptionId_; }

protected:
    // Steps 2 to 4 of notifierIs, for an already converted notifier.
    void zelNotifierIs(Entity const* notifier);
    // The same for a notifiee that has had no notifier yet and is neither
    // listed nor weak (a generic object being made): it only takes its
    // reference.
    void zelFirstNotifierIs(Entity const* notifier) noexcept;

private:
    friend class Entity;
    void enterList();
    void leaveList() noexcept;
    // Into and out of e's list of weak holders, in constant time.
    void weakEnter(Entity* e) noexcept;
    void weakLeave(Entity* e) noexcept;

    void const* castKey_ = nullptr;  // the class zelAs last converted to
    void* castResult_ = nullptr;
    Entity const* notifier_ = nullptr;
    NotifieeConst* next_ = nullptr;      // link in the notifier's observer list
    NotifieeConst* weakNext_ = nullptr;  // link in the notifier's list of weak holders
    std::uint32_t bitSet_ = 0;
    AttributeId lastExceptionId_ = 0;
    std::uint32_t exceptions_ = 0;
    bool registered_ = false;
    bool inList_ = false;
    bool savedRegistration_ = false;
    // The back links, used only to leave a list: after what a walk reads.
    NotifieeConst* prev_ = nullptr;
    NotifieeConst* weakPrev_ = nullptr;
};

// A notification walk in progress (see NOTIFICATION WALK). Frames of one thread
// form a stack; zelWalkRetain(o) is what the zero-reference step of o asks.
struct WalkFrame {
    PtrInterface::NotifieeConst** entries;  // low bit set: the walk holds a reference
    std::uint32_t size;
    ExceptionId expected;  // the expectation scope around the walk, restored by pop
    WalkFrame* outer;
};
// Push also opens the walk's expectation scope (Expect(0)); pop closes it.
inline void zelWalkFramePush(WalkFrame& frame) noexcept {
    frame.outer = entity_detail::tWalks;
    entity_detail::tWalks = &frame;
    frame.expected = entity_detail::tExpected;
    entity_detail::tExpected = 0;
}
inline void zelWalkFramePop(WalkFrame& frame) noexcept {
    entity_detail::tWalks = frame.outer;
    entity_detail::tExpected = frame.expected;
}
// True when a walk of this thread still has o ahead of it or is calling it: each
// such walk then holds a reference of its own to o.
bool zelWalkRetain(PtrInterface const* o) noexcept;
// The references to o that walks of this thread hold (nested walks of one
// notifier may each hold one).
std::uint32_t zelWalkHolds(PtrInterface const* o) noexcept;

class Entity : public PtrInterface {
public:
    class NotifieeConst;
    // The runtime's base of replication state agents (runtime/attrlog/StreamAdapter.h).
    class ZelNboAttrLogSa;

    explicit Entity(Name const& name);
    ~Entity() override;

    // The type object "Zel::Entity" (runtime/Type.h).
    static ZelType const* _fwkType();
    ZelType const* fwkType() const override;

    // Notifies onZeroReferences() to every observer (attribute 5 on failure).
    void zeroReferencesIs(bool flag) override;
    // Checks the observer list: count, tail and links agree.
    std::uint32_t zelAuditErrors() const override;

    Name const& name() const noexcept { return name_; }
    virtual Entity const* parent() const;
    virtual Entity* parent();
    virtual void parentIs(Entity* parent);
    virtual AttributeId parentAttrId() const;
    virtual void parentAttrIdIs(AttributeId id);
    // The text form of a reference to this entity (runtime/EntityRef.h):
    // "/root/child/..." with each name percent-encoded. Under a parent whose type
    // has several child collections, the child's name is preceded by its
    // collection's ("/dir/sw0/pin/7", "/dir/sw0/bridge/7"), so that the path names
    // exactly one entity. fullName() is the same unencoded and without collection
    // names, for reading only.
    virtual String8 uriPath() const;
    virtual String8 fullName() const;
    // The name of the attribute of that identifier as the entity's type object
    // describes it ("zeroReferences" for 5, which has no attribute); empty when
    // the type has none of that identifier (or is not described yet).
    virtual String8 attributeString(AttributeId id) const;
    // The child of that name in any of the entity's child collections, or null.
    // Where children of several collections may share a name, the first found.
    virtual Entity* zelChild(Name const& name) const;
    // The child of that name in the child collection `collection`, or null. The
    // runtime's version keeps zelChild(name) when that child is held by
    // `collection`; an entity whose collections may share names overrides it.
    virtual Entity* zelChild(AttributeId collection, Name const& name) const;
    static char const* zelTypeName() noexcept { return "Zel::Entity"; }

    std::uint32_t notifieeCount() const noexcept { return count_; }
    // Changes with every change of the observer list (31 bits, wrapping).
    std::uint32_t notifieeVersion() const noexcept { return version_; }

    // Entities bound to an identifier a peer gave them (made from its
    // records) and alive in this process, whatever connection made them: what
    // NboAttrLog::Settings::maxEntities bounds, since they outlive their
    // connection. Counted once per entity, from zelPeerMadeIs to its end.
    static std::uint64_t peerMadeCount() noexcept;
    bool zelPeerMade() const noexcept { return peerMade_; }
    void zelPeerMadeIs() const noexcept;
    PtrInterface::NotifieeConst* notifieeHead() const noexcept { return head_; }

    // ---- Replication (defined with the attribute log, runtime/attrlog/).
    // The agent bound to out's connection: the one its demultiplexer has
    // registered for this entity, found by one probe of the demultiplexer's
    // index by entity, however many connections the entity has agents on
    // (an output without a demultiplexer: the agent on that output object,
    // among the stream adapters at the head of the observer list; a null out:
    // the first one registered on a connected connection). Null when there
    // is none, or when that agent no longer hears the entity. The const form
    // calls the other.
    virtual Ptr<ZelNboAttrLogSa> zelNboAttrLogSa(Ptr<NboAttrLog::Out const> const& out) const;
    // Whether the entity's type replicates: false here.
    virtual bool zelHasAttrLogInterface() const;
    virtual Ptr<ZelNboAttrLogSa> zelNboAttrLogSa(Ptr<NboAttrLog::Out const> const& out);
    // Another agent of this entity on the same message channel as agent, or null.
    virtual Ptr<ZelNboAttrLogSa> zelNboAttrLogSaForMsgChannel(
        Ptr<ZelNboAttrLogSa> const& agent) const;
    // Makes or reuses the agent for out. An entity type without an attribute-log
    // interface cannot: the base raises Zel::Exception.
    virtual ValidPtr<ZelNboAttrLogSa> zelNboAttrLogSaIs(
        PtrInterface::NotifieeConst::Zel_BitSet flags, std::uint32_t number,
        Ptr<NboAttrLog::Out> const& out, PtrInterface* msgChannelEntry);
    // Unregisters the agent bound to out from the demultiplexer of out's
    // connection and returns it; null without one (the agent stays then).
    virtual Ptr<ZelNboAttrLogSa> zelNboAttrLogSaDel(Ptr<NboAttrLog::Out const> const& out);
    // The entity's identifier on out: that of its agent there, when the agent
    // has a valid one (and, with registered, is registered under it). With
    // bind, an entity without an agent on out is given one first (flags:
    // notify). Without an identifier: EntityIdUnavailableException when
    // throwIfNone, else the null identifier. A null out raises RangeException.
    EntityId entityId(Ptr<NboAttrLog::Out> const& out, bool bind, bool throwIfNone,
                      bool registered) const;

    // The runtime's own attribute identifiers: Zel::PtrInterface owns 0 to 127,
    // Zel::Entity 128 to 255. Every entity type registers the internal ones
    // (isNondestructing, zelHasAttrLogInterface, fwkKey) again under these numbers.
    static constexpr AttributeId kFwkKeyAttr = 0;
    static constexpr AttributeId kZeroReferencesAttr = 5;
    static constexpr AttributeId kIsNondestructingAttr = 6;
    static constexpr AttributeId kNameAttr = 128;
    static constexpr AttributeId kParentAttr = 129;
    static constexpr AttributeId kNboAttrLogSaForMsgChannelAttr = 153;
    static constexpr AttributeId kHasAttrLogInterfaceAttr = 154;

protected:
    // The notification walk (see the header comment): call(N&) for every observer
    // of class N; observers of other classes are passed over.
    template <class N, class Call>
    void zelNotify(AttributeId id, Call&& call) const;
    template <class N, class Call>
    void zelNotifyWalk(AttributeId id, Call& call) const;
    // The same for a callback without arguments.
    template <class N>
    void zelNotify(AttributeId id, void (N::*callback)()) const {
        if (count_ == 0)
            return;  // before the callback object exists: nothing to store
        auto call = [callback](N& n) { (n.*callback)(); };
        zelNotifyWalk<N>(id, call);
    }

    // Stores value and notifies when it differs from field. A string that is
    // not UTF-8 raises RangeException and changes nothing.
    template <class N, class T, class V>
    void zelScalarIs(T& field, V const& value, AttributeId id, void (N::*callback)()) {
        if (field == value)
            return;
        if constexpr (std::is_same_v<T, String8>)
            utf8Check(value, "a string");
        field = value;
        zelNotify<N>(id, callback);
    }

    // isNondestructingIs of a class whose observers N declare onIsNondestructing():
    // on a change, let the runtime store the flag, then notify.
    template <class N>
    void zelIsNondestructingIs(bool flag) {
        if (flag == isNondestructing())
            return;
        PtrInterface::isNondestructingIs(flag);
        zelNotify<N>(kIsNondestructingAttr, &N::onIsNondestructing);
    }

    // Empties the observer list without calling anyone: every link is cleared
    // and weak holders lose their notifier.
    void zelNotifieeListDelAll() noexcept;

private:
    friend class PtrInterface::NotifieeConst;

    AttributeId parentAttrId_ = 0;  // first: it fills the padding after the count
    Name name_;
    Entity* parent_ = nullptr;
    PtrInterface::NotifieeConst* head_ = nullptr;
    PtrInterface::NotifieeConst* tail_ = nullptr;
    PtrInterface::NotifieeConst* weakHead_ = nullptr;
    std::uint32_t count_ = 0;
    std::uint32_t version_ : 31 = 0;
    mutable std::uint32_t peerMade_ : 1 = 0;
};

// The observer of any entity; the typed observer classes derive from it.
class Entity::NotifieeConst : public PtrInterface::NotifieeConst {
public:
    void notifierIs(Ptr<PtrInterface const> const& p) override;
    Ptr<Entity const> notifier() const { return Ptr<Entity const>(notifierEntity()); }
};

// The replication members an entity type with an attribute-log interface
// declares in its class: its agent class (nested ZelNboAttrLogSa, defined with
// its replication code), and the two entity operations that differ from the
// base's: it has the interface, and it makes agents of its own class. The
// definitions are ZEL_ATTR_LOG_INTERFACE_DEFINITIONS (runtime/attrlog/Agent.h).
#define ZEL_ATTR_LOG_INTERFACE()                                                    \
    class ZelNboAttrLogSa;                                                          \
    bool zelHasAttrLogInterface() const override;                                   \
    ::Zel::ValidPtr<::Zel::Entity::ZelNboAttrLogSa> zelNboAttrLogSaIs(              \
        ::Zel::PtrInterface::NotifieeConst::Zel_BitSet flags, std::uint32_t number, \
        ::Zel::Ptr<::Zel::NboAttrLog::Out> const& out, ::Zel::PtrInterface* entry) override;

// Converts p to the observer's entity class T for a typed notifierIs.
template <class T>
T const* zelNotifierCast(Ptr<PtrInterface const> const& p) noexcept {
    return dynamic_cast<T const*>(p.ptr());
}

template <class N, class Call>
void Entity::zelNotify(AttributeId id, Call&& call) const {
    if (count_ == 0)
        return;  // the common case stays inline in the mutator
    zelNotifyWalk<N>(id, call);
}

template <class N, class Call>
[[gnu::noinline]] void Entity::zelNotifyWalk(AttributeId id, Call& call) const {
    using Observer = PtrInterface::NotifieeConst;
    // The snapshot: inline for a few observers, else one block of the count.
    constexpr std::uint32_t kInline = 8;
    Observer* inlineEntries[kInline];
    std::vector<Observer*> block;
    Observer** entries = inlineEntries;
    if (count_ > kInline) [[unlikely]] {
        block.resize(count_);
        entries = block.data();
    }
    std::uint32_t size = 0;
    for (Observer* n = head_; n; n = n->next_) {
        assert(size < count_ && "the observer list is longer than its count");
        entries[size++] = n;
    }
    WalkFrame frame{entries, size, 0, nullptr};
    zelWalkFramePush(frame);
    auto const held = [](Observer* o) { return (reinterpret_cast<std::uintptr_t>(o) & 1u) != 0; };
    auto const untagged = [](Observer* o) {
        return reinterpret_cast<Observer*>(reinterpret_cast<std::uintptr_t>(o) &
                                           ~std::uintptr_t{1});
    };
    for (std::uint32_t i = 0; i < frame.size; ++i) {
        Observer* const entry = frame.entries[i];
        Observer* const o = untagged(entry);
        if (held(entry) && o->references() == zelWalkHolds(o)) {
            frame.entries[i] = nullptr;
            o->deleteRef();  // dropped during this walk: never called
            continue;
        }
        if (N* n = o->template zelAs<N>()) {
            try {
                call(*n);
            } catch (...) {
                try {
                    n->onNotificationException(id);
                } catch (...) {
                    // The report itself failed; the walk goes on regardless.
                }
            }
        }
        Observer* const after = frame.entries[i];  // the call may have dropped o
        frame.entries[i] = nullptr;
        if (held(after))
            o->deleteRef();
    }
    zelWalkFramePop(frame);
}

inline void PtrInterface::NotifieeConst::zelFirstNotifierIs(Entity const* notifier) noexcept {
    if (notifier)
        notifier->newRef();
    notifier_ = notifier;
}

}  // namespace Zel
