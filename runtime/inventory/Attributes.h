// The attribute lists of the base inventory model: each type's own attributes,
// once, in declaration order (the kinds are those of runtime/AttrList.h). The
// identifiers follow the blocks of the hierarchy: a type at depth d below
// Zel::PtrInterface owns 128 * d to 128 * d + 127 and numbers its own
// attributes from 128 * d + 2 (ComponentBase 258, Smbus::Device 386,
// StandalonePciBridge 514); the internal ones keep the runtime's numbers.
// runtime/inventory/Types.h checks this for every type at compile time.
//
// The *_ALL_ATTRS lists add what a type inherits, base first (a type without a
// base in the model has one too: its own list). The lists of types
// (runtime/inventory/Types.def, model/Types.def) name a type's lists by their
// stem: INVENTORY_ATTRS(PCI_BRIDGE) is INVENTORY_PCI_BRIDGE_ATTRS.
#pragma once

#include <cstdint>

#include "runtime/AttrList.h"

#define INVENTORY_ATTRS(LIST) INVENTORY_##LIST##_ATTRS
#define INVENTORY_ALL_ATTRS(LIST) INVENTORY_##LIST##_ALL_ATTRS

#define INVENTORY_COMPONENT_BASE_ATTRS                                       \
    ZEL_ATTR_NONDESTRUCTING(isNondestructing, IsNondestructing,              \
                            ::Zel::Entity::kIsNondestructingAttr)            \
    ZEL_ATTR_STRING(description, Description, 258)                           \
    ZEL_ATTR_STRING(modelName, ModelName, 259)                               \
    ZEL_ATTR_STRING(vendorType, VendorType, 260)                             \
    ZEL_ATTR_STRING(hardwareRev, HardwareRev, 261)                           \
    ZEL_ATTR_STRING(firmwareRev, FirmwareRev, 262)                           \
    ZEL_ATTR_STRING(serialNum, SerialNum, 263)                               \
    ZEL_ATTR_STRING(mfgName, MfgName, 264)                                   \
    ZEL_ATTR_STRING(mfgDate, MfgDate, 265)                                   \
    ZEL_ATTR_STRING(api, Api, 266)                                           \
    ZEL_ATTR_SCALAR(requirement, Requirement, 267, ::Inventory::Requirement) \
    ZEL_ATTR_SCALAR(uNum, UNum, 268, std::uint16_t)
#define INVENTORY_COMPONENT_BASE_ALL_ATTRS INVENTORY_COMPONENT_BASE_ATTRS

#define INVENTORY_SMBUS_DEVICE_ATTRS                                           \
    ZEL_ATTR_CTOR_ARG(deviceId, DeviceId, 386, ::Hardware::SmbusDeviceId)      \
    ZEL_ATTR_REFERENCE(upstreamBus, UpstreamBus, 387, ::Inventory::Smbus::Bus) \
    ZEL_ATTR_SCALAR(addrSize, AddrSize, 388, ::Hardware::SmbusAddrSize)        \
    ZEL_ATTR_SCALAR(writeNoStopReadCurrent, WriteNoStopReadCurrent, 389, bool) \
    ZEL_ATTR_SCALAR(writeDelay, WriteDelay, 390, ::Hardware::SmbusDelay)       \
    ZEL_ATTR_SCALAR(readDelay, ReadDelay, 391, ::Hardware::SmbusDelay)         \
    ZEL_ATTR_SCALAR(bug30005ExtraDelays, Bug30005ExtraDelays, 392, bool)       \
    ZEL_ATTR_SCALAR(busTimeout, BusTimeout, 393, ::Hardware::SmbusTimeout)
#define INVENTORY_SMBUS_DEVICE_ALL_ATTRS INVENTORY_COMPONENT_BASE_ATTRS INVENTORY_SMBUS_DEVICE_ATTRS

// An SMBus segment declares nothing of its own.
#define INVENTORY_SMBUS_BUS_ATTRS
#define INVENTORY_SMBUS_BUS_ALL_ATTRS

// Every attribute of a pin is fixed at construction; a switch keeps its pins by id.
#define INVENTORY_GPIO_PIN_ATTRS                                                     \
    ZEL_ATTR_NONDESTRUCTING(isNondestructing, IsNondestructing,                      \
                            ::Zel::Entity::kIsNondestructingAttr)                    \
    ZEL_ATTR_CTOR_ARG(pinName, PinName, 258, ::Zel::String8)                         \
    ZEL_ATTR_CTOR_ARG(id, Id, 259, ::Inventory::GpioPinId)                           \
    ZEL_ATTR_CTOR_ARG(count, Count, 260, std::uint8_t)                               \
    ZEL_ATTR_CTOR_ARG(activeType, ActiveType, 261, ::Inventory::GpioPin::ActiveType) \
    ZEL_ATTR_CTOR_ARG(direction, Direction, 262, ::Inventory::GpioPin::Direction)    \
    ZEL_ATTR_KEY(fwkKey, FwkKey, ::Zel::Entity::kFwkKeyAttr, ::Inventory::GpioPinId)
#define INVENTORY_GPIO_PIN_ALL_ATTRS INVENTORY_GPIO_PIN_ATTRS

#define INVENTORY_PCI_COMPONENT_ATTRS                             \
    ZEL_ATTR_NONDESTRUCTING(isNondestructing, IsNondestructing,   \
                            ::Zel::Entity::kIsNondestructingAttr) \
    ZEL_ATTR_SCALAR(bus, Bus, 258, std::uint8_t)                  \
    ZEL_ATTR_SCALAR(device, Device, 259, std::uint8_t)            \
    ZEL_ATTR_SCALAR(function, Function, 260, std::uint8_t)
#define INVENTORY_PCI_COMPONENT_ALL_ATTRS INVENTORY_PCI_COMPONENT_ATTRS

#define INVENTORY_PCI_DEVICE_ATTRS ZEL_ATTR_SCALAR(vendorId, VendorId, 386, std::uint16_t)
#define INVENTORY_PCI_DEVICE_ALL_ATTRS INVENTORY_PCI_COMPONENT_ATTRS INVENTORY_PCI_DEVICE_ATTRS

#define INVENTORY_PCI_BRIDGE_ATTRS ZEL_ATTR_SCALAR(secondaryBus, SecondaryBus, 386, std::uint8_t)
#define INVENTORY_PCI_BRIDGE_ALL_ATTRS INVENTORY_PCI_COMPONENT_ATTRS INVENTORY_PCI_BRIDGE_ATTRS

#define INVENTORY_STANDALONE_PCI_BRIDGE_ATTRS ZEL_ATTR_CTOR_ARG(slotId, SlotId, 514, std::uint32_t)
#define INVENTORY_STANDALONE_PCI_BRIDGE_ALL_ATTRS \
    INVENTORY_PCI_BRIDGE_ALL_ATTRS INVENTORY_STANDALONE_PCI_BRIDGE_ATTRS
