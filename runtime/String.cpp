#include "runtime/String.h"

#include <cstdarg>
#include <cstdio>
#include <ostream>

namespace Zel {

std::uint32_t nameHash(std::string_view text) noexcept {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    // Final avalanche (the 32-bit finaliser of MurmurHash3): FNV-1a alone leaves
    // the low bits weakly mixed for short keys.
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

namespace {
String8 quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '\'';
    for (unsigned char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[5];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '\'';
    return String8(std::move(out));
}
}  // namespace

String8 valueToStrep(String8 const& s) {
    return quoted(s.str());
}
String8 valueToStrep(Name const& n) {
    return quoted(n.str());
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
    return os << s.str();
}
std::ostream& operator<<(std::ostream& os, Name const& n) {
    return os << n.str();
}

}  // namespace Zel
