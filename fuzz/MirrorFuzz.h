// What the fuzzers of the inbound side share: a live mirror of the example
// inventory, made fresh for every input from a stream written once per
// process, records framed by the harness from the fuzzer's bytes, and the
// check that a rejected record changes nothing.
//
// A record target reads its input as chunks, one record each:
//
//   chunk := entity:U8 attr:I16 op:U8 flags:U8 length:U16 payload[length] [tail:U8]
//
//   entity  the entity the record is addressed to: below 128 one of the
//           mirror's entities as it was made, by the order of their paths
//           (modulo their number); 128 to 254 the one that took the n-th
//           new identifier handed out by earlier chunks (n = entity - 128,
//           modulo their number); 255 the connection (#1)
//   attr    the attribute identifier, signed
//   op      0 attribute, 1 instantiate, 2 transaction, 3 re-send, any other
//           its own number (an opcode no one knows)
//   flags   bit 0: a sized header; bit 1: the payload ends as an instantiating
//           record's does: the identifier `tail` names (0 to 254 as entity
//           does; 255 a new identifier of the publisher's side), as its
//           difference from the record's entity, then "state apart"
//
// Entities are named by their paths and identifiers are put in by the harness,
// so that a seed made in one process means the same in another: the order of
// a collection, and with it the identifiers the publisher hands out, follows
// the process's keyed name hash.
//
// Threads: not thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/Replica.h"

namespace mirror_fuzz {

using Bytes = std::vector<std::uint8_t>;

// Traps (a crash libFuzzer reports) when ok is false.
inline void require(bool ok) {
    if (!ok)
        __builtin_trap();
}

// What an input may make the mirror hold at once: a record of a few bytes can
// make a switch (its collections, its agent and adapter, its strings), about
// 3 KiB for 20 bytes; the readers hold no more than the frame they read.
inline constexpr std::size_t kHeldPerByte = 256;
inline constexpr std::size_t kHeldFixed = 256 * 1024;

// Counts what is allocated while it lives (fuzz/AllocationCount.h) and
// requires, when it goes, that the bytes live at once never passed
// kHeldPerByte for each byte of input, plus kHeldFixed.
class HeldBound {
public:
    explicit HeldBound(std::size_t inputSize);
    ~HeldBound();
    HeldBound(HeldBound const&) = delete;
    HeldBound& operator=(HeldBound const&) = delete;

private:
    std::size_t limit_;
};

struct Chunk {
    std::uint8_t entity = 0;
    std::int16_t attr = 0;
    std::uint8_t op = 0;
    std::uint8_t flags = 0;
    Bytes payload;
    std::uint8_t tail = 0;

    static constexpr std::uint8_t kSized = 0x01;
    static constexpr std::uint8_t kIdTail = 0x02;
    static constexpr std::uint8_t kFirstNew = 128;
    static constexpr std::uint8_t kConnection = 255;
    static constexpr std::uint8_t kFreshId = 255;

    std::uint32_t opcode() const noexcept;
};

// The next chunk of in (which advances past it); false when in holds no whole
// chunk.
bool chunkNext(std::span<std::uint8_t const>& in, Chunk& c);
void chunkAppend(Bytes& out, Chunk const& c);

// The example inventory, loaded once per process: the source every live
// mirror is a copy of.
std::vector<Zel::Ptr<Zel::Entity>> const& exampleRoots();

// The stream a publisher of the example inventory writes to a peer it holds
// read-only (so that nothing a mirror writes back can change the source),
// from its handshake on: what a mirror reads when it connects. Written once
// per process; every live mirror is made by reading it on a new connection.
Bytes const& exampleStream();

// Hands a mirror its records one by one and checks each rejected one, in one
// of two ways:
//   quick  a rejected record leaves the mirror's roots as they were and is
//          not heard changing any entity (the demultiplexer's change handler,
//          which the reaction of every agent on the connection calls). One
//          that was heard makes the run suspect: whether it took its change
//          back is for an exact run to say. No walk of the tree.
//   exact  a rejected record leaves the mirror's state (mirrorState) and its
//          roots as they were. The state after one record is the state
//          before the next: one walk a record.
// A run's records depend only on its input and on the mirror it starts from,
// so that a suspect quick run played again exact on a fresh mirror meets the
// same records in the same state (runChecked).
//
// The change handler of the demultiplexer watched is this check's until it
// goes: the demultiplexer must outlive it.
class StateCheck {
public:
    enum class Mode { quick, exact };
    explicit StateCheck(Mode mode) : mode_(mode) {}
    ~StateCheck();
    StateCheck(StateCheck const&) = delete;
    StateCheck& operator=(StateCheck const&) = delete;

    // Listens to the changes d hears from now on.
    void watch(Zel::NboAttrLog::Demuxer& d);
    // Delivers the next record; false when none was there (or the connection
    // is closed).
    bool deliverOne(PcieInventory::Replica& r);
    // Delivers every record there is; returns how many.
    std::size_t deliverAll(PcieInventory::Replica& r);
    // Whether a rejected record was heard changing an entity (quick mode).
    bool suspect() const noexcept { return suspect_; }

private:
    Mode mode_;
    Zel::NboAttrLog::Demuxer* watched_ = nullptr;  // outlives this check
    std::uint64_t heard_ = 0;
    bool suspect_ = false;
    std::string before_;
    bool valid_ = false;
};

// A mirror of the example inventory, read from exampleStream() on a new
// in-memory connection: a fresh demultiplexer, agents and tree, with nothing
// of an earlier mirror in them. The publisher's end only carries the records
// the harness writes (no agent of the source is bound to it).
class LiveMirror {
public:
    explicit LiveMirror(StateCheck::Mode mode);
    ~LiveMirror();
    LiveMirror(LiveMirror const&) = delete;
    LiveMirror& operator=(LiveMirror const&) = delete;

    PcieInventory::Replica& replica() noexcept { return r_; }
    Zel::NboAttrLog::Demuxer& mirror() const noexcept { return r_.mirror(); }
    std::string json() const { return r_.mirrorJson(); }

    // The identifier a chunk's entity or tail names (see the grammar above):
    // an entity of the example inventory is the one at its path now (made
    // again, it is the new one); a tail of Chunk::kFreshId hands out a new
    // identifier.
    Zel::EntityId idOf(std::uint8_t i) const;
    Zel::EntityId tailId(std::uint8_t tail);
    // The entity registered under what a chunk's entity names, or null.
    Zel::Ptr<Zel::Entity> entityOf(std::uint8_t i) const;

    // Writes the record of c on the publisher's output.
    void write(Chunk const& c);
    // Writes a record of the given header and payload.
    void write(Zel::NboAttrLog::MsgHeader const& h, std::span<std::uint8_t const> payload);
    // Hands the mirror its next record through its StateCheck; false when no
    // record was there.
    bool deliverOne();
    bool suspect() const noexcept { return check_.suspect(); }
    // Writes and delivers the chunks of in one by one, each after edit(chunk),
    // which may change it.
    template <class Edit>
    void play(std::span<std::uint8_t const> in, Edit&& edit) {
        for (Chunk c; chunkNext(in, c);) {
            edit(c);
            write(c);
            deliverOne();
        }
    }

private:
    PcieInventory::Replica r_;
    mutable std::vector<Zel::Ptr<Zel::Entity>> found_;  // the entity at each path, last seen
    std::vector<Zel::EntityId> fresh_;
    StateCheck check_;  // watches r_'s mirror: declared after r_
};

// Requires that no entity a peer made outlived its mirror: what an input made
// goes with it, so that nothing of it meets the next input.
void requireNoneLeft();

// Plays an input: run(live) on a fresh LiveMirror with the quick check, and
// when that run is suspect, once more on another fresh one with the exact
// check, which traps where a rejected record left a change.
template <class Run>
void runChecked(Run&& run) {
    bool suspect = false;
    {
        LiveMirror live(StateCheck::Mode::quick);
        run(live);
        suspect = live.suspect();
    }
    requireNoneLeft();
    if (suspect) {
        LiveMirror live(StateCheck::Mode::exact);
        run(live);
    }
    requireNoneLeft();
}

// The state of r's mirror to compare: its JSON form, or where a string that
// is not UTF-8 leaves it none, its tree as printTree shows it.
std::string mirrorState(PcieInventory::Replica& r);

}  // namespace mirror_fuzz
