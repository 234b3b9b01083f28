/*
 * Keeps the observers of an entity linked to it and answers where the entity sits in its tree. An
 * observer points at its entity either by a counted reference or weakly through a second chain,
 * and when registered it also sits in the entity's notification list. Changing the notifier, the
 * registration or the weak mark keeps these links in step, and the entity's destructor cuts those
 * that remain. Separate thread-local frames describe notification walks in progress, so that an
 * observer can be retained while a walk still has it ahead. Paths are built by recursion through
 * the parents.
 */
#include "runtime/Entity.h"

#include <atomic>
#include <cstdio>

#include "runtime/EntityRef.h"
#include "runtime/Type.h"

namespace Zel {

// ---- Expect, notification walks

namespace entity_detail {
[[gnu::tls_model("initial-exec")]] constinit thread_local ExceptionId tExpected = 0;
// Innermost walk of this thread; frames chain outwards through outer, so walks on other threads
// are not seen here.
[[gnu::tls_model("initial-exec")]] constinit thread_local WalkFrame* tWalks = nullptr;
}  // namespace entity_detail

using entity_detail::tWalks;

// Takes one reference per pending entry for o, over nested walks too: an observer pending in two
// frames gains two. A second call finds those entries already tagged and returns false.
bool zelWalkRetain(PtrInterface const* o) noexcept {
    bool retained = false;
    for (WalkFrame* f = tWalks; f; f = f->outer) {
        for (std::uint32_t i = 0; i < f->size; ++i) {
            // Entries the walk is done with are null; held ones carry the low bit
            // (and so never equal o): they are passed over before the cast,
            // which a tagged address may not undergo.
            PtrInterface::NotifieeConst const* entry = f->entries[i];
            if (!entry || (reinterpret_cast<std::uintptr_t>(entry) & 1u) ||
                static_cast<PtrInterface const*>(entry) != o)
                continue;
            // The low bit records that this entry owns a reference; it is free because observer
            // objects are aligned to more than one byte.
            f->entries[i] = reinterpret_cast<PtrInterface::NotifieeConst*>(
                reinterpret_cast<std::uintptr_t>(f->entries[i]) | 1u);
            o->newRef();
            retained = true;
        }
    }
    return retained;
}

// Counts the entries zelWalkRetain tagged for o, which is the number of references the walks hold
// on it.
std::uint32_t zelWalkHolds(PtrInterface const* o) noexcept {
    auto const tagged = reinterpret_cast<std::uintptr_t>(o) | 1u;
    std::uint32_t holds = 0;
    for (WalkFrame* f = tWalks; f; f = f->outer) {
        for (std::uint32_t i = 0; i < f->size; ++i)
            holds += reinterpret_cast<std::uintptr_t>(f->entries[i]) == tagged;
    }
    return holds;
}

// ---- PtrInterface::NotifieeConst

PtrInterface::NotifieeConst::NotifieeConst() noexcept {
    zelMarkIs(kNotificationActive, true);
}

PtrInterface::NotifieeConst::~NotifieeConst() {
    // The list holds raw pointers: leave it whatever the marks say.
    leaveList();
    // Gives back the counted reference, or leaves the weak chain, so the entity keeps no pointer
    // to this observer.
    zelNotifierIs(nullptr);
}

void PtrInterface::NotifieeConst::hasNotificationActiveIs(bool active) {
    if (active == hasNotificationActive())
        return;
    if (active) {
        zelMarkIs(kNotificationActive, true);
        if (savedRegistration_)
            isRegisteredNotifieeIs(true);
    } else {
        // Must be saved before the call below clears registered_; reactivation restores only a
        // registration that existed here.
        savedRegistration_ = registered_;
        zelMarkIs(kNotificationActive, false);
        isRegisteredNotifieeIs(false);
    }
}

Ptr<PtrInterface::NotifieeConst> PtrInterface::NotifieeConst::zelReactor() const {
    return Ptr<NotifieeConst>(const_cast<NotifieeConst*>(this));
}

PtrInterface::NotifieeConst* PtrInterface::NotifieeConst::zelRawReactor() const {
    return const_cast<NotifieeConst*>(this);
}

bool PtrInterface::NotifieeConst::isStreamAdapter() const {
    return false;
}

// registered_ is the wish and inList_ the fact. Without a notifier the wish is just stored, and
// zelNotifierIs enters the list once one is set.
void PtrInterface::NotifieeConst::isRegisteredNotifieeIs(bool registered) {
    if (registered == registered_)
        return;
    registered_ = registered;
    if (!notifier_)
        return;
    if (registered) {
        enterList();
    } else {
        leaveList();
    }
}

void PtrInterface::NotifieeConst::zel_bitSetIs(std::uint32_t bits) {
    bitSet_ = bits;
}

String8 PtrInterface::NotifieeConst::name() const {
    return notifier_ ? String8(notifier_->name()) : String8();
}

void PtrInterface::NotifieeConst::notifierIs(Ptr<PtrInterface const> const& p) {
    zelNotifierIs(zelNotifierCast<Entity>(p));
}

void PtrInterface::NotifieeConst::onNotificationException() {}

void PtrInterface::NotifieeConst::onNotificationException(AttributeId id) {
    handleNotificationException(id);
}

void PtrInterface::NotifieeConst::handleNotificationException(AttributeId id) {
    ++exceptions_;
    lastExceptionId_ = id;
}

// Without an identifier only the count rises; lastExceptionId_ keeps its earlier value.
void PtrInterface::NotifieeConst::handleNotificationException() {
    ++exceptions_;
}

void PtrInterface::NotifieeConst::onZeroReferences() {}

void PtrInterface::NotifieeConst::zelNotifierIs(Entity const* notifier) {
    if (notifier == notifier_)
        return;
    // Has to run while notifier_ is still the old entity, whose head, tail and count it updates.
    leaveList();
    Entity const* old = notifier_;
    bool const weak = isWeakReference();
    // The new entity is retained before the old one is released, in case the old one held the last
    // other reference to it.
    if (notifier && !weak)
        notifier->newRef();
    if (weak && old)
        weakLeave(const_cast<Entity*>(old));
    notifier_ = notifier;
    if (weak && notifier)
        weakEnter(const_cast<Entity*>(notifier));
    if (registered_ && notifier_)
        enterList();
    if (old && !weak)
        old->deleteRef();  // last: this may destroy the old notifier
}

void PtrInterface::NotifieeConst::isWeakReferenceIs(bool weak) {
    if (weak == isWeakReference())
        return;
    auto* n = const_cast<Entity*>(notifier_);
    zelMarkIs(kWeakReference, weak);
    if (!n)
        return;
    if (weak) {
        // Joining the weak chain comes before the release: if that destroys n, its destructor
        // walks the chain to null notifier_.
        weakEnter(n);
        n->deleteRef();  // may destroy n, which then clears notifier_
    } else {
        n->newRef();
        weakLeave(n);
    }
}

void PtrInterface::NotifieeConst::weakEnter(Entity* e) noexcept {
    weakPrev_ = nullptr;
    weakNext_ = e->weakHead_;
    if (weakNext_)
        weakNext_->weakPrev_ = this;
    e->weakHead_ = this;
}

void PtrInterface::NotifieeConst::weakLeave(Entity* e) noexcept {
    (weakPrev_ ? weakPrev_->weakNext_ : e->weakHead_) = weakNext_;
    if (weakNext_)
        weakNext_->weakPrev_ = weakPrev_;
    weakNext_ = weakPrev_ = nullptr;
}

// Stream adapters go to the front, others to the back. Registering A, B, then adapters S and T
// gives T, S, A, B: ordinary observers keep their order, adapters reverse theirs.
void PtrInterface::NotifieeConst::enterList() {
    if (inList_ || !notifier_)
        return;
    castKey_ = nullptr;  // answer zelAs afresh for the observer as it is now
    auto* e = const_cast<Entity*>(notifier_);
    NotifieeConst* reactor = zelRawReactor();
    if (reactor && reactor->isStreamAdapter()) {
        prev_ = nullptr;
        next_ = e->head_;
        (next_ ? next_->prev_ : e->tail_) = this;
        e->head_ = this;
    } else {
        next_ = nullptr;
        prev_ = e->tail_;
        (prev_ ? prev_->next_ : e->head_) = this;
        e->tail_ = this;
    }
    inList_ = true;
    ++e->count_;
    ++e->version_;
}

void PtrInterface::NotifieeConst::leaveList() noexcept {
    if (!inList_ || !notifier_) {
        inList_ = false;
        return;
    }
    auto* e = const_cast<Entity*>(notifier_);
    (prev_ ? prev_->next_ : e->head_) = next_;
    (next_ ? next_->prev_ : e->tail_) = prev_;
    --e->count_;
    ++e->version_;
    next_ = prev_ = nullptr;
    inList_ = false;
}

// ---- Entity

Entity::Entity(Name const& name) : name_(name) {
    utf8Check(name.view(), "an entity's name");
}

namespace {
std::atomic<std::uint64_t> peerMade{0};
}  // namespace

Entity::~Entity() {
    zelNotifieeListDelAll();
    if (peerMade_)
        peerMade.fetch_sub(1, std::memory_order_relaxed);
}

std::uint64_t Entity::peerMadeCount() noexcept {
    return peerMade.load(std::memory_order_relaxed);
}

// Counts an entity at most once, however often it is called; the destructor takes that one back.
void Entity::zelPeerMadeIs() const noexcept {
    if (peerMade_)
        return;
    peerMade_ = 1;
    peerMade.fetch_add(1, std::memory_order_relaxed);
}

// Unhooks listed observers first, then nulls notifier_ in the weak ones. registered_ stays as it
// was, so an observer given another entity later enters its list.
void Entity::zelNotifieeListDelAll() noexcept {
    for (PtrInterface::NotifieeConst* n = head_; n;) {
        PtrInterface::NotifieeConst* next = n->next_;
        n->next_ = n->prev_ = nullptr;
        n->inList_ = false;
        n = next;
    }
    if (head_)
        ++version_;
    head_ = tail_ = nullptr;
    count_ = 0;
    for (PtrInterface::NotifieeConst* n = weakHead_; n;) {
        PtrInterface::NotifieeConst* next = n->weakNext_;
        n->weakNext_ = n->weakPrev_ = nullptr;
        n->notifier_ = nullptr;
        n = next;
    }
    weakHead_ = nullptr;
}

void Entity::zeroReferencesIs(bool) {
    zelNotify<PtrInterface::NotifieeConst>(kZeroReferencesAttr,
                                           &PtrInterface::NotifieeConst::onZeroReferences);
}

std::uint32_t Entity::zelAuditErrors() const {
    std::uint32_t errors = 0, n = 0;
    PtrInterface::NotifieeConst const* last = nullptr;
    for (auto const* o = head_; o; o = o->next_) {
        ++n;
        if (o->notifier_ != this || !o->inList_ || o->prev_ != last)
            ++errors;
        last = o;
        // Bounds the scan if the links form a loop: with count_ 3 it stops at the fourth node, and
        // the count mismatch is reported below.
        if (n > count_)
            break;
    }
    if (n != count_)
        ++errors;
    if (last != tail_)
        ++errors;
    return errors;
}

Entity const* Entity::parent() const {
    return parent_;
}
Entity* Entity::parent() {
    return parent_;
}
void Entity::parentIs(Entity* parent) {
    parent_ = parent;
}
AttributeId Entity::parentAttrId() const {
    return parentAttrId_;
}
void Entity::parentAttrIdIs(AttributeId id) {
    parentAttrId_ = id;
}

std::string uriComponent(std::string const& s) {
    std::string out;
    // Bytes are taken unsigned so that those above 127 print as two hex digits: "a/b" becomes
    // "a%2Fb", and "é" in UTF-8 becomes "%C3%A9".
    for (unsigned char c : s) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// Entity "a/b" in collection "x" of a root "r" gives "/r/x/a%2Fb". The collection part is left out
// when pathCollection returns null.
String8 Entity::uriPath() const {
    std::string path;
    if (parent_) {
        path = parent_->uriPath().str();
        if (ZelAttr const* collection = pathCollection(*parent_, parentAttrId_)) {
            path += '/';
            path += uriComponent(collection->name().str());
        }
    }
    path += '/';
    path += uriComponent(name_.str());
    return String8(std::move(path));
}

// Unlike uriPath, this omits collections and escapes nothing, so a slash inside a name looks like
// a separator.
String8 Entity::fullName() const {
    std::string path = parent_ ? parent_->fullName().str() : std::string();
    path += '/';
    path += name_.str();
    return String8(std::move(path));
}

String8 Entity::attributeString(AttributeId id) const {
    // Answered by hand because this notification has no attribute in the type; other unknown
    // identifiers give an empty string.
    if (id == kZeroReferencesAttr)
        return "zeroReferences";
    ZelType const* type = fwkType();
    auto const attr = type ? type->attrById(id) : nullptr;
    return attr ? String8(attr->name()) : String8();
}

Entity* Entity::zelChild(Name const&) const {
    return nullptr;
}

// Looks up by name first, then rejects a child that belongs to a different collection.
Entity* Entity::zelChild(AttributeId collection, Name const& name) const {
    Entity* child = zelChild(name);
    return child && child->parentAttrId() == collection ? child : nullptr;
}

void Entity::NotifieeConst::notifierIs(Ptr<PtrInterface const> const& p) {
    zelNotifierIs(zelNotifierCast<Entity>(p));
}

}  // namespace Zel
