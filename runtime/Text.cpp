/*
 * Parses values out of a bounded character range and raises RangeException on input that does not
 * fit. The value readers work on a copy of the caller's iterator and store it back only once the
 * value is complete, so a failed read leaves the caller's position unchanged. Signed and unsigned
 * numbers both go through readMagnitude, which does the overflow check; readUnsignedAtMost adds a
 * smaller bound on top of the unsigned reader.
 */
#include "runtime/Text.h"

#include <cctype>
#include <limits>

namespace Zel {

namespace {
// Compares against a fixed set rather than calling std::isspace, so the result does not depend on
// the locale.
bool isSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// At most 20 characters of what stands at begin, for error texts.
std::string preview(TextIt begin, TextIt end) {
    if (begin == end)
        return "end of text";
    std::string s = "'";
    for (int i = 0; begin != end && i < 20; ++begin, ++i)
        s += *begin;
    return s + "'";
}
}  // namespace

void skipSpace(TextIt& begin, TextIt end) noexcept {
    while (begin != end && isSpace(*begin))
        ++begin;
}

void needString(TextIt& begin, TextIt end, char const* piece) {
    TextIt b = begin;
    TextIt at = begin;  // where the piece's first character is expected, for the error
    if (*piece == ' ')
        skipSpace(at, end);
    // With the piece " Value (", the text "  Value(x" matches up to x: the first blank takes two
    // spaces and the second takes none.
    for (char const* p = piece; *p; ++p) {
        if (*p == ' ') {
            skipSpace(b, end);
        } else if (b != end && *b == *p) {
            ++b;
        } else {
            std::string want;
            for (char const* q = piece; *q; ++q) {
                if (*q != ' ')
                    want += *q;
            }
            throwRangeException(String8("expecting '" + want + "' but found " + preview(at, end)));
        }
    }
    begin = b;
}

String8 ValueParser<String8>::read(TextIt& begin, TextIt end) {
    TextIt b = begin;
    skipSpace(b, end);
    if (b == end || *b != '\'') {
        throwRangeException(String8("expecting a quoted string but found " + preview(b, end)));
    }
    ++b;
    std::string out;
    for (;;) {
        if (b == end)
            throwRangeException("unterminated quoted string");
        char c = *b++;
        if (c == '\'')
            break;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (b == end)
            throwRangeException("unterminated quoted string");
        char e = *b++;
        switch (e) {
            case '\\': out += '\\'; break;
            case '\'': out += '\''; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'x': {
                int v = 0;
                for (int i = 0; i < 2; ++i) {
                    // Exactly two hex digits are taken: \x4a gives 4, then 4 * 16 + 10 = 74. The
                    // casts are needed because the ctype functions are undefined for negative char
                    // values.
                    if (b == end || !std::isxdigit(static_cast<unsigned char>(*b))) {
                        throwRangeException("malformed \\x escape in quoted string");
                    }
                    char h = *b++;
                    v = v * 16 + (std::isdigit(static_cast<unsigned char>(h))
                                      ? h - '0'
                                      : std::tolower(static_cast<unsigned char>(h)) - 'a' + 10);
                }
                out += static_cast<char>(v);
                break;
            }
            default:
                throwRangeException(
                    String8(std::string("unknown escape \\") + e + " in quoted string"));
        }
    }
    begin = b;
    return String8(std::move(out));
}

namespace {
// Reads the magnitude of a number: decimal, or hexadecimal after 0x.
unsigned long long readMagnitude(TextIt& b, TextIt end, unsigned long long limit) {
    unsigned base = 10;
    // b + 1 is compared with end before b[1] is read, so a lone "0" at the end of the text is
    // decimal zero.
    if (b != end && *b == '0' && b + 1 != end && (b[1] == 'x' || b[1] == 'X')) {
        base = 16;
        b += 2;
    }
    TextIt start = b;
    unsigned long long v = 0;
    while (b != end) {
        unsigned char c = static_cast<unsigned char>(*b);
        unsigned d;
        if (std::isdigit(c)) {
            d = c - '0';
        } else if (base == 16 && std::isxdigit(c)) {
            d = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
        } else {
            break;
        }
        // Tests v * base + d <= limit without computing the product, which could wrap. For limit
        // 9223372036854775807 and v = 922337203685477580, digit 7 passes, but digit 8 gives the
        // quotient 922337203685477579 and throws. The limit must be at least 15, the largest
        // digit, or limit - d would itself wrap.
        if (v > (limit - d) / base)
            throwRangeException("number out of range");
        v = v * base + d;
        ++b;
    }
    // Also catches a bare "0x", since start is taken after the prefix.
    if (b == start)
        throwRangeException(String8("expecting a number but found " + preview(b, end)));
    return v;
}
}  // namespace

long long ValueParser<long long>::read(TextIt& begin, TextIt end) {
    TextIt b = begin;
    skipSpace(b, end);
    bool negative = false;
    if (b != end && (*b == '-' || *b == '+'))
        negative = *b++ == '-';
    unsigned long long const maxPositive = std::numeric_limits<long long>::max();
    unsigned long long m = readMagnitude(b, end, negative ? maxPositive + 1 : maxPositive);
    begin = b;
    // The magnitude 9223372036854775808 does not fit in long long, so it cannot be cast and then
    // negated; the minimum is returned directly.
    if (negative)
        return m == maxPositive + 1 ? std::numeric_limits<long long>::min()
                                    : -static_cast<long long>(m);
    return static_cast<long long>(m);
}

unsigned long long ValueParser<unsigned long long>::read(TextIt& begin, TextIt end) {
    TextIt b = begin;
    skipSpace(b, end);
    // A minus sign is not consumed, so "-1" fails in readMagnitude instead of wrapping to a large
    // value.
    if (b != end && *b == '+')
        ++b;
    unsigned long long m = readMagnitude(b, end, std::numeric_limits<unsigned long long>::max());
    begin = b;
    return m;
}

unsigned long long readUnsignedAtMost(TextIt& begin, TextIt end, unsigned long long max,
                                      char const* what) {
    TextIt b = begin;
    unsigned long long const v = sequenceToValue<unsigned long long>(b, end);
    if (v > max)
        throwRangeException(String8(what) + " out of range: " + valueToStrep(std::uint64_t{v}));
    begin = b;
    return v;
}

// The position counts from zero: strepToValue<long long> on "12ab" reports column 2.
void throwJunkAtColumn(std::size_t position, String8 const& text) {
    throw RangeException(format("junk at column %lld deserializing %s",
                                static_cast<long long>(position), text.c_str()));
}

void cannotConvert(TextIt begin, TextIt end, char const* typeName) {
    throwRangeException(String8("cannot convert '" + std::string(begin, end) + "' to " + typeName));
}

// Builds a new exception but passes on the ids of the first, so handlers that look at them still
// can.
void rethrowFromDeserializeAttr(RangeException const& error, char const* attrName) {
    throw RangeException(error.text() + " deserializing attribute " + attrName, error.ids());
}

}  // namespace Zel
