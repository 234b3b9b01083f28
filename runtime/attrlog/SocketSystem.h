// The system calls under the socket connections, written once for the
// connection, the listener and the client: address resolution, non-blocking
// sockets, and error texts.
//
// Threads: no shared state (getaddrinfo is thread-safe).
#pragma once

#include <sys/socket.h>

#include <vector>

#include "runtime/attrlog/Socket.h"

namespace Zel {
namespace SocketSystem {

struct Resolved {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = 0;
    sockaddr const* addr() const noexcept { return reinterpret_cast<sockaddr const*>(&storage); }
};

// The socket addresses of address: one for a Unix path, those of the host for
// TCP (passive: for binding). Raises SocketException naming the address when a
// host does not resolve.
std::vector<Resolved> resolve(SocketAddress const& address, bool passive);
// A non-blocking, close-on-exec stream socket of the family, with the kernel
// buffers of settings set; SocketException on failure.
int streamSocket(int family, SocketSettings const& settings, SocketAddress const& address);
// Sets the kernel buffers of settings and, for TCP, sends without delay.
void tune(int fd, int family, SocketSettings const& settings);
// RangeException for a tls: address without a stream factory.
void streamsCheck(SocketAddress const& address, SocketSettings const& settings);
// Ends this side's writing (SHUT_WR) and reads and drops what the peer sent
// that waits, a few buffers' worth at most.
void finish(int fd) noexcept;
// The system's text of an error number.
String8 errorText(int error);
// Raises SocketException: "<what> <address>: <system text>".
[[noreturn]] void fail(char const* what, SocketAddress const& address, int error);

}  // namespace SocketSystem
}  // namespace Zel
