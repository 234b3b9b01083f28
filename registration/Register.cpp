// Module load, type objects and the attribute catalogue.
//
// The catalogue is data: each type's rows are its attribute list
// (model/Attributes.h) expanded by the runtime's type tables
// (runtime/TypeTableRows.h), and the runtime's describer (runtime/TypeTable.h)
// makes the registry calls, through the introspection reactor.
#include <array>

#include "model/Types.h"
#include "runtime/Builtin.h"
#include "runtime/Introspection.h"
#include "runtime/TypeTable.h"
#include "runtime/inventory/GenericValues.h"
#include "runtime/inventory/GpioPin.h"
#include "runtime/inventory/Pci.h"
#include "runtime/inventory/SmbusDevice.h"

namespace Inventory {

namespace {

using Zel::TypeOf;
using Zel::ZelAttr;
using Zel::ZelType;
using Zel::TypeTable::Attr;
using Zel::TypeTable::Kind;
using Zel::TypeTable::Row;
using Zel::TypeTable::TypeFn;

// ---- the catalogue

constexpr Attr kCommandAttrs[] = {
#include "runtime/TypeTableRows.h"
    INVENTORY_NON_TRANSPARENT_COMMAND_ATTRS
#include "runtime/AttrListEnd.h"
};
constexpr Attr kDeviceAttrs[] = {
#include "runtime/TypeTableRows.h"
    INVENTORY_NON_TRANSPARENT_DEVICE_ATTRS
#include "runtime/AttrListEnd.h"
};
constexpr Attr kSwitchAttrs[] = {
#include "runtime/TypeTableRows.h"
    INVENTORY_PCIE_SWITCH_ATTRS
#include "runtime/AttrListEnd.h"
};
constexpr Attr kSwitchDirAttrs[] = {
#include "runtime/TypeTableRows.h"
    INVENTORY_PCIE_SWITCH_DIR_ATTRS
#include "runtime/AttrListEnd.h"
};
constexpr Attr kStandaloneDirAttrs[] = {
#include "runtime/TypeTableRows.h"
    INVENTORY_STANDALONE_PCI_BRIDGE_DIR_ATTRS
#include "runtime/AttrListEnd.h"
};

// A module type: its type object, and how it is described (the row's naming
// fields are the load's, which enters the type objects into the tree).
struct ModuleType {
    TypeFn type;
    Row row;
};

template <class T>
constexpr Row moduleRow(TypeFn base, Kind kind, std::span<Attr const> attrs) {
    return {nullptr, nullptr, nullptr, base, sizeof(T), kind, attrs, true};
}

constexpr TypeFn kEntity = &Zel::Entity::_fwkType;

// In registration order.
constexpr ModuleType kTypes[] = {
    {&TypeOf<NonTransparentCommand>::get,
     moduleRow<NonTransparentCommand>(nullptr, Kind::value, kCommandAttrs)},
    {&TypeOf<NonTransparentDevice>::get,
     moduleRow<NonTransparentDevice>(kEntity, Kind::entity, kDeviceAttrs)},
    {&TypeOf<PcieSwitch>::get,
     moduleRow<PcieSwitch>(&Smbus::Device::_fwkType, Kind::entity, kSwitchAttrs)},
    {&TypeOf<PcieSwitchDir>::get, moduleRow<PcieSwitchDir>(kEntity, Kind::entity, kSwitchDirAttrs)},
    {&TypeOf<StandalonePciBridgeDir>::get,
     moduleRow<StandalonePciBridgeDir>(kEntity, Kind::entity, kStandaloneDirAttrs)},
};

bool registrationDone = false;

// ---- type-object slots

// A request for a type object. Until the registration has run, every request
// tries it again, so that a reactor that becomes ready after the load still gets
// the module's types described; afterwards a request is one test of the slot.
template <class T>
typename T::_Type* makeType(typename T::_Type*& slot, TypeFn base) {
    if (slot && registrationDone)
        return slot;
    zelInitInvPcieSwitch();  // on its first run this fills the slot
    if (slot)
        return slot;
    slot = new typename T::_Type();
    slot->isNondestructingIs(true);
    if (base)
        base()->derivedTypeQEnq(slot);
    return slot;
}

NonTransparentCommand::_Type* commandSlot = nullptr;
NonTransparentDevice::_Type* deviceSlot = nullptr;
PcieSwitch::_Type* switchSlot = nullptr;
PcieSwitchDir::_Type* switchDirSlot = nullptr;
StandalonePciBridgeDir::_Type* standaloneDirSlot = nullptr;

// ---- cached descriptors: the attribute lists again, in the order of
// zel::CachedAttr (model/Types.h)

struct Cached {
    TypeFn type;
    char const* name;
};

#define ZEL_ATTR(name, Name, id) {ZEL_CACHED_TYPE_, #name},
#define ZEL_ATTR_ATTRLOG_INTERFACE(name, Name, id) \
    {ZEL_CACHED_TYPE_, "zelNboAttrLogSaForMsgChannel"}, {ZEL_CACHED_TYPE_, #name},
constexpr Cached kCached[] = {
#include "runtime/AttrListBegin.h"
#define ZEL_CACHED_TYPE_ &TypeOf<NonTransparentDevice>::get
    INVENTORY_NON_TRANSPARENT_DEVICE_ATTRS
#undef ZEL_CACHED_TYPE_
#define ZEL_CACHED_TYPE_ &TypeOf<PcieSwitch>::get
        INVENTORY_PCIE_SWITCH_ATTRS
#undef ZEL_CACHED_TYPE_
#define ZEL_CACHED_TYPE_ &TypeOf<PcieSwitchDir>::get
            INVENTORY_PCIE_SWITCH_DIR_ATTRS
#undef ZEL_CACHED_TYPE_
#define ZEL_CACHED_TYPE_ &TypeOf<StandalonePciBridgeDir>::get
                INVENTORY_STANDALONE_PCI_BRIDGE_DIR_ATTRS
#undef ZEL_CACHED_TYPE_
#include "runtime/AttrListEnd.h"
};
static_assert(std::size(kCached) == static_cast<std::size_t>(zel::CachedAttr::count),
              "the cached descriptors and their enumeration expand the same lists");

std::array<ZelAttr const*, std::size(kCached)> cached{};

}  // namespace

void zelInitInvPcieSwitch() {
    if (registrationDone)
        return;
    Zel::Ptr<Zel::IntrospectionReactor> reactor = Zel::IntrospectionReactor::global();
    if (!reactor->isReady())
        return;  // a later request tries again
    registrationDone = true;
    for (TypeFn t : {&TypeOf<NonTransparentCommand>::get, &TypeOf<NonTransparentDevice>::get,
                     &TypeOf<PcieSwitch>::get, &TypeOf<PcieSwitchDir>::get,
                     &Smbus::Device::_fwkType, &TypeOf<StandalonePciBridgeDir>::get, kEntity}) {
        t();
    }
    reactor->handleNameSpace("Inventory");
    for (ModuleType const& m : kTypes) {
        // The registry fills type objects that the module owns; they are never
        // const to their creator.
        Zel::TypeTable::describe(const_cast<ZelType*>(m.type()), m.row, reactor.ptr());
    }
    reactor->handleScopeExit();
}

NonTransparentCommand::_Type::_Type() : ZelType("NonTransparentCommand", nullptr, nullptr, {}) {}
NonTransparentCommand::_Type::~_Type() = default;
NonTransparentDevice::_Type::_Type()
    : EntityType("NonTransparentDevice", nullptr, Zel::Entity::_fwkType(), {}) {}
NonTransparentDevice::_Type::~_Type() = default;
PcieSwitch::_Type::_Type() : EntityType("PcieSwitch", nullptr, Smbus::Device::_fwkType(), {}) {}
PcieSwitch::_Type::~_Type() = default;
PcieSwitchDir::_Type::_Type()
    : DirectoryType("PcieSwitchDir", nullptr, Zel::Entity::_fwkType(), {}) {}
PcieSwitchDir::_Type::~_Type() = default;
StandalonePciBridgeDir::_Type::_Type()
    : DirectoryType("StandalonePciBridgeDir", nullptr, Zel::Entity::_fwkType(), {}) {}
StandalonePciBridgeDir::_Type::~_Type() = default;

template <class T, Zel::Ptr<T> (*Factory)(Zel::Name const&)>
Zel::Ptr<Zel::Entity> zel::DirectoryType<T, Factory>::newEntity(Zel::Name const& name,
                                                                Zel::Dir*) const {
    return Factory(name);
}
template Zel::Ptr<Zel::Entity> zel::DirectoryType<PcieSwitchDir, &pcieSwitchDirFactory>::newEntity(
    Zel::Name const&, Zel::Dir*) const;
template Zel::Ptr<Zel::Entity>
zel::DirectoryType<StandalonePciBridgeDir, &standalonePciBridgeDirFactory>::newEntity(
    Zel::Name const&, Zel::Dir*) const;

NonTransparentCommand::_Type* NonTransparentCommand::_fwkType() {
    return makeType<NonTransparentCommand>(commandSlot, nullptr);
}
NonTransparentDevice::_Type* NonTransparentDevice::_fwkType() {
    return makeType<NonTransparentDevice>(deviceSlot, kEntity);
}
PcieSwitch::_Type* PcieSwitch::_fwkType() {
    return makeType<PcieSwitch>(switchSlot, &Smbus::Device::_fwkType);
}
PcieSwitchDir::_Type* PcieSwitchDir::_fwkType() {
    return makeType<PcieSwitchDir>(switchDirSlot, kEntity);
}
StandalonePciBridgeDir::_Type* StandalonePciBridgeDir::_fwkType() {
    return makeType<StandalonePciBridgeDir>(standaloneDirSlot, kEntity);
}

Zel::ZelType const* NonTransparentDevice::fwkType() const {
    return _fwkType();
}
Zel::ZelType const* PcieSwitch::fwkType() const {
    return _fwkType();
}
Zel::ZelType const* PcieSwitchDir::fwkType() const {
    return _fwkType();
}
Zel::ZelType const* StandalonePciBridgeDir::fwkType() const {
    return _fwkType();
}

Zel::ZelAttr const* zel::cachedAttr(CachedAttr which) noexcept {
    auto const i = static_cast<std::size_t>(which);
    return i < cached.size() ? cached[i] : nullptr;
}

namespace {

// The module's load initializer: names the types (which runs the registration
// when the reactor is ready), then caches the descriptors.
__attribute__((constructor)) void loadInvPcieSwitch() {
    ZelType::typeNodeIs(NonTransparentCommand::_fwkType(), "Inventory::NonTransparentCommand");
    ZelType::typeNodeIs(NonTransparentDevice::_fwkType(), "Inventory::NonTransparentDevice");
    ZelType::typeNodeIs(PcieSwitch::_fwkType(), "Inventory::PcieSwitch");
    ZelType::typeNodeIs(PcieSwitchDir::_fwkType(), "Inventory::PcieSwitchDir");
    ZelType::typeNodeIs(StandalonePciBridgeDir::_fwkType(), "Inventory::StandalonePciBridgeDir");
    for (std::size_t i = 0; i < std::size(kCached); ++i)
        cached[i] = kCached[i].type()->attr(kCached[i].name).ptr();
    zelInitInvPcieSwitch();
}

}  // namespace

}  // namespace Inventory

// The full names of the module's types, for the runtime's module loader: five
// NUL-terminated strings in a writable section of their own.
__attribute__((section(".zel.type"), used)) char zelInvPcieSwitchTypeNames[] =
    "Inventory::StandalonePciBridgeDir\0"
    "Inventory::PcieSwitchDir\0"
    "Inventory::PcieSwitch\0"
    "Inventory::NonTransparentDevice\0"
    "Inventory::NonTransparentCommand";
