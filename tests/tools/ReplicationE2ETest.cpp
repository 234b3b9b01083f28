// publish and mirror as separate processes, over Unix sockets and TCP
// loopback: a mirror's copy equals what `show --json` prints for the file,
// follows edits of the file (changes, removals, re-adds with other constructor
// arguments), survives a publisher killed in the middle of a resync, stands
// garbage without crashing or growing, and cannot change the publisher.
// Every wait is on a condition with a generous deadline.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>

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
    for (std::string const& text : {exampleText(), generatedText(1000)}) {
        std::string const file = path("inventory.json");
        writeFile(file, text);
        startPublisher(file);
        auto r = runWithin({"mirror", "--connect", address_, "--once"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, shown(file));
        publisher_.reset();
    }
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

    publisher_.reset();
    ::kill(mirror.pid(), SIGTERM);
    auto r = mirror.result();
    EXPECT_EQ(r.status, 0) << "a mirror stopped by SIGTERM exits 0";
    std::istringstream lines(r.out);
    int removals = 0;
    for (std::string line; std::getline(lines, line);) {
        json const change = json::parse(line);
        ASSERT_TRUE(change.contains("path")) << line;
        removals += change.value("removed", false) ? 1 : 0;
    }
    EXPECT_GE(removals, 3) << r.out;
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
    EXPECT_EQ(json::parse(slurp(state))["pcieSwitch"].size(), 500u);
}

// A peer that writes, on a connection it made itself: records that would add
// a switch, remove one and change one. The publisher refuses them all.
TEST_P(Replication, AMirrorCannotChangeThePublisher) {
    std::string const file = path("inventory.json");
    writeFile(file, exampleText());
    startPublisher(file);
    Zel::EventLoop loop;
    Zel::SocketSettings settings;
    settings.localName = Zel::Name("intruder");
    auto c = Zel::SocketConnection::connectTo(loop, Zel::SocketAddress::parse(address_), settings);
    Zel::NboAttrLog::RecordStream stream;
    std::optional<EntityId> dir;
    c->receiveTapIs([&](std::span<std::uint8_t const> bytes) {
        stream.bytesAppend(bytes);
        for (Zel::NboAttrLog::DecodedRecord r; stream.next(r);) {
            // The first orphan record names the switch directory; its
            // identifier is the last item of the payload.
            if (!dir && r.header.entityId == EntityId::connection() &&
                r.header.attrId == Zel::NboAttrLog::kAttrOrphan && r.payloadLength >= 8) {
                std::uint64_t v = 0;
                for (std::uint8_t b : r.payload().last(8))
                    v = v << 8 | b;
                dir = EntityId::ofValue(v);
            }
        }
    });
    ASSERT_TRUE(loop.runUntil([&] { return dir.has_value() || c->isClosed(); }, 10s));
    ASSERT_TRUE(dir) << c->closeReason();
    auto name = [](std::string const& n) {
        Bytes b{0, 0, 0, static_cast<std::uint8_t>(n.size())};
        b.insert(b.end(), n.begin(), n.end());
        return b;
    };
    Bytes add = name("intruder");
    add.insert(add.end(), {0x52, 0, 0, 0, 9});
    for (int i = 0; i < 7; ++i)
        add.push_back(0);
    add.push_back(6);  // the identifier of side 1's first entity
    rawRecord(*c->out(), MsgHeader(*dir, 258, true, 0, Zel::NboAttrLog::kOpInstantiate, false),
              add);
    rawRecord(*c->out(), MsgHeader(*dir, -258, true, 0, 0, false), name("sw0"));
    c->flush();
    ASSERT_TRUE(waitUntil([&] {
        loop.runOnce(10ms);
        return publisher_->errSoFar().find("write-update from readonly proxy") != std::string::npos;
    })) << publisher_->errSoFar();
    c->close("done");
    auto r = runWithin({"mirror", "--connect", address_, "--once"});
    EXPECT_EQ(r.out, shown(file)) << "the publisher serves its file unchanged";
}

INSTANTIATE_TEST_SUITE_P(Sockets, Replication, ::testing::Values("unix", "tcp"),
                         [](auto const& p) { return p.param; });

// ---- garbage

// The log of a full sync of the example, as publish --out writes it.
Bytes exampleLog(std::string const& folder) {
    std::string const log = folder + "/example.log";
    auto r = runTool({"publish", INVPCIESWITCH_EXAMPLE, "--out", log});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string const bytes = slurp(log);
    return Bytes(bytes.begin(), bytes.end());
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
            writeFile(file, std::string(bytes.begin(), bytes.end()));
            for (bool once : {false, true}) {
                std::vector<std::string> args{"mirror", "--in", file};
                if (once)
                    args.push_back("--once");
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

// A server that sends every mirror that dials it the bytes of a whole sync,
// then garbage, then closes; the mirror keeps the good copy, dials again, and
// neither crashes nor grows.
TEST_F(Garbled, AMirrorFedGarbageOnASocketKeepsItsLastGoodTree) {
    Bytes const log = exampleLog(dir_);
    std::string const sock = dir_ + "/garbage.sock";
    int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::thread server([&] {
        std::mt19937 rng(11);
        while (!stop) {
            timeval tv{0, 100000};
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            if (::select(fd + 1, &set, nullptr, nullptr, &tv) <= 0)
                continue;
            int const c = ::accept(fd, nullptr, nullptr);
            if (c < 0)
                continue;
            Garbage const& g = garbage()[static_cast<std::size_t>(served) % garbage().size()];
            Bytes bytes = log;
            // The first connection gets a whole sync and nothing else.
            if (served > 0) {
                Bytes const bad = g.make(log, rng);
                bytes.insert(bytes.end(), bad.begin(), bad.end());
            }
            for (std::size_t done = 0; done < bytes.size();) {
                ssize_t const n = ::send(c, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            ++served;
            if (served == 1) {
                // Held open until the mirror has written its copy.
                while (!stop && !std::filesystem::exists(dir_ + "/state.json"))
                    std::this_thread::sleep_for(10ms);
            }
            ::close(c);
        }
    });
    std::string const state = dir_ + "/state.json";
    SpawnedTool mirror({"mirror", "--connect", "unix:" + sock, "--state", state});
    std::string const want = runTool({"show", "--json", INVPCIESWITCH_EXAMPLE}).out;
    EXPECT_TRUE(waitUntil([&] { return slurp(state) == want; }));
    long const rssAfterSync = residentKiB(mirror.pid());
    EXPECT_TRUE(waitUntil([&] { return served > 12 || mirror.ended(); }, 40s));
    EXPECT_FALSE(mirror.ended()) << mirror.result().err;
    long const rssAfterGarbage = residentKiB(mirror.pid());
    stop = true;
    server.join();
    ::close(fd);
    // The copy is the good one, or what records that still read well made of
    // it: in any case a tree show reads back.
    std::string const kept = slurp(state);
    EXPECT_TRUE(json::accept(kept)) << kept;
    EXPECT_LT(rssAfterGarbage, rssAfterSync + 64 * 1024) << "KiB resident";
    ::kill(mirror.pid(), SIGTERM);
    auto r = mirror.result();
    EXPECT_NE(r.err.find("unix:" + sock), std::string::npos) << "errors name the address";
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
