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
//      there are more than three elements per four buckets) by
//      splitting every chain at the first element whose next bit is set, which
//      keeps invariant 2 without comparing keys.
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
//   An iterator holds a counted reference to its current element and the table
//   version it last saw. Insertions and removals never invalidate it: when the
//   version has changed, advance() re-seeks to the first element after the current
//   element's (reversed hash, key) position, which works also when the current
//   element has been removed. Deleting every element through an iterator is thus
//   linear plus one re-seek per removal.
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
// Threads: not thread-safe.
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

inline std::uint32_t bitReverse32(std::uint32_t v) noexcept {
    v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
    v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
    v = ((v >> 4) & 0x0f0f0f0fu) | ((v & 0x0f0f0f0fu) << 4);
    v = ((v >> 8) & 0x00ff00ffu) | ((v & 0x00ff00ffu) << 8);
    return (v >> 16) | (v << 16);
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
        return k.str();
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

class HashMapGeneric {
public:
    // initialBuckets is rounded up to a power of two; 1 allocates nothing.
    HashMapGeneric(HashMapVTableGeneric const* vt, std::uint32_t initialBuckets);
    HashMapGeneric(HashMapGeneric const&) = delete;
    HashMapGeneric& operator=(HashMapGeneric const&) = delete;
    ~HashMapGeneric();

    // Chains up to this length are walked; longer ones are indexed (invariant 6).
    static constexpr std::uint32_t kShortChain = 8;

    std::uint32_t version() const noexcept { return version_; }
    std::uint32_t count() const noexcept { return count_; }
    std::uint32_t bucketCount() const noexcept { return bucketCount_; }
    // Number of elements held by the long-chain index (0 without one).
    std::uint32_t indexedCount() const noexcept;

    // A closed table refuses insertions (its owner is being destroyed).
    bool closed() const noexcept { return (flags_ & kClosed) != 0; }
    void closedIs(bool closed) noexcept {
        flags_ = static_cast<std::uint8_t>(closed ? flags_ | kClosed : flags_ & ~kClosed);
    }

    // Doubles the buckets when the load exceeds three elements per four buckets.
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
        for (auto b = static_cast<std::uint32_t>(bucket < 0 ? 0 : bucket); b < bucketCount_; ++b) {
            if (buckets_[b]) {
                bucket = static_cast<std::int32_t>(b);
                return head(b);
            }
        }
        bucket = -1;
        return nullptr;
    }
    // Releases every element (without any notification) and leaves one bucket.
    void emptyAllBucketsG() noexcept;
    // Checks invariants 1 to 4 and 6; returns the number of violations.
    std::uint32_t auditG() const;

protected:
    [[noreturn]] static void throwLinkedElement();
    static constexpr std::uint8_t kClosed = 1;
    static constexpr std::uint8_t kDeletingAll = 2;

    // The slow paths of the typed operations (HashMap<E, K, V>).
    // Refuses an insertion into a closed table, and tells open delete-all scopes
    // of the newcomer.
    void admitG(PtrInterface* element);
    // Lookup in an indexed bucket: the element whose key equals *key, or null.
    PtrInterface* findLongG(std::uint32_t reversedHash, void const* key) const;
    // Insertion into an indexed bucket: links element at its place.
    void insertLongG(std::uint32_t reversedHash, void const* key, PtrInterface* element);
    // Indexes bucket b, whose chain has grown longer than kShortChain.
    void indexBucketG(std::uint32_t b) noexcept;
    bool needsGrowth() const noexcept {
        return std::uint64_t{count_} * 4 > std::uint64_t{bucketCount_} * 3 &&
               bucketCount_ < 0x80000000u;
    }
    std::uint32_t bucketOf(std::uint32_t reversedHash) const noexcept {
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(reversedHash) >> shift_);
    }
    PtrInterface*& linkOf(PtrInterface* e) const noexcept {
        return reinterpret_cast<HashMapLink*>(reinterpret_cast<char*>(e) + linkOffset_)->p_;
    }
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
    PtrInterface* head(std::uint32_t b) const noexcept { return withoutMark(buckets_[b]); }

    HashMapVTableGeneric const* vt_;
    PtrInterface** buckets_;
    PtrInterface* inlineBucket_ = nullptr;
    HashMapLongChainsBase* long_ = nullptr;  // the index of long chains, when there is one
    std::uint32_t version_ = 0;
    std::uint32_t count_ = 0;
    std::uint32_t bucketCount_ = 1;
    std::uint8_t shift_ = 32;  // 32 - log2(bucketCount_)
    std::uint8_t flags_ = 0;   // kClosed, kDeletingAll
    std::ptrdiff_t linkOffset_ = 0;

private:
    friend class HashMapDelAllScope;
    friend class HashMapLongChains;
    class HashMapLongChains& chains() const noexcept;
    bool indexed(std::uint32_t b) const noexcept { return isIndexedHead(buckets_[b]); }
    // Whether two reversed hashes that first differ at bit differsAt (counted from
    // the top) lie in one bucket.
    bool inBucketOf(std::uint32_t differsAt) const noexcept;
    // Links element after pred (same bucket) or at the head of bucket b, keeping
    // the head's mark; takes the table's reference to element.
    void linkAfter(std::uint32_t b, PtrInterface* pred, PtrInterface* element) noexcept;
    // Unlinks element, whose predecessor in bucket b is pred (null: the head).
    void unlinkAfter(std::uint32_t b, PtrInterface* pred, PtrInterface* element) noexcept;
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

    explicit HashMap(std::uint32_t initialBuckets = 1)
        : HashMapGeneric(VTable::instance(), initialBuckets) {}

    // Lookup: the element with that key, or null. Allocates nothing.
    E* operator[](K const& key) const noexcept {
        std::uint32_t const rh = VTable::reversedHash(key);
        PtrInterface* p = buckets_[bucketOf(rh)];
        if (isIndexedHead(p)) [[unlikely]]
            return findIndexed(key);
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
        if (flags_ != 0)
            admitG(e);
        linkOffset_ = reinterpret_cast<char*>(&e->fwkHmLink()) -
                      reinterpret_cast<char*>(static_cast<PtrInterface*>(e));
        auto const& key = e->fwkKey();
        std::uint32_t const rh = VTable::reversedHash(key);
        std::uint32_t const b = bucketOf(rh);
        if (isIndexedHead(buckets_[b])) [[unlikely]] {
            insertLongG(rh, &key, e);
        } else {
            PtrInterface** slot = &buckets_[b];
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
                    indexBucketG(b);
            }
        }
        ++version_;
        ++count_;
        if (needsGrowth())
            maybeGrowG(linkOffset_);
    }

    // Lookup in an indexed bucket, through the exact-match table.
    E* findIndexed(K const& key) const noexcept {
        std::uint32_t const h = hashMapKeyedHash(key);
        HashMapLongChainsBase const& x = *long_;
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

    // Unlinks e; the caller must hold a reference of its own. False, and nothing
    // changes, when e is not in this table.
    bool deleteMember(E* e) { return deleteMemberG(VTable::reversedHash(e->fwkKey()), e); }

    class IteratorConst {
    public:
        IteratorConst() noexcept = default;
        // At the first element; no table gives version 0 and the end.
        explicit IteratorConst(HashMap const* table) : table_(table) {
            if (!table_)
                return;
            version_ = table_->version_;
            bucket_ = 0;
            current_ = static_cast<E*>(table_->findNextBucketG(bucket_));
        }
        // At the element with that key or, when absent, at the first element after
        // the key's position.
        IteratorConst(HashMap const* table, K const& key) : table_(table) {
            if (!table_)
                return;
            version_ = table_->version_;
            if (E* e = (*table_)[key]) {
                bucket_ = static_cast<std::int32_t>(table_->bucketOf(VTable::reversedHash(key)));
                current_ = e;
            } else {
                current_ =
                    static_cast<E*>(table_->findNextG(VTable::reversedHash(key), &key, bucket_));
            }
        }

        E* ptr() const noexcept { return current_.ptr(); }
        E* operator->() const noexcept { return current_.ptr(); }
        E& operator*() const noexcept { return *current_; }
        explicit operator bool() const noexcept { return current_.ptr() != nullptr; }
        bool nonNull() const noexcept { return current_.ptr() != nullptr; }
        auto key() const { return current_->fwkKey(); }
        std::uint32_t version() const noexcept { return version_; }
        std::int32_t bucket() const noexcept { return bucket_; }
        HashMap const* table() const noexcept { return table_; }

        // True on an element whose key is not empty (a name of at least one
        // character, a number other than 0).
        bool hasBookmark() const noexcept {
            return current_ && !HashMapKey<K>::isEmpty(current_->fwkKey());
        }

        void advance() {
            if (!current_)
                return;
            if (table_->version_ != version_) {
                auto const& key = current_->fwkKey();
                std::int32_t b = -1;
                PtrInterface* next = table_->findNextG(VTable::reversedHash(key), &key, b);
                version_ = table_->version_;
                bucket_ = b;
                current_ = static_cast<E*>(next);
                return;
            }
            if (PtrInterface* next = current_->fwkHmLink().get()) {
                current_ = static_cast<E*>(next);
                return;
            }
            std::int32_t b = bucket_ + 1;
            PtrInterface* next = table_->findNextBucketG(b);
            bucket_ = b;
            current_ = static_cast<E*>(next);
        }
        IteratorConst& operator++() {
            advance();
            return *this;
        }

    private:
        std::uint32_t version_ = 0;
        std::int32_t bucket_ = -1;
        HashMap const* table_ = nullptr;
        Ptr<E> current_;
    };

    // The iterator through which elements may be changed or deleted.
    class Iterator : public IteratorConst {
    public:
        using IteratorConst::IteratorConst;
        Iterator& operator++() {
            IteratorConst::advance();
            return *this;
        }
    };
};

}  // namespace Zel
