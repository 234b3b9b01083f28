// A source tree and its mirror over an in-memory connection: the mirror ends
// equal to the source (by their JSON form) whatever happened on the way —
// changes of every kind, an output that fills and empties, reconnects with a
// full re-send that sweeps what the source removed meanwhile.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "replication/Agents.h"
#include "support/GeneratedInventory.h"
#include "tools/InventoryJson.h"
#include "tools/Replica.h"

namespace {

using Hardware::SmbusDeviceId;
using Inventory::GpioPinId;
using Inventory::NonTransparentCommand;
using Inventory::PcieSwitchDir;
using Inventory::StandalonePciBridgeDir;
using AT = Inventory::GpioPin::ActiveType;
using Dir = Inventory::GpioPin::Direction;
using PcieInventory::Replica;

// The roots a JSON text loads, as entities.
std::vector<Zel::Ptr<Zel::Entity>> loaded(std::string const& text) {
    std::vector<Zel::Ptr<Zel::Entity>> roots;
    for (auto const& g : PcieInventory::loadInventory(text)) {
        auto const* e = static_cast<Zel::Entity const*>(g->voidPtrIs(Zel::Entity::_fwkType()));
        roots.emplace_back(const_cast<Zel::Entity*>(e));
    }
    return roots;
}

std::string exampleText() {
    std::ifstream in(INVPCIESWITCH_EXAMPLE);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Mirror, AnInventoryArrivesWhole) {
    for (std::string const& text :
         {exampleText(), testing_support::generatedInventory({60, 5, 3, 4, 3}).dump()}) {
        Replica r;
        for (auto const& root : loaded(text))
            r.publish(root);
        ASSERT_TRUE(r.pump());
        EXPECT_EQ(r.mirrorJson(), r.sourceJson());
        EXPECT_TRUE(r.mirrorErrors().empty()) << r.mirrorErrors().front();
        EXPECT_EQ(r.mirrorRoots().size(), r.sourceRoots().size());
    }
}

// Capacities from about one record up (the largest record that cannot be cut,
// the orphan record, takes about 50 bytes): records wait in the flow-outs and
// go out as the mirror reads.
TEST(Mirror, ASmallOutputDelaysButLosesNothing) {
    std::string const text = testing_support::generatedInventory({6, 3, 2, 3, 2}).dump();
    for (std::uint64_t capacity : {64u, 100u, 257u, 1000u}) {
        SCOPED_TRACE(capacity);
        Replica r({.capacity = capacity});
        auto roots = loaded(text);
        r.publish(roots[0]);
        auto dir = Zel::dynamicPtrCast<PcieSwitchDir>(roots[0]);
        auto sw = dir->pcieSwitch("sw1");
        sw->slotKindIs(std::string(3000, 'k'));
        sw->descriptionIs(std::string(700, 'd'));
        ASSERT_TRUE(r.pump(100000));
        EXPECT_EQ(r.mirrorJson(), r.sourceJson());
    }
}

TEST(Mirror, AReconnectSweepsWhatTheSourceRemovedMeanwhile) {
    Replica r;
    auto dir = Inventory::pcieSwitchDirFactory("switches");
    auto sw = dir->pcieSwitchIs("sw0", SmbusDeviceId(0x50), 1);
    sw->pinIs("a", GpioPinId(0), 1, AT::activeLow, Dir::input);
    sw->pinIs("b", GpioPinId(3), 1, AT::activeLow, Dir::input);
    sw->unusedPortIs(0, 4);
    sw->unusedPortIs(9, 4);
    sw->bridgeIs("usp");
    auto nt = sw->nonTransparentDeviceIs("nt", 1, 2);
    nt->commandSequenceIs(NonTransparentCommand(0, 1, 2, 3));
    nt->commandSequenceIs(NonTransparentCommand(7, 1, 2, 3));
    dir->pcieSwitchIs("gone", SmbusDeviceId(0x51), 2);
    r.publish(dir);
    ASSERT_TRUE(r.pump());
    ASSERT_EQ(r.mirrorJson(), r.sourceJson());

    // While the connection is down (its bytes are lost), the source changes.
    r.capacityIs(0);
    sw->pinDel(GpioPinId(3));
    sw->unusedPortDel(9);
    sw->bridgeDel("usp");
    nt->commandSequenceDel(7);
    dir->pcieSwitchDel("gone");
    sw->pinIs("c", GpioPinId(5), 2, AT::activeHigh, Dir::output);
    sw->managedIs(true);
    r.pump();
    r.reconnect();
    r.capacityIs(Zel::Connection::Out::kUnbounded);
    ASSERT_TRUE(r.pump());
    EXPECT_EQ(r.mirrorJson(), r.sourceJson()) << "keys 0 stay, the removed ones are swept";
    EXPECT_EQ(r.mirrorRoots().size(), 1u) << "the mirror found its root again";
}

TEST(Mirror, AReadOnlyMirrorCannotChangeTheSource) {
    Replica r({.readOnlyMirror = true});
    auto dir = Inventory::pcieSwitchDirFactory("switches");
    auto sw = dir->pcieSwitchIs("sw0", SmbusDeviceId(0x50), 1);
    r.publish(dir);
    ASSERT_TRUE(r.pump());
    ASSERT_EQ(r.mirrorRoots().size(), 1u);
    std::string const before = r.sourceJson();
    auto mirrorDir = Zel::dynamicPtrCast<PcieSwitchDir>(r.mirrorRoots()[0]);
    ASSERT_TRUE(mirrorDir);
    mirrorDir->pcieSwitch("sw0")->managedIs(true);
    mirrorDir->pcieSwitchIs("intruder", SmbusDeviceId(0x52), 9);
    r.pump();
    EXPECT_EQ(r.sourceJson(), before);
    EXPECT_GT(r.publisher().writesRefused() + r.publisher().recordsRejected(), 0u);
}

}  // namespace
