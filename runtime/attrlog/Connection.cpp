/*
 * Writes and reads length-prefixed records: each frame is a variable-length integer giving the
 * body's size, then the body, whose last byte is the payload-end token. Out builds one record at a
 * time, in a window of the transport's buffer or in its own stage, from recordBegin through the
 * item writers to recordCommit, which fills in the length and hands the frame over. In takes a
 * frame only once it is whole, moves a cursor through it up to a bound, and gives it back in
 * frameDone before the next frameNext. Long strings travel as pieces, which piecePut cuts to the
 * room there is and pieceRead checks and joins.
 */
#include "runtime/attrlog/Connection.h"

#include <algorithm>
#include <cstring>

namespace Zel {

using namespace NboAttrLog;

namespace {
// Text of a byte count.
String8 bytesText(std::uint64_t n) {
    return format("%llu byte%s", static_cast<unsigned long long>(n), n == 1 ? "" : "s");
}
// Why a string is refused: scan, begun at byte `start` of it, found a byte
// that cannot be UTF-8, or the string ended inside a character.
String8 notUtf8(Utf8Scan const& scan, std::size_t start) {
    if (scan.failed())
        return format("a string that is not UTF-8 (at its byte %zu)", start + scan.offset());
    return "a string that is not UTF-8 (it ends inside a character)";
}
}  // namespace

// ---- Connection::Out

namespace {
// The longest body a length field of n bytes can give.
constexpr std::size_t bodyLimit(std::size_t n) {
    return n == 1 ? 63 : n == 2 ? 16383 : (std::size_t{1} << 30) - 1;
}
}  // namespace

Connection::Out::Out(Settings const& settings) : settings_(settings) {
    settings_.check();
    // The 4 is the widest length field reckoned with here, so the stage holds a body of the full
    // maxRecordLength with its field in front.
    stageLimit_ = 4 + settings_.maxRecordLength;
    stage_.reset(new std::uint8_t[stageLimit_]);
}

Connection::Out::~Out() = default;

std::uint32_t Connection::Out::maxMessageSize() const {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(settings_.maxMessageSize, capacity()));
}

void Connection::Out::freeSpaceIncreased() {}

// A transport without a window answers null, and recordBegin then builds in the stage.
std::uint8_t* Connection::Out::frameWindow(std::size_t) {
    return nullptr;
}

void Connection::Out::frameWindowCommit(std::size_t) {
    assert(false && "a transport that gives no window commits none");
}

void Connection::Out::roomMake() {}

void Connection::Out::framesIs(std::uint8_t const* bytes, std::size_t n) {
    frameIs(bytes, n);
}

// Sets how far the frame may reach before the buffer, the record limit or the width of the length
// field stops it. With a 1-byte field and a maxRecordLength of 1000 that is 1 + 63 = 64 bytes, or
// bufLimit_ if smaller. Call it after each change of prefix_ or bufLimit_, or fastLimit_ describes
// the old layout.
void Connection::Out::limitsSet() noexcept {
    std::size_t const body = std::min<std::size_t>(bodyLimit(prefix_), settings_.maxRecordLength);
    fastLimit_ = std::min(bufLimit_, prefix_ + body);
}

// Opens a record and returns the place for its header, just behind the length field. A record
// still open is dropped and counted as abandoned.
std::uint8_t* Connection::Out::recordBegin(bool unsized, std::uint32_t size, bool held) {
    if (state_ != State::idle)
        recordAbandon();
    // Build in the transport's buffer when it offers room for a frame of what
    // it takes now; else in the stage.
    std::size_t want = stageLimit_;
    if (freeSpaceKnown())
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, freeSpace()));
    buf_ = want >= kMinWindow ? frameWindow(want) : nullptr;
    windowed_ = buf_ != nullptr;
    if (windowed_) {
        bufLimit_ = want;
    } else {
        buf_ = stage_.get();
        bufLimit_ = stageLimit_;
    }
    // The length is not known yet, so its field starts at one byte; it is widened later by moving
    // the body to the right.
    prefix_ = 1;
    len_ = prefix_;
    limitsSet();
    unsized_ = unsized;
    size_ = size;
    held_ = held;
    state_ = State::header;
    return buf_ + len_;
}

void Connection::Out::recordAbandon() noexcept {
    if (state_ != State::idle)
        ++recordsAbandoned_;
    state_ = State::idle;
    len_ = 0;
}

// Makes room for n more payload bytes when the frame's layout may have to change, and returns
// where they go. It can move the body or switch buffers, so pointers from earlier reservations no
// longer hold afterwards.
std::uint8_t* Connection::Out::itemReserveSlow(std::size_t n) {
    if (state_ != State::payload)
        throwInternalException("a record item written outside a record's payload");
    std::size_t const body = len_ - prefix_;
    // The extra 1 is the payload-end token, which recordCommit appends without checking for room.
    // Testing n by itself first keeps the sum from wrapping around on a huge n.
    if (n > settings_.maxRecordLength || body + n + 1 > settings_.maxRecordLength) {
        recordAbandon();
        throwRangeException("a record longer than " + bytesText(settings_.maxRecordLength) +
                            " (item of " + bytesText(n) + ")");
    }
    std::size_t const prefix = varintSize(body + n + 1);
    std::size_t const frame = prefix + body + n + 1;
    if (frame > bufLimit_) {
        // The transport's window is too small: the record goes on in the stage
        // (and is refused at commit unless room comes meanwhile).
        assert(windowed_ && "the stage holds every frame");
        std::memcpy(stage_.get(), buf_, len_);
        buf_ = stage_.get();
        bufLimit_ = stageLimit_;
        windowed_ = false;
    }
    // For example, a body of 60 bytes and an item of 10 make 71 with the end token, more than the
    // 63 a 1-byte field can give: the field becomes 2 bytes and the 60 bytes move up by one.
    // payloadStart_ moves along, since recordCommit measures the payload from it.
    if (prefix > prefix_) {
        std::size_t const grow = prefix - prefix_;
        std::memmove(buf_ + prefix, buf_ + prefix_, body);
        len_ += grow;
        payloadStart_ += grow;
        prefix_ = prefix;
    }
    limitsSet();
    std::uint8_t* p = buf_ + len_;
    len_ += n;
    return p;
}

void Connection::Out::varintPut(std::uint64_t v) {
    if (v >= kVarintLimit)
        throwRangeException("a number of 2^62 or more cannot be written");
    std::uint8_t* p = itemReserve(varintSize(v));
    NboAttrLog::varintPut(p, v);
}

void Connection::Out::bytesPut(std::span<std::uint8_t const> bytes) {
    std::uint8_t* p = itemReserve(bytes.size());
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty())
        std::memcpy(p, bytes.data(), bytes.size());
}

void Connection::Out::stringPut(std::string_view s) {
    if (s.size() > settings_.maxStringLength) {
        recordAbandon();
        throwRangeException("a string of " + bytesText(s.size()) + " is longer than " +
                            bytesText(settings_.maxStringLength));
    }
    std::size_t const head = varintSize(s.size());
    // Length and bytes are reserved together, so a refusal for size leaves no length in the record
    // without its string.
    std::uint8_t* p = itemReserve(head + s.size());
    p = NboAttrLog::varintPut(p, s.size());
    if (!s.empty())
        std::memcpy(p, s.data(), s.size());
}

// Writes the next piece of a string as total, offset, count and then the bytes, as many as fit,
// and advances the iterator by that count. An empty string still gives a piece, with all three
// numbers 0.
void Connection::Out::piecePut(StringPieceIteratorConst& it) {
    itemReserve(0);  // in a payload
    std::size_t const total = it.total();
    std::size_t const offset = it.position();
    std::size_t const rest = it.remaining();
    if (total > settings_.maxStringLength) {
        recordAbandon();
        throwRangeException("a string of " + bytesText(total) + " is longer than " +
                            bytesText(settings_.maxStringLength));
    }
    // The frame may take what the message size allows and what the transport
    // takes now; the piece (head and bytes) gets what the frame so far, its
    // end token and a length field grown to 4 bytes leave of that.
    std::uint64_t limit = std::min<std::uint64_t>(maxMessageSize(), stageLimit_);
    if (freeSpaceKnown())
        limit = std::min(limit, freeSpace());
    // With len_ 10, prefix_ 1 and a limit of 100, frame is 10 + 1 + 3 = 14 and room is 86. For a
    // string of 1000 bytes at offset 0 the head takes at most 2 + 1 + 2 = 5, so count is 81.
    // Setting aside the full 4-byte field also keeps the body within maxRecordLength, as the limit
    // is at most 4 more than that.
    std::uint64_t const frame = len_ + 1 + (4 - prefix_);
    std::uint64_t const room = limit > frame ? limit - frame : 0;
    std::size_t const headMax = varintSize(total) + varintSize(offset) + varintSize(rest);
    std::size_t count = room > headMax ? std::min<std::uint64_t>(rest, room - headMax) : 0;
    // A piece without bytes would make no progress while some remain, so the record is refused
    // instead. The iterator has not moved, and the same piece can be tried again later.
    if (count == 0 && rest != 0) {
        ++recordsRefused_;
        recordAbandon();
        throwAttrLogRecordException("no room for a piece of a string of " + bytesText(total) +
                                    " (" + bytesText(rest) + " left to send)");
    }
    std::size_t const head = varintSize(total) + varintSize(offset) + varintSize(count);
    // The piece is usually what makes the length field grow: grow it here, on
    // the few header bytes written so far, rather than through the slow path.
    std::size_t const prefix = varintSize(len_ - prefix_ + head + count + 1);
    // The strict comparison keeps one byte of the buffer for the end token. When it does not hold,
    // itemReserve below has to find the room.
    if (prefix > prefix_ && len_ + (prefix - prefix_) + head + count < bufLimit_) {
        std::size_t const grow = prefix - prefix_;
        std::memmove(buf_ + prefix, buf_ + prefix_, len_ - prefix_);
        len_ += grow;
        payloadStart_ += grow;
        prefix_ = prefix;
        limitsSet();
    }
    std::uint8_t* p = itemReserve(head + count);
    p = NboAttrLog::varintPut(p, total);
    p = NboAttrLog::varintPut(p, offset);
    p = NboAttrLog::varintPut(p, count);
    if (count)
        std::memcpy(p, it.string().c_str() + offset, count);
    // Advanced only after the bytes are in the record, so a throw above leaves the iterator where
    // it was.
    it.advance(count);
}

// Both branches throw: a token gets here only when it is out of place.
void Connection::Out::tokenPutSlow(TransactToken token) {
    if (token == TransactToken::payloadStart)
        throwInternalException("a payload-start token without a header before it");
    throwInternalException("a payload-end token outside a record's payload");
}

// Completes the open record and passes its frame to the transport. The payload is measured before
// the end token is added, so a sized record's size does not count the token.
void Connection::Out::recordCommit() {
    std::size_t const payload = len_ - payloadStart_;
    buf_[len_++] = kTokenPayloadEnd;  // items leave its byte free
    // Set before the checks that may throw, so that a refused commit leaves the output ready for
    // another recordBegin.
    state_ = State::idle;
    if (!unsized_ && payload != size_) [[unlikely]]
        sizeRefuse(payload);
    std::size_t const body = len_ - prefix_;
    assert(varintSize(body) == prefix_ && "the length field grows with the body");
    // Written last, because only now is the body's size final; it fills exactly the prefix_ bytes
    // kept in front.
    NboAttrLog::varintPut(buf_, body);
    std::size_t const n = len_;
    if (held_ || !isConnected() || freeSpace() < n) [[unlikely]]
        roomRequire(n);
    if (windowed_) {
        frameWindowCommit(n);
    } else {
        frameIs(buf_, n);
    }
    ++recordsWritten_;
    bytesWritten_ += n;
}

// Passes on frames that are already complete, all of them or none. It answers false, with nothing
// written, while a record is open or held back, without a connection, or when they do not fit;
// records only feeds the counter.
bool Connection::Out::framesPut(std::span<std::uint8_t const> frames, std::uint64_t records) {
    if (state_ != State::idle || holdRecords_ || !connected_ || frames.size() > free_)
        return false;
    if (frames.empty())
        return true;
    framesIs(frames.data(), frames.size());
    recordsWritten_ += records;
    bytesWritten_ += frames.size();
    return true;
}

// The ways a commit is refused are apart from it, so that the commit itself
// stays a few instructions without a frame of its own to set up.
void Connection::Out::sizeRefuse(std::size_t payload) {
    // The state is already idle when recordCommit calls this, so recordAbandon would not count the
    // record; it is counted here.
    ++recordsAbandoned_;
    throwInternalException(
        format("a sized record of %u bytes with a payload of %zu bytes", size_, payload));
}

void Connection::Out::roomRequire(std::size_t n) {
    if (held_) {
        ++recordsRefused_;
        throwAttrLogRecordException("a record before the connection's handshake is out");
    }
    if (!isConnected()) {
        ++recordsRefused_;
        throwAttrLogRecordException("a record for an output that is not connected");
    }
    if (freeSpace() < n) {
        // Gives the transport one chance to free space, then the room is measured again. The
        // default roomMake does nothing, so the refusal then follows directly.
        roomMake();
        if (freeSpace() < n) {
            ++recordsRefused_;
            throwAttrLogRecordException("no room for a record of " + bytesText(n) + ": " +
                                        bytesText(freeSpace()) + " free");
        }
    }
}

// ---- Connection::In

Connection::In::In(Settings const& settings) : settings_(settings) {
    settings_.check();
}

Connection::In::~In() = default;

String8 Connection::In::recordName() const {
    return format("record at byte %llu", static_cast<unsigned long long>(frameOffset_));
}

void Connection::In::formatError(String8 const& what) const {
    throwAttrLogFormatException(recordName() + ": " + what);
}

void Connection::In::underrun(std::size_t n) const {
    formatError(format("reading %zu byte%s with %zu left in its payload", n, n == 1 ? "" : "s",
                       remaining()));
}

// Takes the next frame if all of it has arrived. It answers false while a frame is open or bytes
// are lacking, and consumes nothing then, so it can simply be called again when more has come.
bool Connection::In::frameNext() {
    if (frameOpen_)
        return false;
    std::size_t const avail = bytesAvailable();
    if (avail == 0)
        return false;
    std::uint8_t const* const place = bytesInPlace();
    // Eight bytes are the longest length field there is, so peeking at that many is enough to read
    // it.
    std::uint8_t head[8];
    std::uint8_t const* h = place;
    std::size_t got = std::min<std::size_t>(avail, sizeof head);
    if (!place) {
        got = bytesPeek(head, got);
        h = head;
    }
    std::uint64_t length = 0;
    std::size_t const lengthBytes = varintGet(h, h + got, length);
    if (lengthBytes == 0)
        return false;  // the length field itself has not arrived
    // Even a record without payload has its end token, so a length of 0 is not a frame. The length
    // is checked before waiting for the body, so an excessive one fails at once.
    if (length == 0 || length > settings_.maxRecordLength) {
        throwAttrLogConnectionException(
            format("frame at byte %llu: a length of %llu bytes (the limit is %u)",
                   static_cast<unsigned long long>(streamOffset_),
                   static_cast<unsigned long long>(length), settings_.maxRecordLength));
    }
    // The length field was read from the available bytes, so the subtraction cannot wrap. With 10
    // bytes available, a 1-byte field and a length of 12, 9 is less than 12 and the frame has to
    // wait.
    if (avail - lengthBytes < length)
        return false;
    // The frame is whole: take it. A transport that lends it keeps its bytes
    // where they are until the frame is done; otherwise they are copied, so
    // that nothing the transport does later (a writer in the same process
    // making room) can move what the cursor points at.
    if (place) {
        bytesLend(lengthBytes + static_cast<std::size_t>(length));
        body_ = place + lengthBytes;
    } else {
        // The buffer only grows and is reused by later frames, so frameBodyLength_, not its size,
        // tells how long the current body is.
        if (frame_.size() < length)
            frame_.resize(static_cast<std::size_t>(length));
        bytesConsume(nullptr, lengthBytes);
        bytesConsume(frame_.data(), static_cast<std::size_t>(length));
        body_ = frame_.data();
    }
    // Taken before streamOffset_ moves on: errors name a record by the stream position of its
    // length field. A 70-byte body with a 2-byte field moves streamOffset_ by 72.
    frameOffset_ = streamOffset_;
    streamOffset_ += lengthBytes + length;
    frameBodyLength_ = static_cast<std::size_t>(length);
    frameLength_ = lengthBytes + frameBodyLength_;
    pos_ = body_;
    bound_ = body_ + frameBodyLength_;
    frameOpen_ = true;
    ++framesRead_;
    return true;
}

// Ends the current frame; without one it does nothing. The cursor is reset before bytesReleased,
// since the transport may reuse lent bytes from then on.
void Connection::In::frameDone() {
    if (!frameOpen_)
        return;
    frameOpen_ = false;
    // Nothing points into a lent frame once it is given back.
    body_ = frame_.data();
    pos_ = bound_ = body_;
    bytesReleased();
}

void Connection::In::bytesReleased() {}

std::uint8_t const* Connection::In::bytesInPlace() const {
    return nullptr;
}

// A transport that overrides bytesInPlace must override this too, as frameNext lends whatever was
// found in place.
void Connection::In::bytesLend(std::size_t) {
    throwInternalException("a frame lent by a transport that keeps none in place");
}

bool Connection::In::nextbool() {
    need(1);
    std::uint8_t const b = *pos_;
    if (b > 1)
        formatError(format("a bool of value %u (only 0 and 1 are booleans)", b));
    ++pos_;
    return b != 0;
}

std::uint64_t Connection::In::nextVarint() {
    std::uint64_t v = 0;
    std::size_t const n = varintGet(pos_, bound_, v);
    // The first byte's top two bits give the width asked for: 0x80 shifted by 6 is 2, so 1 << 2 =
    // 4 bytes were needed. With nothing left there is no first byte to look at, and 1 is reported.
    if (n == 0)
        underrun(pos_ == bound_ ? 1 : std::size_t{1} << (*pos_ >> 6));
    pos_ += n;
    return v;
}

// Reads a length and that many bytes of UTF-8 into a string of its own. Once the length is read,
// each refusal first puts the cursor back on it, so a failed read takes nothing.
String8 Connection::In::nextString() {
    ReadPosition const start = readPosition();
    std::uint64_t const n = nextVarint();
    if (n > settings_.maxStringLength) {
        readPositionIs(start);
        formatError(format("a string of %llu bytes (the limit is %u)",
                           static_cast<unsigned long long>(n), settings_.maxStringLength));
    }
    if (n > remaining()) {
        // Taken before the cursor goes back; afterwards remaining() would count the length field
        // too.
        std::size_t const left = remaining();
        readPositionIs(start);
        formatError(format("a string of %llu bytes with %zu left in its payload",
                           static_cast<unsigned long long>(n), left));
    }
    std::string_view const bytes(reinterpret_cast<char const*>(pos_), static_cast<std::size_t>(n));
    Utf8Scan scan;
    // feed finds bytes that cannot be UTF-8, complete finds a string cut off inside its last
    // character.
    if (!scan.feed(bytes) || !scan.complete()) {
        readPositionIs(start);
        formatError(notUtf8(scan, 0));
    }
    pos_ += n;
    return String8(bytes);
}

// The span points into the frame itself and holds only until frameDone; copy what must live
// longer.
std::span<std::uint8_t const> Connection::In::nextBytes(std::size_t n) {
    need(n);
    std::span<std::uint8_t const> s(pos_, n);
    pos_ += n;
    return s;
}

void Connection::In::readPositionIs(ReadPosition p) {
    std::uint8_t const* const to = body_ + p.offset;
    // bound_ can lie before the frame's end while a ConnectionInSizeAnchor is alive, so it is
    // tested besides the frame's length.
    if (!frameOpen_ || p.offset > frameBodyLength_ || to > bound_)
        throwInternalException("a read position outside the current frame's bound");
    pos_ = to;
}

// Narrows reading to the next n bytes until the anchor is destroyed. With 20 bytes left and n of
// 8, reads fail beyond the 8; after those are read and the anchor is gone, 12 remain. Anchors may
// nest if they end in reverse order, and must end before frameDone, or an old bound would be put
// back.
ConnectionInSizeAnchor::ConnectionInSizeAnchor(Connection::In& in, std::size_t n)
    : in_(in), bound_(in.bound_) {
    if (n > in.remaining())
        in.formatError(
            format("a length of %zu bytes with %zu left in its payload", n, in.remaining()));
    in.bound_ = in.pos_ + n;
}

ConnectionInSizeAnchor::~ConnectionInSizeAnchor() {
    // Only the bound comes back, not the cursor: bytes left unread inside the anchor are the next
    // ones read.
    in_.bound_ = bound_;
}

// ---- String pieces

void Connection::pieceRead(Connection::In& in, StringPieceIterator& it) {
    Connection::In::ReadPosition const start = in.readPosition();
    auto fail = [&](String8 const& what) {
        in.readPositionIs(start);
        in.formatError(what);
    };
    std::uint64_t const total = in.nextVarint();
    std::uint64_t const offset = in.nextVarint();
    std::uint64_t const count = in.nextVarint();
    Settings const& s = in.settings_;
    if (total > s.maxStringLength) {
        fail(format("a string of %llu bytes (the limit is %u)",
                    static_cast<unsigned long long>(total), s.maxStringLength));
    }
    // Written as a subtraction because offset + count is not yet known to be in range. A piece of
    // 20 at offset 81 of 100 is refused, as only 19 are left.
    if (offset > total || count > total - offset) {
        fail(format("a piece of %llu bytes at offset %llu of a string of %llu bytes",
                    static_cast<unsigned long long>(count), static_cast<unsigned long long>(offset),
                    static_cast<unsigned long long>(total)));
    }
    if (count > in.remaining()) {
        fail(format("a piece of %llu bytes with %zu left in its payload",
                    static_cast<unsigned long long>(count), in.remaining()));
    }
    bool const fresh = offset == 0;
    // A later piece must start exactly where the string held so far ends and repeat its total, so
    // gaps, repeats and pieces of another string are refused. Offset 0 starts afresh and replaces
    // what was in progress.
    if (!fresh && (!it.started_ || offset != it.s_.size() || total != it.total_)) {
        fail(
            format("a piece at offset %llu of %llu bytes does not continue the string in "
                   "progress (%zu of %zu bytes)",
                   static_cast<unsigned long long>(offset), static_cast<unsigned long long>(total),
                   it.s_.size(), it.total_));
    }
    // Each piece is checked as it comes, from the character the bytes before
    // it left unfinished, so that a string in progress is always UTF-8 cut
    // short at most.
    std::string_view const bytes(reinterpret_cast<char const*>(in.pos_),
                                 static_cast<std::size_t>(count));
    std::string_view const before = fresh ? std::string_view() : std::string_view(it.s_);
    // If the 10 bytes so far end with the first byte of a 2-byte character, resume is 9 and the
    // scan starts there, not at the string's beginning. It is also passed to notUtf8, so that the
    // error counts from the start of the whole string.
    std::size_t const resume = utf8Resume(before);
    Utf8Scan scan;
    bool const whole = offset + count == total;
    if (!scan.feed(before.substr(resume)) || !scan.feed(bytes) || (whole && !scan.complete()))
        fail(notUtf8(scan, resume));
    std::uint32_t const pieces = fresh ? 1 : it.pieces_ + 1;
    if (pieces > s.maxPiecesPerString)
        fail(format("a string in more than %u pieces", s.maxPiecesPerString));
    if (fresh) {
        it.s_.clear();
        it.total_ = static_cast<std::size_t>(total);
        it.started_ = true;
    }
    it.pieces_ = pieces;
    it.s_.append(reinterpret_cast<char const*>(in.pos_), static_cast<std::size_t>(count));
    in.pos_ += count;
}

Connection::In& operator>>(Connection::In& in, StringPieceIterator& it) {
    Connection::pieceRead(in, it);
    return in;
}

}  // namespace Zel
