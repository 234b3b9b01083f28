// Connections in memory: a pair of endpoints joined by two pipes, and logs.
//
// OVERVIEW
//   A Zel::MemoryPipe carries bytes one way and holds at most its capacity of
//   them. The capacity can be set at any time, down to 0, also while records
//   are waiting: bytes already committed stay, the free space is what the
//   capacity leaves. Taking bytes out, or raising the capacity, tells the
//   pipe's writer that its free space has grown, so that its demultiplexer
//   flushes what waits. The reader may be held to fewer bytes than were
//   written (readableIs), so that a frame reaches it in pieces as a socket
//   delivers one.
//
//   Zel::MemoryConnection::pairIs makes two endpoints, a and b: a's output
//   writes the pipe b's input reads, and the other way round; each output's
//   reverseLog() is its own endpoint's input. A log is an output with no input
//   side (its bytes can be taken whole, for a file or a test) or an input over
//   given bytes.
//
// TYPICAL USAGE
//   auto pair = Zel::MemoryConnection::pairIs(/*capacity*/ 4096);
//   pair.a.out->nextHeaderIs(...);  ...              // records a -> b
//   pair.ab->capacityIs(0);                          // a's output is full now
//   pair.b.in->nextHeader(h);                        // b reads what came
//
// Threads: not thread-safe.
#pragma once

#include <memory>
#include <span>

#include "runtime/attrlog/NboAttrLog.h"

namespace Zel {

class MemoryOut;

class MemoryPipe : public PtrInterface {
public:
    explicit MemoryPipe(std::uint64_t capacity = Connection::Out::kUnbounded);
    ~MemoryPipe() override;

    std::uint64_t capacity() const noexcept { return capacity_; }
    // A larger capacity tells the writer.
    void capacityIs(std::uint64_t capacity);
    std::size_t used() const noexcept { return wr_ - rd_; }
    std::uint64_t freeSpace() const noexcept { return capacity_ > used() ? capacity_ - used() : 0; }
    bool isConnected() const noexcept { return connected_; }
    void isConnectedIs(bool connected);
    // How many more bytes the reader may take: kUnbounded (the default) for
    // all that are written; fewer hold the rest back, and the reader sees a
    // frame cut there as one that has not wholly arrived. Each byte taken
    // counts against it.
    std::uint64_t readable() const noexcept { return readable_; }
    void readableIs(std::uint64_t n) noexcept { readable_ = n; }
    // The unread bytes the reader may take now.
    std::size_t visible() const noexcept {
        return readable_ < used() ? static_cast<std::size_t>(readable_) : used();
    }
    // The bytes written and not yet read, in order.
    std::span<std::uint8_t const> bytes() const noexcept { return {buf_.get() + rd_, used()}; }
    // Adds bytes whatever the capacity (an input over a recorded log).
    void bytesAppend(std::span<std::uint8_t const> bytes);
    // Drops every unread byte (tells the writer). A record being built stays
    // where it is.
    void clear();

private:
    friend class MemoryOut;
    friend class MemoryIn;
    // A place for n bytes after the unread ones; it stays put until the next
    // call (reading only moves the read position).
    std::uint8_t* window(std::size_t n);
    void commit(std::size_t n) noexcept {
        wr_ += n;
        writerStateIs();
    }
    void writerStateIs() noexcept;
    void push(std::uint8_t const* p, std::size_t n);
    std::size_t peek(std::uint8_t* dst, std::size_t n) const noexcept;
    void consume(std::uint8_t* dst, std::size_t n) noexcept;
    void writerNotify();

    std::unique_ptr<std::uint8_t[]> buf_;  // unread bytes are [rd_, wr_)
    std::size_t size_ = 0;
    std::size_t rd_ = 0;
    std::size_t wr_ = 0;
    std::uint64_t capacity_;
    std::uint64_t readable_ = Connection::Out::kUnbounded;
    MemoryOut* writer_ = nullptr;
    bool connected_ = true;
};

class MemoryIn;

class MemoryOut final : public NboAttrLog::Out {
public:
    MemoryOut(Ptr<MemoryPipe> pipe, Ptr<MemoryIn> const& reverse,
              NboAttrLog::Settings const& settings = {});
    ~MemoryOut() override;
    Ptr<MemoryPipe> const& pipe() const noexcept { return pipe_; }

    // The pipe's state, as the output reports it.
    void pipeStateIs() noexcept {
        transportStateIs(pipe_->isConnected(), pipe_->freeSpace(), pipe_->capacity());
    }

protected:
    void frameIs(std::uint8_t const* bytes, std::size_t n) override { pipe_->push(bytes, n); }
    std::uint8_t* frameWindow(std::size_t bytes) override { return pipe_->window(bytes); }
    void frameWindowCommit(std::size_t n) override { pipe_->commit(n); }

private:
    Ptr<MemoryPipe> pipe_;
};

class MemoryIn final : public NboAttrLog::In {
public:
    explicit MemoryIn(Ptr<MemoryPipe> pipe, NboAttrLog::Settings const& settings = {});
    ~MemoryIn() override;
    Ptr<MemoryPipe> const& pipe() const noexcept { return pipe_; }

    bool isConnected() const override { return pipe_->isConnected(); }
    std::size_t bytesAvailable() const override { return pipe_->visible(); }

protected:
    std::size_t bytesPeek(std::uint8_t* dst, std::size_t n) const override {
        return pipe_->peek(dst, n);
    }
    void bytesConsume(std::uint8_t* dst, std::size_t n) override { pipe_->consume(dst, n); }
    void bytesReleased() override { pipe_->writerNotify(); }

private:
    Ptr<MemoryPipe> pipe_;
};

class MemoryConnection {
public:
    struct Endpoint {
        Ptr<MemoryOut> out;
        Ptr<MemoryIn> in;
    };
    struct Pair {
        Endpoint a;
        Endpoint b;
        Ptr<MemoryPipe> ab;  // a's output, b's input
        Ptr<MemoryPipe> ba;  // b's output, a's input
        // Both directions.
        void capacityIs(std::uint64_t capacity);
        void isConnectedIs(bool connected);
    };

    MemoryConnection() = delete;
    static Pair pairIs(std::uint64_t capacity = Connection::Out::kUnbounded,
                       NboAttrLog::Settings const& settings = {});
    // An output whose bytes stay in its pipe (pipe()->bytes()).
    static Ptr<MemoryOut> logOut(std::uint64_t capacity = Connection::Out::kUnbounded,
                                 NboAttrLog::Settings const& settings = {});
    // An input over recorded bytes.
    static Ptr<MemoryIn> logIn(std::span<std::uint8_t const> bytes,
                               NboAttrLog::Settings const& settings = {});
};

}  // namespace Zel
