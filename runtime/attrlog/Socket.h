// Attribute-log connections over stream sockets (Unix domain and TCP).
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
//               looked at); the output refuses records.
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
//
// WHAT CLOSES A CONNECTION
//   The peer closing it (an end of stream; "in the middle of a record" when a
//   frame was cut short), a read or write error (a reset), a stream the
//   demultiplexer cannot trust (a bad handshake, a frame over the length limit
//   or out of step: docs/wire-format.md), no handshake within
//   SocketSettings::openTimeout of the start, a failed connect, or close().
//   A record the demultiplexer rejects closes nothing.
//
// Threads: not thread-safe; a connection belongs to its loop's thread.
#pragma once

#include <chrono>
#include <functional>
#include <span>

#include "runtime/attrlog/Demuxer.h"
#include "runtime/attrlog/EventLoop.h"
#include "runtime/attrlog/SocketAddress.h"

namespace Zel {

namespace ExceptionIds {
inline constexpr ExceptionId kSocket = 26;
}  // namespace ExceptionIds

// A socket operation of the system failed: the text names the address and the
// system's reason, error() is the errno value.
class SocketException : public Exception {
public:
    SocketException(String8 text, int error, std::vector<ExceptionId> ids = {});
    int error() const noexcept { return error_; }

private:
    int error_;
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

protected:
    void frameIs(std::uint8_t const* bytes, std::size_t n) override;
    std::uint8_t* frameWindow(std::size_t bytes) override;
    void frameWindowCommit(std::size_t n) override;
    void roomMake() override;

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

    SocketConnection* conn_;
    std::unique_ptr<std::uint8_t[]> buf_;  // waiting bytes are [rd_, wr_)
    std::size_t cap_;
    std::size_t rd_ = 0;
    std::size_t wr_ = 0;
    std::size_t batch_;   // the bytes of the batch being gathered
    std::size_t sendAt_;  // a commit that leaves this many pending sends them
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
    void readPausedIs(bool paused) noexcept { readPaused_ = paused; }
    bool readPaused() const noexcept { return readPaused_; }
    // Sends what the output holds, as much as the socket takes now, and tells
    // the output when that made room. True when nothing is left waiting.
    bool flush();

    std::uint64_t bytesSent() const noexcept { return bytesSent_; }
    std::uint64_t bytesReceived() const noexcept { return bytesReceived_; }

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
    void open();
    // After the demultiplexer read: the handshake handler, once.
    void inputTaken();
    // Closes at once, for a reason of the connection's own.
    void lose(String8 const& reason);
    void readSome();
    // One pass of send() calls; false when the socket took nothing. A write
    // error closes the connection when closeOnError, else waits in
    // writeError_ for the next safe point.
    bool sendSome(bool closeOnError);
    void peerClosed();

    SocketAddress address_;
    SocketSettings settings_;
    std::uint32_t side_;
    int fd_;
    State state_ = State::connecting;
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
    std::uint64_t bytesSent_ = 0;
    std::uint64_t bytesReceived_ = 0;
    int writeError_ = 0;
    bool roomGrew_ = false;
    bool readPaused_ = false;
    bool closedCleanly_ = false;
    bool handshakeTold_ = false;
};

}  // namespace Zel
