// What the state-agent benchmarks share (AgentBench.cpp, and AgentProtoBench.cpp
// where protobuf is installed): the generated 1 000-switch inventory of the
// JSON tests, and the names of the cases.
//
// Threads: as the model.
#pragma once

#include <string>

#include "model/PcieSwitchDir.h"
#include "support/GeneratedInventory.h"

namespace agentbench {

// The shape of the peers' inventory (bench/peers/PeerInventory.h): 1 000
// switches, each with 4 pins, 2 bridges, a device with 3 commands, 2 unused
// ports; 8 001 entities.
inline constexpr testing_support::InventoryShape kShape{1000, 4, 2, 3, 2};

// The generated directory, loaded once and held until the process ends, never
// mounted.
Inventory::PcieSwitchDir& tree();

// "agentResync/switches=1000", "agentFlush/switches=1000".
inline std::string resyncCase() {
    return "agentResync/switches=" + std::to_string(kShape.switches);
}
inline std::string flushCase() {
    return "agentFlush/switches=" + std::to_string(kShape.switches);
}

}  // namespace agentbench
