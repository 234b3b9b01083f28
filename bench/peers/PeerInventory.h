// The inventory the peer baselines replicate, built once per process.
//
// It is the generated 1 000-switch directory of the JSON load benchmark (each
// switch with 4 pins, 2 bridges, a non-transparent device with 3 register
// commands and 2 unused ports: 8 001 entities), loaded through the JSON loader
// and then held alone, without a root mount. Benchmarks of the attribute log
// that are compared with these baselines use the same shape.
//
// Threads: as the model; generatedTree uses the process-wide root table.
#pragma once

#include <cstddef>

#include "model/PcieSwitchDir.h"
#include "support/GeneratedInventory.h"

namespace peers {

inline constexpr testing_support::InventoryShape kInventoryShape{1000, 4, 2, 3, 2};

Zel::Ptr<Inventory::PcieSwitchDir> generatedTree(testing_support::InventoryShape const& shape);

// Gives every attribute of every switch, bridge and device below dir a value
// other than its default (strings of a few characters, enumerations past
// their first value, true, numbers other than 0, a device's PCI component the
// switch's first bridge), for the resync measured when nothing is left at its
// default. Left as they are: constructor arguments, references to entities
// outside the tree (a switch's upstream bus, a device's PCI device) and the
// runtime's nondestructing flag.
void everyAttributeSet(Inventory::PcieSwitchDir& dir);

// The directory and every entity below it (switches, pins, bridges, devices).
std::size_t entityCount(Inventory::PcieSwitchDir const& dir);

// Switches whose managed flag is set: what a mirror reports back so that the
// publisher can tell it applied every change.
std::size_t managedCount(Inventory::PcieSwitchDir const& dir);

}  // namespace peers
