// pcie-inventory: publish, mirror and inspect PCIe switch inventories.
//
//   pcie-inventory describe [TYPE] [--json]
//   pcie-inventory show [--json] FILE
//                              print the type registry the module's load built:
//                              every type, or the one of that full name
//   pcie-inventory example     build a small inventory, change it, print each
//                              change as an observer sees it and the final tree
//   pcie-inventory dump LOG | --connect ADDR [--json] [--records N]
//                              an attribute log as readable records, one per
//                              line (tools/Dump.h)
//
// Exit status: 0 on success, 1 when a command fails, 2 for a usage error or an
// unknown type.
#include <CLI/CLI.hpp>
#include <iostream>

#include "model/PcieSwitchDir.h"
#include "model/StandalonePciBridgeDir.h"
#include "tools/Describe.h"
#include "tools/Dump.h"
#include "tools/InventoryJson.h"

namespace {

using Inventory::PcieSwitchDir;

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
    auto sw1 = dir->pcieSwitch("sw1");
    sw1->biosConfigIs(true);
    using Inventory::GpioPin;
    sw1->pinIs("PERST#", Inventory::GpioPinId(4), 1, GpioPin::ActiveType::activeLow,
               GpioPin::Direction::output);
    sw1->pinIs("ALERT#", Inventory::GpioPinId(9), 1, GpioPin::ActiveType::activeLow,
               GpioPin::Direction::input);
    sw1->bridgeIs("usp")->secondaryBusIs(2);
    sw1->bridgeIs("dsp0");
    auto nt = sw1->nonTransparentDeviceIs("nt0", 1, 2);
    nt->typeIs(Inventory::NonTransparentDeviceType::virtualSide);
    nt->commandSequenceIs(Inventory::NonTransparentCommand(1, 0x1000, 0xdead, 10));
    nt->commandSequenceIs(Inventory::NonTransparentCommand(2, 0x1004, 0xbeef, 0));
    for (std::uint8_t port : {3, 5, 7})
        sw1->unusedPortIs(port, 1);
    try {
        dir->pcieSwitchIs("sw1", Hardware::SmbusDeviceId(0x60), 1);
    } catch (Zel::NameInUseException const& e) {
        std::cout << "refused: " << e.what() << "\n";
    }
    dir->pcieSwitchDel("sw2");
    auto bridges = Inventory::standalonePciBridgeDirFactory("bridges");
    bridges->standalonePciBridgeIs("riser0", 12);
    bridges->standalonePciBridgeIs("riser1", 13);
    watcher->isRegisteredNotifieeIs(false);
    PcieInventory::printTree(
        {Zel::ZelType::genericIf(dir.ptr(), true), Zel::ZelType::genericIf(bridges.ptr(), true)},
        std::cout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Publish, mirror and inspect PCIe switch inventories"};
    app.require_subcommand(1);
    PcieInventory::DescribeRequest describeRequest;
    auto* describe = app.add_subcommand("describe", "Print the registered types and attributes");
    describe->add_option("TYPE", describeRequest.typeName,
                         "Full name of one type, e.g. Inventory::PcieSwitch (default: all)");
    describe->add_flag("--json", describeRequest.json, "Print JSON for scripts");
    PcieInventory::ShowRequest showRequest;
    auto* show = app.add_subcommand("show", "Load an inventory from a JSON file and print it");
    show->add_option("FILE", showRequest.file, "The inventory file")->required();
    show->add_flag("--json", showRequest.json, "Print the inventory back as JSON");
    auto* example = app.add_subcommand("example", "Build a small inventory and print it");
    PcieInventory::DumpRequest dumpRequest;
    auto* dump = app.add_subcommand(
        "dump",
        "Print an attribute log as readable records, one per line: a LOG file (the bytes of "
        "one direction of a connection) or what a publisher sends on a connection.\n"
        "Exit status: 0 when the log was read to its end (bad records are shown as such), "
        "1 when the peer or the system fails, 2 for usage errors, bad addresses and logs "
        "that cannot be read to their end");
    auto* dumpLog = dump->add_option("LOG", dumpRequest.log, "A file holding an attribute log");
    auto* dumpConnect =
        dump->add_option("--connect", dumpRequest.connect,
                         "Dial a publisher at unix:PATH or tcp:HOST:PORT and dump what it sends "
                         "until it closes the connection");
    dumpLog->excludes(dumpConnect);
    dump->add_flag("--json", dumpRequest.json, "One JSON object per record, for scripts");
    dump->add_option("--records", dumpRequest.records, "Stop after N records")
        ->check(CLI::PositiveNumber);
    dump->callback([&] {
        if (dumpRequest.log.empty() && dumpRequest.connect.empty())
            throw CLI::RequiredError("LOG or --connect");
    });
    try {
        app.parse(argc, argv);
    } catch (CLI::ParseError const& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    try {
        if (*show)
            return PcieInventory::show(showRequest, std::cout, std::cerr);
        if (*describe)
            return PcieInventory::describe(describeRequest, std::cout, std::cerr);
        if (*example)
            return runExample();
        if (*dump)
            return PcieInventory::dump(dumpRequest, std::cout, std::cerr);
    } catch (std::exception const& e) {
        std::cerr << "pcie-inventory: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
