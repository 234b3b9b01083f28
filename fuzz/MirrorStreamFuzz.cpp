// Fuzzes a whole stream into a fresh mirror: the input (after its first byte)
// is what a publisher sends from its handshake on (the seeds are the example
// inventory's stream, mutated), read by a mirror that mounts the roots it
// announces. The first byte says where the stream is cut in two: the mirror
// first sees the bytes up to there (a frame cut in the middle waits) and then
// the rest. Whatever the input: nothing crashes or leaks, every rejected
// record leaves the mirror's JSON form and its roots as they were, and what
// the mirror holds grows by at most kHeldPerByte bytes per byte of input, plus
// kHeldFixed.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/MirrorFuzz.h"

namespace {

// Reads stream into a fresh mirror, the bytes up to cut first; whether the
// check found the run suspect.
bool readStream(std::span<std::uint8_t const> stream, std::size_t cut, std::size_t size,
                mirror_fuzz::StateCheck::Mode mode) {
    PcieInventory::Replica r({.readOnlyMirror = true});
    Zel::MemoryPipe& ab = *r.connection().ab;
    mirror_fuzz::HeldBound bound(size);
    ab.clear();  // the replica's own publisher says nothing: the input does
    ab.bytesAppend(stream);
    mirror_fuzz::StateCheck check(mode);
    check.watch(r.mirror());
    ab.readableIs(cut);
    check.deliverAll(r);
    ab.readableIs(Zel::Connection::Out::kUnbounded);
    check.deliverAll(r);
    return check.suspect();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using Mode = mirror_fuzz::StateCheck::Mode;
    if (size == 0)
        return 0;
    std::span<std::uint8_t const> const stream(data + 1, size - 1);
    std::size_t const cut = stream.size() * data[0] / 256;
    bool const suspect = readStream(stream, cut, size, Mode::quick);
    mirror_fuzz::requireNoneLeft();
    if (suspect) {
        readStream(stream, cut, size, Mode::exact);
        mirror_fuzz::requireNoneLeft();
    }
    return 0;
}
