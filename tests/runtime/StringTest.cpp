// Strings and names in one word: texts of up to seven bytes in the word, longer
// ones in a shared block.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "runtime/Exception.h"
#include "runtime/String.h"

namespace {

using namespace std::string_view_literals;

std::string hexOf(std::string const& s) {
    std::string h;
    for (unsigned char c : s)
        h += Zel::format("%02x ", c).str();
    return h;
}

// The sv literals carry their length, so zero bytes inside or at the end count: "gpio12\0"sv has
// seven bytes, while the same literal read as a C string would stop after six.
TEST(String8, EveryLengthAroundTheInlineLimitKeepsItsBytes) {
    // Seven bytes fit in the word unless the last is zero; eight never do.
    for (std::string_view text : {""sv, "a"sv, "sw0"sv, "gpio12"sv, "gpio123"sv, "gpio12\0"sv,
                                  "a\0b\0c\0d"sv, "gpio1234"sv, "a rather longer text"sv}) {
        Zel::String8 const s(text);
        EXPECT_EQ(sizeof s, 8u);
        EXPECT_EQ(s.size(), text.size()) << text;
        EXPECT_EQ(s.view(), text);
        EXPECT_EQ(s.c_str()[text.size()], '\0') << "terminated: " << text;
        EXPECT_EQ(s.empty(), text.empty());
        Zel::String8 const copy = s;
        EXPECT_EQ(copy, s);
        // Equal addresses mean one shared block, since inline bytes lie inside each object.
        // "gpio12\0" has only seven bytes but ends in zero, so it needs a block and the length
        // alone does not decide.
        EXPECT_EQ(copy.data() == s.data(), text.size() > 7 || text == "gpio12\0"sv)
            << "long texts are shared, short ones copied: " << text;
        EXPECT_EQ(std::string(s.begin(), s.end()), std::string(text));
    }
}

TEST(String8, EqualityAndOrderAreTheTextsWhateverTheForm) {
    Zel::String8 const a("gpio12\0"sv), b("gpio12"sv), c("gpio12\0"sv);
    EXPECT_NE(a, b) << "a trailing zero byte is part of the text";
    EXPECT_EQ(a, c) << "two blocks with the same bytes";
    EXPECT_LT(b, a) << "a prefix sorts first";
    EXPECT_LT(Zel::String8("abc"), Zel::String8("abd"));
    // Seven bytes against eight compares an inline text with one in a block.
    EXPECT_LT(Zel::String8("abcdefg"), Zel::String8("abcdefgh"));
    // As signed bytes 0x80 would be -128 and sort before 0x7f.
    EXPECT_LT(Zel::String8("\x7f"), Zel::String8("\x80")) << "bytes compare unsigned";
    EXPECT_EQ(Zel::String8(), Zel::String8(""));
}

TEST(String8, JoiningMakesANewValueAndLeavesCopiesAlone) {
    Zel::String8 s("abcd");
    Zel::String8 const before = s;
    // Four and four bytes make eight, so the result moves from the word to a block.
    s += Zel::String8("efgh");
    EXPECT_EQ(s.view(), "abcdefgh"sv);
    EXPECT_EQ(before.view(), "abcd"sv);
    Zel::String8 const shared = s;
    // s and shared hold the same block at this point, so the longer text has to go into a new one.
    s += "!";
    EXPECT_EQ(shared.view(), "abcdefgh"sv) << "a shared block never changes";
    EXPECT_EQ((Zel::String8("x") + "y" + Zel::String8("z")).view(), "xyz"sv);
}

TEST(Name, KeepsItsTextAndHashesInTwoWords) {
    Zel::Name const a("sw0"), b(std::string("sw0")), c(Zel::String8("sw0"));
    EXPECT_EQ(sizeof a, 16u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a.hash(), Zel::nameHash("sw0"));
    EXPECT_EQ(a.keyedHash(), b.keyedHash());
    Zel::Name const longName("a name longer than seven bytes");
    EXPECT_EQ(longName.view(), "a name longer than seven bytes"sv);
    // Compares the hash held by the name with one worked out from the bare text, so either can be
    // used to look up the other.
    EXPECT_EQ(longName.keyedHash(), Zel::keyedHash(longName.view()))
        << "the hash kept is the one computed on its own";
    EXPECT_EQ(Zel::String8(longName).view(), longName.view());
    EXPECT_LT(Zel::Name("a"), Zel::Name("b"));
}

// Well-formed sequences only, whether the bytes come at once or split at any
// point (a string that arrives in pieces is scanned piece by piece).
TEST(Utf8, OnlyWellFormedSequencesAreUtf8WhereverTheBytesAreSplit) {
    struct Case {
        std::string bytes;
        bool utf8;
    } const cases[] = {
        {"", true},
        {"plain ASCII, long enough for the eight-byte steps", true},
        {std::string("nul \0 and \x1b control", 19), true},
        {"\xc3\xa9", true},           // U+00E9
        {"\xe2\x82\xac", true},       // U+20AC
        {"\xf0\x9d\x84\x9e", true},   // U+1D11E
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xed\x9f\xbf", true},       // U+D7FF, below the surrogates
        {"\xc8\x41", false},          // a lead byte without its continuation
        {"\x80", false},              // a continuation byte alone
        {"\xc0\x80", false},          // overlong NUL
        {"\xc1\xbf", false},          // overlong
        {"\xe0\x80\x80", false},      // overlong
        {"\xf0\x80\x80\x80", false},  // overlong
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", false},  // no such lead byte
        {"\xff", false},
        {"abc\xe2\x82", false},      // ends inside a character
        {"abcdefgh\xe9xyz", false},  // a Latin-1 byte after eight of ASCII
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(hexOf(c.bytes));
        EXPECT_EQ(Zel::isUtf8(c.bytes), c.utf8);
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            std::string_view const all(c.bytes);
            Zel::Utf8Scan scan;
            bool const ok = scan.feed(all.substr(0, cut)) && scan.feed(all.substr(cut));
            EXPECT_EQ(ok && scan.complete(), c.utf8) << "cut at " << cut;
            // A scan resumed where the first part leaves off agrees, when the
            // first part is UTF-8 so far.
            Zel::Utf8Scan first;
            if (!first.feed(all.substr(0, cut)))
                continue;
            std::size_t const resume = Zel::utf8Resume(all.substr(0, cut));
            Zel::Utf8Scan rest;
            bool const ok2 = rest.feed(all.substr(resume));
            EXPECT_EQ(ok2 && rest.complete(), c.utf8) << "resumed at " << resume;
        }
    }
    try {
        Zel::utf8Check("ab\xc8\x41", "the text");
        ADD_FAILURE() << "no error";
    } catch (Zel::RangeException const& e) {
        EXPECT_EQ(e.text(), Zel::String8("the text is not UTF-8 (byte 0xc8 at offset 2)"));
    }
}

}  // namespace

namespace {

// Text of another party goes into a log line as one line that shows what it
// is: nothing in it ends the line, moves the cursor or colours the terminal;
// UTF-8 stays readable; the escapes are unambiguous.
TEST(Printable, EscapesWhatCouldActOnALogOrATerminal) {
    struct Case {
        std::string in;
        std::string out;
    };
    for (Case const& c : std::vector<Case>{
             {"plain mirror-1", "plain mirror-1"},
             {"a\nforged: line", "a\\nforged: line"},
             {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
             {"cr\rtab\t", "cr\\rtab\\t"},
             {std::string("nul\0byte", 8), "nul\\x00byte"},
             {"del\x7f", "del\\x7f"},
             {"back\\slash", "back\\\\slash"},
             {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
              "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
             {"c1 \xc2\x9b"
              "31m",
              "c1 \\xc2\\x9b31m"},
             {"sep\xe2\x80\xa8x\xe2\x80\xa9", "sep\\xe2\\x80\\xa8x\\xe2\\x80\\xa9"},
             {"bad \xc8\x41", "bad \\xc8A"},
             {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
             {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
             {"past \xf4\x90\x80\x80", "past \\xf4\\x90\\x80\\x80"},
             {"cut \xe2\x82", "cut \\xe2\\x82"},
         }) {
        SCOPED_TRACE(c.in);
        std::string const out = Zel::printable(c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_TRUE(std::none_of(out.begin(), out.end(),
                                 [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }));
    }
}

}  // namespace
