// The generic interface: reflective access to any object by attribute identifier.
//
// OVERVIEW
//   A Zel::GenericIf wraps one instance (an entity, or a copy of a value) with a
//   const flag, and answers attribute operations on it without its client knowing
//   the instance's class:
//
//     Zel::Ptr<Zel::GenericIf> g = Zel::ZelType::genericIf(widget.ptr(), false);
//     auto lit = g->attributeOp({Widget::kLitAttr, Zel::GenericIf::kGet}, nullptr, nullptr);
//     g->attributeOp({Widget::kLitAttr, Zel::GenericIf::kSet}, nullptr, Zel::genericValue(true));
//
//   Arguments and results are generic objects too: values of the built-in and
//   model value types (Zel::GenericValue<T>), entities (their type's generic
//   object), and argument lists (Zel::GenericIf::List_). A value is read from a
//   generic object by asking it for a pointer of the wanted type
//   (voidPtrIs(type object)); a generic object of another type raises the type
//   error.
//
// OPERATIONS
//   Codes 0 to 127 read (get 0, count 1, version 2, contains 3); codes 128 to 255
//   modify (set 128, del 129) and are refused on a const generic object. A type's
//   generic object may serve codes of its own from 256 up.
//
// ERRORS
//   Every failure is a Zel::GenericIfException (ExceptionIds::kGenericIf) raised by
//   one of the throw... functions below; its kind() tells which, its detail() the
//   name or text the caller passed.
//
// NOTIFICATION
//   A generic object is an observer of the runtime: its owner's adapters call
//   onAttribute(id) or onAttribute(id, key) when an attribute changes. While a
//   Zel::DeferredNotifications scope is open on the thread, zelOnAttribute()
//   collects the change instead (one pending attribute per object, -1 when
//   several changed, a count per keyed collection kept by the caller), and the
//   scope delivers each object once through handleNotification() when it closes.
//
// Threads: not thread-safe; a deferral scope belongs to its thread.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/Entity.h"
#include "runtime/Exception.h"
#include "runtime/Type.h"

namespace Zel {

class ActivityConfig;

class GenericIfException : public Exception {
public:
    enum class Kind : std::uint8_t { type, constViolation, opNotSupported, badIndex, unknownArg };
    GenericIfException(Kind kind, String8 detail, String8 text);
    Kind kind() const noexcept { return kind_; }
    // The name or text given to the throw... function.
    String8 const& detail() const noexcept { return detail_; }

private:
    Kind kind_;
    String8 detail_;
};

class GenericIf : public PtrInterface::NotifieeConst {
public:
    using OpId = std::uint32_t;
    static constexpr OpId kGet = 0;
    static constexpr OpId kCount = 1;
    static constexpr OpId kVersion = 2;
    static constexpr OpId kContains = 3;
    static constexpr OpId kSet = 128;
    static constexpr OpId kDel = 129;
    static constexpr bool isModifying(OpId op) noexcept { return op >= 128 && op <= 255; }

    struct AttributeOp {
        AttributeId attributeId;
        OpId opId;
    };

    // An opaque handle on a walk over one collection attribute. The generic
    // object that made it owns the typed iterator behind `iterator` until
    // attributeIterator_iterDel.
    struct AttributeIteratorConst {
        GenericIf const* owner = nullptr;
        AttributeId attribute = 0;
        void* iterator = nullptr;
    };

    class List_;

    // "wrong or missing argument: TEXT"
    [[noreturn]] static void throwTypeException(String8 const& text);
    // TEXT itself
    [[noreturn]] static void throwConstException(String8 const& text);
    // "operation CODE not supported by attribute NAME" (modifying: whether the
    // refused operation would have modified the instance)
    [[noreturn]] static void throwOpNotSupportedException(String8 const& attrName, OpId code,
                                                          bool modifying);
    // "attribute NAME takes no index"
    [[noreturn]] static void throwBadIndexAttrException(String8 const& attrName);
    // "too many arguments for NAME"
    [[noreturn]] static void throwUnknownArgException(String8 const& name);

    explicit GenericIf(bool isConst) noexcept : isConst_(isConst) {}
    ~GenericIf() override;

    bool isConst() const noexcept { return isConst_; }
    // A value object that every result of its value shares (runtime/GenericValue.h):
    // it hears no notification and no deferral scope queues it.
    bool isShared() const noexcept { return shared_; }
    // What voidPtrIs(t) answers for a value object of type t, read without a
    // virtual call; null for any other t and for objects that are not values
    // (voidPtrIs then decides).
    void const* valueView(ZelType const* t) const noexcept {
        return t == viewType_ ? view_ : nullptr;
    }

    // The type of the wrapped instance.
    virtual ZelType const* type() const = 0;
    // The wrapped instance as a t, or the type error: the base accepts only type().
    virtual void const* voidPtrIs(ZelType const* t) const;
    // The name of an attribute of type(), empty when it has none of that id.
    virtual String8 attributeString(AttributeId id) const;
    // The identifier of the attribute of that name; the op-not-supported error for
    // an unknown name.
    virtual AttributeId attributeId(String8 const& name) const;
    // The base serves nothing: every operation is the op-not-supported error
    // (after the const check for modifying codes).
    virtual Ptr<GenericIf> attributeOp(AttributeOp const& op, Ptr<GenericIf const> const& index,
                                       Ptr<GenericIf> const& value);
    virtual String8 strRep() const;
    // Marks or clears the object as a zombie reactor (bit 31 of its reference word).
    virtual void zelDoZombieReactors(bool zombie);

    // Attribute iterators; the base serves no collection (op-not-supported).
    virtual AttributeIteratorConst attributeIteratorConst(AttributeId id) const;
    virtual AttributeIteratorConst attributeIteratorKeyConst(AttributeId id,
                                                             Ptr<GenericIf const> const& key) const;
    virtual Ptr<GenericIf> attributeIterator_iterObj(AttributeIteratorConst const& it);
    virtual Ptr<GenericIf const> attributeIterator_iterObj(AttributeIteratorConst const& it) const;
    virtual Ptr<GenericIf> attributeIterator_iterInc(AttributeIteratorConst& it) const;
    virtual Ptr<GenericIf const> attributeIterator_iterKey(AttributeIteratorConst const& it) const;
    virtual void* attributeIterator_iterClone(AttributeIteratorConst const& it) const;
    virtual bool attributeIterator_nonNull(AttributeIteratorConst const& it) const;
    virtual Ptr<GenericIf> attributeIterator_iterDel(AttributeIteratorConst& it) const;

    virtual Ptr<GenericIf> clone() const = 0;

    // Generic notifications. The base records them (count and last identifier)
    // so that a plain client can poll; clients override them. A shared value
    // records nothing.
    virtual void onAttribute(AttributeId id);
    virtual void onAttribute(AttributeId id, Ptr<GenericIf const> const& key);
    std::uint32_t attributeNotifications() const noexcept { return notifications_; }
    AttributeId lastNotifiedAttribute() const noexcept { return lastNotified_; }

    // Deferral. zelOnAttribute returns true when a deferral scope took the change
    // (it then counts it in *counter, when given); false to deliver it now, and
    // always for a shared value.
    bool zelOnAttribute(AttributeId id, std::uint8_t* counter);
    // Delivers what was deferred for this object: the base calls onAttribute(id)
    // for the pending identifier (nothing for -1 and -2, which a type's object
    // spells out attribute by attribute).
    virtual void handleNotification(ActivityConfig* config);

    // The deferral this object is being delivered by, or null.
    ActivityConfig* actsm() const noexcept { return activity_; }
    // Before delivering one more attribute of a full notification: makes the
    // callbacks that follow go straight to onAttribute.
    void redispatch(ActivityConfig* config) noexcept;
    // The identifier the deferral stored, then 0 (nothing pending).
    AttributeId zelPendingAttribute() const noexcept { return pending_; }
    void zelPendingAttributeIs(AttributeId id) noexcept { pending_ = id; }

    static constexpr AttributeId kAllAttributes = -1;       // several changed: keyed where known
    static constexpr AttributeId kAllAttributesWhole = -2;  // every collection as a whole

    // One step of a walk by key, in one call: the current key (always const,
    // as iterKey gives it), with the handle advanced past it (as iterInc);
    // null at the end, where the handle stays. A walk reads
    //   while (Ptr<GenericIf const> key = g->attributeIterator_iterKeyInc(it)) ...
    // The base serves no collection (op-not-supported). Declared after every
    // other virtual operation, which keep their order.
    virtual Ptr<GenericIf const> attributeIterator_iterKeyInc(AttributeIteratorConst& it) const;

protected:
    void isConstIs(bool c) noexcept { isConst_ = c; }
    void isSharedIs(bool shared) noexcept { shared_ = shared; }
    // A value object shows its value of type t at v (which it keeps, unmoved,
    // for its life) through valueView.
    void valueViewIs(ZelType const* t, void const* v) noexcept {
        viewType_ = t;
        view_ = v;
    }
    // Raises the const error when op modifies and this object is const.
    void checkConst(AttributeOp const& op) const {
        if (isModifying(op.opId) && isConst_) [[unlikely]]
            throwConstViolation();
    }

private:
    friend class ActivityConfig;
    [[noreturn]] static void throwConstViolation();
    ZelType const* viewType_ = nullptr;
    void const* view_ = nullptr;
    bool isConst_;
    bool shared_ = false;
    AttributeId pending_ = 0;
    AttributeId lastNotified_ = 0;
    std::uint32_t notifications_ = 0;
    ActivityConfig* activity_ = nullptr;
    ActivityConfig* queuedIn_ = nullptr;  // the scope holding this object's pending change
};

// An argument list: generic values in order; an entry may be absent (null).
// The op-not-supported error of g for an attribute that is not one of its
// collections: what every attribute-iterator operation of the base raises.
[[noreturn]] void throwNoCollection(GenericIf const& g, AttributeId id);

class GenericIf::List_ final : public GenericIf {
public:
    explicit List_(std::vector<Ptr<GenericIf const>> items = {}, bool isConst = false);
    static ZelType const* _fwkType();
    ZelType const* type() const override { return _fwkType(); }
    Ptr<GenericIf> clone() const override;
    std::vector<Ptr<GenericIf const>> const& items() const noexcept { return items_; }
    void itemEnq(Ptr<GenericIf const> item) { items_.push_back(std::move(item)); }

private:
    std::vector<Ptr<GenericIf const>> items_;
};

// The generic object of a reference-counted instance; baseGenericIf() gives the
// generic object of the same instance as its base type sees it (null when the
// base type has none).
class GenericIfPtrInterface : public GenericIf {
public:
    using GenericIf::GenericIf;
    virtual Ptr<GenericIf> baseGenericIf() const;
    // The wrapped instance; no reference taken.
    virtual PtrInterface* objPtr() const noexcept = 0;
};

// The generic object of an entity. The base serves the entity's own attributes
// (get of name 128 and parent 129); it answers voidPtrIs for Zel::Entity and
// Zel::PtrInterface, and strRep with the entity's reference text.
class GenericIfEntity : public GenericIfPtrInterface {
public:
    using GenericIfPtrInterface::GenericIfPtrInterface;
    Ptr<GenericIf> attributeOp(AttributeOp const& op, Ptr<GenericIf const> const& index,
                               Ptr<GenericIf> const& value) override;
    void const* voidPtrIs(ZelType const* t) const override;
    String8 strRep() const override;
    virtual Entity* entity() const noexcept = 0;
    PtrInterface* objPtr() const noexcept override { return entity(); }
};

// A deferral scope: while one is open on a thread, the generic notifications of
// that thread are collected (zelOnAttribute) and delivered, one
// handleNotification per object in the order the objects first changed, by
// deliver() or when the scope closes. Scopes nest; the innermost collects.
class ActivityConfig {
public:
    ActivityConfig();
    ~ActivityConfig();
    ActivityConfig(ActivityConfig const&) = delete;
    ActivityConfig& operator=(ActivityConfig const&) = delete;

    // Queues a full notification of g: every attribute, collections as a whole
    // when whole is true.
    void fullNotificationIs(GenericIf& g, bool whole);
    // Delivers what is queued. An exception of a client's callback leaves
    // deliver() after that object; the objects after it stay queued. Closing
    // the scope delivers them all, dropping what fails.
    void deliver();
    std::size_t pending() const noexcept { return queue_.size(); }
    static ActivityConfig* current() noexcept;

private:
    friend class GenericIf;
    void take(GenericIf& g, AttributeId id);
    void forget(GenericIf& g) noexcept;

    ActivityConfig* previous_;
    // Not counted: a generic object that its client lets go leaves the queue in
    // its destructor and hears nothing more.
    std::vector<GenericIf*> queue_;
    bool delivering_ = false;
};

using DeferredNotifications = ActivityConfig;

}  // namespace Zel
