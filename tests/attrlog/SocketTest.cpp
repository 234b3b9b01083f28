// Attribute-log connections over real sockets, Unix domain and TCP loopback:
// addresses, records both ways under flow control, a reader that stops, losses
// and reconnection, the listener's address rules, and peers that send garbage,
// nothing, or half a record.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "Support.h"
#include "runtime/attrlog/SocketClient.h"
#include "runtime/attrlog/SocketListener.h"
#include "support/RawPeer.h"

namespace {

using namespace attrlog_test;
using namespace std::chrono_literals;
using Zel::EventLoop;
using Zel::SocketAddress;
using Zel::SocketClient;
using Zel::SocketConnection;
using Zel::SocketListener;
using Zel::SocketSettings;

// A scratch folder for Unix socket paths, removed with what is in it.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        // mkdtemp writes the name it chose over the six X characters, so the template must be a
        // writable array; a pointer to a string literal would not do.
        char tmpl[] = "/tmp/zel-socket-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
    std::string at(std::string const& name) const { return path + "/" + name; }
};

// ---- Addresses

TEST(SocketAddress, ParsesWhatUsersWriteAndRefusesTheRest) {
    struct Good {
        char const* text;
        SocketAddress::Kind kind;
        char const* pathOrHost;
        std::uint16_t port;
    };
    for (Good const& g : std::vector<Good>{
             {"unix:/run/inventory.sock", SocketAddress::Kind::unixPath, "/run/inventory.sock", 0},
             {"unix:relative/s", SocketAddress::Kind::unixPath, "relative/s", 0},
             {"tcp:127.0.0.1:7000", SocketAddress::Kind::tcp, "127.0.0.1", 7000},
             {"tcp:localhost:65535", SocketAddress::Kind::tcp, "localhost", 65535},
             {"tcp:[::1]:0", SocketAddress::Kind::tcp, "::1", 0},
         }) {
        SCOPED_TRACE(g.text);
        SocketAddress const a = SocketAddress::parse(g.text);
        EXPECT_EQ(a.kind(), g.kind);
        EXPECT_EQ(a.path(), g.pathOrHost);
        EXPECT_EQ(a.port(), g.port);
        EXPECT_EQ(a.text(), g.text) << "the text form reads back";
    }
    struct Bad {
        std::string text;
        char const* why;
    };
    for (Bad const& b : std::vector<Bad>{
             {"", "expected unix:PATH, tcp:HOST:PORT or tls:HOST:PORT"},
             {"UNIX:/s", "expected unix:PATH, tcp:HOST:PORT or tls:HOST:PORT"},
             {"udp:h:1", "expected unix:PATH, tcp:HOST:PORT or tls:HOST:PORT"},
             {"unix:", "the socket path is empty"},
             {std::string("unix:/a\0b", 9), "holds a NUL byte"},
             {"unix:/" + std::string(107, 'x'), "longer than 107 bytes"},
             {"tcp:host", "expected tcp:HOST:PORT"},
             {"tcp::80", "the host is empty"},
             {"tcp:host:", "the port is not a number"},
             {"tcp:host:65536", "the port is not a number"},
             {"tcp:host:080", "the port is not a number"},
             {"tcp:host:+80", "the port is not a number"},
             {"tcp:host:8 0", "the port is not a number"},
             {"tcp:ho st:80", "no host name has"},
             {"tcp:::1:80", "written in brackets"},
             {"tcp:[::1:80", "without its closing bracket"},
             {"tcp:[::1]80", "expected :PORT"},
             {"tcp:[not-v6]:80", "not an IPv6 address"},
         }) {
        SCOPED_TRACE(b.text);
        try {
            SocketAddress::parse(b.text);
            ADD_FAILURE() << "accepted";
        } catch (Zel::RangeException const& e) {
            std::string const text = e.text().str();
            EXPECT_EQ(text.rfind("bad address ", 0), 0u) << text;
            EXPECT_NE(text.find(b.why), std::string::npos) << text;
        }
    }
}

// ---- A listener and a client in one loop

SocketSettings smallBuffers() {
    // These sizes are meant to be outgrown: the labels the tests send, of 620 bytes and more, fit
    // neither the 300-byte output nor a 256-byte message, so one label has to cross in pieces and
    // the writer has to wait between them.
    SocketSettings s;
    s.outBufferBytes = 300;
    s.inBufferBytes = 0;  // the smallest: one frame
    s.attrLog.maxRecordLength = 1024;
    s.attrLog.maxMessageSize = 256;
    s.kernelBufferBytes = 4096;
    return s;
}

// A listener and a client that share one loop and one thread. Neither end moves unless the loop
// runs, so a test can write on one side, look at the buffers, and only then let the other side
// read. The loop is declared first so that it is destroyed last, after the listener, client and
// connection built on it.
struct Ends {
    EventLoop loop;
    Ptr<SocketListener> listener;
    Ptr<SocketClient> client;
    // Null until the first accept. Later accepts replace it, so a test that adds more peers takes
    // its reference to the first connection beforehand.
    Ptr<SocketConnection> server;  // the last connection accepted and opened
    std::vector<std::string> serverLosses;
    std::vector<std::string> clientLosses;
    // The number the client passes to its connect handler: 1 for the first connection, 2 for the
    // one after a loss.
    std::uint64_t connects = 0;

    Ends(SocketAddress const& address, SocketSettings const& settings,
         Zel::SocketBackoff backoff = {}) {
        listen(address, settings);
        SocketSettings cs = settings;
        cs.localName = Zel::Name("mirror");
        client = new SocketClient(loop, listener->address(), cs, backoff);
        client->connectHandlerIs([this](SocketConnection&, std::uint64_t n) { connects = n; });
        client->lossHandlerIs(
            [this](Zel::String8 const& why) { clientLosses.push_back(why.str()); });
    }
    // Also called by a test to bring the publisher back after it dropped the listener. The
    // settings are taken by value, so naming this side leaves the caller's copy alone, and the
    // handlers are set afresh on each new listener.
    void listen(SocketAddress const& address, SocketSettings settings) {
        settings.localName = Zel::Name("publisher");
        listener = new SocketListener(loop, address, settings);
        listener->acceptHandlerIs([this](SocketConnection& c) { server = &c; });
        listener->lossHandlerIs([this](SocketConnection&, Zel::String8 const& why) {
            serverLosses.push_back(why.str());
        });
    }
    // Drives the loop until the condition holds. The ten seconds are a ceiling for a failing test;
    // a passing one returns as soon as the condition is true.
    bool run(std::function<bool()> const& done, std::chrono::milliseconds limit = 10s) {
        return loop.runUntil(done, limit);
    }
    // Both ends open, with their handshakes through.
    bool joined() {
        // The order of the checks matters: server is null before the first accept, and the
        // client's connection is looked at only once it reports being connected. Both handshakes
        // are awaited because one side can have received its peer's while its own is still on the
        // way.
        return run([&] {
            return server && server->isOpen() && server->demuxer()->handshakeReceived() &&
                   client->isConnected() && client->connection()->demuxer()->handshakeReceived();
        });
    }
    Ptr<SocketConnection> const& mirrorSide() const { return client->connection(); }
};

// A gadget on one end with its mirror on the other, bound under one identifier.
struct Pair {
    Ptr<Gadget> source;
    Ptr<Gadget> mirror;
    Ptr<GadgetSa> sourceSa;
    Ptr<GadgetSa> mirrorSa;
    // The source is bound first because its agent supplies the identifier the mirror needs. The
    // mirror's agent is then registered under that identifier with the receiving end's
    // demultiplexer, so records that arrive at "to" for the source are applied to the mirror.
    // Swapping the two connections makes a pair that flows the other way.
    Pair(std::string const& name, SocketConnection& from, SocketConnection& to)
        : source(new Gadget(Zel::Name(name))), mirror(new Gadget(Zel::Name(name))) {
        sourceSa = bind(source, from.out());
        mirrorSa = bind(mirror, to.out());
        mirrorSa->doEntityIdIs(sourceSa->entityId(), to.demuxer(), true);
    }
    bool equal() const {
        return source->level() == mirror->level() && source->label() == mirror->label();
    }
};

// Makes a label in which lost or misplaced pieces show. Each letter is 7 further on than the last,
// modulo 26, so all 26 letters pass before the pattern repeats. With seed 'x', which is 120, the
// first three are 120 % 26 = 16, 127 % 26 = 23 and 134 % 26 = 4, giving "qxe".
std::string text(std::size_t n, char seed) {
    std::string s(n, ' ');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(seed)) % 26);
    return s;
}

// Runs each test once per transport. The Unix path lies in a folder made for that one test, and
// TCP asks for port 0 so that the kernel picks a free one; either way tests that run side by side
// do not collide.
class Sockets : public ::testing::TestWithParam<char const*> {
protected:
    SocketAddress address() const {
        return std::string(GetParam()) == "unix" ? SocketAddress::unixPath(dir.at("inventory.sock"))
                                                 : SocketAddress::parse("tcp:127.0.0.1:0");
    }
    ScratchDir dir;
};

INSTANTIATE_TEST_SUITE_P(UnixAndTcp, Sockets, ::testing::Values("unix", "tcp"));

TEST_P(Sockets, TheHandshakeNamesEachSide) {
    Ends ends(address(), SocketSettings{});
    ASSERT_TRUE(ends.joined());
    EXPECT_EQ(ends.server->demuxer()->peerName(), "mirror");
    EXPECT_EQ(ends.mirrorSide()->demuxer()->peerName(), "publisher");
    // The two ends must differ in side, since identifiers are allocated per side: the accepting
    // end is 0 and the dialling end 1. Tests below that build identifiers by hand rely on this.
    EXPECT_EQ(ends.server->side(), 0u);
    EXPECT_EQ(ends.mirrorSide()->side(), 1u);
    EXPECT_EQ(ends.connects, 1u);
}

TEST_P(Sockets, RecordsGoBothWaysThroughSmallBuffers) {
    Ends ends(address(), smallBuffers());
    ASSERT_TRUE(ends.joined());
    SocketConnection& server = *ends.server;
    SocketConnection& client = *ends.mirrorSide();
    std::vector<std::unique_ptr<Pair>> pairs;
    // Sixteen pairs in each direction, 32 in all, so both outputs are under pressure at once and
    // neither end is merely a reader.
    for (int i = 0; i < 16; ++i) {
        pairs.push_back(std::make_unique<Pair>("out" + std::to_string(i), server, client));
        pairs.push_back(std::make_unique<Pair>("back" + std::to_string(i), client, server));
    }
    bool waited = false;
    for (std::uint32_t round = 1; round <= 60; ++round) {
        for (auto& p : pairs) {
            p->source->levelIs(round);
            // Rounds 20, 40 and 60 also set labels of 620, 640 and 660 bytes, each more than twice
            // the 300-byte output buffer.
            if (round % 20 == 0)
                p->source->labelIs(text(600 + round, static_cast<char>(round)));
        }
        // Sampled before the loop runs, since the round that follows may drain what was waiting.
        // It is remembered across rounds because a single sighting is enough.
        waited = waited || server.demuxer()->flowOutsScheduled() > 0;
        // One round without sleeping: it moves some bytes but need not empty the buffers, so
        // changes keep piling up behind a full output.
        ends.loop.runOnce(0ms);
    }
    EXPECT_TRUE(waited) << "the output's buffer filled and changes waited";
    EXPECT_TRUE(ends.run([&] {
        return std::all_of(pairs.begin(), pairs.end(), [](auto const& p) { return p->equal(); });
    }));
    // Only the final values are checked. A mirror under flow control need not have passed through
    // each of the sixty levels.
    for (auto const& p : pairs)
        EXPECT_EQ(p->mirror->level(), 60u);
    EXPECT_EQ(server.demuxer()->recordsRejected(), 0u);
    EXPECT_EQ(client.demuxer()->recordsRejected(), 0u);
    EXPECT_LE(server.out()->pending(), 300u) << "the output never holds more than its buffer";
}

// A run of records starts leaving as it is written, not at the loop's next
// round: its first few KiB at once, then in batches that grow, with one
// system call each; what is left waits for the round.
TEST_P(Sockets, ALongRunOfRecordsLeavesInBatchesAsItIsWritten) {
    Ends ends(address(), SocketSettings{});
    ASSERT_TRUE(ends.joined());
    Pair p("g", *ends.server, *ends.mirrorSide());
    // The records of the binding have to be gone first, or their bytes would count as part of the
    // run measured below.
    ASSERT_TRUE(ends.run([&] { return ends.server->out()->pending() == 0; }));
    std::uint64_t const before = ends.server->bytesSent();
    std::uint64_t const start = ends.server->out()->bytesWritten();
    // Bytes put into the output since the start, whether sent or not; bytesSent() counts those
    // handed to the kernel. The difference is what still waits.
    auto written = [&] { return ends.server->out()->bytesWritten() - start; };
    std::uint32_t v = 0;
    while (written() < 1024)
        p.source->levelIs(++v);
    EXPECT_EQ(ends.server->bytesSent(), before) << "a few records wait for the round";
    // The loop is not run anywhere in these writing loops, so any growth of bytesSent() comes from
    // the writes themselves.
    while (written() < 8 * 1024)
        p.source->levelIs(++v);
    EXPECT_GE(ends.server->bytesSent() - before, 4u * 1024) << "the first batch left at once";
    // The mirror's end lives in this same thread and reads nothing until the loop runs, so the
    // kernel's buffers have to hold the whole run.
    while (written() < 120 * 1024) {  // within what the kernel takes
        p.source->levelIs(++v);
        ASSERT_LT(ends.server->out()->pending(), 64u * 1024 + 64) << "at most a batch waits";
    }
    // With at most 64 KiB waiting, the rest must have left: after 120 KiB written, at least 56 KiB
    // are already sent.
    EXPECT_GE(ends.server->bytesSent() - before, written() - 64 * 1024);
    EXPECT_TRUE(ends.run([&] { return p.equal(); }));
    EXPECT_EQ(p.mirror->level(), v);
}

TEST_P(Sockets, AReaderThatStopsMakesTheWriterWaitAndLosesNothing) {
    Ends ends(address(), smallBuffers());
    ASSERT_TRUE(ends.joined());
    SocketConnection& client = *ends.mirrorSide();
    Pair p("g", *ends.server, client);
    client.readPausedIs(true);
    // 64 KiB against an output of 300 bytes and kernel buffers asked to be 4096: whatever the
    // kernel makes of that request, the label is meant to be far more than fits on the way, so the
    // writer must stall.
    std::string const big = text(64 * 1024, 'x');
    p.source->labelIs(big);
    for (std::uint32_t v = 1; v <= 50; ++v)
        p.source->levelIs(v);
    // Gives the writer time to push out all that the kernel will take, so that the state examined
    // next is a settled one.
    ends.loop.runFor(200ms);
    Zel::NboAttrLog::Demuxer& publisher = *ends.server->demuxer();
    EXPECT_FALSE(ends.server->out()->hasSufficientBuffer()) << "the writer's buffer is full";
    // One, not 51: the label and the fifty level changes belong to the same agent and wait
    // together as a single flush.
    EXPECT_EQ(publisher.flowOutsScheduled(), 1u) << "the flush waits";
    // Taken after the stall has settled and compared after another 100 ms, which shows that the
    // writer is really blocked and not just slow.
    std::uint64_t const sent = ends.server->bytesSent();
    ends.loop.runFor(100ms);
    EXPECT_EQ(ends.server->bytesSent(), sent) << "nothing moves while the reader stops";
    EXPECT_EQ(p.mirror->label(), "");
    client.readPausedIs(false);
    EXPECT_TRUE(ends.run([&] { return p.equal(); }));
    EXPECT_EQ(p.mirror->label(), Zel::String8(big));
    EXPECT_EQ(p.mirror->level(), 50u);
    EXPECT_EQ(publisher.flowOutsScheduled(), 0u);
}

TEST_P(Sockets, ALostConnectionIsMadeAgainAndTheHookResyncs) {
    // The waits between dials start at 5 ms and grow to at most 40 ms; both ends of that range are
    // checked below.
    Ends ends(address(), SocketSettings{}, Zel::SocketBackoff{5ms, 40ms});
    // The gadgets outlive the connections. The source gets a new agent for each one, while the
    // mirror keeps a single agent that moves from output to output.
    Ptr<Gadget> source = new Gadget("g"), mirror = new Gadget("g");
    Ptr<GadgetSa> sourceSa, mirrorSa;
    // Each new connection: the publisher binds its gadget there and sends it
    // whole; the mirror remounts its agent on the new output under the
    // publisher's identifier.
    ends.listener->acceptHandlerIs([&](SocketConnection& c) {
        // This handler replaces the one set by Ends, so it has to record the server connection
        // itself; joined() depends on it.
        ends.server = &c;
        sourceSa = bind(source, c.out());
        sourceSa->doThis();
    });
    std::vector<std::uint64_t> hooks;
    // The publisher's gadget is the first its new demultiplexer names.
    EntityId const id = EntityId::allocated(0, 1);
    ends.client->connectHandlerIs([&](SocketConnection& c, std::uint64_t n) {
        hooks.push_back(n);
        // The first connection creates the agent and later ones remount it. Either way the
        // identifier is registered again below, because each connection brings a new demultiplexer
        // that knows nothing of the old registration.
        if (!mirrorSa)
            mirrorSa = bind(mirror, c.out());
        else
            mirrorSa->doRemountSelf(c.out());
        mirrorSa->doEntityIdIs(id, c.demuxer(), true);
    });
    // Waits for both handshakes, during which the accept and connect handlers run, and then for
    // the level to arrive. It also checks that the source's new agent got the identifier the
    // mirror assumed; were they to differ, no record would find the mirror.
    auto synced = [&] {
        if (!ends.joined() || !sourceSa)
            return false;
        EXPECT_EQ(sourceSa->entityId(), id);
        return ends.run([&] { return mirror->level() == source->level(); });
    };
    // Set before any connection exists, so it can reach the mirror only through the full send in
    // the accept handler.
    source->levelIs(1);
    ASSERT_TRUE(synced());

    // The publisher drops the connection: the client dials again at once.
    Ptr<SocketConnection> first = ends.server;
    first->close("dropped by the test");
    ASSERT_TRUE(ends.run([&] { return hooks.size() == 2; }));
    EXPECT_EQ(hooks, (std::vector<std::uint64_t>{1, 2}));
    ASSERT_EQ(ends.clientLosses.size(), 1u);
    // The text given to close() stays on the closing side; the client just sees the stream end.
    EXPECT_EQ(ends.clientLosses[0], "the peer closed the connection");
    source->levelIs(2);
    ASSERT_TRUE(synced());

    // The publisher goes away: dials fail, further apart, until it is back.
    sourceSa = nullptr;
    ends.server = nullptr;
    // Copied before the listener is dropped. For TCP it holds the port that was actually bound,
    // and the client goes on dialling that one, so the new listener has to come back there.
    SocketAddress const at = ends.listener->address();
    ends.listener = nullptr;
    source->levelIs(3);
    ASSERT_TRUE(ends.run([&] { return ends.client->dials() >= 6; }));
    EXPECT_FALSE(ends.client->isConnected());
    EXPECT_EQ(ends.client->delay(), 40ms) << "the wait grew to its maximum";
    ends.listen(at, SocketSettings{});
    // listen() has just installed the plain handler of Ends, which would bind nothing. It can be
    // replaced here without missing a connection, because no accept is handled until the loop
    // runs.
    ends.listener->acceptHandlerIs([&](SocketConnection& c) {
        ends.server = &c;
        sourceSa = bind(source, c.out());
        sourceSa->doThis();
    });
    ASSERT_TRUE(synced());
    // Failed dials do not advance this number: this is the third connection made, however many
    // attempts lay between.
    EXPECT_EQ(hooks.back(), 3u);
    EXPECT_EQ(mirror->level(), 3u) << "the change made while away arrived with the resync";
    // Counted from here, since the number of losses so far depends on how the time without a
    // publisher went.
    std::size_t const losses = ends.clientLosses.size();
    ends.server->close("dropped again");
    ASSERT_TRUE(ends.run([&] { return ends.clientLosses.size() > losses; }));
    EXPECT_EQ(ends.client->delay(), 5ms) << "a good connection starts the waits afresh";
}

TEST_P(Sockets, AListenerServesConnectionsApartAndLetsLostOnesGo) {
    Ends ends(address(), SocketSettings{});
    ASSERT_TRUE(ends.joined());
    Ptr<SocketClient> second =
        new SocketClient(ends.loop, ends.listener->address(), SocketSettings{});
    // A reference to the listener's live list, newest connection last, so the conditions below see
    // it grow and shrink as the loop runs.
    auto const& conns = ends.listener->connections();
    ASSERT_TRUE(ends.run([&] {
        return conns.size() == 2 && conns.back()->isOpen() &&
               conns.back()->demuxer()->handshakeReceived() &&
               second->connection()->demuxer()->handshakeReceived();
    }));
    // Collected in a set, so a demultiplexer shared by both connections would leave one entry
    // instead of two.
    std::set<Zel::NboAttrLog::Demuxer*> demuxers;
    for (auto const& c : conns)
        demuxers.insert(c->demuxer().ptr());
    EXPECT_EQ(demuxers.size(), 2u) << "a demultiplexer each";
    second->stop();
    ASSERT_TRUE(ends.run([&] { return ends.listener->connections().size() == 1; }));
    ASSERT_EQ(ends.serverLosses.size(), 1u);
    EXPECT_EQ(ends.serverLosses[0], "the peer closed the connection");
    EXPECT_TRUE(ends.client->isConnected()) << "the other connection goes on";
}

// ---- Raw peers: bytes written straight to a socket.

using testing_support::rawConnect;

// MSG_NOSIGNAL matters because the server may already have closed on a bad peer: the send then
// fails with an error instead of killing the test program with SIGPIPE. A failed assertion leaves
// just this function, and the calling test goes on.
void rawSend(int fd, Bytes const& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// The handshake a demultiplexer of side 1 writes, as bytes.
Bytes handshakeBytes() {
    return testing_support::rawHandshake();
}

TEST_P(Sockets, AHostilePeerClosesItsOwnConnectionOnly) {
    SocketSettings s;
    // Short, so the peer that sends nothing is dropped quickly. The expected reason for that case
    // quotes this value and has to change with it.
    s.openTimeout = 300ms;
    Ends ends(address(), s);
    ASSERT_TRUE(ends.joined());
    Pair good("g", *ends.server, *ends.mirrorSide());
    Bytes garbage(4000);
    // A fixed seed gives the same garbage on each run.
    std::mt19937 rng(7);
    for (auto& b : garbage)
        b = static_cast<std::uint8_t>(rng());
    Bytes const level = recordBytes({EntityId(5, 0), 300, false, 4, 0, false}, {0, 0, 0, 1});
    Bytes const cut(level.begin(), level.end() - 3);
    Bytes const hello = handshakeBytes();
    struct Case {
        char const* name;
        Bytes bytes;
        // After sending: stay, close the sending side, or close with the
        // server's handshake unread (which resets the connection).
        enum End { stay, hangUp, reset } end;
        std::vector<char const*> reasons;  // one of them is in the reason
    };
    // Two cases worked through: BF FF FF FF without its top bit is 3F FF FF FF, the 1073741823
    // bytes in the expected reason, refused although no such body ever follows. In 03 01 05 42 the
    // first byte announces three more, and the last of those, 42, is not the token that must end a
    // frame.
    std::vector<Case> const cases{
        {"random bytes",
         garbage,
         Case::stay,
         {"frame at byte 0", "the first record is not a handshake"}},
        {"a record before the handshake",
         level,
         Case::stay,
         {"the first record is not a handshake"}},
        {"nothing at all", {}, Case::stay, {"no handshake from the peer within 300 ms"}},
        {"a frame of a gigabyte announced",
         handshakeBytes() + Bytes{0xbf, 0xff, 0xff, 0xff},
         Case::stay,
         {"a length of 1073741823 bytes"}},
        {"a frame out of step",
         handshakeBytes() + Bytes{0x03, 0x01, 0x05, 0x42},
         Case::stay,
         {"does not end with the payload-end token"}},
        {"half a record, then gone",
         handshakeBytes() + cut,
         Case::hangUp,
         {"the peer closed the connection in the middle of a record (9 bytes of it had arrived)"}},
        {"half a handshake, then gone",
         Bytes(hello.begin(), hello.end() - 2),
         Case::hangUp,
         {"in the middle of a record"}},
        {"a reset", hello, Case::reset, {"reading from the peer: Connection reset by peer"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t const losses = ends.serverLosses.size();
        int fd = rawConnect(ends.listener->address());
        ASSERT_GE(fd, 0);
        if (!c.bytes.empty())
            rawSend(fd, c.bytes);
        // Ends the stream towards the server but keeps the descriptor open, so the server sees an
        // orderly end in mid-record and not a reset.
        if (c.end == Case::hangUp)
            ::shutdown(fd, SHUT_WR);
        if (c.end == Case::reset) {
            auto const& conns = ends.listener->connections();
            // The server must have sent its handshake, or there would be nothing unread and the
            // close would look like an ordinary end. It must also have taken in the peer's, so
            // that the reset is what its next read meets.
            EXPECT_TRUE(ends.run([&] {
                return conns.size() == 2 && conns.back()->demuxer() &&
                       conns.back()->demuxer()->handshakeReceived() &&
                       conns.back()->bytesSent() > 0;
            }));
            ::close(fd);
            // Marks the descriptor as closed, so that it is not closed a second time below.
            fd = -1;
        }
        // Except in the reset case the descriptor is still open here, so for the peers that stay,
        // the loss can only come from the server's own decision.
        EXPECT_TRUE(ends.run([&] { return ends.serverLosses.size() > losses; }));
        if (fd >= 0)
            ::close(fd);
        ASSERT_EQ(ends.serverLosses.size(), losses + 1);
        std::string const& reason = ends.serverLosses.back();
        EXPECT_TRUE(std::any_of(c.reasons.begin(), c.reasons.end(), [&](char const* r) {
            return reason.find(r) != std::string::npos;
        })) << reason;
        EXPECT_EQ(ends.listener->connections().size(), 1u) << "the good one is there still";
    }
    // The good connection went on all along.
    good.source->levelIs(77);
    // The mirror's level starts from nothing sent, so reaching 77 needs a record that crossed
    // after all the bad peers had come and gone.
    EXPECT_TRUE(ends.run([&] { return good.mirror->level() == 77u; }));
}

TEST_P(Sockets, ARejectedRecordFromThePeerClosesNothing) {
    Ends ends(address(), SocketSettings{});
    ASSERT_TRUE(ends.joined());
    Ptr<Gadget> g = new Gadget("g");
    Ptr<GadgetSa> sa;
    int const fd = rawConnect(ends.listener->address());
    ASSERT_GE(fd, 0);
    auto const& conns = ends.listener->connections();
    ASSERT_TRUE(ends.run([&] { return conns.size() == 2 && conns.back()->isOpen(); }));
    // Held by pointer, so the connection can still be examined even if the listener were to let it
    // go.
    Ptr<SocketConnection> const raw = conns.back();
    // The raw peer's records address the gadget by an identifier of its side.
    EntityId const id = EntityId::allocated(1, 9);
    sa = bind(g, raw->out());
    sa->doEntityIdIs(id, raw->demuxer(), true);
    // The first record carries two bytes where the level needs four, the second names an
    // identifier that nothing is bound to, and the third is good and sets the level to 9. All
    // travel in one send, so the good one is reached only by reading on past the two rejects.
    rawSend(fd, handshakeBytes() +
                    recordBytes({id, 300, false, 2, 0, false}, {0, 1}) +  // U32 of 2 bytes
                    recordBytes({EntityId(101, 0), 300, false, 4, 0, false}, {0, 0, 0, 1}) +
                    recordBytes({id, 300, false, 4, 0, false}, {0, 0, 0, 9}));
    EXPECT_TRUE(ends.run([&] { return g->level() == 9u; }));
    // Exact at this point: records are read in order, and the level of 9 came from the one behind
    // both rejects.
    EXPECT_EQ(raw->demuxer()->recordsRejected(), 2u);
    EXPECT_TRUE(raw->isOpen());
    ::close(fd);
}

// A frame is read where it arrived; bytes that come while it is still being
// read go after it and leave it as it was, however full the input gets.
TEST_P(Sockets, AFrameBeingReadStaysAsItWasWhileMoreBytesArrive) {
    SocketSettings settings = smallBuffers();  // an input of one 1 KiB frame
    Ends ends(address(), settings);
    ASSERT_TRUE(ends.joined());
    Ptr<Gadget> g = new Gadget("g");
    int const fd = rawConnect(ends.listener->address());
    ASSERT_GE(fd, 0);
    auto const& conns = ends.listener->connections();
    ASSERT_TRUE(ends.run([&] { return conns.size() == 2 && conns.back()->isOpen(); }));
    Ptr<SocketConnection> const raw = conns.back();
    EntityId const id = EntityId::allocated(1, 9);
    Ptr<GadgetSa> sa = bind(g, raw->out());
    sa->doEntityIdIs(id, raw->demuxer(), true);
    rawSend(fd, handshakeBytes());
    ASSERT_TRUE(ends.run([&] { return raw->demuxer()->handshakeReceived(); }));

    // The first record is taken by a reader of its own before the
    // demultiplexer sees it, and kept open.
    Ptr<Zel::NboAttrLog::In> const in = raw->in();
    MsgHeader held;
    bool holding = false;
    // The tap runs for later arrivals too; the flag keeps it from asking for another header while
    // the first frame is still open.
    raw->receiveTapIs([&](std::span<std::uint8_t const>) {
        if (!holding)
            holding = in->nextHeader(held);
    });
    Bytes const first = recordBytes({id, 300, false, 4, 0, false}, {0, 0, 0, 7});
    rawSend(fd, first);
    ASSERT_TRUE(ends.run([&] { return holding; }));
    // A copy of its own, independent of the input's buffer, so the comparison after more bytes
    // have arrived can reveal a change.
    Bytes const body(first.begin() + 1, first.end());  // after its one-byte length
    auto const span = in->frameBody();
    ASSERT_EQ(Bytes(span.begin(), span.end()), body);

    // More than half the input's buffer arrives behind it, then more: the
    // input would make room by moving what it holds to the front.
    auto records = [&](std::uint32_t from, std::uint32_t to) {
        Bytes b;
        // The values stay below 256, so each fits in the last byte of the four.
        for (std::uint32_t v = from; v <= to; ++v)
            b = b +
                recordBytes({id, 300, false, 4, 0, false}, {0, 0, 0, static_cast<std::uint8_t>(v)});
        return b;
    };
    Bytes const more = records(1, 50);
    Bytes const rest = records(51, 70);
    // These two checks guard the test itself: the bytes behind the held frame must pass half the
    // buffer, yet everything together must fit, or the case described above would not arise.
    ASSERT_GT(more.size(), raw->in()->capacity() / 2);
    ASSERT_LT(first.size() + more.size() + rest.size(), raw->in()->capacity());
    for (Bytes const* part : {&more, &rest}) {
        std::uint64_t const received = raw->bytesReceived();
        rawSend(fd, *part);
        // Waiting for the exact count makes the two parts arrive separately, the second while the
        // input already holds the first.
        ASSERT_TRUE(ends.run([&] { return raw->bytesReceived() == received + part->size(); }));
    }
    EXPECT_EQ(Bytes(in->frameBody().begin(), in->frameBody().end()), body);
    EXPECT_EQ(held.entityId, id);
    EXPECT_EQ(in->nextU32(), 7u);
    EXPECT_EQ(g->level(), 0u) << "nothing is dispatched while the frame is held";

    // Once it is done, what came behind it is read in order.
    in->frameDone();
    // Fresh bytes make the socket readable again, which gets the waiting records read. The value
    // 00 00 01 00 is 256, which none of the records 1 to 70 carries, so seeing it means the last
    // one was reached.
    rawSend(fd, recordBytes({id, 300, false, 4, 0, false}, {0, 0, 1, 0}));
    EXPECT_TRUE(ends.run([&] { return g->level() == 256u; }));
    EXPECT_EQ(raw->demuxer()->recordsRejected(), 0u);
    // 1 + 70 + 1. The first record, with the value 7, is missing from the count because the test
    // read it in the demultiplexer's place.
    EXPECT_EQ(raw->demuxer()->recordsDispatched(), 72u);  // the handshake, 70 and the last
    ::close(fd);
}

// An output that has sent nothing for a while gives its buffer back, and
// makes it again for the next record: idle connections hold none.
TEST_P(Sockets, AnIdleOutputGivesItsBufferBack) {
    SocketSettings s;
    s.heartbeat = 0ms;  // nothing is sent while idle
    Ends ends(address(), s);
    ASSERT_TRUE(ends.joined());
    Pair p("g", *ends.server, *ends.mirrorSide());
    p.source->levelIs(1);
    ASSERT_TRUE(ends.run([&] { return p.equal(); }));
    EXPECT_TRUE(ends.server->out()->holdsBuffer());
    EXPECT_TRUE(ends.run([&] { return !ends.server->out()->holdsBuffer(); }, 5s))
        << "an idle output kept its buffer";
    p.source->levelIs(2);
    EXPECT_TRUE(ends.run([&] { return p.equal(); }));
    EXPECT_EQ(p.mirror->level(), 2u);
}

// A peer that connects and says nothing is not served: the application hears
// of it only once its handshake has arrived.
TEST_P(Sockets, APeerIsServedOnlyOnceItsHandshakeArrives) {
    Ends ends(address(), SocketSettings{});
    ASSERT_TRUE(ends.joined());
    std::vector<SocketConnection*> served;
    ends.listener->acceptHandlerIs([&](SocketConnection& c) { served.push_back(&c); });
    int const fd = rawConnect(ends.listener->address());
    ASSERT_GE(fd, 0);
    auto const& conns = ends.listener->connections();
    ASSERT_TRUE(ends.run([&] { return conns.size() == 2 && conns.back()->isOpen(); }));
    ends.loop.runFor(100ms);
    EXPECT_TRUE(served.empty()) << "a peer without a handshake was served";
    EXPECT_GT(conns.back()->bytesSent(), 0u) << "this side's handshake went out";
    rawSend(fd, handshakeBytes());
    ASSERT_TRUE(ends.run([&] { return served.size() == 1; }));
    EXPECT_EQ(served[0], conns.back().ptr());
    EXPECT_EQ(served[0]->demuxer()->peerName(), "raw");
    ::close(fd);
}

// The full sends of two connections on one loop take turns: while both have
// more to send, neither gets far ahead of the other, however fast their
// readers drain the sockets.
TEST_P(Sockets, FullSendsOfTwoConnectionsTakeTurns) {
    SocketSettings s;
    s.kernelBufferBytes = 4 << 20;  // the socket takes what is written: nothing waits for it
    Ends ends(address(), s);
    ASSERT_TRUE(ends.joined());
    std::vector<Ptr<Gadget>> gadgets;
    for (int i = 0; i < 600; ++i) {
        gadgets.push_back(new Gadget(Zel::Name("g" + std::to_string(i))));
        gadgets.back()->labelIs(text(4000, static_cast<char>(i)));
    }
    std::vector<Ptr<GadgetSa>> agents;
    std::vector<SocketConnection*> served;
    // The most one connection sent in one round of the loop while both had
    // more to send, and how far one got ahead of the other.
    std::uint64_t turn = 0, gap = 0;
    std::uint64_t last[2] = {0, 0};
    bool busy = false;
    ends.listener->acceptHandlerIs([&](SocketConnection& c) {
        served.push_back(&c);
        busy = served.size() == 2;
        for (auto const& g : gadgets) {
            agents.push_back(bind(g, c.out()));
            agents.back()->doThis();
        }
    });
    // Two readers on threads of their own, each as fast as its socket.
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        int const fd = rawConnect(ends.listener->address());
        ASSERT_GE(fd, 0);
        rawSend(fd, handshakeBytes());
        readers.emplace_back([fd, &stop] {
            std::vector<std::uint8_t> sink(1 << 16);
            while (!stop && ::recv(fd, sink.data(), sink.size(), 0) > 0) {
            }
            ::close(fd);
        });
    }
    auto done = [](SocketConnection* c) {
        return c->demuxer()->flowOutsScheduled() == 0 && c->out()->pending() == 0;
    };
    ASSERT_TRUE(ends.run(
        [&] {
            if (served.size() < 2)
                return false;
            for (int i = 0; i < 2; ++i) {
                if (busy)
                    turn = std::max(turn, served[i]->bytesSent() - last[i]);
                last[i] = served[i]->bytesSent();
            }
            gap = std::max(gap, last[0] > last[1] ? last[0] - last[1] : last[1] - last[0]);
            busy = !done(served[0]) && !done(served[1]);
            return !busy;
        },
        30s));
    SocketConnection* first = done(served[0]) ? served[0] : served[1];
    SocketConnection* other = first == served[0] ? served[1] : served[0];
    EXPECT_GT(first->bytesSent(), 2'000'000u);
    // A turn is 64 KiB, and what waited in the output from the turn before.
    EXPECT_LT(turn, 192u * 1024) << "a connection's turn held the others up";
    EXPECT_LT(gap, 320u * 1024) << "one full send ran ahead while the other waited";
    EXPECT_TRUE(ends.run([&] { return done(other); }, 30s));
    stop = true;
    for (auto const& c : served)
        c->close("done");
    for (auto& t : readers)
        t.join();
}

// ---- The loop

// What a round's preparation did (a connection's flush schedule runs there) is
// seen by runUntil without the round sleeping in poll first. A round that does
// sleep lasts the whole 50 ms cap, since no event comes; the quickest of a few
// calls is far below that unless every one slept.
TEST(EventLoop, RunUntilSeesWhatAPreparationDidWithoutSleeping) {
    struct Preparer : EventLoop::Watch {
        int prepared = 0;
        // poll ignores negative descriptors, so this watch never causes an event and a round that
        // sleeps on it sleeps its full time.
        int watchFd() const override { return -1; }
        short watchEvents() const override { return 0; }
        void watchReady(short) override {}
        void watchPrepare() override { ++prepared; }
    };
    EventLoop loop;
    Ptr<Preparer> w = new Preparer;
    loop.watchIs(w.ptr());
    auto quickest = EventLoop::Clock::duration::max();
    for (int i = 0; i < 5; ++i) {
        // One more than the count so far, so the condition is false at the start and a preparation
        // within this very call has to make it true.
        int const target = w->prepared + 1;
        auto const t0 = EventLoop::Clock::now();
        ASSERT_TRUE(loop.runUntil([&] { return w->prepared >= target; }, 10s));
        // The minimum is kept because a busy machine can delay a single call; one quick call
        // proves that the sleep is not built in.
        quickest = std::min(quickest, EventLoop::Clock::now() - t0);
    }
    EXPECT_LT(quickest, 50ms) << "every call slept a round out after its preparation";
}

// ---- Listening addresses

TEST(SocketListener, TakesOverAStalePathAndRefusesALiveOne) {
    ScratchDir dir;
    std::string const path = dir.at("s");
    SocketAddress const at = SocketAddress::unixPath(path);
    {
        // A socket file left by a process that ended without removing it.
        int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::memcpy(un.sun_path, path.data(), path.size());
        // Binding creates the socket file, and closing the descriptor does not remove it. As
        // nothing listens behind it, this is exactly a stale path.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
        ::close(fd);
    }
    EventLoop loop;
    Ptr<SocketListener> first = new SocketListener(loop, at, SocketSettings{});
    EXPECT_TRUE(first->tookOverStalePath());
    try {
        Ptr<SocketListener> second = new SocketListener(loop, at, SocketSettings{});
        ADD_FAILURE() << "a second listener took a live path";
    } catch (Zel::SocketException const& e) {
        // The wording is fixed: it says "another process" although here the first listener is in
        // this one.
        EXPECT_EQ(e.text(), "cannot listen on unix:" + path + ": another process listens there");
    }
    // A successful dial shows that the refused listener did not remove or replace the socket file
    // on its way out.
    Ptr<SocketClient> client = new SocketClient(loop, at, SocketSettings{});
    EXPECT_TRUE(loop.runUntil([&] { return client->isConnected(); }, 5s))
        << "the first listener still serves";
    client = nullptr;
    first = nullptr;
    EXPECT_FALSE(std::filesystem::exists(path)) << "a listener removes its socket file";

    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the listener looks at it.
    std::ofstream(path) << "not a socket";
    try {
        Ptr<SocketListener> l = new SocketListener(loop, at, SocketSettings{});
        ADD_FAILURE() << "a listener took a path that is no socket";
    } catch (Zel::SocketException const& e) {
        EXPECT_EQ(e.text(),
                  "cannot listen on unix:" + path + ": the path exists and is not a socket");
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << "left alone";
}

// The limits of a listener's peers: connections at once in all and of one
// peer, handshake or not, and how often one peer may connect. Each refusal
// names the peer and the limit; the peers within their limits go on.
TEST(SocketListener, LimitsEachPeerAndSaysWhomItRefusedAndWhy) {
    EventLoop loop;
    SocketListener::Limits limits;
    limits.maxConnections = 4;
    limits.maxPerPeer = 3;
    limits.acceptBurst = 5;
    limits.acceptInterval = 1h;  // no allowance grows back during the test
    Ptr<SocketListener> l =
        new SocketListener(loop, SocketAddress::parse("tcp:127.0.0.1:0"), SocketSettings{}, limits);
    std::vector<std::pair<std::string, std::string>> refusals;
    l->refusalHandlerIs([&](Zel::String8 const& peer, Zel::String8 const& why) {
        refusals.emplace_back(peer.str(), why.str());
    });
    std::vector<int> fds;
    // Connects from `from` and runs the loop until the listener has taken or
    // refused it; returns the refusal's reason, or "" when it was taken.
    auto connect = [&](char const* from) -> std::string {
        std::uint64_t const refused = l->refused();
        std::uint64_t const before = l->accepted() + refused;
        int const fd = rawConnect(l->address(), from);
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        EXPECT_TRUE(loop.runUntil([&] { return l->accepted() + l->refused() > before; }, 5s));
        if (l->refused() == refused)
            return "";
        EXPECT_EQ(refusals.back().first, from);
        return refusals.back().second;
    };
    auto dropOneOf = [&](char const* from) {
        std::size_t const n = l->connectionsOf(from);
        for (auto const& c : l->connections()) {
            if (c->peer() == from) {
                c->close("dropped by the test");
                break;
            }
        }
        EXPECT_EQ(l->connectionsOf(from), n - 1);
    };
    EXPECT_EQ(connect("127.0.0.1"), "");
    rawSend(fds.back(), handshakeBytes());  // one says who it is; it counts all the same
    EXPECT_EQ(connect("127.0.0.1"), "");
    EXPECT_EQ(connect("127.0.0.1"), "");
    EXPECT_EQ(connect("127.0.0.1"), "3 connections of this peer at once, the most one may have");
    EXPECT_EQ(connect("127.0.0.2"), "") << "another peer has its own limit";
    EXPECT_EQ(connect("127.0.0.3"), "4 connections at once, the most there may be");
    EXPECT_EQ(l->connectionsOf("127.0.0.1"), 3u);
    // 127.0.0.1 used three of its five accepts; a refused connection costs none.
    dropOneOf("127.0.0.1");
    EXPECT_EQ(connect("127.0.0.1"), "");
    dropOneOf("127.0.0.1");
    EXPECT_EQ(connect("127.0.0.1"), "");
    dropOneOf("127.0.0.1");
    EXPECT_EQ(connect("127.0.0.1"), "connecting too often (5 at once, then one every 3600000 ms)");
    EXPECT_EQ(connect("127.0.0.2"), "") << "the other peer still connects";
    EXPECT_EQ(l->refused(), 3u);
    EXPECT_EQ(refusals.size(), 3u);
    EXPECT_EQ(l->connections().size(), 4u);
    for (auto const& c : l->connections())
        EXPECT_FALSE(c->isClosed());
    for (int fd : fds)
        ::close(fd);
}

// On a Unix socket the peer is the user the connecting process runs as.
TEST(SocketListener, AUnixPeerIsItsUser) {
    ScratchDir dir;
    EventLoop loop;
    SocketListener::Limits limits;
    limits.maxPerPeer = 2;
    Ptr<SocketListener> l =
        new SocketListener(loop, SocketAddress::unixPath(dir.at("s")), SocketSettings{}, limits);
    std::vector<std::string> refused;
    l->refusalHandlerIs(
        [&](Zel::String8 const& peer, Zel::String8 const&) { refused.push_back(peer.str()); });
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i)
        fds.push_back(rawConnect(l->address()));
    ASSERT_TRUE(loop.runUntil([&] { return l->accepted() + l->refused() == 3; }, 5s));
    std::string const me = "uid " + std::to_string(::getuid());
    EXPECT_EQ(refused, std::vector<std::string>{me});
    ASSERT_EQ(l->connections().size(), 2u);
    EXPECT_EQ(l->connections()[0]->peer(), me);
    for (int fd : fds)
        ::close(fd);
}

// A listener stopped with its queue full (a process that hangs) does not
// hang the one that looks at its path: the path is live, and refused.
TEST(SocketListener, ALookAtATakenPathDoesNotWaitOnAListenerThatDoesNotAccept) {
    ScratchDir dir;
    std::string const path = dir.at("s");
    int const stuck = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(stuck, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
    ASSERT_EQ(::listen(stuck, 1), 0);
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {
        int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    ASSERT_LT(queued.size(), 64u) << "the queue never filled";
    auto look = std::async(std::launch::async, [&]() -> std::string {
        EventLoop loop;
        try {
            Ptr<SocketListener> l =
                new SocketListener(loop, SocketAddress::unixPath(path), SocketSettings{});
            return "taken over";
        } catch (Zel::SocketException const& e) {
            return e.text().str();
        }
    });
    bool const answered = look.wait_for(5s) == std::future_status::ready;
    if (!answered) {
        // Unblock the look so that the test can end.
        for (int i = 0; i < 256; ++i) {
            int const fd = ::accept4(stuck, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd >= 0)
                queued.push_back(fd);
            std::this_thread::sleep_for(1ms);
            if (look.wait_for(0s) == std::future_status::ready)
                break;
        }
    }
    std::string const outcome = look.get();
    EXPECT_TRUE(answered) << "the look waited for the stopped listener";
    EXPECT_EQ(outcome, "cannot listen on unix:" + path + ": another process listens there");
    for (int fd : queued)
        ::close(fd);
    ::close(stuck);
}

TEST(SocketListener, ATcpListenerTakesItsPortAgainAtOnce) {
    EventLoop loop;
    SocketAddress at = SocketAddress::parse("tcp:127.0.0.1:0");
    Ptr<SocketListener> l = new SocketListener(loop, at, SocketSettings{});
    // From here on the address holds the real port instead of 0, so that the second listener asks
    // for that same port.
    at = l->address();
    EXPECT_NE(at.port(), 0u);
    Ptr<SocketConnection> accepted;
    l->acceptHandlerIs([&](SocketConnection& c) { accepted = &c; });
    Ptr<SocketConnection> dialled = SocketConnection::connectTo(loop, at, SocketSettings{});
    ASSERT_TRUE(loop.runUntil(
        [&] {
            return accepted && accepted->demuxer()->handshakeReceived() && dialled->isOpen() &&
                   dialled->demuxer()->handshakeReceived();
        },
        5s));
    // The listening side closes first (with nothing unread, or the close
    // would reset the connection) and the other side then, so that the
    // listener's end of the connection lingers in TIME_WAIT on the port.
    accepted->close("restart");
    ASSERT_TRUE(loop.runUntil([&] { return dialled->isClosed(); }, 5s));
    EXPECT_EQ(dialled->closeReason(), "the peer closed the connection");
    // Released in a step of its own: in a plain assignment the new listener would be constructed
    // while the old one still held the port.
    l = nullptr;
    // An end in TIME_WAIT can make a plain bind to the port fail as already in use, so this
    // succeeds only if the listener allows the address to be reused.
    l = new SocketListener(loop, at, SocketSettings{});
    EXPECT_EQ(l->address(), at);
}

// Clients that lose their publisher together dial again at different times:
// each wait is drawn between half its step and the step.
TEST(SocketClient, WaitsAreDrawnBetweenHalfTheStepAndTheStep) {
    ScratchDir dir;
    EventLoop loop;
    SocketAddress const nowhere = SocketAddress::unixPath(dir.at("none"));
    std::vector<Ptr<SocketClient>> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(new SocketClient(loop, nowhere, SocketSettings{}, {40ms, 40ms}));
    ASSERT_TRUE(loop.runUntil(
        [&] {
            return std::all_of(clients.begin(), clients.end(),
                               [](auto const& c) { return c->dials() >= 1; });
        },
        5s));
    std::set<EventLoop::Clock::duration::rep> waits;
    for (auto const& c : clients) {
        EXPECT_EQ(c->delay(), 40ms);
        EXPECT_GE(c->wait(), 20ms);
        EXPECT_LE(c->wait(), 40ms);
        waits.insert(c->wait().count());
    }
    EXPECT_GT(waits.size(), 4u) << "the clients would dial again together";
}

TEST(SocketConnection, ADialThatFailsSaysWhereAndWhy) {
    ScratchDir dir;
    EventLoop loop;
    SocketAddress const nowhere = SocketAddress::unixPath(dir.at("none"));
    try {
        // For a Unix path with no file the failure is known at once, so it comes as an exception
        // from the call itself and the loop need not run.
        SocketConnection::connectTo(loop, nowhere, SocketSettings{});
        ADD_FAILURE();
    } catch (Zel::SocketException const& e) {
        EXPECT_EQ(e.text(),
                  "cannot connect to unix:" + dir.at("none") + ": No such file or directory");
        EXPECT_EQ(e.error(), ENOENT);
    }
    // The client meets the same error but does not throw: it keeps dialling, 1 to 4 ms apart, and
    // leaves the reason in lastLoss().
    Ptr<SocketClient> client = new SocketClient(loop, nowhere, SocketSettings{}, {1ms, 4ms});
    ASSERT_TRUE(loop.runUntil([&] { return client->dials() >= 3; }, 5s));
    EXPECT_NE(client->lastLoss().str().find("No such file or directory"), std::string::npos);
    EXPECT_EQ(client->connects(), 0u);
}

// A TCP listener whose queue is full drops each new dial's SYN without a
// word, as a partitioned path does. The client abandons such a dial after its
// connect timeout and dials again at once on its schedule, rather than
// waiting for the kernel's next try a second later; once the queue has room,
// the next dial gets through.
TEST(SocketClient, ADialNobodyAnswersIsAbandonedAfterTheConnectTimeoutAndMadeAgain) {
    int const full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    ASSERT_EQ(::getsockname(full, reinterpret_cast<sockaddr*>(&in), &len), 0);
    // The queue of a backlog of 0 holds one connection: this one.
    int const filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    SocketAddress const at =
        SocketAddress::parse("tcp:127.0.0.1:" + std::to_string(ntohs(in.sin_port)));

    EventLoop loop;
    SocketSettings s;
    s.connectTimeout = 100ms;
    Ptr<SocketClient> client = new SocketClient(loop, at, s, {20ms, 40ms});
    // The time spent waiting for an answer counts in the wait: each wait is
    // shorter than the timeout, so each next dial is due when the last is
    // given up.
    int losses = 0, dueAtOnce = 0;
    client->lossHandlerIs([&](Zel::String8 const&) {
        ++losses;
        dueAtOnce += client->watchDeadline() <= EventLoop::Clock::now();
    });
    // Without the limit the first dial would still wait for the kernel's
    // second SYN, a second after its first.
    ASSERT_TRUE(loop.runUntil([&] { return client->dials() >= 4; }, 5s));
    EXPECT_EQ(client->connects(), 0u);
    EXPECT_GE(losses, 3);
    EXPECT_EQ(dueAtOnce, losses);
    EXPECT_EQ(client->lastLoss(), "cannot connect to " + at.text() + ": no answer within 100 ms");
    EXPECT_FALSE(client->lastLossForGood());

    int const taken = ::accept4(full, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(taken, 0);
    EXPECT_TRUE(loop.runUntil([&] { return client->connects() == 1; }, 5s))
        << "no dial got through once the queue had room: " << client->lastLoss();
    client->stop();
    for (int fd : {taken, filler, full})
        ::close(fd);
}

// ---- Liveness

SocketSettings quickLiveness() {
    SocketSettings s;
    s.heartbeat = 40ms;
    s.peerTimeout = 300ms;
    return s;
}

// The heartbeat as it travels: entity #1, attribute 141, unsized, no payload.
Bytes const kHeartbeat = {0x06, 0x01, 0x01, 0x40, 0x8d, 0x01, 0x03};

TEST(Heartbeat, IsSevenBytesThatAReaderCountsAndAnOlderOneIgnores) {
    auto pair = Zel::MemoryConnection::pairIs();
    Ptr<Zel::NboAttrLog::Demuxer> a = new Zel::NboAttrLog::Demuxer(pair.a.out, "a", 0);
    Ptr<Zel::NboAttrLog::Demuxer> b = new Zel::NboAttrLog::Demuxer(pair.b.out, "b", 1);
    b->inputRun();
    pair.ab->clear();
    ASSERT_TRUE(a->heartbeatWrite());
    EXPECT_EQ(bytesOf(pair.ab->bytes()), kHeartbeat);
    std::uint64_t const dispatched = b->recordsDispatched();
    b->inputRun();
    EXPECT_EQ(b->heartbeatsReceived(), 1u);
    EXPECT_EQ(b->recordsDispatched(), dispatched) << "no batch of records for the application";
    EXPECT_EQ(b->recordsIgnored() + b->recordsRejected(), 0u);
    // A reader that does not know it: a record to the connection that its
    // connection-record handler (the orphan reader) ignores.
    Zel::NboAttrLog::MsgHeader const h = Zel::NboAttrLog::MsgHeader(
        EntityId::connection(), Zel::NboAttrLog::kAttrHeartbeat, true, 0, 0, false);
    EXPECT_EQ(recordBytes(h, {}), kHeartbeat);
    std::uint64_t handled = 0;
    b->connectionRecordHandlerIs([&](auto&, auto const&, auto&) { ++handled; });
    pair.ab->bytesAppend(recordBytes({EntityId::connection(), 142, true, 0, 0, false}, {}));
    b->inputRun();
    EXPECT_EQ(handled, 1u) << "another attribute of the connection still reaches the handler";
}

TEST_P(Sockets, IdleEndsStayOpenOnHeartbeatsThatNothingElseSees) {
    Ends ends(address(), quickLiveness());
    ASSERT_TRUE(ends.joined());
    auto& server = *ends.server->demuxer();
    auto& client = *ends.mirrorSide()->demuxer();
    std::uint64_t const dispatched = server.recordsDispatched() + client.recordsDispatched();
    ends.loop.runFor(800ms);  // more than twice the peer timeout, sending nothing
    EXPECT_TRUE(ends.server->isOpen());
    EXPECT_TRUE(ends.mirrorSide()->isOpen());
    EXPECT_TRUE(ends.serverLosses.empty() && ends.clientLosses.empty());
    EXPECT_GE(server.heartbeatsReceived(), 4u);
    EXPECT_GE(client.heartbeatsReceived(), 4u);
    EXPECT_EQ(server.recordsDispatched() + client.recordsDispatched(), dispatched);
    // A side that sends records sends no heartbeats meanwhile.
    Pair p("g", *ends.server, *ends.mirrorSide());
    std::uint64_t const beats = ends.server->heartbeatsSent();
    for (std::uint32_t v = 1; v <= 20; ++v) {
        p.source->levelIs(v);
        ends.loop.runFor(10ms);
    }
    EXPECT_LE(ends.server->heartbeatsSent() - beats, 1u);
    EXPECT_TRUE(ends.run([&] { return p.equal(); }));
}

// A peer that stops (here: one that sent its handshake and nothing more, as a
// process stopped by SIGSTOP) is dropped after the peer timeout; one that
// keeps sending heartbeats but reads nothing is dropped as well, once what
// waits for it has not moved for as long.
TEST_P(Sockets, ASilentPeerAndOneThatReadsNothingAreDropped) {
    SocketSettings s = quickLiveness();
    s.peerTimeout = 500ms;
    s.kernelBufferBytes = 4096;
    s.outBufferBytes = 8192;
    EventLoop loop;
    s.localName = Zel::Name("publisher");
    Ptr<SocketListener> l = new SocketListener(loop, address(), s);
    std::vector<Ptr<SocketConnection>> lost;
    std::vector<Ptr<Gadget>> gadgets;
    l->acceptHandlerIs([&](SocketConnection& c) {
        Ptr<Gadget> g = new Gadget("g");
        gadgets.push_back(g);
        bind(g, c.out())->doThis();
    });
    l->lossHandlerIs([&](SocketConnection& c, Zel::String8 const&) { lost.push_back(&c); });

    int const silent = rawConnect(l->address());
    ASSERT_GE(silent, 0);
    rawSend(silent, handshakeBytes());
    auto const t0 = EventLoop::Clock::now();
    ASSERT_TRUE(loop.runUntil([&] { return lost.size() == 1; }, 5s));
    EXPECT_GE(EventLoop::Clock::now() - t0, 500ms);
    EXPECT_EQ(lost[0]->closeReason(), "nothing received from the peer for 500 ms");
    EXPECT_TRUE(lost[0]->closedForSilence());
    ::close(silent);

    int const deaf = rawConnect(l->address());
    ASSERT_GE(deaf, 0);
    rawSend(deaf, handshakeBytes());
    ASSERT_TRUE(loop.runUntil([&] { return gadgets.size() == 2; }, 5s));
    gadgets.back()->labelIs(text(200 * 1024, 'd'));  // far more than the buffers hold
    for (int i = 0; i < 100 && lost.size() == 1; ++i) {
        rawSend(deaf, kHeartbeat);
        loop.runFor(20ms);
    }
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_EQ(lost[1]->closeReason(), "the peer has read nothing of what waits for it for 500 ms");
    ::close(deaf);
}

TEST(SocketSettings, AHeartbeatMustBeShorterThanThePeerTimeout) {
    SocketSettings s;
    s.heartbeat = 5s;
    EXPECT_THROW(s.check(), Zel::RangeException);
    s.peerTimeout = 0ms;  // no timeout: any heartbeat
    EXPECT_NO_THROW(s.check());
}

// ---- Who may use a Unix socket

TEST(SocketListener, AUnixSocketIsTheOwnersAloneUnlessToldAndChecksItsPeers) {
    ScratchDir dir;
    EventLoop loop;
    SocketAddress const at = SocketAddress::unixPath(dir.at("s"));
    auto modeOf = [&] {
        struct stat st {};
        EXPECT_EQ(::lstat(dir.at("s").c_str(), &st), 0);
        return st;
    };
    ::umask(0022);
    {
        Ptr<SocketListener> l = new SocketListener(loop, at, SocketSettings{});
        EXPECT_EQ(modeOf().st_mode & 07777, 0600u) << "whatever the umask";
    }
    SocketSettings s;
    s.unixAccess.mode = 0660;
    s.unixAccess.group = ::getgid() + 1;
    s.unixAccess.uids = {::getuid() + 1};  // not this process
    Ptr<SocketListener> l = new SocketListener(loop, at, s);
    EXPECT_EQ(modeOf().st_mode & 07777, 0660u);
    EXPECT_EQ(modeOf().st_gid, ::getgid() + 1);
    std::vector<std::string> refusals;
    l->refusalHandlerIs(
        [&](Zel::String8 const&, Zel::String8 const& why) { refusals.push_back(why.str()); });
    std::size_t opened = 0;
    l->acceptHandlerIs([&](SocketConnection&) { ++opened; });
    Ptr<SocketConnection> refused = SocketConnection::connectTo(loop, at, SocketSettings{});
    ASSERT_TRUE(loop.runUntil([&] { return refused->isClosed(); }, 5s));
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find(Zel::format("uid %u gid %u pid %d", ::getuid(), ::getgid(),
                                           static_cast<int>(::getpid()))
                                   .str()),
              std::string::npos)
        << refusals[0];
    EXPECT_EQ(opened, 0u);
    EXPECT_EQ(refused->bytesReceived(), 0u) << "nothing reached the refused peer";
    l = nullptr;

    s.unixAccess.gids = {::getgid()};  // its group is allowed
    l = new SocketListener(loop, at, s);
    l->acceptHandlerIs([&](SocketConnection&) { ++opened; });
    Ptr<SocketConnection> allowed = SocketConnection::connectTo(loop, at, SocketSettings{});
    EXPECT_TRUE(loop.runUntil(
        [&] { return opened == 1 && allowed->isOpen() && allowed->demuxer()->handshakeReceived(); },
        5s));
}

// A stream whose opening fails for good, as a refused certificate does.
class RefusingStreams : public Zel::ByteStreamFactory {
public:
    std::unique_ptr<Zel::ByteStream> make(int fd, SocketAddress const& a,
                                          bool accepting) const override {
        struct Refusing : Zel::ByteStream {
            std::unique_ptr<Zel::ByteStream> plain;
            Result start() override { return Result::failure("refused", true); }
            Result read(std::span<std::uint8_t> b) override { return plain->read(b); }
            Result write(std::span<std::uint8_t const> b) override { return plain->write(b); }
            void shutdown() noexcept override { plain->shutdown(); }
            int fd() const noexcept override { return plain->fd(); }
            short events(bool r, bool w) const noexcept override { return plain->events(r, w); }
            bool ready(short e, bool w) const noexcept override { return plain->ready(e, w); }
        };
        auto s = std::make_unique<Refusing>();
        s->plain = Zel::plainStreamFactory().make(fd, a, accepting);
        return s;
    }
};

TEST_P(Sockets, AClientGivesUpOnWhatDiallingAgainCannotMend) {
    EventLoop loop;
    Ptr<SocketListener> l = new SocketListener(loop, address(), SocketSettings{});
    SocketSettings s;
    s.streams = std::make_shared<RefusingStreams>();
    Ptr<SocketClient> client = new SocketClient(loop, l->address(), s, {1ms, 4ms, 3});
    ASSERT_TRUE(loop.runUntil([&] { return client->hasGivenUp(); }, 5s));
    EXPECT_EQ(client->dials(), 3u);
    EXPECT_TRUE(client->lastLossForGood());
    EXPECT_EQ(client->lastLoss(),
              "the stream to " + l->address().text() + " did not open: refused");
    loop.runFor(50ms);
    EXPECT_EQ(client->dials(), 3u) << "no dial after giving up";

    // Nothing listening yet is a failure that may mend: dialled on.
    Ptr<SocketClient> patient = new SocketClient(loop, SocketAddress::unixPath(dir.at("none")),
                                                 SocketSettings{}, {1ms, 4ms, 3});
    ASSERT_TRUE(loop.runUntil([&] { return patient->dials() >= 6; }, 5s));
    EXPECT_FALSE(patient->hasGivenUp());
}

}  // namespace
