// inventory-subscriber ADDRESS [CHANGES]: connects to a publisher, prints the
// switches of the first whole copy, then each change as it arrives; exits
// after CHANGES changes (default: runs until interrupted).
//
//   pcie-inventory publish inventory.json --listen unix:/tmp/inv.sock &
//   inventory-subscriber unix:/tmp/inv.sock
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "model/PcieSwitchDir.h"
#include "tools/Subscriber.h"

namespace {

volatile std::sig_atomic_t stop = 0;

void onSignal(int) {
    stop = 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: inventory-subscriber ADDRESS [CHANGES]\n";
        return 2;
    }
    long const wanted = argc > 2 ? std::atol(argv[2]) : -1;
    long seen = 0;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    try {
        PcieInventory::Subscriber sub(argv[1]);
        sub.syncedHandlerIs([](auto const& roots, std::uint64_t version) {
            std::cout << "synced version " << version << ": " << roots.size() << " roots\n";
            // The copy is the model itself: a directory's switches are read
            // with its typed accessors.
            for (auto const& root : roots) {
                auto const* dir = dynamic_cast<Inventory::PcieSwitchDir const*>(root.ptr());
                if (!dir)
                    continue;
                for (auto it = dir->pcieSwitchIteratorConst(); it; ++it)
                    std::cout << "  switch " << it->name().str() << " slot " << it->slotId()
                              << "\n";
            }
            std::cout.flush();
        });
        sub.changeHandlerIs([&](PcieInventory::Change const& c) {
            std::cout << "change " << c.path << " " << c.attribute;
            if (!c.key.empty())
                std::cout << "[" << c.key << "]";
            std::cout << (c.removed ? " removed" : " = " + c.value) << "\n";
            std::cout.flush();
            ++seen;
        });
        sub.lostHandlerIs([](std::string const& why) { std::cout << "lost: " << why << "\n"; });
        while (!stop && (wanted < 0 || seen < wanted)) {
            if (!sub.runOnce(std::chrono::milliseconds(100))) {
                std::cerr << "inventory-subscriber: " << sub.lastLoss() << "\n";
                return 1;
            }
        }
    } catch (std::exception const& e) {
        std::cerr << "inventory-subscriber: " << e.what() << "\n";
        return 2;
    }
    return 0;
}
