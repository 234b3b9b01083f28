// Intrusive reference counting: the base of every object of the runtime.
//
// OVERVIEW
//   Zel::PtrInterface carries one 32-bit reference word. Its low 28 bits are the
//   reference count; the four high bits are marks that the runtime keeps beside
//   the count so that an object needs no second word:
//
//     bit 31  marked for deletion (a "zombie" reactor)
//     bit 30  weak reference: a notifiee with this mark holds its notifier uncounted
//     bit 29  notification active
//     bit 28  nondestructing: the last release does not delete the object
//
//   Zel::Ptr<T> is the strong pointer; Zel::ValidPtr<T> is a Ptr that is never null
//   (making one from null raises Zel::RangeException "null ValidPtr").
//
//   The count saturates: once it reaches kSaturatedCount it stays there, whatever
//   is taken and released, and the object is never deleted. A count that carried
//   into the marks would read as zero with the nondestructing mark set; a pinned
//   count only leaks the object, in every build. kSaturatedCount lies 2^24 below
//   the largest count so that increments racing with the one that saturates (when
//   the thread-safe switch is on) cannot carry either.
//
// TYPICAL USAGE
//   Zel::Ptr<Thing> t = new Thing(...);   // count 1
//   Zel::Ptr<Thing> u = t;                // count 2
//   t = nullptr; u = nullptr;             // last release: zeroReferencesIs(true), delete
//
// WARNING
//   Objects are born with count 0 and must be handed to a Ptr before anything else
//   takes and drops a reference to them (a notification walk does), or that first
//   release deletes them. Never put a PtrInterface on the stack or in a container
//   by value.
//
// Threads: counts and marks are plain memory operations unless
// Zel::VFPtrInterface::enableThreadSafePointers is set, then atomic. Set the switch
// before a second thread can see any object.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

namespace Zel {

class ZelType;
using AttributeId = std::int32_t;

// Allocation and the process-wide thread-safety switch for reference counts.
class VFPtrInterface {
public:
    // When true, every reference-count and mark change is an atomic
    // read-modify-write. Off by default: the module takes no lock and starts no
    // thread, so a single-threaded process pays nothing for it.
    static inline bool enableThreadSafePointers = false;

    static void* operator new(std::size_t size);
    static void operator delete(void* p) noexcept;
};

class PtrInterface : public VFPtrInterface {
public:
    class NotifieeConst;

    static constexpr std::uint32_t kMarkedForDeletion = 0x80000000u;
    static constexpr std::uint32_t kWeakReference = 0x40000000u;
    static constexpr std::uint32_t kNotificationActive = 0x20000000u;
    static constexpr std::uint32_t kNondestructing = 0x10000000u;
    static constexpr std::uint32_t kCountMask = 0x0fffffffu;
    static constexpr std::uint32_t kSaturatedCount = 0x0f000000u;

    PtrInterface() noexcept = default;
    PtrInterface(PtrInterface const&) = delete;
    PtrInterface& operator=(PtrInterface const&) = delete;

    // Virtual operations, in slot order.
    virtual void hasNotificationActiveIs(bool active);
    // Checks the object's own invariants and returns how many it found broken.
    // zelAuditErrors() covers what the runtime and generated code maintain;
    // auditErrors() is the hook for a class's own checks and calls it.
    virtual std::uint32_t zelAuditErrors() const;
    virtual std::uint32_t auditErrors() const;
    virtual void isNondestructingIs(bool flag);
    // The hook the runtime calls when the count drops to zero (flag true).
    virtual void zeroReferencesIs(bool flag);
    // The object's type object, or null for a class that has none.
    virtual ZelType const* fwkType() const;
    // The type object "Zel::PtrInterface" (runtime/Type.h).
    static ZelType const* _fwkType();
    virtual ~PtrInterface();

    std::uint32_t references() const noexcept { return word() & kCountMask; }
    std::uint32_t referenceWord() const noexcept { return word(); }
    bool isNondestructing() const noexcept { return (word() & kNondestructing) != 0; }
    bool hasNotificationActive() const noexcept { return (word() & kNotificationActive) != 0; }
    bool zelMarkedForDeletion() const noexcept { return (word() & kMarkedForDeletion) != 0; }
    bool isWeakReference() const noexcept { return (word() & kWeakReference) != 0; }

    [[gnu::always_inline]] void newRef() const noexcept {
        std::uint32_t old;
        if (enableThreadSafePointers) {
            old = ref_.fetch_add(1, std::memory_order_relaxed);
        } else {
            // The test is predicted and off the load-add-store chain.
            old = ref_.load(std::memory_order_relaxed);
            if ((old & kCountMask) < kSaturatedCount) [[likely]]
                ref_.store(old + 1, std::memory_order_relaxed);
            return;
        }
        if ((old & kCountMask) >= kSaturatedCount) [[unlikely]]
            saturate();
    }

    [[gnu::always_inline]] void deleteRef() const noexcept {
        std::uint32_t old;
        if (enableThreadSafePointers) {
            old = ref_.fetch_sub(1, std::memory_order_acq_rel);
        } else {
            old = ref_.load(std::memory_order_relaxed);
            // One compare on the common path: a count from 2 up to saturation.
            if ((old & kCountMask) - 2u < kSaturatedCount - 2u) {
                ref_.store(old - 1, std::memory_order_relaxed);
                return;
            }
            // A pinned count stays as it is, without a call.
            if ((old & kCountMask) >= kSaturatedCount)
                return;
        }
        if ((old & kCountMask) - 2u >= kSaturatedCount - 2u) [[unlikely]]
            releaseRare(old);
    }

protected:
    // Pins the count at kSaturatedCount: the object is never deleted, and taking
    // or releasing a reference writes nothing to it. For objects kept until the
    // process ends and shared by every thread (the shared generic values).
    void zelReferencesPinnedIs() const noexcept { saturate(); }
    // Sets or clears mark bits of the reference word (never the count).
    void zelMarkIs(std::uint32_t mark, bool on) const noexcept;
    void zelMarkedForDeletionIs(bool on) const noexcept { zelMarkIs(kMarkedForDeletion, on); }

private:
    std::uint32_t word() const noexcept { return ref_.load(std::memory_order_relaxed); }
    // The count reached kSaturatedCount through fetch_add: pin it there.
    void saturate() const noexcept;
    // A release of count 1 (the last one), of a pinned count (which stays), or of
    // a zero count (a double release: asserts; the word is left as it was).
    // With the switch on the count was already decremented; without, not yet.
    void releaseRare(std::uint32_t old) const noexcept;
    // Last release: notify the hook, then delete unless the object is
    // nondestructing or the hook took a new reference to it.
    void handleZeroRef() noexcept;

    mutable std::atomic<std::uint32_t> ref_{0};
};

template <class T>
class Ptr {
public:
    using element_type = T;

    Ptr() noexcept = default;
    Ptr(std::nullptr_t) noexcept {}
    Ptr(T* p) noexcept : p_(p) {
        if (p_)
            p_->newRef();
    }
    Ptr(Ptr const& o) noexcept : Ptr(o.p_) {}
    Ptr(Ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ptr(Ptr<U> const& o) noexcept : Ptr(o.ptr()) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ptr(Ptr<U>&& o) noexcept : p_(o.release()) {}
    ~Ptr() {
        if (p_)
            p_->deleteRef();
    }

    Ptr& operator=(Ptr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }

    T* ptr() const noexcept { return p_; }
    T* operator->() const noexcept {
        assert(p_ && "dereferencing a null Zel::Ptr");
        return p_;
    }
    T& operator*() const noexcept { return *operator->(); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Gives up ownership without releasing: the caller takes over the reference.
    T* release() noexcept { return std::exchange(p_, nullptr); }
    // The converse: a pointer that takes over a reference already counted for
    // p (one that release() gave up), or to an object whose count is pinned
    // (PtrInterface::zelReferencesPinnedIs), which needs none. Counts nothing.
    [[gnu::always_inline]] static Ptr adopt(T* p) noexcept {
        Ptr r;
        r.p_ = p;
        return r;
    }

    friend bool operator==(Ptr const& a, Ptr const& b) noexcept { return a.p_ == b.p_; }
    friend bool operator==(Ptr const& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }
    friend bool operator==(Ptr const& a, T const* b) noexcept { return a.p_ == b; }

private:
    T* p_ = nullptr;
};

template <class T, class U>
Ptr<T> dynamicPtrCast(Ptr<U> const& p) noexcept {
    return Ptr<T>(dynamic_cast<T*>(p.ptr()));
}

[[noreturn]] void throwNullValidPtr();

// A strong pointer that is never null.
template <class T>
class ValidPtr : public Ptr<T> {
public:
    ValidPtr(T* p) : Ptr<T>(p) {
        if (!p)
            throwNullValidPtr();
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ValidPtr(Ptr<U> const& p) : ValidPtr(p.ptr()) {}
};

}  // namespace Zel

template <class T>
struct std::hash<Zel::Ptr<T>> {
    std::size_t operator()(Zel::Ptr<T> const& p) const noexcept { return std::hash<T*>()(p.ptr()); }
};
