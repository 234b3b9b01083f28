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
//
// ITERATORS
//   An iterator holds a counted reference to its current element and the table
//   version it last saw. Insertions and removals never invalidate it: when the
//   version has changed, advance() re-seeks to the first element after the current
//   element's (reversed hash, key) position, which works also when the current
//   element has been removed. Deleting every element through an iterator is thus
//   linear plus one re-seek per removal.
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
#include <type_traits>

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

// Hash, order and emptiness of a key type. Specialise for class keys.
template <class K, class Enable = void>
struct HashMapKey;

template <class K>
struct HashMapKey<K, std::enable_if_t<std::is_integral_v<K> || std::is_enum_v<K>>> {
    static std::uint32_t hash(K k) noexcept { return static_cast<std::uint32_t>(k); }
    static bool less(K a, K b) noexcept { return a < b; }
    static bool isEmpty(K k) noexcept { return k == K{}; }
};

template <>
struct HashMapKey<Name> {
    static std::uint32_t hash(Name const& k) noexcept { return k.hash(); }
    static bool less(Name const& a, Name const& b) noexcept { return a < b; }
    static bool isEmpty(Name const& k) noexcept { return k.empty(); }
};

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

protected:
    ~HashMapVTableGeneric() = default;
};

class HashMapGeneric {
public:
    // initialBuckets is rounded up to a power of two; 1 allocates nothing.
    HashMapGeneric(HashMapVTableGeneric const* vt, std::uint32_t initialBuckets);
    HashMapGeneric(HashMapGeneric const&) = delete;
    HashMapGeneric& operator=(HashMapGeneric const&) = delete;
    ~HashMapGeneric();

    std::uint32_t version() const noexcept { return version_; }
    std::uint32_t count() const noexcept { return count_; }
    std::uint32_t bucketCount() const noexcept { return bucketCount_; }

    // Doubles the buckets when the load exceeds three elements per four buckets.
    void maybeGrowG(std::ptrdiff_t linkOffset);
    // Unlinks element (whose reversed hash is given); the caller keeps its own
    // reference. Does nothing if the element is not in this table.
    void deleteMemberG(std::uint32_t reversedHash, PtrInterface* element);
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
                return buckets_[b];
            }
        }
        bucket = -1;
        return nullptr;
    }
    // Releases every element (without any notification) and leaves one bucket.
    void emptyAllBucketsG() noexcept;
    // Checks invariants 1 to 4; returns the number of violations.
    std::uint32_t auditG() const;

protected:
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

    HashMapVTableGeneric const* vt_;
    PtrInterface** buckets_;
    PtrInterface* inlineBucket_ = nullptr;
    std::uint32_t version_ = 0;
    std::uint32_t count_ = 0;
    std::uint32_t bucketCount_ = 1;
    std::uint32_t shift_ = 32;  // 32 - log2(bucketCount_)
    std::ptrdiff_t linkOffset_ = 0;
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

private:
    HashMapVTable() = default;
};

template <class E, class K, class V>
class HashMap : public HashMapGeneric {
public:
    using VTable = HashMapVTable<E, K>;

    explicit HashMap(std::uint32_t initialBuckets = 1)
        : HashMapGeneric(VTable::instance(), initialBuckets) {}

    // Lookup: the element with that key, or null. Allocates nothing.
    E* operator[](K const& key) const noexcept {
        std::uint32_t const rh = VTable::reversedHash(key);
        for (PtrInterface* p = buckets_[bucketOf(rh)]; p;) {
            E* e = static_cast<E*>(p);
            if (e->fwkKey() == key)
                return e;
            p = e->fwkHmLink().get();
        }
        return nullptr;
    }

    // Links a new element (empty link, key absent from the table) in at its
    // sorted position and takes a reference to it; may grow the table.
    void newMember(E* e) {
        // The element's link (fwkHmLink, the element's "next") must be empty.
        assert(e->fwkHmLink().get() == nullptr && "t->fwkHmNext() == 0");
        auto const& key = e->fwkKey();
        std::uint32_t const rh = VTable::reversedHash(key);
        PtrInterface** slot = &buckets_[bucketOf(rh)];
        while (*slot) {
            E* c = static_cast<E*>(*slot);
            std::uint32_t const crh = VTable::reversedHash(c->fwkKey());
            if (crh > rh || (crh == rh && HashMapKey<K>::less(key, c->fwkKey())))
                break;
            slot = &c->fwkHmLink().p_;
        }
        e->newRef();
        e->fwkHmLink().p_ = *slot;
        *slot = e;
        ++version_;
        ++count_;
        linkOffset_ = reinterpret_cast<char*>(&e->fwkHmLink()) -
                      reinterpret_cast<char*>(static_cast<PtrInterface*>(e));
        if (needsGrowth())
            maybeGrowG(linkOffset_);
    }

    // Unlinks e; the caller must hold a reference of its own.
    void deleteMember(E* e) { deleteMemberG(VTable::reversedHash(e->fwkKey()), e); }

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
