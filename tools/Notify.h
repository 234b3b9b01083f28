// The service manager's notifications (sd_notify through libsystemd): a unit
// of Type=notify is started once ready() is sent, shows status() in
// `systemctl status`, and knows a reload or the stop as it happens. Outside
// such a unit (no NOTIFY_SOCKET) every call does nothing.
//
//   notifyReady("serving 2 roots on unix:/run/pcie-inventory/inventory.sock");
//   notifyReloading();  ...  notifyReady("reloaded");
//   notifyStopping();
//
// Threads: any; each call is one datagram.
#pragma once

#include <string>

namespace PcieInventory {

void notifyReady(std::string const& status);
void notifyStatus(std::string const& status);
void notifyReloading();
void notifyStopping();

}  // namespace PcieInventory
