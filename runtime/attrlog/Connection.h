// Connections: framed records over a transport, one way out and one way in.
//
// OVERVIEW
//   A Zel::Connection::Out builds one record at a time in a staging area of its
//   own and hands it to its transport whole, or not at all. A Zel::Connection::In
//   takes whole frames from its transport, one at a time, and reads their items
//   through a cursor that never passes the frame (or a narrower bound set by a
//   Zel::ConnectionInSizeAnchor). The attribute log (runtime/attrlog/NboAttrLog.h)
//   adds the record header; the transports (runtime/attrlog/Memory.h, sockets)
//   implement the few virtual operations marked "transport" below. Nothing here
//   assumes memory: a transport says how much it takes now, takes a frame that
//   fits, and says when its free space has grown.
//
// TYPICAL USAGE (the attribute log wraps the first step)
//   out->nextHeaderIs(header);                       // NboAttrLog::Out
//   *out << Zel::Connection::Out::TransactToken::payloadStart << 7u << true
//        << Zel::Connection::Out::TransactToken::payloadEnd;   // commits
//
//   while (in->nextHeader(header)) {                 // NboAttrLog::In
//       std::uint32_t v = in->nextU32();
//       in->frameDone();
//   }
//
// INVARIANTS OF AN OUTPUT
//   1. Nothing reaches the transport before the payload-end token of its record;
//      a record is committed only when its whole frame fits freeSpace(), else it
//      is dropped and AttrLogRecordException is raised. A new header abandons a
//      record left open (by an error between its items).
//   2. freeSpace() is what the transport takes now: a frame of that many bytes
//      is committed, one byte more is refused.
//   3. maxMessageSize() is the frame size of the largest record, at most
//      capacity(): a writer waiting for "at least maxMessageSize() free" is
//      served by an empty transport, and a string piece then carries bytes
//      whenever maxMessageSize() exceeds the piece record's own framing (at
//      most kMaxFrameOverhead bytes).
//   4. A string piece carries at least one byte of a non-empty rest, or the
//      piece is refused: no record is ever spent on an empty piece of a string
//      that still has bytes to send. A piece's frame is at most
//      min(maxMessageSize(), freeSpace()).
//
// INVARIANTS OF AN INPUT
//   1. A frame length is checked against Settings::maxRecordLength before any
//      byte of the frame is held; a frame is taken only once it is whole.
//   2. Every item read is checked against the bound first; lengths inside items
//      are checked against the bytes left before anything is allocated.
//   3. frameDone() moves to the end of the frame whatever was read of it.
//
// Threads: not thread-safe; one thread uses a connection at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/Ptr.h"
#include "runtime/String.h"
#include "runtime/attrlog/Errors.h"
#include "runtime/attrlog/Wire.h"

namespace Zel {

// A string sent in pieces: the string and the position of the next byte to
// send. Writing it to an output sends one piece and advances it.
//
// An iterator made from a named string views it (nothing is copied: the string
// must live, unchanged, while the iterator is used, as an attribute does while
// its serializer runs); one made from a temporary, or by owned(), owns a copy.
// A rest parked in a flow-out is always an owned copy (zelFlowOutValueEnq), so
// that it survives changes of the attribute while it waits.
class StringPieceIteratorConst {
public:
    StringPieceIteratorConst() noexcept : s_(&own_) {}
    explicit StringPieceIteratorConst(String8 const& s, std::size_t position = 0) noexcept
        : s_(&s), pos_(position < s.size() ? position : s.size()) {}
    explicit StringPieceIteratorConst(String8&& s, std::size_t position = 0) noexcept
        : own_(std::move(s)), s_(&own_), pos_(position < own_.size() ? position : own_.size()) {}
    StringPieceIteratorConst(StringPieceIteratorConst const& o)
        : own_(o.owns() ? o.own_ : String8()), s_(o.owns() ? &own_ : o.s_), pos_(o.pos_) {}
    StringPieceIteratorConst& operator=(StringPieceIteratorConst const& o) {
        if (this != &o) {
            own_ = o.owns() ? o.own_ : String8();
            s_ = o.owns() ? &own_ : o.s_;
            pos_ = o.pos_;
        }
        return *this;
    }
    // A copy that owns its string.
    StringPieceIteratorConst owned() const { return StringPieceIteratorConst(String8(*s_), pos_); }
    bool owns() const noexcept { return s_ == &own_; }

    String8 const& string() const noexcept { return *s_; }
    std::size_t position() const noexcept { return pos_; }
    std::size_t total() const noexcept { return s_->size(); }
    std::size_t remaining() const noexcept { return s_->size() - pos_; }
    bool atEnd() const noexcept { return pos_ == s_->size(); }
    void advance(std::size_t n) noexcept { pos_ = n < remaining() ? pos_ + n : s_->size(); }

private:
    String8 own_;
    String8 const* s_;
    std::size_t pos_ = 0;
};

// A string received in pieces. Each piece names the string's total length and
// its own offset; a piece at offset 0 starts the string afresh, any other piece
// must continue the string in progress exactly.
class StringPieceIterator {
public:
    // Until a first piece is read the iterator expects one; afterwards it
    // expects more while fewer bytes than announced have arrived.
    bool moreExpected() const noexcept { return !started_ || s_.size() < total_; }
    bool started() const noexcept { return started_; }
    std::size_t size() const noexcept { return s_.size(); }
    std::size_t total() const noexcept { return total_; }
    std::uint32_t pieces() const noexcept { return pieces_; }
    String8 string() const { return String8(s_); }
    void reset() noexcept {
        s_.clear();
        total_ = 0;
        pieces_ = 0;
        started_ = false;
    }

private:
    friend class Connection;
    std::string s_;
    std::size_t total_ = 0;
    std::uint32_t pieces_ = 0;
    bool started_ = false;
};

// The path of an entity as the stream names it ("/dir/sw%201"); empty for none.
class EntityUriPath {
public:
    EntityUriPath() = default;
    explicit EntityUriPath(String8 path) : path_(std::move(path)) {}
    String8 const& path() const noexcept { return path_; }
    bool empty() const noexcept { return path_.empty(); }
    friend bool operator==(EntityUriPath const&, EntityUriPath const&) = default;

private:
    String8 path_;
};

// What a flow-out connects: the entity path on this side and the path it is
// mounted at on the peer. Empty paths mean "the entity itself, where the peer
// has it", which is what agents made on demand use.
class ConnectDesc {
public:
    ConnectDesc() = default;
    ConnectDesc(EntityUriPath local, EntityUriPath remote)
        : local_(std::move(local)), remote_(std::move(remote)) {}
    EntityUriPath const& local() const noexcept { return local_; }
    EntityUriPath const& remote() const noexcept { return remote_; }

private:
    EntityUriPath local_;
    EntityUriPath remote_;
};

// Holds the names of the two directions.
class Connection {
public:
    class Out;
    class In;
    Connection() = delete;

private:
    friend Connection::In& operator>>(Connection::In& in, StringPieceIterator& it);
    static void pieceRead(Connection::In& in, StringPieceIterator& it);
};

class Connection::Out : public PtrInterface {
public:
    // The tokens a writer puts around a payload.
    enum class TransactToken : std::uint8_t {
        payloadStart = NboAttrLog::kTokenPayloadStart,
        payloadEnd = NboAttrLog::kTokenPayloadEnd,
    };
    static constexpr std::uint64_t kUnbounded = ~std::uint64_t{0};
    // hasSufficientBuffer() asks for this much free space, or for the whole
    // capacity when that is smaller: room for any ordinary record.
    static constexpr std::uint64_t kSufficientBuffer = 256;
    // The bytes of the shortest frame there is: below that, no record fits.
    static constexpr std::uint64_t kSmallestFrame = 6;

    explicit Out(NboAttrLog::Settings const& settings = {});
    ~Out() override;

    // ---- The transport's state, as the transport last reported it
    // (transportStateIs): connected, the bytes a frame may take now
    // (invariant 2), whether that is all it may take (false for a transport
    // that may take more once it has tried to make room), and the bytes an
    // empty transport takes (kUnbounded for none).
    bool isConnected() const noexcept { return connected_; }
    std::uint64_t freeSpace() const noexcept { return free_; }
    bool freeSpaceKnown() const noexcept { return freeKnown_; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    // The bytes of the largest record (its whole frame) worth writing: the
    // settings' maxMessageSize (32768 by default), at most capacity(). An empty
    // transport takes a frame of that size (invariant 3).
    virtual std::uint32_t maxMessageSize() const;
    // Room for a record now: connected, not holding records, and at least
    // sufficientBuffer() free when the free space is known: kSufficientBuffer,
    // or the whole capacity when that is smaller (never below kSmallestFrame).
    bool hasSufficientBuffer() const noexcept {
        if (!connected_ || holdRecords_)
            return false;
        return !freeKnown_ || free_ >= sufficientBuffer();
    }
    std::uint64_t sufficientBuffer() const noexcept {
        return capacity_ < kSufficientBuffer
                   ? (capacity_ > kSmallestFrame ? capacity_ : kSmallestFrame)
                   : kSufficientBuffer;
    }
    // The transport calls it whenever its free space has grown.
    virtual void freeSpaceIncreased();

    NboAttrLog::Settings const& settings() const noexcept { return settings_; }

    // ---- The record being built.
    bool recordOpen() const noexcept { return state_ != State::idle; }
    // Payload bytes written so far in the open record.
    std::size_t payloadBytes() const noexcept {
        return state_ == State::payload ? len_ - payloadStart_ : 0;
    }
    std::uint64_t recordsWritten() const noexcept { return recordsWritten_; }
    std::uint64_t bytesWritten() const noexcept { return bytesWritten_; }
    std::uint64_t recordsRefused() const noexcept { return recordsRefused_; }
    std::uint64_t recordsAbandoned() const noexcept { return recordsAbandoned_; }

    // Item writers; the operators below call them. Each raises
    // InternalException outside a payload (a writer's own fault) and
    // RangeException when the record would pass Settings::maxRecordLength.
    void u8Put(std::uint8_t v) { *itemReserve(1) = v; }
    void u16Put(std::uint16_t v) { NboAttrLog::be16Put(itemReserve(2), v); }
    void u32Put(std::uint32_t v) { NboAttrLog::be32Put(itemReserve(4), v); }
    void u64Put(std::uint64_t v) { NboAttrLog::be64Put(itemReserve(8), v); }
    void boolPut(bool v) { *itemReserve(1) = v ? 1 : 0; }
    void varintPut(std::uint64_t v);
    void bytesPut(std::span<std::uint8_t const> bytes);
    // A whole string: its length as a varint, then its bytes.
    void stringPut(std::string_view s);
    // One piece of a string (invariant 4): as many bytes from the iterator's
    // position as the record and the transport take; the iterator advances
    // past them. A piece that could not carry a byte of a non-empty rest
    // abandons the record and raises AttrLogRecordException.
    void piecePut(StringPieceIteratorConst& it);
    // Frames encoded elsewhere (another output's committed records, whole),
    // handed to the transport as they are: false, with nothing written, when
    // a record is open, records are held, the output is not connected, or
    // frames.size() exceeds freeSpace(). Nothing checks the bytes: they must
    // be whole frames of this format, records counts them.
    bool framesPut(std::span<std::uint8_t const> frames, std::uint64_t records);
    void tokenPut(TransactToken token) {
        if (token == TransactToken::payloadStart && state_ == State::header) {
            buf_[len_++] = NboAttrLog::kTokenPayloadStart;
            payloadStart_ = len_;
            state_ = State::payload;
            return;
        }
        if (token == TransactToken::payloadEnd && state_ == State::payload) {
            recordCommit();
            return;
        }
        tokenPutSlow(token);
    }

protected:
    // Transport: its state now. A transport calls it whenever any of it
    // changes, and freeSpaceIncreased() (outside any record) when its free
    // space has grown.
    void transportStateIs(bool connected, std::uint64_t free, std::uint64_t capacity,
                          bool freeKnown = true) noexcept {
        connected_ = connected;
        free_ = free;
        capacity_ = capacity;
        freeKnown_ = freeKnown;
    }
    // Transport: takes the whole frame; called only when n <= freeSpace().
    virtual void frameIs(std::uint8_t const* bytes, std::size_t n) = 0;
    // Transport, optional: a contiguous place of at least `bytes` where the
    // next frame can be built in the transport's own buffer, so that its bytes
    // are written once; null (the base) to have frames built in the output's
    // stage and handed over with frameIs. The place must stay where it is
    // until the next frameWindow call; nothing in it counts before
    // frameWindowCommit.
    virtual std::uint8_t* frameWindow(std::size_t bytes);
    // Transport: the first n bytes of the window are a committed frame;
    // called only when n <= freeSpace().
    virtual void frameWindowCommit(std::size_t n);
    // Transport, optional: takes whole frames of framesPut (n <= freeSpace());
    // the base hands them to frameIs as one.
    virtual void framesIs(std::uint8_t const* bytes, std::size_t n);
    // Transport: tries to make room before a record is refused (a socket sends
    // what it holds; never moving a window it gave). The base does nothing.
    virtual void roomMake();

    // A whole record of a few bytes in one step, in the transport's window:
    // smallFrameBegin(n) gives the place for the n bytes before the end token
    // (the header, the payload-start token, the payload), the caller writes
    // them, and smallFrameCommit adds the length field and the end token and
    // commits the frame. Null, with nothing written and nothing counted, where
    // the ordinary steps are needed: a record is open, records are held, the
    // output is not connected or has no room for the frame now, the body takes
    // more than a one-byte length field, or the transport gives no window.
    // Those steps then write the record, or refuse it, as they do.
    [[gnu::always_inline]] std::uint8_t* smallFrameBegin(std::size_t n) {
        std::size_t const frame = n + 2;  // the length field, the body, the end token
        if (state_ != State::idle || holdRecords_ || !connected_ || free_ < frame || n + 1 >= 64)
            [[unlikely]]
            return nullptr;
        std::uint8_t* const w = frameWindow(frame);
        return w ? w + 1 : nullptr;
    }
    [[gnu::always_inline]] void smallFrameCommit(std::uint8_t* body, std::size_t n) {
        std::size_t const frame = n + 2;
        body[-1] = static_cast<std::uint8_t>(n + 1);  // one byte: below 64
        body[n] = NboAttrLog::kTokenPayloadEnd;
        frameWindowCommit(frame);
        ++recordsWritten_;
        bytesWritten_ += frame;
    }
    // Opens a record (abandoning one left open) and returns the place for its
    // header of at most kMaxHeaderBytes; a held record is refused at commit.
    std::uint8_t* recordBegin(bool unsized, std::uint32_t size, bool held);
    static constexpr std::size_t kMaxHeaderBytes = 1 + 8 + 8 + 8 + 8;
    // The header's actual end.
    void recordHeaderEnd(std::uint8_t* end) noexcept {
        len_ = static_cast<std::size_t>(end - buf_);
    }
    // While set, records are refused at commit (unless opened with held
    // false) and hasSufficientBuffer() answers false: the attribute log holds
    // everything until its handshake is out, and after its connection closed.
    bool holdRecords_ = false;

private:
    enum class State : std::uint8_t { idle, header, payload };
    // A transport window smaller than this is not worth building in: the
    // record goes to the stage (and most likely finds no room at commit).
    static constexpr std::size_t kMinWindow = 64;

    // The frame is built at buf_[0, len_): a length field of prefix_ bytes (the
    // fewest the body needs, grown as the body grows), then the body. One byte
    // stays free for the end token.
    std::uint8_t* itemReserve(std::size_t n) {
        if (state_ != State::payload || n >= fastLimit_ - len_) [[unlikely]]
            return itemReserveSlow(n);
        std::uint8_t* p = buf_ + len_;
        len_ += n;
        return p;
    }
    std::uint8_t* itemReserveSlow(std::size_t n);
    [[noreturn]] void tokenPutSlow(TransactToken token);
    void limitsSet() noexcept;
    void recordCommit();
    [[noreturn, gnu::cold, gnu::noinline]] void sizeRefuse(std::size_t payload);
    // Returns when the frame of n bytes may go (roomMake made room), else
    // refuses the record.
    [[gnu::cold, gnu::noinline]] void roomRequire(std::size_t n);
    void recordAbandon() noexcept;

    NboAttrLog::Settings settings_;
    std::unique_ptr<std::uint8_t[]> stage_;
    std::size_t stageLimit_;       // 4 + maxRecordLength: the largest frame
    std::uint8_t* buf_ = nullptr;  // the transport's window or the stage
    std::size_t bufLimit_ = 0;     // bytes at buf_
    std::size_t fastLimit_ = 0;    // an item fits without more room or a longer length field
    std::size_t len_ = 0;
    std::size_t prefix_ = 1;
    std::size_t payloadStart_ = 0;
    std::uint32_t size_ = 0;
    State state_ = State::idle;
    bool unsized_ = true;
    bool held_ = false;
    bool windowed_ = false;
    std::uint64_t free_ = 0;
    std::uint64_t capacity_ = 0;
    bool connected_ = false;
    bool freeKnown_ = true;
    std::uint64_t recordsWritten_ = 0;
    std::uint64_t bytesWritten_ = 0;
    std::uint64_t recordsRefused_ = 0;
    std::uint64_t recordsAbandoned_ = 0;
};

class Connection::In : public PtrInterface {
public:
    // A saved read position inside the current frame.
    struct ReadPosition {
        std::size_t offset = 0;
    };

    explicit In(NboAttrLog::Settings const& settings = {});
    ~In() override;

    // ---- The transport's state (transport).
    virtual bool isConnected() const = 0;
    // Bytes received and not yet taken.
    virtual std::size_t bytesAvailable() const = 0;

    NboAttrLog::Settings const& settings() const noexcept { return settings_; }

    // ---- Frames.
    // Makes the next whole frame current and puts the cursor at its first body
    // byte; false when no whole frame has arrived (or one is still current).
    // A length of 0 or over Settings::maxRecordLength raises
    // AttrLogConnectionException: such a frame cannot be skipped.
    bool frameNext();
    // Drops the current frame, whatever was read of it, then tells the
    // transport (bytesReleased), whose writer may now have room.
    void frameDone();
    bool frameOpen() const noexcept { return frameOpen_; }
    // Bytes are waiting that do not make a whole frame (yet).
    bool hasPartialFrame() const { return !frameOpen_ && bytesAvailable() != 0; }
    // Stream offset of the current frame's length field, and its bytes with it.
    std::uint64_t frameOffset() const noexcept { return frameOffset_; }
    std::size_t frameLength() const noexcept { return frameLength_; }
    std::uint64_t framesRead() const noexcept { return framesRead_; }
    // For an input over bytes cut from a longer stream: the stream offset of
    // the next byte, so that frame offsets and errors name the byte of the
    // whole stream.
    void streamOffsetIs(std::uint64_t offset) noexcept { streamOffset_ = offset; }
    // The current frame's body.
    std::span<std::uint8_t const> frameBody() const noexcept {
        return {body_, frameOpen_ ? frameBodyLength_ : 0};
    }

    // ---- The cursor. Every reader raises AttrLogFormatException when the bound
    // ends first; nothing is read then.
    std::size_t remaining() const noexcept { return static_cast<std::size_t>(bound_ - pos_); }
    std::uint8_t nextU8() {
        need(1);
        return *pos_++;
    }
    std::uint16_t nextU16() {
        need(2);
        auto v = NboAttrLog::be16Get(pos_);
        pos_ += 2;
        return v;
    }
    std::uint32_t nextU32() {
        need(4);
        auto v = NboAttrLog::be32Get(pos_);
        pos_ += 4;
        return v;
    }
    std::int32_t nextint() { return static_cast<std::int32_t>(nextU32()); }
    std::uint64_t nextU64() {
        need(8);
        auto v = NboAttrLog::be64Get(pos_);
        pos_ += 8;
        return v;
    }
    // 0 or 1; any other byte raises AttrLogFormatException.
    bool nextbool();
    std::uint64_t nextVarint();
    // A whole string; its length is checked against the bound and
    // Settings::maxStringLength before anything is allocated.
    String8 nextString();
    // The next n bytes, valid until the frame is done.
    std::span<std::uint8_t const> nextBytes(std::size_t n);
    // The next byte without taking it.
    std::uint8_t peekU8() const {
        if (pos_ == bound_)
            underrun(1);
        return *pos_;
    }
    ReadPosition readPosition() const noexcept { return {static_cast<std::size_t>(pos_ - body_)}; }
    // Back (or forward) to a position saved in this frame, inside the bound.
    void readPositionIs(ReadPosition p);

    // Errors of this frame's content, naming its record.
    [[noreturn]] void formatError(String8 const& what) const;

protected:
    // Transport: copies up to n received bytes to dst without taking them;
    // returns how many.
    virtual std::size_t bytesPeek(std::uint8_t* dst, std::size_t n) const = 0;
    // Transport: takes n received bytes (n <= bytesAvailable()), copying them
    // to dst unless it is null.
    virtual void bytesConsume(std::uint8_t* dst, std::size_t n) = 0;
    // Transport: a frame taken before is done with; the space it took may go to
    // the writer now. The base does nothing.
    virtual void bytesReleased();
    // Transport, optional: the received bytes not yet taken, in one piece where
    // they lie, so that a frame is read in place rather than copied; null (the
    // base) to have frames copied through bytesPeek and bytesConsume.
    virtual std::uint8_t const* bytesInPlace() const;
    // Transport: takes n bytes from bytesInPlace() (n <= bytesAvailable()) as a
    // frame read where it lies: its bytes stay there, unchanged, until the next
    // bytesReleased(). Called only when bytesInPlace() gave them.
    virtual void bytesLend(std::size_t n);
    // How errors name the current record ("record at byte 12"); the attribute
    // log names its header.
    virtual String8 recordName() const;
    // Narrows the cursor to [begin, end) of the current frame (the header
    // reader's bound around the payload).
    void boundIs(std::size_t begin, std::size_t end) noexcept {
        pos_ = body_ + begin;
        bound_ = body_ + end;
    }
    std::uint8_t const* cursor() const noexcept { return pos_; }

private:
    friend class ConnectionInSizeAnchor;
    friend class Connection;
    void need(std::size_t n) const {
        if (static_cast<std::size_t>(bound_ - pos_) < n) [[unlikely]]
            underrun(n);
    }
    [[noreturn]] void underrun(std::size_t n) const;

    NboAttrLog::Settings settings_;
    std::vector<std::uint8_t> frame_;  // a copied frame's body
    // The current frame's body: in frame_, or lent by the transport.
    std::uint8_t const* body_ = nullptr;
    std::uint8_t const* pos_ = nullptr;
    std::uint8_t const* bound_ = nullptr;
    std::size_t frameBodyLength_ = 0;
    std::size_t frameLength_ = 0;
    std::uint64_t frameOffset_ = 0;
    std::uint64_t streamOffset_ = 0;  // bytes taken so far
    std::uint64_t framesRead_ = 0;
    bool frameOpen_ = false;
};

// Bounds an input to the next n bytes while it lives; the bound before it comes
// back when it is destroyed. n beyond the current bound raises
// AttrLogFormatException.
class ConnectionInSizeAnchor {
public:
    ConnectionInSizeAnchor(Connection::In& in, std::size_t n);
    template <class I, class = std::enable_if_t<std::is_base_of_v<Connection::In, I>>>
    ConnectionInSizeAnchor(Ptr<I> const& in, std::size_t n) : ConnectionInSizeAnchor(*in, n) {}
    ~ConnectionInSizeAnchor();
    ConnectionInSizeAnchor(ConnectionInSizeAnchor const&) = delete;
    ConnectionInSizeAnchor& operator=(ConnectionInSizeAnchor const&) = delete;

private:
    Connection::In& in_;
    std::uint8_t const* bound_;
};

// ---- Item writers. Only the types below can be written; anything else (a
// char, a short, a long) is refused at compile time rather than converted.

inline Connection::Out& operator<<(Connection::Out& o, Connection::Out::TransactToken t) {
    o.tokenPut(t);
    return o;
}
inline Connection::Out& operator<<(Connection::Out& o, bool v) {
    o.boolPut(v);
    return o;
}
inline Connection::Out& operator<<(Connection::Out& o, unsigned char v) {
    o.u8Put(v);
    return o;
}
inline Connection::Out& operator<<(Connection::Out& o, unsigned short v) {
    o.u16Put(v);
    return o;
}
inline Connection::Out& operator<<(Connection::Out& o, unsigned int v) {
    o.u32Put(v);
    return o;
}
inline Connection::Out& operator<<(Connection::Out& o, int v) {
    o.u32Put(static_cast<std::uint32_t>(v));
    return o;
}
inline Connection::Out& operator<<(Connection::Out& o, unsigned long const& v) {
    o.u64Put(v);
    return o;
}
inline Connection::Out& operator<<(Connection::Out& o, unsigned long long const& v) {
    o.u64Put(v);
    return o;
}
inline Connection::Out& operator<<(Connection::Out& o, String8 const& s) {
    o.stringPut(s.str());
    return o;
}
inline Connection::Out& operator<<(Connection::Out& o, Name const& s) {
    o.stringPut(s.str());
    return o;
}
inline Connection::Out& operator<<(Connection::Out& o, char const* s) {
    o.stringPut(s ? std::string_view(s) : std::string_view());
    return o;
}
inline Connection::Out& operator<<(Connection::Out& o, StringPieceIteratorConst& it) {
    o.piecePut(it);
    return o;
}
template <class T>
Connection::Out& operator<<(Connection::Out& o, T const& v) = delete;

// The same through a pointer to any output.
template <class O, class T, class = std::enable_if_t<std::is_base_of_v<Connection::Out, O>>>
Ptr<O> const& operator<<(Ptr<O> const& o, T&& v) {
    static_cast<Connection::Out&>(*o) << std::forward<T>(v);
    return o;
}

// Reads one piece into the iterator (see StringPieceIterator). A piece is
// checked whole before the iterator changes: its total against
// Settings::maxStringLength, its bytes against the bound, its offset against
// the string in progress, the piece count against Settings::maxPiecesPerString.
Connection::In& operator>>(Connection::In& in, StringPieceIterator& it);
template <class I, class = std::enable_if_t<std::is_base_of_v<Connection::In, I>>>
Ptr<I> const& operator>>(Ptr<I> const& in, StringPieceIterator& it) {
    static_cast<Connection::In&>(*in) >> it;
    return in;
}

}  // namespace Zel
