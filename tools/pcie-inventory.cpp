// pcie-inventory: publish, mirror and inspect PCIe switch inventories.
//
//   pcie-inventory example     build a small inventory, change it, print each
//                              change as an observer sees it and the final tree
#include <CLI/CLI.hpp>
#include <iostream>

#include "model/PcieSwitchDir.h"

namespace {

using Inventory::PcieSwitch;
using Inventory::PcieSwitchDir;

void printTree(PcieSwitchDir const& dir, std::ostream& os) {
    os << dir.fullName() << "  (" << dir.pcieSwitchCount() << " switches)\n";
    for (auto it = dir.pcieSwitchIteratorConst(); it; ++it) {
        PcieSwitch const& sw = *it;
        os << "  " << sw.name() << "  deviceId " << Hardware::valueToStrep(sw.deviceId())
           << "  slot " << sw.slotId() << "  managed " << (sw.managed() ? "true" : "false")
           << "  biosConfig " << (sw.biosConfig() ? "true" : "false");
        if (!sw.slotKind().empty())
            os << "  slotKind " << Zel::valueToStrep(sw.slotKind());
        if (!sw.upstreamBridge().empty()) {
            os << "  upstreamBridge " << Zel::valueToStrep(sw.upstreamBridge());
        }
        os << "\n";
    }
}

// Prints every change of the directory as it happens.
class DirWatcher : public PcieSwitchDir::NotifieeConst {
public:
    explicit DirWatcher(std::ostream& os) : os_(os) {}
    void onPcieSwitch(Zel::Name const& name) override {
        auto dir = notifier();
        os_ << "change: pcieSwitch " << Zel::valueToStrep(name)
            << (dir->pcieSwitch(name) ? " added" : " removed") << "\n";
    }

private:
    std::ostream& os_;
};

int runExample() {
    auto dir = Inventory::pcieSwitchDirFactory("switches");
    Zel::Ptr<DirWatcher> watcher = new DirWatcher(std::cout);
    watcher->notifierIs(dir);
    watcher->isRegisteredNotifieeIs(true);

    for (unsigned i = 0; i < 4; ++i) {
        auto sw = dir->pcieSwitchIs(Zel::format("sw%u", i), Hardware::SmbusDeviceId(0x50 + i), i);
        sw->slotKindIs(i % 2 ? "x16" : "x8");
        sw->managedIs(i != 2);
    }
    dir->pcieSwitch("sw1")->biosConfigIs(true);
    try {
        dir->pcieSwitchIs("sw1", Hardware::SmbusDeviceId(0x60), 1);
    } catch (Zel::NameInUseException const& e) {
        std::cout << "refused: " << e.what() << "\n";
    }
    dir->pcieSwitchDel("sw2");
    printTree(*dir, std::cout);
    watcher->isRegisteredNotifieeIs(false);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Publish, mirror and inspect PCIe switch inventories"};
    app.require_subcommand(1);
    auto* example = app.add_subcommand("example", "Build a small inventory and print it");
    try {
        app.parse(argc, argv);
    } catch (CLI::ParseError const& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    try {
        if (*example)
            return runExample();
    } catch (std::exception const& e) {
        std::cerr << "pcie-inventory: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
