/*
 * Replaces the global operator new and delete with versions that put a small header in front of
 * each malloc block. allocate() and release() do the work for the operator forms below and share
 * the plain counters declared here. The header carries a block's size and whether it was counted
 * to its release, since release() gets only the pointer.
 */
#include "fuzz/AllocationCount.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

// The alignment rounds the header up to a multiple of 16 bytes, so the address just after it keeps
// 16-byte alignment when malloc's has it.
struct alignas(16) Block {
    std::size_t size;
    bool counted;
};
bool gCounting = false;
std::size_t gLive = 0;
std::size_t gPeak = 0;
std::size_t gLargest = 0;

void* allocate(std::size_t n) {
    void* p = std::malloc(n + sizeof(Block));
    if (!p)
        throw std::bad_alloc();
    auto* b = static_cast<Block*>(p);
    b->size = n;
    b->counted = gCounting;
    if (gCounting) {
        gLive += n;
        // With 100 bytes live, freeing 60 and allocating 30 leaves gLive at 70 and gPeak at 100.
        gPeak = std::max(gPeak, gLive);
        gLargest = std::max(gLargest, n);
    }
    return b + 1;
}
void release(void* p) noexcept {
    if (!p)
        return;
    auto* b = static_cast<Block*>(p) - 1;
    if (b->counted)
        gLive -= b->size;
    std::free(b);
}

}  // namespace

namespace alloc_count {

void start() noexcept {
    gLive = gPeak = gLargest = 0;
    gCounting = true;
}
void stop() noexcept {
    gCounting = false;
}
std::size_t peak() noexcept {
    return gPeak;
}
std::size_t largest() noexcept {
    return gLargest;
}

}  // namespace alloc_count

void* operator new(std::size_t n) {
    return allocate(n);
}
void* operator new[](std::size_t n) {
    return allocate(n);
}
void* operator new(std::size_t n, std::nothrow_t const&) noexcept {
    try {
        return allocate(n);
    } catch (std::bad_alloc const&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, std::nothrow_t const& t) noexcept {
    return operator new(n, t);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::nothrow_t const&) noexcept {
    release(p);
}
void operator delete[](void* p, std::nothrow_t const&) noexcept {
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
