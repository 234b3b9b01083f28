// Strings and names of the runtime.
//
// Zel::String8 is an 8-bit string value (UTF-8 by convention, not checked).
// Zel::Name is the key of entity collections: a string with its 32-bit hash
// computed once, at construction, so that lookups and table growth never hash
// a name twice. Equality tests the hashes before the bytes.
//
// Name order (operator<) is the unsigned byte order of the text; the name hash
// is 32-bit FNV-1a followed by a final avalanche step, so that its low bits
// (which, reversed, choose a table bucket) are as well mixed as its high bits.
// The name hash is fixed, so that tables order names alike in every process; it
// can therefore be made to collide. A Name also keeps a keyed hash (keyedHash(),
// SipHash-1-3 under a key chosen per process, computed in the same pass) for the
// keyed collection's index of long chains, where collisions must not be
// craftable.
//
// Text forms (valueToStrep): a String8 or a Name is written in single quotes
// with \\, \' and control characters escaped; sequenceToValue (Text.h) reads
// that form back. An unsigned 64-bit number is written in decimal.
//
// Threads: plain values; no shared state.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace Zel {

class ZelType;

class String8 {
public:
    using IteratorConst = std::string::const_iterator;
    using Iterator = std::string::iterator;

    String8() = default;
    String8(char const* s) : s_(s ? s : "") {}
    String8(std::string s) : s_(std::move(s)) {}
    String8(std::string_view s) : s_(s) {}
    String8(IteratorConst b, IteratorConst e) : s_(b, e) {}

    std::string const& str() const noexcept { return s_; }
    char const* c_str() const noexcept { return s_.c_str(); }
    std::size_t size() const noexcept { return s_.size(); }
    bool empty() const noexcept { return s_.empty(); }
    IteratorConst begin() const noexcept { return s_.begin(); }
    IteratorConst end() const noexcept { return s_.end(); }
    operator std::string_view() const noexcept { return s_; }

    String8& operator+=(String8 const& o) {
        s_ += o.s_;
        return *this;
    }
    friend String8 operator+(String8 a, String8 const& b) { return a += b; }
    friend String8 operator+(String8 a, char const* b) {
        a.s_ += b;
        return a;
    }
    friend String8 operator+(char const* a, String8 const& b) { return String8(a) += b; }

    friend bool operator==(String8 const& a, String8 const& b) noexcept { return a.s_ == b.s_; }
    friend std::strong_ordering operator<=>(String8 const& a, String8 const& b) noexcept {
        return a.s_.compare(b.s_) <=> 0;
    }

private:
    std::string s_;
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
    Name() noexcept : hashes_(hashesOf({})) {}
    Name(char const* s) : s_(s ? s : ""), hashes_(hashesOf(s_)) {}
    Name(std::string s) : s_(std::move(s)), hashes_(hashesOf(s_)) {}
    Name(std::string_view s) : s_(s), hashes_(hashesOf(s_)) {}
    Name(String8 const& s) : s_(s.str()), hashes_(hashesOf(s_)) {}

    std::string const& str() const noexcept { return s_; }
    char const* c_str() const noexcept { return s_.c_str(); }
    std::size_t size() const noexcept { return s_.size(); }
    bool empty() const noexcept { return s_.empty(); }
    std::uint32_t hash() const noexcept { return hashes_.order; }
    std::uint32_t keyedHash() const noexcept { return hashes_.keyed; }
    operator String8() const { return String8(s_); }
    operator std::string_view() const noexcept { return s_; }

    friend bool operator==(Name const& a, Name const& b) noexcept {
        return a.hashes_.order == b.hashes_.order && a.s_ == b.s_;
    }
    friend bool operator<(Name const& a, Name const& b) noexcept { return a.s_ < b.s_; }
    friend String8 operator+(Name const& a, String8 const& b) { return String8(a.s_) + b; }

    // The type object "Zel::Name" (runtime/Builtin.h).
    static ZelType const* _fwkType();

private:
    struct Hashes {
        std::uint32_t order;  // nameHash
        std::uint32_t keyed;  // keyedHash
    };
    // Both hashes in one pass over the text.
    static Hashes hashesOf(std::string_view text) noexcept;

    std::string s_;
    Hashes hashes_;
};

String8 valueToStrep(String8 const& s);
String8 valueToStrep(Name const& n);
String8 valueToStrep(std::uint64_t n);

// printf-style formatting into a String8.
String8 format(char const* fmt, ...) __attribute__((format(printf, 1, 2)));

std::ostream& operator<<(std::ostream& os, String8 const& s);
std::ostream& operator<<(std::ostream& os, Name const& n);

}  // namespace Zel
