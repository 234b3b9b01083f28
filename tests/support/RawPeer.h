// A peer made of raw sockets, for the tests and hostile-peer: a connection
// dialled with the system's calls alone (blocking; TCP from a chosen loopback
// address), and the handshake a mirror's demultiplexer writes, as bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/attrlog/Demuxer.h"
#include "runtime/attrlog/Memory.h"
#include "runtime/attrlog/SocketAddress.h"

namespace testing_support {

// A connection to a, or -1; for TCP from the loopback address `from` (any
// address of 127.0.0.0/8 is this host's) when given.
inline int rawConnect(Zel::SocketAddress const& a, char const* from = nullptr) {
    if (a.kind() == Zel::SocketAddress::Kind::unixPath) {
        int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::memcpy(un.sun_path, a.path().data(), a.path().size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port a closed connection lingers on stays open to listeners, which
    // bind with SO_REUSEADDR too.
    int const one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (from && *from) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &src.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(a.port());
    ::inet_pton(AF_INET, a.host().c_str(), &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The handshake a demultiplexer of side 1 named `name` writes.
inline std::vector<std::uint8_t> rawHandshake(char const* name = "raw") {
    Zel::Ptr<Zel::MemoryOut> log = Zel::MemoryConnection::logOut();
    Zel::Ptr<Zel::NboAttrLog::Demuxer> d = new Zel::NboAttrLog::Demuxer(log, name, 1);
    auto const bytes = log->pipe()->bytes();
    return {bytes.begin(), bytes.end()};
}

}  // namespace testing_support
