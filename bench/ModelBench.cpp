// The module's collections and its register command, next to what a user would
// write by hand.
//
// Benchmark names are <case>/<table>; scripts/bench-ratios.py pairs the rows of
// one case. "zel" is the module; the baselines are plain structs over standard
// containers, with their mutators out of line ([[gnu::noinline]]) so that they
// pay for a call as a call into the module does.
//
// Pins (pinIsDel, pinDelAll). A pin id is 8 bits, so one switch holds at most 256
// pins; 10 240 pins are all 256 ids on each of 40 switches.
//   pinIsDel/pins=10240/observers=<k>/<table>: one iteration creates the 256 pins
//     of every switch (pinIs), then deletes them one by one (pinDel by id): 10 240
//     creations and 10 240 deletions, each notified to the k observers of its
//     switch (one PcieSwitch::NotifieeConst per switch when k is 1).
//   pinDelAll/pins=10240/observers=<k>/<table>: the same 10 240 pins are created
//     with timing paused; the timed part is pinDelAll on every switch.
//   Baseline: a switch struct with a std::unordered_map or std::map from the 8-bit
//   id to std::shared_ptr<PlainPin> (the same fields as the model's pin: entity
//   name, pin name, id, count, active type, direction, parent), and a vector of
//   std::function observers called with the id after each change. Its pinIs
//   looks up, compares the parameters of a pin already there and otherwise
//   inserts; its pinDel clears the parent and notifies. Its pinDelAll clears the
//   parents and the map when nobody observes, and erases the pins one at a time,
//   notifying each, when somebody does.
//
// Command sequence (commandSequenceIs/<kind>/commands=<n>/<table>), no observer.
// One iteration is n calls of commandSequenceIs, ids 1..n:
//   insert    into a new device's empty sequence (the devices are made with
//             timing paused, a pool at a time, so growth from one bucket counts);
//   update    of n stored commands, each call changing the delay;
//   noChange  of n stored commands, each call giving the stored command.
//   Baseline: std::unordered_map<std::uint32_t, PlainCommand> with try_emplace,
//   then compare and overwrite.
//
// Text form of a command (valueToStrep/command, strepToValue/command). One
// iteration prints or parses one command of a set of 64 with numbers of every
// width. The baselines write the same text with snprintf into a stack buffer
// (snprintf) and into a std::string (snprintfString, which owns its text as the
// module's String8 does), and read it with one sscanf of the same format. Before
// timing, each case checks that both sides give the same text or command.
//
// Memory (bytes/...), reported as counters of the bytes held (the usable size of
// the blocks kept, see AllocationCounter.h), timing being beside the point:
//   bytes/emptyPcieSwitch/zel: bytes_per_object, what `new PcieSwitch` holds:
//     the object and anything its construction allocates.
//   bytes/pins=65536/<table>: bytes_per_pin, what creating 256 pins on each of
//     256 switches adds (the switches are made first); the baseline is the
//     plain switch above with std::unordered_map<std::uint8_t,
//     std::shared_ptr<PlainPin>>.
//
// Crafted keys (crafted/<mutator>/<key kind>/<count>/<keys>), the attack on the
// keyed collection through the mutators a load or a peer drives: "zel" with keys
// chosen to share a bucket, "ordinary" with ordinary keys, so that the ratio is
// what the attack costs (tests/support/CollidingKeys.h makes the keys).
//   pcieSwitchIs/name/<n>: n switches into a new directory, named "sw-" + 17
//     blocks of 4 characters: names of one hash, or random blocks.
//   commandSequenceIs/u32/<n>: n commands into a new device's sequence, with ids
//     that share their low 15 or 16 bits, or ids 1..n.
// The directory or device of each iteration is made and dropped with timing
// paused.
//
// Every case reports allocs_per_iter, the heap allocations made inside its timed
// part per iteration; the pin cases add allocs_per_pin (per pin of the 10 240,
// each created and deleted in pinIsDel, deleted in pinDelAll), the
// command-sequence cases allocs_per_call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "AllocationCounter.h"
#include "model/NonTransparentCommand.h"
#include "model/NonTransparentDevice.h"
#include "model/PcieSwitchDir.h"
#include "support/CollidingKeys.h"

namespace {

using Inventory::GpioPin;
using Inventory::GpioPinId;

constexpr int kSwitches = 40;
constexpr int kPinIds = 256;
constexpr int kPins = kSwitches * kPinIds;

void reportAllocations(benchmark::State& state, std::uint64_t allocations) {
    state.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

// allocations over `per` operations of each iteration.
void reportAllocationsPer(benchmark::State& state, char const* counter, std::uint64_t allocations,
                          int per) {
    double const ops = static_cast<double>(state.iterations()) * per;
    state.counters[counter] = ops > 0 ? static_cast<double>(allocations) / ops : 0.0;
}

// A bijection of 32-bit numbers that spreads every input bit over the output.
std::uint32_t mix(std::uint32_t h) noexcept {
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

// The parameters of pin i, the same for the module and the baselines.
struct PinParams {
    Zel::String8 pinName;  // the module's copy
    std::string plainName;
    std::uint8_t count;
    GpioPin::ActiveType activeType;
    GpioPin::Direction direction;
};

std::vector<PinParams> pinParams() {
    std::vector<PinParams> params;
    for (int i = 0; i < kPinIds; ++i) {
        std::string const name = "gpio" + std::to_string(i);
        params.push_back({Zel::String8(name), name, static_cast<std::uint8_t>(1 + i % 4),
                          i % 2 ? GpioPin::ActiveType::activeLow : GpioPin::ActiveType::activeHigh,
                          static_cast<GpioPin::Direction>(i % 3)});
    }
    return params;
}

// ---- the module's switches

class PinObserver : public Inventory::PcieSwitch::NotifieeConst {
public:
    void onPin(GpioPinId) override { ++calls; }
    std::uint64_t calls = 0;
};

struct ModelSwitches {
    explicit ModelSwitches(int observerCount) : dir(Inventory::pcieSwitchDirFactory("switches")) {
        for (int s = 0; s < kSwitches; ++s) {
            Zel::Ptr<Inventory::PcieSwitch> sw =
                dir->pcieSwitchIs(Zel::Name("sw" + std::to_string(s)),
                                  Hardware::SmbusDeviceId(static_cast<std::uint8_t>(0x20 + s)),
                                  static_cast<std::uint32_t>(s));
            switches.push_back(sw);
            for (int k = 0; k < observerCount; ++k) {
                Zel::Ptr<PinObserver> o = new PinObserver;
                o->notifierIs(sw);
                o->isRegisteredNotifieeIs(true);
                observers.push_back(o);
            }
        }
    }
    bool registered(int observerCount) const {
        for (auto const& sw : switches) {
            if (sw->notifieeCount() != static_cast<std::uint32_t>(observerCount))
                return false;
        }
        return true;
    }
    void createAll(std::vector<PinParams> const& params) {
        for (auto const& sw : switches) {
            for (int i = 0; i < kPinIds; ++i) {
                PinParams const& p = params[static_cast<std::size_t>(i)];
                sw->pinIs(p.pinName, GpioPinId(static_cast<std::uint8_t>(i)), p.count, p.activeType,
                          p.direction);
            }
        }
    }
    // Every observer saw `changes` pin changes of its switch.
    bool observed(std::uint64_t changes) const {
        for (auto const& o : observers) {
            if (o->calls != changes)
                return false;
        }
        return true;
    }

    Zel::Ptr<Inventory::PcieSwitchDir> dir;
    std::vector<Zel::Ptr<Inventory::PcieSwitch>> switches;
    std::vector<Zel::Ptr<PinObserver>> observers;
};

// ---- the baseline's switches

struct PlainPin {
    std::string name;
    std::string pinName;
    std::uint8_t id;
    std::uint8_t count;
    GpioPin::ActiveType activeType;
    GpioPin::Direction direction;
    void const* parent = nullptr;
};

template <class Map>
struct PlainPinSwitch {
    [[gnu::noinline]] std::shared_ptr<PlainPin> pinIs(std::string const& pinName, std::uint8_t id,
                                                      std::uint8_t count,
                                                      GpioPin::ActiveType activeType,
                                                      GpioPin::Direction direction) {
        auto it = pins.find(id);
        if (it != pins.end()) {
            PlainPin const& p = *it->second;
            if (p.pinName != pinName || p.count != count || p.activeType != activeType ||
                p.direction != direction)
                throw std::invalid_argument("pin id in use with other parameters");
            return it->second;
        }
        auto pin = std::make_shared<PlainPin>(
            PlainPin{std::to_string(id), pinName, id, count, activeType, direction, this});
        pins.emplace(id, pin);
        notify(id);
        return pin;
    }

    [[gnu::noinline]] std::shared_ptr<PlainPin> pinDel(std::uint8_t id) {
        auto it = pins.find(id);
        if (it == pins.end())
            return nullptr;
        std::shared_ptr<PlainPin> pin = std::move(it->second);
        pins.erase(it);
        pin->parent = nullptr;
        notify(id);
        return pin;
    }

    [[gnu::noinline]] void pinDelAll() {
        if (observers.empty()) {
            for (auto& entry : pins)
                entry.second->parent = nullptr;
            pins.clear();
            return;
        }
        while (!pins.empty())
            pinDel(pins.begin()->first);
    }

    void notify(std::uint8_t id) {
        for (auto const& o : observers)
            o(id);
    }

    Map pins;
    std::vector<std::function<void(std::uint8_t)>> observers;
};

template <class Map>
struct PlainSwitches {
    explicit PlainSwitches(int observerCount) : switches(kSwitches) {
        calls.assign(switches.size(), 0);
        for (std::size_t s = 0; s < switches.size(); ++s) {
            std::uint64_t* counter = &calls[s];
            for (int k = 0; k < observerCount; ++k)
                switches[s].observers.emplace_back([counter](std::uint8_t) { ++*counter; });
        }
    }
    void createAll(std::vector<PinParams> const& params) {
        for (auto& sw : switches) {
            for (int i = 0; i < kPinIds; ++i) {
                PinParams const& p = params[static_cast<std::size_t>(i)];
                sw.pinIs(p.plainName, static_cast<std::uint8_t>(i), p.count, p.activeType,
                         p.direction);
            }
        }
    }
    bool observed(int observerCount, std::uint64_t changes) const {
        for (std::uint64_t c : calls) {
            if (c != (observerCount ? changes * static_cast<std::uint64_t>(observerCount) : 0))
                return false;
        }
        return true;
    }

    std::vector<PlainPinSwitch<Map>> switches;
    std::vector<std::uint64_t> calls;  // per switch, over its observers
};

using PlainUnorderedMap = std::unordered_map<std::uint8_t, std::shared_ptr<PlainPin>>;
using PlainOrderedMap = std::map<std::uint8_t, std::shared_ptr<PlainPin>>;

// ---- pinIsDel

void pinIsDelModel(benchmark::State& state, int observerCount) {
    std::vector<PinParams> const params = pinParams();
    ModelSwitches model(observerCount);
    if (!model.registered(observerCount)) {
        state.SkipWithError("observers did not register");
        return;
    }
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state) {
        model.createAll(params);
        for (auto const& sw : model.switches) {
            for (int i = 0; i < kPinIds; ++i)
                sw->pinDel(GpioPinId(static_cast<std::uint8_t>(i)));
        }
    }
    std::uint64_t const allocations = benchalloc::count() - before;
    reportAllocations(state, allocations);
    reportAllocationsPer(state, "allocs_per_pin", allocations, kPins);
    state.SetItemsProcessed(state.iterations() * kPins);
    for (auto const& sw : model.switches) {
        if (sw->pinCount() != 0) {
            state.SkipWithError("pins left on a switch");
            return;
        }
    }
    if (!model.observed(static_cast<std::uint64_t>(state.iterations()) * 2 * kPinIds))
        state.SkipWithError("an observer missed a change");
}

template <class Map>
void pinIsDelPlain(benchmark::State& state, int observerCount) {
    std::vector<PinParams> const params = pinParams();
    PlainSwitches<Map> plain(observerCount);
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state) {
        plain.createAll(params);
        for (auto& sw : plain.switches) {
            for (int i = 0; i < kPinIds; ++i)
                sw.pinDel(static_cast<std::uint8_t>(i));
        }
    }
    std::uint64_t const allocations = benchalloc::count() - before;
    reportAllocations(state, allocations);
    reportAllocationsPer(state, "allocs_per_pin", allocations, kPins);
    state.SetItemsProcessed(state.iterations() * kPins);
    if (!plain.observed(observerCount,
                        static_cast<std::uint64_t>(state.iterations()) * 2 * kPinIds))
        state.SkipWithError("an observer missed a change");
}

// ---- pinDelAll

void pinDelAllModel(benchmark::State& state, int observerCount) {
    std::vector<PinParams> const params = pinParams();
    ModelSwitches model(observerCount);
    if (!model.registered(observerCount)) {
        state.SkipWithError("observers did not register");
        return;
    }
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        model.createAll(params);
        state.ResumeTiming();
        std::uint64_t const before = benchalloc::count();
        for (auto const& sw : model.switches)
            sw->pinDelAll();
        allocations += benchalloc::count() - before;
    }
    reportAllocations(state, allocations);
    reportAllocationsPer(state, "allocs_per_pin", allocations, kPins);
    state.SetItemsProcessed(state.iterations() * kPins);
    for (auto const& sw : model.switches) {
        if (sw->pinCount() != 0) {
            state.SkipWithError("pins left on a switch");
            return;
        }
    }
    if (!model.observed(static_cast<std::uint64_t>(state.iterations()) * 2 * kPinIds))
        state.SkipWithError("an observer missed a change");
}

template <class Map>
void pinDelAllPlain(benchmark::State& state, int observerCount) {
    std::vector<PinParams> const params = pinParams();
    PlainSwitches<Map> plain(observerCount);
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        plain.createAll(params);
        state.ResumeTiming();
        std::uint64_t const before = benchalloc::count();
        for (auto& sw : plain.switches)
            sw.pinDelAll();
        allocations += benchalloc::count() - before;
    }
    reportAllocations(state, allocations);
    reportAllocationsPer(state, "allocs_per_pin", allocations, kPins);
    state.SetItemsProcessed(state.iterations() * kPins);
    if (!plain.observed(observerCount,
                        static_cast<std::uint64_t>(state.iterations()) * 2 * kPinIds))
        state.SkipWithError("an observer missed a change");
}

// ---- commandSequenceIs

struct PlainCommand {
    std::uint32_t id;
    std::uint32_t address;
    std::uint32_t regValue;
    std::uint32_t delay;
    friend bool operator==(PlainCommand const&, PlainCommand const&) = default;
};

using PlainCommandMap = std::unordered_map<std::uint32_t, PlainCommand>;

// Insert or overwrite, changing nothing for an equal command. A change is where
// the module notifies; these cases have no observer.
[[gnu::noinline]] void plainCommandIs(PlainCommandMap& sequence, PlainCommand const& command) {
    auto [it, inserted] = sequence.try_emplace(command.id, command);
    if (inserted)
        return;
    if (it->second == command)
        return;
    it->second = command;
}

enum class SequenceChange { insert, update, noChange };

// Commands 1..n, with delay `delay`.
std::vector<Inventory::NonTransparentCommand> commands(int n, std::uint32_t delay) {
    std::vector<Inventory::NonTransparentCommand> out;
    for (int i = 1; i <= n; ++i) {
        auto const id = static_cast<std::uint32_t>(i);
        out.emplace_back(id, 0x80000000u + 4 * id, mix(id), delay);
    }
    return out;
}

std::vector<PlainCommand> plainCommands(std::vector<Inventory::NonTransparentCommand> const& in) {
    std::vector<PlainCommand> out;
    for (auto const& c : in)
        out.push_back({c.id(), c.address(), c.regValue(), c.delay()});
    return out;
}

// Devices of fresh command sequences for the insert case: as many as make about
// 16 384 commands, so that the paused refills are rare.
std::size_t insertPool(int n) {
    return static_cast<std::size_t>(n >= 16384 ? 1 : 16384 / n);
}

void commandSequenceIsModel(benchmark::State& state, SequenceChange change, int n) {
    auto dir = Inventory::pcieSwitchDirFactory("switches");
    Zel::Ptr<Inventory::PcieSwitch> sw = dir->pcieSwitchIs("sw0", Hardware::SmbusDeviceId(0x50), 1);
    std::vector<Zel::Ptr<Inventory::NonTransparentDevice>> devices;
    auto makeDevices = [&](std::size_t count) {
        devices.clear();
        sw->nonTransparentDeviceDelAll();
        for (std::size_t d = 0; d < count; ++d) {
            devices.push_back(sw->nonTransparentDeviceIs(Zel::Name("ntb" + std::to_string(d)),
                                                         static_cast<std::uint8_t>(d),
                                                         static_cast<std::uint8_t>(d >> 8)));
        }
    };
    std::vector<Inventory::NonTransparentCommand> const first = commands(n, 10);
    std::vector<Inventory::NonTransparentCommand> const second = commands(n, 11);

    std::uint64_t allocations = 0;
    if (change == SequenceChange::insert) {
        std::size_t const pool = insertPool(n);
        std::size_t next = pool;
        std::uint64_t paused = 0;  // allocations of the refills
        std::uint64_t const before = benchalloc::count();
        for (auto _ : state) {
            if (next == pool) {
                state.PauseTiming();
                std::uint64_t const refill = benchalloc::count();
                makeDevices(pool);
                next = 0;
                paused += benchalloc::count() - refill;
                state.ResumeTiming();
            }
            Inventory::NonTransparentDevice* device = devices[next++].ptr();
            for (auto const& c : first)
                device->commandSequenceIs(c);
        }
        allocations = benchalloc::count() - before - paused;
        if (next > 0 && devices[next - 1]->commandSequenceCount() != static_cast<std::uint32_t>(n))
            state.SkipWithError("commands missing after insertion");
    } else {
        makeDevices(1);
        Inventory::NonTransparentDevice* device = devices[0].ptr();
        for (auto const& c : first)
            device->commandSequenceIs(c);
        bool useSecond = change == SequenceChange::update;
        std::uint64_t const before = benchalloc::count();
        for (auto _ : state) {
            for (auto const& c : useSecond ? second : first)
                device->commandSequenceIs(c);
            if (change == SequenceChange::update)
                useSecond = !useSecond;
        }
        allocations = benchalloc::count() - before;
        std::uint32_t const lastDelay = change == SequenceChange::update && useSecond ? 10 : 11;
        if (change == SequenceChange::update && state.iterations() > 0 &&
            device->commandSequence(1).delay() != lastDelay)
            state.SkipWithError("the last update did not land");
    }
    reportAllocations(state, allocations);
    reportAllocationsPer(state, "allocs_per_call", allocations, n);
    state.SetItemsProcessed(state.iterations() * n);
}

void commandSequenceIsPlain(benchmark::State& state, SequenceChange change, int n) {
    std::vector<PlainCommand> const first = plainCommands(commands(n, 10));
    std::vector<PlainCommand> const second = plainCommands(commands(n, 11));

    std::uint64_t allocations = 0;
    if (change == SequenceChange::insert) {
        std::size_t const pool = insertPool(n);
        std::vector<PlainCommandMap> sequences;
        std::size_t next = pool;
        std::uint64_t paused = 0;  // allocations of the refills
        std::uint64_t const before = benchalloc::count();
        for (auto _ : state) {
            if (next == pool) {
                state.PauseTiming();
                std::uint64_t const refill = benchalloc::count();
                sequences.clear();
                sequences.resize(pool);
                next = 0;
                paused += benchalloc::count() - refill;
                state.ResumeTiming();
            }
            PlainCommandMap& sequence = sequences[next++];
            for (auto const& c : first)
                plainCommandIs(sequence, c);
        }
        allocations = benchalloc::count() - before - paused;
        if (next > 0 && sequences[next - 1].size() != static_cast<std::size_t>(n))
            state.SkipWithError("commands missing after insertion");
    } else {
        PlainCommandMap sequence;
        for (auto const& c : first)
            plainCommandIs(sequence, c);
        bool useSecond = change == SequenceChange::update;
        std::uint64_t const before = benchalloc::count();
        for (auto _ : state) {
            for (auto const& c : useSecond ? second : first)
                plainCommandIs(sequence, c);
            if (change == SequenceChange::update)
                useSecond = !useSecond;
        }
        allocations = benchalloc::count() - before;
        benchmark::DoNotOptimize(sequence);
    }
    reportAllocations(state, allocations);
    reportAllocationsPer(state, "allocs_per_call", allocations, n);
    state.SetItemsProcessed(state.iterations() * n);
}

// ---- the text form of a command

constexpr int kTextCommands = 64;

constexpr char kPrintFormat[] =
    "Value('Inventory::NonTransparentCommand', ** {'id': %u, 'address': %u, 'regValue': %u, "
    "'delay': %u})";
constexpr char kScanFormat[] =
    "Value('Inventory::NonTransparentCommand', ** {'id': %u, 'address': %u, 'regValue': %u, "
    "'delay': %u})%n";

// Commands whose numbers take from 1 to 10 digits.
std::vector<Inventory::NonTransparentCommand> textCommands() {
    std::vector<Inventory::NonTransparentCommand> out;
    for (std::uint32_t i = 0; i < kTextCommands; ++i) {
        out.emplace_back(i, mix(i + 1), mix(i + 1000) >> (i % 32), i * 37u);
    }
    return out;
}

int plainPrint(char* buffer, std::size_t size, Inventory::NonTransparentCommand const& c) {
    return std::snprintf(buffer, size, kPrintFormat, c.id(), c.address(), c.regValue(), c.delay());
}

// The command in text, or false when the text is not exactly one command.
bool plainParse(char const* text, Inventory::NonTransparentCommand& command) {
    unsigned id = 0, address = 0, regValue = 0, delay = 0;
    int consumed = -1;
    if (std::sscanf(text, kScanFormat, &id, &address, &regValue, &delay, &consumed) != 4 ||
        consumed < 0 || text[consumed] != '\0')
        return false;
    command = Inventory::NonTransparentCommand(id, address, regValue, delay);
    return true;
}

// Both sides write the same text for every command and read it back to it.
bool textFormsAgree(std::vector<Inventory::NonTransparentCommand> const& cmds) {
    for (auto const& c : cmds) {
        Zel::String8 const ours = Inventory::valueToStrep(c);
        char buffer[160];
        int const n = plainPrint(buffer, sizeof buffer, c);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer || ours.str() != buffer)
            return false;
        Inventory::NonTransparentCommand plain;
        if (!plainParse(buffer, plain) || plain != c ||
            Zel::strepToValue<Inventory::NonTransparentCommand>(ours) != c)
            return false;
    }
    return true;
}

template <class Body>
void textCase(benchmark::State& state, Body&& body) {
    std::vector<Inventory::NonTransparentCommand> const cmds = textCommands();
    if (!textFormsAgree(cmds)) {
        state.SkipWithError("the two text forms differ");
        return;
    }
    std::vector<Zel::String8> texts;
    for (auto const& c : cmds)
        texts.push_back(Inventory::valueToStrep(c));
    std::size_t i = 0;
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state) {
        body(cmds[i], texts[i]);
        i = (i + 1) % cmds.size();
    }
    reportAllocations(state, benchalloc::count() - before);
}

void printModel(benchmark::State& state) {
    textCase(state, [](Inventory::NonTransparentCommand const& c, Zel::String8 const&) {
        Zel::String8 text = Inventory::valueToStrep(c);
        benchmark::DoNotOptimize(text);
    });
}

void printSnprintf(benchmark::State& state) {
    textCase(state, [](Inventory::NonTransparentCommand const& c, Zel::String8 const&) {
        char buffer[160];
        int n = plainPrint(buffer, sizeof buffer, c);
        char* text = buffer;
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(text);  // and, by its memory clobber, what text holds
    });
}

void printSnprintfString(benchmark::State& state) {
    textCase(state, [](Inventory::NonTransparentCommand const& c, Zel::String8 const&) {
        char buffer[160];
        int const n = plainPrint(buffer, sizeof buffer, c);
        std::string text(buffer, static_cast<std::size_t>(n));
        benchmark::DoNotOptimize(text);
    });
}

void parseModel(benchmark::State& state) {
    textCase(state, [](Inventory::NonTransparentCommand const&, Zel::String8 const& text) {
        auto command = Zel::strepToValue<Inventory::NonTransparentCommand>(text);
        benchmark::DoNotOptimize(command);
    });
}

void parseSscanf(benchmark::State& state) {
    textCase(state, [](Inventory::NonTransparentCommand const&, Zel::String8 const& text) {
        Inventory::NonTransparentCommand command;
        bool ok = plainParse(text.c_str(), command);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(command);
    });
}

// ---- memory

void emptySwitchBytes(benchmark::State& state) {
    benchalloc::ByteTracking const tracking;
    constexpr int kObjects = 1000;
    std::vector<Zel::Ptr<Inventory::PcieSwitch>> switches;
    switches.reserve(kObjects);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        switches.clear();
        std::int64_t const before = benchalloc::liveBytes();
        for (int i = 0; i < kObjects; ++i)
            switches.emplace_back(new Inventory::PcieSwitch("sw0", Hardware::SmbusDeviceId(1), 1));
        bytes = benchalloc::liveBytes() - before;
    }
    state.counters["bytes_per_object"] = static_cast<double>(bytes) / kObjects;
    state.counters["sizeof"] = sizeof(Inventory::PcieSwitch);
}

constexpr int kFootprintSwitches = 256;

void pinBytesModel(benchmark::State& state) {
    benchalloc::ByteTracking const tracking;
    std::vector<PinParams> const params = pinParams();
    std::int64_t bytes = 0;
    for (auto _ : state) {
        auto dir = Inventory::pcieSwitchDirFactory("switches");
        std::vector<Zel::Ptr<Inventory::PcieSwitch>> switches;
        for (int s = 0; s < kFootprintSwitches; ++s) {
            switches.push_back(dir->pcieSwitchIs(Zel::Name("sw" + std::to_string(s)),
                                                 Hardware::SmbusDeviceId(0x20), 1));
        }
        std::int64_t const before = benchalloc::liveBytes();
        for (auto const& sw : switches) {
            for (int i = 0; i < kPinIds; ++i) {
                PinParams const& p = params[static_cast<std::size_t>(i)];
                sw->pinIs(p.pinName, GpioPinId(static_cast<std::uint8_t>(i)), p.count, p.activeType,
                          p.direction);
            }
        }
        bytes = benchalloc::liveBytes() - before;
    }
    state.counters["bytes_per_pin"] = static_cast<double>(bytes) / (kFootprintSwitches * kPinIds);
}

void pinBytesPlain(benchmark::State& state) {
    benchalloc::ByteTracking const tracking;
    std::vector<PinParams> const params = pinParams();
    std::int64_t bytes = 0;
    for (auto _ : state) {
        std::vector<PlainPinSwitch<PlainUnorderedMap>> switches(kFootprintSwitches);
        std::int64_t const before = benchalloc::liveBytes();
        for (auto& sw : switches) {
            for (int i = 0; i < kPinIds; ++i) {
                PinParams const& p = params[static_cast<std::size_t>(i)];
                sw.pinIs(p.plainName, static_cast<std::uint8_t>(i), p.count, p.activeType,
                         p.direction);
            }
        }
        bytes = benchalloc::liveBytes() - before;
    }
    state.counters["bytes_per_pin"] = static_cast<double>(bytes) / (kFootprintSwitches * kPinIds);
}

// ---- crafted keys

void craftedSwitches(benchmark::State& state, std::uint32_t n, bool crafted) {
    std::vector<Zel::Name> names;
    for (auto const& s :
         crafted ? testing_support::collidingNames(n, 17) : testing_support::ordinaryNames(n, 17))
        names.emplace_back(s);
    Zel::Ptr<Inventory::PcieSwitchDir> dir;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        dir = nullptr;
        dir = Inventory::pcieSwitchDirFactory("switches");
        state.ResumeTiming();
        std::uint64_t const before = benchalloc::count();
        for (auto const& name : names)
            dir->pcieSwitchIs(name, Hardware::SmbusDeviceId(0x50), 1);
        allocations += benchalloc::count() - before;
    }
    if (dir && dir->pcieSwitchCount() != n)
        state.SkipWithError("switches missing");
    reportAllocations(state, allocations);
    state.SetItemsProcessed(state.iterations() * n);
}

void craftedCommands(benchmark::State& state, std::uint32_t n, bool crafted) {
    std::vector<std::uint32_t> ids = testing_support::collidingNumbers(n);
    if (!crafted) {
        for (std::uint32_t i = 0; i < n; ++i)
            ids[i] = i + 1;
    }
    std::vector<Inventory::NonTransparentCommand> commands;
    for (std::uint32_t id : ids)
        commands.emplace_back(id, 0x80000000u, mix(id), 10);
    auto dir = Inventory::pcieSwitchDirFactory("switches");
    Zel::Ptr<Inventory::PcieSwitch> sw = dir->pcieSwitchIs("sw0", Hardware::SmbusDeviceId(0x50), 1);
    Zel::Ptr<Inventory::NonTransparentDevice> device;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        device = nullptr;
        sw->nonTransparentDeviceDelAll();
        device = sw->nonTransparentDeviceIs("ntb", 1, 2);
        state.ResumeTiming();
        std::uint64_t const before = benchalloc::count();
        for (auto const& c : commands)
            device->commandSequenceIs(c);
        allocations += benchalloc::count() - before;
    }
    if (device && device->commandSequenceCount() != n)
        state.SkipWithError("commands missing");
    reportAllocations(state, allocations);
    state.SetItemsProcessed(state.iterations() * n);
}

// ---- registration

[[maybe_unused]] bool const kRegistered = [] {
    std::string const pins = "/pins=" + std::to_string(kPins);
    for (char const* operation : {"pinIsDel", "pinDelAll"}) {
        bool const isDel = std::string(operation) == "pinIsDel";
        for (int k : {0, 1}) {
            std::string const name = operation + pins + "/observers=" + std::to_string(k);
            benchmark::RegisterBenchmark((name + "/zel").c_str(), [isDel, k](benchmark::State& s) {
                isDel ? pinIsDelModel(s, k) : pinDelAllModel(s, k);
            });
            benchmark::RegisterBenchmark((name + "/unordered_map").c_str(),
                                         [isDel, k](benchmark::State& s) {
                                             isDel ? pinIsDelPlain<PlainUnorderedMap>(s, k)
                                                   : pinDelAllPlain<PlainUnorderedMap>(s, k);
                                         });
            benchmark::RegisterBenchmark((name + "/map").c_str(), [isDel, k](benchmark::State& s) {
                isDel ? pinIsDelPlain<PlainOrderedMap>(s, k)
                      : pinDelAllPlain<PlainOrderedMap>(s, k);
            });
        }
    }

    std::pair<char const*, SequenceChange> const changes[] = {
        {"insert", SequenceChange::insert},
        {"update", SequenceChange::update},
        {"noChange", SequenceChange::noChange},
    };
    for (auto const& [label, change] : changes) {
        for (int n : {16, 1024}) {
            std::string const name =
                std::string("commandSequenceIs/") + label + "/commands=" + std::to_string(n);
            SequenceChange const c = change;
            benchmark::RegisterBenchmark((name + "/zel").c_str(), [c, n](benchmark::State& s) {
                commandSequenceIsModel(s, c, n);
            });
            benchmark::RegisterBenchmark(
                (name + "/unordered_map").c_str(),
                [c, n](benchmark::State& s) { commandSequenceIsPlain(s, c, n); });
        }
    }

    for (std::uint32_t n : {20000u, 131072u}) {
        for (bool crafted : {true, false}) {
            std::string tail = "/";
            tail += std::to_string(n);
            tail += crafted ? "/zel" : "/ordinary";
            benchmark::RegisterBenchmark(
                ("crafted/pcieSwitchIs/name" + tail).c_str(),
                [n, crafted](benchmark::State& s) { craftedSwitches(s, n, crafted); })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.1);
            benchmark::RegisterBenchmark(
                ("crafted/commandSequenceIs/u32" + tail).c_str(),
                [n, crafted](benchmark::State& s) { craftedCommands(s, n, crafted); })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.1);
        }
    }

    benchmark::RegisterBenchmark("bytes/emptyPcieSwitch/zel", emptySwitchBytes)->Iterations(3);
    std::string const pinBytes = "bytes/pins=" + std::to_string(kFootprintSwitches * kPinIds);
    benchmark::RegisterBenchmark((pinBytes + "/zel").c_str(), pinBytesModel)->Iterations(2);
    benchmark::RegisterBenchmark((pinBytes + "/unordered_map").c_str(), pinBytesPlain)
        ->Iterations(2);

    benchmark::RegisterBenchmark("valueToStrep/command/zel", printModel);
    benchmark::RegisterBenchmark("valueToStrep/command/snprintf", printSnprintf);
    benchmark::RegisterBenchmark("valueToStrep/command/snprintfString", printSnprintfString);
    benchmark::RegisterBenchmark("strepToValue/command/zel", parseModel);
    benchmark::RegisterBenchmark("strepToValue/command/sscanf", parseSscanf);
    return true;
}();

}  // namespace
