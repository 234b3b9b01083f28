// Generic objects of values: a copy of one value of a built-in or model value
// type, with the type object it belongs to.
//
//   Zel::Ptr<Zel::GenericIf> g = Zel::genericValue(std::uint8_t{7}, true);
//   std::uint8_t v = Zel::genericArg<std::uint8_t>(*g, "count");   // 7
//
// Zel::TypeOf<T>::get() (runtime/Builtin.h) names the type object of each value
// type T; Zel::typeObjectOf<T>() asks it once and keeps the answer. A type
// object whose values have generic objects carries a Zel::ValueCodec
// (valueCodecIs), through which ZelType::genericIf(void const*, bool) copies a
// value and ZelType::genericIf(String8, bool) parses one from its text form.
//
// SHARED VALUES
//   Reading a bool, an 8-bit value or a small number or enumerator allocates
//   nothing: each such value, with each const flag, has one generic object that
//   every result and every genericValue of it shares. Shared objects are made
//   on first use and kept until the process ends. Which values are shared:
//     bool                                         both
//     unsigned integers, enumerations              0 to 255
//     8-bit value classes (T(std::uint8_t), value()) all 256
//   A shared object is immutable: it takes no notifier and no registration,
//   its notification, zombie and nondestructing marks stay as made, it is
//   never queued by a deferral scope, and it hears no onAttribute. clone()
//   gives a private copy. genericValue, the value codecs and the results of
//   attribute operations all give the same shared object for the same value.
//   Its reference count is pinned (saturated) before it is published: the
//   pointers that results and arguments make to it count nothing, and
//   releasing one reads its reference word and writes nothing, so a loop of
//   generic reads keeps no chain of stores to it.
//   Cost: a table of 2 x 256 slot pointers (4 KiB) per type with shared
//   values, and one object per value and const flag actually used.
//
// Reading: genericArg<T> takes a value object's T through its value view
// (GenericIf::valueView), without a virtual call; any other generic object
// answers through voidPtrIs.
//
// Threads: plain values. Shared objects are made safely from any thread (the
// first one published wins); their counts are pinned, whatever the runtime's
// switch.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "runtime/Builtin.h"
#include "runtime/Generic.h"
#include "runtime/Text.h"

namespace Zel {

// The type object of T as TypeOf<T>::get() gives it, asked on the first call
// and kept: type objects live until the process ends.
template <class T>
inline std::atomic<ZelType const*> tKeptTypeObject{nullptr};

// The first call of typeObjectOf<T>, out of line.
template <class T>
[[gnu::noinline]] ZelType const* keepTypeObject() {
    ZelType const* const t = TypeOf<T>::get();
    tKeptTypeObject<T>.store(t, std::memory_order_release);
    return t;
}

template <class T>
[[gnu::always_inline]] inline ZelType const* typeObjectOf() {
    ZelType const* const t = tKeptTypeObject<T>.load(std::memory_order_acquire);
    if (!t) [[unlikely]]
        return keepTypeObject<T>();
    return t;
}

// Text form of any value type: numbers in decimal, bools as true/false, the
// others by their valueToStrep.
template <class T>
String8 strepOf(T const& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        return valueToStrep(static_cast<std::uint64_t>(v));
    } else {
        using Zel::valueToStrep;
        return valueToStrep(v);
    }
}

// A class that holds one byte: made from a std::uint8_t, read with value().
template <class T>
concept ReadsAsByte = requires(T const& v) {
    { v.value() } -> std::same_as<std::uint8_t>;
};
template <class T>
concept ByteValue = ReadsAsByte<T> && std::is_trivially_copyable_v<T> && sizeof(T) == 1 &&
                    std::is_constructible_v<T, std::uint8_t>;
// An unsigned integer other than bool, or an enumeration.
template <class T>
concept NumberValue = (std::is_unsigned_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>;

// The number an unsigned integer or an enumerator stands for.
template <NumberValue T>
constexpr std::uint64_t sharedNumber(T v) noexcept {
    if constexpr (std::is_enum_v<T>) {
        return static_cast<std::make_unsigned_t<std::underlying_type_t<T>>>(v);
    } else {
        return v;
    }
}

// Numbers the shared values of T (see SHARED VALUES): index(v) is below count
// for a shared value, count otherwise; a T without shared values has count 0.
template <class T>
struct SharedValueIndex {
    static constexpr std::size_t count = 0;
    static constexpr std::size_t index(T const&) noexcept { return 0; }
};
template <>
struct SharedValueIndex<bool> {
    static constexpr std::size_t count = 2;
    static constexpr std::size_t index(bool v) noexcept { return v ? 1 : 0; }
};
template <NumberValue T>
struct SharedValueIndex<T> {
    static constexpr std::size_t count = 256;
    static constexpr std::size_t index(T v) noexcept {
        std::uint64_t const n = sharedNumber(v);
        return n < count ? static_cast<std::size_t>(n) : count;
    }
};
template <ByteValue T>
struct SharedValueIndex<T> {
    static constexpr std::size_t count = 256;
    static constexpr std::size_t index(T const& v) noexcept { return v.value(); }
};

template <class T>
class GenericValue final : public GenericIf {
public:
    GenericValue(ZelType const* type, T value, bool isConst)
        : GenericIf(isConst), type_(type), value_(std::move(value)) {
        valueViewIs(type_, &value_);
    }
    ZelType const* type() const override { return type_; }
    void const* voidPtrIs(ZelType const* t) const override {
        if (t != type_) [[unlikely]]
            throwTypeException(type_->displayName());
        return &value_;
    }
    String8 strRep() const override { return strepOf(value_); }
    Ptr<GenericIf> clone() const override {
        return Ptr<GenericIf>(new GenericValue(type_, value_, isConst()));
    }
    T const& value() const noexcept { return value_; }

    // The shared object of v with that const flag; null when v is not shared.
    static GenericIf* shared(T const& v, bool isConst) {
        using Index = SharedValueIndex<T>;
        if constexpr (Index::count == 0) {
            return nullptr;
        } else {
            std::size_t const i = Index::index(v);
            if (i >= Index::count)
                return nullptr;
            std::atomic<GenericIf*>& slot = sharedSlots_[isConst ? 1 : 0][i];
            GenericIf* g = slot.load(std::memory_order_acquire);
            return g ? g : makeShared(slot, v, isConst);
        }
    }

    // A shared object takes no notifier, no registration and no marks.
    void notifierIs(Ptr<PtrInterface const> const& p) override {
        if (!isShared())
            GenericIf::notifierIs(p);
    }
    void isRegisteredNotifieeIs(bool registered) override {
        if (!isShared())
            GenericIf::isRegisteredNotifieeIs(registered);
    }
    void hasNotificationActiveIs(bool active) override {
        if (!isShared())
            GenericIf::hasNotificationActiveIs(active);
    }
    void zelDoZombieReactors(bool zombie) override {
        if (!isShared())
            GenericIf::zelDoZombieReactors(zombie);
    }
    void isNondestructingIs(bool flag) override {
        if (!isShared())
            GenericIf::isNondestructingIs(flag);
    }
    void zel_bitSetIs(std::uint32_t bits) override {
        if (!isShared())
            GenericIf::zel_bitSetIs(bits);
    }

private:
    static constexpr std::size_t kSlots =
        SharedValueIndex<T>::count > 0 ? SharedValueIndex<T>::count : 1;

    // Makes the shared object of v and publishes it in slot, unless another
    // thread did first: then that one is the answer and ours goes. The count is
    // pinned before the object can be seen, so that no thread ever counts it.
    [[gnu::noinline]] static GenericIf* makeShared(std::atomic<GenericIf*>& slot, T const& v,
                                                   bool isConst) {
        auto* fresh = new GenericValue(typeObjectOf<T>(), v, isConst);
        fresh->isNondestructingIs(true);
        fresh->isSharedIs(true);
        fresh->zelReferencesPinnedIs();
        GenericIf* published = nullptr;
        if (slot.compare_exchange_strong(published, fresh, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
            return fresh;
        delete fresh;  // never published: nobody else has seen it
        return published;
    }

    static inline std::atomic<GenericIf*> sharedSlots_[2][kSlots] = {};

    ZelType const* type_;
    T value_;
};

// The generic object of v: the shared one when v is shared, else a new one.
// A shared object's count is pinned: its pointer is made without counting.
template <class T>
Ptr<GenericIf> genericValue(T const& v, bool isConst = false) {
    if (GenericIf* g = GenericValue<T>::shared(v, isConst))
        return Ptr<GenericIf>::adopt(g);
    return Ptr<GenericIf>(new GenericValue<T>(typeObjectOf<T>(), v, isConst));
}

// A T read from a generic object: a value through its valueView, anything else
// through voidPtrIs.
template <class T>
[[gnu::always_inline]] inline T const& genericArgOf(GenericIf const& g) {
    ZelType const* const t = typeObjectOf<T>();
    if (void const* v = g.valueView(t)) [[likely]]
        return *static_cast<T const*>(v);
    return *static_cast<T const*>(g.voidPtrIs(t));
}
// Reads a T from a generic argument; an absent argument is the type error naming
// `what`, one of another type the type error naming its type.
template <class T>
[[gnu::always_inline]] inline T const& genericArg(GenericIf const* g, char const* what) {
    if (!g) [[unlikely]]
        GenericIf::throwTypeException(what);
    return genericArgOf<T>(*g);
}
template <class T>
T const& genericArg(GenericIf const* g, String8 const& what) {
    if (!g) [[unlikely]]
        GenericIf::throwTypeException(what);
    return genericArgOf<T>(*g);
}

struct ValueCodec {
    Ptr<GenericIf> (*fromValue)(ZelType const* type, void const* value, bool isConst);
    Ptr<GenericIf> (*fromText)(ZelType const* type, String8 const& text, bool isConst);
    // Whether the values at a and b, both of the codec's type, are equal.
    bool (*equal)(void const* a, void const* b);
};

// A generic value of v for the type object `type`: shared when type is T's and
// v is shared.
template <class T>
Ptr<GenericIf> genericValueOfType(ZelType const* type, T const& v, bool isConst) {
    if (type == typeObjectOf<T>())
        return genericValue(v, isConst);
    return Ptr<GenericIf>(new GenericValue<T>(type, v, isConst));
}

// The codec of T: a null value gives the default T; a text is read with
// Zel::strepToValue<T>.
template <class T>
ValueCodec const* valueCodec() {
    static ValueCodec const codec{
        [](ZelType const* type, void const* v, bool c) -> Ptr<GenericIf> {
            return genericValueOfType<T>(type, v ? *static_cast<T const*>(v) : T{}, c);
        },
        [](ZelType const* type, String8 const& text, bool c) -> Ptr<GenericIf> {
            return genericValueOfType<T>(type, strepToValue<T>(text), c);
        },
        [](void const* a, void const* b) {
            return *static_cast<T const*>(a) == *static_cast<T const*>(b);
        }};
    return &codec;
}

// Whether two generic objects hold the same value: both none, the same
// object (a shared value), or values of one type that are equal: by the
// type's codec, or by their text forms for a value type without one. Reads
// through the value views: comparing two values allocates nothing unless the
// type has no codec.
bool sameGenericValue(GenericIf const* a, GenericIf const* b);

template <>
struct ValueParser<bool> {
    static bool read(TextIt& begin, TextIt end);
};
template <class T>
struct ValueParser<T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                       !std::is_same_v<T, bool> && sizeof(T) < 8>> {
    static T read(TextIt& begin, TextIt end) {
        return static_cast<T>(readUnsignedAtMost(begin, end, T(~T{}), "number"));
    }
};

}  // namespace Zel
