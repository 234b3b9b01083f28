// The Cyclone DDS baseline, on the 1 000-switch inventory of PeerInventory.h:
// one keyed topic per entity kind, reliable, keep-last 1, transient-local, on a
// domain confined to loopback (DdsTree.h). The publisher is this process; each
// subscriber is this binary started afresh as a child (PeerProcess.h), so the
// samples cross the loopback interface between two processes.
//
//   replication/changesPerSecond/dds/cyclonedds: one subscriber of the switch
//     topic, which first receives every switch. Each iteration is kRounds
//     rounds over the 1 000 switches: the switch flips `managed` and takes the
//     round as its unit number (typed mutators), and its whole sample is
//     written. The time runs until the subscriber holds the last round's sample
//     of every switch. The domain batches writes (DdsTree.h), flushed after
//     each round. items_per_second is keyed writes per second; with
//     keep-last 1 a sample may be replaced before the subscriber takes it, and
//     counter delivered is the share of the writes it took.
//   replication/lateJoiner/dds/cyclonedds: every entity of the tree is written
//     once (8 001 instances); then per iteration a new subscriber creates its
//     domain, waits for the go, and times from creating its participant,
//     topics and readers until it has read the last sample of every instance.
//     Counters: instances, first_sample_ms (of the last iteration: when the
//     first sample arrived, discovery done), subscriber_rss_kb (VmRSS holding the samples in its
//     readers), subscriber_peak_kb (VmHWM), publisher_rss_kb (VmRSS of this
//     process: its tree and its writers' history).
#include <benchmark/benchmark.h>

#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "DdsTree.h"
#include "PeerBench.h"
#include "PeerInventory.h"
#include "PeerProcess.h"

namespace {

namespace ddsp = peers::dds;
using peers::Report;

constexpr int kRounds = 50;
// A subscriber that has not seen what it waits for by then gives up.
constexpr dds_duration_t kPatience = DDS_SECS(60);

// The publisher: its tree, a participant and writers, with every entity of the
// tree written once. Kept until the process ends.
struct Publisher {
    Publisher()
        : dir(peers::generatedTree(peers::kInventoryShape)),
          participant(ddsp::thisRun()),
          writers(participant),
          instances(writers.writeTree(*dir)) {}
    Zel::Ptr<Inventory::PcieSwitchDir> dir;
    ddsp::Participant participant;
    ddsp::Writers writers;
    std::size_t instances;
    std::uint16_t round = 0;
};

Publisher& publisher() {
    static auto* const p = new Publisher;
    return *p;
}

// A peer's role, this run, and the count it waits for.
std::vector<std::string> peerArgs(char const* role, std::size_t count) {
    std::vector<std::string> args{role};
    for (std::string& a : ddsp::arguments(ddsp::thisRun()))
        args.push_back(std::move(a));
    args.push_back(std::to_string(count));
    return args;
}

void changesDds(benchmark::State& state) {
    Publisher& pub = publisher();
    std::vector<Inventory::PcieSwitch*> switches;
    for (auto it = pub.dir->pcieSwitchIterator(); it; ++it)
        switches.push_back(&*it);
    std::string const owner = pub.dir->uriPath().str();
    peers::Peer sub = peers::spawnPeer(peerArgs("dds-subscriber", switches.size()));
    peers::receiveReport(sub.fd());  // it holds every switch

    std::uint64_t delivered = 0;
    for (auto _ : state) {
        auto const target = static_cast<std::uint16_t>(pub.round + kRounds);
        std::uint64_t const t0 = peers::nowNs();
        peers::writeAll(sub.fd(), &target, sizeof target);
        for (int r = 0; r < kRounds; ++r) {
            ++pub.round;
            for (Inventory::PcieSwitch* sw : switches) {
                sw->managedIs(!sw->managed());
                sw->uNumIs(pub.round);
                pub.writers.writeSwitch(*sw, owner);
            }
            pub.writers.flush();
        }
        Report const r = peers::receiveReport(sub.fd());
        state.SetIterationTime(static_cast<double>(peers::nowNs() - t0) * 1e-9);
        delivered += r.count;
    }
    std::int64_t const writes =
        state.iterations() * kRounds * static_cast<std::int64_t>(switches.size());
    state.SetItemsProcessed(writes);
    state.counters["delivered"] =
        writes > 0 ? static_cast<double>(delivered) / static_cast<double>(writes) : 0.0;
}

void lateJoinerDds(benchmark::State& state) {
    Publisher& pub = publisher();
    Report sub;
    for (auto _ : state) {
        peers::Peer peer = peers::spawnPeer(peerArgs("dds-late-joiner", pub.instances));
        peers::receiveReport(peer.fd());  // its domain is up
        char const go = 1;
        peers::writeAll(peer.fd(), &go, 1);
        sub = peers::receiveReport(peer.fd());
        state.SetIterationTime(static_cast<double>(sub.nanos) * 1e-9);
        if (sub.count != pub.instances) {
            state.SkipWithError("the late joiner read an instance more than once");
            break;
        }
    }
    state.counters["instances"] = static_cast<double>(pub.instances);
    state.counters["first_sample_ms"] = static_cast<double>(sub.check) * 1e-6;
    state.counters["subscriber_rss_kb"] = static_cast<double>(sub.rssKb);
    state.counters["subscriber_peak_kb"] = static_cast<double>(sub.peakKb);
    state.counters["publisher_rss_kb"] = static_cast<double>(peers::statusKb("VmRSS"));
}

// ---- the peers

// Holds every switch, reports, then for each target unit number it is sent,
// takes samples until every switch has reached it and reports how many it took.
int ddsSubscriber(int fd, std::vector<std::string> const& args) {
    ddsp::Participant p(ddsp::runOf(args));
    std::size_t const switches = std::stoul(args.at(2));
    dds_entity_t const reader = p.reader(p.topics().pcieSwitch);
    std::unordered_map<std::string, std::size_t> index;
    std::vector<char> reached(switches, 0);
    std::size_t count = 0;
    auto indexOf = [&](invpeers_PcieSwitch const& s) {
        auto const [it, added] = index.try_emplace(s.name, index.size());
        if (it->second >= switches)
            throw ddsp::DdsError(std::string("a switch more than expected: ") + s.name);
        return it->second;
    };
    ddsp::readUntil({reader}, ddsp::Consume::take, kPatience,
                    [&](void const* sample, dds_sample_info_t const&, std::size_t) {
                        indexOf(*static_cast<invpeers_PcieSwitch const*>(sample));
                        return index.size() == switches;
                    });
    peers::sendReport(fd, Report{});

    for (std::uint16_t target = 0; peers::readAll(fd, &target, sizeof target);) {
        std::fill(reached.begin(), reached.end(), 0);
        count = 0;
        Report r;
        ddsp::readUntil({reader}, ddsp::Consume::take, kPatience,
                        [&](void const* sample, dds_sample_info_t const&, std::size_t) {
                            auto const& s = *static_cast<invpeers_PcieSwitch const*>(sample);
                            ++r.count;
                            std::size_t const i = indexOf(s);
                            if (s.uNum == target && !reached[i]) {
                                reached[i] = 1;
                                ++count;
                            }
                            return count == switches;
                        });
        peers::sendReport(fd, r);
    }
    return 0;
}

// Joins late: reads until it holds every instance of every topic, and
// reports the time it took, the samples it read (one per instance unless one
// came twice), the time to the first sample (in check) and its memory holding
// the samples.
int ddsLateJoiner(int fd, std::vector<std::string> const& args) {
    ddsp::Run const run = ddsp::runOf(args);
    std::uint64_t const expected = std::stoull(args.at(2));
    ddsp::useDomain(run.domain);
    std::int64_t const base = peers::statusKb("VmRSS");
    peers::sendReport(fd, Report{});
    char go = 0;
    if (!peers::readAll(fd, &go, 1))
        return 0;

    std::uint64_t const t0 = peers::nowNs();
    ddsp::Participant p(run);
    std::vector<dds_entity_t> const readers = ddsp::readers(p);
    std::set<std::pair<std::size_t, dds_instance_handle_t>> instances;
    std::uint64_t received = 0;
    std::uint64_t first = 0;
    ddsp::readUntil(readers, ddsp::Consume::read, kPatience,
                    [&](void const*, dds_sample_info_t const& info, std::size_t reader) {
                        if (received++ == 0)
                            first = peers::nowNs() - t0;
                        instances.emplace(reader, info.instance_handle);
                        return instances.size() == expected;
                    });
    std::uint64_t const elapsed = peers::nowNs() - t0;

    Report r = peers::memoryReport(base);
    r.nanos = elapsed;
    r.count = received;
    r.check = first;
    peers::sendReport(fd, r);
    while (peers::readAll(fd, &go, 1)) {
    }
    return 0;
}

void addCases() {
    auto const add = peers::addCase;
    add("replication/changesPerSecond/dds/cyclonedds", changesDds)
        ->MinTime(2.0)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    add("replication/lateJoiner/dds/cyclonedds", lateJoinerDds)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    if (peers::isPeer(argc, argv)) {
        status = peers::runPeer(
            argc, argv, {{"dds-subscriber", ddsSubscriber}, {"dds-late-joiner", ddsLateJoiner}});
    } else {
        addCases();
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    dds_delete(DDS_CYCLONEDDS_HANDLE);
    return status;
}
