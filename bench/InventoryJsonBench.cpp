// The inventory-file loader next to parsing the same text with nlohmann-json
// alone, and the peak memory of `pcie-inventory show` and `show --json`.
//
// Benchmark names are <case>/<table>; scripts/bench-ratios.py pairs the rows of
// one case and reports the goals below.
//
// Inventories are generated (tests/support/GeneratedInventory.h): N switches,
// each with 4 pins, 2 PCI bridges, a non-transparent device with 3 register
// commands and 2 unused ports (about 7 entities per switch). Before timing the
// inventory is printed to text in one of two layouts:
//   indented  what show --json writes for it (two spaces per level, one member a
//             line, every attribute, constructor arguments first);
//   compact   the generator's members only, without any white space (nlohmann's
//             dump()).
//
// Load time (jsonLoad/switches=N/<layout>/<table>), text in memory:
//   zel            PcieInventory::loadInventory of the text: parse and build the
//                  tree through the generic interface, mount the root.
//   nlohmannParse  nlohmann::json::parse of the same text into a document (the
//                  default json type), building nothing else.
//   Each iteration's result (the tree and its mount, or the document) is dropped
//   with timing paused. Goal: zel within 2x of nlohmannParse. allocs_per_iter
//   counts the heap allocations of the timed part.
//
// Write time (jsonWrite/switches=N/<table>), into a stream that counts the
// bytes and keeps none:
//   zel            PcieInventory::writeInventoryJson of the loaded tree (what a
//                  mirror's --state file and show --json hold).
//   nlohmannDump   dump(2) of the same text parsed into an ordered_json
//                  document: the same bytes from a document already built,
//                  what a writer costs that need not walk the tree.
//
// Peak memory (showPeak/switches=N/<layout>/<command>/zel), measured on one run:
// the text is written to a temporary file, then what `show` does with it is
// done once: loadInventory from a std::ifstream of the file, then printTree
// (command tree) or writeInventoryJson (command json) into a stream that counts
// the bytes and keeps none. Before it, freed heap is given back (malloc_trim) and
// the process's peak resident set is reset to its current one (writing 5 to
// /proc/self/clear_refs). Counters: file_bytes; peak_kb, VmHWM after minus VmRSS
// before (what the command needed at its peak); peak_per_file, peak_kb in bytes
// over file_bytes (goal: at most 3); output_bytes; peak_reset, 0 when the peak
// could not be reset (the peak is then the process's since its start). After
// it the file is loaded once more and the roots held: tree_per_file is what they
// hold (VmRSS then minus VmRSS before) over file_bytes, the floor of any peak.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "runtime/EntityRef.h"
#include "support/GeneratedInventory.h"
#include "tools/InventoryJson.h"

namespace {

using Roots = std::vector<Zel::Ptr<Zel::GenericIf>>;

Zel::Name const kRootName("generated");

std::string inventoryText(int switches, bool indented) {
    std::string const compact = testing_support::generatedInventory({switches, 4, 2, 3, 2}).dump();
    if (!indented)
        return compact;
    Roots const roots = PcieInventory::loadInventory(compact);
    std::ostringstream out;
    PcieInventory::writeInventoryJson(roots, out);
    Zel::rootDel(kRootName);
    return out.str();
}

void reportAllocations(benchmark::State& state, std::uint64_t allocations) {
    state.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

// The loaded roots; unmounted when dropped.
struct Loaded {
    Loaded() = default;
    explicit Loaded(Roots r) : roots(std::move(r)) {}
    Loaded(Loaded&& other) noexcept : roots(std::move(other.roots)) { other.roots.clear(); }
    Loaded& operator=(Loaded&& other) noexcept {
        if (this != &other) {
            drop();
            roots = std::move(other.roots);
            other.roots.clear();
        }
        return *this;
    }
    ~Loaded() { drop(); }
    void drop() noexcept {
        if (!roots.empty())
            Zel::rootDel(kRootName);
        roots.clear();
    }
    Roots roots;
};

// The loop of a load case: step() is timed and counted, its result dropped with
// timing paused.
template <class Step>
void loadLoop(benchmark::State& state, Step&& step) {
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        std::uint64_t const before = benchalloc::count();
        auto result = step();
        allocations += benchalloc::count() - before;
        state.PauseTiming();
        { auto dropped = std::move(result); }
        state.ResumeTiming();
    }
    reportAllocations(state, allocations);
}

void loadZel(benchmark::State& state, int switches, bool indented) {
    std::string const text = inventoryText(switches, indented);
    try {
        loadLoop(state, [&] { return Loaded(PcieInventory::loadInventory(text)); });
    } catch (PcieInventory::LoadError const& e) {
        state.SkipWithError(e.what());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void loadNlohmann(benchmark::State& state, int switches, bool indented) {
    std::string const text = inventoryText(switches, indented);
    loadLoop(state, [&] { return nlohmann::json::parse(text); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// ---- peak memory and write time

// Kilobytes of a VmRSS/VmHWM line of /proc/self/status; -1 when absent.
long statusKb(char const* field) {
    std::ifstream in("/proc/self/status");
    std::string const prefix = std::string(field) + ":";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

// Counts what is written to it and keeps nothing.
class CountingBuf : public std::streambuf {
public:
    std::uint64_t count() const noexcept { return count_; }

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof())
            ++count_;
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(char const*, std::streamsize n) override {
        count_ += static_cast<std::uint64_t>(n);
        return n;
    }

private:
    std::uint64_t count_ = 0;
};

void writeZel(benchmark::State& state, int switches) {
    Loaded const loaded(PcieInventory::loadInventory(inventoryText(switches, false)));
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        CountingBuf sink;
        std::ostream out(&sink);
        PcieInventory::writeInventoryJson(loaded.roots, out);
        bytes += sink.count();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void writeNlohmann(benchmark::State& state, int switches) {
    auto const doc = nlohmann::ordered_json::parse(inventoryText(switches, true));
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        std::string const text = doc.dump(2);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void showPeak(benchmark::State& state, int switches, bool indented, bool json) {
    std::string path;
    std::size_t fileBytes = 0;
    {
        std::string const text = inventoryText(switches, indented);
        fileBytes = text.size();
        char name[] = "/tmp/inventory-json-bench-XXXXXX";
        int const fd = mkstemp(name);
        if (fd < 0) {
            state.SkipWithError("cannot make a temporary file");
            return;
        }
        close(fd);
        path = name;
        std::ofstream(path, std::ios::binary) << text;
    }
    bool reset = false;
    long peakKb = 0;
    std::uint64_t output = 0;
    for (auto _ : state) {
        malloc_trim(0);
        {
            std::ofstream clear("/proc/self/clear_refs");
            reset = static_cast<bool>(clear << "5" << std::flush);
        }
        long const before = statusKb("VmRSS");
        CountingBuf sink;
        std::ostream out(&sink);
        std::ostringstream err;
        int const status = PcieInventory::show({path, json}, out, err);
        long const hwm = statusKb("VmHWM");
        Zel::rootDel(kRootName);
        if (status != 0) {
            state.SkipWithError(err.str().c_str());
            break;
        }
        peakKb = hwm - before;
        output = sink.count();
    }
    // The tree alone: what the loaded roots hold once the load is over.
    long treeKb = 0;
    {
        malloc_trim(0);
        long const before = statusKb("VmRSS");
        std::ifstream in(path, std::ios::binary);
        Loaded const loaded(PcieInventory::loadInventory(in));
        treeKb = statusKb("VmRSS") - before;
    }
    std::remove(path.c_str());
    state.counters["tree_per_file"] =
        static_cast<double>(treeKb) * 1024.0 / static_cast<double>(fileBytes);
    state.counters["file_bytes"] = static_cast<double>(fileBytes);
    state.counters["peak_kb"] = static_cast<double>(peakKb);
    state.counters["peak_per_file"] =
        static_cast<double>(peakKb) * 1024.0 / static_cast<double>(fileBytes);
    state.counters["output_bytes"] = static_cast<double>(output);
    state.counters["peak_reset"] = reset ? 1 : 0;
}

[[maybe_unused]] bool const kRegistered = [] {
    for (int switches : {1000, 10000}) {
        for (bool indented : {true, false}) {
            std::string const name = "jsonLoad/switches=" + std::to_string(switches) + "/" +
                                     (indented ? "indented" : "compact");
            benchmark::RegisterBenchmark((name + "/zel").c_str(), [=](benchmark::State& s) {
                loadZel(s, switches, indented);
            })->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(
                (name + "/nlohmannParse").c_str(),
                [=](benchmark::State& s) { loadNlohmann(s, switches, indented); })
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (int switches : {1000, 10000}) {
        std::string const name = "jsonWrite/switches=" + std::to_string(switches);
        benchmark::RegisterBenchmark((name + "/zel").c_str(), [=](benchmark::State& s) {
            writeZel(s, switches);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/nlohmannDump").c_str(), [=](benchmark::State& s) {
            writeNlohmann(s, switches);
        })->Unit(benchmark::kMillisecond);
    }
    constexpr int kPeakSwitches = 50000;
    for (bool indented : {true, false}) {
        for (bool json : {false, true}) {
            std::string const name = "showPeak/switches=" + std::to_string(kPeakSwitches) + "/" +
                                     (indented ? "indented" : "compact") + "/" +
                                     (json ? "json" : "tree") + "/zel";
            benchmark::RegisterBenchmark(
                name.c_str(),
                [=](benchmark::State& s) { showPeak(s, kPeakSwitches, indented, json); })
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
        }
    }
    return true;
}();

}  // namespace
