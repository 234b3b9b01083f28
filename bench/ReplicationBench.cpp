// Replication of the 1 000-switch inventory of bench/peers/PeerInventory.h
// between two processes over a Unix-domain socket: this process publishes, a
// mirror (this binary started afresh as a child, bench/peers/PeerProcess.h)
// holds the copy. Next to the peer baselines of bench/peers under the same
// case names (scripts/peer-ratios.py).
//
// The publisher listens on a socket in a scratch folder (SocketListener, read-
// only role: the mirror cannot write back); the mirror dials it
// (SocketConnection::connectTo) and mounts what arrives through the orphan
// reader. The socket pair of the harness carries only the benchmark's own
// reports and commands. Times are wall-clock, measured by the publisher until
// the mirror's report that it holds what was sent:
//
//   replication/fullResync/unix/zel: a new mirror per iteration, connected
//     and through its handshake before the time starts. The publisher binds
//     its tree's agents on the connection and announces the root; the time
//     runs until the mirror holds the whole tree. Completion is told as
//     `publish` tells it: once every flow-out of the connection is written the
//     root's agent sends the sync mode "synced"; records arrive in order, so
//     when the mirror's root has it, everything before it was applied. The
//     mirror answers with its entity count, its memory and (untimed) a hash of
//     its tree's JSON form, which must be the publisher's.
//     Counters: bytes (the records of the full send, "synced" included),
//     entities,
//     mirror_rss_kb (VmRSS holding the tree), mirror_peak_kb (VmHWM),
//     publisher_rss_kb (VmRSS of this process holding its tree with the
//     connection's agents bound), connect_ms (the mirror's dial and handshake,
//     not in the time), mirror_cpu_ms (the mirror's CPU time until it held the
//     tree; the publisher's is cpu_time).
//   replication/fullResyncEveryAttribute/unix/zel: the same, of the tree with
//     no attribute left at its default (peers::everyAttributeSet).
//   replication/fullResync/{tcp,tls}/zel, replication/changesPerSecond/
//     {tcp,tls}/zel: the same over TCP loopback, plain and with mutual TLS 1.3
//     (certificates made with the openssl command in the scratch folder);
//     scripts/tls-ratios.py prints tls over tcp.
//   replication/changesPerSecond/unix/zel: one mirror, synced first; each
//     iteration is kChanges changes: switch k % 1000 flips `managed` through
//     its typed mutator, which writes the record. When the output lacks room
//     the publisher runs the loop until it has some, as a writer blocks on a
//     full socket, so that every change is its own record (none merged in a
//     flow-out) and the mirror applies exactly kChanges records. The mirror is
//     told the count beforehand and answers once its demultiplexer has applied
//     that many (a rejected record is not applied: it never reaches the
//     count). items_per_second is changes per second; counters
//     bytes_per_change (bytes written on the socket per change) and
//     mirror_cpu_ns_per_change (the mirror's CPU time per change applied; the
//     publisher's is cpu_time over the changes). After the last iteration the
//     mirror's tree must hash as the publisher's.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PeerBench.h"
#include "PeerInventory.h"
#include "PeerProcess.h"
#include "runtime/attrlog/FanOut.h"
#include "runtime/attrlog/Orphans.h"
#include "runtime/attrlog/SocketListener.h"
#include "runtime/attrlog/StreamAdapter.h"
#include "tools/Replica.h"
#include "tools/TlsStream.h"

namespace {

using namespace std::chrono_literals;
using peers::PeerError;
using peers::Report;
using Zel::Ptr;

constexpr int kChanges = 100000;  // as the protobuf deltas
constexpr std::chrono::milliseconds kPatience = 60s;

// Commands of the control socket, publisher to mirror: a count of changes to
// wait for, or kHashCommand for the hash of the mirror's tree.
constexpr std::uint64_t kHashCommand = 0;

// The publisher's tree, built on first use and kept until the process ends.
Inventory::PcieSwitchDir& tree() {
    static auto* const dir =
        new Ptr<Inventory::PcieSwitchDir>(peers::generatedTree(peers::kInventoryShape));
    return **dir;
}

// The same shape with no attribute left at its default (peers::everyAttributeSet).
Inventory::PcieSwitchDir& fullTree() {
    static auto* const dir = [] {
        auto* d = new Ptr<Inventory::PcieSwitchDir>(peers::generatedTree(peers::kInventoryShape));
        peers::everyAttributeSet(**d);
        return d;
    }();
    return **dir;
}

std::uint64_t treeHash(Ptr<Zel::Entity> const& root) {
    return std::hash<std::string>()(PcieInventory::inventoryJson({root}));
}

// CPU time of this thread.
std::uint64_t cpuNs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(t.tv_nsec);
}

// Rounds of the loop until done(); PeerError naming what was awaited when that
// takes longer than kPatience.
void await(Zel::EventLoop& loop, std::function<bool()> const& done, char const* what) {
    if (!loop.runUntil(done, kPatience))
        throw PeerError(std::string("no ") + what + " within 60 s");
}

// A descriptor watched for input on the loop, so that waiting for the peer's
// report serves the connection meanwhile.
class Readable : public Zel::EventLoop::Watch {
public:
    explicit Readable(int fd) : fd_(fd) {}
    bool ready = false;
    int watchFd() const override { return ready ? -1 : fd_; }
    short watchEvents() const override { return POLLIN; }
    void watchReady(short) override { ready = true; }

private:
    int fd_;
};

// The transports of the cases.
enum class Transport { unix, tcp, tls };

// The TLS files of a scratch folder: a CA, and a certificate of each side.
void makeCertificates(std::string const& dir) {
    std::ofstream(dir + "/publisher.ext") << "subjectAltName=IP:127.0.0.1\n";
    std::string const key =
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=";
    std::string const sign =
        " && openssl x509 -req -CA ca.pem -CAkey ca.key -CAcreateserial -days 2";
    std::string const cmd = "cd '" + dir + "' && (" + key +
                            "ca -x509 -days 2 -keyout ca.key -out ca.pem && " + key +
                            "publisher -keyout publisher.key -out publisher.csr" + sign +
                            " -in publisher.csr -extfile publisher.ext -out publisher.pem && " +
                            key + "mirror -keyout mirror.key -out mirror.csr" + sign +
                            " -in mirror.csr -out mirror.pem) >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
        throw PeerError("the openssl command cannot make the certificates");
}

// Settings of one side for the transport; dir holds the TLS files.
Zel::SocketSettings sideSettings(Transport t, std::string const& dir, bool listening) {
    Zel::SocketSettings s;
    if (t == Transport::tls) {
        std::string const own = dir + (listening ? "/publisher" : "/mirror");
        s.streams =
            Zel::TlsStreamFactory::make({own + ".pem", own + ".key", dir + "/ca.pem", ""},
                                        listening ? Zel::TlsRole::server : Zel::TlsRole::client);
    }
    return s;
}

// A listener in a scratch folder, for the mirrors of one case.
class Publisher {
public:
    explicit Publisher(Transport t = Transport::unix) : dir_(scratchDir()) {
        if (t == Transport::tls)
            makeCertificates(dir_);
        Zel::SocketSettings s = sideSettings(t, dir_, true);
        s.localName = Zel::Name("publisher");
        s.role = Zel::NboAttrLog::Demuxer::Role::readOnly;
        Zel::SocketAddress const at = t == Transport::unix ? Zel::SocketAddress::unixPath(path())
                                      : t == Transport::tcp
                                          ? Zel::SocketAddress::parse("tcp:127.0.0.1:0")
                                          : Zel::SocketAddress::parse("tls:127.0.0.1:0");
        listener_ = new Zel::SocketListener(loop, at, s);
        listener_->acceptHandlerIs([this](Zel::SocketConnection& c) { accepted = &c; });
    }
    // Where a mirror dials, and the folder of the TLS files.
    std::string address() const { return listener_->address().text().str(); }
    std::string const& dir() const { return dir_; }
    ~Publisher() {
        listener_ = nullptr;
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Publisher(Publisher const&) = delete;
    Publisher& operator=(Publisher const&) = delete;

    std::string path() const { return dir_ + "/publisher.sock"; }

    Zel::EventLoop loop;
    Ptr<Zel::SocketConnection> accepted;

private:
    static std::string scratchDir() {
        char tmpl[] = "/tmp/zel-replication-XXXXXX";
        if (!::mkdtemp(tmpl))
            throw PeerError("mkdtemp failed");
        return tmpl;
    }
    std::string dir_;
    Ptr<Zel::SocketListener> listener_;
};

// One mirror: started, connected and through its handshake on construction;
// the publisher's agents leave the connection on destruction, then the mirror
// is told to end.
class Session {
public:
    explicit Session(Publisher& pub)
        : pub_(pub), peer_(peers::spawnPeer({"zel-mirror", pub.address(), pub.dir()})) {
        control_ = new Readable(peer_.fd());
        pub_.loop.watchIs(control_.ptr());
        pub_.accepted = nullptr;
        // The mirror reports once its handshake is through, or ends at once.
        await(
            pub_.loop, [&] { return control_->ready; }, "report of the mirror");
        control_->ready = false;
        connectNs = peers::receiveReport(peer_.fd()).nanos;
        await(
            pub_.loop,
            [&] {
                return pub_.accepted && pub_.accepted->isOpen() &&
                       pub_.accepted->demuxer()->handshakeReceived();
            },
            "mirror connection");
        conn_ = pub_.accepted;
    }
    ~Session() {
        for (auto const& root : roots_) {
            if (auto sa = root->zelNboAttrLogSa(Ptr<Zel::NboAttrLog::Out const>(conn_->out())))
                sa->doRemountSelf(nullptr);
        }
        conn_->close("the benchmark is done");
        pub_.loop.watchDel(control_.ptr());
    }
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    Zel::SocketConnection& connection() const { return *conn_; }
    Zel::SocketOut& out() const { return *conn_->out(); }

    // Binds root's agents on the connection and announces it.
    void publish(Ptr<Zel::Entity> const& root) {
        auto sa =
            root->zelNboAttrLogSaIs(Zel::StreamAdapter::kNotifyFlag, 0, conn_->out(), nullptr);
        roots_.push_back(root);
        sa->doSerializeOrphan();
    }
    // Publishes root, runs the loop until every flow-out is written, then
    // says that the full send is out; returns the bytes written.
    std::uint64_t sync(Ptr<Zel::Entity> const& root) {
        std::uint64_t const before = out().bytesWritten();
        publish(root);
        await(
            pub_.loop,
            [&] {
                return !live() ||
                       (conn_->demuxer()->flowOutsScheduled() == 0 && out().hasSufficientBuffer());
            },
            "end of the flush");
        check();
        root->zelNboAttrLogSa(Ptr<Zel::NboAttrLog::Out const>(conn_->out()))
            ->sendSyncMode(Zel::StreamAdapter::syncModeSynced);
        return out().bytesWritten() - before;
    }
    // Makes room for the next record: runs the loop while the output has none.
    void room() {
        while (!out().hasSufficientBuffer()) {
            check();
            if (!conn_->flush())
                pub_.loop.runOnce(100ms);
        }
    }
    void command(std::uint64_t c) { peers::writeAll(peer_.fd(), &c, sizeof c); }
    void signal(int sig) const { ::kill(peer_.pid(), sig); }
    // The mirror's next report, the connection served while it comes.
    Report report() {
        await(
            pub_.loop, [&] { return control_->ready || !live(); }, "report of the mirror");
        check();
        control_->ready = false;
        return peers::receiveReport(peer_.fd());
    }

    std::uint64_t connectNs = 0;

private:
    bool live() const { return conn_->isOpen(); }
    void check() const {
        if (!live())
            throw PeerError("the connection to the mirror closed: " + conn_->closeReason().str());
    }

    Publisher& pub_;
    peers::Peer peer_;
    Ptr<Readable> control_;
    Ptr<Zel::SocketConnection> conn_;
    std::vector<Ptr<Zel::Entity>> roots_;
};

void fullResyncZel(benchmark::State& state, Transport transport,
                   Inventory::PcieSwitchDir& (*treeOf)() = tree) {
    Ptr<Inventory::PcieSwitchDir> const dir(&treeOf());
    std::size_t const entities = peers::entityCount(*dir);
    std::size_t const managed = peers::managedCount(*dir);
    std::uint64_t const hash = treeHash(dir);
    Publisher pub(transport);
    std::uint64_t bytes = 0;
    Report mirror;
    std::int64_t publisherKb = 0;
    double connectMs = 0;
    std::uint64_t mirrorCpuNs = 0;
    for (auto _ : state) {
        Session s(pub);
        std::uint64_t const t0 = peers::nowNs();
        bytes = s.sync(dir);
        Report const synced = s.report();
        state.SetIterationTime(static_cast<double>(peers::nowNs() - t0) * 1e-9);
        if (synced.count != entities || synced.check != managed) {
            state.SkipWithError("the mirror's tree differs from the publisher's");
            break;
        }
        mirrorCpuNs += synced.nanos;
        mirror = s.report();
        publisherKb = peers::statusKb("VmRSS");
        connectMs = static_cast<double>(s.connectNs) * 1e-6;
        s.command(kHashCommand);
        if (s.report().check != hash) {
            state.SkipWithError("the mirror's tree prints otherwise than the publisher's");
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    state.counters["entities"] = static_cast<double>(entities);
    state.counters["mirror_rss_kb"] = static_cast<double>(mirror.rssKb);
    state.counters["mirror_peak_kb"] = static_cast<double>(mirror.peakKb);
    state.counters["publisher_rss_kb"] = static_cast<double>(publisherKb);
    state.counters["connect_ms"] = connectMs;
    state.counters["mirror_cpu_ms"] =
        state.iterations() > 0
            ? static_cast<double>(mirrorCpuNs) * 1e-6 / static_cast<double>(state.iterations())
            : 0.0;
}

void changesZel(benchmark::State& state, Transport transport) {
    Ptr<Inventory::PcieSwitchDir> const dir(&tree());
    std::vector<Ptr<Inventory::PcieSwitch>> switches;
    for (auto it = dir->pcieSwitchIterator(); it; ++it)
        switches.emplace_back(&*it);
    Publisher pub(transport);
    Session s(pub);
    s.sync(dir);
    if (s.report().count != peers::entityCount(*dir))
        throw PeerError("the mirror's tree lacks entities");
    s.report();  // its memory

    std::size_t next = 0;
    std::uint64_t bytes = 0;
    std::uint64_t mirrorCpuNs = 0;
    for (auto _ : state) {
        std::uint64_t const before = s.out().bytesWritten();
        std::uint64_t const t0 = peers::nowNs();
        s.command(kChanges);
        for (int i = 0; i < kChanges; ++i) {
            s.room();
            Inventory::PcieSwitch& sw = *switches[next++ % switches.size()];
            sw.managedIs(!sw.managed());
        }
        Report const r = s.report();
        state.SetIterationTime(static_cast<double>(peers::nowNs() - t0) * 1e-9);
        bytes += s.out().bytesWritten() - before;
        mirrorCpuNs += r.nanos;
        if (r.count != static_cast<std::uint64_t>(kChanges) ||
            r.check != peers::managedCount(*dir)) {
            state.SkipWithError("the mirror did not apply every change");
            break;
        }
    }
    s.command(kHashCommand);
    if (s.report().check != treeHash(dir))
        state.SkipWithError("the mirror's tree prints otherwise than the publisher's");
    std::int64_t const changes = state.iterations() * kChanges;
    state.SetItemsProcessed(changes);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["bytes_per_change"] =
        changes > 0 ? static_cast<double>(bytes) / static_cast<double>(changes) : 0.0;
    state.counters["mirror_cpu_ns_per_change"] =
        changes > 0 ? static_cast<double>(mirrorCpuNs) / static_cast<double>(changes) : 0.0;
}

// CPU time of this process (the publisher's loop is its only thread).
std::uint64_t processCpuNs() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(t.tv_nsec);
}

// Pins this process to the core it runs on while alive, and lets it go after:
// the mirrors, started before, keep every core.
class OneCore {
public:
    OneCore() {
        ::sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(::sched_getcpu(), &one);
        ::sched_setaffinity(0, sizeof one, &one);
    }
    ~OneCore() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
    OneCore(OneCore const&) = delete;
    OneCore& operator=(OneCore const&) = delete;

private:
    cpu_set_t saved_{};
};

// Runs the fan-out's round before every wait of the loop, as publish runs it
// after each: the log is copied to the outputs in step, outputs join and
// leave.
class FanOutRounds : public Zel::EventLoop::Watch {
public:
    explicit FanOutRounds(Zel::NboAttrLog::FanOut& fan) : fan_(fan) {}
    int watchFd() const override { return -1; }
    short watchEvents() const override { return 0; }
    void watchReady(short) override {}
    void watchPrepare() override { fan_.run(1); }

private:
    Zel::NboAttrLog::FanOut& fan_;
};

// The peak RSS from now on (VmHWM) starts again from the RSS now.
void peakRssRestart() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// K mirrors served through one fan-out (as publish serves them): their full
// sends at once, then the churn. stopped: the first mirror is stopped
// (SIGSTOP) once it holds the tree, and woken after the churn.
struct FanoutRun {
    std::int64_t baseKb = 0;        // VmRSS with the tree, no mirror
    std::int64_t syncKb = 0;        // VmRSS once every mirror is in step
    std::int64_t peakKb = 0;        // VmHWM over the full sends
    std::int64_t rssKb = 0;         // VmRSS after the churn
    std::uint64_t cpuNs = 0;        // this process's CPU over the changes
    std::uint64_t leaves = 0;       // outputs that left the shared path
    std::uint64_t mirrorCpuNs = 0;  // the running mirrors' CPU over the changes, summed
    double unbindMs = 0;
    bool applied = true;
};

void fanoutRun(benchmark::State& state, Inventory::PcieSwitchDir& dir, std::size_t mirrors,
               bool stopped, bool churn, FanoutRun& run) {
    Ptr<Inventory::PcieSwitchDir> const root(&dir);
    std::vector<Ptr<Inventory::PcieSwitch>> switches;
    for (auto it = dir.pcieSwitchIterator(); it; ++it)
        switches.emplace_back(&*it);
    Ptr<Zel::NboAttrLog::FanOut> fan =
        new Zel::NboAttrLog::FanOut({Ptr<Zel::Entity>(root)}, Zel::NboAttrLog::Settings{});
    run.baseKb = peers::statusKb("VmRSS");
    Publisher pub;
    Ptr<FanOutRounds> rounds = new FanOutRounds(*fan);
    pub.loop.watchIs(rounds.ptr());
    std::vector<std::unique_ptr<Session>> sessions;
    for (std::size_t i = 0; i < mirrors; ++i)
        sessions.push_back(std::make_unique<Session>(pub));
    OneCore pinned;
    peakRssRestart();
    for (auto& s : sessions)
        fan->outIs(s->connection().out());
    auto const inStep = [&](Session const& s) {
        return fan->phase(&s.out()) == Zel::NboAttrLog::FanOut::Phase::inStep;
    };
    await(
        pub.loop,
        [&] {
            return std::all_of(sessions.begin(), sessions.end(),
                               [&](auto& s) { return inStep(*s); });
        },
        "end of the full sends");
    run.peakKb = peers::statusKb("VmHWM");
    for (auto& s : sessions) {
        if (s->report().count != peers::entityCount(dir))
            throw PeerError("a mirror's tree lacks entities");
        s->report();  // its memory
    }
    run.syncKb = peers::statusKb("VmRSS");
    if (stopped)
        sessions.front()->signal(SIGSTOP);
    std::size_t const first = stopped ? 1 : 0;
    // Every change finds the log's copies of every running mirror within
    // the bytes an output buffer holds, as a writer waits on a full socket
    // (looked at every kRoomEvery changes: some 10 KiB of records).
    constexpr int kRoomEvery = 1024;
    auto const room = [&] {
        auto const behind = [&] {
            for (std::size_t i = first; i < sessions.size(); ++i) {
                if (fan->lagBytes(&sessions[i]->out()) > 256 * 1024 ||
                    !sessions[i]->out().hasSufficientBuffer())
                    return true;
            }
            return false;
        };
        while (behind())
            pub.loop.runOnce(100ms);
    };
    std::size_t next = 0;
    for (auto _ : state) {
        if (!churn) {
            state.SetIterationTime(1e-9);
            continue;
        }
        std::uint64_t const t0 = peers::nowNs();
        std::uint64_t const c0 = processCpuNs();
        for (std::size_t i = first; i < sessions.size(); ++i)
            sessions[i]->command(kChanges);
        for (int i = 0; i < kChanges; ++i) {
            if (i % kRoomEvery == 0)
                room();
            Inventory::PcieSwitch& sw = *switches[next++ % switches.size()];
            sw.managedIs(!sw.managed());
        }
        for (std::size_t i = first; i < sessions.size(); ++i) {
            Report const r = sessions[i]->report();
            run.applied = run.applied && r.count == static_cast<std::uint64_t>(kChanges);
            run.mirrorCpuNs += r.nanos;
        }
        run.cpuNs += processCpuNs() - c0;
        state.SetIterationTime(static_cast<double>(peers::nowNs() - t0) * 1e-9);
        if (!run.applied) {
            state.SkipWithError("a mirror did not apply every change");
            break;
        }
    }
    // In step, as a publisher stays between changes: output buffers that
    // a full send or a burst filled are given back after half a second.
    pub.loop.runFor(700ms);
    pub.loop.runOnce(0ms);  // a round after the half second, which gives them back
    run.rssKb = peers::statusKb("VmRSS");
    run.leaves = fan->leaves();
    if (stopped)
        sessions.front()->signal(SIGCONT);
    std::uint64_t const u0 = peers::nowNs();
    for (auto& s : sessions)
        fan->outDel(&s->out());
    sessions.clear();
    run.unbindMs = static_cast<double>(peers::nowNs() - u0) * 1e-6;
    pub.loop.watchDel(rounds.ptr());
}

// replication/fanout/unix/zel/mirrors:K: K mirrors served as publish serves
// them (one fan-out: every change encoded once), each synced first, then the
// churn of changesPerSecond: every change must find the copies of every
// mirror within an output buffer's bytes (256 KiB), so the time runs until
// the slowest mirror has applied the last. The publisher runs on one core
// (the mirrors on any). items_per_second is changes per second; counters
// publisher_cpu_ns_per_change (this process's CPU time over the changes),
// publisher_rss_kb (VmRSS with every mirror in step, after the changes),
// publisher_base_kb (VmRSS with the tree and no mirror),
// publisher_peak_sync_kb (VmHWM over the K full sends), unbind_ms (the time
// to let all K mirrors go), leaves (mirrors that fell behind the log),
// mirrors_cpu_ns_per_change (the CPU time of all running mirrors together
// per change).
// replication/fanout/unix/zel/stopped:K: the same with the first mirror
// stopped (SIGSTOP) once in step: the others' rate and the publisher's RSS
// next to mirrors:K.
void fanoutZel(benchmark::State& state, bool stopped) {
    FanoutRun run;
    fanoutRun(state, tree(), static_cast<std::size_t>(state.range(0)), stopped, true, run);
    std::int64_t const changes = state.iterations() * kChanges;
    state.SetItemsProcessed(changes);
    state.counters["publisher_cpu_ns_per_change"] =
        changes > 0 ? static_cast<double>(run.cpuNs) / static_cast<double>(changes) : 0.0;
    state.counters["publisher_base_kb"] = static_cast<double>(run.baseKb);
    state.counters["publisher_rss_kb"] = static_cast<double>(run.rssKb);
    state.counters["publisher_peak_sync_kb"] = static_cast<double>(run.peakKb);
    state.counters["unbind_ms"] = run.unbindMs;
    state.counters["leaves"] = static_cast<double>(run.leaves);
    // What the machine spends on the mirrors' side for each change: all
    // running mirrors together, so that the changes/s of many mirrors can be
    // read against the cores they share.
    state.counters["mirrors_cpu_ns_per_change"] =
        changes > 0 ? static_cast<double>(run.mirrorCpuNs) / static_cast<double>(changes) : 0.0;
}

// replication/fanout/resync/unix/zel/mirrors:K: K mirrors resync a tree of
// 10 000 switches at once. Counters publisher_base_kb (VmRSS with that tree,
// no mirror), publisher_peak_kb (VmHWM from the first bind until every
// mirror is in step), publisher_rss_kb (VmRSS then); the time is nothing.
void fanoutResyncZel(benchmark::State& state) {
    static auto* const big = new Ptr<Inventory::PcieSwitchDir>([] {
        testing_support::InventoryShape shape = peers::kInventoryShape;
        shape.switches = 10000;
        return peers::generatedTree(shape);
    }());
    FanoutRun run;
    fanoutRun(state, **big, static_cast<std::size_t>(state.range(0)), false, false, run);
    state.counters["publisher_base_kb"] = static_cast<double>(run.baseKb);
    state.counters["publisher_peak_kb"] = static_cast<double>(run.peakKb);
    state.counters["publisher_rss_kb"] = static_cast<double>(run.syncKb);
}

// ---- the mirror

// Dials the publisher at args[0] (its TLS files in args[1]) and reports once
// its handshake is through
// (nanos: the time that took); then reports its entity count (count) and
// switches managed (check) once its root's agent is in sync mode "synced",
// and its memory.
// Then, for each command: a count of records to apply, answered once they are
// applied (count: applied, check: switches managed, nanos: the CPU time it
// took), or kHashCommand, answered with the hash of its tree (check). The
// report of the full sync carries its CPU time too.
int zelMirror(int fd, std::vector<std::string> const& args) {
    std::int64_t const base = peers::statusKb("VmRSS");
    Zel::EventLoop loop;
    Ptr<Inventory::PcieSwitchDir> dir;
    Zel::SocketAddress const at = Zel::SocketAddress::parse(args.at(0));
    Transport const t =
        at.kind() == Zel::SocketAddress::Kind::tls ? Transport::tls : Transport::unix;
    Zel::SocketSettings settings = sideSettings(t, args.at(1), false);
    settings.localName = Zel::Name("mirror");
    std::uint64_t const t0 = peers::nowNs();
    Ptr<Zel::SocketConnection> conn = Zel::SocketConnection::connectTo(loop, at, settings);
    conn->openHandlerIs([&](Zel::SocketConnection& c) {
        Zel::NboAttrLog::orphanReaderIs(
            *c.demuxer(),
            {[&](Zel::ZelType const*, Zel::Name const&) -> Ptr<Zel::Entity> { return nullptr; },
             [&](Ptr<Zel::Entity> const& root) {
                 if (!dir)
                     dir = Zel::dynamicPtrCast<Inventory::PcieSwitchDir>(root);
             },
             {},
             {}});
    });
    auto live = [&] { return !conn->isClosed(); };
    auto wait = [&](std::function<bool()> const& done, char const* what) {
        await(
            loop, [&] { return done() || !live(); }, what);
        if (!live())
            throw PeerError("the connection to the publisher closed: " + conn->closeReason().str());
    };
    wait([&] { return conn->isOpen() && conn->demuxer()->handshakeReceived(); }, "handshake");
    Report ready;
    ready.nanos = peers::nowNs() - t0;
    peers::sendReport(fd, ready);

    std::uint64_t const cpu = cpuNs();
    wait(
        [&] {
            auto sa =
                dir ? dir->zelNboAttrLogSa(Ptr<Zel::NboAttrLog::Out const>(conn->out())) : nullptr;
            return sa && sa->syncMode() == Zel::StreamAdapter::syncModeSynced;
        },
        "full sync");
    Report done;
    done.nanos = cpuNs() - cpu;
    done.count = peers::entityCount(*dir);
    done.check = peers::managedCount(*dir);
    peers::sendReport(fd, done);
    peers::sendReport(fd, peers::memoryReport(base));

    Zel::NboAttrLog::Demuxer& demuxer = *conn->demuxer();
    for (std::uint64_t command = 0; peers::readAll(fd, &command, sizeof command);) {
        Report r;
        if (command == kHashCommand) {
            r.check = treeHash(dir);
        } else {
            std::uint64_t const applied = demuxer.recordsDispatched();
            std::uint64_t const started = cpuNs();
            wait([&] { return demuxer.recordsDispatched() - applied >= command; }, "changes");
            r.nanos = cpuNs() - started;
            r.count = demuxer.recordsDispatched() - applied;
            r.check = peers::managedCount(*dir);
        }
        peers::sendReport(fd, r);
    }
    return 0;
}

void addCases() {
    auto const add = peers::addCase;
    struct Named {
        char const* name;
        Transport transport;
    };
    for (Named const n : {Named{"unix", Transport::unix}, Named{"tcp", Transport::tcp},
                          Named{"tls", Transport::tls}}) {
        Transport const t = n.transport;
        add(std::string("replication/fullResync/") + n.name + "/zel",
            [t](benchmark::State& s) { fullResyncZel(s, t); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        add(std::string("replication/changesPerSecond/") + n.name + "/zel",
            [t](benchmark::State& s) { changesZel(s, t); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    add("replication/fullResyncEveryAttribute/unix/zel",
        [](benchmark::State& s) { fullResyncZel(s, Transport::unix, fullTree); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    add("replication/fanout/unix/zel", [](benchmark::State& s) { fanoutZel(s, false); })
        ->ArgName("mirrors")
        ->Arg(1)
        ->Arg(16)
        ->Arg(64)
        ->Iterations(10)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    add("replication/fanout/unix/zel", [](benchmark::State& s) { fanoutZel(s, true); })
        ->ArgName("stopped")
        ->Arg(16)
        ->Iterations(10)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    add("replication/fanout/resync/unix/zel", fanoutResyncZel)
        ->ArgName("mirrors")
        ->Arg(8)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    if (peers::isPeer(argc, argv))
        return peers::runPeer(argc, argv, {{"zel-mirror", zelMirror}});
    addCases();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
