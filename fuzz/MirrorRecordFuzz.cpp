// Fuzzes what a live mirror does with the records of its peer: each chunk of
// the input (fuzz/MirrorFuzz.h) is framed into a record addressed to one of
// the mirror's entities (a copy of the example inventory) and handed to the
// mirror, which applies it through its agents' readers (handleAttrDeserialization
// and everything behind it: values, enumerations, references, strings in
// pieces, collections, children, the wrapper, re-send requests, sync modes).
// Whatever the input: nothing crashes or leaks, every rejected record leaves
// the mirror's JSON form and its roots as they were, and what the mirror
// holds grows by at most kHeldPerByte bytes for each byte of input, plus
// kHeldFixed.
#include <cstddef>
#include <cstdint>

#include "fuzz/MirrorFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    mirror_fuzz::runChecked([&](mirror_fuzz::LiveMirror& live) {
        mirror_fuzz::HeldBound bound(size);
        live.play({data, size}, [](mirror_fuzz::Chunk&) {});
    });
    return 0;
}
