#include "runtime/attrlog/Socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/attrlog/SocketSystem.h"

namespace Zel {

// ---- The system

namespace SocketSystem {

String8 errorText(int error) {
    char buf[256];
    // The GNU strerror_r returns the text, which need not be in buf.
    return String8(strerror_r(error, buf, sizeof buf));
}

void fail(char const* what, SocketAddress const& address, int error) {
    // Rights the system refused are the operator's to give; nothing mends
    // them by trying again.
    bool const permanent = error == EACCES || error == EPERM;
    throw SocketException(String8(what) + " " + address.text() + ": " + errorText(error), error, {},
                          permanent);
}

std::vector<Resolved> resolve(SocketAddress const& address, bool passive) {
    std::vector<Resolved> all;
    if (address.kind() == SocketAddress::Kind::unixPath) {
        Resolved r;
        auto* un = reinterpret_cast<sockaddr_un*>(&r.storage);
        un->sun_family = AF_UNIX;
        std::memcpy(un->sun_path, address.path().data(), address.path().size());
        r.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.path().size());
        r.family = AF_UNIX;
        all.push_back(r);
        return all;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* found = nullptr;
    std::string const port = std::to_string(address.port());
    int const rc = getaddrinfo(address.host().c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        // A name that does not exist stays so; a resolver that cannot be
        // reached now may answer later.
        bool const permanent = rc == EAI_NONAME || rc == EAI_FAIL || rc == EAI_SERVICE;
        throw SocketException("cannot resolve " + address.text() + ": " + gai_strerror(rc),
                              rc == EAI_SYSTEM ? errno : 0, {}, permanent);
    }
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Resolved r;
        std::memcpy(&r.storage, a->ai_addr, a->ai_addrlen);
        r.length = a->ai_addrlen;
        r.family = a->ai_family;
        all.push_back(r);
    }
    freeaddrinfo(found);
    if (all.empty())
        throw SocketException("cannot resolve " + address.text() + ": no stream address", 0);
    return all;
}

int streamSocket(int family, SocketSettings const& settings, SocketAddress const& address) {
    int const fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("cannot make a socket for", address, errno);
    tune(fd, family, settings);
    return fd;
}

void tune(int fd, int family, SocketSettings const& settings) {
    if (int const n = static_cast<int>(settings.kernelBufferBytes)) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
    }
    if (family == AF_INET || family == AF_INET6) {
        // Records are gathered in the output's buffer and sent together; the
        // kernel must not hold them back once they are sent.
        int const one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (settings.keepAlive) {
            auto const s = std::chrono::ceil<std::chrono::seconds>(settings.peerTimeout).count();
            int const idle = s > 0 ? static_cast<int>(std::min<long long>(s, 32767)) : 60;
            int const interval = 1;
            int const count = 3;
            ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
            ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
            ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
            ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        }
    }
}

void finish(int fd) noexcept {
    ::shutdown(fd, SHUT_WR);
    std::uint8_t sink[4096];
    for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
}

void streamsCheck(SocketAddress const& address, SocketSettings const& settings) {
    if (address.kind() == SocketAddress::Kind::tls && !settings.streams)
        throwRangeException("the address " + address.text() +
                            " needs a stream factory that speaks TLS");
}

}  // namespace SocketSystem

using namespace SocketSystem;

SocketException::SocketException(String8 text, int error, std::vector<ExceptionId> ids,
                                 bool permanent)
    : Exception(std::move(text),
                [&] {
                    ids.push_back(ExceptionIds::kSocket);
                    return std::move(ids);
                }()),
      error_(error),
      permanent_(permanent) {}

void SocketSettings::check() const {
    attrLog.check();
    if (localName.size() > TypeId::kMaxLength)
        throwRangeException("a connection name longer than 255 bytes");
    if (outBufferBytes < 64)
        throwRangeException(format("an output buffer of %u bytes (at least 64)", outBufferBytes));
    if (heartbeat.count() < 0 || peerTimeout.count() < 0 || connectTimeout.count() < 0)
        throwRangeException("a negative heartbeat, peer timeout or connect timeout");
    if (heartbeat.count() > 0 && peerTimeout.count() > 0 && heartbeat >= peerTimeout)
        throwRangeException(
            format("a heartbeat of %lld ms that is not shorter than the peer "
                   "timeout of %lld ms",
                   static_cast<long long>(heartbeat.count()),
                   static_cast<long long>(peerTimeout.count())));
}

// ---- SocketOut

namespace {
// Bytes gathered in the output before a record's commit sends them without
// waiting for the loop's next round: the first batch of a run, and the
// largest, each batch being twice the one before.
constexpr std::size_t kFirstBatch = 4 * 1024;
constexpr std::size_t kLargestBatch = 64 * 1024;
}  // namespace

SocketOut::SocketOut(SocketConnection* conn, Ptr<SocketIn> const& reverse, SocketSettings const& s)
    : NboAttrLog::Out(s.attrLog),
      conn_(conn),
      cap_(s.outBufferBytes),
      batch_(kFirstBatch),
      sendAt_(kFirstBatch) {
    reverse_ = reverse;
    stateReport();
}

SocketOut::~SocketOut() = default;

void SocketOut::stateReport() noexcept {
    bool const open = conn_ && conn_->isOpen();
    transportStateIs(open, open ? cap_ - pending() : 0, cap_);
}

std::uint8_t* SocketOut::frameWindow(std::size_t bytes) {
    if (!buf_)
        buf_.reset(new std::uint8_t[cap_]);  // given back while idle (FLOW CONTROL 5)
    if (cap_ - wr_ < bytes && rd_ != 0) {
        // No window is out (one lasts until the next call): the waiting bytes
        // move to the front.
        std::memmove(buf_.get(), buf_.get() + rd_, pending());
        wr_ -= rd_;
        rd_ = 0;
    }
    return cap_ - wr_ >= bytes ? buf_.get() + wr_ : nullptr;
}

void SocketOut::frameWindowCommit(std::size_t n) {
    assert(n <= cap_ - wr_ && "a frame past the window");
    wr_ += n;
    ++buffered_;
    stateReport();
    // A long run of records (a resync, a burst of changes) starts leaving
    // each time another batch has gathered, so that the peer works on the
    // first while the rest is written; one try per batch, so that a socket
    // that takes nothing costs one call per batch, not one per record.
    if (pending() >= sendAt_) {
        roomMake();
        batch_ = std::min(batch_ * 2, kLargestBatch);
        sendAt_ = pending() + batch_;
    }
}

void SocketOut::batchesRestart() noexcept {
    batch_ = kFirstBatch;
    sendAt_ = pending() + batch_;
}

void SocketOut::frameIs(std::uint8_t const* bytes, std::size_t n) {
    std::uint8_t* p = frameWindow(n);
    assert(p && "a frame larger than the free space");
    std::memcpy(p, bytes, n);
    frameWindowCommit(n);
}

void SocketOut::framesIs(std::uint8_t const* bytes, std::size_t n) {
    std::size_t sent = 0;
    if (pending() == 0 && conn_ && conn_->isOpen())
        sent = conn_->sendDirect({bytes, n});
    if (sent < n)
        frameIs(bytes + sent, n - sent);
}

void SocketOut::roomMake() {
    // Inside a commit: send, but neither move the window nor run flushes now.
    if (conn_ && conn_->isOpen() && conn_->sendSome(false))
        conn_->roomGrew_ = true;
}

void SocketOut::sent(std::size_t n) noexcept {
    rd_ += n;
    if (rd_ == wr_)
        rd_ = wr_ = 0;
    // What waits is never more than a batch short of the next send.
    sendAt_ = std::min(sendAt_, pending() + batch_);
    stateReport();
}

void SocketOut::bufferRelease() noexcept {
    if (pending() == 0) {
        buf_.reset();
        rd_ = wr_ = 0;
    }
}

void SocketOut::drop() noexcept {
    rd_ = wr_ = 0;
    stateReport();
}

// ---- SocketIn

SocketIn::SocketIn(SocketConnection* conn, SocketSettings const& s)
    : NboAttrLog::In(s.attrLog),
      conn_(conn),
      cap_(std::max<std::size_t>(s.inBufferBytes, std::size_t{s.attrLog.maxRecordLength} + 8)) {
    buf_.reset(new std::uint8_t[cap_]);
}

SocketIn::~SocketIn() = default;

bool SocketIn::isConnected() const {
    return conn_ && conn_->isOpen();
}

std::size_t SocketIn::bytesPeek(std::uint8_t* dst, std::size_t n) const {
    n = std::min(n, bytesAvailable());
    if (n)
        std::memcpy(dst, buf_.get() + rd_, n);
    return n;
}

void SocketIn::bytesConsume(std::uint8_t* dst, std::size_t n) {
    assert(n <= bytesAvailable() && "taking more bytes than arrived");
    if (dst && n)
        std::memcpy(dst, buf_.get() + rd_, n);
    rd_ += n;
    if (rd_ == wr_ && !lent_)
        rd_ = wr_ = 0;
}

void SocketIn::bytesLend(std::size_t n) {
    assert(n <= bytesAvailable() && "lending more bytes than arrived");
    rd_ += n;
    lent_ = true;
}

void SocketIn::bytesReleased() {
    lent_ = false;
    if (rd_ == wr_)
        rd_ = wr_ = 0;
}

std::span<std::uint8_t> SocketIn::receiveSpace() noexcept {
    // While a frame is read in place, received bytes go after it; the front
    // is reclaimed once it is done.
    if (rd_ != 0 && !lent_ && cap_ - wr_ < cap_ / 2) {
        std::memmove(buf_.get(), buf_.get() + rd_, wr_ - rd_);
        wr_ -= rd_;
        rd_ = 0;
    }
    return {buf_.get() + wr_, cap_ - wr_};
}

// ---- SocketConnection

namespace {
// Rounds of one readiness: each reads (or sends) what the socket has.
constexpr int kReadRounds = 8;
constexpr int kSendRounds = 16;
// What the flush schedule of one connection writes per round of the loop
// (FLOW CONTROL 4).
constexpr std::uint64_t kFlushBytesPerRound = 64 * 1024;
// How long an output keeps its empty buffer after the last send (FLOW
// CONTROL 5): less than a heartbeat's period, so that an idle connection
// holds none between two heartbeats.
constexpr std::chrono::milliseconds kBufferKept{500};
}  // namespace

Ptr<SocketConnection> SocketConnection::connectTo(EventLoop& loop, SocketAddress const& address,
                                                  SocketSettings const& settings) {
    settings.check();
    streamsCheck(address, settings);
    int error = 0;
    for (Resolved const& r : resolve(address, false)) {
        int const fd = streamSocket(r.family, settings, address);
        if (::connect(fd, r.addr(), r.length) == 0 || errno == EINPROGRESS) {
            return new SocketConnection(loop, fd, address, settings, 1);
        }
        error = errno;
        ::close(fd);
    }
    fail("cannot connect to", address, error);
}

SocketConnection::SocketConnection(EventLoop& loop, int fd, SocketAddress address,
                                   SocketSettings const& settings, std::uint32_t side)
    : address_(std::move(address)), settings_(settings), side_(side) {
    try {
        settings_.check();
        stream_ = settings_.streamFactory().make(fd, address_, side_ == 0);
    } catch (...) {
        ::close(fd);
        throw;
    }
    in_ = new SocketIn(this, settings_);
    out_ = new SocketOut(this, in_, settings_);
    auto const now = EventLoop::Clock::now();
    if (settings_.openTimeout.count() > 0)
        deadline_ = now + settings_.openTimeout;
    else
        deadline_ = EventLoop::Clock::time_point::max();
    if (side_ == 1 && settings_.connectTimeout.count() > 0)
        connectDeadline_ = now + settings_.connectTimeout;
    loop.watchIs(this);
}

SocketConnection::~SocketConnection() {
    if (loop())
        loop()->watchDel(this);
    stream_.reset();
    state_ = State::closed;
    out_->conn_ = nullptr;
    out_->drop();
    in_->conn_ = nullptr;
}

void SocketConnection::start() {
    socketUp_ = true;
    ByteStream::Result const r = stream_->start();
    if (r.status == ByteStream::Status::ok) {
        open();
        return;
    }
    if (r.status == ByteStream::Status::wait)
        return;
    // What the stream says last (a TLS alert) reaches the peer rather than
    // a reset.
    stream_->shutdown();
    lose((side_ == 0 ? "the stream from the peer did not open: "
                     : "the stream to " + address_.text() + " did not open: ") +
             r.error,
         r.permanent);
}

void SocketConnection::open() {
    lastSent_ = lastReceived_ = EventLoop::Clock::now();
    state_ = State::open;
    out_->stateReport();
    demuxer_ = new NboAttrLog::Demuxer(out_, settings_.localName, side_, settings_.role);
    if (openHandler_) {
        OpenHandler h = openHandler_;
        h(*this);
    }
}

void SocketConnection::close(String8 const& reason) {
    if (state_ == State::open && writeError_.empty()) {
        // What the output holds goes if the socket takes it now; then this
        // side says it has finished, and what the peer sent meanwhile is read
        // and dropped, so that the kernel ends the connection rather than
        // resetting it.
        sendSome(false);
        stream_->shutdown();
    }
    lose(reason);
}

void SocketConnection::lose(String8 const& reason, bool forGood) {
    if (state_ == State::closed)
        return;
    Ptr<SocketConnection> self(this);
    state_ = State::closed;
    closeReason_ = reason;
    closedForGood_ = forGood;
    if (loop())
        loop()->watchDel(this);
    stream_.reset();
    out_->drop();
    if (demuxer_ && !demuxer_->isClosed())
        demuxer_->close(reason);
    if (closeHandler_) {
        CloseHandler h = std::move(closeHandler_);
        h(*this, reason);
    }
}

bool SocketConnection::flush() {
    if (state_ != State::open)
        return out_->pending() == 0;
    for (int round = 0; round < kSendRounds && out_->pending(); ++round) {
        if (!sendSome(true))
            break;
        out_->freeSpaceIncreased();  // what waits for room is written now
        if (state_ != State::open)
            break;
    }
    return out_->pending() == 0;
}

bool SocketConnection::sendSome(bool closeOnError) {
    bool sent = false;
    while (out_->pending() && writeError_.empty()) {
        ByteStream::Result const r = stream_->write(out_->pendingBytes());
        if (r.status == ByteStream::Status::ok) {
            out_->sent(r.bytes);
            bytesSent_ += r.bytes;
            sent = true;
            continue;
        }
        if (r.status == ByteStream::Status::wait) {
            if (!sent && !stalledSince_)
                stalledSince_ = EventLoop::Clock::now();
            break;
        }
        writeError_ = r.error.empty() ? String8("the stream is closed") : r.error;
        writeErrorForGood_ = r.permanent;
    }
    if (sent) {
        lastSent_ = EventLoop::Clock::now();
        stalledSince_.reset();
    }
    if (!writeError_.empty() && closeOnError)
        lose("writing to the peer: " + writeError_, writeErrorForGood_);
    return sent;
}

std::size_t SocketConnection::sendDirect(std::span<std::uint8_t const> bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size() && writeError_.empty()) {
        ByteStream::Result const r = stream_->write(bytes.subspan(taken));
        if (r.status == ByteStream::Status::ok) {
            taken += r.bytes;
            continue;
        }
        if (r.status == ByteStream::Status::wait) {
            if (taken == 0 && !stalledSince_)
                stalledSince_ = EventLoop::Clock::now();
            break;
        }
        writeError_ = r.error.empty() ? String8("the stream is closed") : r.error;
        writeErrorForGood_ = r.permanent;
    }
    if (taken != 0) {
        bytesSent_ += taken;
        lastSent_ = EventLoop::Clock::now();
        stalledSince_.reset();
    }
    return taken;
}

void SocketConnection::readSome() {
    Ptr<SocketConnection> self(this);
    for (int round = 0; round < kReadRounds && state_ == State::open && !readPaused_; ++round) {
        std::span<std::uint8_t> const space = in_->receiveSpace();
        if (space.empty())
            return;  // the reader has not taken what is there; it is read again later
        ByteStream::Result const r = stream_->read(space);
        if (r.status == ByteStream::Status::wait)
            return;
        if (r.status == ByteStream::Status::failed) {
            lose("reading from the peer: " + r.error, r.permanent);
            return;
        }
        if (r.status == ByteStream::Status::end) {
            peerClosed();
            return;
        }
        std::size_t const n = r.bytes;
        lastReceived_ = EventLoop::Clock::now();
        in_->received(n);
        bytesReceived_ += n;
        if (tap_)
            tap_(std::span<std::uint8_t const>(space.data(), n));
        demuxer_->inputRun();
        if (demuxer_->isClosed()) {
            lose(demuxer_->closeReason());
            return;
        }
        inputTaken();
        if (state_ != State::open)
            return;
        if (n < space.size() && !stream_->readBuffered())
            return;  // the socket is drained
    }
}

void SocketConnection::inputTaken() {
    if (handshakeTold_ || !demuxer_->handshakeReceived())
        return;
    handshakeTold_ = true;
    if (handshakeHandler_) {
        OpenHandler h = std::move(handshakeHandler_);
        h(*this);
    }
}

void SocketConnection::readPausedIs(bool paused) noexcept {
    // Silence while paused is this side's own (LIVENESS 2).
    if (readPaused_ && !paused)
        lastReceived_ = EventLoop::Clock::now();
    readPaused_ = paused;
}

void SocketConnection::peerClosed() {
    demuxer_->inputRun();
    if (demuxer_->isClosed()) {
        lose(demuxer_->closeReason());
        return;
    }
    if (std::size_t const left = in_->bytesAvailable()) {
        lose(
            format("the peer closed the connection in the middle of a record (%zu byte%s of it "
                   "had arrived)",
                   left, left == 1 ? "" : "s"));
        return;
    }
    closedCleanly_ = true;
    lose("the peer closed the connection");
}

int SocketConnection::watchFd() const {
    if (state_ == State::closed)
        return -1;
    // Paused with nothing to send: not polled at all, so that a hang-up
    // (which poll reports whatever is asked) waits for the reading to resume.
    if (state_ == State::open && readPaused_ && out_->pending() == 0)
        return -1;
    return stream_->fd();
}

short SocketConnection::watchEvents() const {
    if (state_ == State::connecting)
        return socketUp_ ? stream_->events(false, false) : static_cast<short>(POLLOUT);
    return stream_->events(!readPaused_, out_->pending() != 0);
}

void SocketConnection::watchReady(short revents) {
    Ptr<SocketConnection> self(this);
    if (state_ == State::connecting) {
        if (socketUp_) {
            start();
            return;
        }
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(stream_->fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0)
            error = errno;
        if (error != 0) {
            lose("cannot connect to " + address_.text() + ": " + errorText(error));
            return;
        }
        if (revents & (POLLOUT | POLLHUP | POLLERR))
            start();
        return;
    }
    if (state_ != State::open)
        return;
    if (stream_->ready(revents, false)) {
        if (!readPaused_) {
            readSome();
        } else if (revents & (POLLHUP | POLLERR)) {
            // Polled only to send (watchFd): the peer is gone, and sending
            // says how.
            sendSome(true);
            if (state_ == State::open)
                lose("the peer closed the connection");
            return;
        }
    }
    if (state_ == State::open && stream_ && stream_->ready(revents, true))
        flush();
}

bool SocketConnection::proven() const noexcept {
    return state_ == State::open && demuxer_ && demuxer_->handshakeReceived();
}

EventLoop::Clock::time_point SocketConnection::watchDeadline() const {
    using TimePoint = EventLoop::Clock::time_point;
    if (state_ == State::closed)
        return TimePoint::max();
    // The round's share written and more waiting: the next round comes at
    // once (a deadline already past makes the loop's wait 0).
    if (state_ == State::open && demuxer_->flowOutsScheduled() && demuxer_->flushBudgetSpent() &&
        out_->hasSufficientBuffer())
        return TimePoint::min();
    if (state_ == State::connecting && !socketUp_)
        return std::min(deadline_, connectDeadline_);
    if (!proven())
        return deadline_;
    // Bytes the stream holds already are read at once.
    if (!readPaused_ && stream_->readBuffered())
        return EventLoop::Clock::now();
    TimePoint due = TimePoint::max();
    if (settings_.peerTimeout.count() > 0) {
        if (!readPaused_)
            due = std::min(due, lastReceived_ + settings_.peerTimeout);
        if (stalledSince_)
            due = std::min(due, *stalledSince_ + settings_.peerTimeout);
    }
    if (settings_.heartbeat.count() > 0 && out_->pending() == 0)
        due = std::min(due, lastSent_ + settings_.heartbeat);
    return due;
}

void SocketConnection::watchTimeout() {
    if (state_ == State::closed)
        return;
    Ptr<SocketConnection> self(this);
    if (state_ == State::connecting && !socketUp_ && EventLoop::Clock::now() >= connectDeadline_) {
        lose(format("cannot connect to %s: no answer within %lld ms", address_.text().c_str(),
                    static_cast<long long>(settings_.connectTimeout.count())));
        return;
    }
    if (!proven()) {
        if (EventLoop::Clock::now() < deadline_)
            return;
        auto const ms = static_cast<long long>(settings_.openTimeout.count());
        if (state_ == State::connecting)
            lose(format("cannot connect to %s within %lld ms", address_.text().c_str(), ms));
        else
            lose(format("no handshake from the peer within %lld ms", ms));
        return;
    }
    if (!readPaused_ && stream_->readBuffered())
        readSome();
    if (state_ == State::open)
        liveness(EventLoop::Clock::now());
}

void SocketConnection::liveness(EventLoop::Clock::time_point now) {
    auto const timeout = settings_.peerTimeout;
    auto const ms = static_cast<long long>(timeout.count());
    if (timeout.count() > 0 && !readPaused_ && now - lastReceived_ >= timeout) {
        closedForSilence_ = true;
        lose(format("nothing received from the peer for %lld ms", ms));
        return;
    }
    if (timeout.count() > 0 && stalledSince_ && now - *stalledSince_ >= timeout) {
        closedForSilence_ = true;
        lose(format("the peer has read nothing of what waits for it for %lld ms", ms));
        return;
    }
    if (settings_.heartbeat.count() > 0 && out_->pending() == 0 &&
        now - lastSent_ >= settings_.heartbeat) {
        // Tried once per period, whether or not the output takes it now.
        lastSent_ = now;
        if (demuxer_->heartbeatWrite()) {
            ++heartbeatsSent_;
            flush();
        }
    }
}

void SocketConnection::watchPrepare() {
    if (state_ != State::open)
        return;
    if (!writeError_.empty()) {
        lose("writing to the peer: " + writeError_, writeErrorForGood_);
        return;
    }
    if (demuxer_->isClosed()) {
        // Closed by its owner: the socket goes with it.
        lose(demuxer_->closeReason());
        return;
    }
    // A round that finds nothing waiting starts a new run of records; an
    // output that has sent nothing for a while gives its buffer back.
    if (out_->pending() == 0) {
        out_->batchesRestart();
        // Bytes that go straight to the socket (a fan-out's copies) need no
        // buffer: it goes once no frame has gone into it for a while.
        auto const now = EventLoop::Clock::now();
        if (out_->buffered_ != out_->bufferedSeen_) {
            out_->bufferedSeen_ = out_->buffered_;
            lastBuffered_ = now;
        }
        if (out_->holdsBuffer() && now - lastBuffered_ >= kBufferKept)
            out_->bufferRelease();
    }
    demuxer_->flushBudgetIs(kFlushBytesPerRound);
    // Room that came while a record was committed, or changes put in line
    // while there was room: the schedule runs now (a change waits only for
    // room, never for a send that is not coming).
    if (roomGrew_ || (demuxer_->flowOutsScheduled() && out_->hasSufficientBuffer())) {
        roomGrew_ = false;
        out_->freeSpaceIncreased();
    }
    if (out_->pending())
        flush();
}

}  // namespace Zel
