// The subscriber library against a publisher process: the whole copy, each
// change with its path, attribute, key and value, the loss of the publisher,
// and the resync's difference when it comes back.
#include "tools/Subscriber.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ToolRun.h"

namespace {

using namespace std::chrono_literals;
using PcieInventory::Change;
using PcieInventory::Subscriber;
using tool_test::slurp;
using tool_test::SpawnedTool;

// The text goes to a sibling file that is then renamed over path, so a publisher watching path
// sees the old content or the new, never half of it. The unnamed stream closes at the end of its
// own statement, so the text is written out before the rename.
void writeFile(std::string const& path, std::string const& text) {
    std::ofstream(path + ".new", std::ios::binary) << text;
    std::filesystem::rename(path + ".new", path);
}

TEST(Subscriber, GetsTheCopyEachChangeTheLossAndTheResync) {
    char tmpl[] = "/tmp/pcie-inventory-subscriber-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string const dir = tmpl;
    std::string const file = dir + "/inventory.json";
    std::string const text = slurp(INVPCIESWITCH_EXAMPLE);
    writeFile(file, text);
    std::string const address = "unix:" + dir + "/s";
    auto publisher = std::make_unique<SpawnedTool>(
        std::vector<std::string>{"publish", file, "--listen", address});

    Subscriber::Options quick;
    quick.heartbeat = 0.2;
    quick.peerTimeout = 1;
    Subscriber sub(address, quick);
    std::vector<std::uint64_t> synced;
    std::vector<Change> changes;
    std::vector<std::string> lost;
    std::size_t roots = 0;
    sub.syncedHandlerIs([&](auto const& r, std::uint64_t version) {
        synced.push_back(version);
        roots = r.size();
    });
    sub.changeHandlerIs([&](Change const& c) { changes.push_back(c); });
    sub.lostHandlerIs([&](std::string const& why) { lost.push_back(why); });
    // Drives sub in slices of 20 ms for at most 20 s. A false from runOnce is recorded as a
    // failure but does not end the loop, and done() is asked once more at the end, so a condition
    // met in the last slice still counts.
    auto runUntil = [&](auto done) {
        auto const end = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < end)
            EXPECT_TRUE(sub.runOnce(20ms));
        return done();
    };
    ASSERT_TRUE(runUntil([&] { return !synced.empty(); })) << publisher->errSoFar();
    EXPECT_EQ(synced.front(), 1u);
    EXPECT_EQ(roots, 2u);
    EXPECT_TRUE(sub.inSync());
    EXPECT_TRUE(changes.empty()) << "the first copy comes whole, not as changes";

    // Replaces the first match only; from must be in the file, or find gives npos and replace
    // throws std::out_of_range.
    auto edit = [&](std::string from, std::string to) {
        std::string t = slurp(file);
        t.replace(t.find(from), from.size(), to);
        writeFile(file, t);
    };
    edit("\"PX-48\"", "\"PX-50\"");
    ASSERT_TRUE(runUntil([&] { return !changes.empty(); }));
    EXPECT_EQ(changes[0].path, "/switches/sw0");
    EXPECT_EQ(changes[0].attribute, "modelName");
    EXPECT_EQ(changes[0].key, "");
    EXPECT_EQ(changes[0].value, "\"PX-50\"");
    EXPECT_FALSE(changes[0].removed);

    // The publisher goes: the loss is told and the copy stays.
    publisher.reset();
    // SpawnedTool's destructor has killed the publisher with SIGKILL and reaped it, so sub has to
    // notice a peer that ended without an orderly stop.
    ASSERT_TRUE(runUntil([&] { return !lost.empty(); }));
    EXPECT_FALSE(sub.inSync());
    EXPECT_EQ(roots, sub.roots().size());

    // It comes back with another file: the resync's difference arrives as
    // changes, then synced again.
    changes.clear();
    // Edited while no publisher runs, so PX-51 can reach sub only through the resync; clearing
    // changes first drops the PX-50 entry.
    edit("\"PX-50\"", "\"PX-51\"");
    publisher = std::make_unique<SpawnedTool>(
        std::vector<std::string>{"publish", file, "--listen", address});
    ASSERT_TRUE(runUntil([&] { return synced.size() == 2; })) << publisher->errSoFar();
    bool seen = false;
    // The resync may report other changes too, in any order, so one match is enough.
    for (auto const& c : changes)
        seen |= c.attribute == "modelName" && c.value == "\"PX-51\"";
    EXPECT_TRUE(seen);
    publisher.reset();
    std::filesystem::remove_all(dir);
}

// No publisher runs here: both throws have to come from the constructor itself.
TEST(Subscriber, AnAddressThatCannotBeUsedIsRefusedAtOnce) {
    EXPECT_THROW(Subscriber("nowhere:1"), std::invalid_argument);
    Subscriber::Options tlsOnPlain;
    tlsOnPlain.cert = "/nonexistent.pem";
    EXPECT_THROW(Subscriber("unix:/tmp/x.sock", tlsOnPlain), std::invalid_argument);
}

}  // namespace
