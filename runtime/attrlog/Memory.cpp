/*
 * Queues bytes in one buffer per pipe: writes enter at wr_ through window and commit, reads leave
 * at rd_ through peek and consume. Capacity is a figure the writer is told, not the buffer's size,
 * so window can grow the buffer past it. A change of space or connection first refreshes the
 * writer's figures through writerStateIs; writerNotify is a separate, later call that tells the
 * writer it has room.
 */
#include "runtime/attrlog/Memory.h"

#include <algorithm>
#include <cstring>

namespace Zel {

// ---- MemoryPipe

MemoryPipe::MemoryPipe(std::uint64_t capacity) : capacity_(capacity) {}

MemoryPipe::~MemoryPipe() {
    assert(!writer_ && "a pipe outlives its writer, which holds it");
}

void MemoryPipe::capacityIs(std::uint64_t capacity) {
    bool const grew = capacity > capacity_;
    capacity_ = capacity;
    // Comes before the notice, so that a writer which flushes inside it already sees the new free
    // space.
    writerStateIs();
    if (grew)
        writerNotify();
}

void MemoryPipe::isConnectedIs(bool connected) {
    bool const came = connected && !connected_;
    connected_ = connected;
    writerStateIs();
    if (came)
        writerNotify();
}

void MemoryPipe::bytesAppend(std::span<std::uint8_t const> bytes) {
    if (bytes.empty())
        return;
    std::memcpy(window(bytes.size()), bytes.data(), bytes.size());
    commit(bytes.size());
}

void MemoryPipe::clear() {
    // Moving rd_ up, instead of setting both positions to 0, leaves a window already handed out at
    // wr_ valid for its commit.
    rd_ = wr_;
    writerStateIs();
    writerNotify();
}

std::uint8_t* MemoryPipe::window(std::size_t n) {
    if (size_ - wr_ >= n)
        return buf_.get() + wr_;
    std::size_t const unread = used();
    // With size_ 100, rd_ 60, wr_ 90 and n 50, the 30 unread bytes move to the front and 70 are
    // free; with rd_ 20 the 70 unread ones are copied to a new buffer of 200.
    if (rd_ >= unread && size_ - unread >= n) {
        // The read bytes are the larger part: the unread ones move to the front.
        std::memmove(buf_.get(), buf_.get() + rd_, unread);
    } else {
        // The second term covers the first call, where size_ is 0, and requests larger than
        // doubling provides.
        std::size_t const size = std::max(2 * size_, unread + n);
        std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[size]);
        if (unread)
            std::memcpy(grown.get(), buf_.get() + rd_, unread);
        buf_ = std::move(grown);
        size_ = size;
    }
    rd_ = 0;
    wr_ = unread;
    return buf_.get() + wr_;
}

void MemoryPipe::push(std::uint8_t const* p, std::size_t n) {
    assert(n <= freeSpace() && "a frame larger than the pipe's free space");
    if (n == 0)
        return;
    std::memcpy(window(n), p, n);
    commit(n);
}

std::size_t MemoryPipe::peek(std::uint8_t* dst, std::size_t n) const noexcept {
    n = std::min(n, visible());
    if (n)
        std::memcpy(dst, buf_.get() + rd_, n);
    return n;
}

void MemoryPipe::consume(std::uint8_t* dst, std::size_t n) noexcept {
    assert(n <= visible() && "taking more bytes than the reader may");
    if (dst && n)
        std::memcpy(dst, buf_.get() + rd_, n);
    rd_ += n;
    // kUnbounded means no limit, so it is not counted down.
    if (readable_ != Connection::Out::kUnbounded)
        readable_ -= n;
    // Refreshes figures only; the notice comes separately through MemoryIn::bytesReleased, so
    // taking bytes does not itself start a flush.
    writerStateIs();
}

void MemoryPipe::writerStateIs() noexcept {
    if (writer_)
        writer_->pipeStateIs();
}

void MemoryPipe::writerNotify() {
    if (writer_) {
        // writer_ is uncounted, so this keeps the output alive if the call drops its last other
        // holder.
        Ptr<MemoryOut> hold(writer_);
        hold->freeSpaceIncreased();
    }
}

// ---- MemoryOut, MemoryIn

MemoryOut::MemoryOut(Ptr<MemoryPipe> pipe, Ptr<MemoryIn> const& reverse,
                     NboAttrLog::Settings const& settings)
    : NboAttrLog::Out(settings), pipe_(std::move(pipe)) {
    assert(!pipe_->writer_ && "a pipe has one writer");
    pipe_->writer_ = this;
    reverse_ = reverse;
    pipeStateIs();
}

MemoryOut::~MemoryOut() {
    // Runs before the member pipe_ is released, so the pipe's destructor finds no writer.
    pipe_->writer_ = nullptr;
}

MemoryIn::MemoryIn(Ptr<MemoryPipe> pipe, NboAttrLog::Settings const& settings)
    : NboAttrLog::In(settings), pipe_(std::move(pipe)) {}

MemoryIn::~MemoryIn() = default;

// ---- MemoryConnection

void MemoryConnection::Pair::capacityIs(std::uint64_t capacity) {
    ab->capacityIs(capacity);
    ba->capacityIs(capacity);
}

void MemoryConnection::Pair::isConnectedIs(bool connected) {
    ab->isConnectedIs(connected);
    ba->isConnectedIs(connected);
}

MemoryConnection::Pair MemoryConnection::pairIs(std::uint64_t capacity,
                                                NboAttrLog::Settings const& settings) {
    Pair p;
    p.ab = new MemoryPipe(capacity);
    p.ba = new MemoryPipe(capacity);
    // Inputs are made first because each output takes its own endpoint's input as its reverse.
    p.a.in = new MemoryIn(p.ba, settings);
    p.b.in = new MemoryIn(p.ab, settings);
    p.a.out = new MemoryOut(p.ab, p.a.in, settings);
    p.b.out = new MemoryOut(p.ba, p.b.in, settings);
    return p;
}

Ptr<MemoryOut> MemoryConnection::logOut(std::uint64_t capacity,
                                        NboAttrLog::Settings const& settings) {
    return new MemoryOut(new MemoryPipe(capacity), nullptr, settings);
}

Ptr<MemoryIn> MemoryConnection::logIn(std::span<std::uint8_t const> bytes,
                                      NboAttrLog::Settings const& settings) {
    Ptr<MemoryPipe> pipe = new MemoryPipe();
    // Copies the bytes, so the caller's span need not outlive this call.
    pipe->bytesAppend(bytes);
    return new MemoryIn(pipe, settings);
}

}  // namespace Zel
