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
// Threads: no shared state.
#pragma once

#include <span>
#include <vector>

#include "runtime/attrlog/NboAttrLog.h"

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

// One line: "@<offset> <entity> <attribute> <sized n|unsized> [opcode] [last]: <payload>".
String8 recordText(DecodedRecord const& r);
// Every record, one per line, and the stop reason when there is one.
String8 logText(DecodedLog const& log);
// An input standing at the record's payload, bounded by it.
Ptr<In> payloadIn(DecodedRecord const& r, Settings const& settings = {});

}  // namespace NboAttrLog
}  // namespace Zel
