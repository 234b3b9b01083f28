// publish and mirror as separate processes, over Unix sockets and TCP
// loopback: a mirror's copy equals what `show --json` prints for the file,
// follows edits of the file (changes, removals, re-adds with other constructor
// arguments), survives a publisher killed in the middle of a resync, stands
// garbage without crashing or growing, and cannot change the publisher.
// Every wait is on a condition with a generous deadline.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "Intruder.h"
#include "ToolRun.h"
#include "attrlog/Support.h"
#include "runtime/attrlog/Decoder.h"
#include "runtime/attrlog/Socket.h"
#include "support/GeneratedInventory.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using attrlog_test::Bytes;
using attrlog_test::rawRecord;
using tool_test::freePort;
using tool_test::runTool;
using tool_test::runWithin;
using tool_test::slurp;
using tool_test::SpawnedTool;
using tool_test::waitUntil;
using Clock = std::chrono::steady_clock;
using Zel::EntityId;
using Zel::NboAttrLog::MsgHeader;

void writeFile(std::string const& path, std::string const& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Replaces a file as editors do: a new file renamed over the old one.
void replaceFile(std::string const& path, std::string const& text) {
    writeFile(path + ".new", text);
    std::filesystem::rename(path + ".new", path);
}

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

std::string exampleText() {
    return slurp(INVPCIESWITCH_EXAMPLE);
}

std::string generatedText(int switches) {
    return testing_support::generatedInventory({switches, 3, 3, 3, 3}).dump(1);
}

class Replication : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pcie-inventory-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        address_ = GetParam() == "unix" ? "unix:" + dir_ + "/inventory.sock"
                                        : "tcp:127.0.0.1:" + std::to_string(freePort());
    }
    void TearDown() override {
        publisher_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::string path(std::string const& name) const { return dir_ + "/" + name; }

    // The publisher of file, once it accepts connections.
    void startPublisher(std::string const& file) {
        publisher_ = std::make_unique<SpawnedTool>(
            std::vector<std::string>{"publish", file, "--listen", address_});
        ASSERT_TRUE(waitUntil([&] {
            if (publisher_->ended())
                return true;
            auto r = runTool({"dump", "--connect", address_, "--records", "1"});
            return r.status == 0;
        })) << "the publisher does not answer";
        ASSERT_FALSE(publisher_->ended()) << publisher_->result().err;
    }
    // What show --json prints for a file.
    std::string shown(std::string const& file) {
        auto r = runTool({"show", "--json", file});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    // Whether the state file holds want (its JSON and a newline).
    bool stateIs(std::string const& state, std::string const& want) { return slurp(state) == want; }

    std::string dir_;
    std::string address_;
    std::unique_ptr<SpawnedTool> publisher_;
};

TEST_P(Replication, OnceEqualsShowJsonByteForByte) {
    // An empty inventory is a whole copy too: of nothing.
    for (std::string const& text : {exampleText(), generatedText(1000), std::string("[]")}) {
        std::string const file = path("inventory.json");
        writeFile(file, text);
        startPublisher(file);
        auto r = runWithin({"mirror", "--connect", address_, "--once"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, shown(file));
        publisher_.reset();
    }
}

TEST(ReplicationLog, AnEmptyInventorysLogIsAWholeCopy) {
    char tmpl[] = "/tmp/pcie-inventory-empty-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string const dir = tmpl;
    writeFile(dir + "/empty.json", "[]");
    auto const out = runTool({"publish", dir + "/empty.json", "--out", dir + "/empty.log"});
    ASSERT_EQ(out.status, 0) << out.err;
    auto const in = runWithin({"mirror", "--in", dir + "/empty.log", "--once"});
    EXPECT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(in.out, "[]\n");
    std::filesystem::remove_all(dir);
}

TEST_P(Replication, ARunningMirrorFollowsEditsOfTheFile) {
    std::string const file = path("inventory.json");
    std::string const state = path("state.json");
    json doc = json::parse(exampleText());
    writeFile(file, doc.dump(1));
    startPublisher(file);
    SpawnedTool mirror({"mirror", "--connect", address_, "--state", state, "--watch"});
    ASSERT_TRUE(waitUntil([&] { return stateIs(state, shown(file)); })) << slurp(state);

    // Changes, removals, and a switch and a pin made again with other
    // constructor arguments, in one edit in place.
    json& sw0 = doc[0]["pcieSwitch"][0];
    sw0["managed"] = false;
    sw0["pin"].erase(1);
    sw0["pin"][0]["count"] = 3;
    sw0["unusedPort"] = json::object();
    doc[0]["pcieSwitch"][1]["slotId"] = 42;
    doc[1]["standalonePciBridge"].erase(0);
    writeFile(file, doc.dump(1));
    ASSERT_TRUE(waitUntil([&] { return stateIs(state, shown(file)); })) << slurp(state);

    // A version that does not load is refused; the next good one, replaced
    // by a rename, is served.
    std::string const good = slurp(state);
    writeFile(file, "{\"type\": \"Inventory::PcieSwitchDir\", \"name\": ");
    ASSERT_TRUE(waitUntil([&] {
        return publisher_->errSoFar().find("still serving the version before") != std::string::npos;
    })) << publisher_->errSoFar();
    EXPECT_EQ(slurp(state), good);
    doc[0]["pcieSwitch"].erase(0);
    replaceFile(file, doc.dump(1));
    ASSERT_TRUE(waitUntil([&] { return stateIs(state, shown(file)); })) << slurp(state);

    // The publisher goes away: the mirror says so.
    publisher_.reset();
    ASSERT_TRUE(waitUntil([&] { return mirror.outSoFar().find("\"lost\"") != std::string::npos; }));
    ::kill(mirror.pid(), SIGTERM);
    auto r = mirror.result();
    EXPECT_EQ(r.status, 0) << "a mirror stopped by SIGTERM exits 0";
    std::istringstream lines(r.out);
    int removals = 0;
    std::vector<std::string> events;
    std::uint64_t seq = 0;
    for (std::string line; std::getline(lines, line);) {
        json const change = json::parse(line);
        EXPECT_EQ(change["seq"], ++seq) << line;
        if (change.contains("event")) {
            events.push_back(change["event"].get<std::string>() + " " + change["version"].dump());
            continue;
        }
        ASSERT_TRUE(change.contains("path")) << line;
        removals += change.value("removed", false) ? 1 : 0;
    }
    EXPECT_GE(removals, 3) << r.out;
    // The first copy, two reloads served (the refused one is no version), the loss.
    std::vector<std::string> const want{"synced 1", "version 2", "version 3", "lost 3"};
    EXPECT_EQ(events, want) << r.out;
}

// A new file that holds what is served already (written otherwise) is read
// and makes no version: the mirror hears nothing of it, and the next real
// edit is version 2.
TEST_P(Replication, AFileThatChangesNothingMakesNoVersion) {
    std::string const file = path("inventory.json");
    json doc = json::parse(exampleText());
    writeFile(file, doc.dump(1));
    startPublisher(file);
    SpawnedTool mirror({"mirror", "--connect", address_, "--watch"});
    // The mirror's events so far, and the lines of changes after its first copy.
    int changes = 0;
    auto events = [&] {
        std::istringstream lines(mirror.outSoFar());
        std::vector<std::string> out;
        changes = 0;
        for (std::string line; std::getline(lines, line);) {
            json const j = json::parse(line, nullptr, false);
            if (j.is_discarded())
                break;  // a line not yet whole
            if (j.contains("event")) {
                out.push_back(j["event"].get<std::string>() + " " + j["version"].dump());
            } else if (j.value("after", 0) != 0) {
                ++changes;
            }
        }
        return out;
    };
    ASSERT_TRUE(waitUntil([&] { return !events().empty(); })) << mirror.outSoFar();
    replaceFile(file, doc.dump(4));
    ASSERT_TRUE(waitUntil([&] {
        return publisher_->errSoFar().find("reloaded") != std::string::npos;
    })) << publisher_->errSoFar();
    doc[0]["pcieSwitch"][0]["managed"] = false;
    replaceFile(file, doc.dump(1));
    ASSERT_TRUE(waitUntil([&] { return events().size() >= 2 && changes == 1; }))
        << mirror.outSoFar() << publisher_->errSoFar();
    EXPECT_NE(publisher_->errSoFar().find("no change, still version 1"), std::string::npos);
    std::vector<std::string> const want{"synced 1", "version 2"};
    EXPECT_EQ(events(), want);
    EXPECT_EQ(changes, 1) << "one attribute changed";
}

TEST_P(Replication, APublisherKilledInAResyncIsReplacedAndTheMirrorConverges) {
    std::string const file = path("inventory.json");
    std::string const state = path("state.json");
    std::string const before = generatedText(1000);
    writeFile(file, before);
    startPublisher(file);
    SpawnedTool mirror({"mirror", "--connect", address_, "--state", state});
    std::string const first = shown(file);
    ASSERT_TRUE(waitUntil([&] { return stateIs(state, first); }));

    // Killed, started again: the mirror dials and the resync starts; killed
    // again while the 1 000 switches are on their way.
    ::kill(publisher_->pid(), SIGKILL);
    publisher_.reset();
    startPublisher(file);
    ::kill(publisher_->pid(), SIGKILL);
    publisher_.reset();

    // The next publisher serves a version with switches, pins and ports gone
    // and a switch made again with another device id.
    json doc = json::parse(before);
    auto& switches = doc["pcieSwitch"];
    switches.erase(switches.begin() + 500, switches.end());
    switches[0]["pin"] = json::array();
    switches[1]["unusedPort"] = json::object();
    switches[2]["deviceId"] = "0x7e";
    writeFile(file, doc.dump());
    startPublisher(file);
    std::string const want = shown(file);
    EXPECT_TRUE(waitUntil([&] { return stateIs(state, want); }, 60s))
        << "the mirror's copy: " << slurp(state).size() << " bytes, want " << want.size();
    EXPECT_EQ(json::parse(slurp(state))[0]["pcieSwitch"].size(), 500u);
}

// A peer that writes, on a connection it made itself: records that would add
// a switch, remove one and change one. The publisher refuses them all, and
// shows them under the peer's name, which cannot forge a line of its own or
// drive the terminal.
TEST_P(Replication, AMirrorCannotChangeThePublisher) {
    std::string const file = path("inventory.json");
    writeFile(file, exampleText());
    startPublisher(file);
    std::string const forged = "pcie-inventory: publisher stopped";
    tool_test::Intruder intruder(address_, "intruder\n" + forged + "\x1b[2J\x1b[31m");
    ASSERT_TRUE(intruder.wrote()) << intruder.closeReason();
    ASSERT_TRUE(waitUntil([&] {
        intruder.run();
        return publisher_->errSoFar().find("write-update from readonly proxy") != std::string::npos;
    })) << publisher_->errSoFar();
    auto r = runWithin({"mirror", "--connect", address_, "--once"});
    EXPECT_EQ(r.out, shown(file)) << "the publisher serves its file unchanged";
    std::string const log = publisher_->errSoFar();
    EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_NE(log.find("mirror 'intruder\\n" + forged + "\\x1b[2J\\x1b[31m'"), std::string::npos)
        << log;
}

// A publisher started again without one of its roots: at the end of the
// resync the mirror lets go of it, and says so.
TEST_P(Replication, ARootThePublisherNoLongerServesGoesAtTheResync) {
    std::string const file = path("inventory.json");
    std::string const state = path("state.json");
    json doc = json::parse(exampleText());
    writeFile(file, doc.dump(1));
    startPublisher(file);
    SpawnedTool mirror({"mirror", "--connect", address_, "--state", state, "--watch"});
    ASSERT_TRUE(waitUntil([&] { return stateIs(state, shown(file)); })) << slurp(state);
    ::kill(publisher_->pid(), SIGKILL);
    publisher_.reset();
    doc.erase(1);  // the standalone bridges
    writeFile(file, doc.dump(1));
    startPublisher(file);
    ASSERT_TRUE(waitUntil([&] { return stateIs(state, shown(file)); })) << slurp(state);
    ASSERT_TRUE(
        waitUntil([&] { return mirror.outSoFar().find("\"resync\":true") != std::string::npos; }));
    ::kill(mirror.pid(), SIGTERM);
    auto const r = mirror.result();
    EXPECT_NE(r.out.find("\"path\":\"/bridges\",\"removed\":true}"), std::string::npos) << r.out;
}

// The state file: its mode is kept (0600 for a new one, unless told), the temporaries a
// killed mirror left are removed at start, a version due is written at
// SIGTERM even inside the interval.
TEST_P(Replication, TheStateFileKeepsItsModeAndIsWrittenOnStop) {
    std::string const file = path("inventory.json");
    std::string const state = path("state.json");
    json doc = json::parse(exampleText());
    writeFile(file, doc.dump(1));
    startPublisher(file);
    writeFile(state, "old");
    ::chmod(state.c_str(), 0640);
    writeFile(path(".state.json.Ab3xZ9"), "left by a mirror killed while writing");
    writeFile(path(".state.json.kept"), "not a temporary of the mirror");
    SpawnedTool mirror(
        {"mirror", "--connect", address_, "--state", state, "--state-interval", "600000"});
    std::string const first = shown(file);
    ASSERT_TRUE(waitUntil([&] { return stateIs(state, first); })) << slurp(state);
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(std::filesystem::exists(path(".state.json.Ab3xZ9")));
    EXPECT_TRUE(std::filesystem::exists(path(".state.json.kept")));

    // A new version inside the interval waits; SIGTERM writes it.
    doc[0]["pcieSwitch"][0]["managed"] = false;
    writeFile(file, doc.dump(1));
    ASSERT_TRUE(
        waitUntil([&] { return publisher_->errSoFar().find("reloaded") != std::string::npos; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(slurp(state), first) << "at most one write per interval";
    ::kill(mirror.pid(), SIGTERM);
    EXPECT_EQ(mirror.result().status, 0);
    EXPECT_EQ(slurp(state), shown(file));

    std::string const fresh = path("fresh.json");
    SpawnedTool another({"mirror", "--connect", address_, "--state", fresh});
    ASSERT_TRUE(waitUntil([&] { return stateIs(fresh, shown(file)); }));
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a new state file is the owner's";
    std::string const told = path("told.json");
    SpawnedTool third({"mirror", "--connect", address_, "--state", told, "--state-mode", "0644"});
    ASSERT_TRUE(waitUntil([&] { return stateIs(told, shown(file)); }));
    ASSERT_EQ(::stat(told.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "unless told";
}

// Each state file is written from the last one's texts of the switches that
// did not change: a change at any depth of a switch (its own attribute, a
// pin's, a bridge's, a map value, a command of its device) is written again,
// and so is every switch once a child has come or gone anywhere. The file is
// larger than the piece of the last one read back at a time.
TEST_P(Replication, AStateFileWritesAgainEverySwitchThatChangedAtAnyDepth) {
    std::string const file = path("inventory.json");
    std::string const state = path("state.json");
    json doc = testing_support::generatedInventory({600, 3, 3, 3, 3});
    writeFile(file, doc.dump(1));
    startPublisher(file);
    SpawnedTool mirror(
        {"mirror", "--connect", address_, "--state", state, "--state-interval", "0"});
    ASSERT_TRUE(waitUntil([&] { return stateIs(state, shown(file)); })) << slurp(state);
    json& sws = doc["pcieSwitch"];
    std::string const first = sws[3]["description"];
    std::vector<std::pair<char const*, std::function<void()>>> const edits{
        {"a switch's own attribute", [&] { sws[3]["description"] = "changed"; }},
        {"a pin's", [&] { sws[5]["pin"][1]["count"] = 4; }},
        {"a bridge's", [&] { sws[7]["bridge"][2]["secondaryBus"] = 99; }},
        {"a map value", [&] { sws[9]["unusedPort"].begin().value() = 77; }},
        {"a command of a device",
         [&] { sws[11]["nonTransparentDevice"][0]["commandSequence"][2]["regValue"] = 1234; }},
        {"the first back, with another one",
         [&] {
             sws[3]["description"] = first;
             sws[13]["managed"] = !sws[13]["managed"].get<bool>();
         }},
        {"a pin removed",
         [&] {
             sws[15]["pin"].erase(0);
             sws[17]["slotId"] = 4242;
         }},
        {"a switch added",
         [&] {
             sws.push_back(
                 testing_support::generatedInventory({601, 3, 3, 3, 3})["pcieSwitch"][600]);
         }},
        {"then one changed", [&] { sws[19]["description"] = "after the addition"; }},
        {"and one far on", [&] { sws[590]["pin"][2]["count"] = 9; }},
    };
    for (auto const& [what, edit] : edits) {
        edit();
        replaceFile(file, doc.dump(1));
        ASSERT_TRUE(waitUntil([&] { return stateIs(state, shown(file)); })) << what;
    }
}

// A reader that waits for a file closed after writing sees each state file
// whole: every file written in the folder is closed before it is renamed into
// place, and no other file is written there.
TEST_P(Replication, EachStateFileIsClosedAfterWritingAndThenRenamedIntoPlace) {
    std::string const file = path("inventory.json");
    std::string const folder = path("state");
    std::filesystem::create_directory(folder);
    json doc = testing_support::generatedInventory({200, 3, 3, 3, 3});
    writeFile(file, doc.dump(1));
    startPublisher(file);
    int const watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(
        ::inotify_add_watch(watch, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO),
        0);
    std::string const state = folder + "/state.json";
    SpawnedTool mirror(
        {"mirror", "--connect", address_, "--state", state, "--state-interval", "0"});
    ASSERT_TRUE(waitUntil([&] { return stateIs(state, shown(file)); })) << slurp(state);
    for (int round = 0; round < 3; ++round) {
        doc["pcieSwitch"][round * 10]["description"] = "round " + std::to_string(round);
        replaceFile(file, doc.dump(1));
        ASSERT_TRUE(waitUntil([&] { return stateIs(state, shown(file)); })) << round;
    }
    std::vector<std::string> closed, renamed;
    std::map<std::uint32_t, std::string> from;
    alignas(inotify_event) char buf[1 << 16];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char* at = buf; at < buf + n;) {
            auto const* e = reinterpret_cast<inotify_event const*>(at);
            std::string const name = e->len ? e->name : "";
            if (e->mask & IN_CLOSE_WRITE)
                closed.push_back(name);
            if (e->mask & IN_MOVED_FROM)
                from[e->cookie] = name;
            if ((e->mask & IN_MOVED_TO) && name == "state.json")
                renamed.push_back(from[e->cookie]);
            at += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    EXPECT_GE(renamed.size(), 4u);
    EXPECT_EQ(closed, renamed) << "a file written that was not renamed into place, or renamed "
                                  "before it was closed";
}

// A state file that cannot be written (here: past the file size limit, as on
// a full disk) is reported and tried again; the mirror runs on. The file is
// large enough (over a megabyte) that the write fails on the writing thread,
// while the tree is still being walked.
TEST_P(Replication, AStateFileThatCannotBeWrittenIsTriedAgain) {
    std::string const file = path("inventory.json");
    std::string const state = path("state.json");
    writeFile(file, generatedText(500));
    startPublisher(file);
    rlimit const before{RLIM_INFINITY, RLIM_INFINITY};
    rlimit small{4096, RLIM_INFINITY};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    SpawnedTool mirror({"mirror", "--connect", address_, "--state", state});
    ::setrlimit(RLIMIT_FSIZE, &before);
    ASSERT_TRUE(waitUntil([&] {
        return mirror.errSoFar().find("cannot be written") != std::string::npos || mirror.ended();
    })) << mirror.errSoFar();
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(mirror.ended()) << mirror.result().err;
    EXPECT_FALSE(std::filesystem::exists(state));
    ASSERT_EQ(::prlimit(mirror.pid(), RLIMIT_FSIZE, &before, nullptr), 0);
    EXPECT_TRUE(waitUntil([&] { return stateIs(state, shown(file)); })) << mirror.errSoFar();
    EXPECT_NE(mirror.errSoFar().find("written again"), std::string::npos) << mirror.errSoFar();
}

INSTANTIATE_TEST_SUITE_P(Sockets, Replication, ::testing::Values("unix", "tcp"),
                         [](auto const& p) { return p.param; });

// ---- serving under load, and a careless operator

// The publisher of an inventory whose file is edited in place.
class Serving : public Replication {
protected:
    // The file's text with the first and the last switch's slot set.
    static std::string slots(int first, int last) {
        json doc = json::parse(generatedText(40));
        doc["pcieSwitch"].front()["slotId"] = first;
        doc["pcieSwitch"].back()["slotId"] = last;
        return doc.dump(1);
    }
    // Writes text over the file's first bytes, in place (same inode).
    static void overwrite(std::string const& file, std::string const& text, std::size_t at) {
        int const fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, text.data() + at, text.size() - at, static_cast<off_t>(at)),
                  static_cast<ssize_t>(text.size() - at));
        ::close(fd);
    }
    // The slot of switch sw0 in a mirror's state file.
    static int slotOfFirst(std::string const& state) {
        json doc = json::parse(slurp(state));
        if (doc.is_array())
            doc = doc[0];
        for (auto const& sw : doc["pcieSwitch"]) {
            if (sw["name"] == "sw0")
                return sw["slotId"];
        }
        return -1;
    }
    // The publisher of the slots' version and a mirror with its copy in the
    // state file.
    std::unique_ptr<SpawnedTool> servedWithMirror(std::string const& file,
                                                  std::string const& state) {
        writeFile(file, slots(11, 12));
        startPublisher(file);
        auto mirror = std::make_unique<SpawnedTool>(
            std::vector<std::string>{"mirror", "--connect", address_, "--state", state});
        EXPECT_TRUE(waitUntil([&] { return stateIs(state, shown(file)); }));
        return mirror;
    }

    static int count(std::string const& text, std::string const& what) {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

// A file rewritten in place in two steps, a moment apart, is served once,
// whole: never as its first half new and its second half old.
TEST_P(Serving, AFileWrittenInTwoStepsIsLoadedOnceWhole) {
    std::string const file = path("inventory.json");
    std::string const state = path("state.json");
    std::string const before = slots(11, 12), after = slots(21, 22);
    ASSERT_EQ(before.size(), after.size());
    writeFile(file, before);
    startPublisher(file);
    SpawnedTool mirror({"mirror", "--connect", address_, "--state", state});
    ASSERT_TRUE(waitUntil([&] { return stateIs(state, shown(file)); }));
    // The first half, a pause longer than the file is looked at, the rest.
    std::string const firstHalf =
        after.substr(0, after.size() / 2) + before.substr(after.size() / 2);
    overwrite(file, firstHalf, 0);
    std::this_thread::sleep_for(150ms);
    overwrite(file, after, after.size() / 2);
    ASSERT_EQ(slurp(file), after);
    ASSERT_TRUE(waitUntil([&] { return stateIs(state, shown(file)); })) << slurp(state);
    std::this_thread::sleep_for(500ms);
    std::string const log = publisher_->errSoFar();
    EXPECT_EQ(count(log, "reloaded ("), 1)
        << "a version that never was, served on the way: " << log;
}

// SIGHUP loads the file at once, even a version the watch cannot tell from
// the one served (the same size and time).
TEST_P(Serving, SigHupLoadsTheFileAtOnce) {
    std::string const file = path("inventory.json");
    std::string const state = path("state.json");
    auto const mirror = servedWithMirror(file, state);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    overwrite(file, slots(21, 22), 0);
    timespec const times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(slotOfFirst(state), 11) << "seen unasked";
    ::kill(publisher_->pid(), SIGHUP);
    EXPECT_TRUE(waitUntil([&] { return stateIs(state, shown(file)); }, 10s)) << slurp(state);
    EXPECT_FALSE(publisher_->ended()) << publisher_->result().err;
}

// A reload that fails for want of a descriptor is tried again, and the
// version it could not load is served once it loads.
TEST_P(Serving, AReloadThatFailedIsTriedAgain) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' checks open descriptors of their own, and fail without them";
#endif
    std::string const file = path("inventory.json");
    std::string const state = path("state.json");
    auto const mirror = servedWithMirror(file, state);
    pid_t const pid = publisher_->pid();
    // The lowest descriptor number free in the publisher: as its limit, no
    // descriptor can be opened.
    std::set<int> taken;
    for (auto const& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        taken.insert(std::stoi(e.path().filename().string()));
    int open = 0;
    while (taken.count(open))
        ++open;
    rlimit old{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &old) != 0)
        GTEST_SKIP() << "cannot set the publisher's limits here";
    rlimit const tight{static_cast<rlim_t>(open), old.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    replaceFile(file, slots(21, 22));
    ASSERT_TRUE(waitUntil([&] {
        return publisher_->errSoFar().find("still serving the version before") != std::string::npos;
    })) << publisher_->errSoFar();
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
    EXPECT_TRUE(waitUntil([&] { return stateIs(state, shown(file)); })) << publisher_->errSoFar();
}

// A peer that connects and closes in a loop does not keep a mirror of
// another address out: it is refused, and told in the log, while the mirror
// gets its copy.
TEST_P(Serving, AConnectionFloodFromOneAddressLeavesAnotherServed) {
    if (GetParam() == "unix")
        GTEST_SKIP() << "on a Unix socket a peer is its user, and both are this test's";
    std::string const file = path("inventory.json");
    writeFile(file, generatedText(200));
    startPublisher(file);
    std::uint16_t const port = static_cast<std::uint16_t>(std::stoi(address_.substr(14)));
    std::atomic<bool> stop{false};
    std::atomic<int> floods{0};
    std::thread flooder([&] {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
        auto const end = Clock::now() + 20s;
        while (!stop && Clock::now() < end) {
            int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
            // The ports its closed connections linger on stay open to other
            // tests' listeners, which bind with SO_REUSEADDR too.
            int const one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
                ++floods;
            ::close(fd);
        }
    });
    ASSERT_TRUE(waitUntil([&] { return floods > 500; }, 10s));
    auto r = runWithin({"mirror", "--connect", address_, "--once"}, 20s);
    bool const during = !stop && floods > 500;
    int const flooded = floods;
    stop = true;
    flooder.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shown(file));
    EXPECT_TRUE(during);
    EXPECT_GT(flooded, 500) << "the flood was not much of one";
    std::string const log = publisher_->errSoFar();
    EXPECT_NE(log.find("refused a connection of 127.0.0.2: connecting too often"),
              std::string::npos)
        << log.substr(0, 2000);
    EXPECT_LE(count(log, "refused a connection of"), 5 * 3) << "a few lines every 10 s";
}

INSTANTIATE_TEST_SUITE_P(Sockets, Serving, ::testing::Values("unix", "tcp"),
                         [](auto const& p) { return p.param; });

// ---- garbage

// The stream of a full sync of the example, from the log publish --out writes.
Bytes exampleLog(std::string const& folder) {
    std::string const log = folder + "/example.log";
    auto r = runTool({"publish", INVPCIESWITCH_EXAMPLE, "--out", log});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string const bytes = slurp(log);
    return attrlog_test::streamOf(Bytes(bytes.begin(), bytes.end()));
}

// A stream written as a log file.
void writeLog(std::string const& path, Bytes const& stream) {
    Bytes const file = attrlog_test::logFileOf(stream);
    writeFile(path, std::string(file.begin(), file.end()));
}

struct Garbage {
    char const* what;
    std::function<Bytes(Bytes, std::mt19937&)> make;
};

std::vector<Garbage> const& garbage() {
    static std::vector<Garbage> const list{
        {"random bytes",
         [](Bytes, std::mt19937& rng) {
             Bytes b(200000);
             for (auto& x : b)
                 x = static_cast<std::uint8_t>(rng());
             return b;
         }},
        {"a stream cut short",
         [](Bytes log, std::mt19937&) {
             log.resize(log.size() * 2 / 3);
             return log;
         }},
        {"flipped bytes",
         [](Bytes log, std::mt19937& rng) {
             for (int i = 0; i < 20; ++i)
                 log[rng() % log.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
             return log;
         }},
        {"huge lengths",
         [](Bytes log, std::mt19937&) {
             for (std::size_t i = 40; i + 4 < log.size(); i += 97)
                 log[i] = log[i + 1] = 0xff;
             return log;
         }},
    };
    return list;
}

class Garbled : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pcie-inventory-garbage-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(Garbled, ALogOfGarbageExitsTwoOrIsAppliedNeverACrash) {
    Bytes const log = exampleLog(dir_);
    std::mt19937 rng(7);
    for (Garbage const& g : garbage()) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(g.what) + " #" + std::to_string(round));
            Bytes const bytes = g.make(log, rng);
            std::string const file = dir_ + "/garbage.log";
            writeLog(file, bytes);
            for (bool once : {false, true}) {
                std::vector<std::string> args{"mirror", "--in", file, once ? "--once" : "--quiet"};
                auto r = runTool(args);
                ASSERT_TRUE(r.status == 0 || r.status == 2) << r.status << " " << r.err;
                if (r.status == 2) {
                    EXPECT_NE(r.err.find(file), std::string::npos) << "the error names the log";
                }
                if (r.status == 0 && once) {
                    EXPECT_TRUE(json::accept(r.out)) << r.out;
                }
            }
        }
    }
}

// The example's log and, after it, a record that sets a switch's slotKind
// to two bytes that are not UTF-8.
Bytes logWithBadString(std::string const& folder) {
    Bytes const log = exampleLog(folder);
    // A switch: an entity whose state dump names as one.
    EntityId sw;
    std::istringstream lines(runTool({"dump", "--json", folder + "/example.log"}).out);
    for (std::string line; std::getline(lines, line);) {
        json const j = json::parse(line);
        if (j["op"] == "state" && j["type"] == "Inventory::PcieSwitch")
            sw = EntityId::ofValue(j["entity"].get<std::uint64_t>());
    }
    EXPECT_FALSE(sw.isNull());
    Bytes const piece{0x02, 0x00, 0x02, 0xc8, 0x41};  // total 2, offset 0, 2 bytes
    using attrlog_test::operator+;
    return log + attrlog_test::recordBytes(MsgHeader(sw, 520, true, 0, 0, false), piece);
}

// Every byte of a log file is guarded: a flip anywhere makes mirror --in and
// dump refuse the file with the byte where it goes wrong; so does a stream
// written without the file's header.
TEST_F(Garbled, ALogWithAFlippedByteIsRefusedNeverApplied) {
    std::string const good = dir_ + "/example.log";
    ASSERT_EQ(runTool({"publish", INVPCIESWITCH_EXAMPLE, "--out", good}).status, 0);
    std::string const bytes = slurp(good);
    std::mt19937 rng(5);
    std::string const file = dir_ + "/flipped.log";
    for (int round = 0; round < 12; ++round) {
        std::string flipped = bytes;
        std::size_t const at = round == 0 ? 0 : rng() % flipped.size();
        flipped[at] = static_cast<char>(flipped[at] ^ (1 << (rng() % 8)));
        SCOPED_TRACE("byte " + std::to_string(at));
        writeFile(file, flipped);
        auto m = runTool({"mirror", "--in", file, "--once"});
        EXPECT_EQ(m.status, 2) << m.err;
        EXPECT_TRUE(m.out.empty()) << "nothing of a damaged log is printed";
        auto d = runTool({"dump", file});
        EXPECT_EQ(d.status, 2);
        for (std::string const& e : {m.err, d.err}) {
            EXPECT_NE(e.find(file + ": "), std::string::npos) << e;
            EXPECT_TRUE(e.find("checksum") != std::string::npos ||
                        e.find("log file header") != std::string::npos ||
                        e.find("a length of") != std::string::npos ||
                        e.find("ends inside the block") != std::string::npos)
                << e;
        }
    }
    Bytes const raw = exampleLog(dir_);
    writeFile(file, std::string(raw.begin(), raw.end()));
    for (std::vector<std::string> args :
         {std::vector<std::string>{"mirror", "--in", file, "--quiet"},
          std::vector<std::string>{"dump", file}}) {
        auto r = runTool(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("does not begin with the log file header"), std::string::npos)
            << r.err;
    }
    auto ok = runTool({"mirror", "--in", good, "--once"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, runTool({"show", "--json", INVPCIESWITCH_EXAMPLE}).out);
}

// A hostile publisher: a Unix socket that sends the n-th peer to connect
// (from 0) the bytes bytesFor(n), and holds the connection open while
// hold(n), then ends its stream and closes once the peer has (or after 5 s).
class RawServer {
public:
    RawServer(std::string const& path, std::function<Bytes(int)> bytesFor,
              std::function<bool(int)> hold)
        : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        thread_ = std::thread([this, bytesFor, hold] { run(bytesFor, hold); });
    }
    ~RawServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int served() const noexcept { return served_; }

private:
    void run(std::function<Bytes(int)> const& bytesFor, std::function<bool(int)> const& hold) {
        while (!stop_) {
            timeval tv{0, 100000};
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd_, &set);
            if (::select(fd_ + 1, &set, nullptr, nullptr, &tv) <= 0)
                continue;
            int const c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            int const n = served_;
            Bytes const bytes = bytesFor(n);
            for (std::size_t done = 0; done < bytes.size();) {
                ssize_t const k = ::send(c, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (k <= 0)
                    break;
                done += static_cast<std::size_t>(k);
            }
            ++served_;
            while (!stop_ && hold(n))
                std::this_thread::sleep_for(10ms);
            // An end of stream, not a reset that could drop what the peer has
            // not read yet: what it sent is read until it closes too.
            ::shutdown(c, SHUT_WR);
            char sink[4096];
            for (auto const end = Clock::now() + 5s; !stop_ && Clock::now() < end;) {
                timeval wait{0, 100000};
                fd_set readable;
                FD_ZERO(&readable);
                FD_SET(c, &readable);
                if (::select(c + 1, &readable, nullptr, nullptr, &wait) > 0 &&
                    ::recv(c, sink, sizeof sink, 0) <= 0)
                    break;
            }
            ::close(c);
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread thread_;
};

// One rule for dump and mirror --in: a log that holds a rejected record exits
// 2, whatever came before; --once still prints its copy.
TEST_F(Garbled, ALogWithARejectedRecordExitsTwoForDumpAndMirror) {
    Bytes const log = exampleLog(dir_);
    std::string const want = runTool({"show", "--json", INVPCIESWITCH_EXAMPLE}).out;
    Bytes withBad = log;
    withBad.insert(withBad.end(), {0x02, 0xf0, 0x03});  // reserved flag bits, after the copy
    std::string const file = dir_ + "/bad.log";
    writeLog(file, withBad);
    auto once = runTool({"mirror", "--in", file, "--once"});
    EXPECT_EQ(once.status, 2) << once.err;
    EXPECT_EQ(once.out, want);
    EXPECT_NE(once.err.find("1 records rejected"), std::string::npos) << once.err;
    EXPECT_EQ(runTool({"mirror", "--in", file, "--quiet"}).status, 2);
    EXPECT_EQ(runTool({"dump", file}).status, 2);

    std::string const threes = dir_ + "/threes.log";
    writeLog(threes, Bytes(64 * 1024, 0x03));
    auto d = runTool({"dump", threes});
    EXPECT_EQ(d.status, 2) << "a log of nothing but rejected records";
    EXPECT_NE(d.err.find("records rejected"), std::string::npos) << d.err;
    EXPECT_EQ(runTool({"mirror", "--in", threes, "--quiet"}).status, 2);
    std::string const good = dir_ + "/good.log";
    writeLog(good, log);
    EXPECT_EQ(runTool({"dump", good}).status, 0);
    EXPECT_EQ(runTool({"mirror", "--in", good, "--quiet"}).status, 0);
}

// Options that cannot go together, and a --state folder that does not exist,
// are usage errors found at start.
TEST_F(Garbled, ConflictingOptionsAndAMissingStateFolderAreUsageErrors) {
    std::string const log = dir_ + "/example.log";
    exampleLog(dir_);
    struct Case {
        std::vector<std::string> args;
        char const* error;
    };
    std::vector<Case> const cases{
        {{"--in", log, "--once", "--state", dir_ + "/s.json"}, "--once"},
        {{"--in", log, "--once", "--watch"}, "--once"},
        {{"--in", log}, "no output"},
        {{"--in", log, "--quiet", "--watch"}, "--quiet"},
        {{"--in", log, "--state-interval", "5", "--watch"}, "--state"},
        {{"--in", log, "--state-mode", "0640", "--watch"}, "--state"},
        {{"--in", log, "--state", dir_ + "/s.json", "--state-mode", "rw-r"}, "octal"},
        {{"--connect", "unix:" + dir_ + "/nothing.sock", "--state", dir_ + "/no/such/state.json"},
         "does not exist"},
    };
    for (Case const& c : cases) {
        std::vector<std::string> args{"mirror"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = runWithin(args, 10s);
        EXPECT_EQ(r.status, 2) << args[2] << " " << c.error << ": " << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
}

// A server that sends every mirror that dials it the bytes of a whole sync,
// then garbage, then closes; the mirror keeps the good copy, dials again, and
// neither crashes nor grows.
TEST_F(Garbled, AMirrorFedGarbageOnASocketKeepsItsLastGoodTree) {
    Bytes const log = exampleLog(dir_);
    std::string const sock = dir_ + "/garbage.sock";
    std::mt19937 rng(11);
    std::optional<RawServer> server;
    server.emplace(
        sock,
        [&](int n) {
            Bytes bytes = log;
            // The first connection gets a whole sync and nothing else.
            if (n > 0) {
                Bytes const bad =
                    garbage()[static_cast<std::size_t>(n) % garbage().size()].make(log, rng);
                bytes.insert(bytes.end(), bad.begin(), bad.end());
            }
            return bytes;
        },
        // Held open until the mirror has written its copy.
        [&](int n) { return n == 0 && !std::filesystem::exists(dir_ + "/state.json"); });
    std::string const state = dir_ + "/state.json";
    SpawnedTool mirror({"mirror", "--connect", "unix:" + sock, "--state", state});
    std::string const want = runTool({"show", "--json", INVPCIESWITCH_EXAMPLE}).out;
    EXPECT_TRUE(waitUntil([&] { return slurp(state) == want; }));
    long const rssAfterSync = residentKiB(mirror.pid());
    EXPECT_TRUE(waitUntil([&] { return server->served() > 12 || mirror.ended(); }, 40s));
    EXPECT_FALSE(mirror.ended()) << mirror.result().err;
    long const rssAfterGarbage = residentKiB(mirror.pid());
    server.reset();
    // The copy is the good one, or what records that still read well made of
    // it: in any case a tree show reads back.
    std::string const kept = slurp(state);
    EXPECT_TRUE(json::accept(kept)) << kept;
    EXPECT_LT(rssAfterGarbage, rssAfterSync + 64 * 1024) << "KiB resident";
    ::kill(mirror.pid(), SIGTERM);
    auto r = mirror.result();
    EXPECT_NE(r.err.find("unix:" + sock), std::string::npos) << "errors name the address";
}

// A string that is not UTF-8 is a rejected record like any bad value: a log
// that holds one exits 2, dump shows it rejected, and a mirror on a socket
// reports it and keeps its copy and its outputs running.
TEST_F(Garbled, AStringThatIsNotUtf8IsARejectedRecordEverywhere) {
    Bytes const bytes = logWithBadString(dir_);
    std::string const file = dir_ + "/bad.log";
    writeLog(file, bytes);
    auto in = runTool({"mirror", "--in", file, "--quiet"});
    EXPECT_EQ(in.status, 2) << in.err;
    EXPECT_NE(in.err.find("not UTF-8"), std::string::npos) << in.err;
    for (bool asJson : {false, true}) {
        std::vector<std::string> args{"dump", file};
        if (asJson)
            args.push_back("--json");
        auto d = runTool(args);
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_NE((d.out + d.err).find("not UTF-8"), std::string::npos);
    }

    std::string const sock = dir_ + "/bad.sock";
    std::optional<RawServer> server;
    server.emplace(
        sock, [&](int) { return bytes; }, [](int) { return true; });
    std::string const state = dir_ + "/state.json";
    SpawnedTool mirror({"mirror", "--connect", "unix:" + sock, "--state", state, "--watch"});
    EXPECT_TRUE(waitUntil([&] { return mirror.errSoFar().find("not UTF-8") != std::string::npos; }))
        << mirror.errSoFar();
    std::string const want = runTool({"show", "--json", INVPCIESWITCH_EXAMPLE}).out;
    EXPECT_TRUE(waitUntil([&] { return slurp(state) == want; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(mirror.ended()) << mirror.result().err;
    EXPECT_EQ(server->served(), 1) << "the mirror never dropped its connection";
    ::kill(mirror.pid(), SIGTERM);
    auto r = mirror.result();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(json::accept(r.out.substr(0, r.out.find('\n')))) << r.out;
}

// The most a process has had resident, in KiB (VmHWM).
long peakResidentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// What a mirror holds follows what it was sent: a publisher's whole sync of
// a large inventory (about 10 MB), sent by a hostile publisher that then
// ends its stream, leaves a mirror with no output at a peak of at most 64 MiB
// and eight times the bytes it received. MIRROR_RSS_OUTPUTS=1 also prints the
// peak with --state, which writes the tree as JSON.
TEST_F(Garbled, AMirrorsPeakMemoryFollowsTheBytesItReceived) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine are not the mirror's";
#endif
    std::string const inventory = dir_ + "/large.json";
    writeFile(inventory, testing_support::generatedInventory({20000, 4, 3, 4, 3}).dump());
    std::string const logFile = dir_ + "/large.log";
    ASSERT_EQ(runTool({"publish", inventory, "--out", logFile}).status, 0);
    std::string const file = slurp(logFile);
    Bytes const stream = attrlog_test::streamOf(Bytes(file.begin(), file.end()));
    struct Output {
        char const* name;
        std::vector<std::string> args;
    };
    std::string const state = dir_ + "/state.json";
    std::vector<Output> outputs = {{"no output", {"--quiet"}}};
    if (std::getenv("MIRROR_RSS_OUTPUTS"))
        outputs.push_back({"--state", {"--state", state}});
    for (Output const& o : outputs) {
        SCOPED_TRACE(o.name);
        std::string const sock = dir_ + "/large.sock";
        std::filesystem::remove(sock);
        std::optional<RawServer> server;
        server.emplace(
            sock, [&](int) { return stream; }, [](int) { return false; });
        std::vector<std::string> args{"mirror", "--connect", "unix:" + sock};
        args.insert(args.end(), o.args.begin(), o.args.end());
        SpawnedTool mirror(args);
        // The publisher closed after the whole stream: the mirror has read it
        // all once it says so.
        EXPECT_TRUE(waitUntil(
            [&] {
                return mirror.ended() ||
                       mirror.errSoFar().find("closed the connection") != std::string::npos;
            },
            120s))
            << mirror.errSoFar();
        long const peak = peakResidentKiB(mirror.pid());
        server.reset();
        ::kill(mirror.pid(), SIGTERM);
        auto const r = mirror.result();
        // Eight times: a state record leaves defaults out, so that each byte
        // of a whole sync builds about twice as much of the tree as when
        // every attribute had a record of its own.
        long const bound = 64 * 1024 + 8 * static_cast<long>(stream.size() / 1024);
        std::cout << o.name << ": " << stream.size() << " bytes received, peak " << peak
                  << " KiB, bound " << bound << " KiB\n";
        if (o.args.front() == "--quiet") {
            EXPECT_LE(peak, bound) << "KiB at the peak for " << stream.size() << " bytes";
            EXPECT_GT(peak, 0);
        }
        EXPECT_TRUE(r.err.find("rejected") == std::string::npos) << r.err;
    }
}

}  // namespace

namespace {

// The demo's three processes, its kill and restart, and its verdict.
TEST(Demo, BothMirrorsEndEqualToThePublisher) {
    auto r = tool_test::runTool({"demo", "--seconds", "1", "--switches", "50"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("mirror A     equal to the publisher"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mirror B     equal to the publisher"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("changes/s"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("whole in"), std::string::npos) << r.out;
}

}  // namespace
