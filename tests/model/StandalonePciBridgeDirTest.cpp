/*
 * Covers how a directory hands out bridges by name, how a record swaps the bridge it holds, and
 * what happens to a bridge's parent when the bridge is removed or its directory is destroyed. The
 * tests keep their own pointers to the bridges, so they can still read parent() once the directory
 * has let go.
 */
#include <gtest/gtest.h>

#include "model/StandalonePciBridgeDir.h"
#include "support/Recorder.h"

namespace {

using Inventory::StandalonePciBridge;
using testing_support::attach;
using testing_support::Log;
using testing_support::StandaloneDirRecorder;
using Strings = std::vector<std::string>;

TEST(StandaloneDir, KnownNameReturnsTheBridgeWhateverTheSlot) {
    Log log;
    auto dir = Inventory::standalonePciBridgeDirFactory("bridges");
    Zel::Ptr<StandaloneDirRecorder> rec = new StandaloneDirRecorder("B", log);
    attach(rec, dir);
    auto a = dir->standalonePciBridgeIs("br", 1);
    // The name alone decides the lookup: slot 2 is ignored, the bridge keeps slot 1 and no second
    // entry is logged.
    auto b = dir->standalonePciBridgeIs("br", 2);
    EXPECT_EQ(a.ptr(), b.ptr());
    EXPECT_EQ(a->slotId(), 1u);
    EXPECT_EQ(a->parent(), dir.ptr());
    EXPECT_EQ(a->parentAttrId(), 258);
    EXPECT_EQ(log.entries, Strings{"B:standalonePciBridge br"});
    EXPECT_EQ(dir->standalonePciBridgeDel("none"), nullptr);
    EXPECT_EQ(dir->standalonePciBridgeDel("br"), a);
    EXPECT_EQ(a->parent(), nullptr);
    // The deletion of an unknown name adds no entry; the real one adds the second.
    EXPECT_EQ(log.entries.size(), 2u);
    rec->isRegisteredNotifieeIs(false);
}

TEST(StandaloneDir, RecordReplacesItsBridgeOnlyForAnotherNameOrSlot) {
    auto dir = Inventory::standalonePciBridgeDirFactory("bridges");
    auto record = dir->newStandalonePciBridge("br", 4);
    // Holding the old bridge keeps its address in use, so a new bridge cannot turn up in the same
    // place and upset the pointer comparison.
    auto held = record->standalonePciBridge();
    EXPECT_EQ(record->standalonePciBridgeIs("br", 4).ptr(), held.ptr());
    auto other = record->standalonePciBridgeIs("br", 5);
    EXPECT_NE(other.ptr(), held.ptr());
    EXPECT_EQ(held->parent(), nullptr) << "the replaced bridge is let go";
    EXPECT_EQ(other->slotId(), 5u);
}

TEST(StandaloneDir, DestructionClearsEveryParent) {
    std::vector<Zel::Ptr<StandalonePciBridge>> kept;
    {
        auto dir = Inventory::standalonePciBridgeDirFactory("bridges");
        for (char const* n : {"a", "b", "c"})
            kept.push_back(dir->standalonePciBridgeIs(n, 1));
        EXPECT_EQ(dir->auditErrors(), 0u);
    }
    for (auto const& b : kept)
        EXPECT_EQ(b->parent(), nullptr) << b->name();
}

}  // namespace
