// The generic interface next to the typed calls it stands for (the JSON loader,
// which works only through it, is InventoryJsonBench.cpp).
//
// Benchmark names are <case>/<table>; scripts/bench-ratios.py pairs the rows of
// one case. "zel" goes through the generic interface; "typed" is the typed call
// on the same switch, in the same run. No case has an observer on the switch.
//
// Scalars of a switch (genericGet, genericSet). The generic object of the switch
// (Zel::ZelType::genericIf(sw, false)) is made once before timing, except in the
// withGenericIf case, and its notification is switched off
// (hasNotificationActiveIs(false)), so that its adapter stands on no list: the
// switch has no observer on either side, and both sides pay for the same work.
// Each case checks that before timing.
//   genericGet/managed/zel: attributeOp({516, kGet}) and reading the bool out of
//     the result (Zel::genericArg<bool>); typed: sw->managed().
//   genericGet/managed/withGenericIf/zel: the same, making the switch's generic
//     object on every call (its adapter registers and leaves again).
//   genericGet/slotKind/zel: attributeOp({520, kGet}) and reading the String8 out
//     of the result; typed: sw->slotKind() and its size.
//   genericSet/managed/zel: attributeOp({516, kSet}, Zel::genericValue(v)), the
//     value made on every call; typed: sw->managedIs(v). v alternates, so every
//     call is a change.
//   genericSet/managed/heldValue/zel: the same with the two generic values made
//     before timing.
//   genericSet/managed/observed/zel: as genericSet/managed, with the generic
//     object's notification on on both sides: every change reaches its adapter,
//     which relays it to the generic object.
//   genericSet/slotKind/zel: attributeOp({520, kSet}, Zel::genericValue(s)), s
//     alternating between two held String8; typed: sw->slotKindIs(s).
//
// Pins (pinWalk/pins=10000/<how>/<table>). A pin id is 8 bits, so one switch
// holds at most 256 pins; the 10 000 pins are 250 (ids 0 to 249) on each of 40
// switches. One iteration walks all 40 switches. The generic walk is
// attributeIteratorConst(514), then nonNull / iter... / iterInc until the end,
// then iterDel, on each switch's generic object (made before timing):
//   key: iterKey, and the pin id read out of the key (GpioPinId);
//   obj: iterObj, and the pin read out of the pin's generic object (voidPtrIs of
//     the pin's type), then its id.
//   keyStep: the same walk by key in one call per step: iterKeyInc until it
//     gives null (the key and the step of nonNull, iterKey and iterInc).
//   typed: for (auto it = sw->pinIteratorConst(); it; ++it), reading it->id().
// allocs_per_step counts what the steps allocate (nonNull, iter..., iterInc:
// everything but making and ending the handle), per pin; allocs_per_walk what
// making and ending one handle allocates (its typed iterator lives on the heap).
//
// Every case reports allocs_per_iter, the heap allocations made in its timed
// part per iteration; the pin cases add allocs_per_pin.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "AllocationCounter.h"
#include "model/PcieSwitchDir.h"
#include "runtime/GenericValue.h"
#include "runtime/Type.h"
#include "runtime/inventory/GenericValues.h"

namespace {

using Inventory::GpioPin;
using Inventory::GpioPinId;
using Zel::GenericIf;

constexpr Zel::AttributeId kPinAttr = 514;
constexpr Zel::AttributeId kManagedAttr = 516;
constexpr Zel::AttributeId kSlotKindAttr = 520;

void reportAllocations(benchmark::State& state, std::uint64_t allocations) {
    state.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

// ---- scalars

struct OneSwitch {
    explicit OneSwitch(bool observed = false) : dir(Inventory::pcieSwitchDirFactory("switches")) {
        sw = dir->pcieSwitchIs("sw0", Hardware::SmbusDeviceId(0x50), 1);
        sw->slotKindIs("x8");
        g = Zel::ZelType::genericIf(sw.ptr(), false);
        g->hasNotificationActiveIs(observed);
    }
    // False (and the case skipped) when the switch's observers are not what the
    // case says.
    bool expectObservers(benchmark::State& state, std::uint32_t n) const {
        if (sw->notifieeCount() == n)
            return true;
        state.SkipWithError("the switch's observer list is not what the case measures");
        return false;
    }
    Zel::Ptr<Inventory::PcieSwitchDir> dir;
    Zel::Ptr<Inventory::PcieSwitch> sw;
    Zel::Ptr<GenericIf> g;
};

void genericGetManaged(benchmark::State& state, bool makeGenericIf) {
    OneSwitch s;
    s.sw->managedIs(true);
    if (!s.expectObservers(state, 0))
        return;
    std::uint64_t n = 0;
    std::uint64_t const before = benchalloc::count();
    auto const get = [&n](GenericIf& g) {
        Zel::Ptr<GenericIf> const r =
            g.attributeOp({kManagedAttr, GenericIf::kGet}, nullptr, nullptr);
        n += Zel::genericArg<bool>(r.ptr(), "managed");
    };
    if (makeGenericIf) {
        for (auto _ : state)
            get(*Zel::ZelType::genericIf(s.sw.ptr(), false));
    } else {
        GenericIf& g = *s.g;
        for (auto _ : state)
            get(g);
    }
    reportAllocations(state, benchalloc::count() - before);
    if (n != static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("the generic get did not read the switch's value");
}

void typedGetManaged(benchmark::State& state) {
    OneSwitch s;
    s.sw->managedIs(true);
    if (!s.expectObservers(state, 0))
        return;
    Inventory::PcieSwitch* sw = s.sw.ptr();
    std::uint64_t n = 0;
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sw);  // read through the pointer every time
        n += sw->managed();
    }
    reportAllocations(state, benchalloc::count() - before);
    if (n != static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("the typed get did not read the switch's value");
}

void genericGetSlotKind(benchmark::State& state) {
    OneSwitch s;
    std::uint64_t n = 0;
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state) {
        Zel::Ptr<GenericIf> const r =
            s.g->attributeOp({kSlotKindAttr, GenericIf::kGet}, nullptr, nullptr);
        n += Zel::genericArg<Zel::String8>(r.ptr(), "slotKind").size();
    }
    reportAllocations(state, benchalloc::count() - before);
    if (n != 2 * static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("the generic get did not read the switch's value");
}

void typedGetSlotKind(benchmark::State& state) {
    OneSwitch s;
    Inventory::PcieSwitch* sw = s.sw.ptr();
    std::uint64_t n = 0;
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sw);
        n += sw->slotKind().size();
    }
    reportAllocations(state, benchalloc::count() - before);
    if (n != 2 * static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("the typed get did not read the switch's value");
}

void genericSetManaged(benchmark::State& state, bool heldValue, bool observed) {
    OneSwitch s(observed);
    if (!s.expectObservers(state, observed ? 1 : 0))
        return;
    Zel::Ptr<GenericIf> const values[2] = {Zel::genericValue(false), Zel::genericValue(true)};
    bool v = !s.sw->managed();
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state) {
        s.g->attributeOp({kManagedAttr, GenericIf::kSet}, nullptr,
                         heldValue ? values[v] : Zel::genericValue(v));
        v = !v;
    }
    reportAllocations(state, benchalloc::count() - before);
    if (s.sw->managed() == v)
        state.SkipWithError("the generic set did not reach the switch");
}

void typedSetManaged(benchmark::State& state, bool observed) {
    OneSwitch s(observed);
    if (!s.expectObservers(state, observed ? 1 : 0))
        return;
    Inventory::PcieSwitch* sw = s.sw.ptr();
    bool v = !sw->managed();
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sw);
        sw->managedIs(v);
        v = !v;
    }
    reportAllocations(state, benchalloc::count() - before);
    if (sw->managed() == v)
        state.SkipWithError("the typed set did not reach the switch");
}

void genericSetSlotKind(benchmark::State& state) {
    OneSwitch s;
    Zel::String8 const kinds[2] = {"x8", "x16"};
    int k = 1;
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state) {
        s.g->attributeOp({kSlotKindAttr, GenericIf::kSet}, nullptr, Zel::genericValue(kinds[k]));
        k ^= 1;
    }
    reportAllocations(state, benchalloc::count() - before);
    if (s.sw->slotKind() != kinds[k ^ 1])
        state.SkipWithError("the generic set did not reach the switch");
}

void typedSetSlotKind(benchmark::State& state) {
    OneSwitch s;
    Zel::String8 const kinds[2] = {"x8", "x16"};
    int k = 1;
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state) {
        s.sw->slotKindIs(kinds[k]);
        k ^= 1;
    }
    reportAllocations(state, benchalloc::count() - before);
    if (s.sw->slotKind() != kinds[k ^ 1])
        state.SkipWithError("the typed set did not reach the switch");
}

// ---- pins

constexpr int kWalkSwitches = 40;
constexpr int kPinsPerSwitch = 250;
constexpr int kWalkPins = kWalkSwitches * kPinsPerSwitch;
// The sum of the ids 0 to 249 on each switch.
constexpr std::uint64_t kIdSum =
    std::uint64_t{kWalkSwitches} * kPinsPerSwitch * (kPinsPerSwitch - 1) / 2;

struct PinSwitches {
    PinSwitches() : dir(Inventory::pcieSwitchDirFactory("switches")) {
        for (int s = 0; s < kWalkSwitches; ++s) {
            Zel::Ptr<Inventory::PcieSwitch> sw =
                dir->pcieSwitchIs(Zel::Name("sw" + std::to_string(s)),
                                  Hardware::SmbusDeviceId(static_cast<std::uint8_t>(0x20 + s)),
                                  static_cast<std::uint32_t>(s));
            for (int i = 0; i < kPinsPerSwitch; ++i) {
                sw->pinIs(Zel::String8("gpio" + std::to_string(i)),
                          GpioPinId(static_cast<std::uint8_t>(i)),
                          static_cast<std::uint8_t>(1 + i % 4),
                          i % 2 ? GpioPin::ActiveType::activeLow : GpioPin::ActiveType::activeHigh,
                          static_cast<GpioPin::Direction>(i % 3));
            }
            switches.push_back(sw);
            generic.push_back(Zel::ZelType::genericIf(sw.ptr(), false));
        }
    }
    Zel::Ptr<Inventory::PcieSwitchDir> dir;
    std::vector<Zel::Ptr<Inventory::PcieSwitch>> switches;
    std::vector<Zel::Ptr<GenericIf>> generic;
};

// handleAllocations: what making and ending the handles allocated (0 for the
// typed walk).
void reportPins(benchmark::State& state, std::uint64_t allocations, std::uint64_t handleAllocations,
                std::uint64_t sum) {
    reportAllocations(state, allocations);
    double const pins = static_cast<double>(state.iterations()) * kWalkPins;
    double const walks = static_cast<double>(state.iterations()) * kWalkSwitches;
    state.counters["allocs_per_pin"] = pins > 0 ? static_cast<double>(allocations) / pins : 0.0;
    state.counters["allocs_per_step"] =
        pins > 0 ? static_cast<double>(allocations - handleAllocations) / pins : 0.0;
    state.counters["allocs_per_walk"] =
        walks > 0 ? static_cast<double>(handleAllocations) / walks : 0.0;
    state.SetItemsProcessed(state.iterations() * kWalkPins);
    if (sum != kIdSum * static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("the walk did not see every pin once");
}

enum class PinWalk { key, obj, keyStep };

void genericPinWalk(benchmark::State& state, PinWalk how) {
    PinSwitches s;
    Zel::ZelType const* const pinType = GpioPin::_fwkType();
    std::uint64_t sum = 0;
    std::uint64_t handleAllocations = 0;
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state) {
        for (auto const& g : s.generic) {
            std::uint64_t const made = benchalloc::count();
            GenericIf::AttributeIteratorConst it = g->attributeIteratorConst(kPinAttr);
            handleAllocations += benchalloc::count() - made;
            if (how == PinWalk::keyStep) {
                while (Zel::Ptr<GenericIf const> const key = g->attributeIterator_iterKeyInc(it))
                    sum += Zel::genericArg<GpioPinId>(key.ptr(), "id").value();
            }
            while (g->attributeIterator_nonNull(it)) {
                if (how == PinWalk::obj) {
                    Zel::Ptr<GenericIf> const pin = g->attributeIterator_iterObj(it);
                    sum += static_cast<GpioPin const*>(pin->voidPtrIs(pinType))->id().value();
                } else {
                    Zel::Ptr<GenericIf const> const key = g->attributeIterator_iterKey(it);
                    sum += Zel::genericArg<GpioPinId>(key.ptr(), "id").value();
                }
                g->attributeIterator_iterInc(it);
            }
            std::uint64_t const ended = benchalloc::count();
            g->attributeIterator_iterDel(it);
            handleAllocations += benchalloc::count() - ended;
        }
    }
    reportPins(state, benchalloc::count() - before, handleAllocations, sum);
}

void typedPinWalk(benchmark::State& state) {
    PinSwitches s;
    std::uint64_t sum = 0;
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state) {
        for (auto const& sw : s.switches) {
            for (auto it = sw->pinIteratorConst(); it; ++it)
                sum += it->id().value();
        }
    }
    reportPins(state, benchalloc::count() - before, 0, sum);
}

[[maybe_unused]] bool const kRegistered = [] {
    benchmark::RegisterBenchmark("genericGet/managed/zel",
                                 [](benchmark::State& s) { genericGetManaged(s, false); });
    benchmark::RegisterBenchmark("genericGet/managed/typed", typedGetManaged);
    benchmark::RegisterBenchmark("genericGet/managed/withGenericIf/zel",
                                 [](benchmark::State& s) { genericGetManaged(s, true); });
    benchmark::RegisterBenchmark("genericGet/managed/withGenericIf/typed", typedGetManaged);
    benchmark::RegisterBenchmark("genericGet/slotKind/zel", genericGetSlotKind);
    benchmark::RegisterBenchmark("genericGet/slotKind/typed", typedGetSlotKind);

    for (bool const observed : {false, true}) {
        for (bool const held : {false, true}) {
            if (observed && held)
                continue;
            std::string const name = std::string("genericSet/managed") +
                                     (observed ? "/observed" : "") + (held ? "/heldValue" : "");
            benchmark::RegisterBenchmark(
                (name + "/zel").c_str(),
                [held, observed](benchmark::State& s) { genericSetManaged(s, held, observed); });
            benchmark::RegisterBenchmark(
                (name + "/typed").c_str(),
                [observed](benchmark::State& s) { typedSetManaged(s, observed); });
        }
    }
    benchmark::RegisterBenchmark("genericSet/slotKind/zel", genericSetSlotKind);
    benchmark::RegisterBenchmark("genericSet/slotKind/typed", typedSetSlotKind);

    for (auto const& walk : {std::pair{PinWalk::key, "key"}, std::pair{PinWalk::obj, "obj"},
                             std::pair{PinWalk::keyStep, "keyStep"}}) {
        std::string const name = std::string("pinWalk/pins=10000/") + walk.second;
        PinWalk const how = walk.first;
        benchmark::RegisterBenchmark((name + "/zel").c_str(),
                                     [how](benchmark::State& s) { genericPinWalk(s, how); });
        benchmark::RegisterBenchmark((name + "/typed").c_str(), typedPinWalk);
    }
    return true;
}();

}  // namespace
