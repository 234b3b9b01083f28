/*
 * Does the untyped work of a chained hash table whose elements carry their own links: allocating
 * and doubling buckets, indexing long chains, unlinking, re-seeking and emptying. The table is one
 * word, either a tagged initial size or a pointer to a block with buckets, counters, flags and the
 * iterator list. Typed insertion calls admitG first when there is no block or a flag is set, links
 * the element, then calls maybeGrowG, which may replace the block. Removal leaves registered
 * iterators a reference and a successor hint; they step to the hint or re-seek through findNextG.
 * admitG also reports newcomers to this thread's stack of delete-all scopes.
 */
#include "runtime/HashMap.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "runtime/HashMapLongChains.h"
#include "runtime/SmallVector.h"

namespace Zel {

namespace {

// The delete-all scopes open on this thread, innermost first. initial-exec: the
// runtime library is always loaded with the program.
[[gnu::tls_model("initial-exec")]] thread_local HashMapDelAllScope* tDelAllScopes = nullptr;

}  // namespace

// ---- the table

namespace {

using Block = HashMapGeneric::Block;

// Rounds up to whole 64-bit words: 1 to 64 buckets take one word, 65 take two.
std::size_t bitmapWords(std::uint32_t buckets) noexcept {
    return (std::size_t{buckets} + 63) / 64;
}

// Header, bucket pointers and bitmap share one allocation. With 8-byte pointers, 128 buckets need
// 1024 bytes of pointers and 16 of bitmap after the header.
std::size_t blockBytes(std::uint32_t buckets) noexcept {
    return sizeof(Block) + sizeof(PtrInterface*) * buckets + 8 * bitmapWords(buckets);
}

// A block of `buckets` empty buckets, its other fields copied from like.
Block* newBlock(std::uint32_t buckets, Block const& like) {
    void* raw = ::operator new(blockBytes(buckets));
    // The copy carries version, count, flags, index and iterator list over to a grown table. The
    // copied occupied pointer still refers to like's bitmap until it is reset below.
    auto* b = new (raw) Block(like);
    b->bucketCount = buckets;
    // One bucket gives shift 32, eight give 29. Because 32 is possible, bucketOf shifts a 64-bit
    // value; shifting a 32-bit one that far is undefined.
    b->shift = static_cast<std::uint8_t>(32 - std::countr_zero(buckets));
    std::memset(b->buckets(), 0, sizeof(PtrInterface*) * buckets + 8 * bitmapWords(buckets));
    b->occupied = reinterpret_cast<std::uint64_t*>(b->buckets() + buckets);
    return b;
}

// Gives back the storage alone. Growth relies on this: the elements, the index and the iterators
// already belong to the new block.
void freeBlock(Block* b) noexcept {
    b->~Block();
    ::operator delete(b);
}

}  // namespace

// Requires a block with a non-null long_. The downcast holds because indexBucketG, which sets
// long_, creates a HashMapLongChains.
HashMapLongChains& HashMapGeneric::chains() const noexcept {
    return static_cast<HashMapLongChains&>(*block()->long_);
}

// Packs the rounded size into word_ as a logarithm: a request for 5 buckets becomes 8, log2 is 3,
// and word_ is 3 << 2 | 1 = 13.
HashMapGeneric::HashMapGeneric(HashMapVTableGeneric const*, std::uint32_t initialBuckets) noexcept
    : word_(
          kNoBlock |
          std::uintptr_t(std::countr_zero(std::bit_ceil(initialBuckets < 1 ? 1u : initialBuckets)))
              << kLogShift) {}

HashMapGeneric::~HashMapGeneric() {
    // Emptying comes first because it makes the iterators hold their elements; those stay valid
    // after the block is gone.
    emptyAllBucketsG();
    if (Block* b = block()) {
        // Iterators that outlive the table stand at its end from now on.
        for (HashMapIteratorBase* it = b->iterators; it;) {
            HashMapIteratorBase* next = it->next_;
            // With table_ null, block() gives null, so the next advance ends the walk and the
            // iterator's destructor does not try to leave a freed list.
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

// The closed state lives in word_ until a block exists and in the block's flags afterwards, so
// closing an empty table allocates nothing.
void HashMapGeneric::closedIs(bool closed) noexcept {
    if (Block* b = block()) {
        b->flags = static_cast<std::uint8_t>(closed ? b->flags | kClosed : b->flags & ~kClosed);
    } else {
        word_ = closed ? word_ | kClosedNoBlock : word_ & ~kClosedNoBlock;
    }
}

void HashMapGeneric::admitG(PtrInterface* element, HashMapVTableGeneric const* vt,
                            std::ptrdiff_t linkOffset) {
    // Checked before anything is allocated or linked, so a refused element keeps its empty link
    // and its reference count.
    if (closed())
        throwRangeException("insertion into a collection whose owner is being destroyed");
    if (!block()) {
        // Value-initialised, so version, count, flags, index and iterator list start at zero or
        // null; newBlock fills in the rest.
        Block like{};
        like.vt = vt;
        like.linkOffset = static_cast<std::uint32_t>(linkOffset);
        // Overwriting word_ loses no closed bit, since a closed table was refused above. The size
        // is read back from it: 13 >> 2 is 3, giving 8 buckets.
        word_ = reinterpret_cast<std::uintptr_t>(
            newBlock(std::uint32_t{1} << (word_ >> kLogShift), like));
        return;
    }
    // Walks outward through the whole stack, because nested scopes may be open on the same table
    // and each of them must learn of the element.
    for (HashMapDelAllScope* s = tDelAllScopes; s; s = s->outer_) {
        if (s->table_ == this)
            s->admit(element);
    }
}

void HashMapGeneric::linkAfter(std::uint32_t b, PtrInterface* pred,
                               PtrInterface* element) noexcept {
    // The element's own link must be empty on entry, as it is overwritten without a release. The
    // reference to the successor moves from pred or the bucket into that link, so the successor's
    // count does not change.
    Block* blk = block();
    element->newRef();
    if (pred) {
        linkOf(element) = linkOf(pred);
        linkOf(pred) = element;
    } else {
        // The mark must be read before the head is replaced. head() strips it, so it never ends up
        // in an element's link.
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

// The bucket number is the top 32 - shift bits. With 8 buckets that is 3: hashes first differing
// at bit 3 or later, counting from 0, share a bucket, while a difference at bit 2 separates them.
// With one bucket the bound is 0 and all hashes share it.
bool HashMapGeneric::inBucketOf(std::uint32_t differsAt) const noexcept {
    return differsAt >= 32u - block()->shift;
}

PtrInterface* HashMapGeneric::findLongG(std::uint32_t, void const* key) const {
    return chains().find(key);
}

void HashMapGeneric::insertLongG(std::uint32_t reversedHash, void const* key,
                                 PtrInterface* element) {
    HashMapOrderBuffer buffer;
    // The index spans all indexed chains, so the predecessor it reports may lie in another bucket;
    // the element then becomes the head of its own. Entering the index comes before linking, so an
    // exception there leaves the chain untouched.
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
        // One index serves the whole table, so it is created for the first long chain and reused
        // for later ones.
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
        // Takes back what was entered, from the head up to and including done. If the fifth
        // insertion throws, done is the fourth element and four are erased; if the first throws,
        // done is null and the loop does not run.
        for (PtrInterface* e = head(b); done; e = linkOf(e)) {
            HashMapLongChains::Neighbour pred;
            chains().erase(e, pred);
            if (e == done)
                done = nullptr;
        }
        return;
    }
    // Marked last: lookups trust the index alone for a marked bucket, so every element of the
    // chain must be in it by now.
    blk->buckets()[b] = withMark(head(b));
}

// Splits bucket b into 2b and 2b + 1. The version stays as it is: newMember raises it just before
// calling, which already makes iterators with an outdated bucket number re-seek. A table of 1024
// buckets grows at 1025 elements, one of 2048 at 1537.
void HashMapGeneric::maybeGrowG(std::ptrdiff_t) {
    Block* old = block();
    if (!old || !needsGrowth(old))
        return;
    std::uint32_t const n = old->bucketCount * 2;
    // Allocated before any chain is cut, so running out of memory here leaves the old block
    // intact. word_ keeps naming that block during the loop, since head(), indexed() and chains()
    // read through it.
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
            // The smallest reversed hash of the upper half: for bucket 2 at shift 30, 0x80000000 |
            // 0x20000000 = 0xA0000000. The 64-bit shift covers the one-bucket table, whose shift
            // is 32.
            auto const upperStart =
                static_cast<std::uint32_t>(std::uint64_t{b} << old->shift) | splitBit;
            auto const around = chains().neighbours({upperStart, {}});
            std::uint32_t const bucketBits = 32u - old->shift;
            // A predecessor from another bucket means the lower half is empty, so slot stays at
            // first.
            PtrInterface* before =
                around.pred.differsAt >= bucketBits ? around.pred.element : nullptr;
            if (before)
                slot = &linkOf(before);
        } else {
            while (*slot && (old->vt->hash(*slot) & splitBit) == 0)
                slot = &linkOf(*slot);
        }
        // slot still at first means no element has the bit clear. Otherwise *slot is the cut: it
        // is copied to the upper bucket before being cleared, so the reference moves and no count
        // changes.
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
            // Stops at nine elements, enough to tell long from short without walking a long chain
            // to its end.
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
    // Iterators reach the block through their table, so they see the new one at once; their list
    // head was copied with the other fields.
    word_ = reinterpret_cast<std::uintptr_t>(fresh);
    freeBlock(old);
}

// Finds the element by address, not by key, so another element with an equal key is not removed in
// its place.
bool HashMapGeneric::deleteMemberG(std::uint32_t reversedHash, PtrInterface* element) {
    Block* blk = block();
    if (!blk || !element)
        return false;
    std::uint32_t const b = blk->bucketOf(reversedHash);
    PtrInterface* pred = nullptr;
    if (indexed(b)) {
        HashMapLongChains::Neighbour before;
        // Erasing from the index also yields the predecessor, which spares a walk. If the element
        // is not there, nothing has changed yet.
        if (!chains().erase(element, before))
            return false;
        // A predecessor in another bucket means the element is the head here, so pred stays null
        // and the slot is the bucket itself.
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
    // The bitmap is already up to date, because unlinkAt clears the bucket's bit before calling. A
    // successor of null with bucket -1 means the end.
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
        // The first iterator takes the table's reference and later ones count their own: with
        // three standing here, newRef runs twice and deleteRef not at all. One that already holds
        // the element takes nothing more.
        if (!it->held_) {
            if (handedOver)
                element->newRef();
            handedOver = true;
            it->held_ = true;
        }
        it->hint_ = successor;
        it->hintBucket_ = nextBucket;
        // unlinkAt has already raised the version, so the hint stays usable until the next
        // insertion or removal.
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
        // The order bytes may point into this buffer, so it must live until neighbours() returns.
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
            // A null key compares as less than any element, so the first element with an equal
            // reversed hash is accepted.
            if (h > reversedHash || (h == reversedHash && blk->vt->keyLessThan(key, e))) {
                bucket = static_cast<std::int32_t>(b);
                return e;
            }
        }
    }
    // Nothing later is left in this bucket. Higher buckets hold larger reversed hashes, so the
    // next non-empty head is the answer; past the last one, bucket becomes -1.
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
        // The hinted successor may be about to be released, so the pointer must not be followed
        // any more.
        it->hinted_ = false;
    }
    // Dropped whole before the elements are released, so it never points to a destroyed one. The
    // delete goes through chains() because the base type has no virtual destructor.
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
    // Emptying a table that held elements makes its iterators re-seek and find the end; one with
    // none has not changed.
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
            // More elements than the count may mean a chain that loops, so the walk stops here
            // rather than run forever.
            if (n > blk->count)
                return errors + 1;
        }
        // Requires an index to exist, because tables whose keys have no order bytes never get one
        // and may have long chains.
        if (length > kShortChain && !indexed(b) && blk->long_)
            ++errors;
    }
    if (n != blk->count)
        ++errors;
    // Finds entries left in the index for elements that are no longer in a marked chain.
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
    // An iterator holding a removed element registers too, so that the table's destructor can
    // reach it and clear its table_.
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
    // Must come before table_ and the links change, as delist() works on the old table's list.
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
    // Released once the new state is complete, since destroying the element may run code that
    // reaches this iterator or its table.
    if (wasHeld)
        old->deleteRef();
    return *this;
}

HashMapIteratorBase::~HashMapIteratorBase() {
    // Leaves the list before letting the element go, so code run by its destruction finds no dying
    // iterator registered.
    if (table_ && current_)
        delist();
    if (held_)
        current_->deleteRef();
}

// Pushes at the front in constant time. The table must have a block, which holds whenever the
// iterator stands on one of its elements.
void HashMapIteratorBase::enlist() noexcept {
    Block* b = table_->block();
    prev_ = nullptr;
    next_ = b->iterators;
    if (next_)
        next_->prev_ = this;
    b->iterators = this;
}

// A null prev_ means this is the list head, so the block's own pointer is moved. Calling it on an
// unregistered iterator would cut off the list.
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
    // An iterator is registered exactly while it has both a table and an element. The old state is
    // noted before current_ changes, so a step between two elements leaves the list alone.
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
    // The flag sends newMember through admitG, which is how insertions during the walk get
    // reported.
    if (HashMapGeneric::Block* b = table.block())
        b->flags |= HashMapGeneric::kDeletingAll;
    tDelAllScopes = this;
}

HashMapDelAllScope::~HashMapDelAllScope() {
    // Scopes must close in the reverse order of opening, since this simply restores the one
    // outside.
    tDelAllScopes = outer_;
    // An inner scope leaves the flag set for the outer one on the same table, which still needs
    // newcomers reported.
    if (HashMapGeneric::Block* b = table_->block(); b && !outerOnSameTable_)
        b->flags &= static_cast<std::uint8_t>(~HashMapGeneric::kDeletingAll);
}

void HashMapDelAllScope::admit(PtrInterface const* element) {
    // Kept sorted: a hostile observer may add as many elements as it removes.
    auto const at = std::lower_bound(newcomers_.begin(), newcomers_.end(), element);
    // An element removed and inserted again while the scope is open is recorded once.
    if (at == newcomers_.end() || *at != element)
        newcomers_.insert(at, element);
}

// Relies on the order admit() keeps. The empty check answers at once when nothing was inserted.
bool HashMapDelAllScope::isNewcomer(PtrInterface const* element) const noexcept {
    return !newcomers_.empty() && std::binary_search(newcomers_.begin(), newcomers_.end(), element);
}

}  // namespace Zel
