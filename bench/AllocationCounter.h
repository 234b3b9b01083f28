// Heap allocations seen by the benchmark binary.
//
// The binary replaces the global operator new (every form) with one that counts
// and then calls malloc. The replacement covers the runtime and the module too,
// since their shared libraries resolve operator new to the executable's. A
// benchmark reads the count before and after its timed loop and reports the
// difference per iteration, which is how "this path allocates nothing" is shown.
//
// Threads: the count is per thread (the benchmarks run on one thread), so that
// counting costs no atomic operation on the baselines' allocations.
#pragma once

#include <cstdint>

namespace benchalloc {

// Allocations made so far by the calling thread.
std::uint64_t count() noexcept;

}  // namespace benchalloc
