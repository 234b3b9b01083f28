// Generic objects of values: a copy of one value of a built-in or model value
// type, with the type object it belongs to.
//
//   Zel::Ptr<Zel::GenericIf> g = Zel::genericValue(std::uint8_t{7}, true);
//   std::uint8_t v = Zel::genericArg<std::uint8_t>(*g, "count");   // 7
//
// Zel::TypeOf<T>::get() (runtime/Builtin.h) names the type object of each value
// type T. A type object whose values have
// generic objects carries a Zel::ValueCodec (valueCodecIs), through which
// ZelType::genericIf(void const*, bool) copies a value and
// ZelType::genericIf(String8, bool) parses one from its text form.
//
// Threads: plain values.
#pragma once

#include <cstdint>
#include <type_traits>

#include "runtime/Builtin.h"
#include "runtime/Generic.h"
#include "runtime/Text.h"

namespace Zel {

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

template <class T>
class GenericValue final : public GenericIf {
public:
    GenericValue(ZelType const* type, T value, bool isConst)
        : GenericIf(isConst), type_(type), value_(std::move(value)) {}
    ZelType const* type() const override { return type_; }
    void const* voidPtrIs(ZelType const* t) const override {
        if (t != type_)
            throwTypeException(type_->displayName());
        return &value_;
    }
    String8 strRep() const override { return strepOf(value_); }
    Ptr<GenericIf> clone() const override {
        return Ptr<GenericIf>(new GenericValue(type_, value_, isConst()));
    }
    T const& value() const noexcept { return value_; }

private:
    ZelType const* type_;
    T value_;
};

template <class T>
Ptr<GenericIf> genericValue(T const& v, bool isConst = false) {
    return Ptr<GenericIf>(new GenericValue<T>(TypeOf<T>::get(), v, isConst));
}

// Reads a T from a generic argument; an absent argument is the type error naming
// `what`, one of another type the type error naming its type.
template <class T>
T const& genericArg(GenericIf const* g, String8 const& what) {
    if (!g)
        GenericIf::throwTypeException(what);
    return *static_cast<T const*>(g->voidPtrIs(TypeOf<T>::get()));
}

struct ValueCodec {
    Ptr<GenericIf> (*fromValue)(ZelType const* type, void const* value, bool isConst);
    Ptr<GenericIf> (*fromText)(ZelType const* type, String8 const& text, bool isConst);
};

// The codec of T: a null value gives the default T; a text is read with
// Zel::strepToValue<T>.
template <class T>
ValueCodec const* valueCodec() {
    static ValueCodec const codec{
        [](ZelType const* type, void const* v, bool c) -> Ptr<GenericIf> {
            return Ptr<GenericIf>(
                new GenericValue<T>(type, v ? *static_cast<T const*>(v) : T{}, c));
        },
        [](ZelType const* type, String8 const& text, bool c) -> Ptr<GenericIf> {
            return Ptr<GenericIf>(new GenericValue<T>(type, strepToValue<T>(text), c));
        }};
    return &codec;
}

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
