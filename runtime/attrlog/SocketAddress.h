// Addresses of attribute-log sockets, as users write them.
//
//   unix:PATH        a Unix-domain stream socket at PATH (absolute or relative)
//   tcp:HOST:PORT    a TCP socket; HOST is a name, an IPv4 address or an IPv6
//                    address in brackets ("tcp:[::1]:7000"); PORT is decimal
//   tls:HOST:PORT    TLS over a TCP socket, HOST and PORT as for tcp:; the
//                    connection's settings must carry a stream factory that
//                    speaks TLS (runtime/attrlog/ByteStream.h)
//
// Parsing is strict, so that a typing mistake is an error rather than another
// address: the scheme is lower case and one of the three; a path is not empty,
// holds no NUL byte and fits a socket address (at most kMaxUnixPath bytes); a
// host is not empty and holds no space, a bracketed host is an IPv6 literal; a
// port is 1 to 5 decimal digits, without sign or leading zero, at most 65535.
// Port 0 ("any free port") is accepted for listening only: the listener's
// address() then names the port it got. A bad address raises RangeException
// naming it: "bad address 'tcp:host': ...".
//
//   auto a = Zel::SocketAddress::parse("unix:/run/inventory.sock");
//   a.kind() == Zel::SocketAddress::Kind::unixPath; a.text() == "unix:/run/inventory.sock"
//
// Threads: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/String.h"

namespace Zel {

class SocketAddress {
public:
    enum class Kind : std::uint8_t { unixPath, tcp, tls };
    // The longest path a Unix-domain socket address holds (sun_path less its
    // terminating NUL).
    static constexpr std::size_t kMaxUnixPath = 107;

    static SocketAddress parse(std::string_view text);
    static SocketAddress unixPath(std::string_view path);
    static SocketAddress tcp(std::string_view host, std::uint16_t port);
    // The same host and port with another kind of TCP (tcp or tls).
    SocketAddress withPort(std::uint16_t port) const;

    Kind kind() const noexcept { return kind_; }
    // tcp: or tls: (both over TCP).
    bool isTcp() const noexcept { return kind_ != Kind::unixPath; }
    // The path of a unix: address.
    std::string const& path() const noexcept { return path_; }
    // The host (without brackets) and port of a tcp: or tls: address.
    std::string const& host() const noexcept { return path_; }
    std::uint16_t port() const noexcept { return port_; }
    // The address as parse reads it.
    String8 text() const;

    friend bool operator==(SocketAddress const&, SocketAddress const&) = default;

private:
    SocketAddress(Kind kind, std::string path, std::uint16_t port)
        : kind_(kind), path_(std::move(path)), port_(port) {}
    Kind kind_;
    std::string path_;  // the path, or the host
    std::uint16_t port_ = 0;
};

}  // namespace Zel
