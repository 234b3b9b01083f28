// A chain of relays as processes over Unix sockets: publisher -> relay ->
// relay -> relay -> mirror. The last mirror follows edits of the file (in
// place and by rename, removals, a switch made again with other constructor
// arguments), a publisher killed in the middle of a resync and one of the
// relays killed in the middle of its own; it ends equal to the publisher's
// file, and every state file it writes (each copy kept) is a version the
// publisher served, the versions only going forward. The relays write
// nothing upstream, refuse a mirror's writes, and keep their mirrors while
// their upstream is away.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "Intruder.h"
#include "StateCopies.h"
#include "ToolRun.h"
#include "support/GeneratedInventory.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using tool_test::Copies;
using tool_test::runTool;
using tool_test::slurp;
using tool_test::SpawnedTool;
using tool_test::waitUntil;

std::size_t count(std::string const& text, std::string const& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class RelayChain : public ::testing::Test {
protected:
    static constexpr int kRelays = 3;

    void SetUp() override {
        char tmpl[] = "/tmp/pcie-inventory-relay-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directory(dir_ + "/state");
    }
    void TearDown() override {
        mirror_.reset();
        for (auto& r : relays_)
            r.reset();
        publisher_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::string file() const { return dir_ + "/inventory.json"; }
    std::string state() const { return dir_ + "/state/state.json"; }
    // Where the publisher (0) and relay i (1..kRelays) listen.
    std::string address(int i) const {
        return "unix:" + dir_ + "/hop" + std::to_string(i) + ".sock";
    }

    // Writes doc in place, or by a rename as editors do; the version it makes
    // is one the publisher may serve.
    void write(json const& doc, bool byRename) {
        std::string const target = byRename ? file() + ".new" : file();
        std::ofstream(target) << doc.dump(1);
        if (byRename)
            std::filesystem::rename(target, file());
        auto r = runTool({"show", "--json", file()});
        ASSERT_EQ(r.status, 0) << r.err;
        versions_.push_back(r.out);
    }
    // An edit the running publisher loads: the next "reloaded" in its log.
    void edit(json const& doc, bool byRename) {
        std::size_t const before = count(publisher_->errSoFar(), "reloaded");
        write(doc, byRename);
        ASSERT_TRUE(waitUntil([&] { return count(publisher_->errSoFar(), "reloaded") > before; }))
            << publisher_->errSoFar();
    }

    void startPublisher() {
        publisher_ = std::make_unique<SpawnedTool>(
            std::vector<std::string>{"publish", file(), "--listen", address(0)});
        ASSERT_TRUE(waitUntil([&] {
            return publisher_->ended() ||
                   publisher_->errSoFar().find("listening on") != std::string::npos;
        }));
        ASSERT_FALSE(publisher_->ended()) << publisher_->result().err;
    }
    void startRelay(int i) {
        relays_[i - 1] = std::make_unique<SpawnedTool>(
            std::vector<std::string>{"relay", "--connect", address(i - 1), "--listen", address(i),
                                     "--heartbeat", "0.25", "--peer-timeout", "2"});
    }
    void startMirror() {
        // A mirror that hears nothing from its relay for 2 s takes it as lost.
        mirror_ = std::make_unique<SpawnedTool>(
            std::vector<std::string>{"mirror", "--connect", address(kRelays), "--state", state(),
                                     "--state-interval", "0", "--peer-timeout", "2"});
    }
    SpawnedTool& relay(int i) { return *relays_[i - 1]; }
    // Relay i's log once it has dialled its upstream once more than `after`.
    void waitConnected(int i, std::size_t after) {
        ASSERT_TRUE(
            waitUntil([&] { return count(relay(i).errSoFar(), "connected to") > after; }, 20s))
            << relay(i).errSoFar();
    }
    void kill9(std::unique_ptr<SpawnedTool>& t) {
        ::kill(t->pid(), SIGKILL);
        t.reset();
    }
    bool mirrorHas(std::string const& version) { return slurp(state()) == version; }

    std::string dir_;
    std::vector<std::string> versions_;
    std::unique_ptr<SpawnedTool> publisher_;
    std::unique_ptr<SpawnedTool> relays_[kRelays];
    std::unique_ptr<SpawnedTool> mirror_;
};

TEST_F(RelayChain, TheLastMirrorSeesOnlyServedVersionsAndEndsEqualToTheFile) {
    json doc = testing_support::generatedInventory({1000, 3, 3, 3, 3});
    write(doc, false);
    startPublisher();
    for (int i = 1; i <= kRelays; ++i)
        startRelay(i);
    Copies copies(dir_ + "/state", "state.json");
    startMirror();
    ASSERT_TRUE(waitUntil([&] { return mirrorHas(versions_.back()); }, 60s)) << mirror_->errSoFar();

    // In place: changes, pins and ports gone, switches removed.
    json& switches = doc["pcieSwitch"];
    for (int i = 0; i < 40; ++i) {
        switches[i]["managed"] = !switches[i].value("managed", false);
        switches[i]["description"] = "edited in place";
    }
    switches[0]["pin"].erase(1);
    switches[1]["unusedPort"] = json::object();
    switches.erase(switches.begin() + 900, switches.end());
    edit(doc, false);
    ASSERT_TRUE(waitUntil([&] { return mirrorHas(versions_.back()); })) << slurp(state()).size();

    // By a rename: a switch made again with another device id, switches added.
    switches[2]["deviceId"] = "0x7e";
    json const model = switches[3];
    for (int i = 0; i < 50; ++i) {
        json sw = model;
        sw["name"] = "added" + std::to_string(i);
        switches.push_back(sw);
    }
    edit(doc, true);
    ASSERT_TRUE(waitUntil([&] { return mirrorHas(versions_.back()); })) << slurp(state()).size();

    // The publisher killed, started again on another version and killed
    // again as the first relay's resync begins; then one more version.
    kill9(publisher_);
    switches.erase(switches.begin(), switches.begin() + 300);
    for (auto& sw : switches)  // a resync cut short leaves some of these old
        sw["description"] = "third";
    write(doc, true);
    std::size_t const dials = count(relay(1).errSoFar(), "connected to");
    startPublisher();
    waitConnected(1, dials);
    kill9(publisher_);
    // A mirror that starts meanwhile, the relays' trees perhaps between two
    // versions, is told no version until they hold one whole.
    kill9(mirror_);
    startMirror();
    std::this_thread::sleep_for(500ms);
    switches[0]["pin"] = json::array();
    for (int i = 0; i < 100; ++i)
        switches[i]["slotKind"] = "x4";
    write(doc, true);
    startPublisher();
    ASSERT_TRUE(waitUntil([&] { return mirrorHas(versions_.back()); }, 60s))
        << slurp(state()).size() << " bytes";

    // The middle relay killed; the publisher moves on meanwhile; the relay
    // started again and killed as its own resync begins; started once more
    // while the publisher moves on again.
    kill9(relays_[1]);
    switches.erase(switches.begin(), switches.begin() + 10);
    edit(doc, true);
    std::this_thread::sleep_for(2500ms);  // longer than the mirror's peer timeout
    startRelay(2);
    waitConnected(2, 0);
    kill9(relays_[1]);
    switches[5]["managed"] = !switches[5].value("managed", false);
    switches[6]["unusedPort"] = json::object();
    edit(doc, false);
    startRelay(2);
    ASSERT_TRUE(waitUntil([&] { return mirrorHas(versions_.back()); }, 60s))
        << slurp(state()).size() << " bytes";
    ASSERT_TRUE(waitUntil([&] { return copies.all().back() == versions_.back(); }, 5s));

    std::vector<std::string> const seen = copies.all();
    std::size_t last = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        auto const at = std::find(versions_.begin(), versions_.end(), seen[i]);
        ASSERT_NE(at, versions_.end()) << "copy " << i << " of " << seen.size() << " ("
                                       << seen[i].size() << " bytes) is no served version";
        auto const index = static_cast<std::size_t>(at - versions_.begin());
        EXPECT_GE(index, last) << "copy " << i << " goes back";
        last = index;
    }
    EXPECT_GE(seen.size(), 5u);
    // The last relay kept its mirror while its upstream went away and came
    // back; no relay wrote to its upstream.
    EXPECT_EQ(mirror_->errSoFar().find("lost"), std::string::npos) << mirror_->errSoFar();
    EXPECT_NE(relay(3).errSoFar().find("lost"), std::string::npos) << relay(3).errSoFar();
    for (int i = 1; i <= kRelays; ++i) {
        EXPECT_FALSE(relay(i).ended()) << relay(i).result().err;
        EXPECT_EQ(relay(i).errSoFar().find("write-update"), std::string::npos)
            << relay(i).errSoFar();
    }
    EXPECT_EQ(publisher_->errSoFar().find("write-update"), std::string::npos)
        << publisher_->errSoFar();
    // SIGTERM stops a relay at once, with 0, its upstream and mirrors let go.
    for (int i = 1; i <= kRelays; ++i) {
        ::kill(relay(i).pid(), SIGTERM);
        auto const r = relay(i).result();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("stopping"), std::string::npos) << r.err;
    }
}

// Through a relay, a mirror's --once is what `show --json` prints for the
// publisher's file, an empty inventory included (a whole copy of nothing).
TEST_F(RelayChain, OnceThroughARelayEqualsShowJson) {
    for (std::string const& text :
         {slurp(INVPCIESWITCH_EXAMPLE),
          testing_support::generatedInventory({300, 3, 3, 3, 3}).dump(), std::string("[]")}) {
        std::ofstream(file()) << text;
        std::string const want = runTool({"show", "--json", file()}).out;
        startPublisher();
        startRelay(1);
        auto r = tool_test::runWithin({"mirror", "--connect", address(1), "--once"}, 30s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, want) << relay(1).errSoFar();
        relays_[0].reset();
        publisher_.reset();
    }
}

// A peer of a relay that writes (tests/tools/Intruder.h): the relay refuses
// it, as a publisher does, and serves its upstream's tree unchanged.
TEST_F(RelayChain, ARelayRefusesItsMirrorsWrites) {
    std::filesystem::copy_file(INVPCIESWITCH_EXAMPLE, file());
    versions_.push_back(runTool({"show", "--json", file()}).out);
    startPublisher();
    startRelay(1);
    ASSERT_TRUE(waitUntil([&] {
        return relay(1).errSoFar().find("in sync with") != std::string::npos;
    })) << relay(1).errSoFar();

    {
        tool_test::Intruder intruder(address(1), "intruder");
        ASSERT_TRUE(intruder.wrote()) << intruder.closeReason();
        ASSERT_TRUE(waitUntil([&] {
            intruder.run();
            return relay(1).errSoFar().find("write-update from readonly proxy") !=
                   std::string::npos;
        })) << relay(1).errSoFar();
    }
    auto r = tool_test::runWithin({"mirror", "--connect", address(1), "--once"}, 20s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, versions_.back());
}

// A publisher started again without one of its roots: no record takes a root
// from the relay's mirrors, so the relay has them dial again, and their
// resync leaves it out; so does a root that comes back.
TEST_F(RelayChain, ARootTheUpstreamNoLongerServesLeavesTheRelaysMirrors) {
    json doc = json::parse(slurp(INVPCIESWITCH_EXAMPLE));
    write(doc, false);
    startPublisher();
    startRelay(1);
    mirror_ = std::make_unique<SpawnedTool>(
        std::vector<std::string>{"mirror", "--connect", address(1), "--state", state()});
    ASSERT_TRUE(waitUntil([&] { return mirrorHas(versions_.back()); })) << mirror_->errSoFar();
    kill9(publisher_);
    doc.erase(1);  // the standalone bridges
    write(doc, true);
    startPublisher();
    ASSERT_TRUE(waitUntil([&] { return mirrorHas(versions_.back()); })) << slurp(state());
    EXPECT_NE(relay(1).errSoFar().find("no longer serves bridges"), std::string::npos)
        << relay(1).errSoFar();

    // A root that comes back: the relay's mirrors dial again too, and their
    // resync brings it.
    kill9(publisher_);
    doc = json::parse(slurp(INVPCIESWITCH_EXAMPLE));
    write(doc, true);
    startPublisher();
    ASSERT_TRUE(waitUntil([&] { return mirrorHas(versions_.back()); })) << slurp(state());
    EXPECT_FALSE(relay(1).ended()) << relay(1).result().err;
}

// A publisher started again counts from version 1 anew. A mirror of the
// publisher itself sees a resync; a mirror behind a relay keeps its
// connection, hears the difference alone, and its "version" event says the
// same number for another tree.
TEST_F(RelayChain, AVersionNumberSaidAgainForAnotherTreeIsAVersionToo) {
    json doc = json::parse(slurp(INVPCIESWITCH_EXAMPLE));
    write(doc, false);
    startPublisher();
    startRelay(1);
    mirror_ = std::make_unique<SpawnedTool>(
        std::vector<std::string>{"mirror", "--connect", address(1), "--state", state(), "--watch"});
    ASSERT_TRUE(waitUntil([&] { return mirrorHas(versions_.back()); })) << mirror_->errSoFar();
    kill9(publisher_);
    doc[0]["pcieSwitch"][0]["managed"] = !doc[0]["pcieSwitch"][0].value("managed", false);
    write(doc, true);
    startPublisher();
    ASSERT_TRUE(waitUntil([&] { return mirrorHas(versions_.back()); })) << slurp(state());
    ASSERT_TRUE(waitUntil([&] {
        return mirror_->outSoFar().find("\"event\":\"version\",\"version\":1") != std::string::npos;
    })) << mirror_->outSoFar();
    std::string const out = mirror_->outSoFar();
    EXPECT_LT(out.find("\"attribute\":\"managed\""), out.find("\"event\":\"version\"")) << out;
    EXPECT_EQ(out.find("\"lost\""), std::string::npos) << out;
    // What the publisher changed while it was away is all the mirror heard.
    std::string const after = out.substr(out.find("\"event\":\"synced\""));
    EXPECT_EQ(count(after, "\"path\""), 1u) << out;
}

}  // namespace
