// The keyed collection: a chained hash table whose elements are its chain nodes.
//
// OVERVIEW
//   Zel::HashMap<E, K, V> keeps elements of type E (a Zel::PtrInterface with a
//   Zel::HashMapLink of its own) under keys of type K; V is the value the
//   collection stands for (the element itself, or what a record holds). The
//   untyped work (growth, removal, re-seeking) is done once, by
//   Zel::HashMapGeneric, through a descriptor (Zel::HashMapVTable<E, K>) shared by
//   every table of the same element and key type. Lookup, insertion and the
//   iterator steps are typed and inline.
//
//   An element type provides:
//     K const& fwkKey() const            (or K by value) its key
//     Zel::HashMapLink& fwkHmLink()      its chain link, for the table's use only
//
// INVARIANTS
//   1. The reversed hash of an element is the 32-bit hash of its key with the bit
//      order reversed. With 2^k buckets an element lies in the bucket named by the
//      top k bits of its reversed hash (bucket 0 when there is one bucket).
//   2. Each chain is sorted by ascending (reversed hash, key). Walking the buckets
//      in index order therefore visits all elements in ascending (reversed hash,
//      key) order: an order that depends only on the keys, not on the insertion
//      order and not on the bucket count.
//   3. The bucket count is a power of two, at least 1. Growth doubles it (when
//      there are more elements than buckets in a table of up to 1 024 buckets,
//      more than three elements per four buckets in a larger one) by splitting
//      every chain at the first element whose next bit is set, which keeps
//      invariant 2 without comparing keys. The buckets, with a bit per bucket
//      that says whether it is empty (iteration skips empty buckets a word at a
//      time), are allocated on the first insertion: an empty table is one word.
//   4. The table holds one counted reference per element (from the bucket or from
//      the predecessor's link). An element outside a table has an empty link.
//   5. version changes on every insertion and removal.
//   6. A chain longer than kShortChain elements is indexed, and its head carries
//      a mark. Its elements are then also held by the table's index of long
//      chains: an exact-match table under a hash keyed with a secret chosen per
//      process (lookup and removal in constant expected time), and a crit-bit
//      tree ordered by (reversed hash, key) (insertion and re-seeking in a
//      descent bounded by the key's length, about log2 of the elements for keys
//      crafted to collide). An indexed chain stays indexed until it empties or
//      the table grows; growth indexes again only the halves that are still
//      long. So keys crafted to share a bucket (a 32-bit hash, and the reversed
//      value of a number, can be made to collide) never make an operation walk
//      the whole chain. The index allocates only when a chain grows long; with
//      well spread keys it never exists.
//
// ITERATORS
//   An iterator names its current element and the table version it last saw;
//   it counts no reference while the element is in the table. Insertions and
//   removals never invalidate it: while an iterator stands on an element it is
//   registered with the table, and the removal of that element makes it hold a
//   counted reference (so the element outlives the removal) and leaves it the
//   element's successor as of that removal. advance() then steps to that
//   successor when nothing else changed, and otherwise re-seeks to the first
//   element after the current element's (reversed hash, key) position. Deleting
//   every element through an iterator is thus linear, with no re-seek. An
//   iterator that outlives its table stands at the end.
//
// INSERTION CHECKS
//   An element whose link is not empty is refused in every build (InternalException
//   "t->fwkHmNext() == 0 ..."): it is in a table already, and linking it again
//   would join two chains. A table can be closed (closedIs): its owner is being
//   destroyed, and an insertion then raises RangeException; the entity
//   destructors close their child collections before they delete the children,
//   so that no child added by an observer outlives its parent's pointer to it.
//
// DELETE-ALL
//   A HashMapDelAllScope marks a walk that deletes every element: elements
//   inserted into the table while the scope is open (by observers of the
//   deletions) are remembered, and isNewcomer() tells the walk to leave them.
//   A delete-all therefore removes what the table held when it began, each
//   element once, and always ends; what observers add while it runs stays.
//
// DIFFERENCES FROM std::unordered_map
//   Insertion does not look for an equal key (callers look up first); lookup and
//   iteration steps allocate nothing; the order is defined, see invariant 2.
//
// TYPICAL USAGE
//   Zel::HashMap<Item, Zel::Name, Item> items;
//   items.newMember(new Item("a"));
//   Item* a = items[Zel::Name("a")];
//   for (Zel::HashMap<Item, Zel::Name, Item>::IteratorConst i(&items); i; ++i) use(*i);
//
// Threads: not thread-safe. Even iterating changes the table (an iterator
// registers with it), so two threads must not iterate one table at once.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/Exception.h"
#include "runtime/Ptr.h"
#include "runtime/String.h"

namespace Zel {

// Reverses the bits of each byte, then the bytes.
[[gnu::always_inline]] inline std::uint32_t bitReverse32(std::uint32_t v) noexcept {
    v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
    v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
    v = ((v >> 4) & 0x0f0f0f0fu) | ((v & 0x0f0f0f0fu) << 4);
    return __builtin_bswap32(v);
}

// Room for the order bytes of a fixed-width key.
struct HashMapOrderBuffer {
    char bytes[16];
};

// Hash, order and emptiness of a key type. Specialise for class keys.
//
// For the long-chain index (invariant 6), a key type may also give
//   orderBytes(key, buffer)  bytes whose unsigned lexicographic order (a shorter
//                            prefix first) is the key order `less`;
//   keyedHash(key)           a hash under the process's secret key (String.h);
//                            without it, the keyed hash of the order bytes.
// A key type without orderBytes is never indexed: its chains are walked, which
// suits keys whose hash tells them apart (8-bit keys hashed to their value).
template <class K, class Enable = void>
struct HashMapKey;

template <class K>
struct HashMapKey<K, std::enable_if_t<std::is_integral_v<K> || std::is_enum_v<K>>> {
    static std::uint32_t hash(K k) noexcept { return static_cast<std::uint32_t>(k); }
    static bool less(K a, K b) noexcept { return a < b; }
    static bool isEmpty(K k) noexcept { return k == K{}; }
    // Big-endian, with the sign bit flipped so that negative numbers sort first.
    static std::string_view orderBytes(K k, HashMapOrderBuffer& buffer) noexcept {
        using I = typename std::conditional_t<std::is_enum_v<K>, std::underlying_type<K>,
                                              std::type_identity<K>>::type;
        using U = std::make_unsigned_t<I>;
        auto u = static_cast<U>(k);
        if constexpr (std::is_signed_v<I>)
            u ^= static_cast<U>(U{1} << (sizeof(U) * 8 - 1));
        for (std::size_t i = 0; i < sizeof(U); ++i)
            buffer.bytes[i] = static_cast<char>(u >> (8 * (sizeof(U) - 1 - i)));
        return {buffer.bytes, sizeof(U)};
    }
    // The 128-bit product of the value and the secret, folded: keys cannot be
    // chosen to collide without knowing the secret.
    static std::uint32_t keyedHash(K k) noexcept {
        __extension__ using U128 = unsigned __int128;
        auto const v = static_cast<std::uint64_t>(k);
        U128 const p = static_cast<U128>(v ^ keyedHashSecret.k0) * (keyedHashSecret.k1 | 1u);
        std::uint64_t const x = static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
        return static_cast<std::uint32_t>(x ^ (x >> 32));
    }
};

template <>
struct HashMapKey<Name> {
    static std::uint32_t hash(Name const& k) noexcept { return k.hash(); }
    static bool less(Name const& a, Name const& b) noexcept { return a < b; }
    static bool isEmpty(Name const& k) noexcept { return k.empty(); }
    static std::string_view orderBytes(Name const& k, HashMapOrderBuffer&) noexcept {
        return k.view();
    }
    static std::uint32_t keyedHash(Name const& k) noexcept { return k.keyedHash(); }
};

template <class K>
std::string_view hashMapOrderBytes(K const& k, HashMapOrderBuffer& buffer) noexcept {
    if constexpr (requires { HashMapKey<K>::orderBytes(k, buffer); }) {
        return HashMapKey<K>::orderBytes(k, buffer);
    } else {
        return {};
    }
}

// The link field of an element: a counted reference to its chain successor.
class HashMapLink {
public:
    HashMapLink() noexcept = default;
    HashMapLink(HashMapLink const&) = delete;
    HashMapLink& operator=(HashMapLink const&) = delete;
    ~HashMapLink() {
        if (p_)
            p_->deleteRef();
    }
    PtrInterface* get() const noexcept { return p_; }

private:
    friend class HashMapGeneric;
    template <class, class, class>
    friend class HashMap;
    template <class, class>
    friend class HashMapVTable;
    PtrInterface* p_ = nullptr;
};

// The descriptor through which the generic table reaches typed elements.
class HashMapVTableGeneric {
public:
    // The element's reversed hash.
    virtual std::uint32_t hash(PtrInterface const* element) const = 0;
    // *key equals the element's key.
    virtual bool keyEquals(void const* key, PtrInterface const* element) const = 0;
    // *key is less than the element's key; true when key is null.
    virtual bool keyLessThan(void const* key, PtrInterface const* element) const = 0;
    // Replaces the element's link: takes a reference to next, releases the old one.
    virtual void setNext(PtrInterface* element, PtrInterface* next) const = 0;
    // The order bytes (HashMapKey::orderBytes) of the element's key, and of *key.
    virtual std::string_view orderBytes(PtrInterface const* element,
                                        HashMapOrderBuffer& buffer) const = 0;
    virtual std::string_view keyOrderBytes(void const* key, HashMapOrderBuffer& buffer) const = 0;
    // The keyed hash (hashMapKeyedHash) of the element's key, and of *key.
    virtual std::uint32_t keyedHash(PtrInterface const* element) const = 0;
    virtual std::uint32_t keyKeyedHash(void const* key) const = 0;

protected:
    ~HashMapVTableGeneric() = default;
};

class HashMapDelAllScope;

// The keyed hash of a key, for the long-chain index (see HashMapKey).
template <class K>
std::uint32_t hashMapKeyedHash(K const& k) noexcept {
    if constexpr (requires { HashMapKey<K>::keyedHash(k); }) {
        return HashMapKey<K>::keyedHash(k);
    } else {
        HashMapOrderBuffer buffer;
        return keyedHash(hashMapOrderBytes(k, buffer));
    }
}

// What lookups read of the long-chain index, inline: its exact-match table
// (open addressing, linear probing) from the keyed hash of a key to the element. The rest of the
// index lives in the runtime (HashMap.cpp).
struct HashMapLongChainsBase {
    struct Slot {
        std::uint32_t h = 0;
        PtrInterface* element = nullptr;  // null: empty
    };
    Slot* slots = nullptr;
    std::size_t mask = 0;  // the slot count less one
};

class HashMapIteratorBase;

class HashMapGeneric {
public:
    // initialBuckets is rounded up to a power of two; nothing is allocated before
    // the first insertion (the descriptor vt is the typed table's, given again
    // then).
    HashMapGeneric(HashMapVTableGeneric const* vt, std::uint32_t initialBuckets) noexcept;
    HashMapGeneric(HashMapGeneric const&) = delete;
    HashMapGeneric& operator=(HashMapGeneric const&) = delete;
    ~HashMapGeneric();

    // The buckets and the state beside them, allocated on first insertion and
    // kept (so that the version only grows) until the table goes. The runtime's
    // own: the typed table and the iterators read it inline.
    struct Block {
        HashMapVTableGeneric const* vt;
        HashMapLongChainsBase* long_;    // the index of long chains, when there is one
        HashMapIteratorBase* iterators;  // the iterators standing on an element
        std::uint64_t* occupied;         // one bit per non-empty bucket, after the buckets
        std::uint32_t version;
        std::uint32_t count;
        std::uint32_t bucketCount;  // a power of two
        std::uint32_t linkOffset;   // of the link in an element
        std::uint8_t shift;         // 32 - log2(bucketCount)
        std::uint8_t flags;         // kClosed, kDeletingAll

        PtrInterface** buckets() noexcept {
            return reinterpret_cast<PtrInterface**>(reinterpret_cast<char*>(this) + sizeof(Block));
        }
        PtrInterface* const* buckets() const noexcept {
            return reinterpret_cast<PtrInterface* const*>(reinterpret_cast<char const*>(this) +
                                                          sizeof(Block));
        }
        std::uint32_t bucketOf(std::uint32_t reversedHash) const noexcept {
            return static_cast<std::uint32_t>(static_cast<std::uint64_t>(reversedHash) >> shift);
        }
        // The first non-empty bucket at or after from, or -1.
        std::int32_t nextOccupied(std::uint32_t from) const noexcept {
            std::uint32_t const words = (bucketCount + 63) / 64;
            std::uint32_t w = from / 64;
            if (w >= words)
                return -1;
            std::uint64_t bits = occupied[w] & (~std::uint64_t{0} << (from % 64));
            while (!bits) {
                if (++w == words)
                    return -1;
                bits = occupied[w];
            }
            return static_cast<std::int32_t>(w * 64 +
                                             static_cast<std::uint32_t>(__builtin_ctzll(bits)));
        }
        void occupiedIs(std::uint32_t b, bool on) noexcept {
            std::uint64_t const bit = std::uint64_t{1} << (b % 64);
            occupied[b / 64] = on ? occupied[b / 64] | bit : occupied[b / 64] & ~bit;
        }
    };

    // Chains up to this length are walked; longer ones are indexed (invariant 6).
    static constexpr std::uint32_t kShortChain = 8;

    std::uint32_t version() const noexcept { return block() ? block()->version : 0; }
    std::uint32_t count() const noexcept { return block() ? block()->count : 0; }
    std::uint32_t bucketCount() const noexcept {
        return block() ? block()->bucketCount : std::uint32_t{1} << (word_ >> kLogShift);
    }
    // Number of elements held by the long-chain index (0 without one).
    std::uint32_t indexedCount() const noexcept;
    // Bytes the table has allocated: its bucket block and its index.
    std::size_t allocatedBytes() const noexcept;

    // A closed table refuses insertions (its owner is being destroyed).
    bool closed() const noexcept;
    void closedIs(bool closed) noexcept;

    // Grows the buckets when the load calls for it (see invariant 3).
    void maybeGrowG(std::ptrdiff_t linkOffset);
    // Unlinks element (whose reversed hash is given); the caller keeps its own
    // reference. False, and nothing changes, if the element is not in this table
    // (it was removed already, or it belongs to another table).
    bool deleteMemberG(std::uint32_t reversedHash, PtrInterface* element);
    // The first element after (reversedHash, *key) in table order, or after
    // every element of a smaller reversed hash when key is null; null at the end.
    // bucket receives its bucket index, -1 at the end.
    PtrInterface* findNextG(std::uint32_t reversedHash, void const* key,
                            std::int32_t& bucket) const;
    // The head of the first non-empty bucket at or after bucket; bucket receives
    // its index, -1 when there is none.
    PtrInterface* findNextBucketG(std::int32_t& bucket) const noexcept {
        Block const* b = block();
        std::int32_t const at = b ? b->nextOccupied(bucket < 0 ? 0u : std::uint32_t(bucket)) : -1;
        bucket = at;
        return at < 0 ? nullptr : withoutMark(b->buckets()[at]);
    }
    // Releases every element (without any notification); the buckets stay.
    void emptyAllBucketsG() noexcept;
    // Checks invariants 1 to 4 and 6; returns the number of violations.
    std::uint32_t auditG() const;

protected:
    [[noreturn]] static void throwLinkedElement();
    static constexpr std::uint8_t kClosed = 1;
    static constexpr std::uint8_t kDeletingAll = 2;
    // word_ without a block: kNoBlock, kClosedNoBlock, and log2 of the initial
    // bucket count from bit kLogShift.
    static constexpr std::uintptr_t kNoBlock = 1;
    static constexpr std::uintptr_t kClosedNoBlock = 2;
    static constexpr unsigned kLogShift = 2;

    Block* block() const noexcept {
        return word_ & kNoBlock ? nullptr : reinterpret_cast<Block*>(word_);
    }

    // The slow paths of the typed operations (HashMap<E, K, V>).
    // The first insertion: allocates the block (its descriptor vt); refuses an
    // insertion into a closed table; tells open delete-all scopes of a newcomer.
    void admitG(PtrInterface* element, HashMapVTableGeneric const* vt, std::ptrdiff_t linkOffset);
    // Lookup in an indexed bucket: the element whose key equals *key, or null.
    PtrInterface* findLongG(std::uint32_t reversedHash, void const* key) const;
    // Insertion into an indexed bucket: links element at its place.
    void insertLongG(std::uint32_t reversedHash, void const* key, PtrInterface* element);
    // Indexes bucket b, whose chain has grown longer than kShortChain.
    void indexBucketG(std::uint32_t b) noexcept;
    // Small tables keep one bucket per element at most, larger ones four buckets
    // per three elements: the buckets of the many small collections (a switch's
    // pins and ports) are what their memory is made of, while long chains slow
    // the lookups of large ones.
    static bool needsGrowth(Block const* b) noexcept {
        std::uint64_t const n = b->count;
        std::uint64_t const buckets = b->bucketCount;
        return (buckets <= 1024 ? n > buckets : n * 4 > buckets * 3) && buckets < 0x80000000u;
    }
    static PtrInterface*& linkOf(Block const* b, PtrInterface* e) noexcept {
        return reinterpret_cast<HashMapLink*>(reinterpret_cast<char*>(e) + b->linkOffset)->p_;
    }
    PtrInterface*& linkOf(PtrInterface* e) const noexcept { return linkOf(block(), e); }
    // The head of an indexed bucket carries a mark in its lowest bit (elements are
    // aligned), so that lookups and insertions learn it from the load they make.
    static bool isIndexedHead(PtrInterface const* p) noexcept {
        return (reinterpret_cast<std::uintptr_t>(p) & 1u) != 0;
    }
    static PtrInterface* withoutMark(PtrInterface* p) noexcept {
        return reinterpret_cast<PtrInterface*>(reinterpret_cast<std::uintptr_t>(p) &
                                               ~std::uintptr_t{1});
    }
    static PtrInterface* withMark(PtrInterface* p) noexcept {
        return reinterpret_cast<PtrInterface*>(reinterpret_cast<std::uintptr_t>(p) | 1u);
    }
    PtrInterface* head(std::uint32_t b) const noexcept {
        return withoutMark(block()->buckets()[b]);
    }
    // Unlinks element, found at *slot (bucket bi's head or its predecessor's
    // link; link(e) is an element's link): the slot takes over element's
    // reference to its successor, and the table's reference to element goes to
    // an iterator standing on it, if any (see ITERATORS), or is dropped (the
    // caller holds another).
    template <class Link>
    static void unlinkAt(Block* b, std::uint32_t bi, PtrInterface** slot, PtrInterface* element,
                         Link const& link) noexcept {
        PtrInterface** const bucket = &b->buckets()[bi];
        PtrInterface* const next = link(element);
        if (slot == bucket) {
            *slot = next && isIndexedHead(*slot) ? withMark(next) : next;
            if (!next)
                b->occupiedIs(bi, false);
        } else {
            *slot = next;
        }
        link(element) = nullptr;
        ++b->version;
        --b->count;
        if (b->iterators) [[unlikely]] {
            handOver(b, bi, element, next);
            return;
        }
        element->deleteRef();
    }
    // The iterators standing on element, just unlinked from bucket bi (next its
    // chain successor), hold it and learn its successor; the first takes the
    // table's reference, which is dropped when none is there.
    static void handOver(Block* b, std::uint32_t bi, PtrInterface* element,
                         PtrInterface* next) noexcept;

    // A Block*, or kNoBlock with kClosedNoBlock and the initial bucket count.
    std::uintptr_t word_;

private:
    friend class HashMapDelAllScope;
    friend class HashMapLongChains;
    friend class HashMapIteratorBase;
    class HashMapLongChains& chains() const noexcept;
    bool indexed(std::uint32_t b) const noexcept { return isIndexedHead(block()->buckets()[b]); }
    // Whether two reversed hashes that first differ at bit differsAt (counted from
    // the top) lie in one bucket.
    bool inBucketOf(std::uint32_t differsAt) const noexcept;
    // Links element after pred (same bucket) or at the head of bucket b, keeping
    // the head's mark; takes the table's reference to element.
    void linkAfter(std::uint32_t b, PtrInterface* pred, PtrInterface* element) noexcept;
    // Unlinks element, whose predecessor in bucket b is pred (null: the head).
    void unlinkAfter(std::uint32_t b, PtrInterface* pred, PtrInterface* element) noexcept;
};

// The untyped state of an iterator: see ITERATORS above. While it stands on an
// element it is registered with its table, which, when it removes that element,
// makes the iterator hold it (held) and leaves the successor (hint) for the
// next advance.
class HashMapIteratorBase {
public:
    std::uint32_t version() const noexcept { return version_; }
    std::int32_t bucket() const noexcept { return bucket_; }

protected:
    HashMapIteratorBase() noexcept = default;
    HashMapIteratorBase(HashMapIteratorBase const& o) noexcept;
    HashMapIteratorBase& operator=(HashMapIteratorBase const& o) noexcept;
    ~HashMapIteratorBase();

    using Block = HashMapGeneric::Block;
    Block const* block() const noexcept { return table_ ? table_->block() : nullptr; }
    // Stands on e (null: the end) in bucket b, as of the table's version now.
    void standOn(PtrInterface* e, std::int32_t b) noexcept;
    // Steps to the successor the removal of the held current element left.
    void stepToHint(Block const* b) noexcept {
        PtrInterface* const old = current_;
        current_ = hint_;
        bucket_ = hintBucket_;
        version_ = b->version;
        held_ = hinted_ = false;
        if (!current_)
            delist();
        old->deleteRef();  // last: letting go may run code that changes the table
    }

    HashMapGeneric const* table_ = nullptr;
    PtrInterface* current_ = nullptr;
    PtrInterface* hint_ = nullptr;  // current_'s successor when current_ was removed
    std::uint32_t version_ = 0;
    std::uint32_t hintVersion_ = 0;
    std::int32_t bucket_ = -1;
    std::int32_t hintBucket_ = -1;
    bool held_ = false;    // current_ left the table: the iterator holds a reference
    bool hinted_ = false;  // hint_ is current_'s successor as of hintVersion_

private:
    friend class HashMapGeneric;
    void enlist() noexcept;
    void delist() noexcept;
    // Lets the held current_ go (which may destroy it).
    void releaseHeld(PtrInterface* old, bool wasHeld) noexcept;
    HashMapIteratorBase* prev_ = nullptr;
    HashMapIteratorBase* next_ = nullptr;
};

// An open delete-all on one table (see DELETE-ALL above). Scopes nest; each
// remembers only what is inserted into its own table while it is open.
class HashMapDelAllScope {
public:
    explicit HashMapDelAllScope(HashMapGeneric& table) noexcept;
    ~HashMapDelAllScope();
    HashMapDelAllScope(HashMapDelAllScope const&) = delete;
    HashMapDelAllScope& operator=(HashMapDelAllScope const&) = delete;

    // The element was inserted while this scope was open. Compares addresses
    // only: an element inserted and freed again may share its address with a
    // later newcomer, never with an element the table held when the scope opened.
    bool isNewcomer(PtrInterface const* element) const noexcept;

private:
    friend class HashMapGeneric;
    void admit(PtrInterface const* element);

    HashMapGeneric* table_;
    HashMapDelAllScope* outer_;  // the next open scope of this thread
    std::vector<PtrInterface const*> newcomers_;
    bool outerOnSameTable_;
};

template <class E, class K, class V>
class HashMap;

template <class E, class K>
class HashMapVTable final : public HashMapVTableGeneric {
public:
    static HashMapVTable const* instance() noexcept {
        static HashMapVTable const vt;
        return &vt;
    }
    static E const* elem(PtrInterface const* p) noexcept { return static_cast<E const*>(p); }
    static std::uint32_t reversedHash(K const& k) noexcept {
        return bitReverse32(HashMapKey<K>::hash(k));
    }

    std::uint32_t hash(PtrInterface const* e) const override {
        return reversedHash(elem(e)->fwkKey());
    }
    bool keyEquals(void const* key, PtrInterface const* e) const override {
        return *static_cast<K const*>(key) == elem(e)->fwkKey();
    }
    bool keyLessThan(void const* key, PtrInterface const* e) const override {
        return !key || HashMapKey<K>::less(*static_cast<K const*>(key), elem(e)->fwkKey());
    }
    void setNext(PtrInterface* e, PtrInterface* next) const override {
        HashMapLink& link = static_cast<E*>(e)->fwkHmLink();
        if (next)
            next->newRef();
        PtrInterface* old = link.p_;
        link.p_ = next;
        if (old)
            old->deleteRef();
    }
    std::string_view orderBytes(PtrInterface const* e, HashMapOrderBuffer& buffer) const override {
        return orderBytesOf(elem(e)->fwkKey(), buffer);
    }
    std::string_view keyOrderBytes(void const* key, HashMapOrderBuffer& buffer) const override {
        return hashMapOrderBytes(*static_cast<K const*>(key), buffer);
    }
    std::uint32_t keyedHash(PtrInterface const* e) const override {
        return hashMapKeyedHash(static_cast<K const&>(elem(e)->fwkKey()));
    }
    std::uint32_t keyKeyedHash(void const* key) const override {
        return hashMapKeyedHash(*static_cast<K const*>(key));
    }

private:
    HashMapVTable() = default;
    // For fwkKey() returning by value: the bytes must not point into a temporary.
    static std::string_view orderBytesOf(K const& k, HashMapOrderBuffer& buffer) noexcept {
        return hashMapOrderBytes(k, buffer);
    }
};

template <class E, class K, class V>
class HashMap : public HashMapGeneric {
public:
    using VTable = HashMapVTable<E, K>;
    // Keys with order bytes can be indexed in long chains; the others (whose hash
    // tells them apart) are always walked.
    static constexpr bool kIndexable = requires(K const& k, HashMapOrderBuffer& b) {
        HashMapKey<K>::orderBytes(k, b);
    };

    explicit HashMap(std::uint32_t initialBuckets = 1) noexcept
        : HashMapGeneric(VTable::instance(), initialBuckets) {}

    // Lookup: the element with that key, or null. Allocates nothing.
    E* operator[](K const& key) const noexcept {
        Block const* b = block();
        if (!b)
            return nullptr;
        std::uint32_t const rh = VTable::reversedHash(key);
        PtrInterface* p = b->buckets()[b->bucketOf(rh)];
        if (isIndexedHead(p)) [[unlikely]]
            return findIndexed(b, key);
        while (p) {
            E* e = static_cast<E*>(p);
            if (e->fwkKey() == key)
                return e;
            p = e->fwkHmLink().get();
        }
        return nullptr;
    }

    // Links a new element (empty link, key absent from the table) in at its
    // sorted position and takes a reference to it; may grow the table. Refuses
    // (see INSERTION CHECKS) a linked element and a closed table, changing nothing.
    void newMember(E* e) {
        if (e->fwkHmLink().get() != nullptr)
            throwLinkedElement();
        Block* b = block();
        if (!b || b->flags != 0) [[unlikely]] {
            admitG(e, VTable::instance(),
                   reinterpret_cast<char*>(&e->fwkHmLink()) -
                       reinterpret_cast<char*>(static_cast<PtrInterface*>(e)));
            b = block();
        }
        auto const& key = e->fwkKey();
        std::uint32_t const rh = VTable::reversedHash(key);
        std::uint32_t const bi = b->bucketOf(rh);
        PtrInterface** slot = &b->buckets()[bi];
        if (isIndexedHead(*slot)) [[unlikely]] {
            insertLongG(rh, &key, e);
        } else {
            if (!*slot)
                b->occupiedIs(bi, true);
            std::uint32_t length = 1;
            while (*slot) {
                E* c = static_cast<E*>(*slot);
                std::uint32_t const crh = VTable::reversedHash(c->fwkKey());
                if (crh > rh || (crh == rh && HashMapKey<K>::less(key, c->fwkKey())))
                    break;
                slot = &c->fwkHmLink().p_;
                ++length;
            }
            e->newRef();
            e->fwkHmLink().p_ = *slot;
            *slot = e;
            if constexpr (kIndexable) {
                for (PtrInterface* p = e->fwkHmLink().get(); p && length <= kShortChain;
                     p = static_cast<E*>(p)->fwkHmLink().get())
                    ++length;
                if (length > kShortChain) [[unlikely]]
                    indexBucketG(bi);
            }
        }
        ++b->version;
        ++b->count;
        if (needsGrowth(b)) [[unlikely]]
            maybeGrowG(b->linkOffset);
    }

    // Unlinks e; the caller must hold a reference of its own. False, and nothing
    // changes, when e is not in this table.
    bool deleteMember(E* e) noexcept {
        Block* b = block();
        if (!b || !e)
            return false;
        std::uint32_t const rh = VTable::reversedHash(e->fwkKey());
        std::uint32_t const bi = b->bucketOf(rh);
        PtrInterface** slot = &b->buckets()[bi];
        if (isIndexedHead(*slot)) [[unlikely]]
            return deleteMemberG(rh, e);
        while (*slot != e) {
            if (!*slot)
                return false;
            slot = &static_cast<E*>(*slot)->fwkHmLink().p_;
        }
        unlinkAt(b, bi, slot, e, [](PtrInterface* p) -> PtrInterface*& {
            return static_cast<E*>(p)->fwkHmLink().p_;
        });
        return true;
    }

    class IteratorConst : public HashMapIteratorBase {
    public:
        IteratorConst() noexcept = default;
        // At the first element; no table gives version 0 and the end.
        explicit IteratorConst(HashMap const* table) noexcept {
            table_ = table;
            if (!table)
                return;
            std::int32_t b = 0;
            PtrInterface* first = table->findNextBucketG(b);
            standOn(first, b);
        }
        // At the element with that key or, when absent, at the first element after
        // the key's position.
        IteratorConst(HashMap const* table, K const& key) {
            table_ = table;
            if (!table)
                return;
            std::int32_t b = -1;
            E* e = (*table)[key];
            if (e) {
                b = static_cast<std::int32_t>(table->block()->bucketOf(VTable::reversedHash(key)));
                standOn(e, b);
            } else {
                PtrInterface* next = table->findNextG(VTable::reversedHash(key), &key, b);
                standOn(next, b);
            }
        }

        E* ptr() const noexcept { return static_cast<E*>(current_); }
        E* operator->() const noexcept { return ptr(); }
        E& operator*() const noexcept { return *ptr(); }
        explicit operator bool() const noexcept { return current_ != nullptr; }
        bool nonNull() const noexcept { return current_ != nullptr; }
        auto key() const { return ptr()->fwkKey(); }
        HashMap const* table() const noexcept { return static_cast<HashMap const*>(table_); }

        // True on an element whose key is not empty (a name of at least one
        // character, a number other than 0).
        bool hasBookmark() const noexcept {
            return current_ && !HashMapKey<K>::isEmpty(ptr()->fwkKey());
        }

        void advance() noexcept {
            if (!current_)
                return;
            Block const* b = block();
            if (b && b->version == version_) [[likely]] {
                if (PtrInterface* next = ptr()->fwkHmLink().get()) {
                    current_ = next;
                    return;
                }
                std::int32_t const nb = b->nextOccupied(static_cast<std::uint32_t>(bucket_ + 1));
                if (nb >= 0) {
                    current_ = withoutMark(b->buckets()[nb]);
                    bucket_ = nb;
                    return;
                }
                standOn(nullptr, -1);  // the end
                return;
            }
            if (b && hinted_ && hintVersion_ == b->version) {
                stepToHint(b);
                return;
            }
            changed();
        }
        IteratorConst& operator++() noexcept {
            advance();
            return *this;
        }

    private:
        // The table changed since the iterator last looked, and not only by the
        // removal of the current element: a re-seek by its key.
        [[gnu::noinline]] void changed() noexcept {
            Block const* b = block();
            PtrInterface* next = nullptr;
            std::int32_t nb = -1;
            if (b) {
                auto const& key = ptr()->fwkKey();
                next = table_->findNextG(VTable::reversedHash(key), &key, nb);
            }
            standOn(next, nb);
        }
    };

    // The iterator through which elements may be changed or deleted.
    class Iterator : public IteratorConst {
    public:
        using IteratorConst::IteratorConst;
        Iterator& operator++() noexcept {
            IteratorConst::advance();
            return *this;
        }
    };

private:
    // Lookup in an indexed bucket, through the exact-match table.
    static E* findIndexed(Block const* b, K const& key) noexcept {
        std::uint32_t const h = hashMapKeyedHash(key);
        HashMapLongChainsBase const& x = *b->long_;
        for (std::size_t i = h & x.mask;; i = (i + 1) & x.mask) {
            HashMapLongChainsBase::Slot const& s = x.slots[i];
            if (!s.element)
                return nullptr;
            if (s.h == h) {
                E* e = static_cast<E*>(s.element);
                if (e->fwkKey() == key)
                    return e;
            }
        }
    }
};

}  // namespace Zel
