// A listening socket that accepts attribute-log connections, each with a
// demultiplexer of its own.
//
// OVERVIEW
//   A Zel::SocketListener binds its address when it is made and, whenever its
//   loop runs, accepts what connects: each accepted socket becomes a
//   Zel::SocketConnection of side 0 with the listener's SocketSettings, whose
//   stream opens at once (a TLS stream after its own handshake), then the
//   connection (its demultiplexer made, its handshake written). Once the
//   peer's handshake has arrived the accept handler runs, where the
//   application binds its roots to the connection's output: a peer that never
//   says who it is costs its connection and nothing else, and is dropped at
//   SocketSettings::openTimeout. When a connection closes, for whatever
//   reason, the loss handler runs with it and its reason (the accept handler
//   may not have run for it) and the listener lets it go; the other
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
//      is accepted (SocketAccess). When PATH is taken, the listener looks at
//      what is there: a socket that nothing listens on (left by a process
//      that ended without removing it) is removed and the path taken over; a
//      socket something listens on (or whose listener does not answer within
//      half a second: a process stopped with its queue full), or a path that
//      is not a socket, is refused with SocketException ("... another process
//      listens there", "... the path exists and is not a socket") and left
//      alone. The listener removes its
//      socket file when it closes, if the file is still the one it made.
//   2. tcp:HOST:PORT and tls:HOST:PORT bind with SO_REUSEADDR, so that a
//      listener started again takes its port while connections of the one
//      before linger in TIME_WAIT. Port 0 takes a free port; address() names
//      it. loopbackOnly() says whether every address bound is a loopback one
//      (127.0.0.0/8, ::1): only then is a plain tcp: stream out of others'
//      reach.
//
// LIMITS (SocketListenerLimits)
//   A peer is the address a TCP connection comes from, or the user a Unix
//   connection's process runs as (its credentials, "uid N"). One that is over
//   a limit, or that SocketAccess does not allow, is accepted and closed at once, counted in
//   refused() and told to the refusal handler with the peer and the reason; the other peers go on.
//   1. At most maxConnections connections at once, and at most maxPerPeer of
//      them from one peer, handshake or not: one peer cannot take every place.
//   2. Each peer has acceptBurst connections to make at once, and one more
//      every acceptInterval: a peer that connects and closes in a loop costs
//      an accept and a close per connection, not a connection each.
//   3. The kernel queues at most backlog connections that wait to be
//      accepted, so that a flood waits in the flooding peer's connect() and
//      not in front of the next peer's connection.
//   The listener keeps a record of the peers with connections and of those
//   that connected within the time their allowance takes to grow whole again
//   (acceptBurst x acceptInterval, 6.4 s by default); it forgets the others
//   whenever the table has doubled.
//   When the process runs out of descriptors, accepting pauses for a moment
//   rather than spinning.
//
// Threads: not thread-safe; belongs to its loop's thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/attrlog/Socket.h"

namespace Zel {

// What a listener lets its peers have (LIMITS above).
struct SocketListenerLimits {
    std::size_t maxConnections = 256;
    // Half the places, so that 100 mirrors of one host all have theirs.
    std::size_t maxPerPeer = 128;
    // As many as one peer may hold: a herd of mirrors of one host gets in at once.
    std::uint32_t acceptBurst = 128;
    std::chrono::milliseconds acceptInterval{50};
    int backlog = 64;

    // RangeException when the values do not fit together.
    void check() const;
};

class SocketListener : public EventLoop::Watch {
public:
    using AcceptHandler = std::function<void(SocketConnection&)>;
    using LossHandler = std::function<void(SocketConnection&, String8 const& reason)>;
    // A connection was refused (LIMITS, SocketAccess): the peer
    // ("127.0.0.1", "uid 1000") and why.
    using RefusalHandler = std::function<void(String8 const& peer, String8 const& reason)>;
    using Limits = SocketListenerLimits;

    // Binds and listens; SocketException naming the address when it cannot.
    SocketListener(EventLoop& loop, SocketAddress const& address, SocketSettings const& settings,
                   Limits const& limits = {});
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
    Limits const& limits() const noexcept { return limits_; }
    // The connections accepted and not yet closed, in the order accepted.
    std::vector<Ptr<SocketConnection>> const& connections() const noexcept { return conns_; }
    std::uint64_t accepted() const noexcept { return accepted_; }
    std::uint64_t refused() const noexcept { return refused_; }
    // The peers with a record (LIMITS), and the connections of one.
    std::size_t peersKept() const noexcept { return peers_.size(); }
    std::size_t connectionsOf(String8 const& peer) const;

    // Stops listening (removes the Unix path); the connections go on.
    void close() noexcept;

    // ---- EventLoop::Watch
    int watchFd() const override;
    short watchEvents() const override;
    void watchReady(short revents) override;
    EventLoop::Clock::time_point watchDeadline() const override;
    void watchTimeout() override;

private:
    // What the listener knows of one peer.
    struct Peer {
        std::size_t connections = 0;
        // Accepts the peer may make now, and when the allowance last grew.
        std::uint32_t allowance = 0;
        EventLoop::Clock::time_point grown;
    };
    void listenUnix();
    void listenTcp();
    // Takes one connection that is waiting; false when none waits.
    bool acceptOne();
    // The reason to refuse a connection of peer now; empty to take it
    // (counted against the peer's allowance).
    String8 admit(Peer& peer, EventLoop::Clock::time_point now);
    void turnAway(int fd, String8 const& peer, String8 const& reason);
    // Forgets the peers that have no connection and their whole allowance.
    void peersPrune(EventLoop::Clock::time_point now);
    void connectionLost(SocketConnection& c, String8 const& reason);
    // The peer of an accepted Unix socket may connect (SocketAccess); else
    // why not.
    bool peerAllowed(int fd, String8& why) const;

    SocketAddress address_;
    SocketSettings settings_;
    Limits limits_;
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
    std::unordered_map<std::string, Peer> peers_;
    std::size_t pruneAt_ = 1024;
    std::uint64_t accepted_ = 0;
    std::uint64_t refused_ = 0;
};

}  // namespace Zel
