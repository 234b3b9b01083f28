#include "tools/Publish.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <unordered_map>

#include "runtime/EntityRef.h"
#include "runtime/attrlog/FanOut.h"
#include "runtime/attrlog/LogFile.h"
#include "runtime/attrlog/Memory.h"
#include "runtime/attrlog/Orphans.h"
#include "runtime/attrlog/SocketListener.h"
#include "runtime/attrlog/StreamAdapter.h"
#include "tools/Files.h"
#include "tools/InventoryJson.h"
#include "tools/Log.h"
#include "tools/Metrics.h"
#include "tools/Notify.h"
#include "tools/Signals.h"
#include "tools/TreeSync.h"

namespace PcieInventory {

namespace {

using Zel::Ptr;
using Zel::StreamAdapter;
using Agent = Zel::Entity::ZelNboAttrLogSa;
namespace Log = Zel::NboAttrLog;
using namespace std::chrono_literals;

Zel::Entity* entityOf(Zel::GenericIf const& g) {
    return static_cast<Zel::Entity*>(const_cast<void*>(g.voidPtrIs(Zel::Entity::_fwkType())));
}

// Records of one peer's connection refused or rejected are shown up to this
// many; the rest are counted. A mirror that keeps writing cannot flood the
// publisher's error output.
constexpr std::uint64_t kErrorsShown = 10;

// Connections the listener refused, and peers dropped before they were
// served, are shown up to this many in each window; the rest are counted and
// told at the window's end. A peer that connects in a loop cannot flood the
// error output either.
constexpr std::uint64_t kRefusalsShown = 10;
constexpr std::chrono::seconds kRefusalWindow{10};

// A changed file is loaded once its stamp has stayed the same this long, so
// that a file written in several steps is not served half old, half new.
constexpr std::chrono::milliseconds kSettle{300};
// How often the file's stamp is looked at.
constexpr std::chrono::milliseconds kStampEvery{100};
// A load that failed is tried again after a wait, twice as long after each
// further failure, up to the longest.
constexpr std::chrono::seconds kRetryFirst{1};
constexpr std::chrono::seconds kRetryLongest{30};

using Clock = std::chrono::steady_clock;

// The longest wait of a round while a mirror's full send is out.
constexpr std::chrono::milliseconds kSendingWait{1};

// The roots and their agents on every output they are bound to.
class Roots {
public:
    explicit Roots(std::vector<Ptr<Zel::GenericIf>> roots) : roots_(std::move(roots)) {
        for (auto const& g : roots_)
            entities_.emplace_back(entityOf(*g));
        idle_.resize(entities_.size());
    }

    std::vector<Ptr<Zel::GenericIf>> const& generic() const noexcept { return roots_; }
    std::vector<Ptr<Zel::Entity>> const& entities() const noexcept { return entities_; }

    // Binds every root to out and announces it: the orphan record, then a
    // full send through the agents' flow-outs. An agent left by a connection
    // that went away is used again, so that the roots' observer lists do not
    // grow with every mirror that came and went.
    void bind(Ptr<Log::Out> const& out) {
        for (std::size_t i = 0; i < entities_.size(); ++i) {
            Ptr<Agent> sa;
            if (!idle_[i].empty()) {
                sa = idle_[i].back();
                idle_[i].pop_back();
                sa->doRemountSelf(out);
            } else {
                sa = entities_[i]->zelNboAttrLogSaIs(StreamAdapter::kNotifyFlag, 0, out, nullptr);
            }
            sa->doSerializeOrphan();
        }
    }
    void unbind(Ptr<Log::Out> const& out) {
        for (std::size_t i = 0; i < entities_.size(); ++i) {
            if (Ptr<Agent> sa = entities_[i]->zelNboAttrLogSa(Ptr<Log::Out const>(out))) {
                sa->doRemountSelf(nullptr);
                idle_[i].push_back(sa);
            }
        }
    }
    // Tells the peer on out that what the roots held at version is all out:
    // one sync-mode record "synced" with the version on each root, or on the
    // connection when there is no root (an empty inventory is a whole copy
    // too). False (nothing to retry but all of them) when the output had no
    // room.
    bool syncedIs(Ptr<Log::Out> const& out, std::uint64_t version) {
        try {
            if (entities_.empty())
                Log::connectionSyncedWrite(*out, version);
            for (auto const& e : entities_) {
                if (Ptr<Agent> sa = e->zelNboAttrLogSa(Ptr<Log::Out const>(out)))
                    sa->sendSyncMode(StreamAdapter::syncModeSynced, version);
            }
        } catch (Zel::AttrLogRecordException const&) {
            return false;
        }
        return true;
    }
    // Brings the served tree to equal fresh (mounted again afterwards).
    SyncCounts syncWith(std::vector<Ptr<Zel::GenericIf>> const& fresh) {
        for (auto const& e : entities_)
            Zel::rootIs(e);
        return syncTrees(roots_, fresh);
    }

private:
    std::vector<Ptr<Zel::GenericIf>> roots_;
    std::vector<Ptr<Zel::Entity>> entities_;
    std::vector<std::vector<Ptr<Agent>>> idle_;
};

// What identifies a version of a file: a rename gives another inode, an edit
// another size or modification time.
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(FileStamp const&) const = default;
};

FileStamp stampOf(std::string const& path) {
    struct stat st {};
    FileStamp s;
    if (::stat(path.c_str(), &st) != 0)
        return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtimeNs = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

// When the file is loaded again: once a stamp other than the served one has
// stayed the same for kSettle, at once when asked (SIGHUP), and after a load
// that failed again after a wait. The served stamp moves only with a load
// that worked: a failure is never taken for the version it could not load.
class Reloads {
public:
    explicit Reloads(FileStamp served) : served_(served), seen_(served) {}

    // Whether to load now, the file's stamp being now.
    bool due(FileStamp const& now, Clock::time_point t, bool asked) {
        if (asked)
            return true;
        if (!now.exists || (now == served_ && !failing_))
            return false;
        if (!(now == seen_)) {
            seen_ = now;
            seenAt_ = t;
            retryAt_ = t;  // another version: its first load does not wait
            wait_ = kRetryFirst;
            return false;
        }
        return t - seenAt_ >= kSettle && t >= retryAt_;
    }
    // A load of the version stamped s that worked.
    void loaded(FileStamp const& s) {
        served_ = seen_ = s;
        failing_ = false;
        wait_ = kRetryFirst;
    }
    // A load that failed: tried again after the wait.
    void failed(Clock::time_point t) {
        failing_ = true;
        retryAt_ = t + wait_;
        wait_ = std::min<std::chrono::milliseconds>(kRetryLongest, wait_ * 2);
    }
    // The file changed while it was read: what was read is dropped, and the
    // version now there settles first.
    void changedMeanwhile(FileStamp const& now, Clock::time_point t) {
        seen_ = now;
        seenAt_ = t;
        failing_ = true;
    }

private:
    FileStamp served_;
    FileStamp seen_;
    Clock::time_point seenAt_{};
    Clock::time_point retryAt_{};
    std::chrono::milliseconds wait_ = kRetryFirst;
    bool failing_ = false;
};

// Connections the listener refused, in the error output (kRefusalsShown).
class RefusalLog {
public:
    explicit RefusalLog(std::ostream& err) : log_(err) {}
    // One line of a refused or dropped connection, its texts made printable.
    void lineIs(std::string const& text) {
        roll();
        if (++inWindow_ <= kRefusalsShown)
            log_.warning(text);
    }
    // Ends the window when its time is up, with the count of what was not shown.
    void roll() {
        auto const now = Clock::now();
        if (now - windowStart_ < kRefusalWindow)
            return;
        if (inWindow_ > kRefusalsShown)
            log_.warning("refused or dropped ", inWindow_ - kRefusalsShown,
                         " further connections in the last ", kRefusalWindow.count(), " s");
        windowStart_ = now;
        inWindow_ = 0;
    }

private:
    Logger log_;
    Clock::time_point windowStart_ = Clock::now();
    std::uint64_t inWindow_ = 0;
};

struct Peer {
    std::uint64_t syncedVersion = 0;  // the last version said whole to it; 0: none yet
    std::uint64_t errors = 0;
    std::string name;  // how the log names it: its address and port, or uid and pid
    Clock::time_point connectedAt = Clock::now();
};

// A connected peer as the log names it: "127.0.0.1:40312", "[::1]:40312", or
// on a Unix socket "uid 1000 pid 4242" (its credentials).
std::string peerText(Zel::SocketConnection const& c) {
    int const fd = c.watchFd();
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
        char text[INET6_ADDRSTRLEN] = "";
        if (a.ss_family == AF_INET) {
            auto const& in = reinterpret_cast<sockaddr_in const&>(a);
            ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
            return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
        }
        if (a.ss_family == AF_INET6) {
            auto const& in = reinterpret_cast<sockaddr_in6 const&>(a);
            ::inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text);
            return "[" + std::string(text) + "]:" + std::to_string(ntohs(in.sin6_port));
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (a.ss_family == AF_UNIX && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
            return "uid " + std::to_string(cred.uid) + " pid " + std::to_string(cred.pid);
    }
    return c.peer().str();
}

// Why a served connection ended, as the label of
// pcie_inventory_connections_lost_total.
char const* lossReason(Zel::SocketConnection const& c) {
    if (c.closedForSilence())
        return "silent";
    return c.closedCleanly() ? "closed" : "error";
}

class Server {
public:
    Server(Roots& roots, std::ostream& err, Metrics& metrics)
        : roots_(roots), log_(err), metrics_(metrics), refusals_(err) {}

    // The listener and its handlers; SocketException when it cannot listen.
    void listen(Zel::SocketAddress const& address, Zel::SocketSettings s) {
        s.localName = Zel::Name("pcie-inventory publish");
        s.role = Log::Demuxer::Role::readOnly;
        // Every mirror is served from one encoding of the tree's changes.
        fanOut_ = new Log::FanOut(roots_.entities(), s.attrLog);
        listener_ = new Zel::SocketListener(loop_, address, s);
        metrics_.set(Metric::servedVersion, static_cast<double>(version_));
        listener_->acceptHandlerIs([this](Zel::SocketConnection& c) {
            Peer& peer = peers_[&c] = Peer{};
            peer.name =
                "'" + Zel::printable(c.demuxer()->peerName().view()) + "' (" + peerText(c) + ")";
            metrics_.add(Metric::connectionsAccepted);
            log_.info("mirror ", peer.name, " connected");
            Zel::SocketConnection* conn = &c;
            c.demuxer()->errorHandlerIs([this, conn](Zel::String8 const& text, bool closed) {
                auto it = peers_.find(conn);
                if (closed || it == peers_.end())
                    return;
                ++refused_;
                metrics_.add(Metric::writesRefused);
                metrics_.add(Metric::recordsRejected, 1, "read_only");
                if (++it->second.errors <= kErrorsShown) {
                    log_.warning("mirror ", it->second.name,
                                 " refused: ", Zel::printable(text.view()));
                    if (it->second.errors == kErrorsShown)
                        log_.warning("mirror ", it->second.name,
                                     ": further refusals of it are counted only");
                }
            });
            fanOut_->outIs(c.out());
        });
        listener_->lossHandlerIs([this](Zel::SocketConnection& c, Zel::String8 const& why) {
            // A served mirror that went silent is worth a line, and so is a
            // peer dropped before it was served (a refused TLS handshake, no
            // handshake in time), as many as the log takes; one that left
            // is not.
            auto const it = peers_.find(&c);
            bool const served = it != peers_.end();
            if (served) {
                // Each served mirror's end is one line: one that left, or
                // one lost, and why.
                metrics_.add(Metric::connectionsLost, 1, lossReason(c));
                if (c.closedForSilence())
                    metrics_.add(Metric::heartbeatsMissed);
                if (c.closedCleanly())
                    log_.info("mirror ", it->second.name, " left");
                else
                    log_.warning("mirror ", it->second.name, " lost: ", Zel::printable(why.view()));
                peers_.erase(it);
            } else if (!c.closedCleanly()) {
                metrics_.add(Metric::connectionsRefused);
                refusals_.lineIs("refused " + c.peer().str() + ": " + Zel::printable(why.view()));
            }
            // A peer without a handshake was never served: nothing to undo.
            if (served)
                fanOut_->outDel(c.out().ptr());
            closedBytes_ += c.bytesSent();
            closedBytesIn_ += c.bytesReceived();
            closedRecordsOut_ += c.out()->recordsWritten();
            if (c.demuxer())
                closedRecordsIn_ +=
                    c.demuxer()->recordsDispatched() + c.demuxer()->recordsRejected();
        });
        listener_->refusalHandlerIs([this](Zel::String8 const& peer, Zel::String8 const& why) {
            metrics_.add(Metric::connectionsRefused);
            refusals_.lineIs("refused a connection of " + Zel::printable(peer.view()) + ": " +
                             Zel::printable(why.view()));
        });
    }
    Zel::SocketListener const& listener() const { return *listener_; }

    // Runs the loop until tick() is false or a signal asks to stop.
    void run(ServeHooks const& hooks) {
        SignalScope signals(hooks.reloads);
        while (!SignalScope::stopRequested()) {
            // A mirror not yet told that its version is whole is told in the
            // round after its last records went, which need not wait long; one
            // whose output is full waits for the socket, which wakes the loop.
            bool const sending = std::any_of(peers_.begin(), peers_.end(), [this](auto const& p) {
                return p.second.syncedVersion != version_ && p.first->out()->hasSufficientBuffer();
            });
            loop_.runOnce(sending ? std::min(hooks.wait, kSendingWait) : hooks.wait);
            fanOut_->run(version_);
            for (auto const& c : listener_->connections())
                round(*c);
            refusals_.roll();
            count();
            if (hooks.bytesSent)
                hooks.bytesSent(bytesSent());
            Tick const t = hooks.tick ? hooks.tick() : Tick::unchanged;
            if (t == Tick::stop)
                break;
            // The tree changed: what is served from now on is the next version.
            if (t == Tick::changed)
                ++version_;
        }
        notifyStopping();
        if (SignalScope::stopRequested())
            log_.info("stopping");
        if (refused_)
            log_.info(refused_, " records of mirrors refused");
    }
    std::uint64_t version() const noexcept { return version_; }

    std::uint64_t bytesSent() const {
        std::uint64_t n = closedBytes_;
        for (auto const& c : listener_->connections())
            n += c->bytesSent();
        return n;
    }

private:
    // Logs and counts each version a connection's mirror is told is whole
    // (by the fan-out, once everything of it is out there: its first full
    // send, a reload's changes).
    void round(Zel::SocketConnection& c) {
        if (!c.isOpen() || !c.demuxer())
            return;
        auto it = peers_.find(&c);
        if (it == peers_.end())
            return;
        std::uint64_t const told = fanOut_->versionTold(c.out().ptr());
        if (told != 0 && told != it->second.syncedVersion) {
            Peer& p = it->second;
            if (p.syncedVersion == 0) {
                double const took =
                    std::chrono::duration<double>(Clock::now() - p.connectedAt).count();
                metrics_.add(Metric::resyncs);
                metrics_.observe(Metric::resyncSeconds, took);
                log_.info("mirror ", p.name, " in sync, version ", told, " (",
                          Zel::format("%.3f", took), " s after connecting)");
            } else
                log_.debug("mirror ", p.name, " has version ", told, " whole");
            p.syncedVersion = told;
        }
    }
    // The gauges and the totals of every connection, closed ones included.
    void count() {
        std::uint64_t inSync = 0;
        for (auto const& [c, p] : peers_)
            inSync += p.syncedVersion != 0;
        metrics_.set(Metric::connections, static_cast<double>(inSync), "in_sync");
        metrics_.set(Metric::connections, static_cast<double>(peers_.size() - inSync), "syncing");
        metrics_.set(Metric::servedVersion, static_cast<double>(version_));
        std::uint64_t in = closedBytesIn_, recordsIn = closedRecordsIn_,
                      recordsOut = closedRecordsOut_;
        for (auto const& c : listener_->connections()) {
            in += c->bytesReceived();
            recordsOut += c->out() ? c->out()->recordsWritten() : 0;
            if (c->demuxer())
                recordsIn += c->demuxer()->recordsDispatched() + c->demuxer()->recordsRejected();
        }
        metrics_.totalIs(Metric::bytesOut, bytesSent());
        metrics_.totalIs(Metric::bytesIn, in);
        metrics_.totalIs(Metric::recordsIn, recordsIn);
        metrics_.totalIs(Metric::recordsOut, recordsOut);
    }

    Roots& roots_;
    Logger log_;
    Metrics& metrics_;
    Zel::EventLoop loop_;
    Ptr<Log::FanOut> fanOut_;
    Ptr<Zel::SocketListener> listener_;
    std::unordered_map<Zel::SocketConnection*, Peer> peers_;
    RefusalLog refusals_;
    std::uint64_t refused_ = 0;
    std::uint64_t closedBytes_ = 0;
    std::uint64_t closedBytesIn_ = 0;
    std::uint64_t closedRecordsIn_ = 0;
    std::uint64_t closedRecordsOut_ = 0;
    // The version of the served tree: 1 as first served, one more after each
    // tick that changed it.
    std::uint64_t version_ = 1;
};

Zel::SocketAddress addressOf(std::string const& text, std::ostream& err, bool& ok) {
    try {
        ok = true;
        return Zel::SocketAddress::parse(text);
    } catch (Zel::Exception const& e) {
        Logger(err).error(e.text());
        ok = false;
        return Zel::SocketAddress::unixPath("-");
    }
}

// tls: the TLS factory of a tls: listener, for reloads.
int listenAndServe(Roots& roots, std::string const& listen, std::ostream& err,
                   ServeHooks const& hooks, ConnectionOptions const& options, Metrics& metrics,
                   std::shared_ptr<Zel::TlsStreamFactory>* tls = nullptr) {
    Logger const log(err);
    bool ok = false;
    Zel::SocketAddress const address = addressOf(listen, err, ok);
    if (!ok)
        return 2;
    Zel::SocketSettings settings;
    try {
        settings = socketSettings(options, address, true, tls);
    } catch (UsageError const& e) {
        log.error(e.what());
        return 2;
    }
    Server server(roots, err, metrics);
    try {
        server.listen(address, settings);
    } catch (Zel::Exception const& e) {
        log.error(e.text());
        return 1;
    }
    std::string const listening = server.listener().address().text().str();
    if (address.kind() == Zel::SocketAddress::Kind::tcp && !server.listener().loopbackOnly())
        log.warning(listening,
                    " is reachable beyond this host, and a tcp: stream is neither encrypted nor "
                    "authenticated: anyone who reaches it reads the inventory; serve on "
                    "tls:HOST:PORT with --cert, --key and --ca instead");
    if (address.kind() == Zel::SocketAddress::Kind::tls && options.ca.empty() &&
        !server.listener().loopbackOnly())
        log.warning(listening,
                    " asks mirrors for no certificate: any client that reaches it reads the "
                    "inventory; give --ca to serve only mirrors with a certificate it signed");
    log.info("listening on ", listening, ", serving version 1 of ", roots.generic().size(), " root",
             roots.generic().size() == 1 ? "" : "s");
    notifyReady("listening on " + listening);
    server.run(hooks);
    return 0;
}

// Writes the records of a full sync to a file as they are made.
int writeLog(Roots& roots, std::string const& path, std::ostream& err) {
    OutputFile output(path);
    if (!output.ok()) {
        Logger(err).error(output.error());
        return 1;
    }
    std::ostream& file = output.stream();
    // A bounded log: the records wait in the flow-outs while what was written
    // goes to the file.
    Ptr<Zel::MemoryOut> out = Zel::MemoryConnection::logOut(1 << 20);
    Ptr<Log::Demuxer> d =
        new Log::Demuxer(out, "pcie-inventory publish", 0, Log::Demuxer::Role::readOnly);
    // The log file form (runtime/attrlog/LogFile.h): a header, then the
    // stream in checksummed blocks.
    std::vector<std::uint8_t> block = Log::LogFileWriter::header();
    auto drain = [&] {
        Log::LogFileWriter::blocksAppend(block, out->pipe()->bytes());
        out->pipe()->clear();
        file.write(reinterpret_cast<char const*>(block.data()),
                   static_cast<std::streamsize>(block.size()));
        block.clear();
    };
    // A stop (SIGTERM while nobody reads a log on stdout) ends the writing
    // at once; the log is then not whole, and said so.
    SignalScope signals;
    roots.bind(out);
    do {
        d->flowOutsRun();
        drain();
    } while (d->flowOutsScheduled() != 0 && !SignalScope::stopRequested());
    roots.syncedIs(out, 1);
    drain();
    roots.unbind(out);
    if (SignalScope::stopRequested()) {
        Logger(err).error(output.name(), ": stopped before the log was written whole");
        return 1;
    }
    if (!output.finish()) {
        Logger(err).error(output.error());
        return 1;
    }
    return 0;
}

}  // namespace

std::vector<Ptr<Zel::GenericIf>> loadInventoryFile(std::string const& path) {
    InputFile in(path);
    if (!in.ok())
        throw std::runtime_error(in.error());
    try {
        return loadInventory(in.stream());
    } catch (LoadError const& e) {
        throw std::runtime_error(in.name() + ": " + e.what());
    }
}

int serve(std::vector<Ptr<Zel::GenericIf>> const& roots, std::string const& listen,
          std::ostream& err, ServeHooks const& hooks, ConnectionOptions const& connection) {
    Roots served(roots);
    auto metrics = Metrics::none();
    return listenAndServe(served, listen, err, hooks, connection, *metrics);
}

int publish(PublishRequest const& request, std::ostream&, std::ostream& err) {
    Logger const log(err);
    std::vector<Ptr<Zel::GenericIf>> loaded;
    FileStamp stamp = stampOf(request.file);
    try {
        loaded = loadInventoryFile(request.file);
    } catch (std::exception const& e) {
        log.error(e.what());
        return 2;
    }
    Roots roots(std::move(loaded));
    if (!request.out.empty())
        return writeLog(roots, request.out, err);
    std::unique_ptr<Metrics> metrics = Metrics::none();
    if (!request.metrics.empty()) {
        try {
            metrics = Metrics::serve(request.metrics);
        } catch (std::exception const& e) {
            log.error(e.what());
            return 1;
        }
        log.info("metrics on ", metrics->url());
    }
    // Standard input is read once: there is nothing to load again.
    bool const fromStdin = request.file == "-";
    std::uint64_t served = 1;  // the version served (the server's count)
    bool missing = false;      // FILE was found deleted, and said so

    // The TLS files are read again whenever one of them or FILE changes.
    std::shared_ptr<Zel::TlsStreamFactory> tls;
    ConnectionOptions const& o = request.connection;
    auto tlsStamps = [&] {
        return std::vector<FileStamp>{stampOf(o.cert), stampOf(o.key), stampOf(o.ca)};
    };
    std::vector<FileStamp> tlsStamp = tlsStamps();
    auto tlsReload = [&] {
        try {
            tls->reload();
            log.info(o.cert, ": certificates read again");
        } catch (Zel::TlsSetupError const& e) {
            log.warning(e.what(), "; still using the certificates before");
        }
    };

    Reloads reloads(stamp);
    auto nextCheck = Clock::now();
    std::string lastError;
    auto reload = [&] {
        auto const now = Clock::now();
        bool const asked = SignalScope::takeReloadRequest();
        if (now < nextCheck && !asked)
            return Tick::unchanged;
        nextCheck = now + kStampEvery;
        if (fromStdin) {
            if (asked)
                log.warning(
                    "SIGHUP: standard input is read once; still serving the version before (",
                    served, ")");
            return Tick::unchanged;
        }
        FileStamp const current = stampOf(request.file);
        // A file that goes away is told once; the tree stays served.
        if (!current.exists && !missing) {
            log.warning(request.file, ": ", systemReason(errno),
                        "; still serving the version before (", served, ")");
            missing = true;
        }
        if (current.exists)
            missing = false;
        // The certificates are read again when one of them changes, when
        // FILE does, and on SIGHUP.
        bool const fileChanged = current != stamp && current.exists;
        if (tls) {
            std::vector<FileStamp> const t = tlsStamps();
            if (fileChanged || asked || t != tlsStamp) {
                tlsStamp = t;
                tlsReload();
            }
        }
        if (fileChanged)
            stamp = current;
        if (!reloads.due(current, now, asked))
            return Tick::unchanged;
        notifyReloading();
        struct ReadyAgain {
            ~ReadyAgain() { notifyReady(status); }
            std::string status;
        } ready{"serving version " + std::to_string(served)};
        // Once the fresh tree is gone (it is held in the block below), its
        // pages go back to the system before the publisher says it is ready.
        struct GiveBack {
            ~GiveBack() { giveBackFreedMemory(); }
        } giveBack;
        try {
            auto fresh = loadInventoryFile(request.file);
            FileStamp const after = stampOf(request.file);
            if (!(after == current)) {
                // Written while it was read: what was read may be half of
                // each version. The served roots are mounted again.
                for (auto const& g : roots.generic())
                    Zel::rootIs(Ptr<Zel::Entity>(entityOf(*g)));
                reloads.changedMeanwhile(after, Clock::now());
                return Tick::unchanged;
            }
            SyncCounts const n = roots.syncWith(fresh);
            reloads.loaded(current);
            lastError.clear();
            metrics->add(Metric::reloads, 1, "ok");
            // A file that says what is served already makes no version.
            if (n.total() == 0) {
                log.info(request.file, ": reloaded: no change, still version ", served);
                return Tick::unchanged;
            }
            ++served;
            ready.status = "serving version " + std::to_string(served);
            log.info(request.file, ": reloaded (version ", served, ": ", n.set, " set, ", n.removed,
                     " removed, ", n.added, " added, ", n.remade, " made again)");
            return Tick::changed;
        } catch (std::exception const& e) {
            // The fresh tree's roots are unmounted by the loader when it fails;
            // after a refused sync the served ones are mounted again.
            for (auto const& g : roots.generic())
                Zel::rootIs(Ptr<Zel::Entity>(entityOf(*g)));
            reloads.failed(Clock::now());
            metrics->add(Metric::reloads, 1, "refused");
            // The same failure again is tried quietly.
            if (e.what() != lastError)
                log.warning(about(request.file, e.what()), "; still serving the version before (",
                            served, ")");
            lastError = e.what();
        }
        return Tick::unchanged;
    };
    ServeHooks hooks;
    hooks.tick = reload;
    hooks.reloads = true;
    return listenAndServe(roots, request.listen, err, hooks, request.connection, *metrics, &tls);
}

}  // namespace PcieInventory
