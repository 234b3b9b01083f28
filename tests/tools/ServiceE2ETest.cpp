// publish and mirror run as their systemd units run them: each unit's
// ExecStart line from packaging/systemd, with its Environment= settings,
// started directly (no service manager runs here), with NOTIFY_SOCKET on a
// socket of the test. At each step the test reads the log lines, the
// readiness notifications and a scrape of /metrics of both: listening,
// mirror connected, in sync, a reload by SIGHUP of an edit that keeps size
// and modification time, a refused version, the publisher stopped, and a
// mirror whose stdout is a full pipe stopped by SIGTERM within a second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ToolRun.h"
#include "support/Http.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tool_test::slurp;
using tool_test::waitUntil;
using Clock = std::chrono::steady_clock;

// A unit's command line: its ExecStart words with $VAR and ${VAR} replaced
// from its Environment= lines and the test's settings, as systemd does (an
// unbraced variable that is empty makes no word).
std::vector<std::string> execStart(std::string const& unitPath,
                                   std::map<std::string, std::string> const& settings) {
    std::ifstream in(unitPath);
    std::map<std::string, std::string> env;
    std::string exec;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Environment=", 0) == 0) {
            std::string const kv = line.substr(12);
            auto const eq = kv.find('=');
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
        } else if (line.rfind("ExecStart=", 0) == 0) {
            exec = line.substr(10);
        }
    }
    for (auto const& [k, v] : settings)
        env[k] = v;
    std::vector<std::string> words;
    std::istringstream ws(exec);
    for (std::string w; ws >> w;) {
        std::smatch m;
        if (std::regex_match(w, m, std::regex(R"(\$\{(\w+)\})"))) {
            words.push_back(env[m[1]]);
        } else if (std::regex_match(w, m, std::regex(R"(\$(\w+))"))) {
            std::istringstream vs(env[m[1]]);
            for (std::string v; vs >> v;)
                words.push_back(v);
        } else {
            words.push_back(w);
        }
    }
    // The unit names the packaged tool; the test runs the built one.
    EXPECT_FALSE(words.empty()) << unitPath;
    if (!words.empty()) {
        EXPECT_EQ(words[0], "/usr/bin/pcie-inventory");
        words[0] = PCIE_INVENTORY_TOOL;
    }
    return words;
}

// The socket a service manager listens on for sd_notify.
class NotifySocket {
public:
    explicit NotifySocket(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        timeval tv{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NotifySocket() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    std::string const& path() const { return path_; }
    // Waits for a datagram holding text; every datagram read is kept.
    bool waitFor(std::string const& text, std::chrono::milliseconds within = 20s) {
        return waitUntil(
            [&] {
                char buf[4096];
                auto const n = ::recv(fd_, buf, sizeof buf, 0);
                if (n > 0)
                    got_.emplace_back(buf, static_cast<std::size_t>(n));
                for (auto& g : got_)
                    if (g.find(text) != std::string::npos) {
                        g.clear();
                        return true;
                    }
                return false;
            },
            within);
    }

private:
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> got_;
};

// A process with its stdout on a descriptor of the test's choosing and its
// stderr in a file, and NOTIFY_SOCKET set.
class Service {
public:
    Service(std::vector<std::string> args, int stdoutFd, std::string const& errPath,
            std::string const& notifySocket)
        : errPath_(errPath) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("NOTIFY_SOCKET=", 0) != 0 &&
                std::string(*e).rfind("JOURNAL_STREAM=", 0) != 0)
                envStore.emplace_back(*e);
        envStore.push_back("NOTIFY_SOCKET=" + notifySocket);
        std::vector<char*> envp;
        for (auto& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int const errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(errFd);
    }
    ~Service() {
        if (status_ == kRunning) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::string log() const { return slurp(errPath_); }
    // Whether a log line matches pattern (the part after the time and level).
    bool logged(std::string const& level, std::string const& pattern) const {
        std::regex const line(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )" + level +
                              " (publish|mirror|relay): " + pattern);
        return std::regex_search(log(), line);
    }
    bool waitLogged(std::string const& level, std::string const& pattern) const {
        return waitUntil([&] { return logged(level, pattern); });
    }
    // Signals, then waits for the exit; the status and how long it took.
    std::pair<int, std::chrono::milliseconds> stop(int signal) {
        auto const start = Clock::now();
        ::kill(pid_, signal);
        waitUntil(
            [&] {
                int w = 0;
                if (::waitpid(pid_, &w, WNOHANG) != pid_)
                    return false;
                status_ = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
                return true;
            },
            10s);
        return {status_,
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
    }

private:
    static constexpr int kRunning = -1000;
    std::string errPath_;
    pid_t pid_ = -1;
    int status_ = kRunning;
};

// The port of a "metrics on http://HOST:PORT/metrics" line.
int metricsPort(Service const& s) {
    std::smatch m;
    std::string const log = s.log();
    if (!std::regex_search(log, m, std::regex(R"(metrics on http://[^ ]*:(\d+)/metrics)")))
        return 0;
    return std::stoi(m[1]);
}

double scrape(int port, std::string const& series) {
    auto const r = test_http::get(port);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(test_http::promtoolProblems(r.body), "");
    return test_http::sample(r.body, series);
}

bool waitSample(int port, std::string const& series, double value) {
    return waitUntil([&] { return test_http::sample(test_http::get(port).body, series) == value; });
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pcie-inventory-service-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        devNull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    void TearDown() override {
        ::close(devNull_);
        std::filesystem::remove_all(dir_);
    }
    std::string unit(char const* name) const {
        return std::string(PCIE_INVENTORY_SOURCE) + "/packaging/systemd/" + name;
    }

    std::string dir_;
    int devNull_ = -1;
};

// Writes text, then gives the file back the size and modification time it
// had, so that only SIGHUP can tell the publisher.
void editKeepingStamp(std::string const& path, std::string const& from, std::string const& to) {
    ASSERT_EQ(from.size(), to.size());
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string text = slurp(path);
    auto const at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(ServiceTest, PublishAndMirrorAsTheirUnitsRunThem) {
    std::string const inventory = dir_ + "/inventory.json";
    std::filesystem::copy_file(INVPCIESWITCH_EXAMPLE, inventory);
    std::string const socket = dir_ + "/inventory.sock";
    NotifySocket notify(dir_ + "/notify");

    // Listening, and ready.
    Service publisher(
        execStart(
            unit("pcie-inventory-publish.service"),
            {{"INVENTORY", inventory}, {"LISTEN", "unix:" + socket}, {"METRICS", "127.0.0.1:0"}}),
        devNull_, dir_ + "/publish.log", notify.path());
    ASSERT_TRUE(notify.waitFor("READY=1")) << publisher.log();
    EXPECT_TRUE(publisher.logged("info", "listening on unix:" + socket)) << publisher.log();
    int const publisherMetrics = metricsPort(publisher);
    ASSERT_GT(publisherMetrics, 0) << publisher.log();
    EXPECT_EQ(scrape(publisherMetrics, "pcie_inventory_served_version"), 1);
    EXPECT_EQ(scrape(publisherMetrics, "pcie_inventory_connections_accepted_total"), 0);

    // The mirror's stdout (its --watch lines) is a pipe that the test reads
    // until, before the publisher stops, it fills it and reads no more.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        char buf[4096];
        while (reading) {
            pollfd p{pipeFds[0], POLLIN, 0};
            if (::poll(&p, 1, 20) > 0 && ::read(pipeFds[0], buf, sizeof buf) <= 0)
                break;
        }
    });
    std::string const state = dir_ + "/state.json";
    Service mirror(execStart(unit("pcie-inventory-mirror.service"), {{"CONNECT", "unix:" + socket},
                                                                     {"STATE", state},
                                                                     {"METRICS", "127.0.0.1:0"},
                                                                     {"OPTIONS", "--watch"}}),
                   pipeFds[1], dir_ + "/mirror.log", notify.path());

    // Connected and in sync: both say so, the mirror is ready, and the
    // state file holds the inventory.
    ASSERT_TRUE(notify.waitFor("READY=1")) << mirror.log() << publisher.log();
    EXPECT_TRUE(mirror.waitLogged("info", "connected to unix:" + socket)) << mirror.log();
    EXPECT_TRUE(mirror.waitLogged("info", "in sync with unix:" + socket)) << mirror.log();
    EXPECT_TRUE(publisher.waitLogged(
        "info", "mirror 'pcie-inventory mirror' \\(uid \\d+ pid \\d+\\) connected"))
        << publisher.log();
    EXPECT_TRUE(publisher.waitLogged(
        "info", "mirror 'pcie-inventory mirror' \\(uid \\d+ pid \\d+\\) in sync"))
        << publisher.log();
    int const mirrorMetrics = metricsPort(mirror);
    ASSERT_GT(mirrorMetrics, 0) << mirror.log();
    EXPECT_TRUE(waitSample(mirrorMetrics, "pcie_inventory_in_sync", 1));
    EXPECT_EQ(scrape(mirrorMetrics, "pcie_inventory_resyncs_total"), 1);
    EXPECT_TRUE(waitUntil(
        [&] { return scrape(mirrorMetrics, "pcie_inventory_records_received_total") > 10; }));
    EXPECT_TRUE(waitSample(publisherMetrics, "pcie_inventory_connections{state=\"in_sync\"}", 1));
    EXPECT_EQ(scrape(publisherMetrics, "pcie_inventory_connections_accepted_total"), 1);
    EXPECT_GT(scrape(publisherMetrics, "pcie_inventory_sent_bytes_total"), 100);
    EXPECT_TRUE(waitUntil([&] { return slurp(state).find("PX-48") != std::string::npos; }));

    // An edit that keeps size and time is seen on SIGHUP alone.
    editKeepingStamp(inventory, "PX-48", "PX-49");
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(scrape(publisherMetrics, "pcie_inventory_served_version"), 1)
        << "the edit was seen without SIGHUP";
    ::kill(publisher.pid(), SIGHUP);
    EXPECT_TRUE(notify.waitFor("RELOADING=1"));
    EXPECT_TRUE(publisher.waitLogged("info", ".*inventory.json: reloaded \\(version 2: 1 set"))
        << publisher.log();
    EXPECT_TRUE(waitSample(publisherMetrics, "pcie_inventory_served_version", 2));
    EXPECT_EQ(scrape(publisherMetrics, "pcie_inventory_reloads_total{result=\"ok\"}"), 1);
    EXPECT_TRUE(waitUntil([&] { return slurp(state).find("PX-49") != std::string::npos; }));

    // A version that does not load is refused, naming the file and the reason.
    { std::ofstream(inventory, std::ios::trunc) << "[{\"broken\": "; }
    ::kill(publisher.pid(), SIGHUP);
    EXPECT_TRUE(publisher.waitLogged(
        "warning", ".*inventory.json: .*still serving the version before \\(2\\)"))
        << publisher.log();
    EXPECT_TRUE(
        waitSample(publisherMetrics, "pcie_inventory_reloads_total{result=\"refused\"}", 1));

    // The file gone: said once, and the tree stays served.
    std::filesystem::remove(inventory);
    EXPECT_TRUE(publisher.waitLogged(
        "warning", ".*inventory.json: No such file or directory; still serving the version before"))
        << publisher.log();

    // Nobody reads the mirror's stdout from now on: the pipe is filled through
    // a description of its own, so that the mirror's stays blocking.
    reading = false;
    reader.join();
    {
        int const filler =
            ::open(("/proc/self/fd/" + std::to_string(pipeFds[1])).c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(filler, 0);
        std::string const block(4096, 'x');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        ::close(filler);
        ::close(pipeFds[1]);
    }

    // The publisher stopped: at once, exit 0; the mirror loses it and says so
    // (and its watch line of the loss waits for a reader that never comes).
    auto const [publisherStatus, publisherTook] = publisher.stop(SIGTERM);
    EXPECT_EQ(publisherStatus, 0) << publisher.log();
    EXPECT_LT(publisherTook, 1000ms);
    EXPECT_TRUE(publisher.logged("info", "stopping")) << publisher.log();
    EXPECT_TRUE(mirror.waitLogged("warning", "lost unix:" + socket)) << mirror.log();
    EXPECT_TRUE(waitSample(mirrorMetrics, "pcie_inventory_in_sync", 0));
    EXPECT_GE(scrape(mirrorMetrics, "pcie_inventory_connections_lost_total{reason=\"closed\"}"), 1);

    // Nobody reads the mirror's stdout; SIGTERM still ends it at once, with 0.
    auto const [mirrorStatus, mirrorTook] = mirror.stop(SIGTERM);
    EXPECT_EQ(mirrorStatus, 0) << mirror.log();
    EXPECT_LT(mirrorTook, 1000ms);
    EXPECT_TRUE(mirror.logged("info", "stopping")) << mirror.log();
    ::close(pipeFds[0]);

    // Every line of both logs is one event with its time and level.
    for (Service const* s : {&publisher, &mirror}) {
        std::istringstream lines(s->log());
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(std::regex_match(
                line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (info|warning|error) )"
                                 R"((publish|mirror): .+)")))
                << line;
    }
}

// A relay between them, as its unit runs it: ready once listening, in sync
// with the publisher, its mirror counted in sync, its upstream's state in
// pcie_inventory_in_sync; the publisher gone, it keeps its mirror and says
// so; SIGTERM ends it at once with 0.
TEST_F(ServiceTest, ARelayAsItsUnitRunsIt) {
    std::string const inventory = dir_ + "/inventory.json";
    std::filesystem::copy_file(INVPCIESWITCH_EXAMPLE, inventory);
    std::string const upstream = dir_ + "/inventory.sock";
    std::string const relayed = dir_ + "/relayed.sock";
    NotifySocket notify(dir_ + "/notify");
    Service publisher(
        execStart(
            unit("pcie-inventory-publish.service"),
            {{"INVENTORY", inventory}, {"LISTEN", "unix:" + upstream}, {"METRICS", "127.0.0.1:0"}}),
        devNull_, dir_ + "/publish.log", notify.path());
    ASSERT_TRUE(notify.waitFor("READY=1")) << publisher.log();
    Service relay(execStart(unit("pcie-inventory-relay.service"), {{"CONNECT", "unix:" + upstream},
                                                                   {"LISTEN", "unix:" + relayed},
                                                                   {"METRICS", "127.0.0.1:0"}}),
                  devNull_, dir_ + "/relay.log", notify.path());
    ASSERT_TRUE(notify.waitFor("READY=1")) << relay.log();
    EXPECT_TRUE(relay.waitLogged("info", "in sync with unix:" + upstream + ", version 1"))
        << relay.log();
    int const metrics = metricsPort(relay);
    ASSERT_GT(metrics, 0) << relay.log();
    EXPECT_TRUE(waitSample(metrics, "pcie_inventory_in_sync", 1));
    EXPECT_TRUE(waitSample(metrics, "pcie_inventory_served_version", 1));

    std::string const state = dir_ + "/state.json";
    Service mirror(
        execStart(unit("pcie-inventory-mirror.service"),
                  {{"CONNECT", "unix:" + relayed}, {"STATE", state}, {"METRICS", "127.0.0.1:0"}}),
        devNull_, dir_ + "/mirror.log", notify.path());
    EXPECT_TRUE(mirror.waitLogged("info", "in sync with unix:" + relayed)) << mirror.log();
    EXPECT_TRUE(waitSample(metrics, "pcie_inventory_connections{state=\"in_sync\"}", 1));
    EXPECT_EQ(scrape(metrics, "pcie_inventory_connections_accepted_total"), 1);

    auto const [publisherStatus, publisherTook] = publisher.stop(SIGTERM);
    EXPECT_EQ(publisherStatus, 0) << publisher.log();
    EXPECT_TRUE(relay.waitLogged("warning", "lost unix:" + upstream + ".*serving what it holds"))
        << relay.log();
    EXPECT_TRUE(waitSample(metrics, "pcie_inventory_in_sync", 0));
    EXPECT_GE(scrape(metrics, "pcie_inventory_connections_lost_total{reason=\"closed\"}"), 1);
    EXPECT_EQ(scrape(metrics, "pcie_inventory_connections{state=\"in_sync\"}"), 1)
        << "the relay keeps its mirror";

    auto const [relayStatus, relayTook] = relay.stop(SIGTERM);
    EXPECT_EQ(relayStatus, 0) << relay.log();
    EXPECT_LT(relayTook, 1000ms);
    EXPECT_TRUE(relay.logged("info", "stopping")) << relay.log();
    EXPECT_TRUE(mirror.waitLogged("warning", "lost unix:" + relayed)) << mirror.log();
}

// Under systemd (JOURNAL_STREAM naming stderr) the lines carry journald's
// priorities instead of the time.
TEST_F(ServiceTest, UnderTheJournalLinesCarryPriorities) {
    std::string const err = dir_ + "/err";
    tool_test::SpawnedTool t(
        {"publish", dir_ + "/missing.json", "--listen", "unix:" + dir_ + "/s"},
        {"sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr) exec \"$0\" \"$@\""});
    auto const r = t.result();
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(std::regex_search(
        r.err,
        std::regex(R"(^<3>publish: cannot read '.*missing.json': No such file or directory\n)")))
        << r.err;
}

}  // namespace
