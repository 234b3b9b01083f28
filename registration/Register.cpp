// Module load, type objects and the attribute catalogue.
//
// The catalogue is data: one row per type (registration order) and one row per
// own attribute (declaration order). registerType() walks a type's rows and makes
// the registry calls; the two ways of defining an attribute (a plain attribute,
// and a collection with its key and element arguments) are written once.
#include <array>
#include <span>

#include "registration/Types.h"
#include "runtime/Builtin.h"
#include "runtime/Introspection.h"
#include "runtime/inventory/GpioPin.h"
#include "runtime/inventory/Pci.h"
#include "runtime/inventory/SmbusDevice.h"

namespace Inventory {

namespace {

using Zel::AttributeId;
using Zel::ZelAttr;
using Zel::ZelType;
using TypeFn = ZelType const* (*)();
namespace Flags = Zel::AttrFlagSet;

// ---- the catalogue

struct Arg {
    char const* name;
    char const* type;
};

struct AttrRow {
    char const* name;
    AttributeId id;
    TypeFn valueType;
    TypeFn keyType;  // null: none
    ZelAttr::AttrFlags flags;
    std::uint32_t introspection;
    // Collections defined through the attribute scope (key member set) ...
    char const* keyMember = nullptr;
    std::span<Arg const> elementArgs = {};
    bool instantiating = false;
    bool booleanProperty = false;
};

struct TypeRow {
    TypeFn type;
    TypeFn base;  // null for the value type
    std::size_t size;
    std::span<Arg const> ctorArgs;
    std::span<AttrRow const> attrs;
    char const* defaultCollection;  // null: none
};

ZelType const* u8() {
    return Zel::Builtin<unsigned char>::_fwkType();
}
ZelType const* u32() {
    return Zel::Builtin<unsigned int>::_fwkType();
}
ZelType const* boolean() {
    return Zel::Builtin<bool>::_fwkType();
}
ZelType const* string8() {
    return Zel::Builtin<Zel::String8>::_fwkType();
}
ZelType const* name() {
    return Zel::Name::_fwkType();
}
ZelType const* command() {
    return NonTransparentCommand::_fwkType();
}
ZelType const* device() {
    return NonTransparentDevice::_fwkType();
}
ZelType const* pcieSwitch() {
    return PcieSwitch::_fwkType();
}
ZelType const* pcieSwitchDir() {
    return PcieSwitchDir::_fwkType();
}
ZelType const* standaloneDir() {
    return StandalonePciBridgeDir::_fwkType();
}
ZelType const* entity() {
    return Zel::Entity::_fwkType();
}
ZelType const* smbusDevice() {
    return Smbus::Device::_fwkType();
}
ZelType const* pciComponent() {
    return PciComponent::_fwkType();
}
ZelType const* pciDevice() {
    return PciDevice::_fwkType();
}
ZelType const* pciBridge() {
    return PciBridge::_fwkType();
}
ZelType const* standaloneBridge() {
    return StandalonePciBridge::_fwkType();
}
ZelType const* gpioPin() {
    return GpioPin::_fwkType();
}
ZelType const* gpioPinId() {
    return GpioPinId::_fwkType();
}
ZelType const* ntDeviceType() {
    return _fwkType_NonTransparentDeviceType();
}

constexpr Arg kCommandArgs[] = {
    {"id", "U32"}, {"address", "U32"}, {"regValue", "U32"}, {"delay", "U32"}};
constexpr Arg kDeviceArgs[] = {{"name", "Zel::Name"}, {"window", "U8"}, {"bar", "U8"}};
constexpr Arg kSwitchArgs[] = {
    {"name", "Zel::Name"}, {"deviceId", "Hardware::SmbusDeviceId"}, {"slotId", "U32"}};
constexpr Arg kNameArg[] = {{"name", "Zel::Name"}};
constexpr Arg kPinArgs[] = {{"pinName", "Zel::String"},
                            {"id", "Inventory::GpioPinId"},
                            {"count", "U8"},
                            {"activeType", "Inventory::GpioPin::ActiveType"},
                            {"direction", "Inventory::GpioPin::Direction"}};
constexpr Arg kStandaloneBridgeArgs[] = {{"name", "Zel::Name"}, {"slotId", "U32"}};

AttrRow const kCommandAttrs[] = {
    {"id", 2, u32, nullptr, Flags::constructorArgument, 2},
    {"address", 3, u32, nullptr, Flags::constructorArgument, 2},
    {"regValue", 4, u32, nullptr, Flags::constructorArgument, 2},
    {"delay", 5, u32, nullptr, Flags::constructorArgument, 2},
};

AttrRow const kDeviceAttrs[] = {
    {"isNondestructing", 6, boolean, nullptr, Flags::isNondestructing, 0},
    {"zelHasAttrLogInterface", 154, boolean, nullptr, Flags::hasAttrLogInterface, 8},
    {"window", 258, u8, nullptr, Flags::constructorArgument, 2},
    {"bar", 259, u8, nullptr, Flags::constructorArgument, 2},
    {"pciComponent", 260, pciComponent, nullptr, Flags::entityReference, 2},
    {"pciDevice", 261, pciDevice, nullptr, Flags::entityReference, 2},
    {"commandSequence", 262, command, u32, Flags::valueCollection, 0x22, "id"},
    {"type", 263, ntDeviceType, nullptr, Flags::scalar, 2},
    {"fwkKey", 0, name, nullptr, Flags::fwkKey, 0},
};

AttrRow const kSwitchAttrs[] = {
    {"zelHasAttrLogInterface", 154, boolean, nullptr, Flags::hasAttrLogInterface, 8},
    {"pin", 514, gpioPin, gpioPinId, Flags::instantiatingCollection, 0x22, "id", kPinArgs, true,
     true},
    {"bridge", 515, pciBridge, name, Flags::instantiatingCollection, 0x22, "name", kNameArg, true,
     false},
    {"managed", 516, boolean, nullptr, Flags::scalar, 2},
    {"biosConfig", 517, boolean, nullptr, Flags::scalar, 2},
    {"upstreamBridge", 518, string8, nullptr, Flags::scalar, 2},
    {"slotId", 519, u32, nullptr, Flags::constructorArgument, 2},
    {"slotKind", 520, string8, nullptr, Flags::scalar, 2},
    {"nonTransparentDevice", 521, device, name, Flags::instantiatingCollection, 0x22, "name",
     kDeviceArgs, true, false},
    // A value map keyed by a separate U8: a plain attribute with a key type.
    {"unusedPort", 522, u8, u8, Flags::valueCollection, 2},
    {"fwkKey", 0, name, nullptr, Flags::fwkKey, 0},
};

// The default collections' introspection flags are built as 3, then 3 with 0x20.
constexpr std::uint32_t kDefaultCollectionIntrospection = 3 | 0x20;

AttrRow const kSwitchDirAttrs[] = {
    {"isNondestructing", 6, boolean, nullptr, Flags::isNondestructing, 0},
    {"zelHasAttrLogInterface", 154, boolean, nullptr, Flags::hasAttrLogInterface, 8},
    {"pcieSwitch", 258, pcieSwitch, name, Flags::instantiatingCollection,
     kDefaultCollectionIntrospection, "name", kSwitchArgs, true, false},
};

AttrRow const kStandaloneDirAttrs[] = {
    {"isNondestructing", 6, boolean, nullptr, Flags::isNondestructing, 0},
    {"zelHasAttrLogInterface", 154, boolean, nullptr, Flags::hasAttrLogInterface, 8},
    {"standalonePciBridge", 258, standaloneBridge, name, Flags::instantiatingCollection,
     kDefaultCollectionIntrospection, "name", kStandaloneBridgeArgs, true, false},
};

TypeRow const kTypes[] = {
    {command, nullptr, sizeof(NonTransparentCommand), kCommandArgs, kCommandAttrs, nullptr},
    {device, entity, sizeof(NonTransparentDevice), kDeviceArgs, kDeviceAttrs, nullptr},
    {pcieSwitch, smbusDevice, sizeof(PcieSwitch), kSwitchArgs, kSwitchAttrs, nullptr},
    {pcieSwitchDir, entity, sizeof(PcieSwitchDir), kNameArg, kSwitchDirAttrs, "pcieSwitch"},
    {standaloneDir, entity, sizeof(StandalonePciBridgeDir), kNameArg, kStandaloneDirAttrs,
     "standalonePciBridge"},
};

// ---- the registration

void defineAttr(Zel::IntrospectionReactor& r, ZelType* type, AttrRow const& row) {
    ZelAttr::ZelAttrIntrospectionFlags const introspection(row.introspection);
    if (!row.keyMember) {
        // A plain attribute (unusedPort with its U8 key type among them). The
        // runtime keeps it; the returned reference is dropped at once.
        r.defNoninstantiatingAttr(type, row.name, row.valueType(),
                                  row.keyType ? row.keyType() : nullptr, row.flags, introspection,
                                  row.id);
        return;
    }
    ZelAttr* scope = type->attrScope();
    scope->attrDel(row.name);
    Zel::Ptr<ZelAttr const> keyAttr = scope->attr(row.keyMember);
    Zel::Ptr<ZelAttr> attr =
        scope->attrIs(row.name, row.valueType(), keyAttr.ptr(), nullptr, row.flags, row.id);
    attr->keyTypeIs(row.keyType());
    if (row.instantiating) {
        for (Arg const& a : row.elementArgs) {
            attr->elementConstructorArgNameQEnq(a.name);
            attr->elementConstructorArgTypeQEnq(a.type);
        }
    }
    attr->keyMemberNameIs(row.keyMember);
    if (row.instantiating)
        attr->elementNameFromKeyIs(row.booleanProperty);
    attr->introspectionFlagsIs(introspection);
    type->attributeQEnq(attr);
    r.handleAttr(attr);
    r.handleAttrContextExit();
}

void registerType(Zel::IntrospectionReactor& r, TypeRow const& row) {
    // The registry fills type objects that the module owns; they are never const
    // to their creator.
    auto* type = const_cast<ZelType*>(row.type());
    ZelType const* base = row.base ? row.base() : nullptr;
    r.handleType(type, base);
    type->sizeIs(row.size);
    if (!base) {
        if (!type->isValueType())
            type->isValueTypeIs(true);
    } else {
        type->isEntityIs(true);
    }
    type->hasGenericIfSupportIs(true);
    for (Arg const& a : row.ctorArgs) {
        type->constructorArgNameQEnq(a.name);
        type->constructorArgTypeQEnq(a.type);
    }
    if (base) {
        for (auto const& inherited : base->attributeQ()) {
            Zel::Ptr<ZelAttr const> counterpart = inherited->counterpart(type);
            type->attributeQEnq(counterpart);
            r.handleAttr(counterpart);
            r.handleAttrContextExit();
        }
    }
    for (AttrRow const& a : row.attrs)
        defineAttr(r, type, a);
    if (row.defaultCollection)
        type->defaultCollectionIs(type->attr(row.defaultCollection));
    r.handleScopeExit();
}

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

// ---- cached descriptors

std::array<ZelAttr const*, static_cast<std::size_t>(zel::CachedAttr::count)> cached{};

void cache(std::size_t& next, ZelType const* type, std::initializer_list<char const*> names) {
    for (char const* n : names)
        cached[next++] = type->attr(n).ptr();
}

}  // namespace

void zelInitInvPcieSwitch() {
    if (registrationDone)
        return;
    Zel::Ptr<Zel::IntrospectionReactor> reactor = Zel::IntrospectionReactor::global();
    if (!reactor->isReady())
        return;  // a later request tries again
    registrationDone = true;
    for (TypeFn t :
         {command, device, pcieSwitch, pcieSwitchDir, smbusDevice, standaloneDir, entity}) {
        t();
    }
    reactor->handleNameSpace("Inventory");
    for (TypeRow const& row : kTypes)
        registerType(*reactor, row);
    reactor->handleScopeExit();
}

NonTransparentCommand::_Type::_Type() : ZelType("NonTransparentCommand", nullptr, nullptr, {}) {}
NonTransparentCommand::_Type::~_Type() = default;
NonTransparentDevice::_Type::_Type()
    : ZelType("NonTransparentDevice", nullptr, Zel::Entity::_fwkType(), {}) {}
NonTransparentDevice::_Type::~_Type() = default;
PcieSwitch::_Type::_Type() : ZelType("PcieSwitch", nullptr, Smbus::Device::_fwkType(), {}) {}
PcieSwitch::_Type::~_Type() = default;
PcieSwitchDir::_Type::_Type() : ZelType("PcieSwitchDir", nullptr, Zel::Entity::_fwkType(), {}) {}
PcieSwitchDir::_Type::~_Type() = default;
StandalonePciBridgeDir::_Type::_Type()
    : ZelType("StandalonePciBridgeDir", nullptr, Zel::Entity::_fwkType(), {}) {}
StandalonePciBridgeDir::_Type::~_Type() = default;

Zel::Ptr<Zel::Entity> PcieSwitchDir::_Type::newEntity(Zel::Name const& name, Zel::Dir*) const {
    return pcieSwitchDirFactory(name);
}
Zel::Ptr<Zel::Entity> StandalonePciBridgeDir::_Type::newEntity(Zel::Name const& name,
                                                               Zel::Dir*) const {
    return standalonePciBridgeDirFactory(name);
}

NonTransparentCommand::_Type* NonTransparentCommand::_fwkType() {
    return makeType<NonTransparentCommand>(commandSlot, nullptr);
}
NonTransparentDevice::_Type* NonTransparentDevice::_fwkType() {
    return makeType<NonTransparentDevice>(deviceSlot, entity);
}
PcieSwitch::_Type* PcieSwitch::_fwkType() {
    return makeType<PcieSwitch>(switchSlot, smbusDevice);
}
PcieSwitchDir::_Type* PcieSwitchDir::_fwkType() {
    return makeType<PcieSwitchDir>(switchDirSlot, entity);
}
StandalonePciBridgeDir::_Type* StandalonePciBridgeDir::_fwkType() {
    return makeType<StandalonePciBridgeDir>(standaloneDirSlot, entity);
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

// The module's load initializer.
__attribute__((constructor)) void loadInvPcieSwitch() {
    ZelType::typeNodeIs(NonTransparentCommand::_fwkType(), "Inventory::NonTransparentCommand");
    std::size_t next = 0;
    ZelType::typeNodeIs(NonTransparentDevice::_fwkType(), "Inventory::NonTransparentDevice");
    cache(next, NonTransparentDevice::_fwkType(),
          {"isNondestructing", "zelNboAttrLogSaForMsgChannel", "zelHasAttrLogInterface", "window",
           "bar", "pciComponent", "pciDevice", "commandSequence", "type", "fwkKey"});
    ZelType::typeNodeIs(PcieSwitch::_fwkType(), "Inventory::PcieSwitch");
    cache(next, PcieSwitch::_fwkType(),
          {"zelNboAttrLogSaForMsgChannel", "zelHasAttrLogInterface", "pin", "bridge", "managed",
           "biosConfig", "upstreamBridge", "slotId", "slotKind", "nonTransparentDevice",
           "unusedPort", "fwkKey"});
    ZelType::typeNodeIs(PcieSwitchDir::_fwkType(), "Inventory::PcieSwitchDir");
    cache(next, PcieSwitchDir::_fwkType(),
          {"isNondestructing", "zelNboAttrLogSaForMsgChannel", "zelHasAttrLogInterface",
           "pcieSwitch"});
    ZelType::typeNodeIs(StandalonePciBridgeDir::_fwkType(), "Inventory::StandalonePciBridgeDir");
    cache(next, StandalonePciBridgeDir::_fwkType(),
          {"isNondestructing", "zelNboAttrLogSaForMsgChannel", "zelHasAttrLogInterface",
           "standalonePciBridge"});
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
