#include "runtime/attrlog/SocketListener.h"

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

[[noreturn]] void refuse(SocketAddress const& address, char const* why, int error) {
    throw SocketException("cannot listen on " + address.text() + ": " + why, error);
}

bool isLoopback(sockaddr_storage const& a) {
    if (a.ss_family == AF_INET) {
        auto const* in = reinterpret_cast<sockaddr_in const*>(&a);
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

SocketListener::SocketListener(EventLoop& loop, SocketAddress const& address,
                               SocketSettings const& settings, std::size_t maxConnections)
    : address_(address), settings_(settings), maxConnections_(maxConnections) {
    settings_.check();
    streamsCheck(address_, settings_);
    if (address_.kind() == SocketAddress::Kind::unixPath)
        listenUnix();
    else
        listenTcp();
    loop.watchIs(this);
}

SocketListener::~SocketListener() {
    if (loop())
        loop()->watchDel(this);
    std::vector<Ptr<SocketConnection>> conns = std::move(conns_);
    conns_.clear();
    for (auto& c : conns) {
        c->openHandlerIs(nullptr);
        c->closeHandlerIs(nullptr);
        c->close("the listener was closed");
    }
    close();
}

void SocketListener::listenUnix() {
    Resolved const r = resolve(address_, true).front();
    std::string const& path = address_.path();
    for (int attempt = 0; attempt < 2; ++attempt) {
        int const fd = streamSocket(AF_UNIX, settings_, address_);
        if (::bind(fd, r.addr(), r.length) == 0) {
            // Mode and group before listen: until then a connect is refused,
            // so no one gets in under the umask's mode.
            SocketAccess const& access = settings_.unixAccess;
            int e = 0;
            if (::chmod(path.c_str(), access.mode & 07777) != 0)
                e = errno;
            else if (access.group && ::chown(path.c_str(), static_cast<uid_t>(-1), *access.group))
                e = errno;
            else if (::listen(fd, SOMAXCONN) != 0)
                e = errno;
            if (e != 0) {
                ::close(fd);
                ::unlink(path.c_str());
                fail("cannot listen on", address_, e);
            }
            struct stat st;
            if (::lstat(path.c_str(), &st) == 0) {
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
        if (!S_ISSOCK(st.st_mode))
            refuse(address_, "the path exists and is not a socket", EADDRINUSE);
        int const probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0)
            fail("cannot listen on", address_, errno);
        int const rc = ::connect(probe, r.addr(), r.length);
        int const pe = errno;
        ::close(probe);
        if (rc == 0 || pe == EAGAIN)
            refuse(address_, "another process listens there", EADDRINUSE);
        if (pe != ECONNREFUSED)
            fail("cannot listen on", address_, pe);
        // Nothing listens: a socket file of a process that has gone.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            fail("cannot remove the stale socket of", address_, errno);
        tookOver_ = true;
    }
}

void SocketListener::listenTcp() {
    int error = 0;
    for (Resolved const& r : resolve(address_, true)) {
        int const fd = streamSocket(r.family, settings_, address_);
        int const one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, r.addr(), r.length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            error = errno;
            ::close(fd);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        std::uint16_t port = address_.port();
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
            if (bound.ss_family == AF_INET)
                port = ntohs(reinterpret_cast<sockaddr_in const*>(&bound)->sin_port);
            else if (bound.ss_family == AF_INET6)
                port = ntohs(reinterpret_cast<sockaddr_in6 const*>(&bound)->sin6_port);
        }
        address_ = address_.withPort(port);
        loopbackOnly_ = isLoopback(bound);
        fd_ = fd;
        return;
    }
    fail("cannot listen on", address_, error);
}

void SocketListener::close() noexcept {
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
    return pausedUntil_ > EventLoop::Clock::now() ? -1 : fd_;
}

short SocketListener::watchEvents() const {
    return POLLIN;
}

EventLoop::Clock::time_point SocketListener::watchDeadline() const {
    return fd_ >= 0 && pausedUntil_ != EventLoop::Clock::time_point::min()
               ? pausedUntil_
               : EventLoop::Clock::time_point::max();
}

void SocketListener::watchTimeout() {
    pausedUntil_ = EventLoop::Clock::time_point::min();
}

void SocketListener::watchReady(short) {
    Ptr<SocketListener> self(this);
    for (int i = 0; i < kAcceptsPerRound && fd_ >= 0; ++i) {
        int const fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                pausedUntil_ = EventLoop::Clock::now() + kAcceptPause;
            return;
        }
        if (conns_.size() >= maxConnections_) {
            ::close(fd);
            ++refused_;
            continue;
        }
        if (String8 why; !peerAllowed(fd, why)) {
            ::close(fd);
            ++refused_;
            if (refusalHandler_)
                refusalHandler_(address_.text() + ": " + why);
            continue;
        }
        tune(fd, address_.kind() == SocketAddress::Kind::unixPath ? AF_UNIX : AF_INET, settings_);
        Ptr<SocketConnection> c;
        try {
            c = new SocketConnection(*loop(), fd, address_, settings_, 0);
        } catch (Exception const& e) {
            // The socket is closed; the listener goes on.
            ++refused_;
            if (refusalHandler_)
                refusalHandler_(address_.text() + ": " + e.text());
            continue;
        }
        ++accepted_;
        c->openHandlerIs([this](SocketConnection& opened) {
            if (acceptHandler_)
                acceptHandler_(opened);
        });
        c->closeHandlerIs(
            [this](SocketConnection& lost, String8 const& why) { connectionLost(lost, why); });
        conns_.push_back(c);
    }
}

bool SocketListener::peerAllowed(int fd, String8& why) const {
    SocketAccess const& access = settings_.unixAccess;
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
    if (listed(access.uids, cred.uid) || listed(access.gids, cred.gid))
        return true;
    if (!access.gids.empty()) {
        // Its supplementary groups, as the kernel recorded them at connect.
        gid_t groups[256];
        socklen_t glen = sizeof groups;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &glen) == 0) {
            for (std::size_t i = 0; i < glen / sizeof(gid_t); ++i) {
                if (listed(access.gids, groups[i]))
                    return true;
            }
        }
    }
    why = format(
        "refused a peer of uid %u gid %u pid %d: neither its uid nor a group of it "
        "is allowed",
        static_cast<unsigned>(cred.uid), static_cast<unsigned>(cred.gid),
        static_cast<int>(cred.pid));
    return false;
}

void SocketListener::connectionLost(SocketConnection& c, String8 const& reason) {
    Ptr<SocketConnection> hold(&c);
    conns_.erase(std::remove(conns_.begin(), conns_.end(), hold), conns_.end());
    if (lossHandler_)
        lossHandler_(c, reason);
}

}  // namespace Zel
