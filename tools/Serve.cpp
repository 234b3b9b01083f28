#include "tools/Serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <ostream>
#include <unordered_map>

#include "runtime/attrlog/FanOut.h"
#include "runtime/attrlog/SocketListener.h"
#include "tools/Log.h"
#include "tools/Metrics.h"
#include "tools/Notify.h"
#include "tools/Signals.h"

namespace PcieInventory {

namespace {

using Zel::Ptr;
using Zel::StreamAdapter;
using Agent = Zel::Entity::ZelNboAttrLogSa;
namespace Log = Zel::NboAttrLog;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// The longest wait of a round while a mirror's full send is out.
constexpr std::chrono::milliseconds kSendingWait{1};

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

class Server : public ServedTree {
public:
    Server(Roots& roots, std::ostream& err, Metrics& metrics)
        : roots_(roots), log_(err), metrics_(metrics), refusals_(err) {}

    // The listener and its handlers, the handshake naming this end name;
    // SocketException when it cannot listen.
    void listen(Zel::SocketAddress const& address, Zel::SocketSettings s, std::string const& name) {
        s.localName = Zel::Name(name);
        s.role = Log::Demuxer::Role::readOnly;
        // Every mirror is served from one encoding of the tree's changes.
        fanSettings_ = s.attrLog;
        fanOut_ = new Log::FanOut(roots_.entities(), fanSettings_);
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
                return whole_ && p.second.syncedVersion != version_ &&
                       p.first->out()->hasSufficientBuffer();
            });
            loop_.runOnce(sending ? std::min(hooks.wait, kSendingWait) : hooks.wait);
            if (rootsChanged_)
                serveRootsAgain();
            fanOut_->run(version_, whole_);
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
        if (hooks.stopping)
            hooks.stopping();
        notifyStopping();
        if (SignalScope::stopRequested())
            log_.info("stopping");
        if (refused_)
            log_.info(refused_, " records of mirrors refused");
    }
    std::uint64_t version() const noexcept { return version_; }

    Zel::EventLoop& loop() noexcept override { return loop_; }
    // A tree that holds nothing whole yet (a relay before its upstream's
    // first whole version): no version is said to anyone.
    void nothingWhole() noexcept {
        version_ = 0;
        whole_ = false;
    }
    void wholeAt(std::uint64_t version) override {
        if (whole_ && version == version_)
            return;
        // Another tree under the number said last.
        if (version == version_)
            fanOut_->sayAgain();
        version_ = version;
        whole_ = true;
    }
    void between() noexcept override { whole_ = false; }
    // The fan-out serves a fixed set of roots, and its identifiers are those
    // of its own output: another set is served by another fan-out, from the
    // next round on. A mirror that holds identifiers of the one before (it
    // was served roots) cannot be served by it: its connection is closed.
    void rootAdded(Ptr<Zel::Entity> const& root) override {
        roots_.add(root);
        rootsChanged_ = true;
        if (!fanOut_->roots().empty())
            closeWhy_ = "the upstream serves another root";
    }
    void rootDropped(Zel::Entity const* root, std::string const& why) override {
        roots_.drop(root);
        rootsChanged_ = true;
        closeWhy_ = why;
    }

    std::uint64_t bytesSent() const {
        std::uint64_t n = closedBytes_;
        for (auto const& c : listener_->connections())
            n += c->bytesSent();
        return n;
    }

private:
    void serveRootsAgain() {
        rootsChanged_ = false;
        if (!closeWhy_.empty()) {
            // Closing runs the loss handler, which edits the listener's list.
            std::vector<Ptr<Zel::SocketConnection>> const open = listener_->connections();
            for (auto const& c : open)
                c->close(Zel::String8(closeWhy_));
            closeWhy_.clear();
        }
        for (auto const& [c, p] : peers_)
            fanOut_->outDel(c->out().ptr());
        fanOut_ = nullptr;
        fanOut_ = new Log::FanOut(roots_.entities(), fanSettings_);
        for (auto const& [c, p] : peers_)
            fanOut_->outIs(c->out());
    }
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
    // tick that changed it, or what wholeAt said.
    std::uint64_t version_ = 1;
    // The tree stands at version_ whole (WHOLE VERSIONS).
    bool whole_ = true;
    Zel::NboAttrLog::Settings fanSettings_;
    // The set of roots changed: served by a new fan-out at the next round,
    // every connection closed first for closeWhy_ unless it is empty.
    bool rootsChanged_ = false;
    std::string closeWhy_;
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

}  // namespace

int listenAndServe(Roots& roots, std::string const& listen, std::ostream& err,
                   ServeHooks const& hooks, ConnectionOptions const& options, Metrics& metrics,
                   std::shared_ptr<Zel::TlsStreamFactory>* tls) {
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
        server.listen(address, settings, hooks.name);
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
    if (hooks.started) {
        server.nothingWhole();
        hooks.started(server);
        log.info("listening on ", listening);
    } else {
        log.info("listening on ", listening, ", serving version 1 of ", roots.generic().size(),
                 " root", roots.generic().size() == 1 ? "" : "s");
    }
    notifyReady("listening on " + listening);
    server.run(hooks);
    return 0;
}

int serve(std::vector<Ptr<Zel::GenericIf>> const& roots, std::string const& listen,
          std::ostream& err, ServeHooks const& hooks, ConnectionOptions const& connection) {
    Roots served(roots);
    auto metrics = Metrics::none();
    return listenAndServe(served, listen, err, hooks, connection, *metrics);
}

}  // namespace PcieInventory
