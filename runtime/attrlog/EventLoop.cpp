/*
 * Runs a single-threaded poll loop over registered watches. Each round prepares the watches, polls
 * their descriptors until the nearest deadline or the timeout, then calls the ready ones and the
 * expired ones. Callbacks may remove watches in mid-round, so membership is checked again before
 * each callback. runUntil and runFor repeat such rounds against an end time.
 */
#include "runtime/attrlog/EventLoop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/Exception.h"

namespace Zel {

EventLoop::Watch::~Watch() {
    if (loop_)
        loop_->watchDel(this);
}

// The latest time point means no deadline: it never shortens the wait in runOnce.
EventLoop::Clock::time_point EventLoop::Watch::watchDeadline() const {
    return Clock::time_point::max();
}

void EventLoop::Watch::watchTimeout() {}

void EventLoop::Watch::watchPrepare() {}

// Watches may outlive the loop; clearing their back pointer keeps their destructors from calling
// into it.
EventLoop::~EventLoop() {
    for (Watch* w : watches_)
        w->loop_ = nullptr;
}

void EventLoop::watchIs(Watch* watch) {
    if (!watch)
        throwNullValidPtr();
    // Adding a watch twice is harmless and leaves one entry.
    if (watch->loop_ == this)
        return;
    if (watch->loop_)
        throwInternalException("a watch belongs to another event loop");
    watches_.push_back(watch);
    watch->loop_ = this;
}

void EventLoop::watchDel(Watch* watch) noexcept {
    if (!watch || watch->loop_ != this)
        return;
    watches_.erase(std::remove(watches_.begin(), watches_.end(), watch), watches_.end());
    watch->loop_ = nullptr;
}

std::size_t EventLoop::runOnce(std::chrono::milliseconds timeout) {
    if (running_)
        throwInternalException("the event loop is run from inside its own run");
    running_ = true;
    // Clears the flag on every exit, including an exception from a callback; otherwise later runs
    // would be refused.
    struct Running {
        bool& flag;
        ~Running() { flag = false; }
    } running{running_};

    // Every watch of this run, held while the run lasts (WATCHES 2).
    std::vector<Ptr<Watch>> batch(watches_.begin(), watches_.end());
    auto present = [this](Watch* w) { return w->loop_ == this; };
    for (auto& w : batch) {
        if (present(w.ptr()))
            w->watchPrepare();
    }

    std::vector<pollfd> fds;
    // Parallel to fds: the same index names the descriptor's watch.
    std::vector<Watch*> polled;
    fds.reserve(batch.size());
    polled.reserve(batch.size());
    Clock::time_point const now = Clock::now();
    Clock::time_point wake = now + timeout;
    for (auto& w : batch) {
        if (!present(w.ptr()))
            continue;
        // Taken before the descriptor test, so a watch without a descriptor can still act as a
        // timer.
        wake = std::min(wake, w->watchDeadline());
        int const fd = w->watchFd();
        if (fd < 0)
            continue;
        fds.push_back(pollfd{fd, w->watchEvents(), 0});
        polled.push_back(w.ptr());
    }
    int wait = 0;
    if (wake > now) {
        // Rounded up, since a deadline 0.4 ms away would otherwise poll with 0 and spin.
        auto const ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        wait = static_cast<int>(std::min<long long>(ms, 1 << 30));
    }
    int const n = ::poll(fds.data(), fds.size(), wait);
    if (n < 0) {
        // A signal ends the round early; deadlines already due are handled by the next one.
        if (errno == EINTR)
            return 0;
        throwInternalException(String8("poll failed: ") + std::strerror(errno));
    }
    std::size_t called = 0;
    for (std::size_t i = 0; i < fds.size() && n > 0; ++i) {
        if (fds[i].revents == 0 || !present(polled[i]))
            continue;
        polled[i]->watchReady(fds[i].revents);
        ++called;
    }
    // The clock and deadlines are read afresh, so a watchReady that moved its deadline avoids the
    // timeout. A watch can count twice in called.
    Clock::time_point const after = Clock::now();
    for (auto& w : batch) {
        if (present(w.ptr()) && w->watchDeadline() <= after) {
            w->watchTimeout();
            ++called;
        }
    }
    return called;
}

bool EventLoop::runUntil(std::function<bool()> const& done, std::chrono::milliseconds timeout) {
    Clock::time_point const end = Clock::now() + timeout;
    // Preparations do work (a connection runs its flush schedule) and a round
    // then sleeps in poll whatever that work did: what done() waits for may
    // have come about before the sleep. So the first round, and every round
    // after one that called a watch, does not wait; only a round after a quiet
    // one does.
    bool eager = true;
    for (;;) {
        // Tested before the time limit, so a zero timeout still checks once.
        if (done())
            return true;
        Clock::time_point const now = Clock::now();
        if (now >= end)
            return false;
        // Capped so that done() is tested again even if no descriptor wakes the loop: with 120 ms
        // left, a quiet round waits at most 50.
        std::chrono::milliseconds const wait =
            eager ? std::chrono::milliseconds(0)
                  : std::min(std::chrono::ceil<std::chrono::milliseconds>(end - now),
                             std::chrono::milliseconds(50));
        eager = runOnce(wait) != 0;
    }
}

void EventLoop::runFor(std::chrono::milliseconds duration) {
    Clock::time_point const end = Clock::now() + duration;
    // Loops because runOnce returns as soon as a watch is ready.
    for (Clock::time_point now = Clock::now(); now < end; now = Clock::now())
        runOnce(std::chrono::ceil<std::chrono::milliseconds>(end - now));
}

}  // namespace Zel
