// Type objects of the base inventory model.
//
// All of them are created together on the first request for any one of them,
// after the runtime's own types, and described from the tables below: entity
// types list the counterparts of their base's attributes first, then their own
// in declaration order. Identifiers follow the blocks of the hierarchy: a type
// at depth d below Zel::PtrInterface owns 128 * d to 128 * d + 127 and numbers
// its own attributes from 128 * d + 2 (ComponentBase 258, Smbus::Device 386,
// StandalonePciBridge 514); isNondestructing (6) and fwkKey (0) keep the
// runtime's numbers where a type defines them again.
//
// The slots are plain statics that are never destroyed (see runtime/Type.h on
// threads and lifetime).
#include "runtime/Builtin.h"
#include "runtime/Exception.h"
#include "runtime/TypeTable.h"
#include "runtime/inventory/ComponentBase.h"
#include "runtime/inventory/Generic.h"
#include "runtime/inventory/GenericValues.h"
#include "runtime/inventory/GpioPin.h"
#include "runtime/inventory/Pci.h"
#include "runtime/inventory/SmbusDevice.h"
#include "runtime/inventory/Values.h"

namespace Inventory {

namespace {

using Zel::Builtin;
using Zel::TypeTable::Arg;
using Zel::TypeTable::Attr;
using Zel::TypeTable::Kind;
using Zel::TypeTable::Row;
namespace Flags = Zel::AttrFlagSet;

constexpr std::uint8_t kShown = 2;  // introspection flags of the model's attributes

constexpr Attr kIsNondestructing = {"isNondestructing", Zel::Entity::kIsNondestructingAttr,
                                    &Builtin<bool>::_fwkType, Flags::isNondestructing, 0};

constexpr Arg kNameArgs[] = {{"name", "Zel::Name"}};

constexpr Attr kComponentBaseAttrs[] = {
    kIsNondestructing,
#define INVENTORY_ATTR(attr, Attr, id) \
    {#attr, id, &Builtin<Zel::String8>::_fwkType, Flags::scalar, kShown},
    INVENTORY_COMPONENT_BASE_STRINGS(INVENTORY_ATTR)
#undef INVENTORY_ATTR
        {"requirement", ComponentBase::kRequirementAttr, &_fwkType_Requirement, Flags::scalar,
         kShown},
    {"uNum", ComponentBase::kUNumAttr, &Builtin<unsigned short>::_fwkType, Flags::scalar, kShown},
};

constexpr Arg kDeviceArgs[] = {{"name", "Zel::Name"}, {"deviceId", "Hardware::SmbusDeviceId"}};
constexpr Attr kDeviceAttrs[] = {
    {"deviceId", Smbus::Device::kDeviceIdAttr, &Hardware::SmbusDeviceId::_fwkType,
     Flags::constructorArgument, kShown},
    {"upstreamBus", Smbus::Device::kUpstreamBusAttr, &Smbus::Bus::_fwkType, Flags::entityReference,
     kShown},
    {"addrSize", Smbus::Device::kAddrSizeAttr, &Hardware::_fwkType_SmbusAddrSize, Flags::scalar,
     kShown},
    {"writeNoStopReadCurrent", Smbus::Device::kWriteNoStopReadCurrentAttr, &Builtin<bool>::_fwkType,
     Flags::scalar, kShown},
    {"writeDelay", Smbus::Device::kWriteDelayAttr, &Hardware::_fwkType_SmbusDelay, Flags::scalar,
     kShown},
    {"readDelay", Smbus::Device::kReadDelayAttr, &Hardware::_fwkType_SmbusDelay, Flags::scalar,
     kShown},
    {"bug30005ExtraDelays", Smbus::Device::kBug30005ExtraDelaysAttr, &Builtin<bool>::_fwkType,
     Flags::scalar, kShown},
    {"busTimeout", Smbus::Device::kBusTimeoutAttr, &Hardware::_fwkType_SmbusTimeout, Flags::scalar,
     kShown},
};

constexpr Arg kGpioPinArgs[] = {{"name", "Zel::Name"},
                                {"pinName", "Zel::String"},
                                {"id", "Inventory::GpioPinId"},
                                {"count", "U8"},
                                {"activeType", "Inventory::GpioPin::ActiveType"},
                                {"direction", "Inventory::GpioPin::Direction"}};
constexpr Attr kGpioPinAttrs[] = {
    kIsNondestructing,
    {"pinName", GpioPin::kPinNameAttr, &Builtin<Zel::String8>::_fwkType, Flags::constructorArgument,
     kShown},
    {"id", GpioPin::kIdAttr, &GpioPinId::_fwkType, Flags::constructorArgument, kShown},
    {"count", GpioPin::kCountAttr, &Builtin<unsigned char>::_fwkType, Flags::constructorArgument,
     kShown},
    {"activeType", GpioPin::kActiveTypeAttr, &GpioPin::_fwkType_ActiveType,
     Flags::constructorArgument, kShown},
    {"direction", GpioPin::kDirectionAttr, &GpioPin::_fwkType_Direction, Flags::constructorArgument,
     kShown},
    // A switch keeps its pins by id.
    {"fwkKey", 0, &GpioPinId::_fwkType, Flags::fwkKey, 0},
};

constexpr Attr kPciComponentAttrs[] = {
    kIsNondestructing,
    {"bus", PciComponent::kBusAttr, &Builtin<unsigned char>::_fwkType, Flags::scalar, kShown},
    {"device", PciComponent::kDeviceAttr, &Builtin<unsigned char>::_fwkType, Flags::scalar, kShown},
    {"function", PciComponent::kFunctionAttr, &Builtin<unsigned char>::_fwkType, Flags::scalar,
     kShown},
};
constexpr Attr kPciDeviceAttrs[] = {
    {"vendorId", PciDevice::kVendorIdAttr, &Builtin<unsigned short>::_fwkType, Flags::scalar,
     kShown},
};
constexpr Attr kPciBridgeAttrs[] = {
    {"secondaryBus", PciBridge::kSecondaryBusAttr, &Builtin<unsigned char>::_fwkType, Flags::scalar,
     kShown},
};
constexpr Arg kStandalonePciBridgeArgs[] = {{"name", "Zel::Name"}, {"slotId", "U32"}};
constexpr Attr kStandalonePciBridgeAttrs[] = {
    {"slotId", StandalonePciBridge::kSlotIdAttr, &Builtin<unsigned int>::_fwkType,
     Flags::constructorArgument, kShown},
};

enum Slot {
    kComponentBase,
    kSmbusDevice,
    kSmbusBus,
    kGpioPin,
    kPciComponent,
    kPciDevice,
    kPciBridge,
    kStandalonePciBridge,
    kGpioPinId,
    kActiveType,
    kDirection,
    kSmbusDeviceId,
    kRequirement,
    kSmbusAddrSize,
    kSmbusDelay,
    kSmbusTimeout,
    kNonTransparentDeviceType,
    kSlotCount
};

constexpr Zel::TypeTable::TypeFn kEntity = &Zel::Entity::_fwkType;

// In slot order; a base comes before the types derived from it.
constexpr Row kRows[kSlotCount] = {
    {"ComponentBase", "Inventory::ComponentBase", nullptr, kEntity, sizeof(ComponentBase),
     Kind::entity, kNameArgs, kComponentBaseAttrs},
    {"Device", "Inventory::Smbus::Device", nullptr, &ComponentBase::_fwkType, sizeof(Smbus::Device),
     Kind::entity, kDeviceArgs, kDeviceAttrs},
    {"Bus",
     "Inventory::Smbus::Bus",
     nullptr,
     kEntity,
     sizeof(Smbus::Bus),
     Kind::entity,
     kNameArgs,
     {}},
    {"GpioPin", "Inventory::GpioPin", nullptr, kEntity, sizeof(GpioPin), Kind::entity, kGpioPinArgs,
     kGpioPinAttrs},
    {"PciComponent", "Inventory::PciComponent", nullptr, kEntity, sizeof(PciComponent),
     Kind::entity, kNameArgs, kPciComponentAttrs},
    {"PciDevice", "Inventory::PciDevice", nullptr, &PciComponent::_fwkType, sizeof(PciDevice),
     Kind::entity, kNameArgs, kPciDeviceAttrs},
    {"PciBridge", "Inventory::PciBridge", nullptr, &PciComponent::_fwkType, sizeof(PciBridge),
     Kind::entity, kNameArgs, kPciBridgeAttrs},
    {"StandalonePciBridge", "Inventory::StandalonePciBridge", nullptr, &PciBridge::_fwkType,
     sizeof(StandalonePciBridge), Kind::entity, kStandalonePciBridgeArgs,
     kStandalonePciBridgeAttrs},
    {"GpioPinId", "Inventory::GpioPinId", nullptr, nullptr, sizeof(GpioPinId), Kind::value, {}, {}},
    {"ActiveType",
     "Inventory::GpioPin::ActiveType",
     &GpioPin::_fwkType,
     nullptr,
     sizeof(GpioPin::ActiveType),
     Kind::value,
     {},
     {}},
    {"Direction",
     "Inventory::GpioPin::Direction",
     &GpioPin::_fwkType,
     nullptr,
     sizeof(GpioPin::Direction),
     Kind::value,
     {},
     {}},
    {"SmbusDeviceId",
     "Hardware::SmbusDeviceId",
     nullptr,
     nullptr,
     sizeof(Hardware::SmbusDeviceId),
     Kind::value,
     {},
     {}},
    {"Requirement",
     "Inventory::Requirement",
     nullptr,
     nullptr,
     sizeof(Requirement),
     Kind::value,
     {},
     {}},
    {"SmbusAddrSize",
     "Hardware::SmbusAddrSize",
     nullptr,
     nullptr,
     sizeof(Hardware::SmbusAddrSize),
     Kind::value,
     {},
     {}},
    {"SmbusDelay",
     "Hardware::SmbusDelay",
     nullptr,
     nullptr,
     sizeof(Hardware::SmbusDelay),
     Kind::value,
     {},
     {}},
    {"SmbusTimeout",
     "Hardware::SmbusTimeout",
     nullptr,
     nullptr,
     sizeof(Hardware::SmbusTimeout),
     Kind::value,
     {},
     {}},
    {"NonTransparentDeviceType",
     "Inventory::NonTransparentDeviceType",
     nullptr,
     nullptr,
     sizeof(NonTransparentDeviceType),
     Kind::value,
     {},
     {}},
};

// The flag is set before the table runs, so that the requests the table makes
// of its own types find their slots instead of starting it again.
Zel::ZelType* gSlot[kSlotCount] = {};
bool gBegun = false;

// The entity types make generic objects of their instances (runtime/inventory/Generic.h).
template <class T>
void makesGenericObjects(Slot slot) {
    gSlot[slot]->objectCodecIs(genericObjectCodec<T>());
    gSlot[slot]->hasGenericIfSupportIs(true);
}

Zel::ZelType const* baseModelType(Slot slot) {
    if (!gBegun) {
        gBegun = true;
        Zel::TypeTable::typesIs(kRows, gSlot);
        gSlot[kGpioPinId]->valueCodecIs(Zel::valueCodec<GpioPinId>());
        gSlot[kActiveType]->valueCodecIs(Zel::valueCodec<GpioPin::ActiveType>());
        gSlot[kDirection]->valueCodecIs(Zel::valueCodec<GpioPin::Direction>());
        gSlot[kSmbusDeviceId]->valueCodecIs(Zel::valueCodec<Hardware::SmbusDeviceId>());
        gSlot[kRequirement]->valueCodecIs(Zel::valueCodec<Requirement>());
        gSlot[kSmbusAddrSize]->valueCodecIs(Zel::valueCodec<Hardware::SmbusAddrSize>());
        gSlot[kSmbusDelay]->valueCodecIs(Zel::valueCodec<Hardware::SmbusDelay>());
        gSlot[kSmbusTimeout]->valueCodecIs(Zel::valueCodec<Hardware::SmbusTimeout>());
        gSlot[kNonTransparentDeviceType]->valueCodecIs(Zel::valueCodec<NonTransparentDeviceType>());
        makesGenericObjects<ComponentBase>(kComponentBase);
        makesGenericObjects<Smbus::Device>(kSmbusDevice);
        makesGenericObjects<Smbus::Bus>(kSmbusBus);
        makesGenericObjects<GpioPin>(kGpioPin);
        makesGenericObjects<PciComponent>(kPciComponent);
        makesGenericObjects<PciDevice>(kPciDevice);
        makesGenericObjects<PciBridge>(kPciBridge);
        makesGenericObjects<StandalonePciBridge>(kStandalonePciBridge);
    }
    if (!gSlot[slot])
        Zel::throwInternalException("the base inventory model's type objects failed to register");
    return gSlot[slot];
}

}  // namespace

#define INVENTORY_TYPE(Class, slot)              \
    Zel::ZelType const* Class::_fwkType() {      \
        return baseModelType(slot);              \
    }                                            \
    Zel::ZelType const* Class::fwkType() const { \
        return _fwkType();                       \
    }
INVENTORY_TYPE(ComponentBase, kComponentBase)
INVENTORY_TYPE(Smbus::Device, kSmbusDevice)
INVENTORY_TYPE(Smbus::Bus, kSmbusBus)
INVENTORY_TYPE(GpioPin, kGpioPin)
INVENTORY_TYPE(PciComponent, kPciComponent)
INVENTORY_TYPE(PciDevice, kPciDevice)
INVENTORY_TYPE(PciBridge, kPciBridge)
INVENTORY_TYPE(StandalonePciBridge, kStandalonePciBridge)
#undef INVENTORY_TYPE

Zel::ZelType const* GpioPinId::_fwkType() {
    return baseModelType(kGpioPinId);
}
Zel::ZelType const* GpioPin::_fwkType_ActiveType() {
    return baseModelType(kActiveType);
}
Zel::ZelType const* GpioPin::_fwkType_Direction() {
    return baseModelType(kDirection);
}
Zel::ZelType const* _fwkType_Requirement() {
    return baseModelType(kRequirement);
}
Zel::ZelType const* _fwkType_NonTransparentDeviceType() {
    return baseModelType(kNonTransparentDeviceType);
}

}  // namespace Inventory

namespace Hardware {

Zel::ZelType const* SmbusDeviceId::_fwkType() {
    return Inventory::baseModelType(Inventory::kSmbusDeviceId);
}
Zel::ZelType const* _fwkType_SmbusAddrSize() {
    return Inventory::baseModelType(Inventory::kSmbusAddrSize);
}
Zel::ZelType const* _fwkType_SmbusDelay() {
    return Inventory::baseModelType(Inventory::kSmbusDelay);
}
Zel::ZelType const* _fwkType_SmbusTimeout() {
    return Inventory::baseModelType(Inventory::kSmbusTimeout);
}

}  // namespace Hardware
