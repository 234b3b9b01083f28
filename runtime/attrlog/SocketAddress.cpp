/*
 * Turns the text of a socket address into a checked value and back. parse splits off the scheme,
 * then the host and port or the path, and uses the same checks as the unixPath and tcp factories,
 * so a value built from parts obeys the same rules as one that was read. Each refusal goes through
 * one function, which raises RangeException quoting the address. The host is kept without its
 * brackets; text() puts them back.
 */
#include "runtime/attrlog/SocketAddress.h"

#include <arpa/inet.h>

#include "runtime/Exception.h"

namespace Zel {

namespace {

[[noreturn]] void bad(std::string_view text, char const* why) {
    throwRangeException("bad address " + valueToStrep(String8(text)) + ": " + why);
}

bool isHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// A decimal port of 1 to 5 digits without a leading zero (0 itself allowed).
bool portOf(std::string_view s, std::uint16_t& port) {
    // Five digits make at most 99999, so the 32-bit sum below cannot overflow before it is
    // compared with 65535.
    if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0'))
        return false;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v > 65535)
        return false;
    port = static_cast<std::uint16_t>(v);
    return true;
}

}  // namespace

namespace {

void pathCheck(std::string_view text, std::string_view path) {
    if (path.empty())
        bad(text, "the socket path is empty");
    // A call that takes the path as a C string would stop at the NUL and so name another file.
    if (path.find('\0') != std::string_view::npos)
        bad(text, "the socket path holds a NUL byte");
    if (path.size() > SocketAddress::kMaxUnixPath)
        bad(text, "the socket path is longer than 107 bytes");
}

// A host name or IPv4 address, or (ipv6) the inside of the brackets.
void hostCheck(std::string_view text, std::string_view host, bool ipv6) {
    if (host.empty())
        bad(text, "the host is empty");
    if (ipv6) {
        // Only the success of inet_pton counts; the binary form is dropped. It reads no zone, so a
        // suffix such as %eth0 is refused.
        in6_addr a6;
        if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1)
            bad(text, "the bracketed host is not an IPv6 address");
        return;
    }
    for (char c : host) {
        // isHostChar would refuse the colon too; testing it first gives the message that explains
        // the brackets.
        if (c == ':')
            bad(text, "an IPv6 host is written in brackets: tcp:[ADDRESS]:PORT");
        if (!isHostChar(c))
            bad(text, "the host holds a character that no host name has");
    }
}

}  // namespace

SocketAddress SocketAddress::unixPath(std::string_view path) {
    pathCheck("unix:" + std::string(path), path);
    return SocketAddress(Kind::unixPath, std::string(path), 0);
}

SocketAddress SocketAddress::tcp(std::string_view host, std::uint16_t port) {
    // Neither a host name nor an IPv4 address may hold a colon, so one marks IPv6. The text is
    // rebuilt only for the error message.
    bool const ipv6 = host.find(':') != std::string_view::npos;
    std::string const text = ipv6 ? "tcp:[" + std::string(host) + "]:" + std::to_string(port)
                                  : "tcp:" + std::string(host) + ":" + std::to_string(port);
    hostCheck(text, host, ipv6);
    return SocketAddress(Kind::tcp, std::string(host), port);
}

SocketAddress SocketAddress::parse(std::string_view text) {
    if (text.substr(0, 5) == "unix:") {
        // The path is taken as it stands; only what a socket cannot hold is
        // refused.
        std::string_view const path = text.substr(5);
        pathCheck(text, path);
        return SocketAddress(Kind::unixPath, std::string(path), 0);
    }
    Kind kind = Kind::tcp;
    if (text.substr(0, 4) == "tls:")
        kind = Kind::tls;
    else if (text.substr(0, 4) != "tcp:")
        bad(text, "expected unix:PATH, tcp:HOST:PORT or tls:HOST:PORT");
    std::string_view rest = text.substr(4);
    std::string_view host;
    bool const ipv6 = !rest.empty() && rest[0] == '[';
    if (ipv6) {
        std::size_t const close = rest.find(']');
        if (close == std::string_view::npos)
            bad(text, "an IPv6 host without its closing bracket");
        // For "tcp:[::1]:7000" close is 4, the host becomes "::1" and rest ":7000".
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
    } else {
        // The last colon splits, so "tcp:::1:7000" gives the host "::1", which hostCheck refuses
        // with the hint about brackets. rest keeps its colon, so both branches meet the same test
        // below.
        std::size_t const colon = rest.rfind(':');
        if (colon == std::string_view::npos)
            bad(text, "expected tcp:HOST:PORT or tls:HOST:PORT");
        host = rest.substr(0, colon);
        rest = rest.substr(colon);
    }
    if (rest.empty() || rest[0] != ':')
        bad(text, "expected :PORT after the host");
    hostCheck(text, host, ipv6);
    std::uint16_t port = 0;
    if (!portOf(rest.substr(1), port))
        bad(text, "the port is not a number from 0 to 65535");
    return SocketAddress(kind, std::string(host), port);
}

SocketAddress SocketAddress::withPort(std::uint16_t port) const {
    SocketAddress a = *this;
    a.port_ = port;
    return a;
}

String8 SocketAddress::text() const {
    if (kind_ == Kind::unixPath)
        return String8("unix:" + path_);
    std::string const scheme = kind_ == Kind::tls ? "tls:" : "tcp:";
    // hostCheck lets a colon through only in an IPv6 literal, which cannot be written without one,
    // so the colon alone decides on brackets.
    if (path_.find(':') != std::string::npos)
        return String8(scheme + "[" + path_ + "]:" + std::to_string(port_));
    return String8(scheme + path_ + ":" + std::to_string(port_));
}

}  // namespace Zel
