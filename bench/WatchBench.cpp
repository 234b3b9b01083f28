// The cost of one `mirror --watch` change line on a mirror of N switches,
// next to the same change described through the generic interface alone.
//
// Benchmark names are watchChange/<table>/switches:N. The tree is the
// generated inventory (tests/support/GeneratedInventory.h), published into a
// mirror over an in-memory connection; each iteration tells of one change of
// sw0's description, as the mirror's demultiplexer does after applying it:
//   line      PcieInventory::WatchLines::change: the whole line, written into
//             a stream that keeps nothing.
//   generic   PcieInventory::describeChange: the path, the attribute and the
//             value as texts, found through the generic interface for each
//             change (what a subscriber is given; a line holds the same).
// Goal: line independent of N, and below generic. allocs_per_iter counts the
// heap allocations of the timed part.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <streambuf>
#include <string>

#include "AllocationCounter.h"
#include "runtime/EntityRef.h"
#include "runtime/Generic.h"
#include "support/GeneratedInventory.h"
#include "tools/InventoryJson.h"
#include "tools/Replica.h"
#include "tools/Watch.h"

namespace {

// A stream buffer that counts what it is given and keeps nothing.
class Discard final : public std::streambuf {
public:
    std::uint64_t bytes = 0;

protected:
    std::streamsize xsputn(char const*, std::streamsize n) override {
        bytes += static_cast<std::uint64_t>(n);
        return n;
    }
    int_type overflow(int_type c) override {
        ++bytes;
        return traits_type::not_eof(c);
    }
};

// A published tree and its mirror, with the mirror's sw0 and the identifier
// of its description.
struct Mirrored {
    explicit Mirrored(int switches) {
        nlohmann::ordered_json const doc =
            testing_support::generatedInventory({switches, 4, 2, 3, 2});
        Zel::Name const name(doc["name"].get<std::string>());
        PcieInventory::loadInventory(doc.dump());
        Zel::Ptr<Zel::Entity> const source = Zel::root(name);
        Zel::rootDel(name);
        replica.publish(source);
        replica.pump();
        Zel::Entity& root = *replica.mirrorRoots().at(0);
        sw0 = root.zelChild(Zel::Name("sw0"));
        description = Zel::ZelType::genericIf(sw0, true)->attributeId("description");
    }
    PcieInventory::Replica replica;
    Zel::Entity* sw0 = nullptr;
    Zel::AttributeId description = 0;
};

template <class F>
void changeLoop(benchmark::State& state, F&& f) {
    std::uint64_t const before = benchalloc::count();
    for (auto _ : state)
        f();
    state.counters["allocs_per_iter"] =
        static_cast<double>(benchalloc::count() - before) / static_cast<double>(state.iterations());
}

void line(benchmark::State& state) {
    Mirrored m(static_cast<int>(state.range(0)));
    Discard sink;
    std::ostream out(&sink);
    PcieInventory::WatchLines lines(out, m.replica.heldRoots());
    changeLoop(state, [&] { lines.change(*m.sw0, m.description, nullptr); });
    if (sink.bytes == 0)
        state.SkipWithError("no line was written");
}

void generic(benchmark::State& state) {
    Mirrored m(static_cast<int>(state.range(0)));
    PcieInventory::ChangeText text;
    changeLoop(state, [&] {
        bool const told = PcieInventory::describeChange(m.replica.heldRoots(), *m.sw0,
                                                        m.description, nullptr, text);
        benchmark::DoNotOptimize(told);
    });
    if (text.value.empty())
        state.SkipWithError("the change was not described");
}

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgName("switches")->Arg(1000)->Arg(10000)->Arg(50000);
}

BENCHMARK(line)->Name("watchChange/line")->Apply(sizes);
BENCHMARK(generic)->Name("watchChange/generic")->Apply(sizes);

}  // namespace
