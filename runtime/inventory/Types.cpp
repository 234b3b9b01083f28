// Type objects of the base inventory model.
//
// All of them are created together on the first request for any one of them,
// after the runtime's own types, and described from their attribute lists
// (runtime/inventory/Attributes.h) by the runtime's type tables: entity types
// list the counterparts of their base's attributes first, then their own in
// declaration order.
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
using Zel::TypeTable::Attr;
using Zel::TypeTable::Kind;
using Zel::TypeTable::Row;

// Each of these arrays expands an attribute list into rows by way of TypeTableRows.h, so an
// attribute added to the list reaches the type's description without an edit here. An array holds
// the attributes of its own class only; the inherited ones come through the base named in kRows.
constexpr Attr kComponentBaseAttrs[] = {
#include "runtime/TypeTableRows.h"
    INVENTORY_COMPONENT_BASE_ATTRS
#include "runtime/AttrListEnd.h"
};
constexpr Attr kDeviceAttrs[] = {
#include "runtime/TypeTableRows.h"
    INVENTORY_SMBUS_DEVICE_ATTRS
#include "runtime/AttrListEnd.h"
};
constexpr Attr kGpioPinAttrs[] = {
#include "runtime/TypeTableRows.h"
    INVENTORY_GPIO_PIN_ATTRS
#include "runtime/AttrListEnd.h"
};
constexpr Attr kPciComponentAttrs[] = {
#include "runtime/TypeTableRows.h"
    INVENTORY_PCI_COMPONENT_ATTRS
#include "runtime/AttrListEnd.h"
};
constexpr Attr kPciDeviceAttrs[] = {
#include "runtime/TypeTableRows.h"
    INVENTORY_PCI_DEVICE_ATTRS
#include "runtime/AttrListEnd.h"
};
constexpr Attr kPciBridgeAttrs[] = {
#include "runtime/TypeTableRows.h"
    INVENTORY_PCI_BRIDGE_ATTRS
#include "runtime/AttrListEnd.h"
};
constexpr Attr kStandalonePciBridgeAttrs[] = {
#include "runtime/TypeTableRows.h"
    INVENTORY_STANDALONE_PCI_BRIDGE_ATTRS
#include "runtime/AttrListEnd.h"
};

// Indexes both kRows and gSlot, so the order here must equal the order of the rows. The compiler
// does not check this: kPciDevice is 5, and the sixth row has to be the one for PciDevice.
enum Slot {
    kComponentBase,
    kSmbusDevice,
    kSmbusBus,
    kGpioPin,
    kPciComponent,
    kPciDevice,
    kPciBridge,
    kStandalonePciBridge,
    // The value types start here. They get a value codec in baseModelType, while the entity types
    // above get an object codec.
    kGpioPinId,
    kActiveType,
    kDirection,
    kSmbusDeviceId,
    kRequirement,
    kSmbusAddrSize,
    kSmbusDelay,
    kSmbusTimeout,
    kNonTransparentDeviceType,
    // Must stay last, since its value, 17, sizes both arrays. One row too many fails to compile,
    // but a missing row leaves an empty one at the end of kRows.
    kSlotCount
};

// A function is stored rather than a type pointer, because the type objects do not exist yet when
// this constant table is built.
constexpr Zel::TypeTable::TypeFn kEntity = &Zel::Entity::_fwkType;

// In slot order; a base comes before the types derived from it.
constexpr Row kRows[kSlotCount] = {
    {"ComponentBase", "Inventory::ComponentBase", nullptr, kEntity, sizeof(ComponentBase),
     Kind::entity, kComponentBaseAttrs},
    {"Device", "Inventory::Smbus::Device", nullptr, &ComponentBase::_fwkType, sizeof(Smbus::Device),
     Kind::entity, kDeviceAttrs},
    {"Bus", "Inventory::Smbus::Bus", nullptr, kEntity, sizeof(Smbus::Bus), Kind::entity, {}},
    {"GpioPin", "Inventory::GpioPin", nullptr, kEntity, sizeof(GpioPin), Kind::entity,
     kGpioPinAttrs},
    {"PciComponent", "Inventory::PciComponent", nullptr, kEntity, sizeof(PciComponent),
     Kind::entity, kPciComponentAttrs},
    {"PciDevice", "Inventory::PciDevice", nullptr, &PciComponent::_fwkType, sizeof(PciDevice),
     Kind::entity, kPciDeviceAttrs},
    {"PciBridge", "Inventory::PciBridge", nullptr, &PciComponent::_fwkType, sizeof(PciBridge),
     Kind::entity, kPciBridgeAttrs},
    {"StandalonePciBridge", "Inventory::StandalonePciBridge", nullptr, &PciBridge::_fwkType,
     sizeof(StandalonePciBridge), Kind::entity, kStandalonePciBridgeAttrs},
    {"GpioPinId", "Inventory::GpioPinId", nullptr, nullptr, sizeof(GpioPinId), Kind::value, {}},
    {"ActiveType",
     "Inventory::GpioPin::ActiveType",
     &GpioPin::_fwkType,
     nullptr,
     sizeof(GpioPin::ActiveType),
     Kind::value,
     {}},
    {"Direction",
     "Inventory::GpioPin::Direction",
     &GpioPin::_fwkType,
     nullptr,
     sizeof(GpioPin::Direction),
     Kind::value,
     {}},
    {"SmbusDeviceId",
     "Hardware::SmbusDeviceId",
     nullptr,
     nullptr,
     sizeof(Hardware::SmbusDeviceId),
     Kind::value,
     {}},
    {"Requirement",
     "Inventory::Requirement",
     nullptr,
     nullptr,
     sizeof(Requirement),
     Kind::value,
     {}},
    {"SmbusAddrSize",
     "Hardware::SmbusAddrSize",
     nullptr,
     nullptr,
     sizeof(Hardware::SmbusAddrSize),
     Kind::value,
     {}},
    {"SmbusDelay",
     "Hardware::SmbusDelay",
     nullptr,
     nullptr,
     sizeof(Hardware::SmbusDelay),
     Kind::value,
     {}},
    {"SmbusTimeout",
     "Hardware::SmbusTimeout",
     nullptr,
     nullptr,
     sizeof(Hardware::SmbusTimeout),
     Kind::value,
     {}},
    {"NonTransparentDeviceType",
     "Inventory::NonTransparentDeviceType",
     nullptr,
     nullptr,
     sizeof(NonTransparentDeviceType),
     Kind::value,
     {}},
};

// The flag is set before the table runs, so that the requests the table makes
// of its own types find their slots instead of starting it again.
Zel::ZelType* gSlot[kSlotCount] = {};
// Is not reset, so a registration that throws is not started again; later requests work with
// whatever slots were filled by then.
bool gBegun = false;

// The entity types make generic objects of their instances (runtime/inventory/Generic.h).
template <class T>
void makesGenericObjects(Slot slot) {
    // The slot must already be filled, as it is dereferenced unchecked. T and slot have to name
    // the same class, which the compiler cannot verify.
    gSlot[slot]->objectCodecIs(genericObjectCodec<T>());
    gSlot[slot]->hasGenericIfSupportIs(true);
}

// The _fwkType functions below all end here. The first call builds every type and later calls only
// read a slot. A nested call, such as the PciDevice row asking for PciComponent::_fwkType while
// the table runs, skips the block and reads slot 4, which is filled because that row comes
// earlier.
Zel::ZelType const* baseModelType(Slot slot) {
    if (!gBegun) {
        gBegun = true;
        // Must come before the codec calls, which dereference the slots it fills.
        Zel::TypeTable::typesIs(kRows, gSlot);
        // A row has no place for a codec, so each value type gets one here. A new value type
        // therefore needs a slot, a row and a line like these.
        gSlot[kGpioPinId]->valueCodecIs(Zel::valueCodec<GpioPinId>());
        gSlot[kActiveType]->valueCodecIs(Zel::valueCodec<GpioPin::ActiveType>());
        gSlot[kDirection]->valueCodecIs(Zel::valueCodec<GpioPin::Direction>());
        gSlot[kSmbusDeviceId]->valueCodecIs(Zel::valueCodec<Hardware::SmbusDeviceId>());
        gSlot[kRequirement]->valueCodecIs(Zel::valueCodec<Requirement>());
        gSlot[kSmbusAddrSize]->valueCodecIs(Zel::valueCodec<Hardware::SmbusAddrSize>());
        gSlot[kSmbusDelay]->valueCodecIs(Zel::valueCodec<Hardware::SmbusDelay>());
        gSlot[kSmbusTimeout]->valueCodecIs(Zel::valueCodec<Hardware::SmbusTimeout>());
        gSlot[kNonTransparentDeviceType]->valueCodecIs(Zel::valueCodec<NonTransparentDeviceType>());
        // A codec is made for one exact class, so bases and derived classes are each listed;
        // PciDevice does not rely on the line for PciComponent.
        makesGenericObjects<ComponentBase>(kComponentBase);
        makesGenericObjects<Smbus::Device>(kSmbusDevice);
        makesGenericObjects<Smbus::Bus>(kSmbusBus);
        makesGenericObjects<GpioPin>(kGpioPin);
        makesGenericObjects<PciComponent>(kPciComponent);
        makesGenericObjects<PciDevice>(kPciDevice);
        makesGenericObjects<PciBridge>(kPciBridge);
        makesGenericObjects<StandalonePciBridge>(kStandalonePciBridge);
    }
    // A slot is null if its type was not registered, or if a nested request comes too early: with
    // the PciDevice row placed before PciComponent, the request for the base would end here.
    if (!gSlot[slot])
        Zel::throwInternalException("the base inventory model's type objects failed to register");
    return gSlot[slot];
}

}  // namespace

// Defines the static accessor, which needs no object, and the virtual one, which answers for the
// object's real class: a PciDevice held as a PciComponent reports the type in slot kPciDevice.
#define INVENTORY_TYPE(Class, slot)              \
    Zel::ZelType const* Class::_fwkType() {      \
        return baseModelType(slot);              \
    }                                            \
    Zel::ZelType const* Class::fwkType() const { \
        return _fwkType();                       \
    }
// Fits only classes that declare a virtual fwkType(); the value types have none and are written
// out below.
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
// An enumeration cannot have member functions, so the accessor belongs to the enclosing class, or
// is a free function for an enumeration at namespace level.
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

// The Hardware types share the Inventory slots, so asking for one of them first registers the
// whole model, entity types included.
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
