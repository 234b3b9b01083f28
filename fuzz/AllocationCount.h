// Counting what a harness allocates while it reads its input: the global
// operator new and delete of every fuzzer that links AllocationCount.cpp go
// through a counter, which records, between start() and stop(), the bytes
// live at once (their peak) and the largest single allocation. A block
// allocated before start() and freed later is not counted either way.
//
//   alloc_count::start();
//   ... read the input ...
//   alloc_count::stop();
//   require(alloc_count::peak() <= 2 * size + kFixed);
//
// Threads: one thread (the fuzzer's).
#pragma once

#include <cstddef>

namespace alloc_count {

void start() noexcept;
void stop() noexcept;
// The most bytes live at once between start() and stop(), of those allocated
// since start().
std::size_t peak() noexcept;
std::size_t largest() noexcept;

}  // namespace alloc_count
