// The index of the long chains of a keyed collection (runtime/HashMap.h,
// invariant 6): what a table builds beside a bucket whose chain grew past the
// short-chain length, so that lookups, insertions and removals in it stay
// logarithmic when keys are crafted to share a hash. Internal to the runtime:
// only runtime/HashMap.cpp includes it.
//
// Threads: as the table that owns it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "runtime/HashMap.h"
#include "runtime/SmallVector.h"

// Its helpers have internal linkage, as they had inside the keyed collection's
// own file, so that the compiler inlines them as it did there; the index that
// holds them then has members of types of no other translation unit, which is
// sound because only one includes this header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace Zel {

namespace {

// ---- the order of the crit-bit tree

// A key as a string of 9-bit symbols: the reversed hash's four bytes (most
// significant first), then the order bytes, each as 0x100 | byte, then 0 past
// the end. A string that is a prefix of another thus sorts first, and the order
// of symbol strings is (reversed hash, key). A bit position is 9 * symbol + the
// bit within the symbol (0 its top bit).
struct OrderKey {
    std::uint32_t rh;
    std::string_view bytes;

    static constexpr std::uint32_t kSame = 0xffffffffu;
    static constexpr std::uint32_t kHashSymbols = 4;

    unsigned symbol(std::size_t i) const noexcept {
        if (i < kHashSymbols)
            return 0x100u | ((rh >> (24 - 8 * i)) & 0xffu);
        i -= kHashSymbols;
        return i < bytes.size() ? 0x100u | static_cast<unsigned char>(bytes[i]) : 0u;
    }
};

// The first bit position at which a and b differ, or kSame.
std::uint32_t critBit(OrderKey const& a, OrderKey const& b) noexcept {
    if (a.rh != b.rh) {
        auto const r = static_cast<std::uint32_t>(std::countl_zero(a.rh ^ b.rh));
        return 9 * (r / 8) + 1 + r % 8;  // the top bit of a symbol never differs here
    }
    // The first byte position where the texts differ, eight bytes at a time; past
    // the shorter text the symbols differ (0 against 0x100 | byte).
    std::size_t const common = std::min(a.bytes.size(), b.bytes.size());
    std::size_t i = 0;
    for (; i + 8 <= common; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a.bytes.data() + i, 8);
        std::memcpy(&y, b.bytes.data() + i, 8);
        if (x != y) {
            i += static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;  // little-endian
            break;
        }
    }
    while (i < common && a.bytes[i] == b.bytes[i])
        ++i;
    if (i == common && a.bytes.size() == b.bytes.size())
        return OrderKey::kSame;
    std::size_t const symbol = OrderKey::kHashSymbols + i;
    // x has at most 9 significant bits; the first set one is the crit bit.
    unsigned const x = a.symbol(symbol) ^ b.symbol(symbol);
    auto const within = static_cast<std::uint32_t>(std::countl_zero(x) - 23);
    return static_cast<std::uint32_t>(9 * symbol) + within;
}

// A bit position as the bit of the reversed hash (0 its top) at which two keys
// first differ; 32 when they differ only in their order bytes.
std::uint32_t hashBitOf(std::uint32_t pos) noexcept {
    if (pos >= 9 * OrderKey::kHashSymbols)
        return 32;
    return 8 * (pos / 9) + pos % 9 - 1;
}

// Fixed-size objects from blocks, kept until the pool goes.
template <class T>
class Pool {
public:
    T* allocate() {
        if (!free_) {
            blocks_.push_back(std::make_unique<Free[]>(kBlock));
            Free* block = blocks_.back().get();
            for (std::size_t i = 0; i < kBlock; ++i)
                release(reinterpret_cast<T*>(&block[i]));
        }
        Free* f = free_;
        free_ = f->next;
        return new (f) T{};
    }
    void release(T* t) noexcept {
        Free* f = reinterpret_cast<Free*>(t);
        f->next = free_;
        free_ = f;
    }

private:
    static constexpr std::size_t kBlock = 256;
    union Free {
        Free* next;
        alignas(T) unsigned char bytes[sizeof(T)];
    };
    std::vector<std::unique_ptr<Free[]>> blocks_;
    Free* free_ = nullptr;
};

}  // namespace

// The index of long chains (invariant 6), over the elements of every indexed
// bucket of one table:
//   - an exact-match table (open addressing, linear probing, backward-shift
//     removal) from the keyed hash of an element's key to the element, for
//     lookup, with the element's leaf of the tree beside it, for removal;
//   - a crit-bit tree ordered by OrderKey, with parent links, for the place of an
//     insertion and for re-seeking. Since a bucket is the range of reversed
//     hashes that share its top bits, the elements of one bucket are consecutive
//     in the tree, and a neighbour belongs to the same bucket exactly when it
//     first differs from the probe at a bit past the bucket bits.
// The tree's depth is bounded by the bits of the longest key (32 for the hash
// plus 9 per byte) and is about log2 of its elements for keys that differ early,
// as keys crafted to share a hash do. An insertion reads the key of one leaf
// through the descriptor; a removal reads none.
class HashMapLongChains : public HashMapLongChainsBase {
public:
    explicit HashMapLongChains(HashMapGeneric const& table) : table_(table) {}

    std::uint32_t size() const noexcept { return size_; }

    // A neighbour in the tree, and the bit of the reversed hash at which it first
    // differs from the key it neighbours (hashBitOf; 32: the same reversed hash).
    struct Neighbour {
        PtrInterface* element = nullptr;
        std::uint32_t differsAt = 0;
    };

    // The element whose key equals *key, or null.
    PtrInterface* find(void const* key) const {
        if (!slots)
            return nullptr;
        std::uint32_t const h = vt().keyKeyedHash(key);
        for (std::size_t i = h & mask; slots[i].element; i = (i + 1) & mask) {
            Slot const& s = slots[i];
            if (s.h == h && vt().keyEquals(key, s.element))
                return s.element;
        }
        return nullptr;
    }

    // Adds e, whose key's order bytes are given, and returns its predecessor in
    // the tree. Two elements with one order key are a key type whose order bytes
    // do not tell its keys apart: refused, nothing changed.
    Neighbour insert(PtrInterface* e, std::uint32_t rh, std::string_view bytes) {
        reserveSlot();
        Leaf* const leaf = leafPool_.allocate();
        leaf->element = e;
        leaf->parent = nullptr;
        OrderKey const k{rh, bytes};
        Neighbour pred;
        if (!root_) {
            root_ = tagLeaf(leaf);
        } else {
            // One descent to the nearest leaf, remembering the way: the new node
            // goes above the first node of the way that tests a later bit.
            SmallVector<Inner*, 48> way;
            std::uintptr_t p = root_;
            while (!isLeaf(p)) {
                Inner* n = inner(p);
                way.emplace_back(n);
                p = n->child[n->bit(k)];
            }
            HashMapOrderBuffer buffer;
            std::uint32_t const c = critBit(k, keyOf(leafOf(p)->element, buffer));
            if (c == OrderKey::kSame) {
                leafPool_.release(leaf);
                throwInternalException(
                    "Zel::HashMap: two keys whose order bytes do not tell them apart");
            }
            Inner* const fresh = innerPool_.allocate();
            Inner* parent = nullptr;
            Inner const* lastRight = nullptr;
            std::uintptr_t* slot = &root_;
            for (Inner* n : way) {
                if (n->pos() >= c)
                    break;
                parent = n;
                unsigned const d = n->bit(k);
                if (d)
                    lastRight = n;
                slot = &n->child[d];
            }
            unsigned const d = (k.symbol(c / 9) >> (8 - c % 9)) & 1u;
            if (d) {
                pred = {rightmost(*slot), hashBitOf(c)};
            } else if (lastRight) {
                pred = {rightmost(lastRight->child[0]), hashBitOf(lastRight->pos())};
            }
            fresh->testPos(c);
            fresh->parent = parent;
            fresh->child[d] = tagLeaf(leaf);
            fresh->child[1 - d] = *slot;
            parentIs(*slot, fresh);
            leaf->parent = fresh;
            *slot = reinterpret_cast<std::uintptr_t>(fresh);
        }
        place(e, leaf, vt().keyedHash(e));
        ++size_;
        return pred;
    }

    // Removes e; false when e is not in the index. pred receives e's predecessor.
    bool erase(PtrInterface const* e, Neighbour& pred) {
        pred = {};
        if (!slots)
            return false;
        std::size_t i = vt().keyedHash(e) & mask;
        for (; slots[i].element != e; i = (i + 1) & mask) {
            if (!slots[i].element)
                return false;
        }
        Leaf* const leaf = leaves_[i];
        unplace(i);
        pred = predecessor(leaf);
        if (Inner* parent = leaf->parent) {
            std::uintptr_t const sibling = parent->child[parent->child[0] == tagLeaf(leaf) ? 1 : 0];
            Inner* const grand = parent->parent;
            parentIs(sibling, grand);
            if (grand) {
                grand->child[grand->child[0] == reinterpret_cast<std::uintptr_t>(parent) ? 0 : 1] =
                    sibling;
            } else {
                root_ = sibling;
            }
            innerPool_.release(parent);
        } else {
            root_ = 0;
        }
        leafPool_.release(leaf);
        --size_;
        return true;
    }

    // The element whose order key is the probe's (exact), the greatest element
    // below the probe (pred) and the least element above it (succ).
    struct Neighbours {
        PtrInterface* exact = nullptr;
        Neighbour pred;
        Neighbour succ;
    };
    Neighbours neighbours(OrderKey const& probe) const {
        Neighbours out;
        if (!root_)
            return out;
        Leaf const* const nearest = leafOf(descend(probe));
        HashMapOrderBuffer buffer;
        std::uint32_t const c = critBit(probe, keyOf(nearest->element, buffer));
        // Descend again to where the probe leaves the tree (at bit c), keeping the
        // deepest turns to either side: their other subtrees hold the neighbours.
        Inner const* lastLeft = nullptr;
        Inner const* lastRight = nullptr;
        std::uintptr_t p = root_;
        while (!isLeaf(p) && inner(p)->pos() < c) {
            Inner const* n = inner(p);
            unsigned const d = n->bit(probe);
            (d ? lastRight : lastLeft) = n;
            p = n->child[d];
        }
        Neighbour const above =
            lastLeft ? Neighbour{leftmost(lastLeft->child[1]), hashBitOf(lastLeft->pos())}
                     : Neighbour{};
        Neighbour const below =
            lastRight ? Neighbour{rightmost(lastRight->child[0]), hashBitOf(lastRight->pos())}
                      : Neighbour{};
        if (c == OrderKey::kSame) {
            out.exact = nearest->element;
            out.pred = below;
            out.succ = above;
        } else if (((probe.symbol(c / 9) >> (8 - c % 9)) & 1u) == 0) {
            out.pred = below;
            out.succ = {leftmost(p), hashBitOf(c)};  // the whole subtree lies above
        } else {
            out.pred = {rightmost(p), hashBitOf(c)};  // the whole subtree lies below
            out.succ = above;
        }
        return out;
    }

    // Whether e is in the index (for the audit).
    bool holds(PtrInterface const* e) const {
        if (!slots)
            return false;
        for (std::size_t i = vt().keyedHash(e) & mask; slots[i].element; i = (i + 1) & mask) {
            if (slots[i].element == e)
                return leaves_[i]->element == e;
        }
        return false;
    }

private:
    struct Inner;
    struct Leaf {
        PtrInterface* element;
        Inner* parent;
    };
    // Tests one bit: of symbol `symbol`, the bit `shift` places from its bottom.
    struct Inner {
        std::uint32_t symbol;
        std::uint32_t shift;
        Inner* parent;
        std::uintptr_t child[2];  // an Inner, or a Leaf with the low bit set

        unsigned bit(OrderKey const& k) const noexcept { return (k.symbol(symbol) >> shift) & 1u; }
        std::uint32_t pos() const noexcept { return 9 * symbol + 8 - shift; }
        void testPos(std::uint32_t pos) noexcept {
            symbol = pos / 9;
            shift = 8 - pos % 9;
        }
    };
    HashMapVTableGeneric const& vt() const noexcept { return *table_.block()->vt; }
    OrderKey keyOf(PtrInterface const* e, HashMapOrderBuffer& buffer) const {
        return {vt().hash(e), vt().orderBytes(e, buffer)};
    }

    static bool isLeaf(std::uintptr_t p) noexcept { return p & 1u; }
    static std::uintptr_t tagLeaf(Leaf* l) noexcept {
        return reinterpret_cast<std::uintptr_t>(l) | 1u;
    }
    static Leaf* leafOf(std::uintptr_t p) noexcept {
        return reinterpret_cast<Leaf*>(p & ~std::uintptr_t{1});
    }
    static Inner* inner(std::uintptr_t p) noexcept { return reinterpret_cast<Inner*>(p); }
    static void parentIs(std::uintptr_t p, Inner* parent) noexcept {
        if (isLeaf(p)) {
            leafOf(p)->parent = parent;
        } else {
            inner(p)->parent = parent;
        }
    }
    static PtrInterface* leftmost(std::uintptr_t p) noexcept {
        while (!isLeaf(p))
            p = inner(p)->child[0];
        return leafOf(p)->element;
    }
    static PtrInterface* rightmost(std::uintptr_t p) noexcept {
        while (!isLeaf(p))
            p = inner(p)->child[1];
        return leafOf(p)->element;
    }
    // Climb while coming from a left child; the predecessor is the rightmost leaf
    // left of the first right turn, and differs from the leaf at that turn's bit.
    static Neighbour predecessor(Leaf* leaf) noexcept {
        std::uintptr_t from = tagLeaf(leaf);
        for (Inner const* n = leaf->parent; n; n = n->parent) {
            if (n->child[1] == from)
                return {rightmost(n->child[0]), hashBitOf(n->pos())};
            from = reinterpret_cast<std::uintptr_t>(n);
        }
        return {};
    }
    // The leaf reached by following k's bits (the tree must not be empty).
    std::uintptr_t descend(OrderKey const& k) const noexcept {
        std::uintptr_t p = root_;
        while (!isLeaf(p))
            p = inner(p)->child[inner(p)->bit(k)];
        return p;
    }

    // Room for one more element with at most half the slots in use.
    void reserveSlot() {
        if (2 * (std::size_t{size_} + 1) <= slotStore_.size())
            return;
        std::size_t const capacity = std::max<std::size_t>(16, std::bit_ceil(2 * (size_ + 1u)));
        std::vector<Slot> oldSlots(capacity);
        std::vector<Leaf*> oldLeaves(capacity);
        oldSlots.swap(slotStore_);
        oldLeaves.swap(leaves_);
        slots = slotStore_.data();
        mask = capacity - 1;
        for (std::size_t j = 0; j < oldSlots.size(); ++j) {
            if (oldSlots[j].element)
                place(oldSlots[j].element, oldLeaves[j], oldSlots[j].h);
        }
    }
    void place(PtrInterface* e, Leaf* leaf, std::uint32_t h) noexcept {
        std::size_t i = h & mask;
        while (slots[i].element)
            i = (i + 1) & mask;
        slots[i] = {h, e};
        leaves_[i] = leaf;
    }
    // Empties slot i, moving back the entries after it that it would strand.
    void unplace(std::size_t i) noexcept {
        for (std::size_t j = (i + 1) & mask; slots[j].element; j = (j + 1) & mask) {
            std::size_t const home = slots[j].h & mask;
            // j may move to i when its home does not lie in (i, j], cyclically.
            bool const stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (stays)
                continue;
            slots[i] = slots[j];
            leaves_[i] = leaves_[j];
            i = j;
        }
        slots[i] = {};
        leaves_[i] = nullptr;
    }

    HashMapGeneric const& table_;
    std::vector<Slot> slotStore_;  // slots and mask describe it
    std::vector<Leaf*> leaves_;    // beside the slots: the leaf of each slot's element
    std::uintptr_t root_ = 0;
    std::uint32_t size_ = 0;
    Pool<Inner> innerPool_;
    Pool<Leaf> leafPool_;
};

}  // namespace Zel

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
