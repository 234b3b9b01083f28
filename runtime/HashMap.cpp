#include "runtime/HashMap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "runtime/SmallVector.h"

namespace Zel {

namespace {

// The delete-all scopes open on this thread, innermost first. initial-exec: the
// runtime library is always loaded with the program.
[[gnu::tls_model("initial-exec")]] thread_local HashMapDelAllScope* tDelAllScopes = nullptr;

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

// ---- the table

namespace {

using Block = HashMapGeneric::Block;

std::size_t bitmapWords(std::uint32_t buckets) noexcept {
    return (std::size_t{buckets} + 63) / 64;
}

std::size_t blockBytes(std::uint32_t buckets) noexcept {
    return sizeof(Block) + sizeof(PtrInterface*) * buckets + 8 * bitmapWords(buckets);
}

// A block of `buckets` empty buckets, its other fields copied from like.
Block* newBlock(std::uint32_t buckets, Block const& like) {
    void* raw = ::operator new(blockBytes(buckets));
    auto* b = new (raw) Block(like);
    b->bucketCount = buckets;
    b->shift = static_cast<std::uint8_t>(32 - std::countr_zero(buckets));
    std::memset(b->buckets(), 0, sizeof(PtrInterface*) * buckets + 8 * bitmapWords(buckets));
    b->occupied = reinterpret_cast<std::uint64_t*>(b->buckets() + buckets);
    return b;
}

void freeBlock(Block* b) noexcept {
    b->~Block();
    ::operator delete(b);
}

}  // namespace

HashMapLongChains& HashMapGeneric::chains() const noexcept {
    return static_cast<HashMapLongChains&>(*block()->long_);
}

HashMapGeneric::HashMapGeneric(HashMapVTableGeneric const*, std::uint32_t initialBuckets) noexcept
    : word_(
          kNoBlock |
          std::uintptr_t(std::countr_zero(std::bit_ceil(initialBuckets < 1 ? 1u : initialBuckets)))
              << kLogShift) {}

HashMapGeneric::~HashMapGeneric() {
    emptyAllBucketsG();
    if (Block* b = block()) {
        // Iterators that outlive the table stand at its end from now on.
        for (HashMapIteratorBase* it = b->iterators; it;) {
            HashMapIteratorBase* next = it->next_;
            it->table_ = nullptr;
            it->prev_ = it->next_ = nullptr;
            it = next;
        }
        freeBlock(b);
    }
}

void HashMapGeneric::throwLinkedElement() {
    throwInternalException(
        "t->fwkHmNext() == 0: Zel::HashMap cannot insert an element whose chain link is "
        "not empty (it is in a table already)");
}

std::uint32_t HashMapGeneric::indexedCount() const noexcept {
    return block() && block()->long_ ? chains().size() : 0;
}

std::size_t HashMapGeneric::allocatedBytes() const noexcept {
    return block() ? blockBytes(block()->bucketCount) : 0;
}

bool HashMapGeneric::closed() const noexcept {
    return block() ? (block()->flags & kClosed) != 0 : (word_ & kClosedNoBlock) != 0;
}

void HashMapGeneric::closedIs(bool closed) noexcept {
    if (Block* b = block()) {
        b->flags = static_cast<std::uint8_t>(closed ? b->flags | kClosed : b->flags & ~kClosed);
    } else {
        word_ = closed ? word_ | kClosedNoBlock : word_ & ~kClosedNoBlock;
    }
}

void HashMapGeneric::admitG(PtrInterface* element, HashMapVTableGeneric const* vt,
                            std::ptrdiff_t linkOffset) {
    if (closed())
        throwRangeException("insertion into a collection whose owner is being destroyed");
    if (!block()) {
        Block like{};
        like.vt = vt;
        like.linkOffset = static_cast<std::uint32_t>(linkOffset);
        word_ = reinterpret_cast<std::uintptr_t>(
            newBlock(std::uint32_t{1} << (word_ >> kLogShift), like));
        return;
    }
    for (HashMapDelAllScope* s = tDelAllScopes; s; s = s->outer_) {
        if (s->table_ == this)
            s->admit(element);
    }
}

void HashMapGeneric::linkAfter(std::uint32_t b, PtrInterface* pred,
                               PtrInterface* element) noexcept {
    Block* blk = block();
    element->newRef();
    if (pred) {
        linkOf(element) = linkOf(pred);
        linkOf(pred) = element;
    } else {
        bool const marked = indexed(b);
        linkOf(element) = head(b);
        blk->buckets()[b] = marked ? withMark(element) : element;
        blk->occupiedIs(b, true);
    }
}

void HashMapGeneric::unlinkAfter(std::uint32_t b, PtrInterface* pred,
                                 PtrInterface* element) noexcept {
    // The slot takes over element's reference to its successor; the slot's
    // reference to element is the one dropped (the caller holds another).
    Block* blk = block();
    PtrInterface* const next = linkOf(element);
    if (pred) {
        linkOf(pred) = next;
    } else {
        blk->buckets()[b] = next && indexed(b) ? withMark(next) : next;
        if (!next)
            blk->occupiedIs(b, false);
    }
    linkOf(element) = nullptr;
    element->deleteRef();
}

bool HashMapGeneric::inBucketOf(std::uint32_t differsAt) const noexcept {
    return differsAt >= 32u - block()->shift;
}

PtrInterface* HashMapGeneric::findLongG(std::uint32_t, void const* key) const {
    return chains().find(key);
}

void HashMapGeneric::insertLongG(std::uint32_t reversedHash, void const* key,
                                 PtrInterface* element) {
    HashMapOrderBuffer buffer;
    auto const pred =
        chains().insert(element, reversedHash, block()->vt->keyOrderBytes(key, buffer));
    linkAfter(block()->bucketOf(reversedHash), inBucketOf(pred.differsAt) ? pred.element : nullptr,
              element);
}

void HashMapGeneric::indexBucketG(std::uint32_t b) noexcept {
    // Indexing only saves time: when memory runs out the bucket stays unindexed
    // and walked, and the next insertion into it tries again.
    Block* blk = block();
    try {
        if (!blk->long_)
            blk->long_ = new HashMapLongChains(*this);
    } catch (std::bad_alloc const&) {
        return;
    }
    PtrInterface* done = nullptr;  // the last element entered
    try {
        for (PtrInterface* e = head(b); e; e = linkOf(e)) {
            HashMapOrderBuffer buffer;
            chains().insert(e, blk->vt->hash(e), blk->vt->orderBytes(e, buffer));
            done = e;
        }
    } catch (...) {
        for (PtrInterface* e = head(b); done; e = linkOf(e)) {
            HashMapLongChains::Neighbour pred;
            chains().erase(e, pred);
            if (e == done)
                done = nullptr;
        }
        return;
    }
    blk->buckets()[b] = withMark(head(b));
}

void HashMapGeneric::maybeGrowG(std::ptrdiff_t) {
    Block* old = block();
    if (!old || !needsGrowth(old))
        return;
    std::uint32_t const n = old->bucketCount * 2;
    Block* fresh = newBlock(n, *old);
    std::uint32_t const newShift = fresh->shift;
    // The bit that tells the two halves of a split bucket apart.
    std::uint32_t const splitBit = 1u << newShift;
    PtrInterface** const to = fresh->buckets();
    for (std::uint32_t b = 0; b < old->bucketCount; ++b) {
        PtrInterface* first = head(b);
        if (!first)
            continue;
        // The chain is sorted by reversed hash: its elements with the split bit
        // clear come first. Cut it at the first element with the bit set; the
        // predecessor's reference to it moves to the upper bucket. An indexed
        // chain finds the cut in its index instead of walking.
        PtrInterface** slot = &first;
        if (indexed(b)) {
            auto const upperStart =
                static_cast<std::uint32_t>(std::uint64_t{b} << old->shift) | splitBit;
            auto const around = chains().neighbours({upperStart, {}});
            std::uint32_t const bucketBits = 32u - old->shift;
            PtrInterface* before =
                around.pred.differsAt >= bucketBits ? around.pred.element : nullptr;
            if (before)
                slot = &linkOf(before);
        } else {
            while (*slot && (old->vt->hash(*slot) & splitBit) == 0)
                slot = &linkOf(*slot);
        }
        to[2 * b] = slot == &first ? nullptr : first;
        to[2 * b + 1] = *slot;
        if (slot != &first)
            *slot = nullptr;
        for (std::uint32_t half = 0; half < 2; ++half) {
            if (to[2 * b + half])
                fresh->occupiedIs(2 * b + half, true);
        }
        if (!indexed(b))
            continue;
        // An indexed chain: a half that is still long keeps its mark; one that is
        // short again leaves the index.
        for (std::uint32_t half = 0; half < 2; ++half) {
            PtrInterface*& h = to[2 * b + half];
            if (!h)
                continue;
            std::uint32_t length = 0;
            for (PtrInterface* e = h; e && length <= kShortChain; e = linkOf(e))
                ++length;
            if (length > kShortChain) {
                h = withMark(h);
                continue;
            }
            for (PtrInterface* e = h; e; e = linkOf(e)) {
                HashMapLongChains::Neighbour pred;
                chains().erase(e, pred);
            }
        }
    }
    word_ = reinterpret_cast<std::uintptr_t>(fresh);
    freeBlock(old);
}

bool HashMapGeneric::deleteMemberG(std::uint32_t reversedHash, PtrInterface* element) {
    Block* blk = block();
    if (!blk || !element)
        return false;
    std::uint32_t const b = blk->bucketOf(reversedHash);
    PtrInterface* pred = nullptr;
    if (indexed(b)) {
        HashMapLongChains::Neighbour before;
        if (!chains().erase(element, before))
            return false;
        if (inBucketOf(before.differsAt))
            pred = before.element;
    } else {
        PtrInterface* p = head(b);
        while (p && p != element) {
            pred = p;
            p = linkOf(p);
        }
        if (!p)
            return false;
    }
    unlinkAt(blk, b, pred ? &linkOf(pred) : &blk->buckets()[b], element,
             [blk](PtrInterface* p) -> PtrInterface*& { return linkOf(blk, p); });
    return true;
}

void HashMapGeneric::handOver(Block* b, std::uint32_t bi, PtrInterface* element,
                              PtrInterface* next) noexcept {
    std::int32_t nextBucket = static_cast<std::int32_t>(bi);
    PtrInterface* successor = next;
    if (!successor) {
        nextBucket = b->nextOccupied(bi + 1);
        successor = nextBucket < 0 ? nullptr : withoutMark(b->buckets()[nextBucket]);
    }
    // An iterator deleting as it goes reads the elements that follow, in bucket
    // order: start loading one some buckets ahead.
    if (std::int32_t const ahead = b->nextOccupied(bi + 32); ahead >= 0)
        __builtin_prefetch(withoutMark(b->buckets()[ahead]));
    bool handedOver = false;
    for (HashMapIteratorBase* it = b->iterators; it; it = it->next_) {
        if (it->current_ != element)
            continue;
        if (!it->held_) {
            if (handedOver)
                element->newRef();
            handedOver = true;
            it->held_ = true;
        }
        it->hint_ = successor;
        it->hintBucket_ = nextBucket;
        it->hintVersion_ = b->version;
        it->hinted_ = true;
    }
    if (!handedOver)
        element->deleteRef();  // the caller holds another
}

PtrInterface* HashMapGeneric::findNextG(std::uint32_t reversedHash, void const* key,
                                        std::int32_t& bucket) const {
    Block const* blk = block();
    if (!blk) {
        bucket = -1;
        return nullptr;
    }
    std::uint32_t const b = blk->bucketOf(reversedHash);
    if (indexed(b)) {
        HashMapOrderBuffer buffer;
        std::string_view const bytes =
            key ? blk->vt->keyOrderBytes(key, buffer) : std::string_view();
        auto const found = chains().neighbours({reversedHash, bytes});
        // Without a key, an element of that very reversed hash comes first.
        PtrInterface* next = !key && found.exact                ? found.exact
                             : inBucketOf(found.succ.differsAt) ? found.succ.element
                                                                : nullptr;
        if (next) {
            bucket = static_cast<std::int32_t>(b);
            return next;
        }
    } else {
        for (PtrInterface* e = head(b); e; e = linkOf(e)) {
            std::uint32_t const h = blk->vt->hash(e);
            if (h > reversedHash || (h == reversedHash && blk->vt->keyLessThan(key, e))) {
                bucket = static_cast<std::int32_t>(b);
                return e;
            }
        }
    }
    bucket = static_cast<std::int32_t>(b) + 1;
    return findNextBucketG(bucket);
}

void HashMapGeneric::emptyAllBucketsG() noexcept {
    Block* blk = block();
    if (!blk)
        return;
    // Iterators standing on an element hold it from now on.
    for (HashMapIteratorBase* it = blk->iterators; it; it = it->next_) {
        if (!it->held_) {
            it->current_->newRef();
            it->held_ = true;
        }
        it->hinted_ = false;
    }
    if (blk->long_)
        delete &chains();
    blk->long_ = nullptr;
    for (std::uint32_t b = 0; b < blk->bucketCount; ++b) {
        // Release iteratively: detach each successor first, so that no element's
        // destructor releases a long chain recursively.
        PtrInterface* e = head(b);
        blk->buckets()[b] = nullptr;
        while (e) {
            PtrInterface* next = linkOf(e);
            linkOf(e) = nullptr;
            e->deleteRef();
            e = next;
        }
    }
    std::memset(blk->occupied, 0, 8 * bitmapWords(blk->bucketCount));
    if (blk->count)
        ++blk->version;
    blk->count = 0;
}

std::uint32_t HashMapGeneric::auditG() const {
    Block const* blk = block();
    if (!blk)
        return 0;
    std::uint32_t errors = 0, n = 0, inIndex = 0;
    for (std::uint32_t b = 0; b < blk->bucketCount; ++b) {
        PtrInterface const* prev = nullptr;
        std::uint32_t length = 0;
        bool const occupied = (blk->occupied[b / 64] >> (b % 64)) & 1u;
        if (occupied != (head(b) != nullptr))
            ++errors;
        for (PtrInterface* e = head(b); e; prev = e, e = linkOf(e)) {
            ++n;
            ++length;
            std::uint32_t const h = blk->vt->hash(e);
            if (blk->bucketOf(h) != b)
                ++errors;
            if (prev) {
                std::uint32_t const ph = blk->vt->hash(prev);
                if (ph > h)
                    ++errors;
            }
            if (e->references() == 0)
                ++errors;
            if (indexed(b)) {
                ++inIndex;
                if (!blk->long_ || !chains().holds(e))
                    ++errors;
            }
            if (n > blk->count)
                return errors + 1;
        }
        if (length > kShortChain && !indexed(b) && blk->long_)
            ++errors;
    }
    if (n != blk->count)
        ++errors;
    if (inIndex != indexedCount())
        ++errors;
    if ((blk->bucketCount & (blk->bucketCount - 1)) != 0)
        ++errors;
    return errors;
}

// ---- iterators

HashMapIteratorBase::HashMapIteratorBase(HashMapIteratorBase const& o) noexcept
    : table_(o.table_),
      current_(o.current_),
      hint_(o.hint_),
      version_(o.version_),
      hintVersion_(o.hintVersion_),
      bucket_(o.bucket_),
      hintBucket_(o.hintBucket_),
      held_(o.held_),
      hinted_(o.hinted_) {
    if (held_)
        current_->newRef();
    if (table_ && current_)
        enlist();
}

HashMapIteratorBase& HashMapIteratorBase::operator=(HashMapIteratorBase const& o) noexcept {
    if (this == &o)
        return *this;
    if (o.held_)
        o.current_->newRef();  // first: o's element may be the one let go below
    PtrInterface* const old = current_;
    bool const wasHeld = held_;
    if (table_ && current_)
        delist();
    table_ = o.table_;
    current_ = o.current_;
    hint_ = o.hint_;
    version_ = o.version_;
    hintVersion_ = o.hintVersion_;
    bucket_ = o.bucket_;
    hintBucket_ = o.hintBucket_;
    held_ = o.held_;
    hinted_ = o.hinted_;
    if (table_ && current_)
        enlist();
    if (wasHeld)
        old->deleteRef();
    return *this;
}

HashMapIteratorBase::~HashMapIteratorBase() {
    if (table_ && current_)
        delist();
    if (held_)
        current_->deleteRef();
}

void HashMapIteratorBase::enlist() noexcept {
    Block* b = table_->block();
    prev_ = nullptr;
    next_ = b->iterators;
    if (next_)
        next_->prev_ = this;
    b->iterators = this;
}

void HashMapIteratorBase::delist() noexcept {
    if (prev_) {
        prev_->next_ = next_;
    } else {
        table_->block()->iterators = next_;
    }
    if (next_)
        next_->prev_ = prev_;
    prev_ = next_ = nullptr;
}

void HashMapIteratorBase::standOn(PtrInterface* e, std::int32_t b) noexcept {
    bool const wasListed = table_ && current_;
    PtrInterface* const old = current_;
    bool const wasHeld = held_;
    held_ = false;
    hinted_ = false;
    current_ = e;
    bucket_ = b;
    Block const* blk = block();
    version_ = blk ? blk->version : 0;
    if (wasListed && !e) {
        delist();
    } else if (!wasListed && e && table_) {
        enlist();
    }
    if (wasHeld)
        old->deleteRef();  // last: letting go may run code that changes the table
}

// ---- delete-all scopes

// A table without buckets has nothing to delete and so no observer to add
// anything: its scope marks nothing.
HashMapDelAllScope::HashMapDelAllScope(HashMapGeneric& table) noexcept
    : table_(&table),
      outer_(tDelAllScopes),
      outerOnSameTable_(table.block() &&
                        (table.block()->flags & HashMapGeneric::kDeletingAll) != 0) {
    if (HashMapGeneric::Block* b = table.block())
        b->flags |= HashMapGeneric::kDeletingAll;
    tDelAllScopes = this;
}

HashMapDelAllScope::~HashMapDelAllScope() {
    tDelAllScopes = outer_;
    if (HashMapGeneric::Block* b = table_->block(); b && !outerOnSameTable_)
        b->flags &= static_cast<std::uint8_t>(~HashMapGeneric::kDeletingAll);
}

void HashMapDelAllScope::admit(PtrInterface const* element) {
    // Kept sorted: a hostile observer may add as many elements as it removes.
    auto const at = std::lower_bound(newcomers_.begin(), newcomers_.end(), element);
    if (at == newcomers_.end() || *at != element)
        newcomers_.insert(at, element);
}

bool HashMapDelAllScope::isNewcomer(PtrInterface const* element) const noexcept {
    return !newcomers_.empty() && std::binary_search(newcomers_.begin(), newcomers_.end(), element);
}

}  // namespace Zel
