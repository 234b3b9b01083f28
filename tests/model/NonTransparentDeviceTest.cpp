/*
 * Exercises a device that lives inside a switch: its fixed constructor parameters, its table of
 * commands, its references, and its release when the switch is destroyed. Each test calls setters
 * and compares the recorder's log, text and order alike, with the changes an observer should hear.
 * The recorder is attached only after the device exists, so creation never shows in the log. The
 * last test builds a switch outside any directory, because it needs the switch to die inside the
 * test.
 */
#include <gtest/gtest.h>

#include "model/PcieSwitchDir.h"
#include "support/Recorder.h"

namespace {

using Inventory::NonTransparentCommand;
using Inventory::NonTransparentDevice;
using testing_support::attach;
using testing_support::Log;
using testing_support::NtdRecorder;
using testing_support::SwitchRecorder;
using Strings = std::vector<std::string>;

// Declaration order matters: the device comes from the switch and the switch from the directory,
// so each must be initialised before the next. The log precedes the recorder that writes to it.
struct DeviceTest : ::testing::Test {
    Log log;
    Zel::Ptr<Inventory::PcieSwitchDir> dir = Inventory::pcieSwitchDirFactory("dir");
    Zel::Ptr<Inventory::PcieSwitch> sw = dir->pcieSwitchIs("sw", Hardware::SmbusDeviceId(1), 1);
    Zel::Ptr<NonTransparentDevice> dev = sw->nonTransparentDeviceIs("nt0", 2, 3);
    Zel::Ptr<NtdRecorder> rec = new NtdRecorder("D", log);
    DeviceTest() { attach(rec, dev); }
};

TEST_F(DeviceTest, NewDeviceHasItsParametersAndDefaults) {
    EXPECT_EQ(dev->window(), 2);
    EXPECT_EQ(dev->bar(), 3);
    EXPECT_EQ(dev->type(), Inventory::NonTransparentDeviceType::unknown);
    EXPECT_EQ(dev->commandSequenceCount(), 0u);
    EXPECT_EQ(dev->pciComponent(), nullptr);
    EXPECT_EQ(dev->parent(), sw.ptr());
    EXPECT_EQ(dev->parentAttrId(), 521);
    // Asking again with equal parameters hands back the existing device.
    EXPECT_EQ(sw->nonTransparentDeviceIs("nt0", 2, 3).ptr(), dev.ptr());
}

TEST_F(DeviceTest, ReAddChecksWindowBeforeBar) {
    std::string const head =
        "Reinstantiating the entity with name 'nt0' where constructor parameter attribute ";
    struct Case {
        std::uint8_t window, bar;
        std::string text;
    } const cases[] = {
        {9, 9, head + "_window has a different value of 9 than the current value of 2 not allowed"},
        {2, 9, head + "_bar has a different value of 9 than the current value of 3 not allowed"},
    };
    for (auto const& c : cases) {
        // In the first case both values differ, 9 against 2 and 9 against 3, yet only the window
        // is reported: the check stops at the first mismatch. The failure line is reached only if
        // nothing was thrown.
        try {
            sw->nonTransparentDeviceIs("nt0", c.window, c.bar);
            ADD_FAILURE() << c.text;
        } catch (Zel::NameInUseException const& e) {
            EXPECT_EQ(e.what(), c.text);
        }
    }
}

TEST_F(DeviceTest, CommandSequenceIsInsertOrUpdateNotifyingOnlyChanges) {
    // Four calls give three entries: id 1 is inserted, the identical repeat is silent, the last
    // field going from 4 to 5 is an update, and id 2 is inserted.
    dev->commandSequenceIs(NonTransparentCommand(1, 2, 3, 4));
    dev->commandSequenceIs(NonTransparentCommand(1, 2, 3, 4));
    dev->commandSequenceIs(NonTransparentCommand(1, 2, 3, 5));
    dev->commandSequenceIs(NonTransparentCommand(2, 0, 0, 0));
    EXPECT_EQ(log.entries,
              (Strings{"D:commandSequence 1", "D:commandSequence 1", "D:commandSequence 2"}));
    EXPECT_EQ(dev->commandSequence(1), NonTransparentCommand(1, 2, 3, 5));
    std::vector<std::uint32_t> order;
    for (auto it = dev->commandSequenceIteratorConst(); it; ++it)
        order.push_back(it.key());
    // Reversed over 32 bits, 1 becomes 0x80000000 and 2 becomes 0x40000000, so 2 comes first
    // although it was added last.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 1})) << "bit-reversed id order";
}

TEST_F(DeviceTest, CommandSequenceDelReturnsTheCommandOrZeros) {
    dev->commandSequenceIs(NonTransparentCommand(7, 1, 1, 1));
    log.clear();
    // An absent id gives a default command and no notification, so the log stays empty until id 7
    // is really removed.
    EXPECT_EQ(dev->commandSequenceDel(8), NonTransparentCommand());
    EXPECT_TRUE(log.entries.empty());
    EXPECT_EQ(dev->commandSequenceDel(7), NonTransparentCommand(7, 1, 1, 1));
    EXPECT_EQ(log.entries, Strings{"D:commandSequence 7"});
    // Zero is an ordinary key here: ids 0 to 4 make five commands, and delete-all must announce
    // five removals.
    for (std::uint32_t i = 0; i < 5; ++i)
        dev->commandSequenceIs(NonTransparentCommand(i, 0, 0, 0));
    log.clear();
    dev->commandSequenceDelAll();
    EXPECT_EQ(log.entries.size(), 5u);
    EXPECT_EQ(dev->commandSequenceCount(), 0u);
}

TEST_F(DeviceTest, ReferencesCompareByIdentity) {
    Zel::Ptr<Inventory::PciComponent> c = new Inventory::PciComponent("c");
    Zel::Ptr<Inventory::PciDevice> d = new Inventory::PciDevice("d");
    dev->pciComponentIs(c);
    // Setting the same object again is silent, while going back to null counts as a change. That
    // is why the component appears twice in the expected log and the type once.
    dev->pciComponentIs(c);
    dev->pciComponentIs(nullptr);
    dev->pciDeviceIs(d);
    dev->typeIs(Inventory::NonTransparentDeviceType::linkSide);
    dev->typeIs(Inventory::NonTransparentDeviceType::linkSide);
    EXPECT_EQ(log.entries, (Strings{"D:pciComponent", "D:pciComponent", "D:pciDevice", "D:type"}));
    EXPECT_EQ(c->parent(), nullptr) << "a reference does not make the device a parent";
    EXPECT_EQ(dev->pciDevice(), d);
}

TEST(SwitchDestructionOrder, PinsThenBridgesThenDevicesAndNoPorts) {
    Log log;
    Zel::Ptr<SwitchRecorder> rec = new SwitchRecorder("W", log);
    Zel::Ptr<NonTransparentDevice> dev;
    {
        Zel::Ptr<Inventory::PcieSwitch> sw =
            new Inventory::PcieSwitch("sw", Hardware::SmbusDeviceId(1), 1);
        attach(rec, sw);
        // A strong observer would keep the switch alive past the closing brace, and no destruction
        // would be logged.
        rec->isWeakReferenceIs(true);
        // The children are added in the reverse of the expected removal order, so the log cannot
        // match merely by following insertion. Holding the device outside the scope lets its
        // parent be read after the switch has gone.
        dev = sw->nonTransparentDeviceIs("nt", 0, 0);
        sw->bridgeIs("br");
        sw->pinIs("p", Inventory::GpioPinId(4), 1, Inventory::GpioPin::ActiveType::activeHigh,
                  Inventory::GpioPin::Direction::input);
        sw->unusedPortIs(1, 1);
        log.clear();
    }
    EXPECT_EQ(log.entries,
              (Strings{"W:zeroReferences", "W:pin 4", "W:bridge br", "W:nonTransparentDevice nt"}));
    EXPECT_EQ(dev->parent(), nullptr);
}

}  // namespace
