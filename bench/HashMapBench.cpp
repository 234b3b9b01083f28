// The keyed collection next to what a user would pick instead.
//
// Zel::HashMap runs beside std::unordered_map, std::map and absl::flat_hash_map,
// all four holding the same reference-counted elements: our table through each
// element's chain link, the baselines through one Zel::Ptr value per element.
// Name keys are Zel::Name in our table and std::string in the baselines; number
// keys are std::uint32_t everywhere.
//
// Benchmark names: <operation>/<key kind>/<element count>/<table>, with table one
// of zel, unordered_map, map, flat_hash_map. scripts/bench-ratios.py pairs the
// rows of one case.
//
// Data:
//   - Hit keys are "pcie-sw-<i>" (names) or mix(i) (numbers) for i in 1..N, miss
//     keys "pcie-sx-<i>" or mix(N+i). mix is a bijection of 32-bit numbers, so the
//     number keys are distinct and spread over all bits, as identifiers that come
//     from hardware or from a peer would be.
//   - Elements are created in the order of i; lookups visit the keys in a
//     shuffled order. Every key, ours and the baselines', is built before the
//     timed loop.
//   - Lookup and iteration cases share one data set and its four tables per
//     (key kind, count); they are built on first use and kept while consecutive
//     benchmarks need them, so a benchmark run does not rebuild a 1 000 000
//     element table per iteration. Insertion and deletion build their own tables
//     from the same elements.
//
// Each benchmark reports heap allocations per iteration (allocs_per_iter) made
// inside its timed part.
//
// Crafted keys (crafted/<operation>/<key kind>/<count>/<keys>): our table only,
// once with keys an attacker chose to share a bucket ("zel") and once with
// ordinary keys of the same shape ("ordinary"), so that the ratio is what the
// attack costs. Operations, each over all N keys: insert (insert-if-absent into
// an empty table, growing), lookupHit (shuffled), erase (by key, shuffled).
//   - name: 71-byte names "sw-" + 17 blocks of 4 characters. The crafted ones all
//     have one name hash (tests/support/CollidingKeys.h says how); the ordinary
//     names have random blocks from the same alphabet.
//   - u32: multiples of 65 536 (20 000) or of 32 768 (131 072), which share their
//     low bits and so, reversed, the bucket; the ordinary ones are mix(i).
// ModelBench.cpp has the same attack through the model's creating mutators.
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "AllocationCounter.h"
#include "runtime/HashMap.h"
#include "support/CollidingKeys.h"

namespace {

template <class K>
struct Elem : Zel::PtrInterface {
    Elem(K k, std::uint64_t p) : key(std::move(k)), payload(p) {}
    K const& fwkKey() const noexcept { return key; }
    Zel::HashMapLink& fwkHmLink() noexcept { return link; }

    K key;
    Zel::HashMapLink link;
    std::uint64_t payload;
};

// A bijection of 32-bit numbers that spreads every input bit over the output.
std::uint32_t mix(std::uint32_t h) noexcept {
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

template <class K>
struct KeyKind;

template <>
struct KeyKind<Zel::Name> {
    using Base = std::string;
    static constexpr char const* label = "name";
    static Zel::Name hit(std::uint32_t i, std::uint32_t) { return text("pcie-sw-", i); }
    static Zel::Name miss(std::uint32_t i, std::uint32_t) { return text("pcie-sx-", i); }
    static Zel::Name text(char const* prefix, std::uint32_t i) {
        char buf[32];
        int const len = std::snprintf(buf, sizeof buf, "%s%u", prefix, i);
        return Zel::Name(std::string_view(buf, static_cast<std::size_t>(len)));
    }
    static std::string base(Zel::Name const& k) { return k.str(); }
};

template <>
struct KeyKind<std::uint32_t> {
    using Base = std::uint32_t;
    static constexpr char const* label = "u32";
    static std::uint32_t hit(std::uint32_t i, std::uint32_t) { return mix(i); }
    static std::uint32_t miss(std::uint32_t i, std::uint32_t n) { return mix(n + i); }
    static std::uint32_t base(std::uint32_t k) { return k; }
};

// The operations of one table kind, written the way its users write them.
template <class K>
struct ZelTable {
    static constexpr char const* label = "zel";
    using Map = Zel::HashMap<Elem<K>, K, Elem<K>>;
    using Key = K;

    static Elem<K> const* find(Map const& m, K const& k) noexcept { return m[k]; }
    // newMember does not look for an equal key; like the model's *Is mutators,
    // look up first so that the work matches an insert-if-absent.
    static void insert(Map& m, Elem<K>* e) {
        if (!m[e->fwkKey()])
            m.newMember(e);
    }
    template <class F>
    static void forEach(Map const& m, F&& f) {
        for (typename Map::IteratorConst it(&m); it; ++it)
            f(*it);
    }
    // The iterator holds the current element, as deleteMember requires, and
    // re-seeks to its successor on the next advance.
    static void deleteAll(Map& m) {
        typename Map::Iterator it(&m);
        while (it) {
            m.deleteMember(it.ptr());
            it.advance();
        }
    }
    static std::size_t size(Map const& m) noexcept { return m.count(); }
};

template <class K, class M>
struct StdTable {
    using Map = M;
    using Key = typename KeyKind<K>::Base;

    static Elem<K> const* find(Map const& m, Key const& k) noexcept {
        auto it = m.find(k);
        return it == m.end() ? nullptr : it->second.ptr();
    }
    static void insert(Map& m, Elem<K>* e) { m.try_emplace(KeyKind<K>::base(e->fwkKey()), e); }
    template <class F>
    static void forEach(Map const& m, F&& f) {
        for (auto const& kv : m)
            f(*kv.second);
    }
    static void deleteAll(Map& m) {
        for (auto it = m.begin(); it != m.end();)
            m.erase(it++);
    }
    static std::size_t size(Map const& m) noexcept { return m.size(); }
};

template <class K>
using ElemPtr = Zel::Ptr<Elem<K>>;

template <class K>
struct UnorderedTable : StdTable<K, std::unordered_map<typename KeyKind<K>::Base, ElemPtr<K>>> {
    static constexpr char const* label = "unordered_map";
};
template <class K>
struct OrderedTable : StdTable<K, std::map<typename KeyKind<K>::Base, ElemPtr<K>>> {
    static constexpr char const* label = "map";
};
template <class K>
struct FlatTable : StdTable<K, absl::flat_hash_map<typename KeyKind<K>::Base, ElemPtr<K>>> {
    static constexpr char const* label = "flat_hash_map";
};

[[noreturn]] void broken(char const* what) {
    std::fprintf(stderr, "benchmark set-up is broken: %s\n", what);
    std::abort();
}

class DatasetBase {
public:
    virtual ~DatasetBase() = default;
};

// The elements and keys of one (key kind, count), and the tables over them.
template <class K>
class Dataset : public DatasetBase {
public:
    using Base = typename KeyKind<K>::Base;

    explicit Dataset(std::uint32_t count) : n(count) {
        elements.reserve(n);
        std::vector<std::uint32_t> order(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            elements.emplace_back(new Elem<K>(KeyKind<K>::hit(i + 1, n), i));
            order[i] = i + 1;
        }
        std::shuffle(order.begin(), order.end(), std::mt19937(12345));
        hits.reserve(n);
        misses.reserve(n);
        baseHits.reserve(n);
        baseMisses.reserve(n);
        for (std::uint32_t i : order) {
            hits.push_back(KeyKind<K>::hit(i, n));
            misses.push_back(KeyKind<K>::miss(i, n));
            baseHits.push_back(KeyKind<K>::base(hits.back()));
            baseMisses.push_back(KeyKind<K>::base(misses.back()));
        }
    }

    template <class T>
    auto const& hitKeys() const noexcept {
        if constexpr (std::is_same_v<T, ZelTable<K>>) {
            return hits;
        } else {
            return baseHits;
        }
    }
    template <class T>
    auto const& missKeys() const noexcept {
        if constexpr (std::is_same_v<T, ZelTable<K>>) {
            return misses;
        } else {
            return baseMisses;
        }
    }

    // The table of kind T over all elements, built (and checked) on first use.
    template <class T>
    typename T::Map const& table() {
        auto& slot = std::get<std::unique_ptr<typename T::Map>>(tables_);
        if (!slot) {
            slot = std::make_unique<typename T::Map>();
            for (auto const& e : elements)
                T::insert(*slot, e.ptr());
            check<T>(*slot);
        }
        return *slot;
    }

    // Lets the shared tables go, so that the elements can enter a table of ours
    // again (an element is in at most one such table).
    void releaseTables() { tables_ = {}; }

    template <class T>
    void check(typename T::Map const& m) const {
        if (T::size(m) != n)
            broken("table size");
        std::uint32_t const probes = std::min<std::uint32_t>(n, 1000);
        for (std::uint32_t i = 0; i < probes; ++i) {
            Elem<K> const* e = T::find(m, hitKeys<T>()[i]);
            if (!e || !(e->fwkKey() == hits[i]))
                broken("a hit key is absent");
            if (T::find(m, missKeys<T>()[i]))
                broken("a miss key is present");
        }
    }

    std::uint32_t const n;
    std::vector<ElemPtr<K>> elements;  // creation order
    std::vector<K> hits, misses;       // shuffled
    std::vector<Base> baseHits, baseMisses;

private:
    std::tuple<std::unique_ptr<typename ZelTable<K>::Map>,
               std::unique_ptr<typename UnorderedTable<K>::Map>,
               std::unique_ptr<typename OrderedTable<K>::Map>,
               std::unique_ptr<typename FlatTable<K>::Map>>
        tables_;
};

// The one data set alive: asking for another frees the previous one first.
template <class K>
Dataset<K>& dataset(std::uint32_t n) {
    static std::unique_ptr<DatasetBase> current;
    auto* d = dynamic_cast<Dataset<K>*>(current.get());
    if (!d || d->n != n) {
        current.reset();
        auto fresh = std::make_unique<Dataset<K>>(n);
        d = fresh.get();
        current = std::move(fresh);
    }
    return *d;
}

void report(benchmark::State& state, std::uint64_t allocations, std::int64_t itemsPerIteration) {
    state.SetItemsProcessed(state.iterations() * itemsPerIteration);
    state.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

struct LookupHit {
    static constexpr char const* name = "lookupHit";
    static constexpr bool wholeTable = false;
    template <class T, class K>
    static void run(benchmark::State& state, std::uint32_t n) {
        auto& d = dataset<K>(n);
        auto const& m = d.template table<T>();
        auto const& keys = d.template hitKeys<T>();
        std::size_t i = 0;
        std::uint64_t const before = benchalloc::count();
        for (auto _ : state) {
            Elem<K> const* e = T::find(m, keys[i]);
            if (!e)
                broken("a hit key is absent");
            benchmark::DoNotOptimize(e->payload);
            if (++i == keys.size())
                i = 0;
        }
        report(state, benchalloc::count() - before, 1);
    }
};

struct LookupMiss {
    static constexpr char const* name = "lookupMiss";
    static constexpr bool wholeTable = false;
    template <class T, class K>
    static void run(benchmark::State& state, std::uint32_t n) {
        auto& d = dataset<K>(n);
        auto const& m = d.template table<T>();
        auto const& keys = d.template missKeys<T>();
        std::size_t i = 0;
        std::uint64_t const before = benchalloc::count();
        for (auto _ : state) {
            Elem<K> const* e = T::find(m, keys[i]);
            benchmark::DoNotOptimize(e);
            if (++i == keys.size())
                i = 0;
        }
        report(state, benchalloc::count() - before, 1);
    }
};

struct IterateAll {
    static constexpr char const* name = "iterateAll";
    static constexpr bool wholeTable = true;
    template <class T, class K>
    static void run(benchmark::State& state, std::uint32_t n) {
        auto& d = dataset<K>(n);
        auto const& m = d.template table<T>();
        std::uint32_t visited = 0;
        T::forEach(m, [&visited](Elem<K> const&) { ++visited; });
        if (visited != n)
            broken("iteration missed elements");
        std::uint64_t const before = benchalloc::count();
        for (auto _ : state) {
            std::uint64_t sum = 0;
            T::forEach(m, [&sum](Elem<K> const& e) { sum += e.payload; });
            benchmark::DoNotOptimize(sum);
        }
        report(state, benchalloc::count() - before, n);
    }
};

struct InsertGrowing {
    static constexpr char const* name = "insertGrowing";
    static constexpr bool wholeTable = true;
    template <class T, class K>
    static void run(benchmark::State& state, std::uint32_t n) {
        auto& d = dataset<K>(n);
        d.releaseTables();
        std::unique_ptr<typename T::Map> m;
        std::uint64_t allocations = 0;
        for (auto _ : state) {
            state.PauseTiming();
            m.reset();
            m = std::make_unique<typename T::Map>();
            state.ResumeTiming();
            std::uint64_t const before = benchalloc::count();
            for (auto const& e : d.elements)
                T::insert(*m, e.ptr());
            allocations += benchalloc::count() - before;
            benchmark::DoNotOptimize(T::size(*m));
        }
        if (m && T::size(*m) != n)
            broken("insertion lost elements");
        report(state, allocations, n);
    }
};

struct DeleteAllByIterator {
    static constexpr char const* name = "deleteAllByIterator";
    static constexpr bool wholeTable = true;
    template <class T, class K>
    static void run(benchmark::State& state, std::uint32_t n) {
        auto& d = dataset<K>(n);
        d.releaseTables();
        std::unique_ptr<typename T::Map> m;
        std::uint64_t allocations = 0;
        for (auto _ : state) {
            state.PauseTiming();
            m.reset();
            m = std::make_unique<typename T::Map>();
            for (auto const& e : d.elements)
                T::insert(*m, e.ptr());
            state.ResumeTiming();
            std::uint64_t const before = benchalloc::count();
            T::deleteAll(*m);
            allocations += benchalloc::count() - before;
        }
        if (m && T::size(*m) != 0)
            broken("deletion left elements");
        report(state, allocations, n);
    }
};

// ---- crafted keys

constexpr int kBlocks = 17;

template <class K>
struct CraftedKeys;

template <>
struct CraftedKeys<Zel::Name> {
    static std::vector<Zel::Name> make(std::uint32_t n, bool crafted) {
        std::vector<Zel::Name> keys;
        for (auto& s : crafted ? testing_support::collidingNames(n, kBlocks)
                               : testing_support::ordinaryNames(n, kBlocks))
            keys.emplace_back(std::move(s));
        if (crafted) {
            for (auto const& k : keys) {
                if (k.hash() != keys.front().hash())
                    broken("crafted names do not share their hash");
            }
        }
        return keys;
    }
};

template <>
struct CraftedKeys<std::uint32_t> {
    static std::vector<std::uint32_t> make(std::uint32_t n, bool crafted) {
        if (crafted)
            return testing_support::collidingNumbers(n);
        std::vector<std::uint32_t> keys;
        for (std::uint32_t i = 0; i < n; ++i)
            keys.push_back(mix(i + 1));
        return keys;
    }
};

// The elements of one (key kind, count, crafted or not), in key order of
// creation, and the same keys shuffled for lookups and erasure.
template <class K>
struct CraftedSet {
    CraftedSet(std::uint32_t count, bool isCrafted) : n(count), crafted(isCrafted) {
        std::vector<K> keys = CraftedKeys<K>::make(n, crafted);
        for (std::uint32_t i = 0; i < n; ++i)
            elements.emplace_back(new Elem<K>(keys[i], i));
        std::shuffle(keys.begin(), keys.end(), std::mt19937(4242));
        shuffled = std::move(keys);
    }
    std::unique_ptr<typename ZelTable<K>::Map> build() const {
        auto m = std::make_unique<typename ZelTable<K>::Map>();
        for (auto const& e : elements)
            ZelTable<K>::insert(*m, e.ptr());
        if (m->count() != n)
            broken("crafted table size");
        return m;
    }
    std::uint32_t n;
    bool crafted;
    std::vector<ElemPtr<K>> elements;
    std::vector<K> shuffled;
};

template <class K>
CraftedSet<K>& craftedSet(std::uint32_t n, bool crafted) {
    static std::unique_ptr<CraftedSet<K>> current;
    if (!current || current->n != n || current->crafted != crafted) {
        current.reset();
        current = std::make_unique<CraftedSet<K>>(n, crafted);
    }
    return *current;
}

enum class CraftedOp { insert, lookupHit, erase };

template <class K>
void craftedCase(benchmark::State& state, CraftedOp op, std::uint32_t n, bool crafted) {
    auto& d = craftedSet<K>(n, crafted);
    std::unique_ptr<typename ZelTable<K>::Map> m;
    std::uint64_t allocations = 0;
    if (op == CraftedOp::lookupHit)
        m = d.build();
    for (auto _ : state) {
        if (op != CraftedOp::lookupHit) {
            state.PauseTiming();
            m.reset();
            if (op == CraftedOp::erase)
                m = d.build();
            else
                m = std::make_unique<typename ZelTable<K>::Map>();
            state.ResumeTiming();
        }
        std::uint64_t const before = benchalloc::count();
        switch (op) {
            case CraftedOp::insert:
                for (auto const& e : d.elements)
                    ZelTable<K>::insert(*m, e.ptr());
                break;
            case CraftedOp::lookupHit:
                for (auto const& k : d.shuffled) {
                    Elem<K> const* e = (*m)[k];
                    if (!e)
                        broken("a crafted key is absent");
                    benchmark::DoNotOptimize(e->payload);
                }
                break;
            case CraftedOp::erase:
                for (auto const& k : d.shuffled) {
                    Elem<K>* e = (*m)[k];
                    if (!e)
                        broken("a crafted key is absent");
                    m->deleteMember(e);
                }
                if (m->count() != 0)
                    broken("crafted keys were left after erasure");
                break;
        }
        allocations += benchalloc::count() - before;
    }
    if (m && m->auditG() != 0)
        broken("the crafted table is inconsistent");
    report(state, allocations, n);
}

template <class K>
void registerCrafted() {
    std::pair<char const*, CraftedOp> const ops[] = {{"insert", CraftedOp::insert},
                                                     {"lookupHit", CraftedOp::lookupHit},
                                                     {"erase", CraftedOp::erase}};
    for (std::uint32_t n : {20000u, 131072u}) {
        for (auto const& [label, op] : ops) {
            for (bool crafted : {true, false}) {
                std::string const name = std::string("crafted/") + label + "/" + KeyKind<K>::label +
                                         "/" + std::to_string(n) + "/" +
                                         (crafted ? "zel" : "ordinary");
                CraftedOp const o = op;
                auto* b = benchmark::RegisterBenchmark(
                    name.c_str(),
                    [o, n, crafted](benchmark::State& s) { craftedCase<K>(s, o, n, crafted); });
                b->Unit(benchmark::kMicrosecond)->MinTime(0.1);
            }
        }
    }
}

constexpr std::uint32_t kCounts[] = {1000, 64000, 1000000};

template <class Op, class K, class T>
void registerOne(std::uint32_t n) {
    std::string const name =
        std::string(Op::name) + "/" + KeyKind<K>::label + "/" + std::to_string(n) + "/" + T::label;
    auto* b = benchmark::RegisterBenchmark(
        name.c_str(), [n](benchmark::State& state) { Op::template run<T, K>(state, n); });
    // Short minimum times keep the whole binary within a few minutes: a lookup
    // runs millions of times in a quarter second, and a pass over a table is long
    // enough to time on its own. Insertion and deletion also pay, untimed, for
    // tearing down or rebuilding the table around every pass; at a million
    // elements a fixed count of passes keeps that affordable.
    if (!Op::wholeTable) {
        b->MinTime(0.25);
    } else {
        b->Unit(benchmark::kMicrosecond);
        if (n >= 1000000) {
            b->Iterations(3);
        } else {
            b->MinTime(0.1);
        }
    }
}

template <class Op, class K>
void registerCase(std::uint32_t n) {
    registerOne<Op, K, ZelTable<K>>(n);
    registerOne<Op, K, UnorderedTable<K>>(n);
    registerOne<Op, K, OrderedTable<K>>(n);
    registerOne<Op, K, FlatTable<K>>(n);
}

template <class K>
void registerKeyKind() {
    for (std::uint32_t n : kCounts) {
        // Lookups and iteration first: they share the tables that insertion and
        // deletion let go.
        registerCase<LookupHit, K>(n);
        registerCase<LookupMiss, K>(n);
        registerCase<IterateAll, K>(n);
        registerCase<InsertGrowing, K>(n);
        registerCase<DeleteAllByIterator, K>(n);
    }
}

[[maybe_unused]] bool const kRegistered = [] {
    registerKeyKind<Zel::Name>();
    registerKeyKind<std::uint32_t>();
    registerCrafted<Zel::Name>();
    registerCrafted<std::uint32_t>();
    return true;
}();

}  // namespace
