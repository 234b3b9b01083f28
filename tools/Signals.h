// SIGINT and SIGTERM as a request to stop: while a SignalScope stands, either
// sets stopRequested() and interrupts the poll loop's wait (the handler does
// not restart system calls), so that a command ends between two rounds, its
// files whole and its exit status its own. A scope made for a command that
// reloads takes SIGHUP as a request to reload (takeReloadRequest) instead of
// the end it is by default.
//
// Threads: one scope at a time, on the main thread.
#pragma once

#include <csignal>

namespace PcieInventory {

class SignalScope {
public:
    explicit SignalScope(bool reloads = false);
    ~SignalScope();
    SignalScope(SignalScope const&) = delete;
    SignalScope& operator=(SignalScope const&) = delete;

    static bool stopRequested() noexcept;
    // Whether SIGHUP came since the last call.
    static bool takeReloadRequest() noexcept;

private:
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
    struct sigaction oldHup_ {};
    bool reloads_;
};

}  // namespace PcieInventory
