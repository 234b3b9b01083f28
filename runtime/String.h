// Strings and names of the runtime.
//
// Zel::String8 is an 8-bit string value (any bytes; the model's are UTF-8, see
// Utf8Scan), one word in size: a text of up to seven bytes is held in the word itself (so the
// empty text needs nothing else and every empty String8 looks alike), a longer
// one in a block shared by the copies of the value, counted, and never changed
// (a change makes a new value). str() gives a copy as a std::string; view(),
// c_str(), data() and begin()/end() the text itself.
// Zel::Name is the key of entity collections: a String8 with its 32-bit hash
// computed once, at construction, so that lookups and table growth never hash
// a name twice. Equality tests the hashes before the bytes.
//
// Name order (operator<) is the unsigned byte order of the text; the name hash
// is 32-bit FNV-1a followed by a final avalanche step, so that its low bits
// (which, reversed, choose a table bucket) are as well mixed as its high bits.
// The name hash is fixed, so that tables order names alike in every process; it
// can therefore be made to collide. A Name also keeps a keyed hash (keyedHash(),
// SipHash-1-3 under a key chosen per process, made when first asked for) for the
// keyed collection's index of long chains, where collisions must not be
// craftable.
//
// Text forms (valueToStrep): a String8 or a Name is written in single quotes
// with \\, \' and control characters escaped; sequenceToValue (Text.h) reads
// that form back. An unsigned 64-bit number is written in decimal.
//
// Threads: values; the count of a shared long text is atomic when the
// thread-safe switch of reference counts is on (Ptr.h).
#pragma once

#include <atomic>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

namespace Zel {

class ZelType;

class String8 {
public:
    using IteratorConst = char const*;

    String8() noexcept = default;
    String8(char const* s) : String8(std::string_view(s ? s : "")) {}
    String8(std::string const& s) : String8(std::string_view(s)) {}
    String8(std::string_view s) { assign(s.data(), s.size()); }
    String8(IteratorConst b, IteratorConst e) { assign(b, static_cast<std::size_t>(e - b)); }
    String8(String8 const& o) noexcept : word_(o.word_) {
        if (onHeap())
            rep()->acquire();
    }
    String8(String8&& o) noexcept : word_(o.word_) { o.word_ = kEmpty; }
    String8& operator=(String8 o) noexcept {
        std::uint64_t const w = word_;
        word_ = o.word_;
        o.word_ = w;
        return *this;
    }
    ~String8() {
        if (onHeap())
            rep()->release();
    }

    // A copy of the text (the text itself: view(), c_str()).
    std::string str() const { return std::string(view()); }
    std::string_view view() const noexcept { return {data(), size()}; }
    char const* c_str() const noexcept { return data(); }
    char const* data() const noexcept {
        return onHeap() ? rep()->chars : reinterpret_cast<char const*>(&word_);
    }
    std::size_t size() const noexcept { return onHeap() ? rep()->size : kInline - (word_ >> 56); }
    bool empty() const noexcept { return word_ == kEmpty; }
    IteratorConst begin() const noexcept { return data(); }
    IteratorConst end() const noexcept { return data() + size(); }
    operator std::string_view() const noexcept { return view(); }

    String8& operator+=(String8 const& o);
    friend String8 operator+(String8 a, String8 const& b) { return a += b; }
    friend String8 operator+(String8 a, char const* b) { return a += String8(b); }
    friend String8 operator+(char const* a, String8 const& b) { return String8(a) += b; }

    friend bool operator==(String8 const& a, String8 const& b) noexcept {
        // Short texts are always held inline and zero-padded: equal words, equal
        // texts; a long one is equal to another long one with the same bytes.
        return a.word_ == b.word_ || (a.onHeap() && b.onHeap() && a.view() == b.view());
    }
    friend std::strong_ordering operator<=>(String8 const& a, String8 const& b) noexcept {
        return a.view().compare(b.view()) <=> 0;
    }

private:
    // A text longer than kInline bytes: shared by the copies, never changed.
    struct Rep {
        std::atomic<std::uint32_t> refs;
        std::uint32_t size;
        char chars[1];  // size bytes and a terminating zero
        void acquire() noexcept;
        void release() noexcept;
    };
    // The word: a Rep's address as it is (below 2^48: its top two bytes are zero,
    // and tools that look for pointers see it); or up to kInline bytes of text,
    // zero-padded, with kInline less the size in the top byte. That byte is so
    // the terminating zero of a text of kInline bytes, whose last byte, not zero
    // (or the text goes to a Rep), tells it from an address.
    static constexpr std::size_t kInline = 7;
    static constexpr std::uint64_t kEmpty = std::uint64_t{kInline} << 56;
    static_assert(std::endian::native == std::endian::little, "the inline text is the low bytes");

    bool onHeap() const noexcept { return (word_ >> 48) == 0; }
    Rep* rep() const noexcept { return reinterpret_cast<Rep*>(word_); }
    // Short texts inline, without a call: two overlapping loads of four bytes,
    // or three single bytes, cover every length up to kInline.
    void assign(char const* p, std::size_t n) {
        if (n > kInline || (n == kInline && p[kInline - 1] == '\0')) {
            assignLong(p, n);
            return;
        }
        std::uint64_t w = 0;
        if (n >= 4) {
            std::uint32_t lo, hi;
            std::memcpy(&lo, p, 4);
            std::memcpy(&hi, p + n - 4, 4);
            w = lo | (std::uint64_t{hi} << (8 * (n - 4)));
        } else if (n > 0) {
            auto byte = [p](std::size_t i) {
                return std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
            };
            w = byte(0) | byte(n / 2) | byte(n - 1);
        }
        word_ = w | (std::uint64_t{kInline - n} << 56);
    }
    void assignLong(char const* p, std::size_t n);

    std::uint64_t word_ = kEmpty;
};

std::uint32_t nameHash(std::string_view text) noexcept;

// The key of the process's keyed hashes, chosen at start-up from the system's
// random source, before any other static object of the runtime is made.
struct KeyedHashSecret {
    std::uint64_t k0, k1;
};
extern KeyedHashSecret const keyedHashSecret;
// SipHash-1-3 of bytes under keyedHashSecret.
std::uint64_t sipHash13(std::string_view bytes) noexcept;
// The keyed hash of a key's bytes: SipHash-1-3 folded to 32 bits.
std::uint32_t keyedHash(std::string_view bytes) noexcept;

class Name {
public:
    Name() noexcept : hash_(nameHash({})) {}
    Name(char const* s) : s_(s), hash_(nameHash(s_)) {}
    Name(std::string const& s) : s_(s), hash_(nameHash(s_)) {}
    Name(std::string_view s) : s_(s), hash_(nameHash(s_)) {}
    Name(String8 const& s) : s_(s), hash_(nameHash(s_)) {}
    Name(Name const& o) noexcept
        : s_(o.s_), hash_(o.hash_), keyed_(o.keyed_.load(std::memory_order_relaxed)) {}
    Name& operator=(Name const& o) noexcept {
        s_ = o.s_;
        hash_ = o.hash_;
        keyed_.store(o.keyed_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }

    // A copy of the text (the text itself: view(), c_str()).
    std::string str() const { return s_.str(); }
    std::string_view view() const noexcept { return s_.view(); }
    char const* c_str() const noexcept { return s_.c_str(); }
    std::size_t size() const noexcept { return s_.size(); }
    bool empty() const noexcept { return s_.empty(); }
    std::uint32_t hash() const noexcept { return hash_; }
    // Computed when first asked for (only the index of long chains asks), then
    // kept; a race of two threads computes the same value twice.
    std::uint32_t keyedHash() const noexcept {
        std::uint32_t const k = keyed_.load(std::memory_order_relaxed);
        return k ? k : computeKeyedHash();
    }
    operator String8() const noexcept { return s_; }
    operator std::string_view() const noexcept { return s_.view(); }

    friend bool operator==(Name const& a, Name const& b) noexcept {
        return a.hash_ == b.hash_ && a.s_ == b.s_;
    }
    friend bool operator<(Name const& a, Name const& b) noexcept { return a.view() < b.view(); }
    friend String8 operator+(Name const& a, String8 const& b) { return a.s_ + b; }

    // The type object "Zel::Name" (runtime/Builtin.h).
    static ZelType const* _fwkType();

private:
    std::uint32_t computeKeyedHash() const noexcept;

    String8 s_;
    std::uint32_t hash_;                           // nameHash
    mutable std::atomic<std::uint32_t> keyed_{0};  // keyedHash, never 0 once known
};

// UTF-8 as the model holds it: well-formed sequences only (no overlong form,
// no surrogate, nothing above U+10FFFF); NUL and control characters are
// UTF-8. Every string the model holds is UTF-8: mutators, constructors and
// the readers of the attribute log refuse one that is not.
//
//   Utf8Scan scan;
//   if (!scan.feed(piece)) ... scan.offset() is the first bad byte
//   bool whole = scan.complete();   // no sequence cut short at the end
class Utf8Scan {
public:
    // Takes more bytes; false at the first byte that cannot stand where it
    // does (the scan then stays failed).
    bool feed(std::string_view bytes) noexcept;
    // No sequence waits for its continuation bytes.
    bool complete() const noexcept { return need_ == 0 && !failed_; }
    bool failed() const noexcept { return failed_; }
    // Bytes taken before the first character that is not UTF-8 (all of them
    // while none is bad).
    std::size_t offset() const noexcept { return offset_; }

private:
    std::size_t offset_ = 0;
    std::size_t start_ = 0;               // where the character in progress began
    std::uint8_t need_ = 0;               // continuation bytes still to come
    std::uint8_t lo_ = 0x80, hi_ = 0xbf;  // the range of the next continuation byte
    bool failed_ = false;
};

// Whether s is UTF-8 (whole sequences only).
bool isUtf8(std::string_view s) noexcept;
// The start of the sequence that s ends inside of, for a scan to resume
// there: s.size() when s ends between sequences (s is taken to be UTF-8, or
// UTF-8 cut short).
std::size_t utf8Resume(std::string_view s) noexcept;
// RangeException "<what> is not UTF-8 (byte 0x.. at offset n)" unless s is.
void utf8Check(std::string_view s, char const* what);

String8 valueToStrep(String8 const& s);
String8 valueToStrep(Name const& n);
String8 valueToStrep(std::uint64_t n);

// Text that another party chose (a peer's name, an entity name off the wire,
// an error text that quotes a record), made safe to write into a log line or
// onto a terminal: control characters (C0, DEL, the C1 controls written in
// UTF-8, the line and paragraph separators U+2028 and U+2029), bytes that
// are not UTF-8, and the backslash are written as \n, \t, \r, \\ and \xHH
// (each byte); everything else as it is. The result holds no byte below
// 0x20, so it cannot end the line, forge another, or move the cursor.
std::string printable(std::string_view s);

// printf-style formatting into a String8.
String8 format(char const* fmt, ...) __attribute__((format(printf, 1, 2)));

std::ostream& operator<<(std::ostream& os, String8 const& s);
std::ostream& operator<<(std::ostream& os, Name const& n);

}  // namespace Zel
