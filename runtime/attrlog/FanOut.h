// One tree served to many outputs: each change encoded once, its bytes handed
// to every output that is in step.
//
// OVERVIEW
//   A Zel::NboAttrLog::SharedOut is an output whose transport is an
//   append-only log in memory, in chunks of whole frames. Its demultiplexer
//   (one-way, side 0) hands out the identifiers that every output served
//   from it uses. Nothing reads it but the outputs a Zel::NboAttrLog::FanOut
//   serves, each from its own position; the chunks that every position has
//   passed are let go.
//
//   A Zel::NboAttrLog::FanOut serves a set of roots through one SharedOut,
//   whose agents are bound when the first output is given and stay for as
//   long as the fan-out lives (a publisher with no mirror yet holds no agent
//   at all). An output it is
//   given (outIs) goes through these phases:
//     waiting  its full send has not begun: at most
//              FanOutSettings::maxSending outputs are sending at once, since
//              each holds an agent per entity while it does; the others wait
//              their turn, in the order they came, holding no agent.
//     sending  it has agents of its own, bound to the roots as a publisher
//              binds them to a new connection: the orphan record, then the
//              full send through their flow-outs, with the shared output's
//              identifiers (Demuxer::entityIdSourceIs). Once nothing waits in
//              its flow-outs, the version of the last run() is told to it
//              ("synced" on each root), its agents are let go and its
//              position is the end of the shared log: it is in step.
//     inStep   it holds no agent: each run() (and each 64 KiB the log grows
//              by) copies the whole frames of the log from its position into
//              it as far as it takes them. Its own records (a handshake, a
//              heartbeat) go between frames.
//     behind   more of the log waited for it than FanOutSettings::maxLagBytes
//              or the last full send, whichever is more: its position is
//              dropped, so that a slow or stopped peer holds no more of the
//              log than that. Once it has taken
//              everything it held, it waits for its turn again (then a
//              full send, which the peer's sweep makes exact). An output
//              sending that has taken nothing for FanOutSettings::stallLimit
//              while another waits is behind too: its agents go, so that
//              peers that read nothing cannot keep the turns for themselves.
//   Versions are told once per output: the shared output says "synced N"
//   when its flow-outs are empty at a run(N), and every output in step gets
//   those bytes in order; an output that joins is told the version of the
//   run that joins it, its full send being out then. A run that says the
//   roots hold no version whole (a relay's tree between two of its
//   upstream's) tells none and joins none; after sayAgain() the next run
//   tells its number again (another tree under the same number).
//
// TYPICAL USAGE
//   Zel::Ptr<FanOut> f = new FanOut(roots, settings.attrLog);
//   listener->acceptHandlerIs([&](SocketConnection& c) { f->outIs(c.out()); });
//   listener->lossHandlerIs([&](SocketConnection& c, String8 const&) { f->outDel(c.out()); });
//   loop.runOnce(wait);  f->run(version);   // each round, after the tree's changes
//
// INVARIANTS
//   1. An output's position is always at a frame boundary of the log, and
//      frames go to it whole: its own records never cut a shared one.
//   2. The log holds the chunks from the one with the lowest in-step
//      position to the end; with no output in step, only the last.
//   3. A record the shared output commits is never refused (its transport
//      takes everything); the bytes held are bounded by lagLimit() plus a
//      chunk, because an output further behind leaves at the next copy.
//   4. An output in step has no agent and no state per entity; at most
//      maxSending outputs hold agents at once.
//
// Threads: not thread-safe; belongs to the thread of its outputs' loop.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "runtime/attrlog/Demuxer.h"

namespace Zel::NboAttrLog {

// How a fan-out holds its log.
struct FanOutSettings {
    // The bytes of one chunk of the log. Default 256 KiB: records are built
    // in place, and a chunk ends where the largest record no longer fits
    // (Settings::maxRecordLength, 64 KiB by default).
    std::size_t chunkBytes = 256 * 1024;
    // The log an output in step may leave waiting for it before it leaves the
    // shared path (BEHIND above). Default 1 MiB; the bytes of the last full
    // send when that is more, since leaving costs a full send (a reload that
    // changes much of a large tree does not send every mirror everything).
    std::size_t maxLagBytes = 1024 * 1024;
    // The log grown by this much copies to the outputs at once, not only at
    // the next run(). Default 64 KiB.
    std::size_t copyBytes = 64 * 1024;
    // Full sends under way at once (WAITING above); 0: no limit. Default 4:
    // enough to keep the serving thread busy while peers apply what they
    // were sent, few enough that a crowd of new mirrors costs the publisher
    // four sets of agents, not one per mirror.
    std::size_t maxSending = 4;
    // A full send that has had no room for this long gives up its turn while
    // another output waits for one. Default 1 s.
    std::chrono::milliseconds stallLimit{1000};

    // RangeException when the values do not fit together.
    void check() const;
};

class SharedOut final : public Out {
public:
    SharedOut(Settings const& settings, std::size_t chunkBytes);
    ~SharedOut() override;

    // Log positions: bytes committed since the start.
    std::uint64_t end() const noexcept { return end_; }
    std::uint64_t begin() const noexcept { return chunks_.empty() ? end_ : chunks_.front().start; }
    // Records committed since the start.
    std::uint64_t records() const noexcept { return records_; }
    // The bytes of the chunks held.
    std::size_t heldBytes() const noexcept;
    std::size_t chunksHeld() const noexcept { return chunks_.size(); }

    // The committed bytes from pos to the end of its chunk, and the records
    // from pos to there (pos at a frame boundary in [begin(), end()]).
    struct Span {
        std::span<std::uint8_t const> bytes;
        std::uint64_t records = 0;
    };
    Span bytesAt(std::uint64_t pos, std::uint64_t recordAtPos) const noexcept;
    // Lets go of the chunks wholly before pos (the last chunk stays).
    void trim(std::uint64_t pos) noexcept;
    // Runs once the log has grown by every `bytes` (0: never).
    void grownHandlerIs(std::size_t bytes, std::function<void()> h) {
        grownEvery_ = bytes;
        grown_ = std::move(h);
    }

protected:
    void frameIs(std::uint8_t const* bytes, std::size_t n) override;
    std::uint8_t* frameWindow(std::size_t bytes) override;
    void frameWindowCommit(std::size_t n) override;

private:
    struct Chunk {
        std::uint64_t start = 0;        // the log position of its first byte
        std::uint64_t firstRecord = 0;  // the records committed before it
        std::uint64_t records = 0;      // its records
        std::size_t used = 0;
        std::size_t capacity = 0;
        std::unique_ptr<std::uint8_t[]> bytes;
    };
    // The last chunk, with room for n bytes more (a new one when it lacks it).
    Chunk& roomFor(std::size_t n);
    void committed(std::size_t n);

    std::deque<Chunk> chunks_;
    std::unique_ptr<std::uint8_t[]> spare_;  // a chunk let go, for the next
    std::size_t chunkBytes_;
    std::uint64_t end_ = 0;
    std::uint64_t records_ = 0;
    std::size_t grownEvery_ = 0;
    std::uint64_t grownAt_ = 0;
    bool growing_ = false;
    std::function<void()> grown_;
};

class FanOut : public PtrInterface {
public:
    enum class Phase : std::uint8_t { waiting, sending, inStep, behind };

    // Serves roots through a shared output made with settings; their agents
    // are bound on it, and announced there, when the first output is given.
    FanOut(std::vector<Ptr<Entity>> roots, Settings const& settings,
           FanOutSettings const& fan = {});
    // Lets every output go (their agents too) and the shared output's agents.
    ~FanOut() override;

    std::vector<Ptr<Entity>> const& roots() const noexcept { return roots_; }
    SharedOut& shared() const noexcept { return *shared_; }
    Demuxer& sharedDemuxer() const noexcept { return *sharedDemuxer_; }
    FanOutSettings const& settings() const noexcept { return fan_; }

    // Serves out from now (its demultiplexer made): its full send begins, or
    // waits for a turn (WAITING).
    // Nothing happens for an output served already.
    void outIs(Ptr<Out> const& out);
    // Serves out no more: its agents and its position go.
    void outDel(Out const* out);
    std::size_t outs() const noexcept { return outs_.size(); }

    // Everything due, the roots holding version now: the shared output's
    // flow-outs, the versions told, the outputs that join, the copies, the
    // outputs that leave or start again, the chunks let go. whole false: the
    // roots hold no version whole now (a relay's tree between two of its
    // upstream's): nothing is said whole and no output joins.
    void run(std::uint64_t version, bool whole = true);
    // The roots hold another whole version under the number told last (a
    // relay whose upstream started again): the next run says it again.
    void sayAgain() noexcept { sharedTold_ = 0; }

    // Of a served output (RangeException for another).
    Phase phase(Out const* out) const;
    // The last version told to out; 0 for none yet.
    std::uint64_t versionTold(Out const* out) const;
    // The bytes of the log that wait for out (0 unless in step).
    std::uint64_t lagBytes(Out const* out) const;
    // Outputs that left the shared path for lag, since the start.
    std::uint64_t leaves() const noexcept { return leaves_; }
    // Full sends that gave up their turn for want of room, since the start.
    std::uint64_t stalls() const noexcept { return stalls_; }
    // Outputs sending now, and waiting for their turn.
    std::size_t sending() const noexcept;
    std::size_t waiting() const noexcept;
    // The lag past which an output in step leaves: maxLagBytes, or the bytes
    // of the last full send (the shared output's first, then each output's
    // as it joins) when that is more.
    std::uint64_t lagLimit() const noexcept {
        return std::max<std::uint64_t>(fan_.maxLagBytes, fullSend_);
    }

private:
    struct Served {
        Ptr<Out> out;
        Phase phase = Phase::waiting;
        std::uint64_t pos = 0;        // in step: its log position
        std::uint64_t record = 0;     // in step: the records before pos
        std::uint64_t told = 0;       // the last version told
        std::uint64_t boundAt = 0;    // sending: the output's bytes when it began
        std::uint64_t seenBytes = 0;  // sending: its bytes when last looked at
        std::chrono::steady_clock::time_point movedAt{};  // sending: when they last grew
    };
    Served const& served(Out const* out) const;
    void bind(Served& s);
    // Binds the roots' agents on the shared output, once.
    void bindShared();
    // Starts the full sends of waiting outputs while turns are free.
    void admit();
    void unbindAgents(Out const& out);
    // The roots say version is whole on out; false when it has no room.
    bool syncedWrite(Out& out, std::uint64_t version);
    // Copies what the log holds for s; false when s falls behind.
    void copy(Served& s);
    void copyAll();
    void trim();

    std::vector<Ptr<Entity>> roots_;
    FanOutSettings fan_;
    Ptr<SharedOut> shared_;
    Ptr<Demuxer> sharedDemuxer_;
    std::vector<Served> outs_;
    std::uint64_t sharedTold_ = 0;  // the version the shared output said
    std::uint64_t toldAt_ = 0;      // where that record ends in the log
    std::uint64_t leaves_ = 0;
    std::uint64_t stalls_ = 0;
    std::uint64_t fullSend_ = 0;  // the bytes of the last full send
    bool copying_ = false;
    bool sharedBound_ = false;
};

}  // namespace Zel::NboAttrLog
