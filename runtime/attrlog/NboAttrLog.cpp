/*
 * Writes and reads the framed records of the attribute log. On the writing side a header opens a
 * record, items or sections follow, and the same checks run whether a record is built in steps or
 * in one go. On the reading side nextHeader() must succeed first: it takes a frame, decodes its
 * header and narrows the cursor to the payload, after which the item readers run inside that
 * bound. The identifier and type-name readers put the cursor back at the start of an item they
 * refuse. Entities are looked up through the connection's demultiplexer, which may be absent on
 * either side.
 */
#include "runtime/attrlog/NboAttrLog.h"

#include <climits>

#include "runtime/Type.h"
#include "runtime/attrlog/Demuxer.h"

namespace Zel {
namespace NboAttrLog {

// ---- Out

Out::Out(Settings const& settings) : Connection::Out(settings) {}

Out::~Out() = default;

// Repeats the tests of headerCheck() one at a time to choose the error. What falls through to the
// last throw is an unsized header with a nonzero size, a mistake of the calling code and so an
// internal exception rather than a range one.
void Out::headerRefuse(AttributeId attr, EntityId entity, std::uint32_t size) {
    if (attr == INT_MIN)
        throwRangeException("an attribute identifier of -2^31 cannot be written");
    if (entity.value() >= EntityId::kLimit)
        throwRangeException("an entity identifier of 2^62 or more cannot be written");
    throwInternalException(format("an unsized record header with a size of %u", size));
}

// recordIs() comes here when a sized header disagrees with the payload's length or
// smallFrameBegin() gives no window. nextHeaderIs() checks the header again and resets the section
// number.
void Out::recordInSteps(MsgHeader const& h, std::span<std::uint8_t const> payload) {
    nextHeaderIs(h);
    tokenPut(TransactToken::payloadStart);
    bytesPut(payload);
    tokenPut(TransactToken::payloadEnd);
}

void Out::currentPayloadSectionIs(std::uint8_t section) {
    u8Put(kTokenSection);
    u8Put(section);
    // Set after both bytes are put, so a put that throws leaves the former number in place.
    section_ = section;
}

String8 Out::peerName() const {
    return demuxer_ ? demuxer_->peerName() : String8();
}

void Out::freeSpaceIncreased() {
    if (demuxer_)
        demuxer_->outputRoomIs();
}

// ---- In

In::In(Settings const& settings) : Connection::In(settings) {}

In::~In() = default;

String8 In::recordName() const {
    String8 at = format(" at byte %llu", static_cast<unsigned long long>(frameOffset()));
    // header_ is blank until nextHeader() has decoded the fields, so until then a record is named
    // by its frame's offset alone.
    return headerRead_ ? NboAttrLog::recordName(header_) + at : "record" + at;
}

bool In::nextHeader(MsgHeader& h) {
    if (!frameNext())
        return false;
    // Cleared before anything can throw, so a rejected frame does not show the previous record's
    // header or length.
    headerRead_ = false;
    header_ = MsgHeader();
    payloadLength_ = 0;
    std::span<std::uint8_t const> const body = frameBody();
    if (body.back() != kTokenPayloadEnd) {
        throwAttrLogConnectionException(
            format("frame at byte %llu of %zu bytes does not end with the payload-end token",
                   static_cast<unsigned long long>(frameOffset()), frameLength()));
    }
    std::uint8_t const* const begin = body.data();
    std::uint8_t const* p = begin;
    std::uint8_t const* const end = begin + body.size() - 1;  // the end token
    // Fields are bounded by end, which excludes the closing token, so a truncated field cannot
    // swallow it. The order of reads below must match Out::headerPut(): flags, entity, attribute,
    // size, opcode.
    auto varint = [&](char const* field) {
        std::uint64_t v = 0;
        std::size_t const n = varintGet(p, end, v);
        if (n == 0)
            formatError(String8("a header that ends inside its ") + field);
        p += n;
        return v;
    };
    if (p == end)
        formatError("a header that ends before its flags");
    std::uint8_t const flags = *p++;
    if (flags & kHeaderReserved)
        formatError(format("header flags 0x%02x with reserved bits set", flags));
    MsgHeader r;
    std::uint64_t const entity = varint("entity identifier");
    r.entityId = EntityId::ofValue(entity);
    if (!r.entityId.isBound())
        formatError("a record for entity " + valueToStrep(r.entityId) +
                    ", whose lowest bit is clear");
    std::uint64_t const magnitude = varint("attribute identifier");
    bool const negative = flags & kHeaderNegative;
    // The sign travels in the flags. Limiting the magnitude to INT_MAX keeps the negation below
    // from overflowing, and refusing a negative zero leaves 0 a single encoding: magnitude 5 with
    // the flag gives -5, magnitude 0 with it is an error.
    if (magnitude > INT_MAX || (negative && magnitude == 0))
        formatError(format("an attribute identifier of %s%llu", negative ? "-" : "",
                           static_cast<unsigned long long>(magnitude)));
    r.attrId =
        negative ? -static_cast<AttributeId>(magnitude) : static_cast<AttributeId>(magnitude);
    r.unsized = flags & kHeaderUnsized;
    r.lastFlag = flags & kHeaderLast;
    if (!r.unsized) {
        std::uint64_t const size = varint("size");
        if (size > UINT32_MAX)
            formatError(format("a size of %llu bytes", static_cast<unsigned long long>(size)));
        r.size = static_cast<std::uint32_t>(size);
    }
    // Without the flag, r.opcode keeps the default of MsgHeader; the writer sets the flag only for
    // an opcode other than kOpAttribute.
    if (flags & kHeaderOpcode) {
        std::uint64_t const op = varint("opcode");
        if (op > UINT32_MAX)
            formatError(format("an opcode of %llu", static_cast<unsigned long long>(op)));
        r.opcode = static_cast<std::uint32_t>(op);
    }
    if (p == end || *p != kTokenPayloadStart)
        formatError("a header without the payload-start token after it");
    ++p;
    payloadBegin_ = static_cast<std::size_t>(p - begin);
    payloadLength_ = static_cast<std::uint32_t>(end - p);
    // Stored before the size is compared, so the error for a wrong size can name the record and
    // header() still answers. A size of 4 with 3 bytes between the tokens fails here, with h left
    // untouched.
    header_ = r;
    headerRead_ = true;
    if (!r.unsized && r.size != payloadLength_)
        formatError(format("a size of %u bytes for a payload of %u bytes", r.size, payloadLength_));
    boundIs(payloadBegin_, payloadBegin_ + payloadLength_);
    h = r;
    return true;
}

// Does nothing without a decoded header or an open frame, since the stored offsets count from the
// start of the current frame's body.
void In::payloadRestart() noexcept {
    if (headerRead_ && frameOpen())
        boundIs(payloadBegin_, payloadBegin_ + payloadLength_);
}

EntityId In::nextEntityId() {
    ReadPosition const start = readPosition();
    EntityId const id = EntityId::ofValue(nextU64());
    // Zero is a legal item meaning no entity, so it is returned before the validity test, which
    // would refuse it.
    if (id.isNull())
        return id;
    if (!id.isValid()) {
        readPositionIs(start);
        formatError("an entity identifier " + valueToStrep(id) +
                    (id.isBound() ? String8(" that is reserved or out of range")
                                  : String8(" whose lowest bit is clear")));
    }
    return id;
}

EntityId In::nextChildEntityId(EntityId parent) {
    ReadPosition const start = readPosition();
    EntityId id;
    if (!childIdOf(parent, nextVarint(), id)) {
        readPositionIs(start);
        formatError("a child's identifier outside 0 .. 2^62 - 1");
    }
    if (!id.isValid()) {
        readPositionIs(start);
        formatError("a child's identifier " + valueToStrep(id) + " is not one an entity may take");
    }
    return id;
}

Ptr<Entity> In::nextEntity() {
    EntityId const id = nextEntityId();
    // Cleared once the identifier has been read, so a null result can be told apart: unresolved_
    // is 0 when the record named no entity, and holds the identifier when the lookup failed.
    unresolved_ = EntityId();
    if (id.isNull())
        return nullptr;
    Ptr<Entity> e = demuxer_ ? demuxer_->entity(id) : nullptr;
    if (!e)
        unresolved_ = id;
    return e;
}

TypeId In::nextTypeId() {
    ReadPosition const start = readPosition();
    std::uint16_t const n = nextU16();
    // Checked before the name's bytes are taken, so a bad length is not used to move the cursor.
    if (n == 0 || n > TypeId::kMaxLength) {
        readPositionIs(start);
        formatError(format("a type name of %u bytes (from 1 to %zu)", n, TypeId::kMaxLength));
    }
    std::span<std::uint8_t const> bytes = nextBytes(n);
    std::string_view name(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    if (!ZelType::isWellFormedTypeName(name)) {
        readPositionIs(start);
        formatError("a malformed type name");
    }
    return TypeId(String8(name));
}

std::uint8_t In::nextPayloadSection() {
    ReadPosition const start = readPosition();
    std::uint8_t const token = nextU8();
    if (token != kTokenSection) {
        readPositionIs(start);
        formatError(format("byte %u where a payload section token was expected", token));
    }
    // The number is returned as read; the caller decides which sections it accepts.
    return nextU8();
}

}  // namespace NboAttrLog

Connection::Out& operator<<(Connection::Out& o, TypeId const& t) {
    std::string const& name = t.name().str();
    // Tested before the first put, so a refused name leaves no half-written item in the record. A
    // name of 10 characters takes 12 bytes, 2 of them the length.
    if (name.empty() || name.size() > TypeId::kMaxLength || !ZelType::isWellFormedTypeName(name))
        throwRangeException("a type identifier '" + t.name() + "' that is not a full type name");
    o.u16Put(static_cast<std::uint16_t>(name.size()));
    o.bytesPut({reinterpret_cast<std::uint8_t const*>(name.data()), name.size()});
    return o;
}

Ptr<NboAttrLog::Demuxer> demuxFor(NboAttrLog::In const* in) {
    return in ? Ptr<NboAttrLog::Demuxer>(in->demuxer()) : nullptr;
}

Ptr<NboAttrLog::Demuxer> demuxFor(Ptr<NboAttrLog::In> const& in) {
    return demuxFor(in.ptr());
}

}  // namespace Zel
