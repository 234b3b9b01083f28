// `mirror --in LOG --watch` and `--state` over logs written here, version by
// version, as a publisher writes them: one line per change of every kind of
// every collection, in order, numbered; the events at whole versions; a
// removed subtree as one line; the state file at whole versions only.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ToolRun.h"
#include "model/PcieSwitchDir.h"
#include "model/StandalonePciBridgeDir.h"
#include "runtime/attrlog/LogFile.h"
#include "runtime/attrlog/Memory.h"
#include "runtime/attrlog/StreamAdapter.h"
#include "tools/Replica.h"
#include "tools/Watch.h"

namespace {

using json = nlohmann::ordered_json;
using Hardware::SmbusDeviceId;
using Inventory::GpioPinId;
using Inventory::NonTransparentCommand;
using AT = Inventory::GpioPin::ActiveType;
using Direction = Inventory::GpioPin::Direction;
using Zel::Ptr;
namespace Log = Zel::NboAttrLog;
using tool_test::runTool;
using tool_test::slurp;

// The records a publisher writes for some roots, version by version.
class LogWriter {
public:
    explicit LogWriter(std::vector<Ptr<Zel::Entity>> roots)
        : roots_(std::move(roots)),
          out_(Zel::MemoryConnection::logOut()),
          d_(new Log::Demuxer(out_, "publisher", 0, Log::Demuxer::Role::readOnly)) {
        for (auto const& r : roots_)
            r->zelNboAttrLogSaIs(Zel::StreamAdapter::kNotifyFlag, 0, out_, nullptr)
                ->doSerializeOrphan();
    }
    ~LogWriter() {
        for (auto const& r : roots_) {
            if (auto sa = r->zelNboAttrLogSa(Ptr<Log::Out const>(out_)))
                sa->doRemountSelf(nullptr);
        }
    }
    // Everything changed so far is out; version is whole (0: the form of a
    // publisher that names no versions).
    void whole(std::uint64_t version) {
        while (d_->flowOutsScheduled() != 0)
            d_->flowOutsRun();
        for (auto const& r : roots_)
            r->zelNboAttrLogSa(Ptr<Log::Out const>(out_))
                ->sendSyncMode(Zel::StreamAdapter::syncModeSynced, version);
    }
    // The stream written so far, as a connection carries it.
    std::string stream() const {
        auto const& b = out_->pipe()->bytes();
        return std::string(b.begin(), b.end());
    }
    // The log file of what was written (runtime/attrlog/LogFile.h).
    std::string bytes() const {
        std::vector<std::uint8_t> file = Log::LogFileWriter::header();
        Log::LogFileWriter::blocksAppend(file, out_->pipe()->bytes());
        return std::string(file.begin(), file.end());
    }

private:
    std::vector<Ptr<Zel::Entity>> roots_;
    Ptr<Zel::MemoryOut> out_;
    Ptr<Log::Demuxer> d_;
};

struct Folder {
    std::string path;
    Folder() {
        char tmpl[] = "/tmp/pcie-inventory-watch-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::string write(std::string const& name, std::string const& text) const {
        std::ofstream(path + "/" + name, std::ios::binary) << text;
        return path + "/" + name;
    }
};

std::vector<json> jsonLines(std::string const& text) {
    std::vector<json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(json::parse(line));
    return out;
}

// A line's gist: path, attribute, key and "removed" or the value (an
// object as {...}).
std::string gist(json const& l) {
    if (l.contains("event"))
        return "event " + l["event"].get<std::string>() + " " + l["version"].dump();
    std::string s = l["path"].get<std::string>();
    if (l.contains("attribute"))
        s += " " + l["attribute"].get<std::string>();
    if (l.contains("key"))
        s += "[" + l["key"].dump() + "]";
    if (l.contains("removed"))
        return s + " removed";
    return s + " = " + (l["value"].is_object() ? std::string("{...}") : l["value"].dump());
    return s;
}

TEST(Watch, OneNumberedLinePerChangeOfEveryKindAndEventsAtWholeVersions) {
    auto dir = Inventory::pcieSwitchDirFactory("switches");
    auto bridges = Inventory::standalonePciBridgeDirFactory("bridges");
    auto sw0 = dir->pcieSwitchIs("sw0", SmbusDeviceId(0x50), 1);
    sw0->pinIs("PERST#", GpioPinId(4), 1, AT::activeLow, Direction::output);
    auto usp = sw0->bridgeIs("usp");
    auto nt = sw0->nonTransparentDeviceIs("nt0", 1, 2);
    nt->commandSequenceIs(NonTransparentCommand(1, 0x1000, 0xdead, 10));
    sw0->unusedPortIs(3, 1);
    auto sw1 = dir->pcieSwitchIs("sw1", SmbusDeviceId(0x51), 2);
    sw1->pinIs("ALERT#", GpioPinId(9), 1, AT::activeLow, Direction::input);
    sw1->bridgeIs("dsp0")->secondaryBusIs(4);
    bridges->standalonePciBridgeIs("riser0", 12);
    LogWriter log({Ptr<Zel::Entity>(dir.ptr()), Ptr<Zel::Entity>(bridges.ptr())});
    log.whole(1);

    // Version 2: each kind of change of each collection, in this order.
    sw0->managedIs(true);                                                    // scalar
    sw0->slotKindIs("x16");                                                  // string
    nt->pciComponentIs(usp);                                                 // reference
    usp->secondaryBusIs(7);                                                  // a child's
    sw0->pinIs("WAKE#", GpioPinId(5), 1, AT::activeHigh, Direction::input);  // child added
    sw0->pinDel(GpioPinId(4));                                               // child removed
    nt->commandSequenceIs(NonTransparentCommand(2, 0x1004, 0xbeef, 0));      // value added
    nt->commandSequenceIs(NonTransparentCommand(1, 0x1000, 0xf00d, 10));     // value changed
    nt->commandSequenceDel(2);                                               // value removed
    sw0->unusedPortIs(7, 2);                                                 // map: added
    sw0->unusedPortIs(3, 5);                                                 // map: changed
    sw0->unusedPortDel(7);                                                   // map: removed
    bridges->standalonePciBridgeIs("riser1", 13);                            // another root's
    bridges->standalonePciBridgeDel("riser0");
    log.whole(2);
    // Version 3: a switch with children removed, and one made again with
    // another device id.
    dir->pcieSwitchDel("sw1");
    dir->pcieSwitchDel("sw0");
    dir->pcieSwitchIs("sw0", SmbusDeviceId(0x60), 1);
    log.whole(3);

    Folder folder;
    std::string const file = folder.write("inventory.log", log.bytes());
    tool_test::ToolRun const r = runTool({"mirror", "--in", file, "--watch"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<json> const lines = jsonLines(r.out);
    std::vector<std::string> gists;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["seq"], i + 1) << "numbered one by one: " << lines[i].dump();
        if (i >= 2)  // after the first copy's two roots
            gists.push_back(gist(lines[i]));
    }
    ASSERT_GE(lines.size(), 3u) << r.out;
    // The first copy: each root whole, then the event.
    EXPECT_EQ(lines[0]["path"], "/switches");
    EXPECT_EQ(lines[0]["value"]["pcieSwitch"].size(), 2u);
    EXPECT_EQ(lines[1]["path"], "/bridges");
    std::vector<std::string> const want{
        "event synced 1",
        "/switches/sw0 managed = true",
        "/switches/sw0/nonTransparentDevice/nt0 pciComponent = \"/switches/sw0/bridge/usp\"",
        "/switches/sw0/bridge/usp secondaryBus = 7",
        "/switches/sw0 pin[5] = {...}",
        "/switches/sw0 pin[4] removed",
        "/switches/sw0/nonTransparentDevice/nt0 commandSequence[2] = {...}",
        "/switches/sw0/nonTransparentDevice/nt0 commandSequence[1] = {...}",
        "/switches/sw0/nonTransparentDevice/nt0 commandSequence[2] removed",
        "/switches/sw0 unusedPort[7] = 2",
        "/switches/sw0 unusedPort[3] = 5",
        "/switches/sw0 unusedPort[7] removed",
        "/bridges standalonePciBridge[\"riser1\"] = {...}",
        "/bridges standalonePciBridge[\"riser0\"] removed",
        // A string goes in the flush that follows the changes.
        "/switches/sw0 slotKind = \"x16\"",
        "event version 2",
        // sw1 with its pin and bridge: one line.
        "/switches pcieSwitch[\"sw1\"] removed",
        "/switches pcieSwitch[\"sw0\"] removed",
        "/switches pcieSwitch[\"sw0\"] = {...}",
        "event version 3",
    };
    // In the order the records came: the order the changes were made in.
    EXPECT_EQ(gists, want) << r.out;
    // A change line names the last whole version before it.
    json after = 0;
    for (json const& l : lines) {
        if (l.contains("event"))
            after = l["version"];
        else
            EXPECT_EQ(l["after"], after) << l.dump();
    }
    EXPECT_EQ(lines[6]["value"]["pinName"], "WAKE#");
    EXPECT_EQ(lines[9]["value"]["regValue"], 0xf00d);
    EXPECT_EQ(lines[14]["value"]["slotId"], 13);
    EXPECT_EQ(lines[20]["value"]["deviceId"], "0x60");
}

// The lines a mirror's notifications make, next to the same changes told
// through the generic interface alone (describeChange), written out in the
// line's form: byte for byte the same, for attributes a type holds itself and
// ones it inherits (from one base or two), references, and entities made
// where others were removed (which may take their addresses).
TEST(Watch, ALineSaysWhatTheGenericInterfaceSaysWhereverTheEntityIs) {
    PcieInventory::Replica r;
    auto dir = Inventory::pcieSwitchDirFactory("switches");
    auto sw0 = dir->pcieSwitchIs("sw0", SmbusDeviceId(0x50), 1);
    auto usp = sw0->bridgeIs("usp");
    auto nt = sw0->nonTransparentDeviceIs("nt0", 1, 2);
    dir->pcieSwitchIs("sw1", SmbusDeviceId(0x51), 2)
        ->pinIs("P1", GpioPinId(1), 1, AT::activeLow, Direction::input);
    r.publish(dir);
    ASSERT_TRUE(r.pump());

    std::ostringstream out;
    PcieInventory::WatchLines lines(out, r.heldRoots());
    std::string told;
    std::uint64_t seq = 0;
    r.mirrorDemuxerHook([&](Zel::NboAttrLog::Demuxer& d) {
        d.changeHandlerIs([&](Zel::Entity& e, Zel::AttributeId id, void const* key) {
            PcieInventory::ChangeText t;
            if (PcieInventory::describeChange(r.heldRoots(), e, id, key, t)) {
                told += "{\"seq\":" + std::to_string(++seq) +
                        ",\"after\":0,\"path\":" + PcieInventory::jsonString(t.path) +
                        ",\"attribute\":" + PcieInventory::jsonString(t.attribute);
                if (key)
                    told += ",\"key\":" + t.key;
                told += t.removed ? ",\"removed\":true}\n" : ",\"value\":" + t.value + "}\n";
            }
            lines.change(e, id, key);
        });
    });
    auto step = [&](auto&& change) {
        change();
        ASSERT_TRUE(r.pump());
    };
    step([&] { sw0->managedIs(true); });           // the switch's own
    step([&] { sw0->descriptionIs("a\"b\\c"); });  // from the component base, two up
    step([&] { sw0->uNumIs(7); });
    step([&] { sw0->writeDelayIs(Hardware::SmbusDelay(3)); });  // from the SMBus device
    step([&] { usp->secondaryBusIs(9); });                      // a bridge's own
    step([&] { usp->busIs(4); });                               // from the PCI component
    step([&] { nt->pciComponentIs(usp); });                     // a reference
    step([&] { sw0->managedIs(false); });
    // Switches removed and made again, with and without children: their
    // entities' lines name where they are now.
    for (int round = 0; round < 4; ++round) {
        step([&] { dir->pcieSwitchDel("sw1"); });
        step([&] { dir->pcieSwitchDel("sw0"); });
        step([&] {
            dir->pcieSwitchIs(round % 2 ? "sw0" : "sw1", SmbusDeviceId(0x52), 3)
                ->descriptionIs("round " + std::to_string(round));
        });
        step([&] {
            auto sw = dir->pcieSwitchIs(round % 2 ? "sw1" : "sw0", SmbusDeviceId(0x53), 4);
            sw->pinIs("P2", GpioPinId(2), 1, AT::activeHigh, Direction::output);
            sw->uNumIs(static_cast<std::uint16_t>(round));
            sw->bridgeIs("dsp0")->secondaryBusIs(static_cast<std::uint8_t>(round));
        });
    }
    EXPECT_GT(seq, 30u);
    EXPECT_EQ(out.str(), told);
}

TEST(Watch, TheStateFileHoldsTheLastWholeVersionOnly) {
    auto dir = Inventory::pcieSwitchDirFactory("switches");
    auto sw = dir->pcieSwitchIs("sw0", SmbusDeviceId(0x50), 1);
    LogWriter log({Ptr<Zel::Entity>(dir.ptr())});
    log.whole(1);
    sw->managedIs(true);
    log.whole(2);
    // Changes after the last whole version: a version half sent.
    sw->slotKindIs("x8");
    dir->pcieSwitchIs("sw1", SmbusDeviceId(0x51), 2);
    Folder folder;
    std::string const file = folder.write("inventory.log", log.bytes());
    std::string const state = folder.path + "/state.json";
    tool_test::ToolRun const r =
        runTool({"mirror", "--in", file, "--state", state, "--state-interval", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    json const written = json::parse(slurp(state));
    ASSERT_TRUE(written.is_array());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["pcieSwitch"].size(), 1u) << "not the half-sent version";
    EXPECT_EQ(written[0]["pcieSwitch"][0]["managed"], true);
    EXPECT_EQ(written[0]["pcieSwitch"][0]["slotKind"], "");
}

// A publisher of an older release says "synced" once, with no version: the
// mirror then takes each batch of records after it as a whole version.
TEST(Watch, APublisherWithoutVersionsIsFollowedBatchByBatch) {
    auto dir = Inventory::pcieSwitchDirFactory("switches");
    auto sw = dir->pcieSwitchIs("sw0", SmbusDeviceId(0x50), 1);
    LogWriter log({Ptr<Zel::Entity>(dir.ptr())});
    log.whole(0);
    sw->managedIs(true);
    Folder folder;
    std::string const file = folder.write("inventory.log", log.bytes());
    std::string const state = folder.path + "/state.json";
    tool_test::ToolRun const r = runTool({"mirror", "--in", file, "--state", state, "--watch"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(slurp(state))[0]["pcieSwitch"][0]["managed"], true);
    std::vector<json> const lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(gist(lines[1]), "event synced 0");
    EXPECT_EQ(gist(lines[2]), "/switches/sw0 managed = true");
    EXPECT_EQ(gist(lines[3]), "event version 0");
}

// A relay of such a publisher passes each batch on as a whole version under
// the same 0: its mirror follows it batch by batch too, and a mirror that
// comes after a batch is told its copy is whole.
TEST(Watch, ARelayOfAPublisherWithoutVersionsPassesOnEachBatch) {
    auto dir = Inventory::pcieSwitchDirFactory("switches");
    auto sw = dir->pcieSwitchIs("sw0", SmbusDeviceId(0x50), 1);
    LogWriter log({Ptr<Zel::Entity>(dir.ptr())});
    log.whole(0);
    std::string const first = log.stream();
    sw->managedIs(true);
    std::string const batch = log.stream().substr(first.size());
    ASSERT_FALSE(batch.empty());

    // The publisher: a socket that sends the copy, and the batch once asked.
    Folder folder;
    std::string const upstream = folder.path + "/upstream.sock";
    int const listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", upstream.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    std::atomic<bool> sendBatch{false}, stop{false};
    std::thread server([&] {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0)
            return;
        int const c = ::accept(listener, nullptr, nullptr);
        ::send(c, first.data(), first.size(), MSG_NOSIGNAL);
        while (!sendBatch && !stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::send(c, batch.data(), batch.size(), MSG_NOSIGNAL);
        char sink[4096];
        while (!stop) {  // what the relay sends (its handshake, heartbeats)
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 20) > 0 && ::recv(c, sink, sizeof sink, 0) <= 0)
                break;
        }
        ::close(c);
    });
    std::string const served = "unix:" + folder.path + "/relay.sock";
    tool_test::SpawnedTool relay({"relay", "--connect", "unix:" + upstream, "--listen", served});
    tool_test::SpawnedTool mirror({"mirror", "--connect", served, "--watch"});
    bool const synced = tool_test::waitUntil(
        [&] { return mirror.outSoFar().find("\"synced\"") != std::string::npos; });
    sendBatch = true;
    bool const followed = tool_test::waitUntil(
        [&] { return mirror.outSoFar().find("\"event\":\"version\"") != std::string::npos; });
    // A mirror that comes after the batch gets a whole copy of it.
    tool_test::ToolRun const late =
        tool_test::runWithin({"mirror", "--connect", served, "--once"}, std::chrono::seconds(20));
    ::kill(mirror.pid(), SIGTERM);
    std::string const out = mirror.result().out;
    stop = true;
    server.join();
    ::close(listener);
    ASSERT_TRUE(synced) << relay.errSoFar();
    ASSERT_TRUE(followed) << out << relay.errSoFar();
    std::vector<json> const lines = jsonLines(out);
    ASSERT_EQ(lines.size(), 4u) << out;
    EXPECT_EQ(gist(lines[1]), "event synced 0");
    EXPECT_EQ(gist(lines[2]), "/switches/sw0 managed = true");
    EXPECT_EQ(gist(lines[3]), "event version 0");
    EXPECT_EQ(late.status, 0) << late.err;
    ASSERT_TRUE(json::accept(late.out)) << late.out;
    EXPECT_EQ(json::parse(late.out)[0]["pcieSwitch"][0]["managed"], true) << late.out;
}

}  // namespace
