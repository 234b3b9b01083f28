// The protobuf side of the state-agent benchmarks (AgentBench.cpp), built where
// protobuf is installed, with the model's messages of bench/peers:
//
//   agentChange/<attr>/protobuf          one change of a switch as a
//                                        PcieSwitchDelta (the switch's name and
//                                        the new value), serialized into a held
//                                        buffer. Counter bytes.
//   agentResync/switches=1000/protobuf   the generated tree walked into one
//                                        Inventory message (on an arena, reset
//                                        each time) and serialized. Counter bytes.
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <string>

#include "AgentBench.h"
#include "ProtoChange.h"
#include "ProtoTree.h"

namespace {

namespace pb = google::protobuf;

void changeProtobuf(benchmark::State& state, bool slotKind) {
    Zel::Ptr<Inventory::PcieSwitchDir> dir = Inventory::pcieSwitchDirFactory("bench");
    Zel::Ptr<Inventory::PcieSwitch> sw =
        dir->pcieSwitchIs("sw0", Hardware::SmbusDeviceId(0x40), 0).ptr();
    peers::protobufChangeEncode(state, *sw, slotKind);
}

void resyncProtobuf(benchmark::State& state) {
    Inventory::PcieSwitchDir const& dir = agentbench::tree();
    pb::Arena arena;
    std::string out;
    for (auto _ : state) {
        auto* msg = pb::Arena::CreateMessage<invpeers::Inventory>(&arena);
        peers::toProto(dir, msg->add_pcie_switch_dir());
        out.resize(msg->ByteSizeLong());
        msg->SerializeWithCachedSizesToArray(reinterpret_cast<pb::uint8*>(out.data()));
        benchmark::DoNotOptimize(out.data());
        arena.Reset();
    }
    state.counters["bytes"] = static_cast<double>(out.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

[[maybe_unused]] bool const kRegistered = [] {
    benchmark::RegisterBenchmark("agentChange/managed/protobuf",
                                 [](benchmark::State& s) { changeProtobuf(s, false); });
    benchmark::RegisterBenchmark("agentChange/slotKind/protobuf",
                                 [](benchmark::State& s) { changeProtobuf(s, true); });
    benchmark::RegisterBenchmark((agentbench::resyncCase() + "/protobuf").c_str(), resyncProtobuf)
        ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
