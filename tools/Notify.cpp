#include "tools/Notify.h"

#include <systemd/sd-daemon.h>

namespace PcieInventory {

namespace {

// Text from the tool and its files can hold a newline, which would start
// another assignment of the notification.
std::string oneLine(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r')
            c = ' ';
    return s;
}

}  // namespace

void notifyReady(std::string const& status) {
    sd_notify(0, ("READY=1\nSTATUS=" + oneLine(status)).c_str());
}

void notifyStatus(std::string const& status) {
    sd_notify(0, ("STATUS=" + oneLine(status)).c_str());
}

void notifyReloading() {
    sd_notify(0, "RELOADING=1");
}

void notifyStopping() {
    sd_notify(0, "STOPPING=1");
}

}  // namespace PcieInventory
