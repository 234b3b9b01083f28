/*
 * Keeps a connection to one address by acting as a timer in the event loop. watchDeadline tells
 * the loop when to call, watchTimeout dials, and a failed dial and a later close both end in
 * lost(), which sets the time of the next dial. While a connection is held, and after stopping or
 * giving up, the deadline lies infinitely far away, so no second dial starts beside the first.
 */
#include "runtime/attrlog/SocketClient.h"

#include <algorithm>

namespace Zel {

SocketClient::SocketClient(EventLoop& loop, SocketAddress address, SocketSettings const& settings,
                           Backoff backoff)
    : address_(std::move(address)),
      settings_(settings),
      backoff_(backoff),
      next_(EventLoop::Clock::now()),
      delay_(backoff.first),
      jitter_(std::random_device{}()) {
    settings_.check();
    // A first wait of zero would stay zero however often it doubled. max equal to first is allowed
    // and gives a constant step.
    if (backoff_.first.count() <= 0 || backoff_.max < backoff_.first)
        throwRangeException("a reconnect backoff that does not grow from a positive wait");
    loop.watchIs(this);
}

SocketClient::~SocketClient() {
    stop();
}

void SocketClient::stop() {
    stopped_ = true;
    if (Ptr<SocketConnection> c = std::move(conn_)) {
        conn_ = nullptr;
        // The handlers come off before the close, so that closing cannot lead into lost() and
        // report a loss.
        c->openHandlerIs(nullptr);
        c->closeHandlerIs(nullptr);
        c->close("the client was stopped");
    }
}

EventLoop::Clock::time_point SocketClient::watchDeadline() const {
    return stopped_ || givenUp_ || conn_ ? EventLoop::Clock::time_point::max() : next_;
}

void SocketClient::watchTimeout() {
    if (!stopped_ && !givenUp_ && !conn_)
        dial();
}

void SocketClient::dial() {
    // The loss handler may drop the last outside reference to this client while dial() is still
    // running.
    Ptr<SocketClient> self(this);
    ++dials_;
    dialed_ = EventLoop::Clock::now();
    Ptr<SocketConnection> c;
    try {
        c = SocketConnection::connectTo(*loop(), address_, settings_);
    } catch (SocketException const& e) {
        lost(e.text(), false, e.permanent(), true);
        return;
    } catch (Exception const& e) {
        lost(e.text(), false, false, true);
        return;
    }
    conn_ = c;
    c->openHandlerIs([this](SocketConnection& opened) {
        ++connects_;
        if (connectHandler_)
            connectHandler_(opened, connects_);
    });
    c->closeHandlerIs([this](SocketConnection& closed, String8 const& why) {
        bool const proven = closed.demuxer() && closed.demuxer()->handshakeReceived();
        // Clearing conn_ may release the last other reference, and closed is still read
        // afterwards.
        Ptr<SocketConnection> hold(&closed);
        if (conn_.ptr() == &closed)
            conn_ = nullptr;
        lost(why, proven, closed.closedForGood(), !closed.reachedPeer());
    });
}

void SocketClient::lost(String8 const& reason, bool proven, bool forGood, bool unanswered) {
    lastLoss_ = reason;
    lastForGood_ = forGood;
    if (proven)
        failedForGood_ = 0;
    // With permanentAttempts 3, the third such failure gives up. Other failures in between do not
    // reset the count; only a received handshake does.
    if (forGood && ++failedForGood_ >= backoff_.permanentAttempts && backoff_.permanentAttempts > 0)
        givenUp_ = true;
    // After a connection that worked, the first wait; after each failure,
    // twice the wait before.
    if (proven || waits_ == 0)
        delay_ = backoff_.first;
    else
        delay_ = std::min(backoff_.max, delay_ * 2);
    // With the default backoff, failures in a row give steps of 50, 100, 200, 400, 800, 1600 and
    // then 2000 ms. After a proven connection the count starts at 1, so the next failure doubles.
    waits_ = proven ? 1 : waits_ + 1;
    using Duration = EventLoop::Clock::duration;
    Duration const step = std::chrono::duration_cast<Duration>(delay_);
    std::uniform_int_distribution<Duration::rep> draw(step.count() / 2, step.count());
    wait_ = Duration(draw(jitter_));
    // If an unanswered dial took longer than wait_, next_ is already past and the next dial is due
    // at once.
    next_ = (unanswered ? dialed_ : EventLoop::Clock::now()) + wait_;
    // Runs last, so the handler sees the new wait and may call stop().
    if (lossHandler_ && !stopped_)
        lossHandler_(reason);
}

}  // namespace Zel
