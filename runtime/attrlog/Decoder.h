// Turning attribute-log bytes back into readable records.
//
// decodeRecords reads a captured log (or what an in-memory pipe holds) frame
// by frame with the same reader the demultiplexer uses: a malformed record is
// kept with its error and decoding goes on at the next frame; a frame that
// cannot be skipped, or bytes that end inside a frame, end the decoding with
// the reason in DecodedLog::stop.
//
// recordText spells out what the runtime itself defines (handshake, orphan,
// sync mode, transaction markers, re-send requests) and shows other payloads
// as bytes in hexadecimal: their items depend on the attribute, which only
// the model's readers know.
//
//   auto log = Zel::NboAttrLog::decodeRecords(out->pipe()->bytes());
//   for (auto const& r : log.records) std::cout << recordText(r) << "\n";
//   auto in = payloadIn(log.records[1]);   // read its items: in->nextU32() ...
//
// RecordStream does the same for bytes that arrive in pieces (a socket): it
// takes them as they come and gives each record once it is whole, holding no
// more than the frame in progress.
//
//   Zel::NboAttrLog::RecordStream stream;
//   stream.bytesAppend(chunk);
//   for (Zel::NboAttrLog::DecodedRecord r; stream.next(r);) show(r);
//
// Threads: no shared state.
#pragma once

#include <span>
#include <vector>

#include "runtime/attrlog/Memory.h"

namespace Zel {
namespace NboAttrLog {

struct DecodedRecord {
    std::uint64_t offset = 0;  // of the frame's length field in the input
    MsgHeader header;
    bool headerRead = false;          // false when the header itself was malformed
    std::vector<std::uint8_t> frame;  // the whole frame, length field included
    std::size_t payloadOffset = 0;    // in frame
    std::size_t payloadLength = 0;
    String8 error;  // empty for a well-formed record

    std::span<std::uint8_t const> payload() const noexcept {
        return {frame.data() + payloadOffset, payloadLength};
    }
};

struct DecodedLog {
    std::vector<DecodedRecord> records;
    std::uint64_t bytesRead = 0;
    String8 stop;  // empty when every byte was decoded
};

DecodedLog decodeRecords(std::span<std::uint8_t const> bytes, Settings const& settings = {});

class RecordStream {
public:
    explicit RecordStream(Settings const& settings = {});
    ~RecordStream();
    RecordStream(RecordStream const&) = delete;
    RecordStream& operator=(RecordStream const&) = delete;

    // Adds bytes of the stream, in order; ignored once stopped.
    void bytesAppend(std::span<std::uint8_t const> bytes);
    // The next whole record, malformed ones included (with their error);
    // false when none is whole yet, or when the stream stopped.
    bool next(DecodedRecord& r);
    // Why decoding ended: a frame that cannot be skipped. Empty while it goes on.
    String8 const& stop() const noexcept { return stop_; }
    // Bytes of the stream taken as records so far.
    std::uint64_t bytesRead() const noexcept { return bytesRead_; }
    // Bytes received that do not make a whole frame (yet).
    std::size_t bytesWaiting() const noexcept;

private:
    Ptr<MemoryPipe> pipe_;
    Ptr<MemoryIn> in_;
    String8 stop_;
    std::uint64_t bytesRead_ = 0;
};

// One line: "@<offset> <entity> <attribute> <sized n|unsized> [opcode] [last]: <payload>".
String8 recordText(DecodedRecord const& r);
// Every record, one per line, and the stop reason when there is one.
String8 logText(DecodedLog const& log);
// Bytes as two hexadecimal digits each, separated by spaces ("01 9a").
String8 hexText(std::span<std::uint8_t const> bytes);
// An input standing at the record's payload, bounded by it; its errors name
// the record at its offset in the stream.
Ptr<In> payloadIn(DecodedRecord const& r, Settings const& settings = {});

}  // namespace NboAttrLog
}  // namespace Zel
