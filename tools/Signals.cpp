/*
 * Turns SIGINT, SIGTERM and, on request, SIGHUP into flags that ordinary code polls. The handlers
 * only store to a sig_atomic_t; the constructor installs them and keeps the previous actions,
 * which the destructor puts back.
 */
#include "tools/Signals.h"

namespace PcieInventory {

namespace {

volatile std::sig_atomic_t interrupted = 0;
volatile std::sig_atomic_t hungUp = 0;

void onSignal(int) {
    interrupted = 1;
}

void onHangUp(int) {
    hungUp = 1;
}

}  // namespace

SignalScope::SignalScope(bool reloads) : reloads_(reloads) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: poll() returns at once
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
    interrupted = 0;
    hungUp = 0;
    if (reloads_) {
        sa.sa_handler = onHangUp;
        sigaction(SIGHUP, &sa, &oldHup_);
    }
}

SignalScope::~SignalScope() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    if (reloads_)
        sigaction(SIGHUP, &oldHup_, nullptr);
}

bool SignalScope::takeReloadRequest() noexcept {
    if (!hungUp)
        return false;
    // Cleared before the caller reloads, so that a SIGHUP arriving during the reload sets it
    // again.
    hungUp = 0;
    return true;
}

bool SignalScope::stopRequested() noexcept {
    return interrupted != 0;
}

}  // namespace PcieInventory
