// A scalar mutator with its notification walk, next to a plain store.
//
// managedIs/observers=<k>/zel toggles Inventory::PcieSwitch::managedIs between
// true and false, so that every call is a change and notifies k registered
// observers (PcieSwitch::NotifieeConst subclasses held by Zel::Ptr). The baselines
// do the same compare-and-store on a plain struct field: inline (plainStore) and
// through a call that the compiler cannot see into (plainStoreOutOfLine).
//
// managedIs/observers=<k>/function is the same compare-and-store followed by a
// loop over k std::function observers, each counting its calls: what a user would
// write for a list of callbacks. The cost per observer of a notification is the
// slope from 1 to 8 observers, ours and this baseline's (scripts/bench-ratios.py).
//
// refCount/copyRelease/<kind>: one iteration copies a strong pointer and drops
// the copy (one increment and one decrement of the count), for Zel::Ptr and for
// std::shared_ptr; with the thread-safe switch on (zelAtomic) and off (zel). The
// count's saturation check sits on this path.
//
// Every case reports allocs_per_iter, the heap allocations made inside the timed
// loop per call. A walk over at most eight observers keeps its snapshot inline,
// so those cases should report 0; the nine-observer case is there to show that the
// counter does see the one block a larger walk reserves.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "PlainSwitch.h"
#include "model/PcieSwitchDir.h"

namespace {

class ManagedObserver : public Inventory::PcieSwitch::NotifieeConst {
public:
    void onManaged() override { ++calls; }
    std::uint64_t calls = 0;
};

void reportAllocations(benchmark::State& state, std::uint64_t allocations) {
    state.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void managedIs(benchmark::State& state, int observerCount) {
    auto dir = Inventory::pcieSwitchDirFactory("switches");
    Zel::Ptr<Inventory::PcieSwitch> sw = dir->pcieSwitchIs("sw0", Hardware::SmbusDeviceId(0x50), 1);
    std::vector<Zel::Ptr<ManagedObserver>> observers;
    for (int i = 0; i < observerCount; ++i) {
        Zel::Ptr<ManagedObserver> o = new ManagedObserver;
        o->notifierIs(sw);
        o->isRegisteredNotifieeIs(true);
        observers.push_back(o);
    }
    if (sw->notifieeCount() != static_cast<std::uint32_t>(observerCount)) {
        state.SkipWithError("observers did not register");
        return;
    }

    bool v = !sw->managed();
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state) {
        sw->managedIs(v);
        v = !v;
    }
    reportAllocations(state, benchalloc::count() - before);

    for (auto const& o : observers) {
        if (o->calls != static_cast<std::uint64_t>(state.iterations())) {
            state.SkipWithError("an observer missed a change");
            return;
        }
    }
}

void functionList(benchmark::State& state, int observerCount) {
    struct FunctionSwitch {
        bool managed = false;
        std::vector<std::function<void()>> observers;
        void managedIs(bool v) {
            if (managed == v)
                return;
            managed = v;
            for (auto const& o : observers)
                o();
        }
    } sw;
    std::vector<std::uint64_t> calls(static_cast<std::size_t>(observerCount), 0);
    for (auto& c : calls)
        sw.observers.emplace_back([&c] { ++c; });
    benchmark::DoNotOptimize(&sw);
    bool v = true;
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state) {
        sw.managedIs(v);
        v = !v;
    }
    reportAllocations(state, benchalloc::count() - before);
    for (std::uint64_t c : calls) {
        if (c != static_cast<std::uint64_t>(state.iterations())) {
            state.SkipWithError("an observer missed a change");
            return;
        }
    }
}

void plainStore(benchmark::State& state) {
    benchplain::PlainSwitch sw;
    benchmark::DoNotOptimize(&sw);  // the stores must reach memory
    bool v = true;
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(v);  // an unknown value: the compare stays
        sw.managedInlineIs(v);
        benchmark::ClobberMemory();
        v = !v;
    }
    reportAllocations(state, benchalloc::count() - before);
}

void plainStoreOutOfLine(benchmark::State& state) {
    benchplain::PlainSwitch sw;
    bool v = true;
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state) {
        sw.managedIs(v);
        v = !v;
    }
    benchmark::DoNotOptimize(sw.managed);
    reportAllocations(state, benchalloc::count() - before);
}

struct Referenced : Zel::PtrInterface {};

void copyReleaseZel(benchmark::State& state, bool threadSafe) {
    Zel::VFPtrInterface::enableThreadSafePointers = threadSafe;
    Zel::Ptr<Referenced> const p = new Referenced;
    for (auto _ : state) {
        Zel::Ptr<Referenced> copy = p;
        benchmark::DoNotOptimize(copy);
    }
    Zel::VFPtrInterface::enableThreadSafePointers = false;
    if (p->references() != 1)
        state.SkipWithError("the count drifted");
}

void copyReleaseShared(benchmark::State& state) {
    auto const p = std::make_shared<int>(1);
    for (auto _ : state) {
        std::shared_ptr<int> copy = p;
        benchmark::DoNotOptimize(copy);
    }
}

[[maybe_unused]] bool const kRegistered = [] {
    benchmark::RegisterBenchmark("refCount/copyRelease/zel",
                                 [](benchmark::State& s) { copyReleaseZel(s, false); });
    benchmark::RegisterBenchmark("refCount/copyReleaseAtomic/zel",
                                 [](benchmark::State& s) { copyReleaseZel(s, true); });
    benchmark::RegisterBenchmark("refCount/baseline/shared_ptr", copyReleaseShared);
    for (int k : {0, 1, 4, 8, 9}) {
        std::string const name = "managedIs/observers=" + std::to_string(k);
        benchmark::RegisterBenchmark((name + "/zel").c_str(),
                                     [k](benchmark::State& state) { managedIs(state, k); });
        if (k == 1 || k == 8) {
            benchmark::RegisterBenchmark((name + "/function").c_str(),
                                         [k](benchmark::State& state) { functionList(state, k); });
        }
    }
    benchmark::RegisterBenchmark("managedIs/baseline/plainStore", plainStore);
    benchmark::RegisterBenchmark("managedIs/baseline/plainStoreOutOfLine", plainStoreOutOfLine);
    return true;
}();

}  // namespace
