/*
 * Supplies the refusing defaults behind generic objects and the per-thread queue that holds back
 * their change notifications. An attribute operation that reaches GenericIf itself ends in a
 * GenericIfException; GenericIfEntity answers name and parent before that point. A change enters
 * through zelOnAttribute, is merged by the innermost scope into the object's single pending_
 * identifier, and comes back from deliver through handleNotification to onAttribute. The queue and
 * its objects point at each other uncounted, through queue_ and queuedIn_, so both sides must
 * change together. Scopes form a stack through previous_ and must close in reverse order of
 * opening, on the thread that opened them.
 */
#include "runtime/Generic.h"

#include <algorithm>
#include <iterator>

#include "runtime/Builtin.h"
#include "runtime/EntityRef.h"
#include "runtime/GenericValue.h"
#include "runtime/TypeTable.h"

namespace Zel {

// ---- errors

GenericIfException::GenericIfException(Kind kind, String8 detail, String8 text)
    : Exception(std::move(text), {ExceptionIds::kGenericIf}),
      kind_(kind),
      detail_(std::move(detail)) {}

void GenericIf::throwTypeException(String8 const& text) {
    // The detail keeps the bare text, so a caller can compare it with a type or attribute name
    // without stripping the message's prefix.
    throw GenericIfException(GenericIfException::Kind::type, text,
                             "wrong or missing argument: " + text);
}

void GenericIf::throwConstException(String8 const& text) {
    throw GenericIfException(GenericIfException::Kind::constViolation, text, text);
}

void GenericIf::throwOpNotSupportedException(String8 const& attrName, OpId code, bool modifying) {
    throw GenericIfException(GenericIfException::Kind::opNotSupported, attrName,
                             format("%soperation %u not supported by attribute %s",
                                    modifying ? "modifying " : "", code, attrName.c_str()));
}

void GenericIf::throwBadIndexAttrException(String8 const& attrName) {
    throw GenericIfException(GenericIfException::Kind::badIndex, attrName,
                             "attribute " + attrName + " takes no index");
}

void GenericIf::throwUnknownArgException(String8 const& name) {
    throw GenericIfException(GenericIfException::Kind::unknownArg, name,
                             "too many arguments for " + name);
}

// ---- GenericIf

GenericIf::~GenericIf() {
    // The scope's queue holds a plain pointer to this object, which would dangle if it were not
    // withdrawn here.
    if (queuedIn_)
        queuedIn_->forget(*this);
}

void GenericIf::throwConstViolation() {
    throwConstException("attempting to modify a const instance");
}

void const* GenericIf::voidPtrIs(ZelType const* t) const {
    if (t == type())
        return this;
    throwTypeException(type()->name());
}

String8 GenericIf::attributeString(AttributeId id) const {
    auto a = type()->attrById(id);
    return a ? String8(a->name()) : String8();
}

AttributeId GenericIf::attributeId(String8 const& name) const {
    if (auto a = type()->attr(Name(name)))
        return a->id();
    // No operation is in play in a lookup by name, so the error reports a plain get: "operation 0
    // not supported by attribute NAME".
    throwOpNotSupportedException(name, kGet, false);
}

Ptr<GenericIf> GenericIf::attributeOp(AttributeOp const& op, Ptr<GenericIf const> const&,
                                      Ptr<GenericIf> const&) {
    // The const check comes first, so a set on a const object reports the const violation even for
    // an attribute that does not exist.
    checkConst(op);
    String8 name = attributeString(op.attributeId);
    // An identifier the type does not know has no name; its number stands in, so that the message
    // still tells which attribute was asked for.
    if (name.empty())
        name = valueToStrep(static_cast<std::uint64_t>(op.attributeId));
    throwOpNotSupportedException(name, op.opId, isModifying(op.opId));
}

String8 GenericIf::strRep() const {
    return type()->displayName();
}

void GenericIf::zelDoZombieReactors(bool zombie) {
    if (zombie != zelMarkedForDeletion())
        zelMarkedForDeletionIs(zombie);
}

void throwNoCollection(GenericIf const& g, AttributeId id) {
    String8 name = g.attributeString(id);
    if (name.empty())
        name = valueToStrep(static_cast<std::uint64_t>(id));
    GenericIf::throwOpNotSupportedException(name, GenericIf::kGet, false);
}

GenericIf::AttributeIteratorConst GenericIf::attributeIteratorConst(AttributeId id) const {
    throwNoCollection(*this, id);
}
GenericIf::AttributeIteratorConst GenericIf::attributeIteratorKeyConst(
    AttributeId id, Ptr<GenericIf const> const&) const {
    throwNoCollection(*this, id);
}
Ptr<GenericIf> GenericIf::attributeIterator_iterObj(AttributeIteratorConst const& it) {
    throwNoCollection(*this, it.attribute);
}
Ptr<GenericIf const> GenericIf::attributeIterator_iterObj(AttributeIteratorConst const& it) const {
    throwNoCollection(*this, it.attribute);
}
Ptr<GenericIf> GenericIf::attributeIterator_iterInc(AttributeIteratorConst& it) const {
    throwNoCollection(*this, it.attribute);
}
Ptr<GenericIf const> GenericIf::attributeIterator_iterKey(AttributeIteratorConst const& it) const {
    throwNoCollection(*this, it.attribute);
}
void* GenericIf::attributeIterator_iterClone(AttributeIteratorConst const& it) const {
    throwNoCollection(*this, it.attribute);
}
bool GenericIf::attributeIterator_nonNull(AttributeIteratorConst const& it) const {
    throwNoCollection(*this, it.attribute);
}
Ptr<GenericIf> GenericIf::attributeIterator_iterDel(AttributeIteratorConst& it) const {
    throwNoCollection(*this, it.attribute);
}
Ptr<GenericIf const> GenericIf::attributeIterator_iterKeyInc(AttributeIteratorConst& it) const {
    throwNoCollection(*this, it.attribute);
}

void GenericIf::onAttribute(AttributeId id) {
    // A shared value stands for every result of its value, so a count kept here would mix the
    // changes of unrelated holders.
    if (shared_)
        return;
    ++notifications_;
    lastNotified_ = id;
}

void GenericIf::onAttribute(AttributeId id, Ptr<GenericIf const> const&) {
    if (shared_)
        return;
    ++notifications_;
    lastNotified_ = id;
}

bool GenericIf::zelOnAttribute(AttributeId id, std::uint8_t* counter) {
    ActivityConfig* config = ActivityConfig::current();
    // Only the innermost scope is asked. While it is delivering, the change is refused here and
    // the caller delivers it at once, instead of lengthening the queue being emptied.
    if (!config || config->delivering_ || shared_)
        return false;
    // The count stops at 255 instead of wrapping to 0, which would read as no change at all.
    if (counter && *counter < 0xff)
        ++*counter;
    config->take(*this, id);
    return true;
}

void GenericIf::handleNotification(ActivityConfig*) {
    AttributeId const id = pending_;
    // Cleared before the callback runs, so that a change queued from inside onAttribute is not
    // wiped out afterwards, and a callback that throws leaves nothing pending.
    pending_ = 0;
    if (id != 0 && id != kAllAttributes && id != kAllAttributesWhole)
        onAttribute(id);
}

void GenericIf::redispatch(ActivityConfig* config) noexcept {
    // Nothing is reset here: deliver puts the flag back once handleNotification returns or throws.
    if (config)
        config->delivering_ = true;
}

// ---- List_

GenericIf::List_::List_(std::vector<Ptr<GenericIf const>> items, bool isConst)
    : GenericIf(isConst), items_(std::move(items)) {}

ZelType const* GenericIf::List_::_fwkType() {
    static ZelType* const type = TypeTable::keptTypeObject(
        new ZelType("GenericList", nullptr, nullptr, {ZelType::ZelTypeFlags::kValueType, 0}),
        "Zel::GenericList");
    return type;
}

Ptr<GenericIf> GenericIf::List_::clone() const {
    // The new list has its own vector but refers to the same item objects; the items are not
    // cloned.
    return Ptr<GenericIf>(new List_(items_, isConst()));
}

// ---- GenericIfPtrInterface, GenericIfEntity

Ptr<GenericIf> GenericIfPtrInterface::baseGenericIf() const {
    ZelType const* base = type()->baseType();
    // Null tells the caller to look elsewhere: tableInheritedOp then falls back to
    // GenericIfEntity::attributeOp.
    if (!base || !objPtr() || !base->hasGenericIfSupport())
        return nullptr;
    return base->genericIf_(objPtr(), isConst());
}

Ptr<GenericIf> GenericIfEntity::attributeOp(AttributeOp const& op,
                                            Ptr<GenericIf const> const& index,
                                            Ptr<GenericIf> const& value) {
    checkConst(op);
    Entity* e = entity();
    if (e && (op.attributeId == Entity::kNameAttr || op.attributeId == Entity::kParentAttr)) {
        char const* name = op.attributeId == Entity::kNameAttr ? "name" : "parent";
        // The index is checked before the operation, so a set of the name with an index reports
        // the index. Without one, a set (128) on a non-const object gives "modifying operation 128
        // not supported by attribute name".
        if (index)
            throwBadIndexAttrException(name);
        if (op.opId != kGet)
            throwOpNotSupportedException(name, op.opId, isModifying(op.opId));
        if (op.attributeId == Entity::kNameAttr)
            return genericValue(e->name(), isConst());
        Entity* parent = e->parent();
        // An entity without a parent gives a null result, not an error.
        return parent ? ZelType::genericIf(parent, isConst()) : nullptr;
    }
    return GenericIf::attributeOp(op, index, value);
}

void const* GenericIfEntity::voidPtrIs(ZelType const* t) const {
    // A generic object without an entity answers null for an accepted type; genericValueArg turns
    // that null into a type error.
    if (t == Entity::_fwkType() || t == PtrInterface::_fwkType())
        return entity();
    if (t == type() || type()->isDerivedFrom(t))
        return entity();
    throwTypeException(type()->name());
}

String8 GenericIfEntity::strRep() const {
    return valueToStrepOfRawPtr(entity());
}

// ---- values

bool ValueParser<bool>::read(TextIt& begin, TextIt end) {
    // Works on a copy, so begin moves only when a word has matched.
    TextIt b = begin;
    skipSpace(b, end);
    for (bool v : {true, false}) {
        std::string_view const word = v ? "true" : "false";
        // The length test keeps std::equal from reading past end: "fal" is too short for either
        // word and ends in the conversion error. Text after a match stays for the caller, so
        // "true,1" leaves ",1".
        if (static_cast<std::size_t>(end - b) >= word.size() &&
            std::equal(word.begin(), word.end(), b)) {
            begin = b + static_cast<std::ptrdiff_t>(word.size());
            return v;
        }
    }
    cannotConvert(b, end, "bool");
}

// ---- ActivityConfig

namespace {
// Innermost open scope of this thread, the head of the chain that previous_ links.
thread_local ActivityConfig* tCurrent = nullptr;
}

ActivityConfig::ActivityConfig() : previous_(tCurrent) {
    tCurrent = this;
}

ActivityConfig::~ActivityConfig() {
    // A client's callback that fails while the scope closes stops only its own
    // object's delivery: the objects after it are delivered by the next round.
    // Each failing round takes its object off the queue, so the rounds end.
    for (std::size_t rounds = queue_.size() + 1; rounds > 0; --rounds) {
        // With three queued objects that all fail, three rounds each drop one and the fourth finds
        // the queue empty and breaks.
        try {
            deliver();
            break;
        } catch (...) {
        }
    }
    // Whatever is still queued when the rounds run out must forget this scope, or its destructor
    // would later call forget on a scope that is gone.
    for (GenericIf* g : queue_)
        g->queuedIn_ = nullptr;
    tCurrent = previous_;
}

ActivityConfig* ActivityConfig::current() noexcept {
    return tCurrent;
}

// An object already queued (in this scope or an outer one) keeps collecting
// there. A full notification as a whole (-2) is never weakened to -1.
void ActivityConfig::take(GenericIf& g, AttributeId id) {
    if (!g.queuedIn_) {
        g.queuedIn_ = this;
        g.pending_ = id;
        queue_.push_back(&g);
    } else if (g.pending_ != id && g.pending_ != GenericIf::kAllAttributesWhole) {
        // Changes of attribute 5, then 5 again, leave 5 pending; a change of 7 makes it -1, and a
        // whole notification makes it -2, which later changes leave alone.
        g.pending_ = id == GenericIf::kAllAttributesWhole ? id : GenericIf::kAllAttributes;
    }
}

void ActivityConfig::forget(GenericIf& g) noexcept {
    std::erase(queue_, &g);
    g.queuedIn_ = nullptr;
}

void ActivityConfig::fullNotificationIs(GenericIf& g, bool whole) {
    if (g.shared_)
        return;
    // Unlike zelOnAttribute, this queues even while the scope is delivering; the loop in deliver
    // then reaches the object in the same run.
    take(g, whole ? GenericIf::kAllAttributesWhole : GenericIf::kAllAttributes);
    if (g.pending_ != GenericIf::kAllAttributesWhole)
        g.pending_ = whole ? GenericIf::kAllAttributesWhole : GenericIf::kAllAttributes;
}

void ActivityConfig::deliver() {
    // Deliveries may defer nothing new into this scope: they go straight out. An
    // object let go by another's callback has left the queue meanwhile.
    while (!queue_.empty()) {
        // The counted pointer keeps the object alive through its own callback, which may let go of
        // the last other reference.
        Ptr<GenericIf> const g(queue_.front());
        queue_.erase(queue_.begin());
        // Off the queue on both sides before the callback, so that a change made during it can
        // queue the object afresh.
        g->queuedIn_ = nullptr;
        // Remembered because a callback may call deliver again; the inner call must not switch
        // collecting back on for the outer one.
        bool const wasDelivering = delivering_;
        delivering_ = true;
        g->activity_ = this;
        try {
            g->handleNotification(this);
        } catch (...) {
            // The objects not yet delivered stay queued: a failure loses nobody
            // else's changes.
            g->activity_ = nullptr;
            // Restored before the rethrow, or the scope would refuse to collect every later
            // change.
            delivering_ = wasDelivering;
            throw;
        }
        g->activity_ = nullptr;
        delivering_ = wasDelivering;
    }
}

bool sameGenericValue(GenericIf const* a, GenericIf const* b) {
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    ZelType const* const t = a->type();
    // Values of different types are never equal, and the codec below can rely on both sides having
    // type t. The const flags are not compared.
    if (b->type() != t)
        return false;
    if (ValueCodec const* codec = t->valueCodec()) {
        void const* x = a->valueView(t);
        void const* y = b->valueView(t);
        // valueView spares a virtual call for value objects that registered their storage; where
        // it gives null, voidPtrIs finds the value.
        return codec->equal(x ? x : a->voidPtrIs(t), y ? y : b->voidPtrIs(t));
    }
    // Without a codec the text forms decide, so two generic objects using GenericIfEntity's strRep
    // over one entity compare equal.
    return a->strRep() == b->strRep();
}

}  // namespace Zel
