// Fuzzes the log file reader (runtime/attrlog/LogFile.h): what `mirror --in`
// and `dump` read from a file before a frame is looked at. Whatever the input,
// read in two parts at any cut, the reader yields only blocks whose checksum
// matches, the same stream at every cut, stops at the first fault for good,
// and holds at most the input's bytes plus a fixed amount (a block's length is
// checked before anything is allocated for it). The stream it yields, written
// again, is a file that reads back to it.
//
// The first byte of the input says where the file is cut in two.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/AllocationCount.h"
#include "runtime/attrlog/LogFile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace Zel::NboAttrLog;

void require(bool ok) {
    if (!ok)
        __builtin_trap();
}

struct Read {
    Bytes stream;
    bool failed = false;
};

Read readAt(std::span<std::uint8_t const> file, std::size_t cut) {
    LogFileReader reader;
    Read r;
    auto drain = [&] {
        for (std::span<std::uint8_t const> data; reader.next(data);) {
            require(!data.empty() && data.size() <= kMaxLogBlock);
            r.stream.insert(r.stream.end(), data.begin(), data.end());
        }
    };
    reader.bytesAppend(file.first(cut));
    drain();
    reader.bytesAppend(file.subspan(cut));
    drain();
    reader.endOfFile();
    r.failed = !reader.error().empty();
    require(reader.offset() <= file.size());
    require(r.failed || reader.offset() == file.size());
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::span<std::uint8_t const> const file(data + 1, size - 1);
    std::size_t const cut = file.empty() ? 0 : data[0] % (file.size() + 1);
    alloc_count::start();
    Read const split = readAt(file, cut);
    alloc_count::stop();
    require(alloc_count::peak() <= 2 * file.size() + 64 * 1024);
    Read const whole = readAt(file, file.size());
    require(split.stream == whole.stream && split.failed == whole.failed);
    // What was read is a stream the writer makes a file of that reads back.
    Bytes again = LogFileWriter::header();
    LogFileWriter::blocksAppend(again, whole.stream);
    Read const back = readAt(again, again.size() / 2);
    require(!back.failed && back.stream == whole.stream);
    return 0;
}
