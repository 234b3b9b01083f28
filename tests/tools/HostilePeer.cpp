// hostile-peer: peers that a publisher must stand, as a program of its own
// (scripts/serve-limits.py runs it against `pcie-inventory publish`).
//
//   hostile-peer idle ADDR COUNT [--handshake [--unread]] [--from IP,IP,...]
//       Opens COUNT connections and holds them. With --handshake each says
//       who it is (the handshake of a mirror) and reads whatever comes, as an
//       idle mirror in step does, or with --unread reads nothing, as a stuck
//       one; without, it sends nothing at all. TCP
//       connections come from the loopback addresses given, in turn. Prints
//       "connected N" once every connection is made, then "closed N" whenever
//       the publisher closed some, and ends when stdin closes.
//   hostile-peer flood ADDR SECONDS [--from IP]
//       Connects and closes at once, as fast as it can, for SECONDS; prints
//       "connections N".
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/attrlog/SocketAddress.h"
#include "support/RawPeer.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> split(std::string const& list) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t const comma = list.find(',', at);
        out.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return out;
}

int idle(Zel::SocketAddress const& a, int count, bool hello, bool read,
         std::vector<std::string> const& from) {
    std::vector<std::uint8_t> const bytes = testing_support::rawHandshake("hostile-peer");
    std::vector<pollfd> fds;
    fds.push_back({STDIN_FILENO, POLLIN, 0});
    for (int i = 0; i < count; ++i) {
        int const fd =
            testing_support::rawConnect(a, from.empty() ? nullptr : from[i % from.size()].c_str());
        if (fd < 0) {
            std::perror("hostile-peer: connect");
            return 1;
        }
        if (hello && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
            std::perror("hostile-peer: send");
        fds.push_back({fd, static_cast<short>(hello && read ? POLLIN : 0), 0});
    }
    std::printf("connected %d\n", count);
    std::fflush(stdout);
    std::vector<char> sink(1 << 16);
    int closed = 0;
    for (;;) {
        if (::poll(fds.data(), fds.size(), 1000) < 0)
            continue;
        if (fds[0].revents)
            break;  // stdin closed (or written to): the end
        int const before = closed;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            ssize_t const n = ::recv(fds[i].fd, sink.data(), sink.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) ||
                (fds[i].revents & (POLLHUP | POLLERR))) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                ++closed;
            }
        }
        if (closed != before) {
            std::printf("closed %d\n", closed);
            std::fflush(stdout);
        }
    }
    return 0;
}

int flood(Zel::SocketAddress const& a, double seconds, std::string const& from) {
    auto const end = Clock::now() + std::chrono::duration<double>(seconds);
    long n = 0;
    while (Clock::now() < end) {
        int const fd = testing_support::rawConnect(a, from.c_str());
        if (fd >= 0) {
            ++n;
            ::close(fd);
        }
    }
    std::printf("connections %ld\n", n);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool hello = false;
    bool read = true;
    std::string from;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--handshake")
            hello = true;
        else if (args[i] == "--unread")
            read = false;
        else if (args[i] == "--from" && i + 1 < args.size())
            from = args[++i];
        else
            positional.push_back(args[i]);
    }
    if (positional.size() != 3 || (positional[0] != "idle" && positional[0] != "flood")) {
        std::fprintf(
            stderr,
            "usage: hostile-peer idle ADDR COUNT [--handshake [--unread]] [--from IP,...]\n"
            "       hostile-peer flood ADDR SECONDS [--from IP]\n");
        return 2;
    }
    try {
        Zel::SocketAddress const a = Zel::SocketAddress::parse(positional[1]);
        if (positional[0] == "idle")
            return idle(a, std::stoi(positional[2]), hello, read,
                        from.empty() ? std::vector<std::string>{} : split(from));
        return flood(a, std::stod(positional[2]), from);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "hostile-peer: %s\n", e.what());
        return 2;
    }
}
