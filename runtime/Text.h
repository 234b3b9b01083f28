// Reading values from text.
//
// A reader takes a range [begin, end) of a String8 and advances begin past what
// it consumed. Every reader is bounded by end and reports malformed or
// out-of-range input as Zel::RangeException; none has undefined behaviour on
// any input.
//
//   auto b = text.begin();
//   Zel::needString(b, text.end(), " Value (");   // a blank matches any white space
//   long long n = Zel::sequenceToValue<long long>(b, text.end());
//
// strepToValue<T>(text) reads a whole text and raises
// "junk at column N deserializing TEXT" when characters are left over.
//
// Threads: no shared state.
#pragma once

#include <cstdint>

#include "runtime/Exception.h"
#include "runtime/String.h"

namespace Zel {

using TextIt = String8::IteratorConst;

// Requires `piece` at begin. A blank in piece matches any run of white space,
// none included; every other character matches itself.
void needString(TextIt& begin, TextIt end, char const* piece);

// Skips white space.
void skipSpace(TextIt& begin, TextIt end) noexcept;

// Specialise ValueParser<T> with `static T read(TextIt& begin, TextIt end)`.
template <class T, class Enable = void>
struct ValueParser;

template <class T>
T sequenceToValue(TextIt& begin, TextIt end) {
    return ValueParser<T>::read(begin, end);
}

[[noreturn]] void throwJunkAtColumn(std::size_t position, String8 const& text);

template <class T>
T strepToValue(String8 const& text) {
    TextIt b = text.begin();
    T value = sequenceToValue<T>(b, text.end());
    if (b != text.end())
        throwJunkAtColumn(static_cast<std::size_t>(b - text.begin()), text);
    return value;
}

// A quoted string: 'text', with \\ \' \n \t \r and \xHH escapes.
template <>
struct ValueParser<String8> {
    static String8 read(TextIt& begin, TextIt end);
};
template <>
struct ValueParser<Name> {
    static Name read(TextIt& begin, TextIt end) {
        return Name(ValueParser<String8>::read(begin, end));
    }
};
// Decimal or 0x-hexadecimal, optionally signed; out of range is an error.
template <>
struct ValueParser<long long> {
    static long long read(TextIt& begin, TextIt end);
};
template <>
struct ValueParser<unsigned long long> {
    static unsigned long long read(TextIt& begin, TextIt end);
};

// An unsigned number no greater than max; above it, the range error
// "WHAT out of range: N". Like every reader, consumes nothing on failure.
unsigned long long readUnsignedAtMost(TextIt& begin, TextIt end, unsigned long long max,
                                      char const* what);

// Raises "cannot convert 'TEXT' to TYPE" for the text [begin, end).
[[noreturn]] void cannotConvert(TextIt begin, TextIt end, char const* typeName);

// Raises `error` again with the attribute it was read for named in its text.
[[noreturn]] void rethrowFromDeserializeAttr(RangeException const& error, char const* attrName);

}  // namespace Zel
