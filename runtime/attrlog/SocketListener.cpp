/*
 * Opens a listening Unix or TCP socket and takes connections from it under limits. The constructor
 * checks the settings, binds and only then joins the loop; from there readiness leads through
 * watchReady to acceptOne, which names the peer, asks admit and peerAllowed, and either turns the
 * peer away or starts a SocketConnection. conns_ and the counts in peers_ belong together:
 * acceptOne adds to both and connectionLost takes from both. When accepting fails for want of
 * resources, pausedUntil_ takes the descriptor out of polling for a while.
 */
#include "runtime/attrlog/SocketListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runtime/attrlog/SocketSystem.h"

namespace Zel {

using namespace SocketSystem;

namespace {
// Connections taken per readiness, so that a flood does not hold the loop.
constexpr int kAcceptsPerRound = 64;
// How long accepting pauses when the process has no descriptor left.
constexpr std::chrono::milliseconds kAcceptPause{100};
// How long the look at a Unix path that is taken waits for an answer.
constexpr std::chrono::milliseconds kProbeDeadline{500};

[[noreturn]] void refuseListening(SocketAddress const& address, char const* why, int error) {
    throw SocketException("cannot listen on " + address.text() + ": " + why, error);
}
// Whether something listens at a Unix address: a connect that does not wait
// (a listener with a full queue answers EAGAIN at once, a stopped one the
// same), then at most kProbeDeadline for one in progress. Raises for an
// answer that says neither.
bool somethingListens(SocketAddress const& address, Resolved const& r) {
    int const probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0)
        fail("cannot listen on", address, errno);
    int error = ::connect(probe, r.addr(), r.length) == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
        pollfd p{probe, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(kProbeDeadline.count())) <= 0) {
            error = EAGAIN;  // taken, and no answer: treated as a live listener
        } else {
            // The connect has ended one way or the other; SO_ERROR holds its result, 0 for
            // success.
            socklen_t len = sizeof error;
            if (::getsockopt(probe, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                error = errno;
        }
    }
    ::close(probe);
    if (error == 0 || error == EAGAIN)
        return true;
    // Only a refused connect shows that nobody listens. Any other error, such as a denied
    // permission, leaves the question open, and the caller would delete the file on a false
    // answer.
    if (error != ECONNREFUSED)
        fail("cannot listen on", address, error);
    return false;
}

// The peer of an accepted connection, as the limits count it.
String8 peerOf(int fd, sockaddr_storage const& from) {
    char text[INET6_ADDRSTRLEN] = "";
    if (from.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in const&>(from).sin_addr, text,
                    sizeof text);
        return String8(text);
    }
    if (from.ss_family == AF_INET6) {
        in6_addr const& a = reinterpret_cast<sockaddr_in6 const&>(from).sin6_addr;
        // A mapped address holds the IPv4 address in its last four bytes. Writing it in IPv4 form
        // makes a peer count as the same one whether it came over an IPv4 or a dual-stack socket.
        if (IN6_IS_ADDR_V4MAPPED(&a))
            ::inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &a, text, sizeof text);
        return String8(text);
    }
    // A Unix peer has no address to count by, so its user id stands in: all processes of one user
    // share one allowance and one connection limit.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        return format("uid %u", static_cast<unsigned>(cred.uid));
    return String8("unknown");
}

bool isLoopback(sockaddr_storage const& a) {
    if (a.ss_family == AF_INET) {
        auto const* in = reinterpret_cast<sockaddr_in const*>(&a);
        // The whole 127 block is loopback, so only the first byte is compared, after conversion to
        // host order.
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (a.ss_family == AF_INET6) {
        auto const* in6 = reinterpret_cast<sockaddr_in6 const*>(&a);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
            return true;
        // An IPv4 loopback address mapped into IPv6.
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}
}  // namespace

void SocketListenerLimits::check() const {
    if (maxConnections == 0 || maxPerPeer == 0 || acceptBurst == 0)
        throwRangeException("a listener that takes no connection");
    // admit divides by this interval, so zero must never get past here.
    if (acceptInterval.count() <= 0)
        throwRangeException("an accept allowance that never grows");
    if (backlog <= 0)
        throwRangeException(format("a listen backlog of %d", backlog));
}

SocketListener::SocketListener(EventLoop& loop, SocketAddress const& address,
                               SocketSettings const& settings, Limits const& limits)
    : address_(address), settings_(settings), limits_(limits) {
    // All checks come before the first socket is made, so refused settings leave neither a
    // descriptor nor a socket file behind.
    settings_.check();
    limits_.check();
    streamsCheck(address_, settings_);
    if (address_.kind() == SocketAddress::Kind::unixPath)
        listenUnix();
    else
        listenTcp();
    // Joins the loop last: if listening raised, the loop never learns of this object.
    loop.watchIs(this);
}

SocketListener::~SocketListener() {
    if (loop())
        loop()->watchDel(this);
    // The list is moved out and the handlers removed before anything closes, so no close can call
    // connectionLost on a listener that is being destroyed or change the list during the walk.
    std::vector<Ptr<SocketConnection>> conns = std::move(conns_);
    conns_.clear();
    for (auto& c : conns) {
        c->openHandlerIs(nullptr);
        c->handshakeHandlerIs(nullptr);
        c->closeHandlerIs(nullptr);
        c->close("the listener was closed");
    }
    close();
}

void SocketListener::listenUnix() {
    Resolved const r = resolve(address_, true).front();
    std::string const& path = address_.path();
    // Two tries are enough: the first may find a stale socket and remove it, the second binds. If
    // the path is taken again by then, another process won the race and the second try raises.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int const fd = streamSocket(AF_UNIX, settings_, address_);
        if (::bind(fd, r.addr(), r.length) == 0) {
            // Mode and group before listen: until then a connect is refused,
            // so no one gets in under the umask's mode.
            SocketAccess const& access = settings_.unixAccess;
            // The error is saved here because the close and unlink of the cleanup may overwrite
            // errno.
            int e = 0;
            if (::chmod(path.c_str(), access.mode & 07777) != 0)
                e = errno;
            else if (access.group && ::chown(path.c_str(), static_cast<uid_t>(-1), *access.group))
                e = errno;
            else if (::listen(fd, limits_.backlog) != 0)
                e = errno;
            if (e != 0) {
                ::close(fd);
                ::unlink(path.c_str());
                fail("cannot listen on", address_, e);
            }
            struct stat st;
            if (::lstat(path.c_str(), &st) == 0) {
                // Device and inode identify the file itself, not just its name; close() compares
                // them before it unlinks.
                pathDev_ = st.st_dev;
                pathIno_ = st.st_ino;
                ownsPath_ = true;
            }
            fd_ = fd;
            return;
        }
        int const e = errno;
        ::close(fd);
        if (e != EADDRINUSE || attempt > 0)
            fail("cannot listen on", address_, e);
        // The path is taken: by a live listener, by a socket left behind, or
        // by something that is not a socket at all.
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            continue;  // gone meanwhile: try again
        // lstat does not follow links, so a symbolic link counts as something else and is left
        // alone, even if it points to a socket.
        if (!S_ISSOCK(st.st_mode))
            refuseListening(address_, "the path exists and is not a socket", EADDRINUSE);
        // Must come before the unlink: removing the file of a live listener would cut it off from
        // new clients while it still runs.
        if (somethingListens(address_, r))
            refuseListening(address_, "another process listens there", EADDRINUSE);
        // Nothing listens: a socket file of a process that has gone.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            fail("cannot remove the stale socket of", address_, errno);
        tookOver_ = true;
    }
}

void SocketListener::listenTcp() {
    int error = 0;
    // The first address that both binds and listens wins. error keeps the last failure, which is
    // reported if none does.
    for (Resolved const& r : resolve(address_, true)) {
        int const fd = streamSocket(r.family, settings_, address_);
        // Lets a restarted listener bind while connections of the one before still linger in
        // TIME_WAIT.
        int const one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, r.addr(), r.length) != 0 || ::listen(fd, limits_.backlog) != 0) {
            error = errno;
            ::close(fd);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        std::uint16_t port = address_.port();
        // With port 0 the kernel chooses the port at bind, so it can only be asked for afterwards.
        // If that fails, the configured port stays.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
            if (bound.ss_family == AF_INET)
                port = ntohs(reinterpret_cast<sockaddr_in const*>(&bound)->sin_port);
            else if (bound.ss_family == AF_INET6)
                port = ntohs(reinterpret_cast<sockaddr_in6 const*>(&bound)->sin6_port);
        }
        address_ = address_.withPort(port);
        // If getsockname failed, bound is still zeroed and of neither family, so this is false.
        loopbackOnly_ = isLoopback(bound);
        fd_ = fd;
        return;
    }
    fail("cannot listen on", address_, error);
}

void SocketListener::close() noexcept {
    // A second call ends here, so the destructor may follow an explicit close().
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
    if (!ownsPath_)
        return;
    ownsPath_ = false;
    // Only the socket this listener made: another process may have taken the
    // path over since.
    struct stat st;
    std::string const& path = address_.path();
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == pathDev_ && st.st_ino == pathIno_)
        ::unlink(path.c_str());
}

int SocketListener::watchFd() const {
    // During a pause the waiting connections keep the descriptor readable; polling it would wake
    // the loop over and over. -1 leaves just the timer.
    return pausedUntil_ > EventLoop::Clock::now() ? -1 : fd_;
}

short SocketListener::watchEvents() const {
    return POLLIN;
}

EventLoop::Clock::time_point SocketListener::watchDeadline() const {
    // time_point::min() stands for "not paused" and must not be handed out as a deadline, since it
    // would always be due.
    return fd_ >= 0 && pausedUntil_ != EventLoop::Clock::time_point::min()
               ? pausedUntil_
               : EventLoop::Clock::time_point::max();
}

void SocketListener::watchTimeout() {
    pausedUntil_ = EventLoop::Clock::time_point::min();
}

void SocketListener::watchReady(short) {
    // A handler run from acceptOne may drop the last outside reference to the listener.
    Ptr<SocketListener> self(this);
    // fd_ is tested each time round, because a handler may have closed the listener.
    for (int i = 0; i < kAcceptsPerRound && fd_ >= 0; ++i) {
        if (!acceptOne())
            return;
    }
}

// Returns whether to try for another connection at once: true also after a refusal, false when the
// queue is empty or accepting has to pause.
bool SocketListener::acceptOne() {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    int const fd =
        ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // Only this one attempt failed, by a signal or because the client left the queue; the next
        // may succeed.
        if (errno == EINTR || errno == ECONNABORTED)
            return true;
        // With EMFILE, for instance, the connection stays queued, and trying again at once would
        // fail the same way.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            pausedUntil_ = EventLoop::Clock::now() + kAcceptPause;
        return false;
    }
    auto const now = EventLoop::Clock::now();
    String8 const who = peerOf(fd, from);
    // Pruning comes before the lookup: a fresh entry has no connections and a full allowance, so
    // the sweep would take it for idle and leave peer dangling.
    if (peers_.size() >= pruneAt_) {
        peersPrune(now);
        // The next sweep waits until the table has doubled, which keeps the cost per accept small:
        // 600 peers left give 1200, 100 left give 1024.
        pruneAt_ = std::max<std::size_t>(1024, 2 * peers_.size());
    }
    auto [it, fresh] = peers_.try_emplace(who.str());
    Peer& peer = it->second;
    if (fresh) {
        peer.allowance = limits_.acceptBurst;
        peer.grown = now;
    }
    // admit takes one from the allowance when it agrees, so a peer that peerAllowed refuses next
    // has still used up an attempt.
    String8 const refusal = admit(peer, now);
    if (!refusal.empty()) {
        turnAway(fd, who, refusal);
        return true;
    }
    if (String8 why; !peerAllowed(fd, why)) {
        turnAway(fd, who, why);
        return true;
    }
    tune(fd, address_.kind() == SocketAddress::Kind::unixPath ? AF_UNIX : AF_INET, settings_);
    Ptr<SocketConnection> c;
    try {
        c = new SocketConnection(*loop(), fd, address_, settings_, 0);
    } catch (Exception const& e) {
        // The socket is closed; the listener goes on.
        ++refused_;
        if (refusalHandler_)
            refusalHandler_(who, e.text());
        return true;
    }
    c->peer_ = who;
    ++peer.connections;
    ++accepted_;
    // The accept handler waits for the peer's handshake, so the application does not hear of a
    // connection that closes before it.
    c->handshakeHandlerIs([this](SocketConnection& known) {
        if (acceptHandler_)
            acceptHandler_(known);
    });
    c->closeHandlerIs(
        [this](SocketConnection& lost, String8 const& why) { connectionLost(lost, why); });
    // Listed and counted before start(): if the connection closes during it, connectionLost lowers
    // the peer's count only for a connection it finds in conns_.
    conns_.push_back(c);
    c->start();  // accepted: connected already; the stream opens
    return true;
}

// Decides whether a peer may connect now; an empty string means yes. The two limits on open
// connections are tested first, so a refusal by them costs no allowance. The allowance then grows
// by one per acceptInterval up to acceptBurst, and each admission takes one.
String8 SocketListener::admit(Peer& peer, EventLoop::Clock::time_point now) {
    if (conns_.size() >= limits_.maxConnections)
        return format("%zu connections at once, the most there may be", limits_.maxConnections);
    if (peer.connections >= limits_.maxPerPeer)
        return format("%zu connections of this peer at once, the most one may have",
                      limits_.maxPerPeer);
    if (peer.allowance < limits_.acceptBurst) {
        auto const steps = (now - peer.grown) / limits_.acceptInterval;
        // Compared before the cast below, so the step count of a very long absence is never cut to
        // 32 bits.
        if (steps >= limits_.acceptBurst - peer.allowance) {
            peer.allowance = limits_.acceptBurst;
            peer.grown = now;
        } else if (steps > 0) {
            peer.allowance += static_cast<std::uint32_t>(steps);
            // grown moves by whole intervals only, so the remainder counts towards the next one.
            // With a burst of 5, an interval of 100 ms, an allowance of 2 and 250 ms gone by, the
            // allowance becomes 4 and 50 ms carry over.
            peer.grown += steps * limits_.acceptInterval;
        }
    } else {
        // A full allowance does not save up time: growth is counted from the moment the first one
        // is spent.
        peer.grown = now;
    }
    if (peer.allowance == 0)
        return format("connecting too often (%u at once, then one every %lld ms)",
                      limits_.acceptBurst, static_cast<long long>(limits_.acceptInterval.count()));
    --peer.allowance;
    return String8();
}

void SocketListener::turnAway(int fd, String8 const& peer, String8 const& reason) {
    ::close(fd);
    // The peer sees nothing but the close; the reason goes to the refusal handler alone.
    ++refused_;
    if (refusalHandler_)
        refusalHandler_(peer, reason);
}

void SocketListener::peersPrune(EventLoop::Clock::time_point now) {
    // The time an empty allowance needs to fill, such as 500 ms for 5 at 100 ms each. After that
    // an entry without connections equals a fresh one, so forgetting it changes nothing. Entries
    // with open connections stay, because their count is still needed.
    auto const whole = limits_.acceptInterval * limits_.acceptBurst;
    for (auto it = peers_.begin(); it != peers_.end();) {
        Peer const& p = it->second;
        bool const idle =
            p.connections == 0 && (p.allowance == limits_.acceptBurst || now - p.grown >= whole);
        // erase returns the next entry, since the iterator to the erased one is no longer valid.
        it = idle ? peers_.erase(it) : std::next(it);
    }
}

std::size_t SocketListener::connectionsOf(String8 const& peer) const {
    // Uses find, so asking about an unknown peer adds no entry.
    auto it = peers_.find(peer.str());
    return it == peers_.end() ? 0 : it->second.connections;
}

bool SocketListener::peerAllowed(int fd, String8& why) const {
    SocketAccess const& access = settings_.unixAccess;
    // With both lists empty there is nothing to match, and the mode and group of the socket file
    // alone decide who connects.
    if (address_.kind() != SocketAddress::Kind::unixPath ||
        (access.uids.empty() && access.gids.empty()))
        return true;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        why = "a peer whose credentials cannot be read: " + errorText(errno);
        return false;
    }
    auto const listed = [](auto const& list, auto id) {
        return std::find(list.begin(), list.end(), id) != list.end();
    };
    // Either list is enough: a listed uid gets in whatever its groups are, and a listed group
    // whatever the uid.
    if (listed(access.uids, cred.uid) || listed(access.gids, cred.gid))
        return true;
    if (!access.gids.empty()) {
        // Its supplementary groups, as the kernel recorded them at connect.
        gid_t groups[256];
        socklen_t glen = sizeof groups;
        // If the groups do not fit into the array, the call fails and the peer is refused below.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &glen) == 0) {
            // The kernel sets glen to the bytes it wrote, so 12 bytes of 4-byte ids are 3 groups.
            for (std::size_t i = 0; i < glen / sizeof(gid_t); ++i) {
                if (listed(access.gids, groups[i]))
                    return true;
            }
        }
    }
    why = format("neither its uid nor a group of it is allowed (uid %u gid %u pid %d)",
                 static_cast<unsigned>(cred.uid), static_cast<unsigned>(cred.gid),
                 static_cast<int>(cred.pid));
    return false;
}

void SocketListener::connectionLost(SocketConnection& c, String8 const& reason) {
    // The entry in conns_ may be the last other reference, and c is still used after the erase.
    Ptr<SocketConnection> hold(&c);
    auto const before = conns_.size();
    conns_.erase(std::remove(conns_.begin(), conns_.end(), hold), conns_.end());
    // The peer's count falls only if the connection was in the list, so a second report of the
    // same loss does not lower it twice.
    if (conns_.size() != before) {
        auto it = peers_.find(c.peer().str());
        if (it != peers_.end() && it->second.connections > 0)
            --it->second.connections;
    }
    // Runs after the list and the count are settled, so the handler sees numbers without the lost
    // connection.
    if (lossHandler_)
        lossHandler_(c, reason);
}

}  // namespace Zel
