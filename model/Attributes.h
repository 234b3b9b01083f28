// The attribute lists of the module: each type's own attributes, once, in
// declaration order (the kinds are those of runtime/AttrList.h). Every layer
// expands them into its rows: the identifier constants and observer callbacks
// of the classes (model/), the catalogue and cached descriptors
// (registration/), the generic bindings and notified attributes (generic/),
// and the replication tables.
//
// Numbering: a type at depth d below Zel::PtrInterface owns 128 * d to
// 128 * d + 127 and numbers its own attributes consecutively from 128 * d + 2:
// the value type from 2, the device and the directories from 258, the switch
// from 514. The internal attributes keep the runtime's numbers. The list of
// types checks this for every type at compile time (model/Types.h).
//
// The *_ALL_ATTRS lists add what a type inherits, base first; model/Types.def
// names both lists of a type by their stem.
#pragma once

#include <cstdint>

#include "runtime/AttrList.h"
#include "runtime/inventory/Attributes.h"

#define INVENTORY_NON_TRANSPARENT_COMMAND_ATTRS             \
    ZEL_ATTR_CTOR_ARG(id, Id, 2, std::uint32_t)             \
    ZEL_ATTR_CTOR_ARG(address, Address, 3, std::uint32_t)   \
    ZEL_ATTR_CTOR_ARG(regValue, RegValue, 4, std::uint32_t) \
    ZEL_ATTR_CTOR_ARG(delay, Delay, 5, std::uint32_t)
#define INVENTORY_NON_TRANSPARENT_COMMAND_ALL_ATTRS INVENTORY_NON_TRANSPARENT_COMMAND_ATTRS

#define INVENTORY_NON_TRANSPARENT_DEVICE_ATTRS                                                 \
    ZEL_ATTR_NONDESTRUCTING(isNondestructing, IsNondestructing,                                \
                            ::Zel::Entity::kIsNondestructingAttr)                              \
    ZEL_ATTR_ATTRLOG_INTERFACE(zelHasAttrLogInterface, ZelHasAttrLogInterface,                 \
                               ::Zel::Entity::kHasAttrLogInterfaceAttr)                        \
    ZEL_ATTR_CTOR_ARG(window, Window, 258, std::uint8_t)                                       \
    ZEL_ATTR_CTOR_ARG(bar, Bar, 259, std::uint8_t)                                             \
    ZEL_ATTR_REFERENCE(pciComponent, PciComponent, 260, ::Inventory::PciComponent)             \
    ZEL_ATTR_REFERENCE(pciDevice, PciDevice, 261, ::Inventory::PciDevice)                      \
    ZEL_ATTR_VALUES(commandSequence, CommandSequence, 262, ::Inventory::NonTransparentCommand, \
                    std::uint32_t, id, "id")                                                   \
    ZEL_ATTR_SCALAR(type, Type, 263, ::Inventory::NonTransparentDeviceType)                    \
    ZEL_ATTR_KEY(fwkKey, FwkKey, ::Zel::Entity::kFwkKeyAttr, ::Zel::Name)
#define INVENTORY_NON_TRANSPARENT_DEVICE_ALL_ATTRS INVENTORY_NON_TRANSPARENT_DEVICE_ATTRS

#define INVENTORY_PCIE_SWITCH_ATTRS                                                          \
    ZEL_ATTR_ATTRLOG_INTERFACE(zelHasAttrLogInterface, ZelHasAttrLogInterface,               \
                               ::Zel::Entity::kHasAttrLogInterfaceAttr)                      \
    ZEL_ATTR_CHILDREN(pin, Pin, 514, ::Inventory::GpioPin, ::Inventory::GpioPinId, id, "id", \
                      ::Zel::AttrListTraits::namedFromKey)                                   \
    ZEL_ATTR_CHILDREN(bridge, Bridge, 515, ::Inventory::PciBridge, ::Zel::Name, name,        \
                      "bridge_Name", 0)                                                      \
    ZEL_ATTR_SCALAR(managed, Managed, 516, bool)                                             \
    ZEL_ATTR_SCALAR(biosConfig, BiosConfig, 517, bool)                                       \
    ZEL_ATTR_STRING(upstreamBridge, UpstreamBridge, 518)                                     \
    ZEL_ATTR_CTOR_ARG(slotId, SlotId, 519, std::uint32_t)                                    \
    ZEL_ATTR_STRING(slotKind, SlotKind, 520)                                                 \
    ZEL_ATTR_CHILDREN(nonTransparentDevice, NonTransparentDevice, 521,                       \
                      ::Inventory::NonTransparentDevice, ::Zel::Name, name, "name", 0)       \
    ZEL_ATTR_VALUE_MAP(unusedPort, UnusedPort, 522, std::uint8_t, std::uint8_t, "zel_index") \
    ZEL_ATTR_KEY(fwkKey, FwkKey, ::Zel::Entity::kFwkKeyAttr, ::Zel::Name)
#define INVENTORY_PCIE_SWITCH_ALL_ATTRS INVENTORY_SMBUS_DEVICE_ALL_ATTRS INVENTORY_PCIE_SWITCH_ATTRS

#define INVENTORY_PCIE_SWITCH_DIR_ATTRS                                                        \
    ZEL_ATTR_NONDESTRUCTING(isNondestructing, IsNondestructing,                                \
                            ::Zel::Entity::kIsNondestructingAttr)                              \
    ZEL_ATTR_ATTRLOG_INTERFACE(zelHasAttrLogInterface, ZelHasAttrLogInterface,                 \
                               ::Zel::Entity::kHasAttrLogInterfaceAttr)                        \
    ZEL_ATTR_CHILDREN(pcieSwitch, PcieSwitch, 258, ::Inventory::PcieSwitch, ::Zel::Name, name, \
                      "name", ::Zel::AttrListTraits::defaultCollection)
#define INVENTORY_PCIE_SWITCH_DIR_ALL_ATTRS INVENTORY_PCIE_SWITCH_DIR_ATTRS

#define INVENTORY_STANDALONE_PCI_BRIDGE_DIR_ATTRS                              \
    ZEL_ATTR_NONDESTRUCTING(isNondestructing, IsNondestructing,                \
                            ::Zel::Entity::kIsNondestructingAttr)              \
    ZEL_ATTR_ATTRLOG_INTERFACE(zelHasAttrLogInterface, ZelHasAttrLogInterface, \
                               ::Zel::Entity::kHasAttrLogInterfaceAttr)        \
    ZEL_ATTR_CHILDREN(standalonePciBridge, StandalonePciBridge, 258,           \
                      ::Inventory::StandalonePciBridge, ::Zel::Name, name,     \
                      "standalonePciBridge_Name", ::Zel::AttrListTraits::defaultCollection)
#define INVENTORY_STANDALONE_PCI_BRIDGE_DIR_ALL_ATTRS INVENTORY_STANDALONE_PCI_BRIDGE_DIR_ATTRS
