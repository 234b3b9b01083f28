/*
 * Holds the text of the runtime: shared heap blocks for long strings, two families of hashes,
 * UTF-8 scanning and the printed forms of values. A long String8 points at a counted block that
 * copies share and the last release frees. Names hash in two ways: an unkeyed hash that gives the
 * same value in every process, and a keyed one whose secret is drawn at start-up, so its values
 * must not be stored or sent elsewhere. The UTF-8 checks and printable() run on one resumable
 * scanner, which reports where the well-formed part ends. Errors surface as range or internal
 * exceptions, with messages built by format().
 */
#include "runtime/String.h"

#include <cstddef>
#include <new>

#include "runtime/Exception.h"
#include "runtime/Ptr.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>

namespace Zel {

namespace {

// Final avalanche (the 32-bit finaliser of MurmurHash3): FNV-1a alone leaves the
// low bits weakly mixed for short keys.
std::uint32_t avalanche(std::uint32_t h) noexcept {
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

// Takes the running hash as a parameter, so a caller chooses the start value. The cast to unsigned
// char matters: where plain char is signed, byte 0xe9 would otherwise be sign-extended and flip
// the upper 24 bits too.
std::uint32_t fnv1a(std::uint32_t h, char const* p, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 16777619u;
    }
    return h;
}

constexpr std::uint32_t kFnvBasis = 2166136261u;

// b must lie in 1 to 63; with 0 the right shift would be by 64, which is undefined.
std::uint64_t rotl(std::uint64_t x, int b) noexcept {
    return (x << b) | (x >> (64 - b));
}

// n is at most 8. Bytes that are not copied stay zero, and the word has the machine's own byte
// order.
std::uint64_t load64(char const* p, std::size_t n) noexcept {
    std::uint64_t v = 0;
    if (n)  // an empty text may have no storage at all
        std::memcpy(&v, p, n);
    return v;
}

// SipHash-1-3: one compression round per word, three finalisation rounds.
class Sip {
public:
    // Each key half enters two of the four state words, so all of the state depends on the secret
    // before any input arrives.
    explicit Sip(KeyedHashSecret const& k) noexcept
        : v0_(0x736f6d6570736575ull ^ k.k0),
          v1_(0x646f72616e646f6dull ^ k.k1),
          v2_(0x6c7967656e657261ull ^ k.k0),
          v3_(0x7465646279746573ull ^ k.k1) {}
    // Absorbs one full word. The word goes in on both sides of the round; calls must follow the
    // order of the input, with finish() last.
    void word(std::uint64_t m) noexcept {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }
    // The last 0 to 7 bytes, with the total length.
    std::uint64_t finish(char const* tail, std::size_t tailSize, std::size_t total) noexcept {
        // The shift keeps the low 8 bits of the length, in the top byte. On a little-endian
        // machine a tail of up to 7 bytes leaves that byte free, so "a" and "a" followed by a zero
        // byte give different last words.
        word((std::uint64_t{total} << 56) | load64(tail, tailSize));
        v2_ ^= 0xff;
        round();
        round();
        round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    void round() noexcept {
        v0_ += v1_;
        v1_ = rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = rotl(v0_, 32);
        v2_ += v3_;
        v3_ = rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = rotl(v2_, 32);
    }
    std::uint64_t v0_, v1_, v2_, v3_;
};

std::uint32_t fold(std::uint64_t h) noexcept {
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

KeyedHashSecret chooseSecret() {
    std::random_device rd;
    auto word = [&rd] { return (std::uint64_t{rd()} << 32) ^ rd(); };
    return KeyedHashSecret{word(), word()};
}

}  // namespace

// Made before every other static object of the runtime (and so of what links
// it): a Name built at start-up must already see the key.
__attribute__((init_priority(101))) KeyedHashSecret const keyedHashSecret = chooseSecret();

// ---- String8

void String8::assignLong(char const* p, std::size_t n) {
    // The size field has 32 bits. Testing before the allocation means that an oversized text
    // throws with the string still unchanged.
    if (n > 0xffffffffu)
        throwRangeException("text longer than 4 GiB");
    // One allocation holds header, characters and terminating NUL; the extra 1 is for the NUL,
    // which size does not count.
    void* raw = ::operator new(offsetof(Rep, chars) + n + 1);
    auto* r = static_cast<Rep*>(raw);
    new (&r->refs) std::atomic<std::uint32_t>(1);
    r->size = static_cast<std::uint32_t>(n);
    std::memcpy(r->chars, p, n);
    r->chars[n] = '\0';
    word_ = reinterpret_cast<std::uint64_t>(r);
    // The block address must survive being stored in word_. When it does not, the block is freed
    // and word_ reset before the throw, so nothing is left pointing at freed memory.
    if (!onHeap()) {
        r->release();
        word_ = kEmpty;
        throwInternalException("Zel::String8 needs its blocks at addresses below 2^48");
    }
}

// Relaxed order is enough, since the caller already reaches the block through a counted reference.
// The branch without the switch is a separate load and store, which would lose counts if two
// threads shared the block.
void String8::Rep::acquire() noexcept {
    if (VFPtrInterface::enableThreadSafePointers) {
        refs.fetch_add(1, std::memory_order_relaxed);
    } else {
        refs.store(refs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
}

// The acquire-release decrement makes the other owners' last accesses happen before the block is
// freed. An old value of 1 means this was the last owner.
void String8::Rep::release() noexcept {
    std::uint32_t old;
    if (VFPtrInterface::enableThreadSafePointers) {
        old = refs.fetch_sub(1, std::memory_order_acq_rel);
    } else {
        old = refs.load(std::memory_order_relaxed);
        refs.store(old - 1, std::memory_order_relaxed);
    }
    if (old == 1) {
        refs.~atomic();
        ::operator delete(this);
    }
}

String8& String8::operator+=(String8 const& o) {
    if (o.empty())
        return *this;
    // The joined text is built apart before the assignment, so appending a string to itself works.
    // Each call copies both texts in full.
    std::string joined(view());
    joined += o.view();
    *this = String8(std::string_view(joined));
    return *this;
}

// ---- names

std::uint32_t nameHash(std::string_view text) noexcept {
    return avalanche(fnv1a(kFnvBasis, text.data(), text.size()));
}

std::uint64_t sipHash13(std::string_view bytes) noexcept {
    Sip sip(keyedHashSecret);
    std::size_t const n = bytes.size();
    // Whole words first, then 0 to 7 bytes for finish(): 19 bytes give words at offsets 0 and 8
    // and a tail of 3, while 16 bytes give two words and an empty tail.
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        sip.word(load64(bytes.data() + i, 8));
    return sip.finish(bytes.data() + i, n - i, n);
}

std::uint32_t keyedHash(std::string_view bytes) noexcept {
    return fold(sipHash13(bytes));
}

// Fills the cache from a const method. Threads that get here together compute the same value from
// the same text and key, so a relaxed store suffices whichever lands last.
std::uint32_t Name::computeKeyedHash() const noexcept {
    std::uint32_t k = Zel::keyedHash(s_.view());
    if (k == 0)
        k = 1;  // 0 means "not yet"
    keyed_.store(k, std::memory_order_relaxed);
    return k;
}

namespace {
// One byte of a text form: the escapes of the quoted form and of printable.
void escapedPut(std::string& out, unsigned char c, bool quote) {
    switch (c) {
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\t': out += "\\t"; return;
        case '\r': out += "\\r"; return;
        default: break;
    }
    if (quote && c == '\'') {
        out += "\\'";
    } else if (c < 0x20 || c >= 0x7f) {
        // Exactly a backslash, an x, two hex digits and the NUL: byte 0x07 becomes \x07.
        char buf[5];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    } else {
        out += static_cast<char>(c);
    }
}

String8 quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '\'';
    for (unsigned char c : s) {
        // Bytes from 0x80 up pass through unchanged, so non-ASCII text stays readable;
        // escapedPut() would turn each into a hex escape.
        if (c >= 0x80)
            out += static_cast<char>(c);
        else
            escapedPut(out, c, true);
    }
    out += '\'';
    return String8(std::move(out));
}
}  // namespace

// May be called with successive pieces of one text: need_, lo_ and hi_ carry an unfinished
// character over. Given 0xe2 alone it returns true with need_ at 2, and the next piece must start
// with the two continuation bytes. Once failed, it stays failed and offset_ no longer moves.
bool Utf8Scan::feed(std::string_view bytes) noexcept {
    if (failed_)
        return false;
    auto const* const p = reinterpret_cast<unsigned char const*>(bytes.data());
    std::size_t const n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (need_ == 0) {
            // Eight bytes of ASCII at a time.
            while (n - i >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p + i, 8);
                if (w & 0x8080808080808080u)
                    break;
                i += 8;
            }
            if (i == n)
                break;
            unsigned char const c = p[i];
            if (c < 0x80) {
                ++i;
                continue;
            }
            lo_ = 0x80;
            hi_ = 0xbf;
            start_ = offset_ + i;
            // Leads 0x80 to 0xc1 and 0xf5 to 0xff match no branch and fail: stray continuation
            // bytes, two-byte overlong forms and values beyond Unicode.
            if (c >= 0xc2 && c <= 0xdf) {
                need_ = 1;
            } else if (c >= 0xe0 && c <= 0xef) {
                need_ = 2;
                if (c == 0xe0)
                    lo_ = 0xa0;  // no overlong form
                else if (c == 0xed)
                    hi_ = 0x9f;  // no surrogate
            } else if (c >= 0xf0 && c <= 0xf4) {
                need_ = 3;
                if (c == 0xf0)
                    lo_ = 0x90;
                else if (c == 0xf4)
                    hi_ = 0x8f;  // nothing above U+10FFFF
            } else {
                break;
            }
            ++i;
            continue;
        }
        unsigned char const c = p[i];
        // A narrowed range applies to the second byte alone, hence the reset below. For 0xe0 0x80
        // the lower bound is 0xa0, so the scan fails here and reports the offset of 0xe0.
        if (c < lo_ || c > hi_)
            break;
        lo_ = 0x80;
        hi_ = 0xbf;
        --need_;
        ++i;
    }
    // The loop stops early just on a bad byte. Running out of input inside a character is no
    // failure here; callers learn of it from complete().
    failed_ = i != n;
    // A failure inside a character is that character's: the scan stops before
    // its first byte.
    offset_ = failed_ && need_ != 0 ? start_ : offset_ + i;
    return !failed_;
}

bool isUtf8(std::string_view s) noexcept {
    Utf8Scan scan;
    return scan.feed(s) && scan.complete();
}

// Gives the length of s without a character cut off at its end, looking at no more than the last
// four bytes and taking the rest as well formed. For "ab" followed by 0xe2 0x82 it steps back over
// one continuation byte, finds a lead that wants three bytes where two stand, and returns 2.
std::size_t utf8Resume(std::string_view s) noexcept {
    std::size_t i = s.size();
    std::size_t continuation = 0;
    while (continuation < 3 && i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xc0) == 0x80) {
        --i;
        ++continuation;
    }
    if (i == 0)
        return s.size();
    unsigned char const lead = static_cast<unsigned char>(s[i - 1]);
    std::size_t const length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    return length > continuation + 1 ? i - 1 : s.size();
}

void utf8Check(std::string_view s, char const* what) {
    Utf8Scan scan;
    if (scan.feed(s) && scan.complete())
        return;
    // An offset short of the end marks a bad byte; a text that merely stops too early has been
    // consumed whole, so there is no byte to show.
    if (scan.offset() < s.size())
        throwRangeException(format("%s is not UTF-8 (byte 0x%02x at offset %zu)", what,
                                   static_cast<unsigned char>(s[scan.offset()]), scan.offset()));
    throwRangeException(format("%s is not UTF-8 (it ends inside a character)", what));
}

String8 valueToStrep(String8 const& s) {
    return quoted(s.view());
}
String8 valueToStrep(Name const& n) {
    return quoted(n.view());
}
String8 valueToStrep(std::uint64_t n) {
    return String8(std::to_string(n));
}

String8 format(char const* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    // The first pass measures, the second writes. Measuring uses up ap, hence the copy. The buffer
    // has room for the NUL during the write and is then trimmed: "abc" gives 3, 4 bytes, then 3.
    // An error (negative n) yields an empty text, like an empty result.
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap2);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(ap2);
    return String8(std::move(out));
}

std::ostream& operator<<(std::ostream& os, String8 const& s) {
    return os << s.view();
}
std::ostream& operator<<(std::ostream& os, Name const& n) {
    return os << n.view();
}

std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        // The UTF-8 that stands at the front, and the byte that ends it.
        Utf8Scan scan;
        // For a text cut inside its last character this is the start of that character, whose
        // bytes are then escaped one per turn.
        std::size_t const good =
            scan.feed(s) ? (scan.complete() ? s.size() : utf8Resume(s)) : scan.offset();
        for (std::size_t i = 0; i < good;) {
            auto const c = static_cast<unsigned char>(s[i]);
            // The lead byte alone gives the length, which holds because this stretch has already
            // passed the scan; seq is therefore complete.
            std::size_t const n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
            std::string_view const seq = s.substr(i, n);
            // C1 controls (U+0080..U+009F) and the two separators stay escaped.
            bool const control =
                (n == 2 && c == 0xc2 && static_cast<unsigned char>(seq[1]) < 0xa0) ||
                seq == "\xe2\x80\xa8" || seq == "\xe2\x80\xa9";
            if (n > 1 && !control)
                out.append(seq);
            else
                for (unsigned char b : seq)
                    escapedPut(out, b, false);
            i += n;
        }
        if (good < s.size())
            escapedPut(out, static_cast<unsigned char>(s[good]), false);
        // Drops the good stretch and the one escaped byte, so every turn makes progress. The min
        // covers a fully good text, where good + 1 would run past the end.
        s.remove_prefix(std::min(s.size(), good + 1));
    }
    return out;
}

}  // namespace Zel
