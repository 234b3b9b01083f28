/*
 * Pins down the text form of a command made of four unsigned numbers, and the parser that reads it
 * back. The first tests fix the exact characters written and feed that output to the parser again.
 * The table test goes through `parse`, which turns a range error into nullopt plus its message, so
 * one loop checks accepted and refused texts alike. The last two tests parse from a pair of
 * iterators, where the caller's begin moves behind the command on success and stays put on
 * failure.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "model/NonTransparentCommand.h"

namespace {

using Inventory::NonTransparentCommand;
using Zel::String8;

// Ends right after the opening brace, so a test can append an unfinished field list to it and get
// a text that is cut off at a chosen place.
std::string const kHead = "Value('Inventory::NonTransparentCommand', ** {";

// The text form with `fields` between the braces.
std::string form(std::string const& fields) {
    return kHead + fields + "})";
}

// The parsed command, or nullopt with the range error's text in `error`.
std::optional<NonTransparentCommand> parse(std::string const& text, std::string& error) {
    // Only a range error becomes a result. An exception of another type leaves this function and
    // fails the test that called it. On success `error` is not touched, so the caller must pass in
    // an empty string to be able to compare it with "".
    try {
        return Zel::strepToValue<NonTransparentCommand>(String8(text));
    } catch (Zel::RangeException const& e) {
        error = e.what();
        return std::nullopt;
    }
}

TEST(NonTransparentCommand, TextFormIsExact) {
    NonTransparentCommand const c(1, 2, 3, 4);
    std::string const want =
        "Value('Inventory::NonTransparentCommand', ** {'id': 1, 'address': 2, 'regValue': 3, "
        "'delay': 4})";
    EXPECT_EQ(Inventory::valueToStrep(c), String8(want));
    std::ostringstream os;
    os << c;
    EXPECT_EQ(os.str(), want);
    // Both large values lie above the signed 32-bit maximum of 2147483647. Printed as signed
    // numbers they would come out as -1 and -2147483648.
    EXPECT_EQ(Inventory::valueToStrep(NonTransparentCommand(4294967295u, 0, 2147483648u, 0)),
              String8(form("'id': 4294967295, 'address': 0, 'regValue': 2147483648, 'delay': 0")))
        << "numbers are unsigned";
}

TEST(NonTransparentCommand, TextFormRoundTrips) {
    // The three commands cover the default zeros, small distinct values that would expose swapped
    // fields, and values with the top bit set, which must survive the signed 64-bit range the
    // parser accepts.
    for (NonTransparentCommand c : {NonTransparentCommand(), NonTransparentCommand(1, 2, 3, 4),
                                    NonTransparentCommand(4294967295u, 0x80000000u, 7, 1)}) {
        String8 text = Inventory::valueToStrep(c);
        EXPECT_EQ(Zel::strepToValue<NonTransparentCommand>(text), c) << text;
    }
}

TEST(NonTransparentCommand, EqualityComparesEveryField) {
    NonTransparentCommand const base(1, 2, 3, 4);
    EXPECT_EQ(base, NonTransparentCommand(1, 2, 3, 4));
    EXPECT_FALSE(base != NonTransparentCommand(1, 2, 3, 4));
    // Each command differs from `base` in exactly one field, so a comparison that forgot a field
    // would call one of the four equal. Both operators are checked because they could disagree.
    for (NonTransparentCommand other :
         {NonTransparentCommand(9, 2, 3, 4), NonTransparentCommand(1, 9, 3, 4),
          NonTransparentCommand(1, 2, 9, 4), NonTransparentCommand(1, 2, 3, 9)}) {
        EXPECT_NE(base, other) << other;
        EXPECT_FALSE(base == other) << other;
    }
    EXPECT_EQ(NonTransparentCommand(), NonTransparentCommand(0, 0, 0, 0));
}

TEST(NonTransparentCommand, ParsesTextsAndReportsErrors) {
    // A row expects either a command and an empty error, or nullopt and the full message.
    // Comparing both halves also catches a parse that succeeds but leaves a message, or fails with
    // the wrong one.
    struct Case {
        char const* label;
        std::string text;
        std::optional<NonTransparentCommand> want;
        std::string error;
    };
    std::string const valid = form("'id': 1, 'address': 2, 'regValue': 3, 'delay': 4");
    // Numbers are read as signed 64-bit values and then cut to their low 32 bits: 4294967301 is
    // 4294967296 + 5 and gives 5, -4294967295 gives 1, and 9223372036854775807 gives 4294967295.
    // One more, 9223372036854775808, no longer fits 64 signed bits and is refused. In the error
    // rows the quoted remainder starts after skipped white space, and for the other type it is cut
    // after 20 characters. Junk columns count from 0, so a letter directly behind the valid text
    // is at column `valid.size()`, and two white space characters move it by 2.
    Case const cases[] = {
        {"empty braces", form(""), NonTransparentCommand(), ""},
        {"another order", form("'delay': 4, 'regValue': 3, 'id': 1, 'address': 2"),
         NonTransparentCommand(1, 2, 3, 4), ""},
        {"missing fields stay 0", form("'regValue': 7"), NonTransparentCommand(0, 0, 7, 0), ""},
        {"twice keeps the last", form("'id': 1, 'delay': 5, 'id': 9"),
         NonTransparentCommand(9, 0, 0, 5), ""},
        {"no white space", "Value('Inventory::NonTransparentCommand',**{'id':1,'delay':4})",
         NonTransparentCommand(1, 0, 0, 4), ""},
        {"white space everywhere",
         " \n Value\t( 'Inventory::NonTransparentCommand'\n, **\t{ 'id' : 1 ,\n'delay' :\t4 } ) \n",
         NonTransparentCommand(1, 0, 0, 4), ""},
        {"hexadecimal and sign", form("'id': 0x10, 'delay': +3"),
         NonTransparentCommand(16, 0, 0, 3), ""},
        {"negative keeps the low 32 bits", form("'id': -1, 'address': -4294967295"),
         NonTransparentCommand(4294967295u, 1, 0, 0), ""},
        {"above 32 bits keeps the low 32 bits",
         form("'id': 4294967296, 'address': 4294967301, 'delay': 9223372036854775807"),
         NonTransparentCommand(0, 5, 0, 4294967295u), ""},

        {"stops after the brace", kHead, std::nullopt,
         "premature end of value type NonTransparentCommand"},
        {"stops after a field", kHead + "'id': 1 ", std::nullopt,
         "premature end of value type NonTransparentCommand"},
        {"stops before the parenthesis", kHead + "'id': 1}", std::nullopt,
         "expecting ')' but found end of text"},
        {"unknown field", form("'id': 1, 'speed': 2"), std::nullopt,
         "NonTransparentCommand has no such attribute: speed"},
        {"field names are case sensitive", form("'Id': 2"), std::nullopt,
         "NonTransparentCommand has no such attribute: Id"},
        {"number too large", form("'address': 9223372036854775808"), std::nullopt,
         "number out of range deserializing attribute address"},
        {"number missing", form("'regValue': , 'id': 1"), std::nullopt,
         "expecting a number but found ', 'id': 1})' deserializing attribute regValue"},
        {"comma missing", form("'id': 1 'delay': 2"), std::nullopt,
         "expecting ',' but found ''delay': 2})'"},
        {"trailing comma", form("'id': 1,"), std::nullopt,
         "expecting a quoted string but found '})'"},
        {"colon missing", form("'id' 1"), std::nullopt, "expecting ':' but found '1})'"},
        {"unterminated field name", form("'id: 1"), std::nullopt, "unterminated quoted string"},
        {"another type", "Value('Inventory::Other', ** {})", std::nullopt,
         "expecting ''Inventory::NonTransparentCommand'' but found ''Inventory::Other', '"},
        {"trailing letter", valid + "x", std::nullopt,
         "junk at column " + std::to_string(valid.size()) + " deserializing " + valid + "x"},
        {"letter after white space", valid + " \tx", std::nullopt,
         "junk at column " + std::to_string(valid.size() + 2) + " deserializing " + valid + " \tx"},
        {"trailing white space", valid + "  \n", NonTransparentCommand(1, 2, 3, 4), ""},
    };
    for (Case const& c : cases) {
        // Declared inside the loop so that each row starts with an empty message; otherwise the
        // text of a refused row would leak into the next accepted one.
        std::string error;
        std::optional<NonTransparentCommand> got = parse(c.text, error);
        EXPECT_EQ(got, c.want) << c.label;
        EXPECT_EQ(error, c.error) << c.label;
    }
}

// Unlike `strepToValue`, which reports trailing characters as junk, `sequenceToValue` takes the
// iterator by reference and leaves the rest to the caller. The second call starts at the blank
// between the commands, so leading white space must be skipped. What remains is the semicolon
// alone.
TEST(NonTransparentCommand, ParseAdvancesPastTheCommandOnly) {
    NonTransparentCommand const a(1, 2, 3, 4), b(5, 6, 7, 8);
    String8 const text = Inventory::valueToStrep(a) + " " + Inventory::valueToStrep(b) + ";";
    auto it = text.begin();
    EXPECT_EQ(Zel::sequenceToValue<NonTransparentCommand>(it, text.end()), a);
    EXPECT_EQ(Zel::sequenceToValue<NonTransparentCommand>(it, text.end()), b);
    EXPECT_EQ(std::string(it, text.end()), ";");
}

// Every proper prefix of a valid text is incomplete. A parser that looked at
// or past the end it was given would see the rest of the valid text and
// succeed on some prefix.
TEST(NonTransparentCommand, NeverReadsPastTheEndItIsGiven) {
    String8 const text =
        Inventory::valueToStrep(NonTransparentCommand(1, 22, 333, 4444)) + String8("  ");
    // The length without the two added blanks, which puts the closing parenthesis at index `whole
    // - 1`. The loop therefore stops at the longest prefix that still lacks it.
    std::size_t const whole = text.size() - 2;
    for (std::size_t n = 0; n < whole; ++n) {
        // A fresh iterator for each prefix, since the constructor advances the one it is given
        // when it succeeds. The check below relies on it still being at the start after the throw.
        auto it = text.begin();
        EXPECT_THROW(NonTransparentCommand(it, text.begin() + static_cast<std::ptrdiff_t>(n)),
                     Zel::RangeException)
            << "prefix of " << n;
        EXPECT_EQ(it, text.begin()) << "a failed parse leaves begin alone, prefix of " << n;
    }
    // The counterpart of the loop: with the parenthesis included the parse succeeds, and `it`
    // lands exactly on the given end although blanks follow in the string.
    auto it = text.begin();
    EXPECT_EQ(NonTransparentCommand(it, text.begin() + static_cast<std::ptrdiff_t>(whole)),
              NonTransparentCommand(1, 22, 333, 4444));
    EXPECT_EQ(it - text.begin(), static_cast<std::ptrdiff_t>(whole));
}

}  // namespace
