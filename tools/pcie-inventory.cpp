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
//   pcie-inventory publish FILE --listen ADDR | --out LOG
//                              serve an inventory file to mirrors, or write the
//                              log of its full sync (tools/Publish.h)
//   pcie-inventory mirror --connect ADDR | --in LOG (--once [--timeout S] | [--state PATH]
//                              [--state-interval MS] [--state-mode MODE] [--watch] | --quiet)
//                              a read-only copy of a published inventory
//                              (tools/Mirror.h)
//   pcie-inventory relay --connect ADDR --listen ADDR2
//                              a mirror that serves what it holds to its own
//                              mirrors (tools/Relay.h)
//   pcie-inventory demo [--seconds S] [--switches N] [--seed N]
//                              a publisher and two mirrors as processes, random
//                              changes, a mirror killed and restarted (tools/Demo.h)
//
// publish, mirror, relay and dump --connect take the connection options of
// tools/Connect.h: --cert, --key, --ca, --server-name, --heartbeat,
// --peer-timeout, and for a unix: listener --socket-mode, --socket-group,
// --allow-uid, --allow-gid; mirror and relay also --retries, relay its
// upstream's TLS options as --upstream-cert, --upstream-key, --upstream-ca
// and --upstream-server-name.
//
// Exit status: 0 on success, 1 when the peer or the system fails, 2 for a usage
// error, bad input or an unknown type.
#include <CLI/CLI.hpp>
#include <iostream>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "model/PcieSwitchDir.h"
#include "model/StandalonePciBridgeDir.h"
#include "tools/CliDocs.h"
#include "tools/Demo.h"
#include "tools/Describe.h"
#include "tools/Dump.h"
#include "tools/Files.h"
#include "tools/InventoryJson.h"
#include "tools/Log.h"
#include "tools/Mirror.h"
#include "tools/Publish.h"
#include "tools/Relay.h"
#include "tools/Signals.h"

namespace {

using Inventory::PcieSwitchDir;

// Prints every change of the directory as it happens.
class DirWatcher : public PcieSwitchDir::NotifieeConst {
public:
    // Keeps a reference only, so the stream must outlive the watcher.
    explicit DirWatcher(std::ostream& os) : os_(os) {}
    // The notification carries just the name. Looking the name up in the directory tells the two
    // cases apart: found means added, not found means removed.
    void onPcieSwitch(Zel::Name const& name) override {
        auto dir = notifier();
        os_ << "change: pcieSwitch " << Zel::valueToStrep(name)
            << (dir->pcieSwitch(name) ? " added" : " removed") << "\n";
    }

private:
    std::ostream& os_;
};

// Builds two directories and prints changes and result to standard output. The watcher overrides
// only the switch notification of the first directory, so the settings made on a switch, and the
// bridges directory, show up in the final tree alone.
int runExample() {
    auto dir = Inventory::pcieSwitchDirFactory("switches");
    Zel::Ptr<DirWatcher> watcher = new DirWatcher(std::cout);
    watcher->notifierIs(dir);
    // Registered before the first switch is made, so that the four additions are printed.
    watcher->isRegisteredNotifieeIs(true);

    for (unsigned i = 0; i < 4; ++i) {
        // Gives sw0 to sw3 the SMBus ids 0x50 to 0x53. The odd ones get x16, the even ones x8, and
        // sw2 alone is set to not managed.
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
    // bridgeIs returns the bridge it made, so usp can be set up in the same statement, while dsp0
    // keeps its defaults.
    sw1->bridgeIs("usp")->secondaryBusIs(2);
    sw1->bridgeIs("dsp0");
    auto nt = sw1->nonTransparentDeviceIs("nt0", 1, 2);
    nt->typeIs(Inventory::NonTransparentDeviceType::virtualSide);
    nt->commandSequenceIs(Inventory::NonTransparentCommand(1, 0x1000, 0xdead, 10));
    nt->commandSequenceIs(Inventory::NonTransparentCommand(2, 0x1004, 0xbeef, 0));
    // The port is the key and 1 the value, so this leaves three entries: 3, 5 and 7.
    for (std::uint8_t port : {3, 5, 7})
        sw1->unusedPortIs(port, 1);
    // sw1 exists with id 0x51, so asking for the same name with 0x60 raises an error. It is caught
    // here to show the refusal and let the example go on; an error that escapes would end the
    // command in main with status 1.
    try {
        dir->pcieSwitchIs("sw1", Hardware::SmbusDeviceId(0x60), 1);
    } catch (Zel::NameInUseException const& e) {
        std::cout << "refused: " << e.what() << "\n";
    }
    // The watcher is still registered, so this prints a removal, and the final tree holds sw0, sw1
    // and sw3.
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
#if defined(__GLIBC__)
    // Blocks of 128 KiB and more (a connection's buffers, the fan-out's
    // chunks) are mapped for themselves and unmapped when freed. Left to
    // itself the allocator raises that bound once such a block is freed, and
    // the next connection's buffers then come from the heap, where the pages
    // of freed ones stay with the process: a publisher that served many
    // mirrors kept their buffers' memory after they had given them back.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
    // Output goes through the streams' own buffers only (a mirror's --watch
    // writes thousands of lines a second); stdout's is the tool's own
    // (tools/Files.h).
    std::ios_base::sync_with_stdio(false);
    PcieInventory::stdoutInstall(&PcieInventory::SignalScope::stopRequested);
    // A log line does not wait for stdout: a reader that takes nothing stalls
    // the output asked for, never the log.
    std::cerr.tie(nullptr);
    CLI::App app{"Publish, mirror and inspect PCIe switch inventories", "pcie-inventory"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "pcie-inventory " PCIE_INVENTORY_VERSION);
    std::string helpTopic;
    auto* help = app.add_subcommand("help", "Show the help of the tool or of one subcommand");
    help->add_option("SUBCOMMAND", helpTopic, "A subcommand, e.g. publish");
    PcieInventory::DescribeRequest describeRequest;
    auto* describe = app.add_subcommand("describe", "Print the registered types and attributes");
    describe->add_option("TYPE", describeRequest.typeName,
                         "Full name of one type, e.g. Inventory::PcieSwitch (default: all)");
    describe->add_flag("--json", describeRequest.json, "Print JSON for scripts");
    PcieInventory::ShowRequest showRequest;
    auto* show = app.add_subcommand("show", "Load an inventory from a JSON file and print it");
    show->add_option("FILE", showRequest.file, "The inventory file; - reads standard input")
        ->required();
    show->add_flag("--json", showRequest.json, "Print the inventory back as JSON");
    auto* example = app.add_subcommand("example", "Build a small inventory and print it");
    PcieInventory::DumpRequest dumpRequest;
    auto* dump = app.add_subcommand(
        "dump",
        "Print an attribute log as readable records, one per line: a LOG file (the bytes of "
        "one direction of a connection) or what a publisher sends on a connection.\n"
        "Exit status: 0 when the log was read to its end with no record rejected (bad "
        "records are shown as such), 1 when the peer or the system fails, 2 for usage "
        "errors, bad addresses and logs that cannot be read to their end or hold rejected "
        "records");
    auto* dumpLog = dump->add_option("LOG", dumpRequest.log,
                                     "A file holding an attribute log; - reads standard input");
    auto* dumpConnect =
        dump->add_option("--connect", dumpRequest.connect,
                         "Dial a publisher at unix:PATH, tcp:HOST:PORT or tls:HOST:PORT and dump "
                         "what it sends until it closes the connection");
    dumpLog->excludes(dumpConnect);
    dump->add_flag("--json", dumpRequest.json, "One JSON object per record, for scripts");
    dump->add_option("--records", dumpRequest.records,
                     "Show only the first N records of the log (records 1 to N) and stop "
                     "(default: all)")
        ->check(CLI::PositiveNumber);
    dump->callback([&] {
        if (dumpRequest.log.empty() && dumpRequest.connect.empty())
            throw CLI::RequiredError("LOG or --connect");
    });

    PcieInventory::PublishRequest publishRequest;
    auto* publish = app.add_subcommand(
        "publish",
        "Serve an inventory file to every mirror that connects: a full sync, then each change. "
        "The file is watched: when it changes it is loaded again and the difference is "
        "published, removals included; a version that does not load is refused and the served "
        "tree stays. Mirrors cannot change what is served.\n"
        "Exit status: 0 when stopped by SIGINT or SIGTERM or when the log is written, 1 when the "
        "address cannot be listened on or the log cannot be written, 2 for usage errors, bad "
        "addresses and files that cannot be loaded");
    publish->add_option("FILE", publishRequest.file, "The inventory file (the format of show)")
        ->required();
    auto* publishListen =
        publish->add_option("--listen", publishRequest.listen,
                            "Serve on unix:PATH, tcp:HOST:PORT or tls:HOST:PORT until stopped");
    auto* publishOut = publish->add_option(
        "--out", publishRequest.out, "Write the attribute log of a full sync to LOG and exit");
    publishListen->excludes(publishOut);
    publish->callback([&] {
        if (publishRequest.listen.empty() && publishRequest.out.empty())
            throw CLI::RequiredError("--listen or --out");
    });

    PcieInventory::MirrorRequest mirrorRequest;
    std::int64_t mirrorIntervalMs = 100;
    std::string mirrorStateMode = "0600";
    CLI::Option* mirrorOnce = nullptr;
    auto* mirror = app.add_subcommand(
        "mirror",
        "Hold a read-only copy of a published inventory: from a publisher, dialled again after "
        "every loss, or from a LOG. Outputs come only at versions the publisher served whole.\n"
        "Exit status: 0 after --once, at the end of a LOG, or when stopped by SIGINT or "
        "SIGTERM, 1 when the system fails, an error that dialling again cannot mend persists "
        "(--retries) or no whole copy came within --timeout, 2 for usage errors (conflicting "
        "options, a --state folder that does not exist), bad addresses, bad connection options "
        "and logs that cannot be read, hold rejected records or end before the copy is whole");
    {
        auto* connect =
            mirror->add_option("--connect", mirrorRequest.connect,
                               "Dial a publisher at unix:PATH, tcp:HOST:PORT or tls:HOST:PORT");
        auto* in = mirror->add_option("--in", mirrorRequest.in,
                                      "Apply an attribute log (publish --out) instead");
        connect->excludes(in);
        mirrorOnce =
            mirror->add_flag("--once", mirrorRequest.once,
                             "Print the first whole version as JSON (as show --json), and exit");
        auto* state = mirror->add_option(
            "--state", mirrorRequest.state,
            "Keep PATH equal to the last whole version's JSON, replaced atomically");
        auto* watch = mirror->add_flag(
            "--watch", mirrorRequest.watch,
            "Print each change as one JSON line (seq, after, path, attribute, key, value or "
            "removed) and events (synced, version, lost)");
        auto* quiet = mirror->add_flag("--quiet", mirrorRequest.quiet,
                                       "No output: hold the copy (and check a LOG)");
        auto* interval = mirror->add_option("--state-interval", mirrorIntervalMs,
                                            "At most one --state write per MS milliseconds "
                                            "(default 100; 0: at every whole version)");
        interval->check(CLI::NonNegativeNumber)->needs(state);
        mirror
            ->add_option("--state-mode", mirrorStateMode,
                         "The mode of a new state file, in octal (default 0600); a file "
                         "that is there keeps its own")
            ->needs(state)
            ->check([](std::string const& s) {
                return !s.empty() && s.size() <= 5 &&
                               s.find_first_not_of("01234567") == std::string::npos
                           ? std::string()
                           : std::string("an octal file mode such as 0640");
            });
        mirrorOnce->excludes(state)->excludes(watch)->excludes(quiet);
        quiet->excludes(state)->excludes(watch);
        mirror->callback([&] {
            mirrorRequest.stateInterval = std::chrono::milliseconds(mirrorIntervalMs);
            mirrorRequest.stateMode =
                static_cast<unsigned>(std::stoul(mirrorStateMode, nullptr, 8));
            if (mirrorRequest.connect.empty() && mirrorRequest.in.empty())
                throw CLI::RequiredError("--connect or --in");
            if (std::string const e = PcieInventory::mirrorUsageError(mirrorRequest); !e.empty())
                throw CLI::ValidationError("mirror", e);
        });
    }

    PcieInventory::RelayRequest relayRequest;
    auto* relay = app.add_subcommand(
        "relay",
        "Hold a read-only copy of a published inventory, as mirror does, and serve it to mirrors "
        "of its own, as publish serves a file: they get the publisher's changes and versions. "
        "While the publisher is away the relay keeps serving what it holds; when it is back, "
        "its mirrors get the difference.\n"
        "Exit status: 0 when stopped by SIGINT or SIGTERM, 1 when the address cannot be "
        "listened on or an error that dialling again cannot mend persists (--retries), 2 for "
        "usage errors, bad addresses and bad connection options");
    relay
        ->add_option("--connect", relayRequest.connect,
                     "Dial the upstream publisher or relay at unix:PATH, tcp:HOST:PORT or "
                     "tls:HOST:PORT")
        ->required();
    relay
        ->add_option("--listen", relayRequest.listen,
                     "Serve on unix:PATH, tcp:HOST:PORT or tls:HOST:PORT until stopped")
        ->required();

    // The connection options of publish, mirror, relay and dump
    // (tools/Connect.h). prefix names the options of a relay's upstream.
    auto tlsOptions = [](CLI::App* sub, PcieInventory::ConnectionOptions& o, bool listening,
                         std::string const& prefix) {
        std::string const group = "Connection";
        sub->add_option("--" + prefix + "cert", o.cert, "tls: this side's certificate chain (PEM)")
            ->group(group);
        sub->add_option("--" + prefix + "key", o.key, "tls: the key of --" + prefix + "cert (PEM)")
            ->group(group);
        sub->add_option("--" + prefix + "ca", o.ca,
                        listening ? "tls: accept only mirrors with a certificate signed by these "
                                    "(mutual TLS)"
                                  : "tls: trust a publisher's certificate signed by these "
                                    "(default: the system's)")
            ->group(group);
        if (!listening)
            sub->add_option("--" + prefix + "server-name", o.serverName,
                            "tls: the name the publisher's certificate must carry (default: "
                            "the address's host)")
                ->group(group);
    };
    // What a dialling side takes: mirror, dump and a relay's upstream.
    auto connectTimeoutOption = [](CLI::App* sub, PcieInventory::ConnectionOptions& o) {
        sub->add_option("--connect-timeout", o.connectTimeout,
                        "Give up a dial that has no answer after SECONDS and dial again "
                        "(default 1; 0: only the 10 s limit for the whole opening)")
            ->group("Connection");
    };
    auto connectionOptions = [&tlsOptions, &connectTimeoutOption](
                                 CLI::App* sub, PcieInventory::ConnectionOptions& o,
                                 bool listening) {
        std::string const group = "Connection";
        tlsOptions(sub, o, listening, "");
        sub->add_option("--heartbeat", o.heartbeat,
                        "Send a heartbeat after SECONDS of sending nothing (default 1; 0: never)")
            ->group(group);
        sub->add_option("--peer-timeout", o.peerTimeout,
                        "Close a connection that receives nothing for SECONDS (default 5; 0: "
                        "never)")
            ->group(group);
        if (!listening) {
            connectTimeoutOption(sub, o);
            return;
        }
        sub->add_option("--socket-mode", o.socketMode,
                        "unix: the socket file's mode, octal (default 0600)")
            ->group(group);
        sub->add_option("--socket-group", o.socketGroup, "unix: the socket file's group")
            ->group(group);
        sub->add_option("--allow-uid", o.allowUids,
                        "unix: accept only peers of these users (names or numbers) or of "
                        "--allow-gid")
            ->group(group);
        sub->add_option("--allow-gid", o.allowGids,
                        "unix: accept only peers of these groups (names or numbers) or of "
                        "--allow-uid")
            ->group(group);
    };
    // What publish, mirror and dump log (tools/Log.h).
    std::string logLevel = "info";
    for (CLI::App* sub : {publish, mirror, relay, dump})
        sub->add_option("--log-level", logLevel,
                        "Log lines of this level and above: error, warning, info (default) or "
                        "debug")
            ->check(CLI::IsMember({"error", "warning", "info", "debug"}));
    for (auto [sub, address] :
         {std::pair{publish, &publishRequest.metrics}, std::pair{mirror, &mirrorRequest.metrics},
          std::pair{relay, &relayRequest.metrics}})
        sub->add_option("--metrics", *address,
                        "Serve Prometheus metrics over HTTP at http://HOST:PORT/metrics (port 0: "
                        "one the system picks, named in the log)");
    connectionOptions(publish, publishRequest.connection, true);
    connectionOptions(mirror, mirrorRequest.connection, false);
    connectionOptions(dump, dumpRequest.connection, false);
    connectionOptions(relay, relayRequest.connection, true);
    tlsOptions(relay, relayRequest.upstream, false, "upstream-");
    connectTimeoutOption(relay, relayRequest.upstream);
    for (auto [sub, retries] :
         {std::pair{mirror, &mirrorRequest.retries}, std::pair{relay, &relayRequest.retries}})
        sub->add_option("--retries", *retries,
                        "Give up (exit 1) after N dials in a row fail for a reason that dialling "
                        "again cannot mend: a refused certificate, Permission denied, an unknown "
                        "host (default 3)")
            ->check(CLI::Range(1, 1000))
            ->group("Connection");
    mirror
        ->add_option("--timeout", mirrorRequest.timeout,
                     "With --once: exit 1 when no whole copy arrived within SECONDS")
        ->check(CLI::Range(0.0, 86400.0))
        ->needs(mirrorOnce);

    PcieInventory::DemoRequest demoRequest;
    auto* demo = app.add_subcommand(
        "demo",
        "Start a publisher and two mirrors as processes over a Unix socket, change the "
        "inventory at random at full speed, kill one mirror half-way and start it again, and "
        "check that both mirrors end equal to the publisher.\n"
        "Exit status: 0 when they do, 1 when they do not or a process fails, 2 for usage errors");
    demo->add_option("--seconds", demoRequest.seconds, "How long the changes go on (default 4)")
        ->check(CLI::Range(0.5, 600.0));
    demo->add_option("--switches", demoRequest.switches,
                     "Switches of the generated inventory (default 200)")
        ->check(CLI::Range(1, 100000));
    demo->add_option("--seed", demoRequest.seed, "Seed of the random changes (default 1)");

    // The demo's publisher, started by demo itself.
    PcieInventory::DemoPublisherRequest demoPublisherRequest;
    auto* demoPublisher = app.add_subcommand("demo-publisher", "");
    demoPublisher->group("");
    demoPublisher->add_option("--listen", demoPublisherRequest.listen)->required();
    demoPublisher->add_option("--folder", demoPublisherRequest.folder)->required();
    demoPublisher->add_option("--seconds", demoPublisherRequest.seconds);
    demoPublisher->add_option("--switches", demoPublisherRequest.switches)
        ->check(CLI::Range(1, 100000));
    demoPublisher->add_option("--seed", demoPublisherRequest.seed);
    demoPublisher->add_option("--stamp-rate", demoPublisherRequest.stampRate);

    // What the definitions above give the installed tool: bash completion and
    // the manual pages (tools/CliDocs.h).
    auto* completion = app.add_subcommand("completion", "");
    completion->group("");
    std::string manTopic;
    auto* man = app.add_subcommand("man", "");
    man->group("");
    man->add_option("SUBCOMMAND", manTopic);

    auto subcommandNamed = [&](std::string const& name) -> CLI::App* {
        auto found = app.get_subcommands([&](CLI::App* sub) { return sub->get_name() == name; });
        return found.empty() ? nullptr : found.front();
    };
    // A mistyped subcommand is named, with the nearest one, rather than
    // reported as an argument nobody expected.
    auto unknownSubcommand = [&](std::string const& word) {
        std::string const near =
            PcieInventory::nearestName(word, PcieInventory::subcommandNames(app));
        PcieInventory::Logger(std::cerr).error(
            "unknown subcommand '", word, "'",
            near.empty() ? std::string() : "; did you mean '" + near + "'?",
            " (pcie-inventory --help lists them)");
        return 2;
    };
    if (argc > 1 && argv[1][0] != '-' && !subcommandNamed(argv[1]))
        return unknownSubcommand(argv[1]);

    try {
        app.parse(argc, argv);
    } catch (CLI::ParseError const& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    // The long-running commands write a line per event with its time and
    // level, or journald's priority under systemd; the others an error as
    // tools do.
    PcieInventory::LogSettings logging;
    logging.level = PcieInventory::logLevelNamed(logLevel).value_or(PcieInventory::LogLevel::info);
    if (*publish || *mirror || *relay) {
        logging.command = *publish ? "publish" : *mirror ? "mirror" : "relay";
        logging.style = PcieInventory::stderrIsJournal() ? PcieInventory::LogStyle::journal
                                                         : PcieInventory::LogStyle::timestamped;
    }
    PcieInventory::logSettingsIs(logging);
    if (*help) {
        if (helpTopic.empty()) {
            std::cout << app.get_formatter()->make_help(&app, app.get_name(),
                                                        CLI::AppFormatMode::Normal);
        } else {
            CLI::App* sub = subcommandNamed(helpTopic);
            if (!sub || sub->get_group().empty())
                return unknownSubcommand(helpTopic);
            std::cout << sub->help();
        }
        return PcieInventory::stdoutFlushed(std::cerr) ? 0 : 1;
    }
    if (*completion) {
        PcieInventory::writeBashCompletion(app, std::cout);
        return PcieInventory::stdoutFlushed(std::cerr) ? 0 : 1;
    }
    if (*man) {
        CLI::App* sub = manTopic.empty() ? nullptr : subcommandNamed(manTopic);
        if (!manTopic.empty() && (!sub || sub->get_group().empty()))
            return unknownSubcommand(manTopic);
        PcieInventory::writeManPage(app, sub, PCIE_INVENTORY_VERSION, std::cout);
        return PcieInventory::stdoutFlushed(std::cerr) ? 0 : 1;
    }
    auto run = [&]() -> int {
        if (*show)
            return PcieInventory::show(showRequest, std::cout, std::cerr);
        if (*describe)
            return PcieInventory::describe(describeRequest, std::cout, std::cerr);
        if (*example)
            return runExample();
        if (*dump)
            return PcieInventory::dump(dumpRequest, std::cout, std::cerr);
        if (*publish)
            return PcieInventory::publish(publishRequest, std::cout, std::cerr);
        if (*mirror)
            return PcieInventory::mirror(mirrorRequest, std::cout, std::cerr);
        if (*relay)
            return PcieInventory::relay(relayRequest, std::cerr);
        if (*demo)
            return PcieInventory::demo(demoRequest, std::cout, std::cerr);
        if (*demoPublisher)
            return PcieInventory::demoPublisher(demoPublisherRequest, std::cerr);
        return 0;
    };
    // Whatever a command printed must have arrived: a write to a full disk or
    // a closed pipe is a failure (exit 1), not a success.
    auto finished = [](int status) {
        return PcieInventory::stdoutFlushed(std::cerr) || status != 0 ? status : 1;
    };
    try {
        return finished(run());
    } catch (std::exception const& e) {
        PcieInventory::Logger(std::cerr).error(e.what());
        return 1;
    }
}
