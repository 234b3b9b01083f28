#include "tools/Files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>

#include "tools/Log.h"

namespace PcieInventory {

namespace {

// errno of a path that cannot be opened for reading as a file, or 0.
int unreadable(std::string const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    return 0;
}

// Standard output's buffer: written with write(2) once poll() says there is
// room, so that no write can block on a full pipe and a request to stop is
// seen within one wait. A pipe is written through a descriptor of its own,
// opened again without blocking (the one inherited is shared with other
// processes, whose mode it keeps): a write then takes what fits, the whole
// buffer at once when the reader keeps up. Anything else is written at most
// PIPE_BUF at a time, which poll() promises to take.
class StdoutBuffer final : public std::streambuf {
public:
    explicit StdoutBuffer(bool (*stopRequested)()) : stopRequested_(stopRequested) {
        setp(buf_, buf_ + sizeof buf_);
        struct stat st {};
        if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
            int const fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                fd_ = fd;
                piece_ = sizeof buf_;
                writable_ = true;
            }
        }
    }
    int error() const noexcept { return error_; }

protected:
    int_type overflow(int_type c) override {
        if (!drain())
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain() {
        char const* p = pbase();
        while (p < pptr() && error_ == 0) {
            if (stopRequested_ && stopRequested_()) {
                error_ = EINTR;
                break;
            }
            if (!writable_) {
                pollfd pfd{fd_, POLLOUT, 0};
                int const ready = ::poll(&pfd, 1, 200);
                if (ready < 0 && errno != EINTR)
                    error_ = errno;
                if (ready <= 0)
                    continue;
            }
            auto const n = ::write(fd_, p, std::min(piece_, static_cast<std::size_t>(pptr() - p)));
            if (n < 0 && errno != EINTR && errno != EAGAIN)
                error_ = errno;
            if (n > 0)
                p += n;
            // A descriptor that does not block is tried first and polled
            // only once it is full.
            writable_ = piece_ > PIPE_BUF && n > 0;
        }
        if (piece_ > PIPE_BUF)
            writable_ = true;
        setp(buf_, buf_ + sizeof buf_);
        return error_ == 0;
    }

    bool (*stopRequested_)();
    char buf_[64 * 1024];
    int fd_ = STDOUT_FILENO;
    std::size_t piece_ = PIPE_BUF;  // the most one write is given
    bool writable_ = false;         // write before polling
    int error_ = 0;
};

StdoutBuffer* stdoutBuffer = nullptr;

}  // namespace

void stdoutInstall(bool (*stopRequested)()) {
    // Never destroyed: std::cout is flushed after main returns, by static
    // destructors that may run after any of ours.
    stdoutBuffer = new StdoutBuffer(stopRequested);
    std::cout.rdbuf(stdoutBuffer);
}

std::string systemReason(int error) {
    return std::strerror(error);
}

InputFile::InputFile(std::string const& path) : stream_(&file_), name_(path) {
    if (path == "-") {
        stream_ = &std::cin;
        name_ = "standard input";
        return;
    }
    int e = unreadable(path);
    if (e == 0) {
        errno = 0;
        file_.open(path, std::ios::binary);
        if (!file_)
            e = errno ? errno : EIO;
    }
    if (e != 0)
        error_ = "cannot read '" + path + "': " + systemReason(e);
}

OutputFile::OutputFile(std::string const& path) : stream_(&file_), name_(path) {
    if (path == "-") {
        stream_ = &std::cout;
        name_ = "standard output";
        return;
    }
    errno = 0;
    file_.open(path, std::ios::binary | std::ios::trunc);
    if (!file_)
        error_ = "cannot write '" + path + "': " + systemReason(errno ? errno : EIO);
}

bool OutputFile::finish() {
    errno = 0;
    stream_->flush();
    if (stream_ == &file_ && *stream_)
        file_.close();
    if (*stream_)
        return true;
    int e = errno ? errno : EIO;
    if (stream_ != &file_ && stdoutBuffer && stdoutBuffer->error())
        e = stdoutBuffer->error();
    error_ = stream_ == &file_ ? "cannot write '" + name_ + "': " + systemReason(e)
                               : "cannot write to standard output: " + systemReason(e);
    return false;
}

bool stdoutFlushed(std::ostream& err) {
    std::cout.flush();
    if (std::cout)
        return true;
    int const e = stdoutBuffer && stdoutBuffer->error() ? stdoutBuffer->error() : EIO;
    // A command stopped while nobody read its output ends as stopped.
    if (e == EINTR)
        return true;
    Logger(err).error("cannot write to standard output: ", systemReason(e));
    return false;
}

}  // namespace PcieInventory
