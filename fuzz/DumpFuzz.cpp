// Fuzzes what `pcie-inventory dump` reads: a stream of attribute-log records
// decoded frame by frame and described through the type registry, with the
// entities it names remembered for later records. Whatever the input, every
// record becomes a line (rejected, unknown or read), both as text and as
// JSON; nothing reads out of bounds or throws.
//
// The first byte of the input says where the stream is cut in two, so that
// records also arrive split as they do from a socket.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tools/Dump.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::span<std::uint8_t const> const bytes(data + 1, size - 1);
    std::size_t const cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
    PcieInventory::RecordDescriber describer;
    Zel::NboAttrLog::RecordStream stream;
    auto drain = [&] {
        for (Zel::NboAttrLog::DecodedRecord r; stream.next(r);) {
            if (describer.line(r, false).empty() || describer.line(r, true).empty())
                __builtin_trap();
        }
    };
    stream.bytesAppend(bytes.first(cut));
    drain();
    stream.bytesAppend(bytes.subspan(cut));
    drain();
    return 0;
}
