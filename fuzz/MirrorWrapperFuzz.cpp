// Fuzzes the extension wrapper of a live mirror's agents: each chunk of the
// input (fuzz/MirrorFuzz.h) becomes a record of attribute 144 (a chunk whose
// attribute is negative: -144) addressed to one of the mirror's entities,
// whose payload is the wrapper (header length, record length, candidates, the
// word of a positive choice) and the wrapped record. Whatever the input:
// nothing crashes or leaks, every rejected record leaves the mirror's JSON
// form as it was, and what the mirror holds grows by at most kHeldPerByte
// bytes per byte of input, plus kHeldFixed.
#include <cstddef>
#include <cstdint>

#include "fuzz/MirrorFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    mirror_fuzz::runChecked([&](mirror_fuzz::LiveMirror& live) {
        mirror_fuzz::HeldBound bound(size);
        live.play({data, size}, [](mirror_fuzz::Chunk& c) {
            c.attr = c.attr < 0 ? -Zel::NboAttrLog::kAttrExtensionWrapper
                                : Zel::NboAttrLog::kAttrExtensionWrapper;
        });
    });
    return 0;
}
