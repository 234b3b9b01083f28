/*
 * Converts between 32-bit enumeration values and text by searching a table the caller passes in,
 * keeping no state of its own. The first matching entry wins if a table repeats a name or value.
 * Writing falls back to the decimal number for an unnamed value, but reading accepts a number only
 * if the table holds it.
 */
#include "runtime/Enum.h"

#include <cctype>

#include "runtime/Exception.h"

namespace Zel {

String8 enumToStrep(std::span<EnumName const> names, std::uint32_t value) {
    for (auto const& n : names) {
        if (n.value == value)
            return n.name;
    }
    return valueToStrep(std::uint64_t{value});
}

// On false, value is left untouched.
bool enumValueOf(std::span<EnumName const> names, std::string_view name, std::uint32_t& value) {
    for (auto const& n : names) {
        if (name == n.name) {
            value = n.value;
            return true;
        }
    }
    return false;
}

std::uint32_t enumInstance(std::span<EnumName const> names, std::uint32_t value,
                           char const* typeName) {
    for (auto const& n : names) {
        if (n.value == value)
            return value;
    }
    throwRangeException(format("%u is not a value of %s", value, typeName));
}

std::uint32_t enumFromSequence(std::span<EnumName const> names, TextIt& begin, TextIt end,
                               char const* typeName) {
    TextIt b = begin;
    skipSpace(b, end);
    TextIt const start = b;
    if (b != end && std::isdigit(static_cast<unsigned char>(*b))) {
        // Read wide and compared without narrowing: 4294967297 cut to 32 bits would pass for 1.
        unsigned long long v = sequenceToValue<unsigned long long>(b, end);
        for (auto const& n : names) {
            if (n.value == v) {
                begin = b;
                return n.value;
            }
        }
        cannotConvert(start, b, typeName);
    }
    while (b != end && (std::isalnum(static_cast<unsigned char>(*b)) || *b == '_'))
        ++b;
    std::uint32_t value = 0;
    // Text with no name character, such as "-", arrives here as an empty name and fails unless the
    // table has one.
    if (!enumValueOf(names, std::string(start, b), value)) {
        cannotConvert(start, b, typeName);
    }
    begin = b;
    return value;
}

}  // namespace Zel
