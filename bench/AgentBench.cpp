// The state agents: one change, a flush of everything dirty, a full resync,
// each next to what a user would otherwise pay.
//
//   agentChange/<attr>/zel           one change of a switch whose agent sends
//                                    directly to an output with room: the typed
//                                    mutator, its notification, the agent's record
//                                    (managed: a bool; slotKind: a short string).
//                                    Counters: bytes per change, allocations.
//   agentChange/<attr>/plainMutator  the same mutator on a switch nobody observes
//   agentChange/<attr>/protobuf      the same one-field change encoded as a
//                                    protobuf delta (AgentProtoBench.cpp)
//   agentFlush/switches=1000/zel     the generated inventory, synced, then every
//                                    notified attribute of every entity and every
//                                    value of its value collections changed while
//                                    the output takes nothing; timed: the flush
//                                    once the output has room. bytes_per_second.
//   agentFlush/switches=1000/memcpy  memcpy of as many bytes
//   agentResync/switches=1000/zel    the inventory on a new output: the orphan
//                                    record, every child's agent made and
//                                    announced, every attribute and element sent,
//                                    collections inside their transactions.
//                                    Counters: bytes, bytes_per_second.
//   agentResync/switches=1000/memcpy memcpy of as many bytes
//   agentResync/switches=1000/protobuf  the same tree as one protobuf message
//                                    (AgentProtoBench.cpp); counter bytes
//
// scripts/bench-ratios.py reads them and reports the goals.
#include "AgentBench.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "AllocationCounter.h"
#include "replication/Agents.h"
#include "runtime/EntityRef.h"
#include "runtime/attrlog/Memory.h"
#include "tools/InventoryJson.h"

namespace agentbench {

Inventory::PcieSwitchDir& tree() {
    static auto* const dir = [] {
        nlohmann::ordered_json const doc = testing_support::generatedInventory(kShape);
        Zel::Name const name(doc["name"].get<std::string>());
        PcieInventory::loadInventory(doc.dump());
        auto d = Zel::dynamicPtrCast<Inventory::PcieSwitchDir>(Zel::root(name));
        Zel::rootDel(name);
        return new Zel::Ptr<Inventory::PcieSwitchDir>(d);
    }();
    return **dir;
}

}  // namespace agentbench

namespace {

using namespace agentbench;
template <class T>
using Ptr = Zel::Ptr<T>;
using Zel::StreamAdapter;

constexpr int kBatch = 1024;

// An output of unbounded capacity with its demultiplexer; the reader side only
// holds bytes.
struct Output {
    Zel::MemoryConnection::Pair pair = Zel::MemoryConnection::pairIs();
    Ptr<Zel::NboAttrLog::Demuxer> demuxer =
        new Zel::NboAttrLog::Demuxer(pair.a.out, "publisher", 0);
    Output() { pair.ab->clear(); }  // the handshake
    Ptr<Zel::NboAttrLog::Out> out() const { return pair.a.out; }
    // Flushes until nothing waits.
    void settle() {
        for (int i = 0; i < 100 && demuxer->flowOutsScheduled(); ++i)
            demuxer->flowOutsRun();
    }
};

void reportAllocations(benchmark::State& state, std::uint64_t allocations) {
    state.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

// ---- one change

enum class Attr { managed, slotKind };

void change(Inventory::PcieSwitch& sw, Attr a, int k) {
    static Zel::String8 const kinds[2] = {"x8", "x16"};
    if (a == Attr::managed)
        sw.managedIs(k != 0);
    else
        sw.slotKindIs(kinds[k]);
}

void changeZel(benchmark::State& state, Attr a) {
    Output o;
    Ptr<Inventory::PcieSwitchDir> dir = Inventory::pcieSwitchDirFactory("bench");
    Ptr<Inventory::PcieSwitch> sw =
        dir->pcieSwitchIs("sw0", Hardware::SmbusDeviceId(0x40), 0).ptr();
    Ptr<Zel::Entity::ZelNboAttrLogSa> sa = dir->zelNboAttrLogSaIs(
        StreamAdapter::kNotifyFlag | StreamAdapter::kDirectSendFlag, 0, o.out(), nullptr);
    sa->doSerializeOrphan();
    o.settle();
    o.pair.ab->clear();
    std::uint64_t const bytes = o.out()->bytesWritten();
    int k = 0, n = 0;
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state) {
        k ^= 1;
        change(*sw, a, k);
        if (++n == kBatch) {
            o.pair.ab->clear();
            n = 0;
        }
    }
    reportAllocations(state, benchalloc::count() - before);
    double const perChange = static_cast<double>(o.out()->bytesWritten() - bytes) /
                             static_cast<double>(state.iterations());
    state.counters["bytes"] = perChange;
    if (perChange == 0 || o.demuxer->flowOutsScheduled())
        state.SkipWithError("the changes did not go out at once");
    sa->doRemountSelf(nullptr);
}

void changePlain(benchmark::State& state, Attr a) {
    Ptr<Inventory::PcieSwitchDir> dir = Inventory::pcieSwitchDirFactory("bench");
    Ptr<Inventory::PcieSwitch> sw =
        dir->pcieSwitchIs("sw0", Hardware::SmbusDeviceId(0x40), 0).ptr();
    int k = 0;
    for (auto _ : state) {
        k ^= 1;
        change(*sw, a, k);
        benchmark::ClobberMemory();
    }
}

// ---- the generated tree on an output

// Binds the tree to a fresh output and sends all of it.
struct Bound {
    std::unique_ptr<Output> o = std::make_unique<Output>();
    Ptr<Zel::Entity::ZelNboAttrLogSa> sa;
    explicit Bound(std::uint32_t flags = StreamAdapter::kNotifyFlag) {
        sa = tree().zelNboAttrLogSaIs(flags, 0, o->out(), nullptr);
        sa->doSerializeOrphan();
        o->settle();
    }
    // The agents leave: the tree's and, detached with it, its children's.
    ~Bound() {
        sa->doRemountSelf(nullptr);
        sa = nullptr;
    }
};

// Every notified attribute of every entity of the tree, and every value of its
// value collections, to its other value (same sizes each time).
void changeEverything(int k) {
    static Zel::String8 const text[2] = {"component text a", "component text b"};
    Inventory::PcieSwitchDir& dir = tree();
    dir.isNondestructingIs(k != 0);
    for (auto s = dir.pcieSwitchIterator(); s; ++s) {
        Inventory::PcieSwitch& sw = *s;
#define ZEL_ATTR_STRING(name, Name, id) sw.name##Is(text[k]);
#include "runtime/AttrListBegin.h"
        INVENTORY_COMPONENT_BASE_ATTRS
#include "runtime/AttrListEnd.h"
        sw.requirementIs(static_cast<Inventory::Requirement>(k));
        sw.uNumIs(static_cast<std::uint16_t>(k + 1));
        sw.addrSizeIs(static_cast<Hardware::SmbusAddrSize>(k));
        sw.writeNoStopReadCurrentIs(k != 0);
        sw.writeDelayIs(static_cast<Hardware::SmbusDelay>(k));
        sw.readDelayIs(static_cast<Hardware::SmbusDelay>(k));
        sw.bug30005ExtraDelaysIs(k != 0);
        sw.busTimeoutIs(static_cast<Hardware::SmbusTimeout>(k));
        sw.managedIs(k != 0);
        sw.biosConfigIs(k != 0);
        sw.upstreamBridgeIs(text[k]);
        sw.slotKindIs(text[k]);
        for (auto p = sw.unusedPortIterator(); p; ++p)
            sw.unusedPortIs(p.key(), static_cast<std::uint8_t>(k + 10));
        for (auto b = sw.bridgeIterator(); b; ++b) {
            Ptr<Inventory::PciBridge> br = b->bridge();
            br->busIs(static_cast<std::uint8_t>(k));
            br->deviceIs(static_cast<std::uint8_t>(k));
            br->functionIs(static_cast<std::uint8_t>(k));
            br->secondaryBusIs(static_cast<std::uint8_t>(k + 1));
        }
        for (auto n = sw.nonTransparentDeviceIterator(); n; ++n) {
            n->typeIs(static_cast<Inventory::NonTransparentDeviceType>(k + 1));
            for (auto c = n->commandSequenceIterator(); c; ++c) {
                Inventory::NonTransparentCommand v = c->value();
                n->commandSequenceIs(Inventory::NonTransparentCommand(
                    v.id(), v.address(), v.regValue(), static_cast<std::uint32_t>(k + 5)));
            }
        }
    }
}

// One flush of everything; the bytes it wrote.
std::uint64_t flushEverything(Bound& b, int k, benchmark::State* state) {
    b.o->pair.ab->capacityIs(0);
    changeEverything(k);
    std::uint64_t const before = b.o->out()->bytesWritten();
    if (state)
        state->ResumeTiming();
    b.o->pair.ab->capacityIs(Zel::Connection::Out::kUnbounded);  // room: the flush runs
    b.o->settle();
    if (state)
        state->PauseTiming();
    std::uint64_t const bytes = b.o->out()->bytesWritten() - before;
    b.o->pair.ab->clear();
    return bytes;
}

void flushZel(benchmark::State& state) {
    Bound b;
    flushEverything(b, 1, nullptr);
    std::uint64_t bytes = 0;
    int k = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bytes = flushEverything(b, k, &state);
        k ^= 1;
        state.ResumeTiming();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    if (b.o->demuxer->flowOutsScheduled())
        state.SkipWithError("the flush left something waiting");
}

// The bytes of one full resync and of one flush of everything, measured once.
std::uint64_t resyncBytes() {
    static std::uint64_t const bytes = [] {
        Bound b;
        return b.o->out()->bytesWritten();
    }();
    return bytes;
}
std::uint64_t flushBytes() {
    static std::uint64_t const bytes = [] {
        Bound b;
        flushEverything(b, 1, nullptr);
        return flushEverything(b, 0, nullptr);
    }();
    return bytes;
}

void resyncZel(benchmark::State& state) {
    tree();
    std::uint64_t bytes = 0;
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state) {
        state.PauseTiming();
        auto o = std::make_unique<Output>();
        state.ResumeTiming();
        Ptr<Zel::Entity::ZelNboAttrLogSa> sa =
            tree().zelNboAttrLogSaIs(StreamAdapter::kNotifyFlag, 0, o->out(), nullptr);
        sa->doSerializeOrphan();
        o->settle();
        state.PauseTiming();
        bytes = o->out()->bytesWritten();
        if (o->demuxer->flowOutsScheduled())
            state.SkipWithError("the resync left something waiting");
        sa->doRemountSelf(nullptr);
        sa = nullptr;
        o.reset();
        state.ResumeTiming();
    }
    reportAllocations(state, benchalloc::count() - before);
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// memcpy of `bytes()` bytes per iteration.
void copy(benchmark::State& state, std::uint64_t (*bytes)()) {
    std::size_t const n = static_cast<std::size_t>(bytes());
    std::vector<std::uint8_t> from(n, 0x5a), to(n);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), n);
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(n);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

[[maybe_unused]] bool const kRegistered = [] {
    for (auto [a, name] :
         {std::pair{Attr::managed, "managed"}, std::pair{Attr::slotKind, "slotKind"}}) {
        std::string const base = std::string("agentChange/") + name;
        benchmark::RegisterBenchmark((base + "/zel").c_str(),
                                     [a = a](benchmark::State& s) { changeZel(s, a); });
        benchmark::RegisterBenchmark((base + "/plainMutator").c_str(),
                                     [a = a](benchmark::State& s) { changePlain(s, a); });
    }
    benchmark::RegisterBenchmark((flushCase() + "/zel").c_str(), flushZel)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((flushCase() + "/memcpy").c_str(), [](benchmark::State& s) {
        copy(s, flushBytes);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((resyncCase() + "/zel").c_str(), resyncZel)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((resyncCase() + "/memcpy").c_str(), [](benchmark::State& s) {
        copy(s, resyncBytes);
    })->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
