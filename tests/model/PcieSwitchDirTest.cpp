/*
 * Exercises a directory that creates, finds and deletes switches by name, and what its observers
 * hear meanwhile. Adding either creates a switch, returns the one already there, or throws when
 * the parameters disagree; only creation is announced. Deletion takes the switch out first and
 * notifies afterwards, which a hook run inside the recorder's callback can confirm. Iteration
 * follows the table's own order, not that of insertion, so tests that depend on order read it from
 * the directory first.
 */
#include <gtest/gtest.h>

#include "model/PcieSwitchDir.h"
#include "support/Recorder.h"

namespace {

using Hardware::SmbusDeviceId;
using Inventory::PcieSwitch;
using Inventory::PcieSwitchDir;
using testing_support::attach;
using testing_support::DirRecorder;
using testing_support::Log;
using Strings = std::vector<std::string>;

// The recorder's tag begins each log entry, which tells observers apart when a test attaches a
// second one.
struct DirTest : ::testing::Test {
    Log log;
    Zel::Ptr<PcieSwitchDir> dir = Inventory::pcieSwitchDirFactory("dir");
    Zel::Ptr<DirRecorder> rec = new DirRecorder("A", log);
    DirTest() { attach(rec, dir); }
};

TEST_F(DirTest, AddingTheSameSwitchTwiceNotifiesOnce) {
    auto a = dir->pcieSwitchIs("sw", SmbusDeviceId(0x50), 3);
    auto b = dir->pcieSwitchIs("sw", SmbusDeviceId(0x50), 3);
    EXPECT_EQ(a.ptr(), b.ptr());
    EXPECT_EQ(log.entries, Strings{"A:pcieSwitch sw"});
    EXPECT_EQ(a->parent(), dir.ptr());
    EXPECT_EQ(a->parentAttrId(), 258);
    EXPECT_EQ(a->deviceId(), SmbusDeviceId(0x50));
    EXPECT_EQ(a->slotId(), 3u);
    EXPECT_EQ(dir->pcieSwitch("sw"), a);
    EXPECT_EQ(dir->pcieSwitch("other"), nullptr);
    EXPECT_EQ(dir->auditErrors(), 0u);
}

TEST_F(DirTest, ReAddingWithOtherParametersIsRefusedInDeclarationOrder) {
    dir->pcieSwitchIs("sw", SmbusDeviceId(0x50), 3);
    struct Case {
        std::uint8_t deviceId;
        std::uint32_t slotId;
        char const* text;
    } const cases[] = {
        {0x51, 3,
         "Reinstantiating the entity with name 'sw' where constructor parameter attribute "
         "_deviceId has a different value of 0x51 than the current value of 0x50 not allowed"},
        {0x50, 4,
         "Reinstantiating the entity with name 'sw' where constructor parameter attribute "
         "_slotId has a different value of 4 than the current value of 3 not allowed"},
        {0x52, 9,
         "Reinstantiating the entity with name 'sw' where constructor parameter attribute "
         "_deviceId has a different value of 0x52 than the current value of 0x50 not allowed"},
    };
    // The third case differs in both parameters, 0x52 against 0x50 and 9 against 3, and must name
    // only the device id, which is compared first. Device ids are printed in hexadecimal and slot
    // ids in decimal.
    for (auto const& c : cases) {
        try {
            dir->pcieSwitchIs("sw", SmbusDeviceId(c.deviceId), c.slotId);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (Zel::NameInUseException const& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // A refused call must leave the existing switch as it was, so the slot is still 3 and the log
    // holds just the first insertion.
    EXPECT_EQ(dir->pcieSwitchCount(), 1u);
    EXPECT_EQ(dir->pcieSwitch("sw")->slotId(), 3u);
    EXPECT_EQ(log.entries.size(), 1u) << "refusals notify nobody";
}

TEST_F(DirTest, DeletionNotifiesWithTheSwitchAlreadyGone) {
    auto sw = dir->pcieSwitchIs("sw", SmbusDeviceId(1), 1);
    log.clear();
    // The hook runs during the notification, so it sees what an observer would see. The local
    // pointer keeps the removed switch alive, so its cleared parent can be read.
    rec->hook = [&] {
        EXPECT_EQ(dir->pcieSwitch("sw"), nullptr);
        EXPECT_EQ(sw->parent(), nullptr);
    };
    EXPECT_EQ(dir->pcieSwitchDel("sw"), sw);
    EXPECT_EQ(log.entries, Strings{"A:pcieSwitch sw"});
    EXPECT_EQ(dir->pcieSwitchDel("sw"), nullptr);
    // An iterator that stands on nothing is accepted and deletes nothing, like an absent name.
    EXPECT_EQ(dir->pcieSwitchDel(PcieSwitchDir::PcieSwitchIteratorConst()), nullptr);
    EXPECT_EQ(log.entries.size(), 1u) << "deleting an absent name notifies nobody";
}

TEST_F(DirTest, DeleteAtAnIteratorLetsItAdvanceToTheSuccessor) {
    for (char const* n : {"a", "b", "c", "d"})
        dir->pcieSwitchIs(n, SmbusDeviceId(1), 1);
    // The four names need not iterate alphabetically, so the real order is recorded before
    // anything is deleted.
    Strings order;
    for (auto it = dir->pcieSwitchIteratorConst(); it; ++it)
        order.push_back(it->name().str());
    auto it = dir->pcieSwitchIterator();
    // The iterator moves from order[0] to order[1], and that element is deleted under it. The next
    // advance must still reach order[2], neither skipping it nor ending early.
    it.advance();
    dir->pcieSwitchDel(it);
    it.advance();
    ASSERT_TRUE(it);
    EXPECT_EQ(it->name().str(), order[2]);
}

TEST_F(DirTest, DeleteAllNotifiesEachRemovalInIterationOrder) {
    for (int i = 0; i < 20; ++i)
        dir->pcieSwitchIs(Zel::format("sw%d", i), SmbusDeviceId(1), 1);
    // The expected entries are collected before the deletion, while the table can still be walked.
    Strings expected;
    for (auto it = dir->pcieSwitchIteratorConst(); it; ++it) {
        expected.push_back("A:pcieSwitch " + it->name().str());
    }
    log.clear();
    dir->pcieSwitchDelAll();
    EXPECT_EQ(log.entries, expected);
    EXPECT_EQ(dir->pcieSwitchCount(), 0u);
}

TEST_F(DirTest, ThrowingObserverGetsTheAttributeAndOthersStillHear) {
    Zel::Ptr<DirRecorder> b = new DirRecorder("B", log);
    attach(b, dir);
    // The first recorder logs the change and then throws. The exception is reported back to it
    // with 258, the same attribute id a switch gives for its place in the directory, before the
    // second recorder is called.
    rec->hook = [] { throw 42; };
    dir->pcieSwitchIs("sw", SmbusDeviceId(1), 1);
    EXPECT_EQ(log.entries, (Strings{"A:pcieSwitch sw", "A:exception 258", "B:pcieSwitch sw"}));
}

TEST_F(DirTest, IsNondestructingNotifiesOnlyChanges) {
    // The flag starts as false, so the first call changes nothing and only the switch to true is
    // logged.
    dir->isNondestructingIs(false);
    dir->isNondestructingIs(true);
    EXPECT_EQ(log.entries, Strings{"A:isNondestructing"});
    dir->isNondestructingIs(false);
}

TEST(Dir, SameNamesInAnyOrderIterateAlike) {
    auto one = Inventory::pcieSwitchDirFactory("one");
    auto two = Inventory::pcieSwitchDirFactory("two");
    std::vector<std::string> names;
    // Since 37 and 101 share no factor, the 100 names are distinct and scattered: the numbers
    // begin 0, 37, 74, 10.
    for (int i = 0; i < 100; ++i)
        names.push_back("switch-" + std::to_string(i * 37 % 101));
    for (auto const& n : names)
        one->pcieSwitchIs(n, SmbusDeviceId(1), 1);
    // The second directory receives the same names backwards, so equal iteration shows that the
    // order depends on the names and not on their history.
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        two->pcieSwitchIs(*it, SmbusDeviceId(1), 1);
    auto a = one->pcieSwitchIteratorConst();
    auto b = two->pcieSwitchIteratorConst();
    for (; a && b; ++a, ++b)
        EXPECT_EQ(a->name(), b->name());
    // The loop stops when either side ends; this catches one directory yielding more switches than
    // the other.
    EXPECT_FALSE(a || b);
}

TEST(Dir, DestructionNotifiesEveryRemovalThenClearsItsObservers) {
    Log log;
    Zel::Ptr<DirRecorder> rec = new DirRecorder("W", log);
    Zel::Ptr<PcieSwitch> kept;
    {
        auto dir = Inventory::pcieSwitchDirFactory("dir");
        attach(rec, dir);
        rec->isWeakReferenceIs(true);  // only a weak observer lets the directory go
        for (char const* n : {"x", "y", "z"})
            dir->pcieSwitchIs(n, SmbusDeviceId(1), 1);
        kept = dir->pcieSwitch("y");
        log.clear();
    }
    // One entry for the last reference going and one for each of three switches. The removals
    // follow table order, so the test counts the entry for y instead of expecting it at a fixed
    // position.
    EXPECT_EQ(log.entries.size(), 4u);
    EXPECT_EQ(log.entries[0], "W:zeroReferences");
    EXPECT_EQ(std::count(log.entries.begin(), log.entries.end(), "W:pcieSwitch y"), 1);
    EXPECT_EQ(kept->parent(), nullptr);
    // The recorder outlives the directory and must be left detached, with no notifier to point at.
    EXPECT_EQ(rec->notifierEntity(), nullptr);
    EXPECT_FALSE(rec->isInNotifierList());
}

}  // namespace
