// Generic notification: how a generic object hears of its entity's changes and
// relays them to its client as onAttribute(id) or onAttribute(id, key).
//
// OVERVIEW
//   A generic object (T::GenericIf_) is not itself on its entity's observer
//   list. It makes a typed observer, its adapter (T::GenericIf_::GenericIf_Adapter_,
//   a GenericAdapter<T>), and registers that with the entity. The adapter hears
//   every typed callback and forwards it to the generic object, which turns it
//   into the generic notification:
//
//     entity --onManaged()--> adapter --onManaged()--> generic object
//        --zelOnAttribute(kManagedAttr)? deferred : onAttribute(kManagedAttr)--> client
//
//   A client subclasses T::GenericIf_ and overrides onAttribute; a plain generic
//   object counts what it heard (runtime/Generic.h).
//
//     struct Client : Inventory::PcieSwitch::GenericIf_ {
//         using GenericIf_::GenericIf_;
//         void onAttribute(Zel::AttributeId id) override { ... }
//         void onAttribute(Zel::AttributeId id, Zel::Ptr<Zel::GenericIf const> const& key)
//         override;
//     };
//     Zel::Ptr<Client> c = new Client(sw, false);
//     sw->managedIs(true);                  // c hears onAttribute(kManagedAttr)
//     {
//         Zel::DeferredNotifications scope;
//         sw->pinIs("p1", Inventory::GpioPinId(1), ...);
//         sw->pinIs("p2", Inventory::GpioPinId(2), ...);
//     }                                     // c hears onAttribute(kPinAttr): the whole set
//
// DELIVERY
//   1. A scalar or reference change is delivered at once as onAttribute(id),
//      unless a deferral scope takes it.
//   2. A keyed change stores its key and counts in the adapter's pending count
//      of the collection when a scope takes it; at once it is
//      onAttribute(id, key), the key a generic value with the object's const
//      flag. The unkeyed typed callback (the whole collection changed) is
//      onAttribute(id), at once.
//   3. Deferred, in handleNotification: a scalar once; a collection with one
//      pending change keyed, with two or more as a whole; -1 (several
//      attributes changed) every notified attribute in the order of
//      generic/AdapterAttributes.h, collections keyed where a single change is
//      known; -2 the same with every collection as a whole. Other identifiers
//      go to the runtime's base. An object whose notification is off, or
//      without an entity, delivers nothing and forgets what was pending.
//
// INVARIANTS
//   1. Only the adapter stands on the entity's list; the generic object is
//      never registered. The adapter holds the entity uncounted (a weak
//      reference, which the runtime clears if the entity goes first); the
//      generic object holds it counted.
//   2. The adapter's pointer to its generic object is uncounted; it is null
//      once the generic object is gone, and a detached adapter forwards
//      nothing. The generic object holds its adapter counted and detaches it
//      from the entity when it is destroyed, so changes made later reach no
//      client even while a notification walk still holds the adapter.
//   3. Notification is on or off for the pair: switching either switches the
//      other, and the second switch finds its flag already set and stops.
//      While off, the adapter is off the entity's list and is not called.
//   4. Marking the generic object as a zombie reactor marks its adapter too
//      and switches both off; clearing the mark switches both on again.
//
// Threads: not thread-safe; notifications arrive on the thread that changed the
// entity.
#pragma once

#include "generic/AdapterAttributes.h"
#include "model/Types.h"
#include "runtime/Generic.h"
#include "runtime/GenericEntity.h"

namespace Inventory::zel {

template <class T>
class AdaptedGenericIf;

// The typed observer of T that feeds one generic object. Made and held by the
// generic object (generic/Adapter.h defines T's class, with one override per
// notified callback).
template <class T>
class GenericAdapter : public T::Notifiee {
public:
    using GenericIf_ = typename T::GenericIf_;

    explicit GenericAdapter(AdaptedGenericIf<T>* generic) noexcept : generic_(generic) {}
    ~GenericAdapter() override;

    // An adapter of generic, registered with entity (which may be null) as a
    // weak reference, notification on.
    static Zel::Ptr<GenericAdapter> GenericIf_Adapter_Is(T const* entity,
                                                         AdaptedGenericIf<T>* generic);

    // Switches the adapter, then its generic object unless the adapter is
    // marked for deletion.
    void hasNotificationActiveIs(bool on) override;
    // The generic object: the reactor decides the adapter's place in the list.
    Zel::Ptr<Zel::PtrInterface::NotifieeConst> zelReactor() const override;
    Zel::PtrInterface::NotifieeConst* zelRawReactor() const override;
    using T::Notifiee::onNotificationException;
    // Reported to the generic object.
    void onNotificationException(Zel::AttributeId id) override;
    // Reported to the generic object, then notification off.
    void onZeroReferences() override;
    // Marking switches notification off, clearing the mark switches it on
    // (when the adapter has a notifier).
    virtual void zelDoZombieReactors(bool zombie);

    Zel::Ptr<GenericIf_> zelReactorAdapter();
    Zel::Ptr<GenericIf_ const> zelReactorAdapter() const;
    void zelReactorAdapterIs(AdaptedGenericIf<T>* generic) noexcept { generic_ = generic; }

protected:
    // Calls f on the generic object, which stays alive until f returns even
    // if the client lets it go; nothing without one.
    template <class F>
    void forward(F&& f) {
        if (!generic_)
            return;
        Zel::Ptr<Zel::GenericIf> const keep(generic_);
        f(static_cast<GenericIf_&>(*generic_));
    }

private:
    AdaptedGenericIf<T>* generic_;
};

// The notification side of T's generic object, between the attribute
// operations (Zel::TableGenericIf<T>, runtime/GenericEntity.h) and
// T::GenericIf_: it makes the adapter, switches and marks it with itself, and
// delivers what a deferral scope collected.
template <class T>
class AdaptedGenericIf : public Zel::TableGenericIf<T> {
public:
    AdaptedGenericIf(Zel::Ptr<T> const& object, bool isConst);
    ~AdaptedGenericIf() override;

    // T's generic object over object when it is a T (one without an instance
    // otherwise), with notification active.
    static Zel::Ptr<Zel::GenericIf> genericIfOf(Zel::PtrInterface* object, bool isConst);
    // A directory's (T has a factory): the generic object (not const) of a new
    // directory, attached nowhere, named by the one element of list ("name", a
    // Zel::Name), as T's type object makes it.
    static Zel::Ptr<Zel::GenericIf> genericIfListConstructor(
        Zel::Ptr<Zel::GenericIf const> const& list) requires(isDirectory<T>) {
        return T::_fwkType()->genericIf(list.ptr(), false);
    }

    // Gives p (when it is a T; else null) to the adapter, which registers with
    // it, and keeps it as this object's own notifier, unregistered.
    void notifierIs(Zel::Ptr<Zel::PtrInterface const> const& p) override;
    // Switches this object, then its adapter.
    void hasNotificationActiveIs(bool on) override;
    // Marks the adapter, then this object.
    void zelDoZombieReactors(bool zombie) override;
    void handleNotification(Zel::ActivityConfig* config) override;

    GenericAdapter<T>* zelAdapter() const noexcept { return adapter_.ptr(); }

protected:
    // A scalar or reference changed: deferred, or onAttribute(id) now.
    // The typed observer class whose pending fields a keyed change fills.
    using Notified = typename T::NotifieeConst;
    void zelScalarChanged(Zel::AttributeId id);
    // One key of a collection changed; Key and Count name the collection's
    // pending key and count in the adapter.
    template <auto Key, auto Count, class K>
    void zelKeyedChanged(Zel::AttributeId id, K const& key);

private:
    Zel::Ptr<GenericAdapter<T>> adapter_;
};

}  // namespace Inventory::zel
