// A listening socket that accepts attribute-log connections, each with a
// demultiplexer of its own.
//
// OVERVIEW
//   A Zel::SocketListener binds its address when it is made and, whenever its
//   loop runs, accepts what connects: each accepted socket becomes a
//   Zel::SocketConnection of side 0 with the listener's SocketSettings, and
//   once it is open (its demultiplexer made, its handshake written) the accept
//   handler runs, where the application binds its roots to the connection's
//   output. When a connection closes, for whatever reason, the loss handler
//   runs with it and its reason and the listener lets it go; the other
//   connections go on.
//
// TYPICAL USAGE
//   Zel::Ptr<Zel::SocketListener> l =
//       new Zel::SocketListener(loop, Zel::SocketAddress::parse("unix:/run/inv.sock"), s);
//   l->acceptHandlerIs([&](Zel::SocketConnection& c) { serve(c.out()); });
//   l->lossHandlerIs([&](Zel::SocketConnection& c, Zel::String8 const& why) { ... });
//
// ADDRESSES
//   1. unix:PATH. The socket file gets the mode and group of
//      SocketSettings::unixAccess (0600 unless told otherwise) before the
//      socket listens, so that no one else can connect in between; when the
//      access lists uids or gids, every peer's credentials are checked as it
//      is accepted (SocketAccess). When PATH is taken, the listener looks at what is there: a
//      socket that nothing listens on (left by a process that ended without
//      removing it) is removed and the path taken over; a socket something
//      listens on, or a path that is not a socket, is refused with
//      SocketException ("... another process listens there", "... the path
//      exists and is not a socket") and left alone. The listener removes its
//      socket file when it closes, if the file is still the one it made.
//   2. tcp:HOST:PORT and tls:HOST:PORT bind with SO_REUSEADDR, so that a
//      listener started again takes its port while connections of the one
//      before linger in TIME_WAIT. Port 0 takes a free port; address() names
//      it. loopbackOnly() says whether every address bound is a loopback one
//      (127.0.0.0/8, ::1): only then is a plain tcp: stream out of others'
//      reach.
//
// LIMITS
//   At most maxConnections connections at once: one more is accepted and
//   closed at once (counted in refused()). When the process runs out of
//   descriptors, accepting pauses for a moment rather than spinning.
//
// Threads: not thread-safe; belongs to its loop's thread.
#pragma once

#include <sys/types.h>

#include <vector>

#include "runtime/attrlog/Socket.h"

namespace Zel {

class SocketListener : public EventLoop::Watch {
public:
    using AcceptHandler = std::function<void(SocketConnection&)>;
    using LossHandler = std::function<void(SocketConnection&, String8 const& reason)>;
    // A peer refused before its connection was made (SocketAccess), and why.
    using RefusalHandler = std::function<void(String8 const& reason)>;
    static constexpr std::size_t kDefaultMaxConnections = 256;

    // Binds and listens; SocketException naming the address when it cannot.
    SocketListener(EventLoop& loop, SocketAddress const& address, SocketSettings const& settings,
                   std::size_t maxConnections = kDefaultMaxConnections);
    // Closes every connection (without running the loss handler) and stops
    // listening.
    ~SocketListener() override;

    // The address listened on (with the port taken, for port 0).
    SocketAddress const& address() const noexcept { return address_; }
    SocketSettings const& settings() const noexcept { return settings_; }
    bool isListening() const noexcept { return fd_ >= 0; }
    // Whether the Unix path was taken over from a socket nothing listened on.
    bool tookOverStalePath() const noexcept { return tookOver_; }
    // TCP: every address bound is a loopback address (ADDRESSES 2).
    bool loopbackOnly() const noexcept { return loopbackOnly_; }

    void acceptHandlerIs(AcceptHandler h) { acceptHandler_ = std::move(h); }
    void lossHandlerIs(LossHandler h) { lossHandler_ = std::move(h); }
    void refusalHandlerIs(RefusalHandler h) { refusalHandler_ = std::move(h); }
    // The connections accepted and not yet closed, in the order accepted.
    std::vector<Ptr<SocketConnection>> const& connections() const noexcept { return conns_; }
    std::uint64_t accepted() const noexcept { return accepted_; }
    std::uint64_t refused() const noexcept { return refused_; }

    // Stops listening (removes the Unix path); the connections go on.
    void close() noexcept;

    // ---- EventLoop::Watch
    int watchFd() const override;
    short watchEvents() const override;
    void watchReady(short revents) override;
    EventLoop::Clock::time_point watchDeadline() const override;
    void watchTimeout() override;

private:
    void listenUnix();
    void listenTcp();
    void connectionLost(SocketConnection& c, String8 const& reason);
    // The peer of an accepted Unix socket may connect (SocketAccess); else
    // why not.
    bool peerAllowed(int fd, String8& why) const;

    SocketAddress address_;
    SocketSettings settings_;
    std::size_t maxConnections_;
    int fd_ = -1;
    dev_t pathDev_ = 0;
    ino_t pathIno_ = 0;
    bool ownsPath_ = false;
    bool tookOver_ = false;
    bool loopbackOnly_ = false;
    EventLoop::Clock::time_point pausedUntil_ = EventLoop::Clock::time_point::min();
    std::vector<Ptr<SocketConnection>> conns_;
    AcceptHandler acceptHandler_;
    LossHandler lossHandler_;
    RefusalHandler refusalHandler_;
    std::uint64_t accepted_ = 0;
    std::uint64_t refused_ = 0;
};

}  // namespace Zel
