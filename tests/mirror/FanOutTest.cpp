// Mirrors served by one fan-out: a change is encoded once and copied to every
// mirror in step, which holds no agent; a mirror that stops reading leaves
// the shared log and is sent everything again once it reads, while the others
// go on; a mirror cannot write through a connection in step. In memory, and
// over Unix sockets with a mirror that stops reading.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "mirror/FanOutReplicas.h"
#include "replication/Agents.h"
#include "runtime/attrlog/SocketListener.h"

namespace {

using namespace std::chrono_literals;
using Hardware::SmbusDeviceId;
using Phase = Zel::NboAttrLog::FanOut::Phase;
using testing_support::FanOutReplicas;

Zel::Ptr<Inventory::PcieSwitchDir> switches(int n) {
    auto dir = Inventory::pcieSwitchDirFactory("d");
    for (int i = 0; i < n; ++i)
        dir->pcieSwitchIs("s" + std::to_string(i), SmbusDeviceId(0x40), i);
    return dir;
}

TEST(FanOut, AChangeIsEncodedOnceForEveryMirrorInStep) {
    auto dir = switches(20);
    FanOutReplicas r({dir}, 3);
    ASSERT_TRUE(r.pump());
    auto const sent = [&](std::size_t i) { return r.publisher(i).out()->bytesWritten(); };
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.phase(i), Phase::inStep);
        EXPECT_EQ(r.mirrorJson(i), r.sourceJson());
        EXPECT_EQ(r.publisher(i).reactorCount(), 0u) << "a mirror in step holds no agent";
    }
    std::uint64_t const records = r.fanOut().shared().records();
    std::uint64_t const before[] = {sent(0), sent(1), sent(2)};
    dir->pcieSwitch("s3")->managedIs(true);
    EXPECT_EQ(r.fanOut().shared().records(), records + 1);
    // Structure as well: a switch made (its agent on the log only) and one
    // removed.
    dir->pcieSwitchIs("new", SmbusDeviceId(0x41), 7)->slotKindIs("x8");
    dir->pcieSwitchDel("s0");
    ASSERT_TRUE(r.pump());
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.mirrorJson(i), r.sourceJson()) << i;
        EXPECT_TRUE(r.errors(i).empty()) << r.errors(i).front();
        EXPECT_EQ(r.publisher(i).reactorCount(), 0u);
        EXPECT_EQ(sent(i) - before[i], sent(0) - before[0]) << "the same bytes to each";
    }
}

TEST(FanOut, AMirrorThatStopsReadingLeavesTheLogAndIsSentEverythingOnceItReads) {
    Zel::NboAttrLog::FanOutSettings const log{4096, 8192, 1024};
    auto dir = switches(10);
    FanOutReplicas r({dir}, 2, log);
    ASSERT_TRUE(r.pump());
    r.capacityIs(0);
    auto sw = dir->pcieSwitch("s1");
    for (int k = 0; k < 200; ++k) {
        sw->slotKindIs(std::string(100 + k, 'a' + k % 26));
        if (k == 100)
            dir->pcieSwitchDel("s2");  // the full send must sweep it
        ASSERT_TRUE(r.pump());
        ASSERT_LE(r.fanOut().shared().heldBytes(), r.fanOut().lagLimit() + 2 * log.chunkBytes)
            << "change " << k;
    }
    EXPECT_EQ(r.phase(0), Phase::behind);
    EXPECT_EQ(r.fanOut().leaves(), 1u);
    EXPECT_EQ(r.phase(1), Phase::inStep);
    EXPECT_EQ(r.mirrorJson(1), r.sourceJson()) << "the other went on";
    EXPECT_NE(r.mirrorJson(0), r.sourceJson());

    r.capacityIs(Zel::Connection::Out::kUnbounded);
    ASSERT_TRUE(r.pump());
    EXPECT_EQ(r.phase(0), Phase::inStep);
    EXPECT_EQ(r.mirrorJson(0), r.sourceJson());
    EXPECT_TRUE(r.errors(0).empty()) << r.errors(0).front();
    EXPECT_EQ(r.publisher(0).reactorCount(), 0u);
}

// Leaving costs a full send: a mirror stays on the log while what waits for
// it is less than one, however small maxLagBytes is.
TEST(FanOut, AMirrorStaysOnTheLogWhileWhatWaitsIsLessThanAFullSend) {
    Zel::NboAttrLog::FanOutSettings const log{4096, 8192, 1024};
    // Enough switches that their full send (about 22 bytes each) is more than
    // twice maxLagBytes.
    auto dir = switches(1000);
    FanOutReplicas r({dir}, 1, log);
    ASSERT_TRUE(r.pump());
    std::uint64_t const limit = r.fanOut().lagLimit();
    ASSERT_GT(limit, 2 * log.maxLagBytes) << "the full send is the larger";
    r.capacityIs(0);
    auto sw = dir->pcieSwitch("s1");
    std::uint64_t const from = r.fanOut().shared().end();
    for (int k = 0; r.fanOut().shared().end() - from < limit - 1024; ++k) {
        sw->slotKindIs(std::string(200, 'a' + k % 26));
        ASSERT_TRUE(r.pump());
    }
    EXPECT_EQ(r.phase(0), Phase::inStep);
    for (int k = 0; r.fanOut().shared().end() - from < limit + 1024; ++k) {
        sw->slotKindIs(std::string(200, 'A' + k % 26));
        ASSERT_TRUE(r.pump());
    }
    EXPECT_EQ(r.phase(0), Phase::behind);
    r.capacityIs(Zel::Connection::Out::kUnbounded);
    ASSERT_TRUE(r.pump());
    EXPECT_EQ(r.mirrorJson(0), r.sourceJson());
}

// A publisher with no mirror yet holds no agent and encodes nothing: the
// shared agents are bound for the first output.
TEST(FanOut, ItsAgentsAreBoundForTheFirstOutput) {
    auto dir = switches(5);
    Zel::Ptr<Zel::NboAttrLog::FanOut> fan =
        new Zel::NboAttrLog::FanOut({dir}, Zel::NboAttrLog::Settings{});
    std::uint64_t const handshake = fan->shared().end();
    fan->run(1);
    dir->pcieSwitch("s1")->managedIs(true);
    fan->run(2);
    EXPECT_EQ(fan->sharedDemuxer().reactorCount(), 0u);
    EXPECT_EQ(fan->shared().end(), handshake) << "nothing encoded for nobody";
    fan = nullptr;
    FanOutReplicas r({dir}, 1);
    EXPECT_GT(r.fanOut().sharedDemuxer().reactorCount(), 5u);
    ASSERT_TRUE(r.pump());
    EXPECT_EQ(r.mirrorJson(0), r.sourceJson());
}

// Full sends take turns, so that a crowd of new mirrors costs the publisher
// one set of agents per turn, not one per mirror; a full send whose peer
// takes nothing gives its turn up to one that waits, and is sent everything
// once it reads again.
TEST(FanOut, FullSendsTakeTurnsAndOneWhosePeerTakesNothingGivesItsTurnUp) {
    Zel::NboAttrLog::FanOutSettings log;
    log.maxSending = 1;
    log.stallLimit = 0ms;
    auto dir = switches(30);
    FanOutReplicas r({dir}, 3, log);
    EXPECT_EQ(r.phase(0), Phase::sending);
    EXPECT_EQ(r.phase(1), Phase::waiting);
    EXPECT_EQ(r.phase(2), Phase::waiting);
    EXPECT_EQ(r.publisher(1).reactorCount(), 0u) << "a mirror waiting holds no agent";
    r.capacityIs(0);
    std::size_t const oneSet = r.fanOut().sharedDemuxer().reactorCount();
    ASSERT_GT(oneSet, 30u);
    for (int round = 0; round < 200; ++round) {
        r.pump(1);
        ASSERT_LE(r.fanOut().sending(), 1u) << "round " << round;
        ASSERT_LE(r.publisher(0).reactorCount() + r.publisher(1).reactorCount() +
                      r.publisher(2).reactorCount(),
                  oneSet)
            << "round " << round;
    }
    EXPECT_EQ(r.phase(0), Phase::behind);
    EXPECT_GE(r.fanOut().stalls(), 1u);
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(r.phase(i), Phase::inStep) << i;
        EXPECT_EQ(r.mirrorJson(i), r.sourceJson()) << i;
    }
    dir->pcieSwitch("s4")->managedIs(true);
    r.capacityIs(Zel::Connection::Out::kUnbounded);
    ASSERT_TRUE(r.pump());
    EXPECT_EQ(r.phase(0), Phase::inStep);
    EXPECT_EQ(r.mirrorJson(0), r.sourceJson());
    EXPECT_TRUE(r.errors(0).empty()) << r.errors(0).front();
}

TEST(FanOut, AMirrorCannotWriteThroughAConnectionInStep) {
    auto dir = switches(2);
    FanOutReplicas r({dir}, 1);
    ASSERT_TRUE(r.pump());
    ASSERT_EQ(r.phase(0), Phase::inStep);
    std::string const before = r.sourceJson();
    // A removal of a switch from the directory, as the mirror would write it.
    Zel::EntityId const id = r.fanOut().sharedDemuxer().reactorOf(dir.ptr())->entityId();
    std::uint8_t const name[] = {2, 's', '0'};
    r.connection().b.out->recordIs(Zel::NboAttrLog::MsgHeader(id, -258, true, 0, 0, false), name);
    ASSERT_TRUE(r.pump());
    EXPECT_EQ(r.publisher().writesRefused(), 1u);
    EXPECT_NE(r.publisher().lastError().str().find("write-update from readonly proxy: /d"),
              std::string::npos)
        << r.publisher().lastError();
    EXPECT_EQ(r.sourceJson(), before);
}

// ---- Over Unix sockets

struct ScratchDir {
    std::string path;
    ScratchDir() {
        char tmpl[] = "/tmp/zel-fanout-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
};

TEST(FanOutSockets, AMirrorThatStopsReadingDoesNotStopTheOthers) {
    Zel::NboAttrLog::FanOutSettings const log{4096, 16384, 1024};
    ScratchDir scratch;
    auto dir = switches(50);
    Zel::EventLoop loop;
    Zel::Ptr<Zel::NboAttrLog::FanOut> fan =
        new Zel::NboAttrLog::FanOut({dir}, Zel::NboAttrLog::Settings{}, log);
    Zel::SocketSettings s;
    s.role = Zel::NboAttrLog::Demuxer::Role::readOnly;
    s.kernelBufferBytes = 4096;
    s.outBufferBytes = 8192;
    auto const at = Zel::SocketAddress::unixPath(scratch.path + "/s");
    Zel::Ptr<Zel::SocketListener> listener = new Zel::SocketListener(loop, at, s);
    std::map<std::string, Zel::SocketConnection*> served;  // by the mirror's name
    listener->acceptHandlerIs([&](Zel::SocketConnection& c) {
        fan->outIs(c.out());
        served[c.demuxer()->peerName().str()] = &c;
    });
    listener->lossHandlerIs(
        [&](Zel::SocketConnection& c, Zel::String8 const&) { fan->outDel(c.out().ptr()); });

    constexpr std::size_t kMirrors = 3;
    Zel::SocketSettings ms;
    ms.kernelBufferBytes = 4096;
    std::vector<Zel::Ptr<Zel::SocketConnection>> mirrors;
    std::vector<PcieInventory::MirrorRoots> roots(kMirrors);
    for (std::size_t i = 0; i < kMirrors; ++i) {
        ms.localName = Zel::Name("m" + std::to_string(i));
        mirrors.push_back(Zel::SocketConnection::connectTo(loop, at, ms));
        mirrors.back()->openHandlerIs(
            [&roots, i](Zel::SocketConnection& c) { roots[i].readFrom(*c.demuxer()); });
    }
    auto const round = [&] {
        loop.runOnce(1ms);
        fan->run(1);
    };
    auto const until = [&](auto const& done) {
        for (auto const t0 = std::chrono::steady_clock::now();
             std::chrono::steady_clock::now() - t0 < 10s;) {
            if (done())
                return true;
            round();
        }
        return done();
    };
    ASSERT_TRUE(until([&] {
        return served.size() == kMirrors &&
               std::all_of(served.begin(), served.end(), [&](auto const& c) {
                   return fan->phase(c.second->out().ptr()) == Phase::inStep;
               });
    }));

    // The first stops reading: its kernel buffers and then its output fill.
    mirrors[0]->readPausedIs(true);
    Zel::SocketConnection* const stopped = served.at("m0");
    auto sw = dir->pcieSwitch("s7");
    for (int k = 0; k < 400; ++k) {
        sw->slotKindIs(std::string(150 + k % 50, 'a' + k % 26));
        round();
        ASSERT_LE(fan->shared().heldBytes(), fan->lagLimit() + 2 * log.chunkBytes);
    }
    std::string const now = PcieInventory::inventoryJson({dir});
    ASSERT_TRUE(until([&] {
        return PcieInventory::inventoryJson(roots[1].all()) == now &&
               PcieInventory::inventoryJson(roots[2].all()) == now;
    })) << "the others have every change";
    EXPECT_EQ(fan->phase(stopped->out().ptr()), Phase::behind);
    EXPECT_EQ(fan->leaves(), 1u);

    mirrors[0]->readPausedIs(false);
    EXPECT_TRUE(until([&] { return PcieInventory::inventoryJson(roots[0].all()) == now; }))
        << "the stopped one is whole once it reads again";
    EXPECT_TRUE(until([&] { return fan->phase(stopped->out().ptr()) == Phase::inStep; }));
}

}  // namespace
