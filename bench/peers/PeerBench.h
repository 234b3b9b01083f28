// Registration of the peer benchmarks.
//
// A case that fails (a peer that died, a system call, a DDS call) ends with the
// failure's text as its error, and the other cases still run.
#pragma once

#include <benchmark/benchmark.h>

#include <exception>
#include <string>

namespace peers {

inline benchmark::internal::Benchmark* addCase(char const* name, void (*f)(benchmark::State&)) {
    return benchmark::RegisterBenchmark(name, [f](benchmark::State& state) {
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
