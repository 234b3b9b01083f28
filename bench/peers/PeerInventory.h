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

// The directory and every entity below it (switches, pins, bridges, devices).
std::size_t entityCount(Inventory::PcieSwitchDir const& dir);

// Switches whose managed flag is set: what a mirror reports back so that the
// publisher can tell it applied every change.
std::size_t managedCount(Inventory::PcieSwitchDir const& dir);

}  // namespace peers
