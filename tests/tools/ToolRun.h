// Running the built pcie-inventory tool (PCIE_INVENTORY_TOOL) as a user runs
// it: its exit status, stdout and stderr. stdout and stderr go to files, so
// that neither can block the other; spawnTool leaves the caller free to serve
// the tool (a socket) while it runs.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tool_test {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string slurp(std::string const& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The tool, started.
class SpawnedTool {
public:
    // wrapper: a program and its arguments that run the tool (setpriv ...).
    explicit SpawnedTool(std::vector<std::string> const& args,
                         std::vector<std::string> const& wrapper = {}) {
        int const outFd = mkstemp(outPath_);
        int const errFd = mkstemp(errPath_);
        EXPECT_GE(outFd, 0);
        EXPECT_GE(errFd, 0);
        std::vector<std::string> argvStore = wrapper;
        argvStore.push_back(PCIE_INVENTORY_TOOL);
        argvStore.insert(argvStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argvStore)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
        int const spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(outFd);
        close(errFd);
        EXPECT_EQ(spawned, 0) << "cannot run " << argv[0];
        if (spawned != 0)
            pid_ = -1;
    }
    ~SpawnedTool() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(outPath_);
        unlink(errPath_);
    }
    SpawnedTool(SpawnedTool const&) = delete;
    SpawnedTool& operator=(SpawnedTool const&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // What it has written so far.
    std::string outSoFar() const { return slurp(outPath_); }
    std::string errSoFar() const { return slurp(errPath_); }
    // Whether it has ended, without waiting.
    bool ended() { return reap(WNOHANG); }
    // Waits for the end and gives what it did.
    ToolRun result() {
        reap(0);
        ToolRun run = run_;
        run.out = slurp(outPath_);
        run.err = slurp(errPath_);
        return run;
    }

private:
    bool reap(int options) {
        if (done_ || pid_ <= 0)
            return true;
        int wstatus = 0;
        if (waitpid(pid_, &wstatus, options) != pid_)
            return false;
        done_ = true;
        if (WIFEXITED(wstatus))
            run_.status = WEXITSTATUS(wstatus);
        return true;
    }

    char outPath_[32] = "/tmp/pcie-inventory-out-XXXXXX";
    char errPath_[32] = "/tmp/pcie-inventory-err-XXXXXX";
    pid_t pid_ = -1;
    bool done_ = false;
    ToolRun run_;
};

inline ToolRun runTool(std::vector<std::string> const& args) {
    return SpawnedTool(args).result();
}

// Polls done() every 10 ms; false when it is not true within the time.
inline bool waitUntil(std::function<bool()> const& done,
                      std::chrono::milliseconds within = std::chrono::seconds(20)) {
    auto const end = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The tool run to its end, or killed after the deadline (status -1): a
// mirror whose publisher died must not hang the suite.
inline ToolRun runWithin(std::vector<std::string> const& args,
                         std::chrono::milliseconds within = std::chrono::seconds(60)) {
    SpawnedTool t(args);
    if (!waitUntil([&] { return t.ended(); }, within))
        ::kill(t.pid(), SIGKILL);
    return t.result();
}

// A free TCP port of the loopback address (bound, then let go).
inline int freePort() {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace tool_test
