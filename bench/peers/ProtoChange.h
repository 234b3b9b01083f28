// The protobuf side of the one-change benchmark, shared by the benchmark binary
// (next to the state agents) and the peer baselines: one change of sw (its
// slot kind, or managed) encoded as a PcieSwitchDelta into a buffer, per
// iteration; the counter "bytes" is the size of one delta.
#pragma once

#include <benchmark/benchmark.h>

#include "inventory.pb.h"
#include "model/PcieSwitch.h"

namespace peers {

inline void protobufChangeEncode(benchmark::State& state, Inventory::PcieSwitch const& sw,
                                 bool slotKind) {
    Zel::String8 const kinds[2] = {"x8", "x16"};
    invpeers::PcieSwitchDelta delta;
    google::protobuf::uint8 buf[256];
    std::size_t bytes = 0;
    int k = 0;
    for (auto _ : state) {
        k ^= 1;
        delta.Clear();
        delta.set_name(sw.name().str());
        if (slotKind)
            delta.set_slot_kind(kinds[k].str());
        else
            delta.set_managed(k != 0);
        bytes = delta.ByteSizeLong();
        delta.SerializeWithCachedSizesToArray(buf);
        benchmark::DoNotOptimize(buf);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

}  // namespace peers
