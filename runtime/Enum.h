// Text forms of enumerations.
//
// An enumeration of the inventory model is a 32-bit value with one name per
// value. Its text form is the name; a value without a name is written as the
// decimal number, so that nothing a peer sends is lost in printing. Reading
// accepts a name or a number in range.
//
//   constexpr Zel::EnumName kColours[] = {{"red", 0}, {"green", 1}};
//   Zel::enumToStrep(kColours, 1) == "green"
#pragma once

#include <cstdint>
#include <span>

#include "runtime/String.h"
#include "runtime/Text.h"

namespace Zel {

struct EnumName {
    char const* name;
    std::uint32_t value;
};

String8 enumToStrep(std::span<EnumName const> names, std::uint32_t value);
// Reads a name of the table, or a number equal to one of its values.
std::uint32_t enumFromSequence(std::span<EnumName const> names, TextIt& begin, TextIt end,
                               char const* typeName);
// The value named `name`, or false.
bool enumValueOf(std::span<EnumName const> names, std::string_view name, std::uint32_t& value);
// value itself when the table names it; else RangeException
// "VALUE is not a value of TYPE".
std::uint32_t enumInstance(std::span<EnumName const> names, std::uint32_t value,
                           char const* typeName);

}  // namespace Zel
