// A plain HTTP/1.0 GET on loopback for the tests that scrape /metrics, and
// `promtool check metrics` on what came back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace test_http {

struct Response {
    int status = 0;  // 0: no answer
    std::string body;
};

// request: the bytes sent as they are (a hostile one, say).
inline Response exchange(int port, std::string const& request) {
    Response r;
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return r;
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        auto const n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        all.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (all.rfind("HTTP/1.", 0) == 0 && all.size() > 12)
        r.status = std::atoi(all.c_str() + 9);
    auto const end = all.find("\r\n\r\n");
    if (end != std::string::npos)
        r.body = all.substr(end + 4);
    return r;
}

inline Response get(int port, std::string const& path = "/metrics") {
    return test_http::exchange(port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

// The value of the first sample of name (with its labels as written, e.g.
// "pcie_inventory_connections{state=\"in_sync\"}"); -1 when there is none.
inline double sample(std::string const& text, std::string const& series) {
    std::size_t at = 0;
    while ((at = text.find(series + " ", at)) != std::string::npos) {
        if (at == 0 || text[at - 1] == '\n')
            return std::atof(text.c_str() + at + series.size() + 1);
        at += series.size();
    }
    return -1;
}

// promtool's verdict on an exposition: empty when it found nothing wrong.
inline std::string promtoolProblems(std::string const& text) {
    char path[] = "/tmp/metrics-XXXXXX";
    int const fd = ::mkstemp(path);
    if (fd < 0)
        return "cannot make a temporary file";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
    std::string const command = "promtool check metrics < " + std::string(path) + " 2>&1";
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return "cannot run promtool";
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    int const status = ::pclose(p);
    ::unlink(path);
    return status == 0 ? std::string() : "promtool: " + out;
}

}  // namespace test_http
