/*
 * Starts a copy of this executable as a child, and carries bytes and Report records between the
 * two over a socket pair. On the benchmark's side spawnPeer returns a Peer that owns the process
 * id and one end of the socket; in the child, main must ask isPeer before calling runPeer, which
 * finds the role by name and gives it the other end. Reports go through writeAll and readAll,
 * which hide partial transfers and interrupted calls. Closing the benchmark's end is the signal to
 * finish, so the destructor closes first and waits afterwards.
 */
#include "PeerProcess.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace peers {

namespace {

// Reads errno, so call it before anything else can change it.
[[noreturn]] void fail(char const* call) {
    throw PeerError(std::string(call) + ": " + std::strerror(errno));
}

}  // namespace

Peer::~Peer() {
    // Must come before the wait: the child would otherwise keep reading, and the wait would run to
    // its limit. A moved-from Peer holds -1 in both fields and skips everything.
    if (fd_ >= 0)
        ::close(fd_);
    if (pid_ <= 0)
        return;
    // The child ends when it sees its socket closed; one that hangs is killed.
    int status = 0;
    // 500 polls, 10 ms apart, give the child about 5 seconds.
    for (int i = 0; i < 500; ++i) {
        pid_t const done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return;
        // Zero means still running. Anything else is a bad exit status, a signal or a failed
        // waitpid, and polling on would not help.
        if (done != 0) {
            std::fprintf(stderr, "peer %d ended with status 0x%x\n", static_cast<int>(pid_),
                         static_cast<unsigned>(status));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "peer %d did not end; killed\n", static_cast<int>(pid_));
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

Peer spawnPeer(std::vector<std::string> const& args) {
    int sv[2];
    // Both ends are close-on-exec. If the child inherited sv[0], it would hold the benchmark's end
    // open itself and never see the end of the stream.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        fail("socketpair");
    // The child's end is moved above kPeerFd so that dup2 onto kPeerFd always
    // makes a new descriptor, without the close-on-exec flag.
    int const childEnd = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
    ::close(sv[1]);
    if (childEnd < 0) {
        ::close(sv[0]);
        fail("fcntl");
    }
    std::vector<std::string> argv{"/proc/self/exe", "--peer"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // Runs only once argv is complete, because cargv points into its strings and growing the
    // vector could move them.
    for (std::string& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childEnd, kPeerFd);
    pid_t pid = -1;
    int const rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(childEnd);
    if (rc != 0) {
        ::close(sv[0]);
        // posix_spawn returns its error code instead of setting errno, which fail reads.
        errno = rc;
        fail("posix_spawn");
    }
    return Peer(pid, sv[0]);
}

bool isPeer(int argc, char** argv) {
    // The role name must be present, since runPeer reads argv[2] unchecked.
    return argc >= 3 && std::strcmp(argv[1], "--peer") == 0;
}

int runPeer(int argc, char** argv, std::vector<Role> const& roles) {
    std::vector<std::string> const args(argv + 3, argv + argc);
    for (Role const& role : roles) {
        if (std::strcmp(role.name, argv[2]) != 0)
            continue;
        try {
            return role.run(kPeerFd, args);
        } catch (std::exception const& e) {
            std::fprintf(stderr, "peer %s: %s\n", role.name, e.what());
            return 1;
        }
    }
    std::fprintf(stderr, "no peer role '%s'\n", argv[2]);
    return 2;
}

void writeAll(int fd, void const* data, std::size_t size) {
    char const* p = static_cast<char const*>(data);
    while (size > 0) {
        ssize_t const n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("write");
        }
        // A write may accept only part of the data; the loop goes on from there.
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

bool readAll(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < size) {
        ssize_t const n = ::read(fd, p + got, size - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("read");
        }
        if (n == 0) {
            // End of stream is normal only between records. After the first byte it means a
            // truncated record, which is an error.
            if (got == 0)
                return false;
            throw PeerError("read: the stream ended inside a record");
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// batch must be above zero, as it is the loop's step. With 150000 bytes and a batch of 65536 the
// pieces are 65536, 65536 and 18928.
void writeBatched(int fd, char const* data, std::size_t size, std::size_t batch) {
    for (std::size_t off = 0; off < size; off += batch)
        writeAll(fd, data + off, std::min(batch, size - off));
}

void sendReport(int fd, Report const& r) {
    writeAll(fd, &r, sizeof r);
}

Report receiveReport(int fd) {
    Report r;
    if (!readAll(fd, &r, sizeof r))
        throw PeerError("the peer ended without a report");
    return r;
}

std::uint64_t nowNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::int64_t statusKb(char const* field) {
    malloc_trim(0);
    std::ifstream in("/proc/self/status");
    std::string const prefix = std::string(field) + ":";
    for (std::string line; std::getline(in, line);) {
        // stoll skips the blanks after the colon and stops at the unit, so "VmRSS:   1234 kB"
        // gives 1234. A field that is not found gives -1.
        if (line.rfind(prefix, 0) == 0)
            return std::stoll(line.substr(prefix.size()));
    }
    return -1;
}

Report memoryReport(std::int64_t baseRssKb) {
    Report r;
    r.rssKb = statusKb("VmRSS");
    r.peakKb = statusKb("VmHWM");
    r.baseRssKb = baseRssKb;
    return r;
}

}  // namespace peers
