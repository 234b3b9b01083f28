// The counting replacement of the global allocation functions (see the header).
#include "AllocationCounter.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace {

// Goes up once per request, before the memory is obtained, so a request that fails still counts
// and handler retries add nothing. Frees never lower it.
thread_local std::uint64_t tAllocations = 0;
// Signed because a block allocated before tracking began, or by another thread, can be freed while
// tracking is on, which may take the total below zero.
thread_local std::int64_t tLiveBytes = 0;
thread_local bool tTrackBytes = false;  // asking the allocator for sizes costs time

void* counted(void* p) noexcept {
    if (tTrackBytes)
        tLiveBytes += static_cast<std::int64_t>(malloc_usable_size(p));
    return p;
}

void release(void* p) noexcept {
    // The size has to be read before the free, while the block is still valid.
    if (tTrackBytes && p)
        tLiveBytes -= static_cast<std::int64_t>(malloc_usable_size(p));
    std::free(p);
}

void* allocate(std::size_t size) {
    ++tAllocations;
    // malloc(0) may return null, which the loop below would take for exhaustion, while operator
    // new must return a non-null pointer even for zero bytes.
    if (size == 0)
        size = 1;
    // Ends only with a block or an exception. The handler may release memory, install another
    // handler or throw, so the current handler is fetched again after each failure.
    for (;;) {
        if (void* p = std::malloc(size))
            return counted(p);
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
    ++tAllocations;
    // For size 100 and alignment 64, rounded is 163 / 64 * 64 = 128; size 0 takes one whole
    // alignment unit.
    auto const a = static_cast<std::size_t>(align);
    // aligned_alloc wants a size that is a multiple of the alignment.
    std::size_t const rounded = size == 0 ? a : (size + a - 1) / a * a;
    for (;;) {
        if (void* p = std::aligned_alloc(a, rounded))
            return counted(p);
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

// Catches whatever f throws, including exceptions from a new-handler, since the nothrow forms must
// report failure as null.
template <class F>
void* orNull(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

namespace benchalloc {
std::uint64_t count() noexcept {
    return tAllocations;
}
std::int64_t liveBytes() noexcept {
    return tLiveBytes;
}
// Saving the previous flag lets scopes nest: closing an inner one leaves tracking on for the
// outer. The byte total is not reset, so a measurement is a difference of two readings.
ByteTracking::ByteTracking() noexcept : was_(tTrackBytes) {
    tTrackBytes = true;
}
ByteTracking::~ByteTracking() {
    tTrackBytes = was_;
}
}  // namespace benchalloc

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, std::nothrow_t const&) noexcept {
    return orNull([size] { return allocate(size); });
}
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept {
    return orNull([size] { return allocate(size); });
}
void* operator new(std::size_t size, std::align_val_t align) {
    return allocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return allocateAligned(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, std::nothrow_t const&) noexcept {
    return orNull([size, align] { return allocateAligned(size, align); });
}
void* operator new[](std::size_t size, std::align_val_t align, std::nothrow_t const&) noexcept {
    return orNull([size, align] { return allocateAligned(size, align); });
}

// Every delete form ends in the same release, because free accepts blocks from both malloc and
// aligned_alloc. The size and alignment arguments are not needed.
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, std::nothrow_t const&) noexcept {
    release(p);
}
void operator delete[](void* p, std::nothrow_t const&) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t, std::nothrow_t const&) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t, std::nothrow_t const&) noexcept {
    release(p);
}
