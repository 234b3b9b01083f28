// Two processes of one benchmark binary.
//
// OVERVIEW
//   A benchmark (the publisher) starts its peer (a mirror, a subscriber, a byte
//   sink) as a child process: the same executable run as
//   `EXE --peer ROLE ARGS...`, exec'd afresh so that it shares no state, thread
//   or heap with the benchmark. The two are connected by a Unix-domain stream
//   socket pair, the child's end on its descriptor 3 (kPeerFd). The child
//   answers with Report records on that socket; it ends when the benchmark
//   closes its end.
//
// TYPICAL USAGE
//   int main(int argc, char** argv) {
//       if (peers::isPeer(argc, argv)) return peers::runPeer(argc, argv, kRoles);
//       ... run the benchmarks ...
//   }
//   peers::Peer mirror = peers::spawnPeer({"protobuf-mirror"});
//   peers::Report r = peers::receiveReport(mirror.fd());
//
// A Report is a plain struct sent as bytes: both ends are the same binary.
// Every failure (a peer that died, a short read, a system call that failed)
// raises PeerError with the call and errno text.
//
// Threads: none started here; a Peer is used from one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace peers {

class PeerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kPeerFd = 3;
inline constexpr std::size_t kBatchBytes = 64 * 1024;

// What a peer sends back: a time it measured itself, what it counted, a check
// value the publisher compares with its own, and its memory (kB of
// /proc/self/status: VmRSS now, VmHWM, VmRSS before it held any state).
struct Report {
    std::uint64_t nanos = 0;
    std::uint64_t count = 0;
    std::uint64_t check = 0;
    std::int64_t rssKb = 0;
    std::int64_t peakKb = 0;
    std::int64_t baseRssKb = 0;
};

// A running child; its destructor closes the socket, then waits for the child
// to end (and kills it after a few seconds if it does not). A child that ends
// otherwise than with status 0 is reported on stderr.
class Peer {
public:
    Peer(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    Peer(Peer&& other) noexcept : pid_(other.pid_), fd_(other.fd_) {
        other.pid_ = -1;
        other.fd_ = -1;
    }
    Peer& operator=(Peer&&) = delete;
    ~Peer();
    int fd() const noexcept { return fd_; }
    pid_t pid() const noexcept { return pid_; }

private:
    pid_t pid_;
    int fd_;
};

Peer spawnPeer(std::vector<std::string> const& args);

struct Role {
    char const* name;
    // Runs with the socket to the benchmark; returns the exit status.
    int (*run)(int fd, std::vector<std::string> const& args);
};

bool isPeer(int argc, char** argv);
// Runs the role named by argv; an error is printed and exits with 1.
int runPeer(int argc, char** argv, std::vector<Role> const& roles);

void writeAll(int fd, void const* data, std::size_t size);
// Reads exactly size bytes; false at end of stream before the first byte.
bool readAll(int fd, void* data, std::size_t size);
// Writes data in writes of at most batch bytes each.
void writeBatched(int fd, char const* data, std::size_t size, std::size_t batch = kBatchBytes);

void sendReport(int fd, Report const& r);
Report receiveReport(int fd);

std::uint64_t nowNs();
// A line of /proc/self/status in kB (VmRSS, VmHWM), after giving freed heap back.
std::int64_t statusKb(char const* field);
// A report of this process's memory, with baseRssKb given.
Report memoryReport(std::int64_t baseRssKb);

}  // namespace peers
