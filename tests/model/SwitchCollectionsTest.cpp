/*
 * Exercises the keyed members of a switch: pins by id, bridges by name and unused ports by number.
 * A call ending in Is creates, finds or updates an entry, one ending in Del removes it and returns
 * what was there, and both notify the attached recorder only when something really changed. The
 * log therefore counts changes, not calls. The last test drops the switch itself and checks what
 * its destruction reports and leaves behind.
 */
#include <gtest/gtest.h>

#include "model/PcieSwitchDir.h"
#include "support/Recorder.h"

namespace {

using Hardware::SmbusDeviceId;
using Inventory::GpioPin;
using Inventory::GpioPinId;
using testing_support::attach;
using testing_support::Log;
using testing_support::SwitchRecorder;
using Strings = std::vector<std::string>;
using AT = GpioPin::ActiveType;
using Dir = GpioPin::Direction;

struct CollectionsTest : ::testing::Test {
    Log log;
    Zel::Ptr<Inventory::PcieSwitchDir> dir = Inventory::pcieSwitchDirFactory("dir");
    Zel::Ptr<Inventory::PcieSwitch> sw = dir->pcieSwitchIs("sw", SmbusDeviceId(0x40), 7);
    Zel::Ptr<SwitchRecorder> rec = new SwitchRecorder("S", log);
    // Members are initialised before this body runs, so the recorder is attached to a finished
    // switch and sees only what the test does to it.
    CollectionsTest() { attach(rec, sw); }
};

TEST_F(CollectionsTest, PinIsCreatesOnceAndNamesThePinAfterItsId) {
    auto p = sw->pinIs("reset", GpioPinId(12), 1, AT::activeLow, Dir::output);
    EXPECT_EQ(sw->pinIs("reset", GpioPinId(12), 1, AT::activeLow, Dir::output).ptr(), p.ptr());
    EXPECT_EQ(p->name(), Zel::Name("12"));
    EXPECT_EQ(p->parent(), sw.ptr());
    EXPECT_EQ(p->parentAttrId(), 514);
    EXPECT_EQ(sw->pin(GpioPinId(12)), p);
    EXPECT_EQ(log.entries, Strings{"S:pin 12"});
    EXPECT_EQ(sw->pinDel(GpioPinId(12)), p);
    EXPECT_EQ(p->parent(), nullptr);
    EXPECT_EQ(sw->pinDel(GpioPinId(12)), nullptr);
    // Creation and deletion log the same text, so the two equal entries are one of each; the
    // repeated pinIs and the second pinDel add none.
    EXPECT_EQ(log.entries, (Strings{"S:pin 12", "S:pin 12"}));
}

TEST_F(CollectionsTest, PinReAddChecksParametersInDeclarationOrder) {
    sw->pinIs("reset", GpioPinId(3), 1, AT::activeHigh, Dir::input);
    // The entity is named after its pin id, hence '3' and not 'reset'.
    std::string const head =
        "Reinstantiating the entity with name '3' where constructor parameter attribute ";
    struct Case {
        char const* pinName;
        std::uint8_t count;
        AT active;
        Dir direction;
        std::string text;
    } const cases[] = {
        {"other", 2, AT::activeLow, Dir::output,
         head + "_pinName has a different value of 'other' than the current value of 'reset' not "
                "allowed"},
        {"reset", 2, AT::activeLow, Dir::output,
         head + "_count has a different value of 2 than the current value of 1 not allowed"},
        {"reset", 1, AT::activeLow, Dir::output,
         head + "_activeType has a different value of activeLow than the current value of "
                "activeHigh not allowed"},
        {"reset", 1, AT::activeHigh, Dir::bidirectional,
         head + "_direction has a different value of bidirectional than the current value of input "
                "not allowed"},
    };
    // Each case corrects one more parameter than the one before, so the message must name the
    // first mismatch: the first case differs in all four yet reports only _pinName.
    for (auto const& c : cases) {
        try {
            sw->pinIs(c.pinName, GpioPinId(3), c.count, c.active, c.direction);
            ADD_FAILURE() << "no error: " << c.text;
        } catch (Zel::NameInUseException const& e) {
            EXPECT_EQ(e.what(), c.text);
        }
    }
    // The one entry is from the first pinIs; a rejected call must not notify.
    EXPECT_EQ(log.entries.size(), 1u);
}

TEST_F(CollectionsTest, BridgeIsCreatesOnceAndDeleteReturnsItParentless) {
    auto b = sw->bridgeIs("br0");
    EXPECT_EQ(sw->bridgeIs("br0").ptr(), b.ptr());
    EXPECT_EQ(sw->bridge("br0"), b);
    EXPECT_EQ(b->parent(), sw.ptr());
    EXPECT_EQ(b->parentAttrId(), 515);
    EXPECT_EQ(log.entries, Strings{"S:bridge br0"});
    // The hook runs inside the deletion callback, where the bridge must already be out of the
    // lookup.
    rec->hook = [&] { EXPECT_EQ(sw->bridge("br0"), nullptr); };
    EXPECT_EQ(sw->bridgeDel("br0"), b);
    EXPECT_EQ(b->parent(), nullptr);
    EXPECT_EQ(sw->bridgeDel("br0"), nullptr);
    EXPECT_EQ(log.entries, (Strings{"S:bridge br0", "S:bridge br0"}));
}

TEST_F(CollectionsTest, BridgeRecordHoldsItsBridge) {
    Zel::Ptr<Inventory::PcieSwitch::ZelBridge> record = sw->newBridge("br1");
    // Keeps the first bridge alive after its removal, so the second cannot get the same address
    // and pass for it.
    Zel::Ptr<Inventory::PciBridge> first = record->bridge();
    EXPECT_EQ(sw->bridge("br1"), first);
    EXPECT_EQ(record->bridgeIs("br1").ptr(), first.ptr()) << "same name: the held bridge";
    sw->bridgeDel("br1");
    auto second = record->bridgeIs("br2");  // another name replaces the held bridge
    EXPECT_NE(second.ptr(), first.ptr());
    EXPECT_EQ(second->name(), Zel::Name("br2"));
    EXPECT_EQ(record->bridgeDel(), second);
    EXPECT_EQ(record->bridgeDel(), nullptr);
}

TEST_F(CollectionsTest, UnusedPortsNotifyInsertionsAndChangedValues) {
    sw->unusedPortIs(3, 7);
    sw->unusedPortIs(3, 7);
    EXPECT_EQ(sw->unusedPort(3), 7);
    sw->unusedPortIs(3, 8);
    EXPECT_EQ(sw->unusedPortDel(3), 8);
    EXPECT_EQ(sw->unusedPortDel(3), 0);
    EXPECT_EQ(sw->unusedPort(3), 0);
    EXPECT_EQ(log.entries, (Strings{"S:unusedPort 3", "S:unusedPort 3", "S:unusedPort 3"}));
}

TEST_F(CollectionsTest, AllPortsIterateInBitReversedOrderAndDeleteAllNotifiesEach) {
    // The counter is an int because a std::uint8_t wraps from 255 to 0 and the loop would never
    // end.
    for (int p = 0; p < 256; ++p)
        sw->unusedPortIs(static_cast<std::uint8_t>(p), 1);
    std::vector<int> order;
    for (auto it = sw->unusedPortIteratorConst(); it; ++it)
        order.push_back(it.key());
    ASSERT_EQ(order.size(), 256u);
    // The key at position i is i with its eight bits reversed: 1 is 00000001 and becomes 128, 2
    // becomes 64, 3 becomes 192 and 4 becomes 32.
    EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 5),
              (std::vector<int>{0, 128, 64, 192, 32}));
    log.clear();
    sw->unusedPortDelAll();
    ASSERT_EQ(log.entries.size(), 256u);
    EXPECT_EQ(log.entries[1], "S:unusedPort 128");
    EXPECT_EQ(sw->unusedPortCount(), 0u);
    EXPECT_EQ(sw->auditErrors(), 0u);
}

TEST(SwitchDestruction, NotifiesPinsThenBridgesAndClearsEveryParent) {
    Log log;
    Zel::Ptr<SwitchRecorder> rec = new SwitchRecorder("W", log);
    Zel::Ptr<GpioPin> pin;
    Zel::Ptr<Inventory::PciBridge> bridge;
    {
        Zel::Ptr<Inventory::PcieSwitch> sw = new Inventory::PcieSwitch("sw", SmbusDeviceId(1), 1);
        attach(rec, sw);
        // A strong reference from the recorder would keep the switch alive past the closing brace,
        // and the destruction checked below would not happen.
        rec->isWeakReferenceIs(true);
        pin = sw->pinIs("a", GpioPinId(1), 1, AT::activeHigh, Dir::input);
        sw->pinIs("b", GpioPinId(2), 1, AT::activeHigh, Dir::input);
        bridge = sw->bridgeIs("br");
        sw->unusedPortIs(5, 5);
        // Drops the creation entries, so that what follows comes from the destruction alone.
        log.clear();
    }
    // Pins report before bridges, and the unused port set above is not reported at all.
    EXPECT_EQ(log.entries, (Strings{"W:zeroReferences", "W:pin 2", "W:pin 1", "W:bridge br"}));
    EXPECT_EQ(pin->parent(), nullptr);
    EXPECT_EQ(bridge->parent(), nullptr);
}

}  // namespace
