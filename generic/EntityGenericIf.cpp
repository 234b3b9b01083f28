#include "generic/EntityGenericIf.h"

#include "generic/Binding.h"
#include "generic/CommandGenericIf.h"
#include "registration/Types.h"
#include "runtime/EntityRef.h"
#include "runtime/inventory/ComponentBase.h"

namespace Inventory::zel {

namespace {

// ---- the tables: one row per attribute a type declares itself

constexpr char const* kPinArgs[] = {"pinName", "id", "count", "activeType", "direction"};
constexpr char const* kNameArg[] = {"name"};
constexpr char const* kDeviceArgs[] = {"name", "window", "bar"};
constexpr char const* kSwitchArgs[] = {"name", "deviceId", "slotId"};
constexpr char const* kStandaloneBridgeArgs[] = {"name", "slotId"};

// Per type: its rows, and the classes between it and Zel::Entity. Only the
// switch has such classes, so only its objects pass what they do not serve to
// the generic object of the base type.
template <class T>
struct GenericTable;

using S = PcieSwitch;
template <>
struct GenericTable<S> : Zel::GenericTableOf<S, Smbus::Device, ComponentBase> {
    static constexpr Row rows[] = {
        {S::kPinAttr, "pin", collection<&S::pinMap, &S::pinIs, &S::pinDel>, "id", kPinArgs},
        {S::kBridgeAttr, "bridge", collection<&S::bridgeMap, &S::bridgeIs, &S::bridgeDel>,
         "bridge_Name", kNameArg},
        {S::kManagedAttr, "managed", scalar<&S::managed, &S::managedIs>},
        {S::kBiosConfigAttr, "biosConfig", scalar<&S::biosConfig, &S::biosConfigIs>},
        {S::kUpstreamBridgeAttr, "upstreamBridge",
         scalar<&S::upstreamBridge, &S::upstreamBridgeIs>},
        {S::kSlotIdAttr, "slotId", scalar<&S::slotId>},
        {S::kSlotKindAttr, "slotKind", scalar<&S::slotKind, &S::slotKindIs>},
        {S::kNonTransparentDeviceAttr, "nonTransparentDevice",
         collection<&S::nonTransparentDeviceMap, &S::nonTransparentDeviceIs,
                    &S::nonTransparentDeviceDel>,
         "name", kDeviceArgs},
        {S::kUnusedPortAttr, "unusedPort",
         collection<&S::unusedPortMap, &S::unusedPortIs, &S::unusedPortDel>, "zel_index"},
    };
};

using D = NonTransparentDevice;
template <>
struct GenericTable<D> : Zel::GenericTableOf<D> {
    static constexpr Row rows[] = {
        {D::kWindowAttr, "window", scalar<&D::window>},
        {D::kBarAttr, "bar", scalar<&D::bar>},
        {D::kPciComponentAttr, "pciComponent", scalar<&D::pciComponent, &D::pciComponentIs>},
        {D::kPciDeviceAttr, "pciDevice", scalar<&D::pciDevice, &D::pciDeviceIs>},
        {D::kCommandSequenceAttr, "commandSequence",
         collection<&D::commandSequenceMap, &D::commandSequenceIs, &D::commandSequenceDel>, "id"},
        {D::kTypeAttr, "type", scalar<&D::type, &D::typeIs>},
    };
};

using SD = PcieSwitchDir;
template <>
struct GenericTable<SD> : Zel::GenericTableOf<SD> {
    static constexpr Row rows[] = {
        {SD::kPcieSwitchAttr, "pcieSwitch",
         collection<&SD::pcieSwitchMap, &SD::pcieSwitchIs, &SD::pcieSwitchDel>, "name",
         kSwitchArgs},
    };
};

using BD = StandalonePciBridgeDir;
template <>
struct GenericTable<BD> : Zel::GenericTableOf<BD> {
    static constexpr Row rows[] = {
        {BD::kStandalonePciBridgeAttr, "standalonePciBridge",
         collection<&BD::standalonePciBridgeMap, &BD::standalonePciBridgeIs,
                    &BD::standalonePciBridgeDel>,
         "standalonePciBridge_Name", kStandaloneBridgeArgs},
    };
};

// The row of a collection of obj, or null (also without an entity).
template <class T>
GenericRow<T> const* collectionRow(T const* obj, Zel::AttributeId id) noexcept {
    auto const* row = Zel::tableRow<GenericTable<T>>(obj, id);
    return row && row->kind.walk ? row : nullptr;
}

// The list constructor of a directory: one name, then T's factory.
template <class T, Zel::Ptr<T> (*Factory)(Zel::Name const&)>
GenericPtr directoryFromList(Zel::GenericIf const* list) {
    auto const [name] =
        genericListArgs(std::type_identity<std::tuple<Zel::Name>>{}, genericArgumentList(list),
                        kNameArg, T::_fwkType()->name().c_str());
    return genericResult(Factory(name), false);
}

}  // namespace

// ---- ModelGenericIf

template <class T>
ModelGenericIf<T>::ModelGenericIf(Zel::Ptr<T> const& object, bool isConst)
    : Zel::GenericIfEntity(isConst) {
    zelNotifierIs(object.ptr());
}

template <class T>
ModelGenericIf<T>::~ModelGenericIf() = default;

template <class T>
GenericPtr ModelGenericIf<T>::genericIfOf(Zel::PtrInterface* object, bool isConst) {
    GenericPtr g(new typename T::GenericIf_(Zel::Ptr<T>(dynamic_cast<T*>(object)), isConst));
    g->hasNotificationActiveIs(true);
    return g;
}

template <class T>
Zel::ZelType const* ModelGenericIf<T>::type() const {
    return T::_fwkType();
}

template <class T>
void const* ModelGenericIf<T>::voidPtrIs(Zel::ZelType const* t) const {
    return Zel::tableVoidPtrIs<GenericTable<T>>(*this, obj(), t);
}

template <class T>
GenericPtr ModelGenericIf<T>::inherited() const {
    return Zel::tableInherited<GenericTable<T>>(*this);
}

template <class T>
Zel::AttributeId ModelGenericIf<T>::attributeId(Zel::String8 const& name) const {
    if (auto attr = type()->attr(Zel::Name(name)))
        return attr->id();
    if (auto base = inherited())
        return base->attributeId(name);
    return GenericIfEntity::attributeId(name);
}

template <class T>
GenericPtr ModelGenericIf<T>::attributeOp(AttributeOp const& op, GenericConstPtr const& index,
                                          GenericPtr const& value) {
    checkConst(op);
    return Zel::tableAttributeOp<GenericTable<T>>(*this, obj(), op, index, value);
}

// ---- attribute iterators

template <class T>
auto ModelGenericIf<T>::attributeIteratorConst(Zel::AttributeId id) const
    -> AttributeIteratorConst {
    if (auto const* row = collectionRow(obj(), id))
        return {this, id, row->kind.walk->first(*obj())};
    if (auto base = inherited())
        return base->attributeIteratorConst(id);
    return GenericIfEntity::attributeIteratorConst(id);
}

template <class T>
auto ModelGenericIf<T>::attributeIteratorKeyConst(Zel::AttributeId id,
                                                  GenericConstPtr const& key) const
    -> AttributeIteratorConst {
    if (auto const* row = collectionRow(obj(), id))
        return {this, id, row->kind.walk->at(*obj(), key.ptr(), row->indexText)};
    if (auto base = inherited())
        return base->attributeIteratorKeyConst(id, key);
    return GenericIfEntity::attributeIteratorKeyConst(id, key);
}

template <class T>
GenericPtr ModelGenericIf<T>::attributeIterator_iterObj(AttributeIteratorConst const& it) {
    if (auto const* row = collectionRow(obj(), it.attribute))
        return row->kind.walk->element(it.iterator, isConst());
    if (auto base = inherited())
        return base->attributeIterator_iterObj(it);
    return GenericIfEntity::attributeIterator_iterObj(it);
}

template <class T>
GenericConstPtr ModelGenericIf<T>::attributeIterator_iterObj(
    AttributeIteratorConst const& it) const {
    if (auto const* row = collectionRow(obj(), it.attribute))
        return row->kind.walk->element(it.iterator, isConst());
    if (auto base = inherited())
        return static_cast<Zel::GenericIf const&>(*base).attributeIterator_iterObj(it);
    return GenericIfEntity::attributeIterator_iterObj(it);
}

template <class T>
GenericPtr ModelGenericIf<T>::attributeIterator_iterInc(AttributeIteratorConst& it) const {
    if (auto const* row = collectionRow(obj(), it.attribute)) {
        row->kind.walk->advance(it.iterator);
        return nullptr;
    }
    if (auto base = inherited())
        return base->attributeIterator_iterInc(it);
    return GenericIfEntity::attributeIterator_iterInc(it);
}

template <class T>
GenericConstPtr ModelGenericIf<T>::attributeIterator_iterKey(
    AttributeIteratorConst const& it) const {
    if (auto const* row = collectionRow(obj(), it.attribute))
        return row->kind.walk->key(it.iterator);
    if (auto base = inherited())
        return base->attributeIterator_iterKey(it);
    return GenericIfEntity::attributeIterator_iterKey(it);
}

template <class T>
void* ModelGenericIf<T>::attributeIterator_iterClone(AttributeIteratorConst const& it) const {
    if (auto const* row = collectionRow(obj(), it.attribute))
        return row->kind.walk->copy(it.iterator);
    if (auto base = inherited())
        return base->attributeIterator_iterClone(it);
    return GenericIfEntity::attributeIterator_iterClone(it);
}

template <class T>
bool ModelGenericIf<T>::attributeIterator_nonNull(AttributeIteratorConst const& it) const {
    if (auto const* row = collectionRow(obj(), it.attribute))
        return row->kind.walk->nonNull(it.iterator);
    if (auto base = inherited())
        return base->attributeIterator_nonNull(it);
    return GenericIfEntity::attributeIterator_nonNull(it);
}

template <class T>
GenericPtr ModelGenericIf<T>::attributeIterator_iterDel(AttributeIteratorConst& it) const {
    if (auto const* row = collectionRow(obj(), it.attribute)) {
        row->kind.walk->destroy(it.iterator);
        it.iterator = nullptr;
        return nullptr;
    }
    if (auto base = inherited())
        return base->attributeIterator_iterDel(it);
    return GenericIfEntity::attributeIterator_iterDel(it);
}

template <class T>
GenericPtr ModelGenericIf<T>::clone() const {
    return genericIfOf(const_cast<T*>(obj()), isConst());
}

template class ModelGenericIf<PcieSwitch>;
template class ModelGenericIf<NonTransparentDevice>;
template class ModelGenericIf<PcieSwitchDir>;
template class ModelGenericIf<StandalonePciBridgeDir>;

}  // namespace Inventory::zel

namespace Inventory {

// ---- list constructors

Zel::Ptr<Zel::GenericIf> PcieSwitchDir::GenericIf_::genericIfListConstructor(
    Zel::Ptr<Zel::GenericIf const> const& list) {
    return zel::directoryFromList<PcieSwitchDir, &pcieSwitchDirFactory>(list.ptr());
}

Zel::Ptr<Zel::GenericIf> StandalonePciBridgeDir::GenericIf_::genericIfListConstructor(
    Zel::Ptr<Zel::GenericIf const> const& list) {
    return zel::directoryFromList<StandalonePciBridgeDir, &standalonePciBridgeDirFactory>(
        list.ptr());
}

// ---- the type objects' generic objects

namespace {

// The generic object of the entity that text names ("None": one without).
template <class T>
Zel::Ptr<Zel::GenericIf> genericIfOfText(Zel::String8 const& text, bool isConst) {
    return T::GenericIf_::genericIfOf(Zel::strepToValue<Zel::Ptr<T>>(text).ptr(), isConst);
}

}  // namespace

Zel::Ptr<Zel::GenericIf> NonTransparentDevice::_Type::genericIf(Zel::String8 const& text,
                                                                bool isConst) const {
    return genericIfOfText<NonTransparentDevice>(text, isConst);
}
Zel::Ptr<Zel::GenericIf> NonTransparentDevice::_Type::genericIf_(Zel::PtrInterface* object,
                                                                 bool isConst) const {
    return GenericIf_::genericIfOf(object, isConst);
}

Zel::Ptr<Zel::GenericIf> PcieSwitch::_Type::genericIf(Zel::String8 const& text,
                                                      bool isConst) const {
    return genericIfOfText<PcieSwitch>(text, isConst);
}
Zel::Ptr<Zel::GenericIf> PcieSwitch::_Type::genericIf_(Zel::PtrInterface* object,
                                                       bool isConst) const {
    return GenericIf_::genericIfOf(object, isConst);
}

Zel::Ptr<Zel::GenericIf> PcieSwitchDir::_Type::genericIf(Zel::GenericIf const* arguments,
                                                         bool) const {
    return zel::directoryFromList<PcieSwitchDir, &pcieSwitchDirFactory>(arguments);
}
Zel::Ptr<Zel::GenericIf> PcieSwitchDir::_Type::genericIf(Zel::String8 const& text,
                                                         bool isConst) const {
    return genericIfOfText<PcieSwitchDir>(text, isConst);
}
Zel::Ptr<Zel::GenericIf> PcieSwitchDir::_Type::genericIf_(Zel::PtrInterface* object,
                                                          bool isConst) const {
    return GenericIf_::genericIfOf(object, isConst);
}

Zel::Ptr<Zel::GenericIf> StandalonePciBridgeDir::_Type::genericIf(Zel::GenericIf const* arguments,
                                                                  bool) const {
    return zel::directoryFromList<StandalonePciBridgeDir, &standalonePciBridgeDirFactory>(
        arguments);
}
Zel::Ptr<Zel::GenericIf> StandalonePciBridgeDir::_Type::genericIf(Zel::String8 const& text,
                                                                  bool isConst) const {
    return genericIfOfText<StandalonePciBridgeDir>(text, isConst);
}
Zel::Ptr<Zel::GenericIf> StandalonePciBridgeDir::_Type::genericIf_(Zel::PtrInterface* object,
                                                                   bool isConst) const {
    return GenericIf_::genericIfOf(object, isConst);
}

}  // namespace Inventory
