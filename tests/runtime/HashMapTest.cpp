#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "runtime/HashMap.h"

namespace {

template <class K>
struct Item : Zel::PtrInterface {
    static inline int alive = 0;
    explicit Item(K k) : key(std::move(k)) { ++alive; }
    ~Item() override { --alive; }
    K const& fwkKey() const { return key; }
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
    std::vector<std::decay_t<decltype(std::declval<typename M::IteratorConst>().key())>> out;
    for (typename M::IteratorConst it(&m); it; ++it)
        out.push_back(it.key());
    return out;
}

template <class M, class K>
void insert(M& m, K const& k) {
    Zel::Ptr<Item<K>> e = new Item<K>(k);
    m.newMember(e.ptr());
}

TEST(HashMap, NumbersIterateByBitReversedValue) {
    U32Map m;
    insert(m, 1u);
    insert(m, 2u);
    EXPECT_EQ(keys(m), (std::vector<std::uint32_t>{2, 1}));
}

TEST(HashMap, AllByteKeysIterateInBitReversedByteOrder) {
    using ByteItem = Item<unsigned char>;
    Zel::HashMap<ByteItem, unsigned char, ByteItem> m;
    for (int k = 255; k >= 0; --k)
        insert(m, static_cast<unsigned char>(k));
    auto got = keys(m);
    ASSERT_EQ(got.size(), 256u);
    EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 6),
              (std::vector<int>{0, 128, 64, 192, 32, 160}));
    for (std::size_t i = 1; i < got.size(); ++i) {
        EXPECT_LT(Zel::bitReverse32(got[i - 1]), Zel::bitReverse32(got[i]));
    }
    EXPECT_EQ(m.auditG(), 0u);
}

TEST(HashMap, OrderDependsOnlyOnTheKeys) {
    std::vector<std::string> names;
    for (int i = 0; i < 500; ++i)
        names.push_back("name" + std::to_string(i));
    NameMap forward, backward, presized(1024);
    for (auto const& n : names)
        insert(forward, Zel::Name(n));
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        insert(backward, Zel::Name(*it));
    for (auto const& n : names)
        insert(presized, Zel::Name(n));
    EXPECT_GT(forward.bucketCount(), 256u) << "the table grew";
    EXPECT_EQ(keys(forward), keys(backward));
    EXPECT_EQ(keys(forward), keys(presized));
    EXPECT_EQ(forward.auditG() + backward.auditG() + presized.auditG(), 0u);
}

TEST(HashMap, IteratorSurvivesRemovalOfItsElement) {
    U32Map m;
    for (std::uint32_t k = 0; k < 40; ++k)
        insert(m, k);
    auto const all = keys(m);
    U32Map::Iterator it(&m);
    for (int i = 0; i < 10; ++i)
        it.advance();
    Zel::Ptr<U32Item> current = it.ptr();
    m.deleteMember(current.ptr());
    EXPECT_EQ(current->link.get(), nullptr) << "a removed element has an empty link";
    it.advance();
    ASSERT_TRUE(it);
    EXPECT_EQ(it.key(), all[11]);
}

TEST(HashMap, IteratorAtAbsentKeyStandsAtTheNextElement) {
    U32Map m;
    for (std::uint32_t k : {0u, 2u, 4u, 6u})
        insert(m, k);  // order: 0, 4, 2, 6
    U32Map::IteratorConst at(&m, 4u);
    EXPECT_EQ(at.key(), 4u);
    U32Map::IteratorConst after(&m, 1u);  // reversed 1 sorts after 6
    EXPECT_FALSE(after);
    U32Map::IteratorConst mid(&m, 12u);  // reversed 12 lies between 2 and 6
    ASSERT_TRUE(mid);
    EXPECT_EQ(mid.key(), 2u);
}

TEST(HashMap, BookmarksAndTheEnd) {
    NameMap m;
    insert(m, Zel::Name(""));
    insert(m, Zel::Name("a"));
    NameMap::IteratorConst it(&m, Zel::Name(""));
    EXPECT_FALSE(it.hasBookmark());
    EXPECT_TRUE(NameMap::IteratorConst(&m, Zel::Name("a")).hasBookmark());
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
        for (U32Map::Iterator it(&m); it; it.advance()) {
            m.deleteMember(it.ptr());
            ++removed;
        }
        EXPECT_EQ(removed, 1000u);
        EXPECT_EQ(m.count(), 0u);
        for (std::uint32_t k = 0; k < 100; ++k)
            insert(m, k);
    }
    EXPECT_EQ(U32Item::alive, 0);
}

// Random insertions, removals and walks, checked against std::map ordered by
// (reversed hash, key).
TEST(HashMap, AgreesWithAnOrderedOracle) {
    std::mt19937 rng(12345);
    NameMap m;
    std::map<std::pair<std::uint32_t, std::string>, int> oracle;
    auto oracleKey = [](Zel::Name const& n) {
        return std::make_pair(Zel::bitReverse32(n.hash()), n.str());
    };
    for (int step = 0; step < 20000; ++step) {
        Zel::Name const k("k" + std::to_string(rng() % 700));
        switch (rng() % 4) {
            case 0:
            case 1:
                if (!m[k]) {
                    insert(m, k);
                    oracle[oracleKey(k)] = 1;
                }
                break;
            case 2:
                if (NameItem* e = m[k]) {
                    Zel::Ptr<NameItem> keep(e);
                    m.deleteMember(e);
                    oracle.erase(oracleKey(k));
                }
                break;
            case 3: {
                // A walk that removes every third element it passes.
                NameMap::Iterator it(&m);
                auto o = oracle.begin();
                int i = 0;
                while (it) {
                    ASSERT_NE(o, oracle.end());
                    ASSERT_EQ(it.key().str(), o->first.second);
                    if (++i % 3 == 0) {
                        m.deleteMember(it.ptr());
                        o = oracle.erase(o);
                    } else {
                        ++o;
                    }
                    it.advance();
                }
                ASSERT_EQ(o, oracle.end());
                break;
            }
        }
        ASSERT_EQ(m.count(), oracle.size());
        ASSERT_EQ(static_cast<bool>(m[k]), oracle.count(oracleKey(k)) == 1);
    }
    EXPECT_EQ(m.auditG(), 0u);
}

}  // namespace
