/*
 * Keeps one log of encoded frames and moves outputs on and off it. A record committed to SharedOut
 * lands in the last chunk, and FanOut copies those bytes into each output in step from that
 * output's own log position. outIs() fills the shared log before it lends the output the shared
 * identifiers and looks for a free turn. Each run() then brings the log up to date first, steps
 * every output through its phase, and only afterwards hands out turns and frees chunks. Copies can
 * also start inside a commit, through the grown handler, so the log must be consistent before that
 * handler is called.
 */
#include "runtime/attrlog/FanOut.h"

#include <algorithm>
#include <cstring>

#include "runtime/attrlog/Orphans.h"
#include "runtime/attrlog/StreamAdapter.h"

namespace Zel::NboAttrLog {

void FanOutSettings::check() const {
    if (chunkBytes < 4096)
        throwRangeException(format("a fan-out chunk of %zu bytes (4096 at least)", chunkBytes));
    if (maxLagBytes < chunkBytes)
        throwRangeException("a fan-out whose outputs may lag less than one chunk");
    // SharedOut takes a growth step of 0 to mean that the handler never runs, so 0 cannot stand
    // for copying at once.
    if (copyBytes == 0)
        throwRangeException("a fan-out that never copies while its log grows");
}

// ---- SharedOut

SharedOut::SharedOut(Settings const& settings, std::size_t chunkBytes)
    : Out(settings), chunkBytes_(chunkBytes) {
    transportStateIs(true, kUnbounded, kUnbounded);
}

SharedOut::~SharedOut() = default;

// Counts capacity, so the unused tail of a full chunk is included; the spare buffer is not.
std::size_t SharedOut::heldBytes() const noexcept {
    std::size_t n = 0;
    for (Chunk const& c : chunks_)
        n += c.capacity;
    return n;
}

// Positions count committed bytes, not capacity, so they stay contiguous across chunks: if the
// first chunk has 4096 bytes with 4000 used, a request for 200 opens a chunk that starts at
// position 4000. A request above chunkBytes_ gets a chunk of exactly its own size.
SharedOut::Chunk& SharedOut::roomFor(std::size_t n) {
    if (!chunks_.empty() && chunks_.back().capacity - chunks_.back().used >= n)
        return chunks_.back();
    Chunk c;
    c.start = end_;
    c.firstRecord = records_;
    c.capacity = std::max(chunkBytes_, n);
    if (c.capacity == chunkBytes_ && spare_)
        c.bytes = std::move(spare_);
    else
        c.bytes.reset(new std::uint8_t[c.capacity]);
    chunks_.push_back(std::move(c));
    return chunks_.back();
}

std::uint8_t* SharedOut::frameWindow(std::size_t bytes) {
    // Records are built in place: a chunk without room for the largest one
    // ends there, its rest unused. Chunks smaller than that record have
    // records built in the output's stage and copied where they fit.
    if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < bytes) {
        if (chunkBytes_ < bytes)
            return nullptr;
    }
    // Opening a window may add a chunk but moves neither used nor end_, so a window that is never
    // committed adds nothing to the log.
    Chunk& c = roomFor(bytes);
    return c.bytes.get() + c.used;
}

void SharedOut::frameWindowCommit(std::size_t n) {
    assert(!chunks_.empty() && chunks_.back().capacity - chunks_.back().used >= n &&
           "a frame past the window");
    // Grows before committed() runs, because the grown handler called there reads the log through
    // used.
    chunks_.back().used += n;
    committed(n);
}

void SharedOut::frameIs(std::uint8_t const* bytes, std::size_t n) {
    Chunk& c = roomFor(n);
    std::memcpy(c.bytes.get() + c.used, bytes, n);
    c.used += n;
    committed(n);
}

// Counts the record, then calls the handler if the log has grown enough since the last call. The
// next step is measured from the actual end: with a step of 65536, a call at position 70000 puts
// the next one at 135536 or later. growing_ keeps a commit made by the handler from calling it
// again, and is cleared on a throw too, or the handler would never run again.
void SharedOut::committed(std::size_t n) {
    end_ += n;
    ++records_;
    ++chunks_.back().records;
    if (grownEvery_ != 0 && end_ - grownAt_ >= grownEvery_ && !growing_ && grown_) {
        grownAt_ = end_;
        growing_ = true;
        try {
            grown_();
        } catch (...) {
            growing_ = false;
            throw;
        }
        growing_ = false;
    }
}

SharedOut::Span SharedOut::bytesAt(std::uint64_t pos, std::uint64_t recordAtPos) const noexcept {
    // The first chunk that ends after pos.
    auto it =
        std::upper_bound(chunks_.begin(), chunks_.end(), pos,
                         [](std::uint64_t p, Chunk const& c) { return p < c.start + c.used; });
    // A position at the end and one already trimmed both give an empty span, so a reader's
    // position has to hold its chunk, as FanOut::trim() ensures for outputs in step.
    if (it == chunks_.end() || pos < it->start)
        return {};
    std::size_t const from = static_cast<std::size_t>(pos - it->start);
    return {{it->bytes.get() + from, it->used - from}, it->firstRecord + it->records - recordAtPos};
}

void SharedOut::trim(std::uint64_t pos) noexcept {
    while (chunks_.size() > 1 && chunks_.front().start + chunks_.front().used <= pos) {
        Chunk& c = chunks_.front();
        // Only a chunk of the standard size can be reused by roomFor(), and one spare is kept at
        // most; other buffers are freed with their chunk.
        if (c.capacity == chunkBytes_ && !spare_)
            spare_ = std::move(c.bytes);
        chunks_.pop_front();
    }
}

// ---- FanOut

namespace {

// The whole frames at the front of bytes within limit bytes: their bytes and
// how many.
std::pair<std::size_t, std::uint64_t> wholeFrames(std::span<std::uint8_t const> bytes,
                                                  std::uint64_t limit) {
    // A frame is a varint length followed by that many bytes. The walk stops at the first frame
    // that does not fit, since skipping one would break the order: frames of 100, 300 and 50 bytes
    // with a limit of 420 give 400 bytes and 2 frames.
    std::size_t n = 0;
    std::uint64_t frames = 0;
    std::uint8_t const* const end = bytes.data() + bytes.size();
    while (n < bytes.size()) {
        std::uint64_t body = 0;
        std::size_t const field = varintGet(bytes.data() + n, end, body);
        assert(field != 0 && body <= bytes.size() - n - field &&
               "the shared log holds whole frames");
        std::size_t const frame = field + static_cast<std::size_t>(body);
        if (n + frame > limit)
            break;
        n += frame;
        ++frames;
    }
    return {n, frames};
}

}  // namespace

FanOut::FanOut(std::vector<Ptr<Entity>> roots, Settings const& settings, FanOutSettings const& fan)
    : roots_(std::move(roots)), fan_(fan) {
    fan_.check();
    shared_ = new SharedOut(settings, fan_.chunkBytes);
    sharedDemuxer_ = new Demuxer(shared_, Name("fan-out"), 0, Demuxer::Role::readOnly);
    shared_->grownHandlerIs(fan_.copyBytes, [this] { copyAll(); });
}

void FanOut::bindShared() {
    if (sharedBound_)
        return;
    sharedBound_ = true;
    for (auto const& root : roots_)
        root->zelNboAttrLogSaIs(StreamAdapter::kNotifyFlag, 0, shared_, nullptr)
            ->doSerializeOrphan();
    sharedDemuxer_->flowOutsRun();
    // The log starts at 0, so its end is now the size of one full send, the first value lagLimit()
    // can use. No output is in step yet, so the trim keeps only the last chunk.
    fullSend_ = shared_->end();
    trim();
}

FanOut::~FanOut() {
    std::vector<Served> outs = std::move(outs_);
    outs_.clear();
    for (Served& s : outs) {
        unbindAgents(*s.out);
        if (Demuxer* d = s.out->demuxer())
            d->entityIdSourceIs(nullptr);
    }
    // The handler captures this without a count, and the shared output is counted and may outlive
    // the fan-out.
    shared_->grownHandlerIs(0, {});
    unbindAgents(*shared_);
}

FanOut::Served const& FanOut::served(Out const* out) const {
    for (Served const& s : outs_) {
        if (s.out.ptr() == out)
            return s;
    }
    throwRangeException("an output the fan-out does not serve");
}

void FanOut::outIs(Ptr<Out> const& out) {
    if (!out || !out->demuxer())
        throwRangeException("a fan-out serves outputs with a demultiplexer");
    for (Served const& s : outs_) {
        if (s.out == out)
            return;
    }
    bindShared();
    // Has to come before admit(), which may bind agents at once: their full send must name
    // entities by the same identifiers as the log bytes copied later.
    out->demuxer()->entityIdSourceIs(sharedDemuxer_);
    outs_.push_back(Served{.out = out});
    admit();
}

void FanOut::outDel(Out const* out) {
    auto it = std::find_if(outs_.begin(), outs_.end(),
                           [&](Served const& s) { return s.out.ptr() == out; });
    if (it == outs_.end())
        return;
    // Keeps the output alive after the erase drops the fan-out's own count on it.
    Ptr<Out> const gone = it->out;
    outs_.erase(it);
    unbindAgents(*gone);
    if (Demuxer* d = gone->demuxer())
        d->entityIdSourceIs(nullptr);
    admit();
    trim();
}

std::size_t FanOut::sending() const noexcept {
    return static_cast<std::size_t>(std::count_if(
        outs_.begin(), outs_.end(), [](Served const& s) { return s.phase == Phase::sending; }));
}

std::size_t FanOut::waiting() const noexcept {
    return static_cast<std::size_t>(std::count_if(
        outs_.begin(), outs_.end(), [](Served const& s) { return s.phase == Phase::waiting; }));
}

// Scans from the front, so an output that was behind and waits again keeps its original place.
// With maxSending 4 and three sending, one waiting output is bound and the scan ends.
void FanOut::admit() {
    std::size_t busy = sending();
    for (std::size_t i = 0; i < outs_.size(); ++i) {
        if (fan_.maxSending != 0 && busy >= fan_.maxSending)
            return;
        Served& s = outs_[i];
        Demuxer const* d = s.out->demuxer();
        if (s.phase != Phase::waiting || !d || d->isClosed())
            continue;
        bind(s);
        ++busy;
    }
}

void FanOut::bind(Served& s) {
    s.phase = Phase::sending;
    // Taken afresh at each bind, since an output can send in full more than once; the bytes
    // written beyond it at the join are the size of this full send.
    s.boundAt = s.out->bytesWritten();
    s.seenBytes = s.boundAt;
    s.movedAt = std::chrono::steady_clock::now();
    for (auto const& root : roots_)
        root->zelNboAttrLogSaIs(StreamAdapter::kNotifyFlag, 0, s.out, nullptr)->doSerializeOrphan();
}

void FanOut::unbindAgents(Out const& out) {
    if (Demuxer* d = out.demuxer())
        d->reactorsLeave();
}

bool FanOut::syncedWrite(Out& out, std::uint64_t version) {
    try {
        if (roots_.empty())
            connectionSyncedWrite(out, version);
        for (auto const& root : roots_) {
            if (Ptr<Entity::ZelNboAttrLogSa> sa = root->zelNboAttrLogSa(Ptr<Out const>(&out)))
                sa->sendSyncMode(StreamAdapter::syncModeSynced, version);
        }
    } catch (AttrLogRecordException const&) {
        // The caller tries again at a later run, and then every root is told again, including
        // those written before the refusal.
        return false;
    }
    return true;
}

void FanOut::run(std::uint64_t version, bool whole) {
    // Keeps the fan-out alive should something called during the run drop the last outside count
    // on it.
    Ptr<FanOut> self(this);
    if (!sharedBound_)
        return;  // no output served yet: nothing is encoded
    sharedDemuxer_->flowOutsRun();
    bool const sharedWhole = whole && sharedDemuxer_->flowOutsScheduled() == 0;
    auto const now = std::chrono::steady_clock::now();
    bool const someWait = waiting() != 0;
    if (sharedWhole && sharedTold_ != version && syncedWrite(*shared_, version)) {
        sharedTold_ = version;
        toldAt_ = shared_->end();
    }
    for (std::size_t i = 0; i < outs_.size(); ++i) {
        Served& s = outs_[i];
        Demuxer* d = s.out->demuxer();
        if (!d || d->isClosed()) {
            // Gone, and not yet let go: it holds nothing of the log meanwhile.
            if (s.phase == Phase::inStep)
                s.phase = Phase::behind;
            continue;
        }
        switch (s.phase) {
            case Phase::sending:
                d->flowOutsRun();
                // Joins once its full send and the log both hold everything
                // up to now: the log's end is then exactly where it stands.
                if (sharedWhole && d->flowOutsScheduled() == 0 && s.out->hasSufficientBuffer() &&
                    syncedWrite(*s.out, version)) {
                    s.told = version;
                    fullSend_ = s.out->bytesWritten() - s.boundAt;
                    // Once in step, the output gets changes from the log; agents left bound would
                    // send them a second time.
                    unbindAgents(*s.out);
                    s.phase = Phase::inStep;
                    // The end lies past the shared "synced" record, which this output does not
                    // need because it was just told directly.
                    s.pos = shared_->end();
                    s.record = shared_->records();
                } else if (s.out->bytesWritten() != s.seenBytes) {
                    s.seenBytes = s.out->bytesWritten();
                    s.movedAt = now;
                } else if (someWait && d->flowOutsScheduled() != 0 &&
                           now - s.movedAt >= fan_.stallLimit) {
                    // Its peer takes nothing: its turn goes to one that waits.
                    unbindAgents(*s.out);
                    s.phase = Phase::behind;
                    ++stalls_;
                }
                break;
            case Phase::inStep: copy(s); break;
            case Phase::behind:
                // Everything it held is out: the peer reads again.
                if (s.out->hasSufficientBuffer() && s.out->freeSpace() >= s.out->capacity())
                    s.phase = Phase::waiting;
                break;
            case Phase::waiting: break;
        }
    }
    // Comes after the loop, so turns freed by joins and stalls, and outputs that have just gone
    // back to waiting, count in this same run.
    admit();
    trim();
}

void FanOut::copy(Served& s) {
    while (true) {
        SharedOut::Span const span = shared_->bytesAt(s.pos, s.record);
        if (span.bytes.empty())
            break;
        if (s.out->framesPut(span.bytes, span.records)) {
            s.pos += span.bytes.size();
            s.record += span.records;
            continue;
        }
        // What it takes now, in whole frames.
        auto const [n, frames] = wholeFrames(span.bytes, s.out->freeSpace());
        if (n != 0 && s.out->framesPut(span.bytes.first(n), frames)) {
            s.pos += n;
            s.record += frames;
        }
        break;
    }
    // Told only once the copy has passed the end of the shared "synced" record: with toldAt_ at
    // 9000, an output at 8500 still reports its earlier version.
    if (s.pos >= toldAt_ && sharedTold_ > s.told)
        s.told = sharedTold_;
    if (shared_->end() - s.pos > lagLimit()) {
        s.phase = Phase::behind;
        ++leaves_;
    }
}

// Runs in the middle of a commit to the shared log, so a long flow-out run is copied and trimmed
// as it goes; the chunk being filled is the last one, which trim() never frees.
void FanOut::copyAll() {
    if (copying_)
        return;
    copying_ = true;
    for (Served& s : outs_) {
        if (s.phase == Phase::inStep)
            copy(s);
    }
    trim();
    copying_ = false;
}

// With positions 5000 and 9000 in step, a chunk ending at 4800 goes and one ending at 5200 stays.
void FanOut::trim() {
    std::uint64_t keep = shared_->end();
    for (Served const& s : outs_) {
        if (s.phase == Phase::inStep)
            keep = std::min(keep, s.pos);
    }
    shared_->trim(keep);
}

FanOut::Phase FanOut::phase(Out const* out) const {
    return served(out).phase;
}

std::uint64_t FanOut::versionTold(Out const* out) const {
    return served(out).told;
}

std::uint64_t FanOut::lagBytes(Out const* out) const {
    Served const& s = served(out);
    // pos is stale outside inStep, so it is not used there.
    return s.phase == Phase::inStep ? shared_->end() - s.pos : 0;
}

}  // namespace Zel::NboAttrLog
