// Heap allocations seen by the benchmark binary.
//
// The binary replaces the global operator new (every form) with one that counts
// and then calls malloc. The replacement covers the runtime and the module too,
// since their shared libraries resolve operator new to the executable's. A
// benchmark reads the count before and after its timed loop and reports the
// difference per iteration, which is how "this path allocates nothing" is shown;
// the bytes held are counted too, for the memory footprint cases.
//
// Threads: the count is per thread (the benchmarks run on one thread), so that
// counting costs no atomic operation on the baselines' allocations.
#pragma once

#include <cstdint>

namespace benchalloc {

// Allocations made so far by the calling thread.
std::uint64_t count() noexcept;
// Bytes the calling thread holds: the usable size of each block it allocated,
// less that of each block it freed (the allocator's headers are not counted),
// while a ByteTracking is open; only the memory cases open one, since asking the
// allocator for block sizes slows every allocation.
std::int64_t liveBytes() noexcept;
class ByteTracking {
public:
    ByteTracking() noexcept;
    ~ByteTracking();
    ByteTracking(ByteTracking const&) = delete;
    ByteTracking& operator=(ByteTracking const&) = delete;

private:
    bool was_;
};

}  // namespace benchalloc
