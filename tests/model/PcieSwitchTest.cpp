/*
 * Exercises the plain attributes of a switch: their defaults, which setter calls are announced,
 * which strings are refused, and which observers a change reaches. A setter compares the new value
 * with the current one and notifies only when they differ, so the tests repeat calls and expect a
 * single entry. Unlike a fixture that records from the start, this one attaches no observer; each
 * test that needs one adds its own.
 */
#include <gtest/gtest.h>

#include "model/PcieSwitchDir.h"
#include "support/Recorder.h"

namespace {

using Hardware::SmbusDeviceId;
using testing_support::attach;
using testing_support::ComponentRecorder;
using testing_support::Log;
using testing_support::SwitchRecorder;
using Strings = std::vector<std::string>;

struct SwitchTest : ::testing::Test {
    Log log;
    Zel::Ptr<Inventory::PcieSwitchDir> dir = Inventory::pcieSwitchDirFactory("dir");
    Zel::Ptr<Inventory::PcieSwitch> sw = dir->pcieSwitchIs("sw", SmbusDeviceId(0x40), 7);
};

TEST_F(SwitchTest, NewSwitchHasDefaults) {
    EXPECT_FALSE(sw->managed());
    EXPECT_FALSE(sw->biosConfig());
    EXPECT_TRUE(sw->upstreamBridge().empty());
    EXPECT_TRUE(sw->slotKind().empty());
    EXPECT_EQ(sw->slotId(), 7u);
    EXPECT_EQ(sw->upstreamBus(), nullptr);
}

TEST_F(SwitchTest, ScalarMutatorsNotifyOnlyOnChange) {
    Zel::Ptr<SwitchRecorder> rec = new SwitchRecorder("S", log);
    attach(rec, sw);
    // Unmanaged is the default, so this call is silent; the next one is a change and the one after
    // it a repeat, leaving one entry for three calls.
    sw->managedIs(false);
    sw->managedIs(true);
    sw->managedIs(true);
    sw->biosConfigIs(true);
    sw->slotKindIs("");
    sw->slotKindIs("x16");
    sw->slotKindIs("x16");
    sw->upstreamBridgeIs("rp0");
    sw->descriptionIs("top");
    Zel::Ptr<Inventory::Smbus::Bus> bus = new Inventory::Smbus::Bus("bus0");
    sw->upstreamBusIs(bus);
    // The bus is the same object as before, so the second call adds no entry.
    sw->upstreamBusIs(bus);
    EXPECT_EQ(log.entries, (Strings{"S:managed", "S:biosConfig", "S:slotKind", "S:upstreamBridge",
                                    "S:description", "S:upstreamBus"}));
    EXPECT_EQ(sw->slotKind(), Zel::String8("x16"));
}

// Every string the model holds is UTF-8: a mutator or constructor given one
// that is not raises RangeException, changes nothing and tells nobody.
TEST_F(SwitchTest, AStringThatIsNotUtf8IsRefusedAndChangesNothing) {
    Zel::Ptr<SwitchRecorder> rec = new SwitchRecorder("S", log);
    attach(rec, sw);
    sw->slotKindIs("x16");
    log.entries.clear();
    // In UTF-8 the byte 0xC8 opens a two-byte sequence and needs a second byte from 0x80 to 0xBF;
    // 0x41 is outside that range.
    std::string const bad = "\xc8\x41";
    EXPECT_THROW(sw->slotKindIs(bad), Zel::RangeException);
    // Here the bad bytes follow valid text, so checking only the start of a string would not be
    // enough.
    EXPECT_THROW(sw->upstreamBridgeIs("rp" + bad), Zel::RangeException);
    EXPECT_THROW(sw->descriptionIs(bad), Zel::RangeException);
    EXPECT_THROW(dir->pcieSwitchIs(bad, SmbusDeviceId(0x41), 1), Zel::RangeException);
    EXPECT_THROW(sw->bridgeIs(bad), Zel::RangeException);
    EXPECT_THROW(sw->nonTransparentDeviceIs(bad, 0, 1), Zel::RangeException);
    EXPECT_THROW(
        sw->pinIs(bad, Inventory::GpioPinId(1), 1, Inventory::GpioPin::ActiveType::activeLow,
                  Inventory::GpioPin::Direction::input),
        Zel::RangeException);
    EXPECT_THROW(Inventory::pcieSwitchDirFactory(bad), Zel::RangeException);
    EXPECT_THROW(Inventory::standalonePciBridgeDirFactory(bad), Zel::RangeException);
    EXPECT_EQ(sw->slotKind(), Zel::String8("x16"));
    EXPECT_TRUE(sw->upstreamBridge().empty());
    EXPECT_TRUE(sw->description().empty());
    // The one switch left is the fixture's own. A refused name must not leave a half-made entry in
    // any of these tables.
    EXPECT_EQ(dir->pcieSwitchMap().count(), 1u);
    EXPECT_EQ(sw->bridgeMap().count(), 0u);
    EXPECT_EQ(sw->nonTransparentDeviceMap().count(), 0u);
    EXPECT_EQ(sw->pinMap().count(), 0u);
    EXPECT_TRUE(log.entries.empty());
    sw->slotKindIs("\xc3\xa9");  // U+00E9 is one
    EXPECT_EQ(log.entries, (Strings{"S:slotKind"}));
}

TEST_F(SwitchTest, BaseClassObserversArePassedOverBySwitchCallbacks) {
    Zel::Ptr<ComponentRecorder> base = new ComponentRecorder("C", log);
    Zel::Ptr<SwitchRecorder> rec = new SwitchRecorder("S", log);
    attach(base, sw);
    attach(rec, sw);
    // The component recorder was attached first, yet hears nothing of this change, because the
    // attribute belongs to the switch class. The description reaches both, in the order they were
    // attached.
    sw->managedIs(true);
    sw->descriptionIs("d");  // a base attribute reaches both
    EXPECT_EQ(log.entries, (Strings{"S:managed", "C:description", "S:description"}));
}

}  // namespace
