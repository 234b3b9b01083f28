// The poll() loop that drives socket connections, on the caller's thread.
//
// OVERVIEW
//   A Zel::EventLoop keeps the watches of the sockets it drives (connections,
//   listeners, a client's reconnect timer) and runs them when asked: runOnce
//   prepares every watch (a connection sends what its output holds), waits in
//   poll() for the events they ask for or for the nearest deadline, then hands
//   each watch its events or its timeout. It has no thread of its own: nothing
//   happens on a socket unless the application runs the loop, and everything
//   the loop calls (demultiplexers, agents, handlers) runs on that thread.
//
// TYPICAL USAGE
//   Zel::EventLoop loop;
//   Zel::Ptr<Zel::SocketListener> l = new Zel::SocketListener(loop, address, settings);
//   while (!done)
//       loop.runOnce(std::chrono::milliseconds(100));
//   loop.runUntil([&] { return mirrorSynced(); }, std::chrono::seconds(5));
//
// WATCHES
//   1. A watch joins one loop (watchIs) and leaves it when it is destroyed or
//      with watchDel; the loop holds no count on it.
//   2. A run hands events only to watches that were there when it began and
//      are still there: a watch that leaves during a run (a connection that
//      closes, a handler that drops another) is not called again, and one that
//      joins waits for the next run. A watch is held (counted) while it is
//      called.
//   3. runOnce does not run inside itself: a handler that calls it raises
//      InternalException.
//
// Threads: not thread-safe; one loop per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/Ptr.h"

namespace Zel {

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;

    class Watch : public PtrInterface {
    public:
        ~Watch() override;
        // The descriptor to poll, or -1 for none (a timer), and the events
        // (POLLIN, POLLOUT) it waits for now; 0 polls only for errors and hang-ups.
        virtual int watchFd() const = 0;
        virtual short watchEvents() const = 0;
        // The events poll() reported (POLLIN, POLLOUT, POLLHUP, POLLERR).
        virtual void watchReady(short revents) = 0;
        // When watchTimeout should run, or Clock::time_point::max() for never.
        virtual Clock::time_point watchDeadline() const;
        virtual void watchTimeout();
        // Before every wait: work that needs no event.
        virtual void watchPrepare();
        EventLoop* loop() const noexcept { return loop_; }

    private:
        friend class EventLoop;
        EventLoop* loop_ = nullptr;
    };

    EventLoop() = default;
    ~EventLoop();
    EventLoop(EventLoop const&) = delete;
    EventLoop& operator=(EventLoop const&) = delete;

    void watchIs(Watch* watch);
    void watchDel(Watch* watch) noexcept;
    std::size_t watchCount() const noexcept { return watches_.size(); }

    // One round: prepare, wait at most timeout (less when a deadline comes
    // first; 0 does not wait), then events and timeouts. Returns the number of
    // watches called with events or timeouts. An interrupted wait (a signal)
    // returns 0.
    std::size_t runOnce(std::chrono::milliseconds timeout);
    // Rounds until done() is true or timeout has passed; returns done().
    // done() is asked before every round.
    bool runUntil(std::function<bool()> const& done, std::chrono::milliseconds timeout);
    // Rounds for that long.
    void runFor(std::chrono::milliseconds duration);

private:
    std::vector<Watch*> watches_;
    bool running_ = false;
};

}  // namespace Zel
