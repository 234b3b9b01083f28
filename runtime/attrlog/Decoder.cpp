/*
 * Splits attribute-log bytes into records and turns records into text. Bytes go through
 * RecordStream into a memory pipe, where next() lets the frame reader find one frame at a time and
 * copies it into a DecodedRecord; decodeRecords runs that loop over a whole buffer. The text
 * functions work from the copied frame: payloadIn opens a fresh reader on it, and recordText
 * spells out the payloads it knows and shows the others in hexadecimal. Once a stop reason is set,
 * the stream takes no more bytes and gives no more records.
 */
#include "runtime/attrlog/Decoder.h"

#include "runtime/attrlog/Memory.h"

namespace Zel {
namespace NboAttrLog {

namespace {

// A null result makes recordText print the opcode as a number instead.
char const* opcodeName(std::uint32_t op) {
    switch (op) {
        case kOpInstantiate: return "instantiate";
        case kOpTransaction: return "transaction";
        case kOpResendRequest: return "re-send request";
        default: return nullptr;
    }
}

// The payload of a record the runtime defines, spelled out; empty when it is
// not one (or does not read as one).
String8 runtimePayload(DecodedRecord const& r) {
    MsgHeader const& h = r.header;
    Ptr<In> in = payloadIn(r);
    try {
        if (h.entityId == EntityId::connection() && h.attrId == kAttrHandshake) {
            std::uint32_t const version = in->nextU32();
            String8 const name = in->nextString();
            std::uint8_t const role = in->nextU8();
            std::uint8_t const side = in->nextU8();
            return format("handshake version %u name ", version) + valueToStrep(name) +
                   format(" role %s side %u", role == 0 ? "writable" : "read-only", side);
        }
        if (h.entityId == EntityId::connection() && h.attrId == kAttrOrphan) {
            String8 s = "orphan";
            if (in->nextPayloadSection() != 1)
                return "";
            s += " types";
            while (in->remaining() && !in->atPayloadSection())
                s += " " + in->nextTypeId().name();
            // Measured from what the reader has left, so it starts at the mark of the section
            // after the types.
            auto const rest = r.payload().subspan(r.payloadLength - in->remaining());
            // Section 4, the identifier, is the payload's last ten bytes.
            if (rest.size() >= 12 && rest[rest.size() - 10] == kTokenSection &&
                rest[rest.size() - 9] == 4) {
                // The first two bytes are the section's mark and the last ten are section 4. With
                // 15 bytes in rest, the arguments are the 3 bytes from index 2 and the identifier
                // is the last 8.
                s += " arguments " + hexText(rest.subspan(2, rest.size() - 12));
                s += " entity " +
                     valueToStrep(EntityId::ofValue(be64Get(rest.data() + rest.size() - 8)));
            } else {
                s += " then " + hexText(rest);
            }
            return s;
        }
        if (h.opcode == kOpTransaction) {
            std::uint8_t const type = in->nextU8();
            // The argument may be left out, which stands for 0.
            std::uint32_t const arg = in->remaining() != 0 ? in->nextU32() : 0;
            char const* names[] = {"begin", "abort", "end"};
            return format("%s of %d arg %u", type < 3 ? names[type] : "?", h.attrId, arg);
        }
        if (h.attrId == kAttrEntityState && h.opcode == kOpAttribute) {
            // The items by attribute number; their values in hexadecimal.
            static constexpr std::size_t kFixed[] = {1, 2, 4, 8};
            String8 text = "state";
            std::uint64_t attr = 0;
            // An item's key holds the kind in its low three bits and, above them, the step from
            // the previous attribute number. A first key of 26 is kind 2 at attribute 3, with 4
            // bytes of value; a following key of 16 is kind 0 at attribute 5, with 1 byte.
            for (std::uint64_t n = in->nextVarint(); n != 0 && in->remaining() != 0; --n) {
                std::uint64_t const key = in->nextVarint();
                std::uint64_t const kind = key & 7;
                attr += key >> 3;
                text = text + format(" %llu", static_cast<unsigned long long>(attr));
                if (kind == static_cast<std::uint64_t>(StateItemKind::apart))
                    text = text + " apart";
                else if (kind == static_cast<std::uint64_t>(StateItemKind::bytes))
                    text = text + "=" + hexText(in->nextBytes(in->nextVarint()));
                else if (kind < 4)
                    text = text + "=" + hexText(in->nextBytes(kFixed[kind]));
                else
                    return "";
            }
            return text;
        }
        if (h.attrId == kAttrSyncMode && h.opcode == kOpAttribute) {
            std::uint32_t const mode = in->nextU32();
            char const* names[] = {"normal", "synced", "resync"};
            String8 text = format("sync mode %u (%s)", mode, mode < 3 ? names[mode] : "unknown");
            // The version is optional, so it is read only when its eight bytes are there.
            if (in->remaining() >= 8)
                text =
                    text + format(" version %llu", static_cast<unsigned long long>(in->nextU64()));
            return text;
        }
    } catch (Exception const&) {
        // A payload that breaks off or does not parse gives no text at all, and recordText then
        // shows its bytes.
        return "";
    }
    return "";
}

}  // namespace

String8 hexText(std::span<std::uint8_t const> bytes) {
    std::string s;
    s.reserve(bytes.size() * 3);
    static char const digits[] = "0123456789abcdef";
    for (std::uint8_t b : bytes) {
        if (!s.empty())
            s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return String8(s);
}

// Reads the copied frame's header again, which leaves the reader at the first payload byte. The
// offset is set before that, so that an error in the header is placed in the stream too.
Ptr<In> payloadIn(DecodedRecord const& r, Settings const& settings) {
    Ptr<MemoryIn> in = MemoryConnection::logIn(r.frame, settings);
    in->streamOffsetIs(r.offset);
    MsgHeader h;
    if (!r.headerRead || !in->nextHeader(h))
        throw Exception("a record without a readable header has no payload to read");
    return in;
}

RecordStream::RecordStream(Settings const& settings)
    : pipe_(new MemoryPipe()), in_(new MemoryIn(pipe_, settings)) {}

RecordStream::~RecordStream() = default;

void RecordStream::bytesAppend(std::span<std::uint8_t const> bytes) {
    if (stop_.empty())
        pipe_->bytesAppend(bytes);
}

std::size_t RecordStream::bytesWaiting() const noexcept {
    return pipe_->used();
}

// Gives one record per call. A connection error sets the stop reason and ends the stream, while a
// format error still fills in the record, because its frame can be passed over.
bool RecordStream::next(DecodedRecord& r) {
    if (!stop_.empty())
        return false;
    // Clears what the caller's record holds from an earlier call; it stays blank when false is
    // returned.
    r = DecodedRecord();
    // The frame's bytes stay where they are while the reader takes them.
    std::span<std::uint8_t const> const waiting = pipe_->bytes();
    MsgHeader h;
    try {
        if (!in_->nextHeader(h))
            return false;
        r.header = h;
        r.headerRead = true;
        r.payloadLength = in_->payloadLength();
    } catch (AttrLogConnectionException const& e) {
        stop_ = e.text();
        return false;
    } catch (AttrLogFormatException const& e) {
        r.error = e.text();
        // A header is read before its size is found to differ from the
        // payload's.
        r.headerRead = in_->headerRead();
        r.header = in_->header();
        r.payloadLength = in_->payloadLength();
    }
    r.offset = in_->frameOffset();
    // The frame length counts the length field and the body does not, so the difference is the
    // width of that field.
    std::size_t const lengthBytes = in_->frameLength() - in_->frameBody().size();
    // Copied before frameDone, after which the reader is finished with these bytes.
    r.frame.assign(waiting.begin(),
                   waiting.begin() + static_cast<std::ptrdiff_t>(in_->frameLength()));
    // One byte of the body follows the payload. For a frame of 20 bytes with a body of 19 and a
    // payload of 6, the length field takes 1 and the header 12, so the payload starts at index 13.
    if (r.headerRead)
        r.payloadOffset = lengthBytes + (in_->frameBody().size() - 1 - r.payloadLength);
    bytesRead_ = r.offset + in_->frameLength();
    in_->frameDone();
    return true;
}

DecodedLog decodeRecords(std::span<std::uint8_t const> bytes, Settings const& settings) {
    DecodedLog log;
    RecordStream stream(settings);
    stream.bytesAppend(bytes);
    for (DecodedRecord r; stream.next(r);)
        log.records.push_back(std::move(r));
    log.bytesRead = stream.bytesRead();
    log.stop = stream.stop();
    // The reader does not count an unfinished frame as an error, so leftover bytes are the sign of
    // one.
    if (log.stop.empty() && log.bytesRead < bytes.size())
        log.stop = format("the bytes end inside a frame at byte %llu",
                          static_cast<unsigned long long>(log.bytesRead));
    return log;
}

String8 recordText(DecodedRecord const& r) {
    String8 s = format("@%llu", static_cast<unsigned long long>(r.offset));
    if (!r.headerRead)
        return s + " rejected: " + r.error;
    MsgHeader const& h = r.header;
    s += " " + valueToStrep(h.entityId) + format(" %d", h.attrId);
    s += h.unsized ? String8(" unsized") : format(" sized %u", h.size);
    if (h.opcode != kOpAttribute) {
        char const* name = opcodeName(h.opcode);
        s += name ? String8(" ") + name : format(" opcode %u", h.opcode);
    }
    if (h.lastFlag)
        s += " last";
    // The header was readable here, so the rejected line still names the entity and attribute.
    if (!r.error.empty())
        return s + " rejected: " + r.error;
    String8 const known = runtimePayload(r);
    if (!known.empty())
        return s + ": " + known;
    return r.payloadLength ? s + ": " + hexText(r.payload()) : s;
}

String8 logText(DecodedLog const& log) {
    String8 s;
    for (auto const& r : log.records)
        s += recordText(r) + "\n";
    if (!log.stop.empty())
        s += "stopped: " + log.stop + "\n";
    return s;
}

}  // namespace NboAttrLog
}  // namespace Zel
