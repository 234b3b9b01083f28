// Observer classes of the module's entities: registration, conversion, lifetime.
#include <gtest/gtest.h>

#include "model/PcieSwitchDir.h"
#include "model/StandalonePciBridgeDir.h"
#include "support/Recorder.h"

namespace {

using testing_support::attach;
using testing_support::DirRecorder;
using testing_support::Log;
using Strings = std::vector<std::string>;

// The observer is told to register before it gets a notifier of the wrong class. The failed
// conversion must leave it without a notifier and must not enter it in the other directory's list.
TEST(Observer, NotifierOfAnotherClassConvertsToNone) {
    auto bridges = Inventory::standalonePciBridgeDirFactory("bridges");
    Zel::Ptr<Inventory::PcieSwitchDir::NotifieeConst> o =
        new Inventory::PcieSwitchDir::NotifieeConst;
    o->isRegisteredNotifieeIs(true);
    o->notifierIs(bridges);
    EXPECT_EQ(o->notifier(), nullptr);
    EXPECT_EQ(bridges->notifieeCount(), 0u);
    EXPECT_EQ(o->name(), Zel::String8(""));
}

// The base classes are used directly, with no callback overridden. Exceptions thrown in a callback
// are counted rather than passed to the caller, so the two counters must be checked to notice one.
TEST(Observer, DefaultObserverTakesEveryCallbackQuietly) {
    auto dir = Inventory::pcieSwitchDirFactory("dir");
    Zel::Ptr<Inventory::PcieSwitchDir::NotifieeConst> o =
        new Inventory::PcieSwitchDir::NotifieeConst;
    attach(o, dir);
    Zel::Ptr<Inventory::PcieSwitch::NotifieeConst> s = new Inventory::PcieSwitch::NotifieeConst;
    auto sw = dir->pcieSwitchIs("sw", Hardware::SmbusDeviceId(1), 1);
    attach(s, sw);
    sw->managedIs(true);
    sw->unusedPortIs(1, 1);
    dir->isNondestructingIs(true);
    dir->isNondestructingIs(false);
    dir->pcieSwitchDel("sw");
    EXPECT_EQ(o->name(), Zel::String8("dir"));
    EXPECT_EQ(o->notificationExceptions() + s->notificationExceptions(), 0u);
}

TEST(Observer, DestroyedObserverLeavesTheList) {
    Log log;
    auto dir = Inventory::pcieSwitchDirFactory("dir");
    Zel::Ptr<DirRecorder> a = new DirRecorder("A", log), b = new DirRecorder("B", log);
    attach(a, dir);
    attach(b, dir);
    // Drops the only other reference to A. The directory's list does not keep an observer alive,
    // so A is destroyed and must unlink itself, or the next notification would reach a dead
    // object.
    a = nullptr;
    EXPECT_EQ(dir->notifieeCount(), 1u);
    dir->pcieSwitchIs("sw", Hardware::SmbusDeviceId(1), 1);
    EXPECT_EQ(log.entries, Strings{"B:pcieSwitch sw"});
    EXPECT_EQ(dir->auditErrors(), 0u);
}

TEST(Observer, StateAgentsStandBeforeOrdinaryObservers) {
    Log log;
    auto dir = Inventory::pcieSwitchDirFactory("dir");
    Zel::Ptr<DirRecorder> a = new DirRecorder("A", log), b = new DirRecorder("B", log),
                          s = new DirRecorder("S", log);
    // Set before attaching. S joins last and is still called first, while A and B keep the order
    // in which they were attached.
    s->streamAdapter = true;
    attach(a, dir);
    attach(b, dir);
    attach(s, dir);
    dir->pcieSwitchIs("sw", Hardware::SmbusDeviceId(1), 1);
    EXPECT_EQ(log.entries, (Strings{"S:pcieSwitch sw", "A:pcieSwitch sw", "B:pcieSwitch sw"}));
}

TEST(Observer, MovingToAnotherDirectoryGoesToTheEndOfItsList) {
    Log log;
    auto one = Inventory::pcieSwitchDirFactory("one");
    auto two = Inventory::pcieSwitchDirFactory("two");
    Zel::Ptr<DirRecorder> a = new DirRecorder("A", log), b = new DirRecorder("B", log);
    attach(a, one);
    attach(b, two);
    // One call does both halves of the move: A leaves the list of `one` and joins `two` behind B,
    // which was there first. Its earlier attachment gives it no precedence, and its name now
    // follows the new directory.
    a->notifierIs(two);
    EXPECT_EQ(one->notifieeCount(), 0u);
    two->pcieSwitchIs("sw", Hardware::SmbusDeviceId(1), 1);
    EXPECT_EQ(log.entries, (Strings{"B:pcieSwitch sw", "A:pcieSwitch sw"}));
    EXPECT_EQ(a->name(), Zel::String8("two"));
}

}  // namespace
