// Attribute-log connections over stream sockets (Unix domain, TCP, TLS).
//
// OVERVIEW
//   A Zel::SocketConnection is one connected, non-blocking stream socket with
//   the attribute log's two directions on it: a Zel::SocketOut that frames
//   records into a bounded buffer of its own in front of the socket, a
//   Zel::SocketIn that takes the bytes the socket delivers into a bounded
//   buffer and hands whole frames to the reader, and the connection's
//   demultiplexer (runtime/attrlog/Demuxer.h), made when the connection opens.
//   The connection is a watch of an EventLoop (runtime/attrlog/EventLoop.h):
//   it reads and writes only when the application runs the loop.
//
//   The bytes go through the connection's Zel::ByteStream
//   (runtime/attrlog/ByteStream.h), which the settings' stream factory makes
//   for the socket: plain, or TLS. Framing, flush schedule and demultiplexer
//   are the same whichever carries them.
//
//   Connections are made by Zel::SocketListener (accepted, side 0) and
//   Zel::SocketClient (dialled, side 1, made again after a loss); connectTo
//   dials once.
//
// TYPICAL USAGE
//   Zel::EventLoop loop;
//   auto c = Zel::SocketConnection::connectTo(loop, Zel::SocketAddress::parse(text), settings);
//   c->openHandlerIs([&](Zel::SocketConnection& c) { bind(root, c.out()); });
//   c->closeHandlerIs([&](Zel::SocketConnection&, Zel::String8 const& why) { ... });
//   loop.runUntil([&] { return c->isClosed(); }, std::chrono::seconds(10));
//
// STATES
//   connecting  the socket is being connected (or was accepted and is not yet
//               looked at), then the stream opens (a TLS handshake); the
//               output refuses records and nothing of the log passes.
//   open        the demultiplexer exists and has written its handshake; the
//               open handler has run. Records flow both ways.
//   closed      the socket is closed; the output refuses records and holds
//               none; the demultiplexer is closed with the same reason; the
//               close handler has run once. A connection never opens again:
//               a new one is made.
//
// FLOW CONTROL
//   1. The output's capacity is SocketSettings::outBufferBytes and its free
//      space is what the bytes waiting for the socket leave of it: the flush
//      schedule sees the buffer fill when the socket does not take bytes and
//      drain when it does. A record is committed into the buffer whole or not
//      at all; before refusing one for want of room the output sends what the
//      socket takes at once.
//   2. The bytes a record adds are sent at the next round of the loop (or by
//      flush()), so that records written together leave in one system call.
//      A long run of records does not wait for the round: once 4 KiB have
//      gathered they are sent as the record that completes them is committed,
//      and so is each further batch, every batch twice the last up to 64 KiB,
//      so that the peer starts on a resync at once and reads the rest while it
//      is written, at one system call per batch. A round of the loop that
//      finds nothing waiting starts the batches again from 4 KiB. Every send
//      that makes room tells the output, whose demultiplexer then runs the
//      flow-outs that wait.
//   3. The input holds at most SocketSettings::inBufferBytes (never less than
//      a frame of Settings::maxRecordLength) and takes bytes from the socket
//      only while it has room; every frame the reader takes makes room. What a
//      peer can make this side hold is bounded by those two buffers and the
//      demultiplexer's limits, whatever it sends.
//   4. The flush schedule writes at most 64 KiB per round of the loop (the
//      demultiplexer's flush budget); a connection with more to send asks
//      for the next round at once. Connections on one loop thus take turns
//      in a full send, and a new one is accepted and answered between two
//      turns of the others.
//   5. The output's buffer is made when the first record is written and
//      given back once no frame has gone into it for half a second and
//      nothing waits: an idle connection (a peer that has not said who it
//      is), or one whose bytes go straight to the socket (framesPut while
//      nothing waits: a mirror in step with a fan-out), holds no output
//      buffer.
//
// LIVENESS
//   Once the peer's handshake has arrived:
//   1. A side that has sent nothing for SocketSettings::heartbeat sends a
//      heartbeat record (Demuxer::heartbeatWrite), so that its peer hears
//      from it while nothing changes.
//   2. A connection that has received nothing for SocketSettings::peerTimeout
//      is closed ("nothing received from the peer for N ms"): a peer stopped,
//      hung or cut off goes away rather than looking connected. While reading
//      is paused (readPausedIs) the silence is this side's own and not
//      counted.
//   3. A connection whose peer has taken none of the bytes waiting for it for
//      SocketSettings::peerTimeout is closed too: a peer that keeps sending
//      but does not read cannot hold this side's buffers for ever.
//   TCP sockets also have keepalive on (SocketSettings::keepAlive).
//
// WHAT CLOSES A CONNECTION
//   The peer closing it (an end of stream; "in the middle of a record" when a
//   frame was cut short), a read or write error (a reset, a TLS alert), a
//   stream that cannot open (a refused certificate), a stream the
//   demultiplexer cannot trust (a bad handshake, a frame over the length limit
//   or out of step: docs/wire-format.md), no handshake within
//   SocketSettings::openTimeout of the start, no answer to a dial within
//   SocketSettings::connectTimeout, silence (LIVENESS), a failed connect, or
//   close(). A record the demultiplexer rejects closes nothing.
//   closedForGood() tells the errors that dialling again cannot mend.
//
// Threads: not thread-safe; a connection belongs to its loop's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "runtime/attrlog/ByteStream.h"
#include "runtime/attrlog/Demuxer.h"
#include "runtime/attrlog/EventLoop.h"
#include "runtime/attrlog/SocketAddress.h"

namespace Zel {

namespace ExceptionIds {
inline constexpr ExceptionId kSocket = 26;
}  // namespace ExceptionIds

// A socket operation of the system failed: the text names the address and the
// system's reason, error() is the errno value.
// permanent(): dialling again cannot mend it (Permission denied on a Unix
// path, a host name that does not exist).
class SocketException : public Exception {
public:
    SocketException(String8 text, int error, std::vector<ExceptionId> ids = {},
                    bool permanent = false);
    int error() const noexcept { return error_; }
    bool permanent() const noexcept { return permanent_; }

private:
    int error_;
    bool permanent_;
};

// Who may use a unix: listener's socket. The file is made with mode (only the
// permission bits; default 0600, the owner alone) and, when group is set, that
// group, before anything can connect. When uids or gids is not empty, each
// accepted peer's credentials (SO_PEERCRED, and its supplementary groups) are
// checked: a peer whose uid is not in uids and none of whose groups is in gids
// is refused (closed at once, and reported to the listener's refusal
// handler with its uid and pid). Not used by tcp: and tls: listeners.
struct SocketAccess {
    mode_t mode = 0600;
    std::optional<gid_t> group;
    std::vector<uid_t> uids;
    std::vector<gid_t> gids;
};

// What one connection is and may hold; the limits of its attribute log are in
// attrLog.
struct SocketSettings {
    // The name this side gives in its handshake (at most 255 bytes), and its
    // role: Role::readOnly refuses the peer's writes.
    Name localName = Name("pcie-inventory");
    NboAttrLog::Demuxer::Role role = NboAttrLog::Demuxer::Role::writable;
    NboAttrLog::Settings attrLog;
    // The output's buffer: its capacity, what the flush schedule sees. Default
    // 256 KiB; at least 64 bytes.
    std::uint32_t outBufferBytes = 256 * 1024;
    // The input's buffer. Default 256 KiB; raised to a frame of
    // attrLog.maxRecordLength when smaller.
    std::uint32_t inBufferBytes = 256 * 1024;
    // The kernel's send and receive buffers of the socket (SO_SNDBUF,
    // SO_RCVBUF); 0 leaves the system's. Small ones make the output's own
    // buffer fill sooner (tests of flow control).
    std::uint32_t kernelBufferBytes = 0;
    // The peer's handshake must arrive within this time of the connection's
    // start, connecting included; a peer that sends nothing is dropped then.
    // 0: no limit.
    std::chrono::milliseconds openTimeout{10000};
    // A dialled connection whose connect has had no answer within this time
    // is abandoned ("no answer within N ms"); a SocketClient dials again on
    // its schedule. A path that drops packets silently (a partition, a
    // listener with a full queue) takes the first try with it, and the
    // kernel tries again only after 1, 2, 4 s: without this limit a dial
    // made just before the path heals waits seconds past the heal. It must
    // be longer than the round trip to the peer. Default 1 s; 0: no limit
    // but openTimeout.
    std::chrono::milliseconds connectTimeout{1000};
    // What carries the bytes (runtime/attrlog/ByteStream.h); null: the plain
    // stream. A tls: address needs a factory that speaks TLS.
    std::shared_ptr<ByteStreamFactory const> streams;
    // LIVENESS above: a heartbeat after this much sending nothing (default
    // 1 s), and the connection closed after this much receiving nothing, or
    // the peer reading nothing (default 5 s); 0 turns either off. The
    // heartbeat must be shorter than the timeout.
    std::chrono::milliseconds heartbeat{1000};
    std::chrono::milliseconds peerTimeout{5000};
    // SO_KEEPALIVE on TCP sockets, its first probe after peerTimeout (or 60 s
    // without one), then one a second, three unanswered closing.
    bool keepAlive = true;
    // A unix: listener's socket file and peers.
    SocketAccess unixAccess;

    // The stream factory in use: streams, or the plain one.
    ByteStreamFactory const& streamFactory() const noexcept {
        return streams ? *streams : plainStreamFactory();
    }

    // RangeException when the values do not fit together.
    void check() const;
};

class SocketConnection;
class SocketIn;

class SocketOut final : public NboAttrLog::Out {
public:
    ~SocketOut() override;
    // Bytes committed and not yet taken by the socket.
    std::size_t pending() const noexcept { return wr_ - rd_; }
    SocketConnection* connection() const noexcept { return conn_; }
    // Whether the output holds its buffer now (FLOW CONTROL 5).
    bool holdsBuffer() const noexcept { return buf_ != nullptr; }

protected:
    void frameIs(std::uint8_t const* bytes, std::size_t n) override;
    std::uint8_t* frameWindow(std::size_t bytes) override;
    void frameWindowCommit(std::size_t n) override;
    void roomMake() override;
    // With nothing waiting, straight to the socket; what it does not take
    // waits in the buffer.
    void framesIs(std::uint8_t const* bytes, std::size_t n) override;

private:
    friend class SocketConnection;
    SocketOut(SocketConnection* conn, Ptr<SocketIn> const& reverse, SocketSettings const& s);
    // Reports the buffer's state (connected while the connection is open).
    void stateReport() noexcept;
    std::span<std::uint8_t const> pendingBytes() const noexcept {
        return {buf_.get() + rd_, pending()};
    }
    void sent(std::size_t n) noexcept;
    void drop() noexcept;
    // The next run of records starts with the smallest batch (FLOW CONTROL 2).
    void batchesRestart() noexcept;
    // FLOW CONTROL 5: the buffer, made by the first frame, given back while
    // nothing waits in it.
    void bufferRelease() noexcept;

    SocketConnection* conn_;
    std::unique_ptr<std::uint8_t[]> buf_;  // waiting bytes are [rd_, wr_); none while idle
    std::size_t cap_;
    std::size_t rd_ = 0;
    std::size_t wr_ = 0;
    std::size_t batch_;   // the bytes of the batch being gathered
    std::size_t sendAt_;  // a commit that leaves this many pending sends them
    // Frames committed into the buffer, and the count when the connection
    // last saw it change (FLOW CONTROL 5).
    std::uint64_t buffered_ = 0;
    std::uint64_t bufferedSeen_ = 0;
};

class SocketIn final : public NboAttrLog::In {
public:
    ~SocketIn() override;
    bool isConnected() const override;
    std::size_t bytesAvailable() const override { return wr_ - rd_; }
    std::size_t capacity() const noexcept { return cap_; }

protected:
    std::size_t bytesPeek(std::uint8_t* dst, std::size_t n) const override;
    void bytesConsume(std::uint8_t* dst, std::size_t n) override;
    // Frames are read where they arrived: the buffer neither moves nor reuses
    // their bytes until the reader is done with them.
    std::uint8_t const* bytesInPlace() const override { return buf_.get() + rd_; }
    void bytesLend(std::size_t n) override;
    void bytesReleased() override;

private:
    friend class SocketConnection;
    SocketIn(SocketConnection* conn, SocketSettings const& s);
    // Where received bytes go now (compacting first); empty when full.
    std::span<std::uint8_t> receiveSpace() noexcept;
    void received(std::size_t n) noexcept { wr_ += n; }

    SocketConnection* conn_;
    std::unique_ptr<std::uint8_t[]> buf_;  // received bytes are [rd_, wr_)
    std::size_t cap_;
    std::size_t rd_ = 0;
    std::size_t wr_ = 0;
    bool lent_ = false;  // a frame before rd_ is being read in place
};

class SocketConnection : public EventLoop::Watch {
public:
    enum class State : std::uint8_t { connecting, open, closed };
    using OpenHandler = std::function<void(SocketConnection&)>;
    using CloseHandler = std::function<void(SocketConnection&, String8 const& reason)>;
    using ReceiveTap = std::function<void(std::span<std::uint8_t const>)>;

    // Dials address as side 1. A failure the system reports at once (a name
    // that does not resolve, nothing at a Unix path, a refused connection)
    // raises SocketException naming the address; one that comes later (a TCP
    // connect in progress) closes the connection with its reason.
    static Ptr<SocketConnection> connectTo(EventLoop& loop, SocketAddress const& address,
                                           SocketSettings const& settings);
    // Takes fd, a stream socket connected or being connected to address. side:
    // the identifier half the demultiplexer hands out (0 for the listening
    // end, 1 for the dialling end).
    SocketConnection(EventLoop& loop, int fd, SocketAddress address, SocketSettings const& settings,
                     std::uint32_t side);
    ~SocketConnection() override;

    State state() const noexcept { return state_; }
    bool isOpen() const noexcept { return state_ == State::open; }
    bool isClosed() const noexcept { return state_ == State::closed; }
    // The address dialled, or the listener's for an accepted connection.
    SocketAddress const& address() const noexcept { return address_; }
    // Who is at the other end of an accepted connection, as the listener's
    // limits count peers ("127.0.0.1", "uid 1000"); empty for a dialled one.
    String8 const& peer() const noexcept { return peer_; }
    SocketSettings const& settings() const noexcept { return settings_; }
    std::uint32_t side() const noexcept { return side_; }
    Ptr<SocketOut> const& out() const noexcept { return out_; }
    Ptr<SocketIn> const& in() const noexcept { return in_; }
    // Null until the connection opens; kept after it closes.
    Ptr<NboAttrLog::Demuxer> const& demuxer() const noexcept { return demuxer_; }
    String8 const& closeReason() const noexcept { return closeReason_; }
    // Closed by the peer after a whole record, with nothing else amiss.
    bool closedCleanly() const noexcept { return closedCleanly_; }
    // Closed for a reason that dialling again cannot mend (ByteStream RULES 3).
    bool closedForGood() const noexcept { return closedForGood_; }
    // Closed for silence (LIVENESS 2 and 3).
    bool closedForSilence() const noexcept { return closedForSilence_; }
    // The stream, while the connection has one (until it closes).
    ByteStream const* stream() const noexcept { return stream_.get(); }
    // The socket got connected (the peer answered), whatever happened next.
    bool reachedPeer() const noexcept { return socketUp_; }

    // Closes the socket (STATES); nothing when closed already. What the
    // output holds is sent first as far as the socket takes it at once.
    void close(String8 const& reason);
    // Runs when the connection opens: bind agents to out() here.
    void openHandlerIs(OpenHandler h) { openHandler_ = std::move(h); }
    // Runs once, when the peer's handshake has been read (after the open
    // handler): what is done only for a peer that said who it is.
    void handshakeHandlerIs(OpenHandler h) { handshakeHandler_ = std::move(h); }
    // Runs once when the connection closes, with the reason.
    void closeHandlerIs(CloseHandler h) { closeHandler_ = std::move(h); }
    // Sees every byte received, in order, before the demultiplexer reads it.
    void receiveTapIs(ReceiveTap t) { tap_ = std::move(t); }
    // While paused, nothing is taken from the socket: the peer's writes wait
    // in the kernel's buffers and then in the peer's output.
    void readPausedIs(bool paused) noexcept;
    bool readPaused() const noexcept { return readPaused_; }
    // Sends what the output holds, as much as the socket takes now, and tells
    // the output when that made room. True when nothing is left waiting.
    bool flush();

    std::uint64_t bytesSent() const noexcept { return bytesSent_; }
    std::uint64_t bytesReceived() const noexcept { return bytesReceived_; }
    std::uint64_t heartbeatsSent() const noexcept { return heartbeatsSent_; }

    // ---- EventLoop::Watch
    int watchFd() const override;
    short watchEvents() const override;
    void watchReady(short revents) override;
    EventLoop::Clock::time_point watchDeadline() const override;
    void watchTimeout() override;
    void watchPrepare() override;

private:
    friend class SocketOut;
    friend class SocketListener;
    // The socket is connected: the stream's opening, then open().
    void start();
    void open();
    // After the demultiplexer read: the handshake handler, once.
    void inputTaken();
    // Closes at once, for a reason of the connection's own.
    void lose(String8 const& reason, bool forGood = false);
    // The peer's handshake has arrived: LIVENESS applies.
    bool proven() const noexcept;
    // LIVENESS: closes a silent connection, sends a due heartbeat.
    void liveness(EventLoop::Clock::time_point now);
    void readSome();
    // One pass of send() calls; false when the socket took nothing. A write
    // error closes the connection when closeOnError, else waits in
    // writeError_ for the next safe point.
    bool sendSome(bool closeOnError);
    // Sends bytes that go before anything the output holds (it holds
    // nothing); returns how many the stream took. Errors wait as sendSome's.
    std::size_t sendDirect(std::span<std::uint8_t const> bytes);
    void peerClosed();

    SocketAddress address_;
    SocketSettings settings_;
    std::uint32_t side_;
    std::unique_ptr<ByteStream> stream_;
    State state_ = State::connecting;
    bool socketUp_ = false;  // connected; the stream is opening
    Ptr<SocketIn> in_;
    Ptr<SocketOut> out_;
    Ptr<NboAttrLog::Demuxer> demuxer_;
    String8 peer_;
    OpenHandler openHandler_;
    OpenHandler handshakeHandler_;
    CloseHandler closeHandler_;
    ReceiveTap tap_;
    String8 closeReason_;
    EventLoop::Clock::time_point deadline_;
    EventLoop::Clock::time_point connectDeadline_ = EventLoop::Clock::time_point::max();
    EventLoop::Clock::time_point lastSent_{};
    EventLoop::Clock::time_point lastReceived_{};
    EventLoop::Clock::time_point lastBuffered_{};  // when the output's buffer last took a frame
    // Since when the stream has taken none of the waiting bytes.
    std::optional<EventLoop::Clock::time_point> stalledSince_;
    std::uint64_t bytesSent_ = 0;
    std::uint64_t bytesReceived_ = 0;
    std::uint64_t heartbeatsSent_ = 0;
    String8 writeError_;  // not empty: a write failed
    bool writeErrorForGood_ = false;
    bool roomGrew_ = false;
    bool readPaused_ = false;
    bool closedCleanly_ = false;
    bool closedForGood_ = false;
    bool closedForSilence_ = false;
    bool handshakeTold_ = false;
};

}  // namespace Zel
