// The text form of a reference to an entity of the module: a path from a root,
// resolved and checked against the type objects the registration makes.
#include <gtest/gtest.h>

#include <string>

#include "model/PcieSwitchDir.h"
#include "runtime/EntityRef.h"
#include "runtime/Exception.h"

namespace {

// Covers a path that resolves and three ways to fail, told apart by their messages: wrong type,
// unknown entity and trailing text.
TEST(ReferenceText, ParsesAndReportsJunk) {
    auto dir = Inventory::pcieSwitchDirFactory("refs");
    auto sw = dir->pcieSwitchIs("sw 1", Hardware::SmbusDeviceId(1), 1);
    // Makes the directory a root under its own name, which is what lets a path starting with /refs
    // resolve.
    Zel::rootIs(dir);
    EXPECT_EQ(Zel::strepToValue<Zel::Ptr<Inventory::PcieSwitchDir>>("/refs"), dir);
    // The space in the switch's name is written as %20 in the path.
    EXPECT_EQ(Zel::strepToValue<Zel::Ptr<Inventory::PcieSwitch>>("/refs/sw%201"), sw);
    try {
        Zel::strepToValue<Zel::Ptr<Inventory::PcieSwitchDir>>("/refs/sw%201");
        ADD_FAILURE() << "a switch is not a directory";
    } catch (Zel::RangeException const& e) {
        EXPECT_STREQ(e.what(), "cannot convert '/refs/sw%201' to Inventory::PcieSwitchDir");
    }
    try {
        // The closing parenthesis is read as part of the name, so the lookup fails instead of
        // reporting junk.
        Zel::strepToValue<Zel::Ptr<Inventory::PcieSwitchDir>>("/refs)");
        ADD_FAILURE() << "junk accepted";
    } catch (Zel::RangeException const& e) {
        EXPECT_NE(std::string(e.what()).find("no entity"), std::string::npos) << e.what();
    }
    try {
        // An unescaped space ends the path, and what follows it is reported as junk.
        Zel::strepToValue<Zel::Ptr<Inventory::PcieSwitchDir>>("/refs x");
        ADD_FAILURE() << "junk accepted";
    } catch (Zel::RangeException const& e) {
        EXPECT_STREQ(e.what(), "junk at column 6 deserializing /refs x");
    }
    // Removes the root so that it does not outlast this test.
    Zel::rootDel("refs");
}

TEST(ReferenceText, ReachesAChildOfAChild) {
    auto dir = Inventory::pcieSwitchDirFactory("dir");
    auto dev =
        dir->pcieSwitchIs("sw", Hardware::SmbusDeviceId(1), 1)->nonTransparentDeviceIs("nt0", 0, 0);
    Zel::rootIs(dir);
    // Three names deep: root, switch, then the device within the switch.
    EXPECT_EQ(Zel::strepToValue<Zel::Ptr<Inventory::NonTransparentDevice>>("/dir/sw/nt0"), dev);
    Zel::rootDel("dir");
}

}  // namespace
