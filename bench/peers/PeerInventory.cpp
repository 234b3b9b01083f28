/*
 * Builds the switch tree that the peer benchmarks replicate, and supplies the means to fill and
 * count it. generatedTree goes through the JSON loader and the process-wide root table, then
 * detaches the tree so that only the returned pointer holds it. everyAttributeSet changes such a
 * tree in place, while the two counting functions walk it to give totals that a mirror's result
 * can be compared with.
 */
#include "PeerInventory.h"

#include <stdexcept>
#include <string>

#include "runtime/EntityRef.h"
#include "tools/InventoryJson.h"

namespace peers {

// The inner block frees the JSON document before the tree is used. The name outlives it because
// the lookup and the unmount both need it.
Zel::Ptr<Inventory::PcieSwitchDir> generatedTree(testing_support::InventoryShape const& shape) {
    Zel::Name name;
    {
        nlohmann::ordered_json const doc = testing_support::generatedInventory(shape);
        name = Zel::Name(doc["name"].get<std::string>());
        PcieInventory::loadInventory(doc.dump());
    }
    // The pointer is taken before the root entry is removed, so the tree stays referenced
    // throughout. The removal comes before the null check, so the name is unmounted even when the
    // cast fails and this throws.
    auto dir = Zel::dynamicPtrCast<Inventory::PcieSwitchDir>(Zel::root(name));
    Zel::rootDel(name);
    if (!dir)
        throw std::runtime_error("the generated inventory has no switch directory");
    return dir;
}

void everyAttributeSet(Inventory::PcieSwitchDir& dir) {
    std::uint16_t n = 0;
    for (auto it = dir.pcieSwitchIterator(); it; ++it) {
        Inventory::PcieSwitch& sw = *it;
        ++n;
        std::string const tag = std::to_string(n);
        sw.descriptionIs("switch " + tag);
        sw.modelNameIs("PEX-" + tag);
        sw.vendorTypeIs("v" + tag);
        sw.hardwareRevIs("r" + tag);
        sw.firmwareRevIs("f" + tag);
        sw.serialNumIs("S" + tag);
        sw.mfgNameIs("m" + tag);
        sw.mfgDateIs("2027-01");
        sw.apiIs("a" + tag);
        sw.requirementIs(Inventory::Requirement::required);
        sw.uNumIs(n);
        sw.addrSizeIs(Hardware::SmbusAddrSize::twoBytes);
        sw.writeNoStopReadCurrentIs(true);
        sw.writeDelayIs(Hardware::SmbusDelay::delay5ms);
        sw.readDelayIs(Hardware::SmbusDelay::delay1ms);
        sw.bug30005ExtraDelaysIs(true);
        sw.busTimeoutIs(Hardware::SmbusTimeout::timeout35ms);
        sw.managedIs(true);
        sw.biosConfigIs(true);
        sw.upstreamBridgeIs("rp" + tag);
        sw.slotKindIs("x8");
        Zel::Ptr<Inventory::PciBridge> first;
        for (auto b = sw.bridgeIterator(); b; ++b) {
            Zel::Ptr<Inventory::PciBridge> bridge = b->bridge();
            bridge->busIs(1);
            bridge->deviceIs(2);
            bridge->functionIs(3);
            // The remainder keeps the value between 4 and 203, within a byte: switch 1 gets 5,
            // switch 199 gets 203, and switch 200 gets 4 again.
            bridge->secondaryBusIs(static_cast<std::uint8_t>(4 + n % 200));
            if (!first)
                first = bridge;
        }
        // Must follow the bridge loop, which finds first; for a switch without bridges first is
        // null, and so is the component given here.
        for (auto d = sw.nonTransparentDeviceIterator(); d; ++d) {
            d->typeIs(Inventory::NonTransparentDeviceType::linkSide);
            d->pciComponentIs(first);
        }
        // Rewrites the value under a key that is already present, so the set of ports stays the
        // same. The cast wraps 255 to 0.
        for (auto p = sw.unusedPortIterator(); p; ++p)
            sw.unusedPortIs(p.key(), static_cast<std::uint8_t>(p->value() + 1));
    }
}

// Uses the same sum as Writers::writeTree, so the two agree for an unchanged tree; an empty
// directory counts as 1.
std::size_t entityCount(Inventory::PcieSwitchDir const& dir) {
    std::size_t n = 1;
    for (auto it = dir.pcieSwitchIteratorConst(); it; ++it)
        n += 1 + it->pinCount() + it->bridgeCount() + it->nonTransparentDeviceCount();
    return n;
}

// Each flag adds 0 or 1. After everyAttributeSet the result equals the number of switches.
std::size_t managedCount(Inventory::PcieSwitchDir const& dir) {
    std::size_t n = 0;
    for (auto it = dir.pcieSwitchIteratorConst(); it; ++it)
        n += it->managed();
    return n;
}

}  // namespace peers
