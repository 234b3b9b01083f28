/*
 * Turns a command into its text form and parses that form back. Both directions walk one table of
 * field names and member pointers, expanded from the attribute list, so they agree on names and on
 * the fields covered. The parser advances a private position and hands it to the caller only after
 * the closing pieces have matched; every failure before that leaves by exception.
 */
#include "model/NonTransparentCommand.h"

#include <charconv>
#include <ostream>
#include <string_view>

#include "runtime/Exception.h"

namespace Inventory {

// The bound is fixed: a fifth list entry would not compile, but a shorter list would leave an
// entry with a null name, which both loops below would use.
NonTransparentCommand::Field const NonTransparentCommand::kFields[4] = {
#define ZEL_ATTR_CTOR_ARG(name, Name, id, V) {#name, &NonTransparentCommand::name##_},
#include "runtime/AttrListBegin.h"
    INVENTORY_NON_TRANSPARENT_COMMAND_ATTRS
#include "runtime/AttrListEnd.h"
};

NonTransparentCommand::NonTransparentCommand(Zel::String8::IteratorConst& begin,
                                             Zel::String8::IteratorConst end) {
    // Read from a copy so that a failed parse leaves the caller's begin alone.
    Zel::TextIt b = begin;
    for (char const* piece :
         {" Value", " (", " 'Inventory::NonTransparentCommand'", " ,", " **", " {"}) {
        Zel::needString(b, end, piece);
    }
    // The brace is tested before the separator is demanded, so an empty {} ends at once with all
    // four fields at 0.
    for (bool first = true;; first = false) {
        Zel::skipSpace(b, end);
        // Must come before the brace test, which dereferences b.
        if (b == end)
            Zel::throwRangeException("premature end of value type NonTransparentCommand");
        if (*b == '}')
            break;
        if (!first)
            Zel::needString(b, end, ", ");
        Zel::String8 const name = Zel::sequenceToValue<Zel::String8>(b, end);
        Zel::needString(b, end, " : ");
        Field const* field = nullptr;
        for (Field const& f : kFields) {
            if (std::string_view(name) == f.name)
                field = &f;
        }
        if (!field)
            Zel::throwRangeException("NonTransparentCommand has no such attribute: " + name);
        // The number is read wide and then narrowed without an error: 4294967301 is stored as 5. A
        // range error from the read goes on with the field's name.
        try {
            this->*field->member =
                static_cast<std::uint32_t>(Zel::sequenceToValue<long long>(b, end));
        } catch (Zel::RangeException const& error) {
            Zel::rethrowFromDeserializeAttr(error, field->name);
        }
    }
    Zel::needString(b, end, "} ");
    Zel::needString(b, end, ") ");
    begin = b;
}

Zel::String8 valueToStrep(NonTransparentCommand const& command) {
    // One buffer, written in place: the text is at most 158 characters. The
    // numbers are the runtime's decimal text form of unsigned values.
    std::string text;
    text.reserve(160);
    text += "Value('Inventory::NonTransparentCommand', ** {";
    // Each separator also opens the next name's quote: the first is the quote alone, later ones
    // put a comma before it.
    char const* separator = "'";
    for (NonTransparentCommand::Field const& f : NonTransparentCommand::kFields) {
        text += separator;
        text += f.name;
        text += "': ";
        char digits[24];
        auto const [end, ec] =
            std::to_chars(digits, digits + sizeof digits, std::uint64_t{command.*f.member});
        (void)ec;  // a 32-bit value always fits
        text.append(digits, end);
        separator = ", '";
    }
    text += "})";
    return Zel::String8(std::move(text));
}

std::ostream& operator<<(std::ostream& os, NonTransparentCommand const& command) {
    return os << valueToStrep(command);
}

}  // namespace Inventory
