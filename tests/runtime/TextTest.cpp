/*
 * Pins the runtime's text layer: matching of literal pieces, quoted strings, numbers, printf-style
 * formatting and paths to entities. strepToValue reads a text into a value and reports failure as
 * a Zel::RangeException, and valueToStrep writes the text form. Where the wording of an error
 * matters it is compared whole; elsewhere the tests only ask that it is not "<no error>". The
 * entity test has to mount its root before any path resolves, and takes it down again at the end.
 */
#include <gtest/gtest.h>

#include "runtime/Entity.h"
#include "runtime/EntityRef.h"
#include "runtime/Text.h"
#include "support/ErrorText.h"

namespace {

using Zel::String8;

template <class F>
std::string rangeError(F&& f) {
    return testing_support::errorText<Zel::RangeException>(f);
}

TEST(NeedString, BlankMatchesAnyRunOfWhiteSpaceIncludingNone) {
    // The blanks in " Value (" may match nothing, so "Value(" consumes 6; against the text with
    // the line break they match 2 and 3 characters, giving 2 + 5 + 3 + 1 = 11.
    struct Case {
        char const* text;
        char const* piece;
        std::ptrdiff_t consumed;  // -1: mismatch
    } const cases[] = {
        {"Value(", " Value (", 6},
        {"  Value \n (", " Value (", 11},
        {"Value", "Value", 5},
        {"Valu", "Value", -1},
        {"", " ", 0},
        {"x", " y", -1},
    };
    for (auto const& c : cases) {
        String8 text(c.text);
        auto b = text.begin();
        if (c.consumed < 0) {
            EXPECT_NE(rangeError([&] { Zel::needString(b, text.end(), c.piece); }), "<no error>")
                << c.text;
            EXPECT_EQ(b, text.begin()) << "a failed match consumes nothing";
        } else {
            Zel::needString(b, text.end(), c.piece);
            EXPECT_EQ(b - text.begin(), c.consumed) << c.text;
        }
    }
}

TEST(QuotedString, RoundTripsThroughItsTextForm) {
    for (String8 s :
         {String8(""), String8("plain"), String8("it's \\ odd\n\t"), String8("\x01z")}) {
        String8 text = Zel::valueToStrep(s);
        EXPECT_EQ(Zel::strepToValue<String8>(text), s) << text;
    }
    EXPECT_EQ(Zel::valueToStrep(String8("a'b")), String8("'a\\'b'"));
}

TEST(QuotedString, MalformedQuotesAreRangeErrors) {
    // In turn: no closing quote, no quotes, an unknown escape, \x with one hex digit, and a text
    // that ends right after the backslash.
    for (char const* bad : {"'open", "noquote", "'bad\\q'", "'\\x4'", "'\\"}) {
        EXPECT_NE(rangeError([&] { Zel::strepToValue<String8>(bad); }), "<no error>") << bad;
    }
}

TEST(Number, ReadsSignedAndHexAndRejectsOverflow) {
    EXPECT_EQ(Zel::strepToValue<long long>("42"), 42);
    EXPECT_EQ(Zel::strepToValue<long long>(" -7"), -7);
    EXPECT_EQ(Zel::strepToValue<long long>("0x1f"), 31);
    // The magnitude 9223372036854775808 fits only with its minus sign; the same digits without it
    // are an overflow.
    EXPECT_EQ(Zel::strepToValue<long long>("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(Zel::strepToValue<long long>("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(rangeError([] { Zel::strepToValue<long long>("9223372036854775808"); }),
              "number out of range");
    EXPECT_EQ(rangeError([] { Zel::strepToValue<long long>("99999999999999999999999"); }),
              "number out of range");
    EXPECT_NE(rangeError([] { Zel::strepToValue<long long>("-"); }), "<no error>");
    EXPECT_EQ(rangeError([] { Zel::strepToValue<long long>("12x"); }),
              "junk at column 2 deserializing 12x");
}

TEST(Format, FormatsLikePrintf) {
    EXPECT_EQ(Zel::format("%s-%03d", "a", 7), String8("a-007"));
    EXPECT_EQ(Zel::format("%s", std::string(300, 'x').c_str()).size(), 300u);
}

TEST(EntityReference, ResolvesMountedRootsAndReportsJunk) {
    struct Node : Zel::Entity {
        using Zel::Entity::Entity;
        Zel::Ptr<Node> child;
        Zel::Entity* zelChild(Zel::Name const& n) const override {
            return child && child->name() == n ? child.ptr() : nullptr;
        }
        static char const* zelTypeName() { return "Node"; }
    };
    Zel::Ptr<Node> top = new Node("top dir");
    top->child = new Node("leaf");
    // The parent link is needed to write the leaf's path, while zelChild is what leads from the
    // root down to it when the path is read.
    top->child->parentIs(top.ptr());
    Zel::rootIs(top);

    EXPECT_EQ(Zel::valueToStrepOfRawPtr(top->child.ptr()), String8("/top%20dir/leaf"));
    EXPECT_EQ(Zel::strepToValue<Zel::Ptr<Node>>("/top%20dir/leaf"), top->child);
    EXPECT_EQ(Zel::strepToValue<Zel::Ptr<Node>>("None"), nullptr);
    // Columns count from 0: the path fills 0 to 14, the blank is 15, and the junk reported is the
    // x at 16.
    EXPECT_EQ(rangeError([] { Zel::strepToValue<Zel::Ptr<Node>>("/top%20dir/leaf x"); }),
              "junk at column 16 deserializing /top%20dir/leaf x");
    EXPECT_EQ(rangeError([] { Zel::strepToValue<Zel::Ptr<Node>>("/top%20dir/nope"); }),
              "no entity at '/top%20dir/nope'");
    top->child->parentIs(nullptr);
    Zel::rootDel(top->name());
    EXPECT_EQ(Zel::root(top->name()), nullptr);
}

}  // namespace
