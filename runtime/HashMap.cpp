#include "runtime/HashMap.h"

#include <bit>
#include <new>

namespace Zel {

HashMapGeneric::HashMapGeneric(HashMapVTableGeneric const* vt, std::uint32_t initialBuckets)
    : vt_(vt), buckets_(&inlineBucket_) {
    std::uint32_t n = std::bit_ceil(initialBuckets < 1 ? 1u : initialBuckets);
    if (n > 1) {
        buckets_ = new PtrInterface*[n]();
        bucketCount_ = n;
        shift_ = 32 - static_cast<std::uint32_t>(std::countr_zero(n));
    }
}

HashMapGeneric::~HashMapGeneric() {
    emptyAllBucketsG();
    if (buckets_ != &inlineBucket_)
        delete[] buckets_;
}

void HashMapGeneric::maybeGrowG(std::ptrdiff_t linkOffset) {
    linkOffset_ = linkOffset;
    if (!needsGrowth())
        return;
    std::uint32_t const n = bucketCount_ * 2;
    auto** fresh = new PtrInterface*[n]();
    std::uint32_t const newShift = shift_ - 1;
    // The bit that tells the two halves of a split bucket apart.
    std::uint32_t const splitBit = 1u << newShift;
    for (std::uint32_t b = 0; b < bucketCount_; ++b) {
        PtrInterface* head = buckets_[b];
        if (!head)
            continue;
        // The chain is sorted by reversed hash: its elements with the split bit
        // clear come first. Cut it at the first element with the bit set; the
        // predecessor's reference to it moves to the upper bucket.
        PtrInterface** slot = &head;
        while (*slot && (vt_->hash(*slot) & splitBit) == 0)
            slot = &linkOf(*slot);
        fresh[2 * b] = slot == &head ? nullptr : head;
        fresh[2 * b + 1] = *slot;
        if (slot != &head)
            *slot = nullptr;
    }
    if (buckets_ != &inlineBucket_)
        delete[] buckets_;
    inlineBucket_ = nullptr;
    buckets_ = fresh;
    bucketCount_ = n;
    shift_ = newShift;
}

void HashMapGeneric::deleteMemberG(std::uint32_t reversedHash, PtrInterface* element) {
    PtrInterface** slot = &buckets_[bucketOf(reversedHash)];
    PtrInterface* prev = nullptr;
    while (*slot && *slot != element) {
        prev = *slot;
        slot = &linkOf(prev);
    }
    if (!*slot)
        return;
    PtrInterface* next = linkOf(element);
    if (prev) {
        vt_->setNext(prev, next);  // releases the predecessor's reference to element
    } else {
        if (next)
            next->newRef();
        *slot = next;
        element->deleteRef();  // the bucket's reference; the caller holds another
    }
    vt_->setNext(element, nullptr);
    ++version_;
    --count_;
}

PtrInterface* HashMapGeneric::findNextG(std::uint32_t reversedHash, void const* key,
                                        std::int32_t& bucket) const {
    std::uint32_t const b = bucketOf(reversedHash);
    for (PtrInterface* e = buckets_[b]; e; e = linkOf(e)) {
        std::uint32_t const h = vt_->hash(e);
        if (h > reversedHash || (h == reversedHash && vt_->keyLessThan(key, e))) {
            bucket = static_cast<std::int32_t>(b);
            return e;
        }
    }
    bucket = static_cast<std::int32_t>(b) + 1;
    return findNextBucketG(bucket);
}

void HashMapGeneric::emptyAllBucketsG() noexcept {
    for (std::uint32_t b = 0; b < bucketCount_; ++b) {
        // Release iteratively: detach each successor first, so that no element's
        // destructor releases a long chain recursively.
        PtrInterface* e = buckets_[b];
        buckets_[b] = nullptr;
        while (e) {
            PtrInterface* next = linkOf(e);
            linkOf(e) = nullptr;
            e->deleteRef();
            e = next;
        }
    }
    if (count_)
        ++version_;
    count_ = 0;
}

std::uint32_t HashMapGeneric::auditG() const {
    std::uint32_t errors = 0, n = 0;
    for (std::uint32_t b = 0; b < bucketCount_; ++b) {
        PtrInterface const* prev = nullptr;
        for (PtrInterface* e = buckets_[b]; e; prev = e, e = linkOf(e)) {
            ++n;
            std::uint32_t const h = vt_->hash(e);
            if (bucketOf(h) != b)
                ++errors;
            if (prev) {
                std::uint32_t const ph = vt_->hash(prev);
                if (ph > h)
                    ++errors;
            }
            if (e->references() == 0)
                ++errors;
            if (n > count_)
                return errors + 1;
        }
    }
    if (n != count_)
        ++errors;
    if ((bucketCount_ & (bucketCount_ - 1)) != 0)
        ++errors;
    return errors;
}

}  // namespace Zel
