// The byte stream under a socket connection: what carries the attribute log's
// bytes between two processes, plain or protected.
//
// OVERVIEW
//   A Zel::SocketConnection frames records, schedules its flushes and feeds
//   its demultiplexer; it moves bytes only through a Zel::ByteStream, which it
//   owns: read, write, shutdown, the descriptor to poll and the readiness the
//   stream wants next. A stream may have an opening of its own (a TLS
//   handshake): the connection calls start() until it answers ok, and only
//   then makes its demultiplexer, so that nothing of the attribute log (not
//   even the handshake record) passes before the stream is established.
//
//   Streams are made by a Zel::ByteStreamFactory that the connection's
//   SocketSettings carry (SocketSettings::streams): the listener and the
//   client hand every socket they accept or dial to it. Without one a
//   connection uses the plain stream, the socket's own bytes
//   (Zel::plainStreamFactory). The runtime knows no other: the TLS stream is a
//   library of its own beside the tool, which links OpenSSL (tools/TlsStream.h).
//
// TYPICAL USAGE (inside the connection)
//   auto s = factory.make(fd, address, accepting);
//   while (s->start().status == ByteStream::Status::wait) poll(s->fd(), s->events(false, false));
//   auto r = s->read(space);  // ok (r.bytes > 0), wait, end, or failed (r.error)
//
// RULES
//   1. Every call returns at once: wait means "call again once the descriptor
//      shows events(reading, writing)", never "blocked".
//   2. write() takes a prefix of its bytes (r.bytes). After a wait, the same
//      bytes are offered again first (more may follow them; they may have
//      moved in memory).
//   3. A failed result names the reason (r.error); r.permanent says that
//      dialling again cannot help (a certificate refused, a protocol the
//      peer does not speak): a client gives up on such errors.
//   4. The stream owns its descriptor and closes it when destroyed.
//
// Threads: not thread-safe; a stream belongs to its connection.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "runtime/String.h"
#include "runtime/attrlog/SocketAddress.h"

namespace Zel {

class ByteStream {
public:
    enum class Status : std::uint8_t {
        ok,      // done; bytes moved
        wait,    // nothing now: poll for events() and call again
        end,     // the peer has finished sending (read only)
        failed,  // the stream is broken: error says why
    };
    struct Result {
        Status status = Status::ok;
        std::size_t bytes = 0;
        String8 error;
        bool permanent = false;

        static Result done(std::size_t n = 0) { return {Status::ok, n, {}, false}; }
        static Result waiting() { return {Status::wait, 0, {}, false}; }
        static Result ended() { return {Status::end, 0, {}, false}; }
        static Result failure(String8 why, bool forGood = false) {
            return {Status::failed, 0, std::move(why), forGood};
        }
    };

    virtual ~ByteStream();
    ByteStream() = default;
    ByteStream(ByteStream const&) = delete;
    ByteStream& operator=(ByteStream const&) = delete;

    // One step of the stream's own opening, once the socket is connected: ok
    // when it is established (the plain stream's at once).
    virtual Result start() = 0;
    virtual Result read(std::span<std::uint8_t> into) = 0;
    virtual Result write(std::span<std::uint8_t const> from) = 0;
    // Says that this side has finished writing, as far as that goes without
    // waiting, and drops what the peer sent that waits unread, so that the
    // kernel ends the connection rather than resetting it (a reset can make
    // the peer lose what this side sent last). Nothing is read or written
    // afterwards.
    virtual void shutdown() noexcept = 0;
    virtual int fd() const noexcept = 0;
    // The poll events for what the connection wants: to read, to write (both
    // false while opening).
    virtual short events(bool reading, bool writing) const noexcept = 0;
    // Whether poll's revents let a read (forWrite false) or a write go on.
    virtual bool ready(short revents, bool forWrite) const noexcept = 0;
    // Bytes the stream holds already, which a read returns without the
    // descriptor becoming readable (decrypted and not yet taken).
    virtual bool readBuffered() const noexcept { return false; }
};

class ByteStreamFactory {
public:
    virtual ~ByteStreamFactory();
    // A stream over fd (a connected or connecting stream socket, which the
    // stream then owns) to or from address; accepting: the listening end.
    virtual std::unique_ptr<ByteStream> make(int fd, SocketAddress const& address,
                                             bool accepting) const = 0;
};

// The socket's own bytes: send and recv, nothing added.
ByteStreamFactory const& plainStreamFactory();

}  // namespace Zel
