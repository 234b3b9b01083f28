// Registration of the peer benchmarks.
//
// A case that fails (a peer that died, a system call, a DDS call) ends with the
// failure's text as its error, and the other cases still run.
#pragma once

#include <benchmark/benchmark.h>

#include <exception>
#include <functional>
#include <string>

namespace peers {

inline benchmark::internal::Benchmark* addCase(std::string const& name,
                                               std::function<void(benchmark::State&)> f) {
    return benchmark::RegisterBenchmark(name.c_str(), [f](benchmark::State& state) {
        try {
            f(state);
        } catch (std::exception const& e) {
            static thread_local std::string message;
            message = e.what();
            state.SkipWithError(message.c_str());
        }
    });
}

}  // namespace peers
