/*
 * Points SIGINT and SIGTERM at one flag-setting handler while a scope object lives, then puts the
 * saved actions back.
 */
#include "tools/Signals.h"

namespace PcieInventory {

namespace {

volatile std::sig_atomic_t interrupted = 0;

void onSignal(int) {
    interrupted = 1;
}

}  // namespace

SignalScope::SignalScope() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: poll() returns at once
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
    // A stop request left from an earlier scope must not end this one.
    interrupted = 0;
}

SignalScope::~SignalScope() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
}

bool SignalScope::stopRequested() noexcept {
    return interrupted != 0;
}

}  // namespace PcieInventory
