// No state file a mirror writes is anything but a version the publisher
// served: an inventory and 20 edits (changes, removals, additions of up to
// 200 switches each) through a connection throttled to small reads, cut in
// the middle of resyncs; every copy of the state file (watched with inotify,
// each one kept) equals `show --json` of one version, and the versions only
// go forward.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "StateCopies.h"
#include "ToolRun.h"
#include "support/GeneratedInventory.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using tool_test::runTool;
using tool_test::slurp;
using tool_test::SpawnedTool;
using Clock = std::chrono::steady_clock;
using tool_test::Copies;

// The condition is tried before the clock, so one that already holds succeeds without a sleep, and
// one that comes true during the last sleep still counts.
bool waitUntil(std::function<bool()> const& done, std::chrono::milliseconds within) {
    auto const end = Clock::now() + within;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Gives a listening or a connected socket, or -1 with nothing left open. The caller owns the
// descriptor.
int unixSocket(std::string const& path, bool listen) {
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    int const rc = listen ? ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)
                          : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // listen is tried only after a successful bind, and not at all for a connecting socket.
    if (rc != 0 || (listen && ::listen(fd, 8) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Between the mirror and the publisher: what the publisher sends goes on in
// pieces of a few dozen bytes with pauses, so that the mirror reads records
// in many small reads; cut() ends the connection in hand, and the next one
// is cut after `cutAfter` bytes (in the middle of its resync).
class Throttle {
public:
    // The socket is listening before the thread starts, so a mirror may dial as soon as the
    // constructor returns; its connection waits in the backlog until run() accepts it.
    Throttle(std::string listenPath, std::string publisherPath)
        : publisher_(std::move(publisherPath)), listen_(unixSocket(listenPath, true)) {
        thread_ = std::thread([this] { run(); });
    }
    // The thread is joined before the listening socket is closed, because run() polls that
    // descriptor until it sees stop_.
    ~Throttle() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    bool listening() const noexcept { return listen_ >= 0; }
    // The limit is stored before the flag. The other way round, run() could drop the connection
    // and take up the next one before its limit was there.
    void cut(std::uint64_t nextAfter) {
        cutAfter_ = nextAfter;
        cutNow_ = true;
    }
    int connections() const noexcept { return connections_; }

private:
    // Serves one connection at a time; a further one waits in the backlog. The fixed seed gives
    // the same sequence of random numbers in each run.
    void run() {
        std::mt19937 rng(3);
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            // The timeout lets the loop look at stop_ again even when nobody dials.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int const m = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            int const s = unixSocket(publisher_, false);
            // If either side is missing, both are dropped and the attempt isn't counted. Closing
            // -1 merely fails.
            if (m < 0 || s < 0) {
                ::close(m);
                ::close(s);
                continue;
            }
            ++connections_;
            // Taking the limit also resets it, so it holds for one connection only and the one
            // after runs without a limit. Zero means no limit.
            std::uint64_t const limit = cutAfter_.exchange(0);
            std::uint64_t forwarded = 0;
            cutNow_ = false;
            char buf[4096];
            // The limit is looked at between pieces, so it can be passed by up to 60 bytes: at
            // 39999 of 40000 a piece of 61 still goes out, making 40060.
            while (!stop_ && !cutNow_ && (limit == 0 || forwarded < limit)) {
                pollfd fds[2] = {{s, POLLIN, 0}, {m, POLLIN, 0}};
                if (::poll(fds, 2, 20) < 0)
                    break;
                // A hang-up sets revents too; the read then returns 0 and ends the connection.
                // Bytes in this direction don't count towards the limit.
                if (fds[1].revents) {  // the mirror's bytes go on whole
                    ssize_t const n = ::read(m, buf, sizeof buf);
                    if (n <= 0 || ::send(s, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                        break;
                }
                if (fds[0].revents) {
                    // Between 1 and 61 bytes, so the ends of the pieces fall anywhere in a record.
                    std::size_t const piece = 1 + rng() % 61;
                    ssize_t const n = ::read(s, buf, piece);
                    if (n <= 0 || ::send(m, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                        break;
                    forwarded += static_cast<std::uint64_t>(n);
                    if (rng() % 8 == 0)
                        std::this_thread::sleep_for(50us);
                }
            }
            ::close(m);
            ::close(s);
        }
    }

    std::string publisher_;
    int listen_;
    // The test's thread sets these flags while run() reads them, hence the atomics.
    std::atomic<bool> stop_{false};
    std::atomic<bool> cutNow_{false};
    std::atomic<std::uint64_t> cutAfter_{0};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// An edit of the inventory: up to 200 switches changed, removed and added.
void edit(json& doc, std::mt19937& rng, int round) {
    json& switches = doc["pcieSwitch"];
    // From 1 to 200 draws. The same switch may be drawn twice, which flips managed back, but its
    // description still names the round.
    int const changes = 1 + static_cast<int>(rng() % 200);
    for (int i = 0; i < changes && !switches.empty(); ++i) {
        json& sw = switches[rng() % switches.size()];
        sw["managed"] = !sw.value("managed", false);
        sw["description"] = "round " + std::to_string(round);
    }
    // From 0 to 199, but the last switch stays, so the next round has something to change and the
    // modulo never divides by zero.
    int const removals = static_cast<int>(rng() % 200);
    for (int i = 0; i < removals && switches.size() > 1; ++i)
        switches.erase(switches.begin() + static_cast<long>(rng() % switches.size()));
    int const additions = static_cast<int>(rng() % 200);
    json const model = testing_support::generatedInventory({1, 3, 3, 3, 3})["pcieSwitch"][0];
    for (int i = 0; i < additions; ++i) {
        json sw = model;
        // Round and index together keep the added names apart, such as "r3-0" and "r4-0", though
        // all are copies of one model.
        sw["name"] = "r" + std::to_string(round) + "-" + std::to_string(i);
        switches.push_back(sw);
    }
}

TEST(Versions, EveryStateFileWrittenIsAServedVersionAndVersionsOnlyGoForward) {
    char tmpl[] = "/tmp/pcie-inventory-versions-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string const dir = tmpl;
    // Declared before the tools, the throttle and the watcher, and so destroyed after them: the
    // folder goes once they are done with it.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};
    std::string const file = dir + "/inventory.json";
    std::string const published = dir + "/publisher.sock";
    std::string const throttled = dir + "/throttled.sock";
    std::string const stateFolder = dir + "/state";
    std::filesystem::create_directory(stateFolder);

    std::mt19937 rng(19);
    json doc = testing_support::generatedInventory({300, 3, 3, 3, 3});
    auto write = [&] {
        // The stream is a temporary, closed at the end of this statement. The rename then puts a
        // complete file in place in one step, so the publisher can't load half an inventory.
        std::ofstream(file + ".new") << doc.dump(1);
        std::filesystem::rename(file + ".new", file);
        // What show prints for the file is the text the mirror's state file has to equal for this
        // version.
        auto r = runTool({"show", "--json", file});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    std::vector<std::string> versions{write()};

    SpawnedTool publisher({"publish", file, "--listen", "unix:" + published});
    // The throttle dials the publisher for each mirror it accepts, so the publisher's socket has
    // to exist first.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(published); }, 20s));
    Throttle throttle(throttled, published);
    ASSERT_TRUE(throttle.listening());
    // Watching starts before the mirror does, so its first state file is caught as well.
    Copies copies(stateFolder, "state.json");
    SpawnedTool mirror({"mirror", "--connect", "unix:" + throttled, "--state",
                        stateFolder + "/state.json", "--state-interval", "0"});
    // Exactly one copy is expected, as the inventory has not been edited yet.
    ASSERT_TRUE(waitUntil([&] { return copies.all().size() == 1; }, 30s)) << mirror.errSoFar();

    for (int round = 1; round <= 20; ++round) {
        edit(doc, rng, round);
        versions.push_back(write());
        // Counts the reloads reported so far and waits for this round's. Without the wait, the
        // next edit could replace the file before the publisher had read this one.
        ASSERT_TRUE(waitUntil(
            [&] {
                std::string const log = publisher.errSoFar();
                std::size_t n = 0;
                for (std::size_t at = log.find("reloaded"); at != std::string::npos;
                     at = log.find("reloaded", at + 1))
                    ++n;
                return n >= static_cast<std::size_t>(round);
            },
            20s))
            << publisher.errSoFar();
        // Now and then the connection is cut, and its resync cut halfway.
        if (round % 7 == 3)
            throttle.cut(40000 + rng() % 40000);
    }
    // The mirror may skip versions on the way, but it has to arrive at the last one.
    ASSERT_TRUE(
        waitUntil([&] { return slurp(stateFolder + "/state.json") == versions.back(); }, 60s))
        << "the mirror ends at the last version";
    // The copies are gathered apart from the file itself and may lag a little behind it.
    ASSERT_TRUE(waitUntil([&] { return copies.all().back() == versions.back(); }, 5s));
    // Rounds 3, 10 and 17 cut. With the first connection, and two redials for each cut whose limit
    // is reached, that makes up to 1 + 3 * 2 = 7.
    EXPECT_GE(throttle.connections(), 5) << "cut connections were dialled again";

    std::vector<std::string> const seen = copies.all();
    std::size_t last = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        auto const at = std::find(versions.begin(), versions.end(), seen[i]);
        ASSERT_NE(at, versions.end()) << "copy " << i << " of " << seen.size() << " ("
                                      << seen[i].size() << " bytes) is no served version";
        auto const index = static_cast<std::size_t>(at - versions.begin());
        // An equal index is allowed, since a version may be written again, for instance after a
        // resync. Only a step back fails.
        EXPECT_GE(index, last) << "copy " << i << " goes back from version " << last + 1 << " to "
                               << index + 1;
        last = index;
    }
    EXPECT_GE(seen.size(), 5u) << "copies of several versions were seen";
    ::kill(mirror.pid(), SIGTERM);
    // SIGTERM is an orderly end for the mirror, so it has to exit with 0.
    EXPECT_EQ(mirror.result().status, 0);
}

}  // namespace
