// The protobuf baseline and the wire ceiling, on the 1 000-switch inventory of
// PeerInventory.h.
//
// Benchmark names are <case>/<impl>; scripts/peer-ratios.py reads them (and
// scripts/bench-ratios.py pairs a case's "zel" row with its other rows).
//
// In memory:
//   treeEncode/switches=1000/protobuf: the live tree walked into one Inventory
//     message (on an arena, reset every iteration) and serialized into a held
//     buffer. Counter bytes: the message's size.
//   treeEncode/switches=1000/memcpy: memcpy of as many bytes, the rate baseline.
//   treeEncodeEveryAttribute/switches=1000/protobuf: the same encoding of the
//     tree with no attribute left at its default (peers::everyAttributeSet).
//   treeSerialize/switches=1000/protobuf: serializing the message alone.
//   treeDecode/switches=1000/protobuf: parsing the bytes and building a new
//     live tree from the message, as a mirror does (the tree is dropped with
//     timing paused).
//   changeEncode/managed/protobuf, changeEncode/slotKind/protobuf: one change of
//     a switch as a PcieSwitchDelta (the switch's name and the new value),
//     serialized into a held buffer. Counter bytes.
//
// Between two processes, over a Unix-domain stream socket (a socket pair; the
// mirror is this binary started afresh as a child, see PeerProcess.h). Times
// are wall-clock, measured by the publisher from its first step to the
// mirror's answer:
//   replication/fullResync/unix/protobuf: a new mirror per iteration; the
//     publisher walks its tree into a message and writes it delimited through a
//     64 KiB stream buffer; the mirror parses it and builds its tree through
//     the typed mutators, then answers with its entity count (the time stops
//     there) and its memory.
//     Counters: bytes, entities, mirror_rss_kb (VmRSS holding the tree, the
//     message dropped), mirror_peak_kb (VmHWM), publisher_rss_kb (VmRSS of this
//     process holding its tree).
//   replication/changesPerSecond/unix/protobuf: one mirror, synced first; each
//     iteration is kChanges changes: switch k % 1000 flips `managed` (typed
//     mutator), the delta is written through the 64 KiB stream buffer; a delta
//     without a name closes the batch, and the mirror answers once it has
//     applied every change. items_per_second is changes per second; counter
//     bytes_per_change.
//   replication/changesPerSecond/unix/wire: the wire ceiling. The bytes of one
//     such batch, encoded before timing, written in 64 KiB writes to a child
//     that reads and counts them. items_per_second is changes per second at
//     that byte rate; bytes_per_second the socket's rate, which with another
//     encoding's bytes_per_change gives that encoding's ceiling.
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>

#include <cstring>
#include <string>
#include <vector>

#include "PeerBench.h"
#include "PeerInventory.h"
#include "PeerProcess.h"
#include "ProtoChange.h"
#include "ProtoStream.h"
#include "ProtoTree.h"

namespace {

namespace pb = google::protobuf;
using peers::Report;

constexpr int kChanges = 100000;

// The publisher's tree, built on first use and kept until the process ends.
Inventory::PcieSwitchDir& tree() {
    static auto* const dir =
        new Zel::Ptr<Inventory::PcieSwitchDir>(peers::generatedTree(peers::kInventoryShape));
    return **dir;
}

// The same shape with no attribute left at its default (peers::everyAttributeSet).
Inventory::PcieSwitchDir& fullTree() {
    static auto* const dir = [] {
        auto* d =
            new Zel::Ptr<Inventory::PcieSwitchDir>(peers::generatedTree(peers::kInventoryShape));
        peers::everyAttributeSet(**d);
        return d;
    }();
    return **dir;
}

std::vector<Zel::Ptr<Inventory::PcieSwitch>> switchesOf(Inventory::PcieSwitchDir& dir) {
    std::vector<Zel::Ptr<Inventory::PcieSwitch>> v;
    for (auto it = dir.pcieSwitchIterator(); it; ++it)
        v.emplace_back(&*it);
    return v;
}

invpeers::Inventory* treeMessage(Inventory::PcieSwitchDir const& dir, pb::Arena& arena) {
    auto* msg = pb::Arena::CreateMessage<invpeers::Inventory>(&arena);
    peers::toProto(dir, msg->add_pcie_switch_dir());
    return msg;
}

std::size_t serializeInto(pb::MessageLite const& msg, std::string& out) {
    std::size_t const n = msg.ByteSizeLong();
    out.resize(n);
    msg.SerializeWithCachedSizesToArray(reinterpret_cast<pb::uint8*>(out.data()));
    return n;
}

std::string const& treeBytes() {
    static std::string const bytes = [] {
        pb::Arena arena;
        std::string out;
        serializeInto(*treeMessage(tree(), arena), out);
        return out;
    }();
    return bytes;
}

void reportBytes(benchmark::State& state, std::size_t bytes) {
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// ---- in memory

void treeEncodeProtobuf(benchmark::State& state, Inventory::PcieSwitchDir const& dir) {
    pb::Arena arena;
    std::string out;
    std::size_t bytes = 0;
    std::size_t first = 0;
    for (auto _ : state) {
        bytes = serializeInto(*treeMessage(dir, arena), out);
        benchmark::DoNotOptimize(out.data());
        arena.Reset();
        // Map entries (unused ports) come in no fixed order; the size is fixed.
        if (first == 0)
            first = bytes;
        else if (bytes != first)
            state.SkipWithError("the encoding changed size between runs");
    }
    reportBytes(state, bytes);
    state.counters["entities"] = static_cast<double>(peers::entityCount(dir));
}

void treeEncodeMemcpy(benchmark::State& state) {
    std::string const& src = treeBytes();
    std::string dst(src.size(), '\0');
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    reportBytes(state, src.size());
    if (dst != src)
        state.SkipWithError("memcpy did not copy");
}

void treeSerializeProtobuf(benchmark::State& state) {
    pb::Arena arena;
    invpeers::Inventory const* msg = treeMessage(tree(), arena);
    std::string out;
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = serializeInto(*msg, out);
        benchmark::DoNotOptimize(out.data());
    }
    reportBytes(state, bytes);
}

void treeDecodeProtobuf(benchmark::State& state) {
    std::string const& bytes = treeBytes();
    std::size_t const entities = peers::entityCount(tree());
    std::size_t built = 0;
    for (auto _ : state) {
        pb::Arena arena;
        auto* msg = pb::Arena::CreateMessage<invpeers::Inventory>(&arena);
        if (!msg->ParseFromString(bytes)) {
            state.SkipWithError("the tree's bytes do not parse");
            break;
        }
        Zel::Ptr<Inventory::PcieSwitchDir> dir = peers::fromProto(msg->pcie_switch_dir(0));
        built = peers::entityCount(*dir);
        state.PauseTiming();
        dir = nullptr;
        state.ResumeTiming();
    }
    reportBytes(state, bytes.size());
    if (built != entities)
        state.SkipWithError("the decoded tree lacks entities");
}

void changeEncode(benchmark::State& state, bool slotKind) {
    peers::protobufChangeEncode(state, *tree().pcieSwitchIteratorConst(), slotKind);
}

// ---- two processes

// Walks the tree into a message and writes it delimited; the bytes written.
std::size_t sendTree(int fd, Inventory::PcieSwitchDir const& dir) {
    pb::Arena arena;
    invpeers::Inventory const* msg = treeMessage(dir, arena);
    pb::io::FileOutputStream out(fd, static_cast<int>(peers::kBatchBytes));
    std::size_t bytes = 0;
    {
        pb::io::CodedOutputStream coded(&out);
        peers::writeDelimited(*msg, coded);
        bytes = static_cast<std::size_t>(coded.ByteCount());
    }
    if (!out.Flush())
        throw peers::PeerError("writing the tree failed");
    return bytes;
}

void fullResyncProtobuf(benchmark::State& state) {
    Inventory::PcieSwitchDir const& dir = tree();
    std::size_t const entities = peers::entityCount(dir);
    std::size_t const managed = peers::managedCount(dir);
    std::size_t bytes = 0;
    Report mirror;
    for (auto _ : state) {
        peers::Peer peer = peers::spawnPeer({"protobuf-mirror"});
        peers::receiveReport(peer.fd());  // started and ready
        std::uint64_t const t0 = peers::nowNs();
        bytes = sendTree(peer.fd(), dir);
        Report const synced = peers::receiveReport(peer.fd());
        state.SetIterationTime(static_cast<double>(peers::nowNs() - t0) * 1e-9);
        if (synced.count != entities || synced.check != managed) {
            state.SkipWithError("the mirror's tree differs from the publisher's");
            break;
        }
        mirror = peers::receiveReport(peer.fd());
    }
    reportBytes(state, bytes);
    state.counters["entities"] = static_cast<double>(entities);
    state.counters["mirror_rss_kb"] = static_cast<double>(mirror.rssKb);
    state.counters["mirror_peak_kb"] = static_cast<double>(mirror.peakKb);
    state.counters["publisher_rss_kb"] = static_cast<double>(peers::statusKb("VmRSS"));
}

void changesProtobuf(benchmark::State& state) {
    Inventory::PcieSwitchDir& dir = tree();
    std::vector<Zel::Ptr<Inventory::PcieSwitch>> const switches = switchesOf(dir);
    peers::Peer peer = peers::spawnPeer({"protobuf-mirror"});
    peers::receiveReport(peer.fd());
    sendTree(peer.fd(), dir);
    peers::receiveReport(peer.fd());  // synced
    peers::receiveReport(peer.fd());  // its memory

    pb::io::FileOutputStream out(peer.fd(), static_cast<int>(peers::kBatchBytes));
    invpeers::PcieSwitchDelta delta;
    std::size_t next = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        std::uint64_t const t0 = peers::nowNs();
        {
            pb::io::CodedOutputStream coded(&out);
            for (int i = 0; i < kChanges; ++i) {
                Inventory::PcieSwitch& sw = *switches[next++ % switches.size()];
                sw.managedIs(!sw.managed());
                delta.Clear();
                delta.set_name(sw.name().str());
                delta.set_managed(sw.managed());
                peers::writeDelimited(delta, coded);
            }
            delta.Clear();
            peers::writeDelimited(delta, coded);
            bytes += coded.ByteCount();
        }
        if (!out.Flush()) {
            state.SkipWithError("writing the changes failed");
            break;
        }
        Report const r = peers::receiveReport(peer.fd());
        state.SetIterationTime(static_cast<double>(peers::nowNs() - t0) * 1e-9);
        if (r.count != static_cast<std::uint64_t>(kChanges) ||
            r.check != peers::managedCount(dir)) {
            state.SkipWithError("the mirror did not apply every change");
            break;
        }
    }
    std::int64_t const changes = state.iterations() * kChanges;
    state.SetItemsProcessed(changes);
    state.SetBytesProcessed(bytes);
    state.counters["bytes_per_change"] =
        changes > 0 ? static_cast<double>(bytes) / static_cast<double>(changes) : 0.0;
}

// The bytes of one batch of the change workload, as changesProtobuf writes them.
std::string changeBatchBytes() {
    std::vector<Zel::Ptr<Inventory::PcieSwitch>> const switches = switchesOf(tree());
    std::string bytes;
    pb::io::StringOutputStream sink(&bytes);
    pb::io::CodedOutputStream coded(&sink);
    invpeers::PcieSwitchDelta delta;
    for (int i = 0; i < kChanges; ++i) {
        Inventory::PcieSwitch const& sw = *switches[static_cast<std::size_t>(i) % switches.size()];
        delta.Clear();
        delta.set_name(sw.name().str());
        delta.set_managed(!sw.managed());
        peers::writeDelimited(delta, coded);
    }
    delta.Clear();
    peers::writeDelimited(delta, coded);
    coded.Trim();
    return bytes;
}

void changesWire(benchmark::State& state) {
    std::string const bytes = changeBatchBytes();
    peers::Peer peer = peers::spawnPeer({"sink"});
    peers::receiveReport(peer.fd());
    for (auto _ : state) {
        std::uint64_t const t0 = peers::nowNs();
        std::uint64_t const size = bytes.size();
        peers::writeAll(peer.fd(), &size, sizeof size);
        peers::writeBatched(peer.fd(), bytes.data(), bytes.size());
        Report const r = peers::receiveReport(peer.fd());
        state.SetIterationTime(static_cast<double>(peers::nowNs() - t0) * 1e-9);
        if (r.count != size) {
            state.SkipWithError("the sink did not receive every byte");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kChanges);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
    state.counters["bytes_per_change"] = static_cast<double>(bytes.size()) / kChanges;
}

// ---- the peers

// Reads a tree, answers with its entity count and then with its memory, then
// applies batches of changes, answering after each.
int protobufMirror(int fd, std::vector<std::string> const&) {
    std::int64_t const base = peers::statusKb("VmRSS");
    peers::sendReport(fd, peers::memoryReport(base));
    pb::io::FileInputStream in(fd, static_cast<int>(peers::kBatchBytes));
    Zel::Ptr<Inventory::PcieSwitchDir> dir;
    {
        pb::Arena arena;
        auto* msg = pb::Arena::CreateMessage<invpeers::Inventory>(&arena);
        pb::io::CodedInputStream coded(&in);
        if (!peers::readDelimited(coded, msg, peers::kMaxTreeBytes))
            return 0;
        if (msg->pcie_switch_dir_size() != 1)
            throw peers::ProtoError("the tree has no switch directory");
        dir = peers::fromProto(msg->pcie_switch_dir(0));
    }
    Report synced;
    synced.count = peers::entityCount(*dir);
    synced.check = peers::managedCount(*dir);
    peers::sendReport(fd, synced);
    peers::sendReport(fd, peers::memoryReport(base));

    invpeers::PcieSwitchDelta delta;
    for (;;) {
        // A coded stream per batch: its byte count stays far below its limit.
        pb::io::CodedInputStream coded(&in);
        std::uint64_t applied = 0;
        for (;;) {
            if (!peers::readDelimited(coded, &delta, peers::kMaxDeltaBytes)) {
                if (applied != 0)
                    throw peers::ProtoError("the stream ended inside a batch");
                return 0;
            }
            if (delta.name().empty())
                break;
            peers::applyDelta(*dir, delta);
            ++applied;
        }
        Report done;
        done.count = applied;
        done.check = peers::managedCount(*dir);
        peers::sendReport(fd, done);
    }
}

// Reads batches (a 64-bit size, then that many bytes) and answers each with
// the count of bytes it read.
int sink(int fd, std::vector<std::string> const&) {
    peers::sendReport(fd, Report{});
    std::vector<char> buf(peers::kBatchBytes);
    for (;;) {
        std::uint64_t size = 0;
        if (!peers::readAll(fd, &size, sizeof size))
            return 0;
        Report r;
        while (r.count < size) {
            ssize_t const n =
                ::read(fd, buf.data(), std::min<std::uint64_t>(buf.size(), size - r.count));
            if (n <= 0)
                throw peers::PeerError("the batch ended early");
            r.count += static_cast<std::uint64_t>(n);
        }
        peers::sendReport(fd, r);
    }
}

void addCases() {
    using benchmark::kMillisecond;
    auto const add = peers::addCase;
    add(
        "treeEncode/switches=1000/protobuf",
        +[](benchmark::State& s) { treeEncodeProtobuf(s, tree()); })
        ->Unit(kMillisecond);
    add(
        "treeEncodeEveryAttribute/switches=1000/protobuf",
        +[](benchmark::State& s) { treeEncodeProtobuf(s, fullTree()); })
        ->Unit(kMillisecond);
    add("treeEncode/switches=1000/memcpy", treeEncodeMemcpy)->Unit(kMillisecond);
    add("treeSerialize/switches=1000/protobuf", treeSerializeProtobuf)->Unit(kMillisecond);
    add("treeDecode/switches=1000/protobuf", treeDecodeProtobuf)->Unit(kMillisecond);
    add(
        "changeEncode/managed/protobuf", +[](benchmark::State& s) { changeEncode(s, false); });
    add(
        "changeEncode/slotKind/protobuf", +[](benchmark::State& s) { changeEncode(s, true); });
    add("replication/fullResync/unix/protobuf", fullResyncProtobuf)
        ->UseManualTime()
        ->Unit(kMillisecond);
    add("replication/changesPerSecond/unix/protobuf", changesProtobuf)
        ->UseManualTime()
        ->Unit(kMillisecond);
    add("replication/changesPerSecond/unix/wire", changesWire)->UseManualTime()->Unit(kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    if (peers::isPeer(argc, argv))
        return peers::runPeer(argc, argv, {{"protobuf-mirror", protobufMirror}, {"sink", sink}});
    addCases();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
