/*
 * Drives the intrusive hash table with small counted elements and reads it back through its
 * iterators. The fixed tests each pin down a rule: iteration order follows from the keys alone, an
 * iterator outlives the removal of its element, and references are released. The randomized tests
 * share one routine that mirrors each change in a std::map and compares the two, with key pools
 * that are either well spread or crowded into a bucket. Elements are counted per key type in a
 * static shared by all tables of that type, so a test that reads the count zeroes it first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "runtime/HashMap.h"
#include "support/CollidingKeys.h"

namespace {

// Passed to the map both as element and as the class that gives access to key and link. The link
// is a member, so an element can sit in one chain at a time.
template <class K>
struct Item : Zel::PtrInterface {
    static inline int alive = 0;
    explicit Item(K k) : key(std::move(k)) { ++alive; }
    ~Item() override { --alive; }
    K const& fwkKey() const { return key; }
    // Returned by reference because the table writes its chain through it.
    Zel::HashMapLink& fwkHmLink() { return link; }
    K key;
    Zel::HashMapLink link;
};

using U32Item = Item<std::uint32_t>;
using U32Map = Zel::HashMap<U32Item, std::uint32_t, U32Item>;
using NameItem = Item<Zel::Name>;
using NameMap = Zel::HashMap<NameItem, Zel::Name, NameItem>;

template <class M>
auto keys(M const& m) {
    // The key type is taken from what key() returns, without reference and const, so the helper
    // serves each map here.
    std::vector<std::decay_t<decltype(std::declval<typename M::IteratorConst>().key())>> out;
    for (typename M::IteratorConst it(&m); it; ++it)
        out.push_back(it.key());
    return out;
}

// K is deduced from the argument and must be the map's own key type: 1u fits a U32Map, while a
// plain 1 would build an Item<int>. No check for a present key is made; callers pass absent ones.
template <class M, class K>
void insert(M& m, K const& k) {
    // Holds the element during the insertion. Once this returns, the table's reference is the only
    // one, which the reference counts checked below rely on.
    Zel::Ptr<Item<K>> e = new Item<K>(k);
    m.newMember(e.ptr());
}

TEST(HashMap, NumbersIterateByBitReversedValue) {
    U32Map m;
    insert(m, 1u);
    insert(m, 2u);
    // Reversed over 32 bits, 1 becomes 0x80000000 and 2 becomes 0x40000000, so 2 comes first.
    EXPECT_EQ(keys(m), (std::vector<std::uint32_t>{2, 1}));
}

TEST(HashMap, AllByteKeysIterateInBitReversedByteOrder) {
    using ByteItem = Item<unsigned char>;
    Zel::HashMap<ByteItem, unsigned char, ByteItem> m;
    // Inserted in falling order, so the order found cannot be that of insertion.
    for (int k = 255; k >= 0; --k)
        insert(m, static_cast<unsigned char>(k));
    auto got = keys(m);
    ASSERT_EQ(got.size(), 256u);
    // Within a byte, 128 reverses to 1, 64 to 2, 192 to 3, 32 to 4 and 160 to 5.
    EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 6),
              (std::vector<int>{0, 128, 64, 192, 32, 160}));
    for (std::size_t i = 1; i < got.size(); ++i) {
        // Strictly less, so a key visited twice would fail too. Reversing over 32 bits orders
        // bytes just as reversing over 8 does.
        EXPECT_LT(Zel::bitReverse32(got[i - 1]), Zel::bitReverse32(got[i]));
    }
    EXPECT_EQ(m.auditG(), 0u);
}

TEST(HashMap, OrderDependsOnlyOnTheKeys) {
    std::vector<std::string> names;
    for (int i = 0; i < 500; ++i)
        names.push_back("name" + std::to_string(i));
    // Three histories of the same keys: two insertion orders in tables that grow, and one table
    // that starts with 1024 buckets.
    NameMap forward, backward, presized(1024);
    for (auto const& n : names)
        insert(forward, Zel::Name(n));
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        insert(backward, Zel::Name(*it));
    for (auto const& n : names)
        insert(presized, Zel::Name(n));
    // Makes sure that growth took place; otherwise the comparisons would say nothing about moving
    // elements to a larger table.
    EXPECT_GT(forward.bucketCount(), 256u) << "the table grew";
    EXPECT_EQ(keys(forward), keys(backward));
    EXPECT_EQ(keys(forward), keys(presized));
    EXPECT_EQ(forward.auditG() + backward.auditG() + presized.auditG(), 0u);
}

TEST(HashMap, IteratorSurvivesRemovalOfItsElement) {
    U32Map m;
    for (std::uint32_t k = 0; k < 40; ++k)
        insert(m, k);
    // The order before the removal. Ten steps from the start stand on all[10], so the step after
    // its removal must reach all[11], with nothing skipped or repeated.
    auto const all = keys(m);
    U32Map::Iterator it(&m);
    for (int i = 0; i < 10; ++i)
        it.advance();
    // Keeps the element alive so that its link can be read after the removal.
    Zel::Ptr<U32Item> current = it.ptr();
    m.deleteMember(current.ptr());
    EXPECT_EQ(current->link.get(), nullptr) << "a removed element has an empty link";
    it.advance();
    ASSERT_TRUE(it);
    EXPECT_EQ(it.key(), all[11]);
}

// Iterators count no reference while their element is in the table; removing it
// hands each iterator on it a reference and its successor, whatever copies exist.
TEST(HashMap, IteratorsOnARemovedElementHoldItAndStepToItsSuccessor) {
    U32Item::alive = 0;
    {
        // The inner block destroys the table and the iterators before the final count of living
        // elements.
        U32Map m;
        for (std::uint32_t k = 0; k < 40; ++k)
            insert(m, k);
        auto const all = keys(m);
        U32Map::Iterator a(&m);
        for (int i = 0; i < 5; ++i)
            a.advance();
        U32Map::Iterator b = a;  // a copy on the same element
        U32Map::IteratorConst c;
        // Assigned, where b is copy-constructed, so both ways of making a second iterator are
        // covered, as is the step from Iterator to IteratorConst.
        c = a;
        U32Item* const raw = a.ptr();
        EXPECT_EQ(raw->references(), 1u) << "only the table's reference";
        {
            // Released at the end of this block, so that the count that follows holds the
            // iterators' references alone.
            Zel::Ptr<U32Item> keep(raw);
            ASSERT_TRUE(m.deleteMember(raw));
        }
        EXPECT_EQ(raw->references(), 3u) << "one for each iterator on it";
        EXPECT_EQ(a.key(), all[5]) << "still readable";
        // Each step gives up one of the three references. The third frees the element, which
        // leaves 39 of the 40.
        for (U32Map::IteratorConst* it : {static_cast<U32Map::IteratorConst*>(&a),
                                          static_cast<U32Map::IteratorConst*>(&b), &c}) {
            it->advance();
            ASSERT_TRUE(*it);
            EXPECT_EQ(it->key(), all[6]);
        }
        EXPECT_EQ(U32Item::alive, 39) << "the last iterator let the removed element go";
        EXPECT_EQ(m.auditG(), 0u);
    }
    EXPECT_EQ(U32Item::alive, 0);
}

TEST(HashMap, IteratorThatOutlivesItsTableStandsAtTheEnd) {
    U32Item::alive = 0;
    // On the heap, so that the table can be destroyed while the iterator lives.
    auto m = std::make_unique<U32Map>();
    for (std::uint32_t k = 0; k < 10; ++k)
        insert(*m, k);
    U32Map::IteratorConst it(m.get());
    std::uint32_t const first = it.key();
    m.reset();
    ASSERT_TRUE(it) << "its element lives on";
    EXPECT_EQ(it.key(), first);
    // Nine of the ten elements went with the table; the iterator holds the last.
    EXPECT_EQ(U32Item::alive, 1);
    // With the table gone there is no successor: the step lets the element go and ends the
    // iteration.
    it.advance();
    EXPECT_FALSE(it);
    EXPECT_EQ(U32Item::alive, 0);
}

TEST(HashMap, EmptyTableAllocatesNothing) {
    U32Map m;
    EXPECT_EQ(m.allocatedBytes(), 0u);
    EXPECT_EQ(m.count(), 0u);
    EXPECT_EQ(m.version(), 0u);
    EXPECT_FALSE(U32Map::IteratorConst(&m));
    EXPECT_EQ(m[7u], nullptr);
    // An unused table costs one pointer, so a data member added to the map itself would fail here.
    EXPECT_EQ(sizeof(U32Map), sizeof(void*));
    insert(m, 7u);
    EXPECT_GT(m.allocatedBytes(), 0u);
    // The version moves from 0 to 1 with the first insertion, which is also what brings the first
    // allocation.
    EXPECT_EQ(m.version(), 1u);
}

TEST(HashMap, IteratorAtAbsentKeyStandsAtTheNextElement) {
    U32Map m;
    for (std::uint32_t k : {0u, 2u, 4u, 6u})
        insert(m, k);  // order: 0, 4, 2, 6
    U32Map::IteratorConst at(&m, 4u);
    EXPECT_EQ(at.key(), 4u);
    U32Map::IteratorConst after(&m, 1u);  // reversed 1 sorts after 6
    EXPECT_FALSE(after);
    // Reversed, 4 is 0x20000000, 12 is 0x30000000 and 2 is 0x40000000, so the seek for 12 stops at
    // 2. For 1, which becomes 0x80000000, nothing follows 6 at 0x60000000 and the iterator stands
    // at the end.
    U32Map::IteratorConst mid(&m, 12u);  // reversed 12 lies between 2 and 6
    ASSERT_TRUE(mid);
    EXPECT_EQ(mid.key(), 2u);
}

TEST(HashMap, BookmarksAndTheEnd) {
    NameMap m;
    insert(m, Zel::Name(""));
    insert(m, Zel::Name("a"));
    // The empty name is an ordinary key and the iterator stands on its element, yet it reports no
    // bookmark. A missing bookmark therefore does not mean the end.
    NameMap::IteratorConst it(&m, Zel::Name(""));
    EXPECT_FALSE(it.hasBookmark());
    EXPECT_TRUE(NameMap::IteratorConst(&m, Zel::Name("a")).hasBookmark());
    // A null table is accepted and gives an iterator at the end, with version 0.
    NameMap::IteratorConst none(nullptr);
    EXPECT_FALSE(none);
    EXPECT_FALSE(none.hasBookmark());
    EXPECT_EQ(none.version(), 0u);
}

TEST(HashMap, DeleteAllThroughAnIteratorAndEmptyingReleaseEverything) {
    U32Item::alive = 0;
    {
        U32Map m;
        for (std::uint32_t k = 0; k < 1000; ++k)
            insert(m, k * 7919u);
        std::uint32_t removed = 0;
        // The iterator is still on the removed element when it advances; the reference it was
        // handed keeps that element readable until then.
        for (U32Map::Iterator it(&m); it; it.advance()) {
            m.deleteMember(it.ptr());
            ++removed;
        }
        EXPECT_EQ(removed, 1000u);
        EXPECT_EQ(m.count(), 0u);
        // Fills the emptied table again. These 100 elements are left for the map's destructor to
        // release.
        for (std::uint32_t k = 0; k < 100; ++k)
            insert(m, k);
    }
    EXPECT_EQ(U32Item::alive, 0);
}

// An element still linked into a table cannot be inserted again, in any build: the
// insertion would join two chains. The table is left as it was.
TEST(HashMap, InsertingALinkedElementIsRefused) {
    U32Map m;
    // 1 reverses to 0x80000000 and this key to 0x80000800, close enough to share a bucket in a
    // small table.
    std::uint32_t const after = 1u + (1u << 20);  // reversed, sorts right after 1
    insert(m, after);
    Zel::Ptr<U32Item> linked = new U32Item(1);
    m.newMember(linked.ptr());
    ASSERT_NE(linked->link.get(), nullptr) << "the two keys share a bucket, 1 first";
    U32Map other;
    // Compared after the refused call: a refusal must not count as a change of the table.
    std::uint32_t const version = other.version();
    try {
        other.newMember(linked.ptr());
        ADD_FAILURE() << "a linked element was inserted";
    } catch (Zel::InternalException const& e) {
        // The message quotes the violated condition, so rewording that condition in the table
        // breaks this check.
        EXPECT_NE(std::string(e.what()).find("t->fwkHmNext() == 0"), std::string::npos) << e.what();
    }
    EXPECT_EQ(other.count(), 0u);
    EXPECT_EQ(other.version(), version);
    // The chain that the element belongs to is still whole.
    EXPECT_EQ(keys(m), (std::vector<std::uint32_t>{1, after}));
    EXPECT_EQ(m.auditG() + other.auditG(), 0u);
}

// Random insertions, removals, seeks and walks that remove as they go over keys
// drawn from pool, checked against std::map ordered by (reversed hash, key).
// indexed: whether the pool's keys pile up enough for long chains to be indexed
// (keys crafted to share a bucket), or never (well spread keys).
template <class K, class OracleKey>
void agreesWithAnOrderedOracle(std::vector<K> const& pool, OracleKey (*oracleKey)(K const&),
                               bool indexed) {
    using M = Zel::HashMap<Item<K>, K, Item<K>>;
    // A fixed seed, so a failing step number can be reached again.
    std::mt19937 rng(2024);
    M m;
    std::map<std::pair<std::uint32_t, OracleKey>, K> oracle;
    // Builds the oracle's key. OracleKey has to order equal hashes as the table does, or the two
    // sequences drift apart.
    auto at = [&](K const& k) { return std::make_pair(M::VTable::reversedHash(k), oracleKey(k)); };
    // The peak over the run, because removals can shrink the number of indexed elements before the
    // end.
    std::uint32_t mostIndexed = 0;
    for (int step = 0; step < 30000; ++step) {
        K const& k = pool[rng() % pool.size()];
        // Three draws in eight insert and two remove, so the table stays partly filled and both
        // present and absent keys keep coming up.
        switch (rng() % 8) {
            case 0:
            case 1:
            case 2:
                if (!m[k]) {
                    insert(m, k);
                    oracle.emplace(at(k), k);
                }
                break;
            case 3:
            case 4:
                if (Item<K>* e = m[k]) {
                    // Without this reference the first removal could free the element, and the
                    // second call would be given a dangling pointer.
                    Zel::Ptr<Item<K>> keep(e);
                    ASSERT_TRUE(m.deleteMember(e));
                    ASSERT_FALSE(m.deleteMember(e)) << "a removed element is not in the table";
                    oracle.erase(at(k));
                }
                break;
            case 5: {
                // An iterator at a key stands on it or on the first element after it.
                typename M::IteratorConst it(&m, k);
                // lower_bound states the same rule as the seek: the key itself or the next one in
                // order.
                auto o = oracle.lower_bound(at(k));
                ASSERT_EQ(static_cast<bool>(it), o != oracle.end());
                if (it) {
                    ASSERT_TRUE(it.key() == o->second);
                }
                break;
            }
            case 6:
                // Full walks are costly: with the draw of one in eight this happens about once in
                // 200 steps.
                if (step % 25 == 0) {
                    // A walk that removes every third element it passes.
                    typename M::Iterator it(&m);
                    auto o = oracle.begin();
                    int i = 0;
                    while (it) {
                        ASSERT_NE(o, oracle.end());
                        ASSERT_TRUE(it.key() == o->second);
                        if (++i % 3 == 0) {
                            ASSERT_TRUE(m.deleteMember(it.ptr()));
                            // The erase already yields the successor, while the table's iterator
                            // stays on the removed element until it.advance(). Hence o is not
                            // moved again in this branch.
                            o = oracle.erase(o);
                        } else {
                            ++o;
                        }
                        it.advance();
                    }
                    ASSERT_EQ(o, oracle.end());
                }
                break;
            case 7:
                // The audit runs about once in 4000 steps, some seven times in 30000.
                if (step % 500 == 0) {
                    ASSERT_EQ(m.auditG(), 0u) << "step " << step;
                }
                break;
        }
        mostIndexed = std::max(mostIndexed, m.indexedCount());
        ASSERT_EQ(m.count(), oracle.size());
        // Looks up the drawn key after each step, whatever the step did with it.
        ASSERT_EQ(static_cast<bool>(m[k]), oracle.count(at(k)) == 1);
    }
    if (indexed) {
        // Proves that the run exercised indexed chains; without it a pool that no longer collides
        // would pass unnoticed.
        EXPECT_GT(mostIndexed, pool.size() / 4) << "the long chains were indexed";
    } else {
        EXPECT_EQ(mostIndexed, 0u) << "well spread keys need no index";
    }
    EXPECT_EQ(m.auditG(), 0u);
    // A full walk in the oracle's order, then emptying releases everything.
    auto o = oracle.begin();
    // No test for the oracle's end is needed, as the counts were equal after the last step.
    for (typename M::IteratorConst it(&m); it; ++it, ++o)
        ASSERT_TRUE(it.key() == o->second);
}

TEST(HashMap, AgreesWithAnOrderedOracle) {
    std::vector<Zel::Name> pool;
    for (unsigned i = 0; i < 700; ++i)
        pool.emplace_back(Zel::format("k%u", i));
    NameItem::alive = 0;
    agreesWithAnOrderedOracle<Zel::Name, std::string>(
        pool, [](Zel::Name const& n) { return n.str(); }, false);
    EXPECT_EQ(NameItem::alive, 0);
}

TEST(HashMap, CollidingNamesAgreeWithAnOrderedOracle) {
    std::vector<Zel::Name> pool;
    for (auto const& n : testing_support::collidingNames(512, 9))
        pool.emplace_back(n);
    for (auto const& n : testing_support::ordinaryNames(150, 9))
        pool.emplace_back(n);
    using namespace std::string_view_literals;
    // The literals are string views because a plain C string would stop at the NUL, turning "a\0"
    // into a second "a".
    for (auto n : {""sv, "sw-"sv, "a"sv, "a\0"sv, "a\0\0"sv})  // prefixes of one another
        pool.emplace_back(n);
    // The first and the last of the crafted names stand for the whole group.
    ASSERT_EQ(pool[0].hash(), pool[511].hash());
    // The names are all different, so the share of the pool that must be indexed is a share of
    // real keys.
    ASSERT_EQ(std::set<Zel::Name>(pool.begin(), pool.end()).size(), pool.size());
    NameItem::alive = 0;
    agreesWithAnOrderedOracle<Zel::Name, std::string>(
        pool, [](Zel::Name const& n) { return n.str(); }, true);
    EXPECT_EQ(NameItem::alive, 0);
}

}  // namespace

// A key whose hash is one constant: every key shares the bucket and the reversed
// hash, so the order among them is the order bytes' alone.
struct FlatKey {
    std::string s;
    friend bool operator==(FlatKey const&, FlatKey const&) = default;
};
// Stands at global scope because a specialization must be declared in a namespace that encloses
// Zel, which an unnamed one does not. It has to come before the first map over FlatKey.
template <>
struct Zel::HashMapKey<FlatKey> {
    static std::uint32_t hash(FlatKey const&) noexcept { return 0x5bd1e995u; }
    // Must agree with orderBytes and with the oracle's strings: all compare bytes as unsigned and
    // put a prefix before its extensions.
    static bool less(FlatKey const& a, FlatKey const& b) noexcept { return a.s < b.s; }
    static bool isEmpty(FlatKey const& k) noexcept { return k.s.empty(); }
    // The view points into the key, so it is valid only while the key lives; the buffer is not
    // needed.
    static std::string_view orderBytes(FlatKey const& k, HashMapOrderBuffer&) noexcept {
        return k.s;
    }
};

namespace {

TEST(HashMap, KeysOfOneHashThatArePrefixesOfEachOtherAgreeWithAnOrderedOracle) {
    // Every string of up to four bytes from {0, 'a', 0xff}: prefixes, NUL bytes and
    // bytes above 0x7f all in one indexed chain.
    std::vector<FlatKey> pool{FlatKey{}};
    // Each round appends the three bytes to the strings of the previous length: 1 + 3 + 9 + 27 +
    // 81 = 121.
    for (std::size_t from = 0; pool.size() < 121;) {
        std::size_t const to = pool.size();
        for (std::size_t i = from; i < to; ++i) {
            for (char c : {'\0', 'a', '\xff'})
                pool.push_back(FlatKey{pool[i].s + c});
        }
        from = to;
    }
    agreesWithAnOrderedOracle<FlatKey, std::string>(
        pool, [](FlatKey const& k) { return k.s; }, true);
}

TEST(HashMap, NumbersSharingTheirLowBitsAgreeWithAnOrderedOracle) {
    std::vector<std::uint32_t> pool;
    for (std::uint32_t i = 0; i < 400; ++i)
        pool.push_back(i << 20);  // reversed, these share the bucket up to 2^12 buckets
    // The low twelve bits are 7 in each of these keys, which gathers them in a second crowded
    // bucket.
    for (std::uint32_t i = 0; i < 200; ++i)
        pool.push_back((i << 12) | 7);
    // The product wraps modulo 2^32 and scatters the keys. 0 occurs in the first group as well; a
    // repeated key is merely drawn more often, as insertion looks for it first.
    for (std::uint32_t i = 0; i < 100; ++i)
        pool.push_back(i * 2654435761u);
    agreesWithAnOrderedOracle<std::uint32_t, std::uint32_t>(
        pool, [](std::uint32_t const& k) { return k; }, true);
}

}  // namespace
