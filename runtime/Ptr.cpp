#include "runtime/Ptr.h"

#include <new>

#include "runtime/Entity.h"
#include "runtime/Exception.h"

namespace Zel {

void* VFPtrInterface::operator new(std::size_t size) {
    return ::operator new(size);
}
void VFPtrInterface::operator delete(void* p) noexcept {
    ::operator delete(p);
}

void throwNullValidPtr() {
    throwRangeException("null ValidPtr");
}

PtrInterface::~PtrInterface() = default;

void PtrInterface::hasNotificationActiveIs(bool active) {
    zelMarkIs(kNotificationActive, active);
}

std::uint32_t PtrInterface::zelAuditErrors() const {
    return 0;
}
std::uint32_t PtrInterface::auditErrors() const {
    return zelAuditErrors();
}

void PtrInterface::isNondestructingIs(bool flag) {
    zelMarkIs(kNondestructing, flag);
}

void PtrInterface::zeroReferencesIs(bool) {}

ZelType const* PtrInterface::fwkType() const {
    return nullptr;
}

void PtrInterface::zelMarkIs(std::uint32_t mark, bool on) const noexcept {
    assert((mark & kCountMask) == 0 && "marks live above the count");
    if (enableThreadSafePointers) {
        if (on) {
            ref_.fetch_or(mark, std::memory_order_relaxed);
        } else {
            ref_.fetch_and(~mark, std::memory_order_relaxed);
        }
    } else {
        std::uint32_t w = ref_.load(std::memory_order_relaxed);
        ref_.store(on ? (w | mark) : (w & ~mark), std::memory_order_relaxed);
    }
}

void PtrInterface::saturate() const noexcept {
    std::uint32_t w = ref_.load(std::memory_order_relaxed);
    while (!ref_.compare_exchange_weak(w, (w & ~kCountMask) | kSaturatedCount,
                                       std::memory_order_relaxed)) {
    }
}

void PtrInterface::releaseRare(std::uint32_t old) const noexcept {
    std::uint32_t const count = old & kCountMask;
    assert(count != 0 && "reference count already zero");
    if (!enableThreadSafePointers) {
        if (count == 1) {
            ref_.store(old - 1, std::memory_order_relaxed);
            const_cast<PtrInterface*>(this)->handleZeroRef();
        }
        return;
    }
    if (count == 1) {
        const_cast<PtrInterface*>(this)->handleZeroRef();
    } else if (count >= kSaturatedCount) {
        saturate();
    } else {
        ref_.fetch_add(1, std::memory_order_relaxed);  // undo: no borrow from the marks
    }
}

void PtrInterface::handleZeroRef() noexcept {
    // Hold a reference while the hook runs so that a hook which takes and drops
    // a reference cannot re-enter the deletion.
    newRef();
    try {
        zeroReferencesIs(true);
    } catch (...) {
        // A zero-reference hook must not stop the release.
    }
    if (references() != 1 || zelWalkRetain(this)) {
        // The hook kept the object alive, or a notification walk that still has
        // it ahead took over: drop only our own reference.
        deleteRef();
        return;
    }
    if (isNondestructing()) {
        ref_.store(word() & ~kCountMask, std::memory_order_relaxed);
        return;
    }
    // The count stays at 1 while the object is destroyed, so that code run by the
    // destructor (an observer reading its notifier) can take and release
    // references without starting a second deletion.
    delete this;
}

}  // namespace Zel
