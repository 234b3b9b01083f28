/*
 * Carries the bytes of one socket over plain recv and send, turning each system call's outcome
 * into a Result. An interrupted call is retried at once, while a full or empty socket buffer
 * becomes waiting, after which the caller polls for events() and asks ready() before trying again.
 * The factory holds no state, so one shared instance serves every caller.
 */
#include "runtime/attrlog/ByteStream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/attrlog/SocketSystem.h"

namespace Zel {

ByteStream::~ByteStream() = default;
ByteStreamFactory::~ByteStreamFactory() = default;

namespace {

class PlainStream final : public ByteStream {
public:
    explicit PlainStream(int fd) : fd_(fd) {}
    ~PlainStream() override {
        if (fd_ >= 0)
            ::close(fd_);
    }

    Result start() override { return Result::done(); }

    Result read(std::span<std::uint8_t> into) override {
        for (;;) {
            // The span must not be empty: recv of zero bytes also returns 0, which is read below
            // as the peer's end.
            ssize_t const n = ::recv(fd_, into.data(), into.size(), 0);
            if (n > 0)
                return Result::done(static_cast<std::size_t>(n));
            if (n == 0)
                return Result::ended();
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return Result::waiting();
            return Result::failure(SocketSystem::errorText(errno));
        }
    }

    Result write(std::span<std::uint8_t const> from) override {
        for (;;) {
            // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error; without it SIGPIPE
            // would by default end the process.
            ssize_t const n = ::send(fd_, from.data(), from.size(), MSG_NOSIGNAL);
            if (n > 0)
                return Result::done(static_cast<std::size_t>(n));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return Result::waiting();
            // A send that returns 0 sets no errno, so EPIPE stands in for it.
            return Result::failure(SocketSystem::errorText(n < 0 ? errno : EPIPE));
        }
    }

    void shutdown() noexcept override { SocketSystem::finish(fd_); }
    int fd() const noexcept override { return fd_; }
    short events(bool reading, bool writing) const noexcept override {
        return static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0));
    }
    // POLLERR and POLLHUP count as ready both ways, so that the next recv or send runs and reports
    // the error or the end.
    bool ready(short revents, bool forWrite) const noexcept override {
        return forWrite ? (revents & (POLLOUT | POLLERR | POLLHUP)) != 0
                        : (revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    }

private:
    int fd_;
};

class PlainFactory final : public ByteStreamFactory {
public:
    std::unique_ptr<ByteStream> make(int fd, SocketAddress const&, bool) const override {
        return std::make_unique<PlainStream>(fd);
    }
};

}  // namespace

ByteStreamFactory const& plainStreamFactory() {
    static PlainFactory const factory;
    return factory;
}

}  // namespace Zel
