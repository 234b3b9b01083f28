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

std::uint32_t fnv1a(std::uint32_t h, char const* p, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 16777619u;
    }
    return h;
}

constexpr std::uint32_t kFnvBasis = 2166136261u;

std::uint64_t rotl(std::uint64_t x, int b) noexcept {
    return (x << b) | (x >> (64 - b));
}

std::uint64_t load64(char const* p, std::size_t n) noexcept {
    std::uint64_t v = 0;
    if (n)  // an empty text may have no storage at all
        std::memcpy(&v, p, n);
    return v;
}

// SipHash-1-3: one compression round per word, three finalisation rounds.
class Sip {
public:
    explicit Sip(KeyedHashSecret const& k) noexcept
        : v0_(0x736f6d6570736575ull ^ k.k0),
          v1_(0x646f72616e646f6dull ^ k.k1),
          v2_(0x6c7967656e657261ull ^ k.k0),
          v3_(0x7465646279746573ull ^ k.k1) {}
    void word(std::uint64_t m) noexcept {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }
    // The last 0 to 7 bytes, with the total length.
    std::uint64_t finish(char const* tail, std::size_t tailSize, std::size_t total) noexcept {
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
    if (n > 0xffffffffu)
        throwRangeException("text longer than 4 GiB");
    void* raw = ::operator new(offsetof(Rep, chars) + n + 1);
    auto* r = static_cast<Rep*>(raw);
    new (&r->refs) std::atomic<std::uint32_t>(1);
    r->size = static_cast<std::uint32_t>(n);
    std::memcpy(r->chars, p, n);
    r->chars[n] = '\0';
    word_ = reinterpret_cast<std::uint64_t>(r);
    if (!onHeap()) {
        r->release();
        word_ = kEmpty;
        throwInternalException("Zel::String8 needs its blocks at addresses below 2^48");
    }
}

void String8::Rep::acquire() noexcept {
    if (VFPtrInterface::enableThreadSafePointers) {
        refs.fetch_add(1, std::memory_order_relaxed);
    } else {
        refs.store(refs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
}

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
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        sip.word(load64(bytes.data() + i, 8));
    return sip.finish(bytes.data() + i, n - i, n);
}

std::uint32_t keyedHash(std::string_view bytes) noexcept {
    return fold(sipHash13(bytes));
}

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
        if (c >= 0x80)
            out += static_cast<char>(c);
        else
            escapedPut(out, c, true);
    }
    out += '\'';
    return String8(std::move(out));
}

// The length of the well-formed UTF-8 sequence at s[i], or 0 for a byte that
// does not begin one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t utf8Length(std::string_view s, std::size_t i) {
    auto const at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char const c = at(i);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        lo = c == 0xe0 ? 0xa0 : 0x80;
        hi = c == 0xed ? 0x9f : 0xbf;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        lo = c == 0xf0 ? 0x90 : 0x80;
        hi = c == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (s.size() - i < n || at(i + 1) < lo || at(i + 1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xbf)
            return 0;
    }
    return n;
}
}  // namespace

std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto const c = static_cast<unsigned char>(s[i]);
        std::size_t const n = c >= 0x80 ? utf8Length(s, i) : 0;
        std::string_view const seq = n ? s.substr(i, n) : std::string_view();
        // C1 controls (U+0080..U+009F) and the two separators stay escaped.
        bool const control = (n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) ||
                             seq == "\xe2\x80\xa8" || seq == "\xe2\x80\xa9";
        if (n && !control) {
            out.append(seq);
            i += n;
            continue;
        }
        for (std::size_t k = 0; k < std::max<std::size_t>(n, 1); ++k)
            escapedPut(out, static_cast<unsigned char>(s[i + k]), false);
        i += std::max<std::size_t>(n, 1);
    }
    return out;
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

}  // namespace Zel
