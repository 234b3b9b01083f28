/*
 * Runs a demonstration on one machine: demo starts this same executable as a publisher and as
 * mirrors A and B, then compares what they end up with. The processes share a temporary folder,
 * where the publisher leaves its progress, final tree and statistics and each mirror its state;
 * demo polls these files. Half-way it kills B and times its return. demoPublisher is the child's
 * side: it builds a tree, changes it with Churn or with time stamps from inside the serving loop,
 * and leaves the files demo waits for.
 */
#include "tools/Demo.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <sstream>
#include <thread>

#include "model/PcieSwitchDir.h"
#include "model/StandalonePciBridgeDir.h"
#include "tools/Log.h"
#include "tools/Mirror.h"
#include "tools/Publish.h"
#include "tools/Replica.h"
#include "tools/Serve.h"
#include "tools/Signals.h"

extern char** environ;

namespace PcieInventory {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Inventory::PcieSwitch;
using Inventory::PcieSwitchDir;
using AT = Inventory::GpioPin::ActiveType;
using Dir = Inventory::GpioPin::Direction;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string slurp(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened reads as empty text, so callers need no separate test for a
    // missing one.
    s << in.rdbuf();
    return s.str();
}

// ---- the publisher's inventory and its changes

// A prefix and a number. Appending, rather than `"sw" + std::to_string(i)`,
// keeps GCC 12 from a false -Wrestrict warning on the insertion at the front.
std::string numbered(char const* prefix, std::uint32_t n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

std::string switchName(std::uint32_t i) {
    return numbered("sw", i);
}

// Everything here follows from i alone, so a switch made again starts with the same contents.
// Switch 4 is managed and "x8", with pins 0, 5 and 10 and ports 0, 9, 18 and 27.
void populate(PcieSwitch& sw, std::uint32_t i) {
    sw.managedIs(i % 2 == 0);
    sw.slotKindIs(i % 3 ? "x8" : "x16");
    sw.descriptionIs(numbered("switch ", i));
    for (std::uint8_t p = 0; p < 3; ++p)
        sw.pinIs(numbered("P", p), Inventory::GpioPinId(p * 5), 1, AT::activeLow, Dir::output);
    sw.bridgeIs("usp")->secondaryBusIs(static_cast<std::uint8_t>(i % 200));
    sw.bridgeIs("dsp0");
    auto nt = sw.nonTransparentDeviceIs("nt", 1, 2);
    for (std::uint32_t c = 1; c <= 4; ++c)
        nt->commandSequenceIs(Inventory::NonTransparentCommand(c, 0x1000 + 4 * c, c, 0));
    for (std::uint8_t p = 0; p < 4; ++p)
        sw.unusedPortIs(static_cast<std::uint8_t>(p * 9), 1);
}

Zel::Ptr<PcieSwitchDir> generated(std::uint32_t switches) {
    auto dir = Inventory::pcieSwitchDirFactory("switches");
    for (std::uint32_t i = 0; i < switches; ++i)
        populate(*dir->pcieSwitchIs(switchName(i), Hardware::SmbusDeviceId(0x40 + i % 32), i), i);
    return dir;
}

// One random change of the tree, through the typed mutators. Every kind of
// change a publisher makes: scalars, strings, map entries set and removed,
// pins and bridges made and removed, commands, and a switch removed and made
// again with other constructor arguments.
class Churn {
public:
    // switches must not be 0, as pick divides by it. A given seed yields the same row of random
    // numbers; how many steps get taken is up to the caller.
    Churn(Zel::Ptr<PcieSwitchDir> dir, std::uint32_t switches, std::uint32_t seed)
        : dir_(std::move(dir)), switches_(switches), rng_(seed) {}

    void step() {
        std::uint32_t const i = pick(switches_);
        Zel::Ptr<PcieSwitch> sw = dir_->pcieSwitch(switchName(i));
        // Null means an earlier step removed this switch. Making it again uses up the step, and
        // its constructor arguments are drawn afresh.
        if (!sw) {
            sw = dir_->pcieSwitchIs(switchName(i), Hardware::SmbusDeviceId(0x40 + pick(32)),
                                    pick(1000));
            populate(*sw, i);
            return;
        }
        // The bounds below are running totals of percentages: 25 flip managed, 15 set the slot
        // kind, 10 the description, 15 a port, 10 a pin, 10 a bridge's bus, 12 a command, and the
        // last 3 remove the switch.
        std::uint32_t const kind = pick(100);
        std::uint8_t const small = static_cast<std::uint8_t>(pick(40));
        if (kind < 25) {
            sw->managedIs(!sw->managed());
        } else if (kind < 40) {
            sw->slotKindIs(numbered("x", 1u << pick(5)));
        } else if (kind < 50) {
            sw->descriptionIs(numbered("switch ", i) + numbered(" rev ", pick(100)));
        } else if (kind < 65) {
            if (pick(2))
                sw->unusedPortIs(small, static_cast<std::uint8_t>(pick(4)));
            else
                sw->unusedPortDel(small);
        } else if (kind < 75) {
            // Ids run from 0 to 19 and a pin that is found gets removed, so repeated draws of one
            // id make and remove it in turn.
            Inventory::GpioPinId const id(static_cast<std::uint8_t>(pick(20)));
            if (sw->pin(id))
                sw->pinDel(id);
            else
                sw->pinIs(numbered("P", pick(9)), id, 1, pick(2) ? AT::activeLow : AT::activeHigh,
                          Dir::input);
        } else if (kind < 85) {
            if (auto b = sw->bridge("usp"))
                b->secondaryBusIs(small);
        } else if (kind < 97) {
            if (auto nt = sw->nonTransparentDevice("nt")) {
                // Ids 0 to 7 overlap the 1 to 4 that populate made, so setting and removing both
                // meet ids that exist and ids that do not.
                std::uint32_t const id = pick(8);
                if (pick(3) == 0)
                    nt->commandSequenceDel(id);
                else
                    nt->commandSequenceIs(
                        Inventory::NonTransparentCommand(id, pick(4096), pick(99), 0));
            }
        } else {
            dir_->pcieSwitchDel(switchName(i));
        }
    }

private:
    std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }

    Zel::Ptr<PcieSwitchDir> dir_;
    std::uint32_t switches_;
    std::mt19937 rng_;
};

// ---- the children

std::string selfPath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("pcie-inventory") : p.string();
}

// Owns one child process, started from this same executable. pid_ is above 0 while there is a
// process to signal or reap and -1 otherwise; running() and stop() both reset it once the child is
// reaped, so a pid the system has reused is not signalled.
class Child {
public:
    Child() = default;
    Child(std::string name, std::vector<std::string> args, std::string const& errPath)
        : name_(std::move(name)), errPath_(errPath) {
        std::vector<std::string> argv{selfPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        // raw points into the strings of argv, so argv must not change from here until the spawn.
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // O_APPEND keeps earlier text: the restarted mirror uses the same error file as the one
        // before it.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        // posix_spawn returns an error number and leaves pid_ unspecified on failure, hence the
        // reset. The throw waits until the file actions are freed.
        if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ < 0)
            throw std::runtime_error("cannot start " + argv[0]);
    }
    Child(Child&& o) noexcept { *this = std::move(o); }
    // The swap hands the old process to o, whose destructor kills it if it still runs.
    Child& operator=(Child&& o) noexcept {
        std::swap(pid_, o.pid_);
        std::swap(name_, o.name_);
        std::swap(errPath_, o.errPath_);
        return *this;
    }
    ~Child() { stop(SIGKILL); }

    bool running() {
        if (pid_ <= 0)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    // Blocks until the child has exited, so after it returns the child writes no more files. With
    // SIGTERM this relies on the child ending itself. A second call does nothing.
    void stop(int signal) {
        if (pid_ <= 0)
            return;
        kill(pid_, signal);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string const& name() const noexcept { return name_; }
    std::string errors() const { return slurp(errPath_); }

private:
    pid_t pid_ = -1;
    std::string name_;
    std::string errPath_;
};

// Waits until done() or the deadline, every few milliseconds.
bool waitFor(std::function<bool()> const& done, std::chrono::milliseconds within) {
    auto const end = Clock::now() + within;
    while (!done()) {
        // done() is tried before the deadline is looked at. False means either that time ran out
        // or that a signal came, so a caller that must tell them apart asks stopRequested()
        // itself.
        if (Clock::now() > end || SignalScope::stopRequested())
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool exists(std::string const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The tree is changed inside tick, which is handed to serve as a hook. The lambdas refer to locals
// of this function, which live until serve returns. With a stamp rate only switch 0 changes, so
// request.switches must be at least 1.
int demoPublisher(DemoPublisherRequest const& request, std::ostream& err) {
    auto dir = generated(request.switches);
    Churn churn(dir, request.switches, request.seed);
    Zel::Ptr<PcieSwitch> const stamped = dir->pcieSwitch(switchName(0));
    std::uint64_t changes = 0;
    std::uint64_t sent = 0;
    bool finished = false;
    auto const start = Clock::now();
    auto nextProgress = start;
    auto tick = [&] {
        // After the last change the tick stays idle while serving goes on, so mirrors that lag can
        // still catch up.
        if (finished)
            return Tick::unchanged;
        if (secondsSince(start) >= request.seconds) {
            finished = true;
            double const elapsed = secondsSince(start);
            // The tree goes out before the statistics because demo waits for publisher-stats.json
            // alone and then reads both. The other way round, it could compare the mirrors with a
            // missing file.
            replaceFile(request.folder + "/publisher.json",
                        inventoryJson({Zel::Ptr<Zel::Entity>(dir.ptr())}) + "\n");
            nlohmann::json stats = {{"changes", changes}, {"bytes", sent}, {"seconds", elapsed}};
            replaceFile(request.folder + "/publisher-stats.json", stats.dump() + "\n");
            return Tick::unchanged;
        }
        if (request.stampRate) {
            // The stamps due by now at the rate, each one change.
            auto const due = static_cast<std::uint64_t>(secondsSince(start) * request.stampRate);
            if (due <= changes)
                return Tick::unchanged;
            for (; changes < due; ++changes) {
                auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    Clock::now().time_since_epoch());
                stamped->descriptionIs(std::to_string(ns.count()));
            }
            return Tick::changed;
        }
        // A burst of changes between two rounds of the loop: the agents send
        // what the sockets take and keep the rest as dirty state.
        for (int i = 0; i < 64; ++i, ++changes)
            churn.step();
        if (Clock::now() >= nextProgress) {
            nextProgress = Clock::now() + 100ms;
            replaceFile(request.folder + "/progress", std::to_string(changes) + "\n", false);
        }
        return Tick::changed;
    };
    ServeHooks hooks;
    hooks.tick = tick;
    hooks.wait = 0ms;
    // Assigned, not added: n is taken as the total so far.
    hooks.bytesSent = [&](std::uint64_t n) { sent = n; };
    std::vector<Zel::Ptr<Zel::GenericIf>> roots{Zel::ZelType::genericIf(dir.ptr(), false)};
    return serve(roots, request.listen, err, hooks);
}

int demo(DemoRequest const& request, std::ostream& out, std::ostream& err) {
    // mkdtemp writes the name over the X's, so this must be a writable array.
    char folderTemplate[] = "/tmp/pcie-inventory-demo-XXXXXX";
    if (!::mkdtemp(folderTemplate)) {
        Logger(err).error("cannot make a temporary folder: ", std::strerror(errno));
        return 1;
    }
    std::string const folder = folderTemplate;
    std::string const socket = folder + "/inventory.sock";
    std::string const address = "unix:" + socket;
    // Declared before the children, so on return they are destroyed first, and the folder goes
    // when none of them can write into it any more.
    struct Cleanup {
        std::string folder;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
    } cleanup{folder};
    // SIGINT or SIGTERM ends the demo early; its children go with it.
    SignalScope signals;

    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", request.seconds);
    Child publisher(
        "publisher",
        {"demo-publisher", "--listen", address, "--folder", folder, "--seconds", seconds,
         "--switches", std::to_string(request.switches), "--seed", std::to_string(request.seed)},
        folder + "/publisher.err");
    auto mirrorOf = [&](std::string const& name) {
        return Child(
            "mirror " + name,
            {"mirror", "--connect", address, "--state", folder + "/mirror-" + name + ".json"},
            folder + "/mirror-" + name + ".err");
    };
    auto failed = [&](std::string const& what, std::vector<Child const*> const& children) {
        err << "\npcie-inventory: demo: " << what << "\n";
        for (Child const* c : children) {
            std::string const e = c->errors();
            if (!e.empty())
                err << "--- " << c->name() << ":\n" << e;
        }
        return 1;
    };

    out << "demo: a publisher and two mirrors over " << address << ", " << request.switches
        << " switches, " << seconds << " s of random changes\n";
    out.flush();
    // The wait also ends when the publisher dies, so its state is tested again afterwards.
    if (!waitFor([&] { return exists(socket) || !publisher.running(); }, 10s) ||
        !publisher.running())
        return failed("the publisher did not start", {&publisher});
    auto const start = Clock::now();
    Child a = mirrorOf("A");
    Child b = mirrorOf("B");

    // On a terminal the line is redrawn ten times a second; elsewhere (a log)
    // a line is written every second.
    bool const terminal = ::isatty(STDERR_FILENO) == 1;
    auto nextProgress = Clock::now();
    auto progress = [&](std::string const& note) {
        if (Clock::now() < nextProgress)
            return;
        nextProgress = Clock::now() + (terminal ? 100ms : 1000ms);
        std::string changes = slurp(folder + "/progress");
        if (!changes.empty() && changes.back() == '\n')
            changes.pop_back();
        char line[160];
        std::snprintf(line, sizeof line, "  %5.1f s  %12s changes  %s", secondsSince(start),
                      changes.empty() ? "0" : changes.c_str(), note.c_str());
        if (terminal)
            err << "\r" << line << "\x1b[K";
        else
            err << line << "\n";
        err.flush();
    };
    auto stepUntil = [&](double at, std::string const& note) {
        while (secondsSince(start) < at && !SignalScope::stopRequested()) {
            progress(note);
            std::this_thread::sleep_for(100ms);
        }
    };

    // Half-way, one mirror dies and comes back.
    stepUntil(request.seconds / 2, "mirrors A and B running");
    std::string const stateB = folder + "/mirror-B.json";
    // stop() returns after B is gone, and only then is its state file removed. A file left over
    // would make the wait below succeed at once and the resync time mean nothing.
    b.stop(SIGKILL);
    ::unlink(stateB.c_str());
    double const restartedAt = secondsSince(start);
    auto const restart = Clock::now();
    b = mirrorOf("B");
    bool const resynced = waitFor(
        [&] {
            progress("mirror B restarted, resyncing");
            return exists(stateB);
        },
        30s);
    double const resyncMs = secondsSince(restart) * 1000;
    // Asked first, because a signal also makes waitFor return false and would be reported as a
    // failed resync.
    if (SignalScope::stopRequested())
        return failed("interrupted", {});
    if (!resynced)
        return failed("the restarted mirror did not get a whole copy", {&publisher, &b});
    char resyncNote[96];
    std::snprintf(resyncNote, sizeof resyncNote, "mirror B whole again in %.0f ms", resyncMs);
    stepUntil(request.seconds, resyncNote);

    // The changes stop; the mirrors must come to equal the publisher's tree.
    std::string const stats = folder + "/publisher-stats.json";
    // The wait may end because the publisher died, and the second exists() tells that apart from
    // success.
    if (!waitFor([&] { return exists(stats) || !publisher.running(); }, 30s) || !exists(stats))
        return failed("the publisher did not finish its changes", {&publisher});
    std::string const want = slurp(folder + "/publisher.json");
    auto equal = [&](std::string const& name) {
        // Compared byte for byte, so a mirror has to write its JSON in the same order and layout
        // as the publisher, ending newline included.
        return slurp(folder + "/mirror-" + name + ".json") == want;
    };
    if (SignalScope::stopRequested())
        return failed("interrupted", {});
    bool const converged = waitFor(
        [&] {
            progress("changes done, mirrors catching up");
            return equal("A") && equal("B");
        },
        30s);
    if (terminal) {
        err << "\r\x1b[K";
        err.flush();
    }
    auto const s = nlohmann::json::parse(slurp(stats), nullptr, false);
    double const elapsed = s.value("seconds", 0.0);
    auto const changes = s.value("changes", std::uint64_t{0});
    auto const bytes = s.value("bytes", std::uint64_t{0});
    char line[200];
    // 128000 changes in 5 s print as 25600 changes/s; a zero elapsed time prints 0 and avoids the
    // division.
    std::snprintf(line, sizeof line, "changes      %llu mutator calls in %.2f s: %.0f changes/s\n",
                  static_cast<unsigned long long>(changes), elapsed,
                  elapsed > 0 ? static_cast<double>(changes) / elapsed : 0.0);
    out << line;
    std::snprintf(line, sizeof line, "bytes sent   %llu to the mirrors: %.1f MB/s\n",
                  static_cast<unsigned long long>(bytes),
                  elapsed > 0 ? static_cast<double>(bytes) / elapsed / 1e6 : 0.0);
    out << line;
    std::snprintf(line, sizeof line,
                  "resync       mirror B killed at %.1f s and started again: whole in %.0f ms\n",
                  restartedAt, resyncMs);
    out << line;
    // Compared anew for the report. Mirrors that become equal just after the deadline are printed
    // as equal, yet the run still fails because converged is false.
    bool const equalA = equal("A");
    bool const equalB = equal("B");
    out << "mirror A     " << (equalA ? "equal to the publisher" : "DIFFERS from the publisher")
        << "\n";
    out << "mirror B     " << (equalB ? "equal to the publisher" : "DIFFERS from the publisher")
        << "\n";
    out.flush();
    if (!converged || !equalA || !equalB)
        return failed("the mirrors do not equal the publisher", {&publisher, &a, &b});
    // The mirrors stop first, so neither sees its publisher go away. The early returns leave the
    // children to ~Child and SIGKILL.
    a.stop(SIGTERM);
    b.stop(SIGTERM);
    publisher.stop(SIGTERM);
    return 0;
}

}  // namespace PcieInventory
