/*
 * Carries the changes of an entity to a generic object through an adapter that stands between
 * them: the adapter is the registered observer, and the generic object holds it and stays
 * unregistered itself. A change enters by zelScalarChanged or zelKeyedChanged, which either leave
 * it to be collected or pass it on at once; handleNotification later delivers what was collected,
 * by the table of the entity's type. The two objects pass the active switch to each other, and the
 * adapter has to lose its notifier and its reactor before the generic object is gone.
 */
#include "generic/Adapter.h"

#include <span>
#include <utility>

#include "generic/Binding.h"

namespace Inventory::zel {

// Named, not anonymous: the explicit instantiations below stand in the list of
// types (model/Types.def), where the compiler takes them for a header's.
namespace notified {

// How handleNotification delivers one notified attribute.
enum class Delivery : std::uint8_t {
    asCollected,  // a collection keyed for one pending change, whole for more
    whole,        // a collection as a whole
    none,         // nothing: forget what is pending
};

// One notified attribute of T: its identifier, whether it is a keyed
// collection, and its delivery.
template <class T>
struct NotifiedRow {
    Zel::AttributeId id;
    bool keyed;
    void (*deliver)(AdaptedGenericIf<T>& g, Zel::AttributeId id, Delivery how);
};

// A scalar has no pending key or count, so none has nothing to clear, and whole and asCollected
// both make the same callback.
template <class T, void (T::GenericIf_::*Callback)()>
void deliverScalar(AdaptedGenericIf<T>& g, Zel::AttributeId, Delivery how) {
    if (how != Delivery::none)
        (static_cast<typename T::GenericIf_&>(g).*Callback)();
}

// Only the last changed key is kept, so the count decides what can be told. With asCollected, a
// count of 0 delivers nothing, 1 calls the keyed callback with the kept key, and 2 reports the
// whole collection through onAttribute, because the first key is lost. With whole, even a count of
// 0 reports the collection.
template <class T, auto Key, auto Count, auto Callback>
void deliverKeyed(AdaptedGenericIf<T>& g, Zel::AttributeId id, Delivery how) {
    auto& pending = *g.zelAdapter();
    // Zeroed before any callback runs, so that a change the callback itself makes starts a new
    // count. This is also all that none has to do.
    std::uint8_t const count = std::exchange(pending.*Count, std::uint8_t{0});
    if (how == Delivery::none || (count == 0 && how != Delivery::whole))
        return;
    if (how == Delivery::whole || count >= 2) {
        g.onAttribute(id);
        return;
    }
    // A copy, because a callback that changes the collection again may overwrite the pending key
    // while it still uses this one.
    auto const key = pending.*Key;
    (static_cast<typename T::GenericIf_&>(g).*Callback)(key);
}

// The table of each type, in the order of its list (generic/AdapterAttributes.h).
template <class T>
struct NotifiedTable;

#define ZEL_ATTR_NONDESTRUCTING(name, Name, id) \
    {id, false, &deliverScalar<T, &T::GenericIf_::on##Name>},
#define ZEL_ATTR_VALUE(name, Name, id, V) ZEL_ATTR_NONDESTRUCTING(name, Name, id)
#define ZEL_ATTR_COLLECTION(name, Name, id, Key)                \
    {id, true,                                                  \
     &deliverKeyed<T, &T::NotifieeConst::zel##Name##PendingKey, \
                   &T::NotifieeConst::zel##Name##PendingCount, &T::GenericIf_::on##Name>},
#include "runtime/AttrListBegin.h"
// The row macros above name T, so each specialization has to define it as its own class before the
// list is expanded.
#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory)        \
    template <>                                                              \
    struct NotifiedTable<Class> {                                            \
        using T = Class;                                                     \
        static constexpr NotifiedRow<T> rows[] = {INVENTORY_NOTIFIED(LIST)}; \
    };
#include "model/Types.def"
#include "runtime/AttrListEnd.h"

// Calls f for each row of T in the order of a full notification: the values
// first, then the keyed collections, each in list order.
template <class T, class F>
void forEachNotified(F&& f) {
    for (bool const keyed : {false, true}) {
        for (auto const& row : NotifiedTable<T>::rows) {
            if (row.keyed == keyed)
                f(row);
        }
    }
}

// Null for an attribute without a row; handleNotification then leaves that identifier to the base
// class.
template <class T>
NotifiedRow<T> const* notifiedRow(Zel::AttributeId id) noexcept {
    for (auto const& row : NotifiedTable<T>::rows) {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}

}  // namespace notified

using namespace notified;

// ---- GenericAdapter

template <class T>
GenericAdapter<T>::~GenericAdapter() = default;

template <class T>
Zel::Ptr<GenericAdapter<T>> GenericAdapter<T>::GenericIf_Adapter_Is(T const* entity,
                                                                    AdaptedGenericIf<T>* generic) {
    Zel::Ptr<GenericAdapter> adapter(new typename GenericIf_::GenericIf_Adapter_(generic));
    // Weak before it has a notifier: the entity's count is never touched.
    adapter->isWeakReferenceIs(true);
    adapter->isRegisteredNotifieeIs(true);
    adapter->notifierIs(Zel::Ptr<Zel::PtrInterface const>(entity));
    adapter->hasNotificationActiveIs(true);
    return adapter;
}

template <class T>
void GenericAdapter<T>::hasNotificationActiveIs(bool on) {
    if (on == this->hasNotificationActive())
        return;
    // The adapter's own flag changes before the generic object is told. That object's setter calls
    // back here, finds the value already equal and returns, which ends the mutual call.
    T::Notifiee::hasNotificationActiveIs(on);
    if (generic_ && !this->zelMarkedForDeletion())
        generic_->hasNotificationActiveIs(on);
}

template <class T>
Zel::Ptr<Zel::PtrInterface::NotifieeConst> GenericAdapter<T>::zelReactor() const {
    return Zel::Ptr<Zel::PtrInterface::NotifieeConst>(generic_);
}

template <class T>
Zel::PtrInterface::NotifieeConst* GenericAdapter<T>::zelRawReactor() const {
    return generic_;
}

template <class T>
void GenericAdapter<T>::onNotificationException(Zel::AttributeId id) {
    forward([id](GenericIf_& g) { g.onNotificationException(id); });
}

template <class T>
void GenericAdapter<T>::onZeroReferences() {
    forward([](GenericIf_& g) { g.onZeroReferences(); });
    hasNotificationActiveIs(false);
}

template <class T>
void GenericAdapter<T>::zelDoZombieReactors(bool zombie) {
    if (zombie == this->zelMarkedForDeletion())
        return;
    bool const attached = this->notifierEntity() != nullptr;
    if (zombie) {
        // Done before the mark is set, because hasNotificationActiveIs no longer tells the generic
        // object once the adapter is marked.
        if (attached)
            hasNotificationActiveIs(false);
        this->zelMarkedForDeletionIs(true);
    } else {
        // The mark goes first, so that switching on reaches the generic object
        // as switching off did.
        this->zelMarkedForDeletionIs(false);
        // Without a notifier only the mark changes. With one, notifications come on whatever they
        // were before the mark, as the earlier setting is not kept.
        if (attached)
            hasNotificationActiveIs(true);
    }
}

template <class T>
auto GenericAdapter<T>::zelReactorAdapter() -> Zel::Ptr<GenericIf_> {
    return Zel::Ptr<GenericIf_>(static_cast<GenericIf_*>(generic_));
}

template <class T>
auto GenericAdapter<T>::zelReactorAdapter() const -> Zel::Ptr<GenericIf_ const> {
    return Zel::Ptr<GenericIf_ const>(static_cast<GenericIf_ const*>(generic_));
}

// ---- AdaptedGenericIf

template <class T>
AdaptedGenericIf<T>::AdaptedGenericIf(Zel::Ptr<T> const& object, bool isConst)
    : Zel::TableGenericIf<T>(object.ptr(), isConst),
      adapter_(GenericAdapter<T>::GenericIf_Adapter_Is(object.ptr(), this)) {
    notifierIs(Zel::Ptr<Zel::PtrInterface const>(object.ptr()));
}

template <class T>
Zel::Ptr<Zel::GenericIf> AdaptedGenericIf<T>::genericIfOf(Zel::PtrInterface* object, bool isConst) {
    // The checked cast turns an object that is not a T into null, so the generic object is then
    // built over a null T.
    Zel::Ptr<Zel::GenericIf> g(
        new typename T::GenericIf_(Zel::Ptr<T>(dynamic_cast<T*>(object)), isConst));
    g->hasNotificationActiveIs(true);
    return g;
}

template <class T>
AdaptedGenericIf<T>::~AdaptedGenericIf() {
    this->isWeakReferenceIs(false);
    // Others may still hold the adapter, so dropping the pointer is not enough: it is first taken
    // off the entity, then parted from this object, which it knows only by a bare pointer.
    if (adapter_) {
        adapter_->notifierIs(nullptr);
        adapter_->zelReactorAdapterIs(nullptr);
        adapter_ = nullptr;
    }
}

template <class T>
void AdaptedGenericIf<T>::notifierIs(Zel::Ptr<Zel::PtrInterface const> const& p) {
    T const* const entity = Zel::zelNotifierCast<T>(p);
    if (adapter_)
        adapter_->notifierIs(Zel::Ptr<Zel::PtrInterface const>(entity));
    this->zelNotifierIs(entity);
    // The adapter is the one registered with the entity; registering this object too would give
    // the entity a second observer for the same changes.
    this->isRegisteredNotifieeIs(false);
}

template <class T>
void AdaptedGenericIf<T>::hasNotificationActiveIs(bool on) {
    if (on == this->hasNotificationActive())
        return;
    Zel::TableGenericIf<T>::hasNotificationActiveIs(on);
    if (adapter_)
        adapter_->hasNotificationActiveIs(on);
}

template <class T>
void AdaptedGenericIf<T>::zelDoZombieReactors(bool zombie) {
    if (zombie == this->zelMarkedForDeletion())
        return;
    // The adapter goes first, so that when marking it can switch notifications off on both sides
    // before this object takes its own mark.
    if (adapter_)
        adapter_->zelDoZombieReactors(zombie);
    this->zelMarkedForDeletionIs(zombie);
}

template <class T>
void AdaptedGenericIf<T>::handleNotification(Zel::ActivityConfig* config) {
    // The identifier is taken and reset before any callback, so that a change made during delivery
    // is collected afresh and not wiped afterwards.
    Zel::AttributeId const id = this->zelPendingAttribute();
    this->zelPendingAttributeIs(0);
    Zel::ActivityConfig* const activity = this->actsm();
    bool const all =
        id == Zel::GenericIf::kAllAttributes || id == Zel::GenericIf::kAllAttributesWhole;
    // The counts must be cleared even though nothing is delivered: a 1 left here and one later
    // change would read as 2, and a single keyed change would be reported as a whole collection.
    if (!this->hasNotificationActive() || !this->obj()) {
        // Switched off (or nothing to observe) since the change was collected.
        forEachNotified<T>([this](auto const& row) { row.deliver(*this, row.id, Delivery::none); });
        return;
    }
    if (all) {
        // The base handler gets no identifier as an argument, so it is put back as the pending
        // attribute for it.
        this->zelPendingAttributeIs(id);
        Zel::TableGenericIf<T>::handleNotification(config);
        Delivery const how =
            id == Zel::GenericIf::kAllAttributesWhole ? Delivery::whole : Delivery::asCollected;
        // Scalars are called back in both cases. For two collections with counts 0 and 1,
        // kAllAttributes skips the first and gives the second its key, while kAllAttributesWhole
        // reports both as wholes.
        forEachNotified<T>([&](auto const& row) {
            this->redispatch(activity);
            row.deliver(*this, row.id, how);
        });
        return;
    }
    if (auto const* row = notifiedRow<T>(id)) {
        row->deliver(*this, id, Delivery::asCollected);
        return;
    }
    this->zelPendingAttributeIs(id);
    Zel::TableGenericIf<T>::handleNotification(config);
}

// A true result from zelOnAttribute means the change needs no delivery here; otherwise it is
// passed on at once. The null stands for the count a scalar does not have.
template <class T>
void AdaptedGenericIf<T>::zelScalarChanged(Zel::AttributeId id) {
    if (this->zelOnAttribute(id, nullptr))
        return;
    this->onAttribute(id);
}

template <class T>
template <auto Key, auto Count, class K>
void AdaptedGenericIf<T>::zelKeyedChanged(Zel::AttributeId id, K const& key) {
    auto& pending = *adapter_;
    // Stored before zelOnAttribute is asked, so that a collected delivery finds the key in place.
    // For keys 3 and then 9, the 9 replaces the 3.
    pending.*Key = key;
    if (this->zelOnAttribute(id, &(pending.*Count)))
        return;
    this->onAttribute(id, genericResult(key, this->isConst()));
}

}  // namespace Inventory::zel

// The member functions of both templates have their bodies in this source file, so a type has to
// be in the list for other files to link against them.
#define INVENTORY_ENTITY_TYPE(Class, Name, slot, Base, LIST, Factory) \
    template class Inventory::zel::GenericAdapter<Class>;             \
    template class Inventory::zel::AdaptedGenericIf<Class>;
#include "model/Types.def"
