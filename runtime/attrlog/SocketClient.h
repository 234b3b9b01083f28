// The connecting side of an attribute-log socket, made again after every loss.
//
// OVERVIEW
//   A Zel::SocketClient dials its address as soon as it is made and keeps a
//   connection to it: whenever the connection is lost (or cannot be made) it
//   waits, then dials again, each wait twice the one before up to a maximum,
//   and back to the first after a connection whose peer's handshake arrived.
//   Each wait is drawn at random between half its step and the whole of it,
//   so that clients that lost their publisher together do not all dial again
//   in the same instant. After a dial that no peer answered (refused, or
//   abandoned after SocketSettings::connectTimeout) the wait runs from the
//   start of that dial: the time spent waiting for an answer is part of it,
//   so that a path that drops packets silently is tried about once per
//   step, not once per step and connect timeout.
//   Errors that dialling again cannot mend (SocketException::permanent,
//   SocketConnection::closedForGood: a refused certificate, Permission denied
//   on a Unix path, a host that does not exist) are tried
//   Backoff::permanentAttempts times in all; then the client gives up
//   (hasGivenUp) and dials no more. Every other failure is dialled again for
//   as long as the client stands.
//   Every new connection comes with a new demultiplexer; when it opens, the
//   connect handler runs with it, where the application binds (or remounts)
//   its agents to the new output and asks for the state it needs: the
//   demultiplexer of the connection before is gone, and so are the
//   identifiers it gave.
//
// TYPICAL USAGE
//   Zel::Ptr<Zel::SocketClient> c = new Zel::SocketClient(loop, address, settings);
//   c->connectHandlerIs([&](Zel::SocketConnection& conn, std::uint64_t n) {
//       agent->doRemountSelf(conn.out());   // n > 1: a reconnection
//   });
//   c->lossHandlerIs([&](Zel::String8 const& why) { log(why); });
//
// Threads: not thread-safe; belongs to its loop's thread.
#pragma once

#include <random>

#include "runtime/attrlog/Socket.h"

namespace Zel {

// The steps of the waits between dials: the first after a loss, doubled after
// each failed dial up to max, and the first again after a connection whose
// peer's handshake arrived. A wait is between half its step and the step.
struct SocketBackoff {
    std::chrono::milliseconds first{50};
    std::chrono::milliseconds max{2000};
    // Dials that fail for good, since the last connection that worked,
    // before the client gives up; 0: never.
    std::uint32_t permanentAttempts = 3;
};

class SocketClient : public EventLoop::Watch {
public:
    // The connection that opened, and how many have opened so far (1 for the
    // first).
    using ConnectHandler = std::function<void(SocketConnection&, std::uint64_t connects)>;
    // A connection was lost, or a dial failed; the reason, and when the next
    // dial is due.
    using LossHandler = std::function<void(String8 const& reason)>;

    using Backoff = SocketBackoff;

    // Dials at the loop's next round.
    SocketClient(EventLoop& loop, SocketAddress address, SocketSettings const& settings,
                 Backoff backoff = {});
    // Closes the connection (without running the loss handler).
    ~SocketClient() override;

    SocketAddress const& address() const noexcept { return address_; }
    void connectHandlerIs(ConnectHandler h) { connectHandler_ = std::move(h); }
    void lossHandlerIs(LossHandler h) { lossHandler_ = std::move(h); }

    // The connection being made or open; null while waiting to dial again.
    Ptr<SocketConnection> const& connection() const noexcept { return conn_; }
    bool isConnected() const noexcept { return conn_ && conn_->isOpen(); }
    std::uint64_t dials() const noexcept { return dials_; }
    std::uint64_t connects() const noexcept { return connects_; }
    String8 const& lastLoss() const noexcept { return lastLoss_; }
    // The step of the last wait scheduled after a loss, and the wait drawn
    // for it (between half the step and the step).
    std::chrono::milliseconds delay() const noexcept { return delay_; }
    EventLoop::Clock::duration wait() const noexcept { return wait_; }
    // The last loss could not be mended by dialling again.
    bool lastLossForGood() const noexcept { return lastForGood_; }
    // permanentAttempts dials failed for good: the client dials no more
    // (lastLoss() says why).
    bool hasGivenUp() const noexcept { return givenUp_; }
    // Closes the connection and dials no more; the loss handler does not run.
    void stop();
    bool isStopped() const noexcept { return stopped_; }

    // ---- EventLoop::Watch: a timer.
    int watchFd() const override { return -1; }
    short watchEvents() const override { return 0; }
    void watchReady(short) override {}
    EventLoop::Clock::time_point watchDeadline() const override;
    void watchTimeout() override;

private:
    void dial();
    // proven: the connection lost had received the peer's handshake;
    // forGood: what failed cannot be mended by dialling again; unanswered:
    // the dial never reached the peer (the wait runs from its start).
    void lost(String8 const& reason, bool proven, bool forGood, bool unanswered);

    SocketAddress address_;
    SocketSettings settings_;
    Backoff backoff_;
    Ptr<SocketConnection> conn_;
    ConnectHandler connectHandler_;
    LossHandler lossHandler_;
    String8 lastLoss_;
    EventLoop::Clock::time_point next_;
    EventLoop::Clock::time_point dialed_;  // when the last dial started
    std::chrono::milliseconds delay_;
    EventLoop::Clock::duration wait_{};
    std::minstd_rand jitter_;
    std::uint64_t dials_ = 0;
    std::uint64_t connects_ = 0;
    std::uint32_t waits_ = 0;          // waits since the last connection that worked
    std::uint32_t failedForGood_ = 0;  // since the last connection that worked
    bool stopped_ = false;
    bool lastForGood_ = false;
    bool givenUp_ = false;
};

}  // namespace Zel
