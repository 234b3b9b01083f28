// SIGINT and SIGTERM as a request to stop: while a SignalScope stands, either
// sets stopRequested() and interrupts the poll loop's wait (the handler does
// not restart system calls), so that a command ends between two rounds, its
// files whole and its exit status its own.
//
// Threads: one scope at a time, on the main thread.
#pragma once

#include <csignal>

namespace PcieInventory {

class SignalScope {
public:
    SignalScope();
    ~SignalScope();
    SignalScope(SignalScope const&) = delete;
    SignalScope& operator=(SignalScope const&) = delete;

    static bool stopRequested() noexcept;

private:
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};

}  // namespace PcieInventory
