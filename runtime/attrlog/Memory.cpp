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
    if (grew)
        writerNotify();
}

void MemoryPipe::isConnectedIs(bool connected) {
    bool const came = connected && !connected_;
    connected_ = connected;
    if (came)
        writerNotify();
}

void MemoryPipe::bytesAppend(std::span<std::uint8_t const> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void MemoryPipe::clear() {
    buf_.clear();
    rd_ = 0;
    writerNotify();
}

void MemoryPipe::push(std::uint8_t const* p, std::size_t n) {
    assert(n <= freeSpace() && "a frame larger than the pipe's free space");
    // Unread bytes move to the front once the read ones are the larger part,
    // so the buffer stays within twice what it holds.
    if (rd_ != 0 && rd_ >= buf_.size() - rd_) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(rd_));
        rd_ = 0;
    }
    buf_.insert(buf_.end(), p, p + n);
}

std::size_t MemoryPipe::peek(std::uint8_t* dst, std::size_t n) const noexcept {
    n = std::min(n, used());
    if (n)
        std::memcpy(dst, buf_.data() + rd_, n);
    return n;
}

void MemoryPipe::consume(std::uint8_t* dst, std::size_t n) noexcept {
    assert(n <= used() && "taking more bytes than the pipe holds");
    if (dst && n)
        std::memcpy(dst, buf_.data() + rd_, n);
    rd_ += n;
    if (rd_ == buf_.size()) {
        buf_.clear();
        rd_ = 0;
    }
}

void MemoryPipe::writerNotify() {
    if (writer_) {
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
}

MemoryOut::~MemoryOut() {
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
    pipe->bytesAppend(bytes);
    return new MemoryIn(pipe, settings);
}

}  // namespace Zel
