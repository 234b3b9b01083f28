/*
 * Turns a generated JSON inventory into a switch directory held only by the returned pointer, and
 * counts what such a directory contains by walking its switches.
 */
#include "PeerInventory.h"

#include <stdexcept>
#include <string>

#include "runtime/EntityRef.h"
#include "tools/InventoryJson.h"

namespace peers {

Zel::Ptr<Inventory::PcieSwitchDir> generatedTree(testing_support::InventoryShape const& shape) {
    Zel::Name name;
    {
        nlohmann::ordered_json const doc = testing_support::generatedInventory(shape);
        name = Zel::Name(doc["name"].get<std::string>());
        PcieInventory::loadInventory(doc.dump());
    }
    // The pointer is taken before the root entry is deleted, so the directory outlives its mount.
    // The null check comes last so that the name is unmounted on failure too.
    auto dir = Zel::dynamicPtrCast<Inventory::PcieSwitchDir>(Zel::root(name));
    Zel::rootDel(name);
    if (!dir)
        throw std::runtime_error("the generated inventory has no switch directory");
    return dir;
}

std::size_t entityCount(Inventory::PcieSwitchDir const& dir) {
    std::size_t n = 1;
    for (auto it = dir.pcieSwitchIteratorConst(); it; ++it)
        n += 1 + it->pinCount() + it->bridgeCount() + it->nonTransparentDeviceCount();
    return n;
}

std::size_t managedCount(Inventory::PcieSwitchDir const& dir) {
    std::size_t n = 0;
    for (auto it = dir.pcieSwitchIteratorConst(); it; ++it)
        n += it->managed();
    return n;
}

}  // namespace peers
