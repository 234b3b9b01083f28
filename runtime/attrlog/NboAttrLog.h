// The attribute log: records of entity state in network byte order.
//
// OVERVIEW
//   A record is a header (Zel::NboAttrLog::MsgHeader: entity, attribute,
//   unsized, size, opcode, last flag), the payload-start token, the payload
//   items and the payload-end token; docs/wire-format.md gives every byte.
//   Zel::NboAttrLog::Out writes records (the items are Connection::Out's, plus
//   entity identifiers, type identifiers and payload sections);
//   Zel::NboAttrLog::In reads them, one whole frame at a time, and resolves
//   entity identifiers through the demultiplexer of its connection.
//
// TYPICAL USAGE
//   using Zel::Connection;
//   out->nextHeaderIs({agent->entityId(), 516, false, 1, 0, false});
//   out << Connection::Out::TransactToken::payloadStart << true
//       << Connection::Out::TransactToken::payloadEnd;
//
//   Zel::NboAttrLog::MsgHeader h;
//   while (in->nextHeader(h)) {   // the cursor stands at the payload
//       bool managed = in->nextbool();
//       in->frameDone();
//   }
//
// READING A HEADER (NboAttrLog::In::nextHeader)
//   1. The frame is taken whole (Connection::In::frameNext); a length over the
//      limit closes the connection (AttrLogConnectionException).
//   2. A frame whose last byte is not the end token closes the connection: the
//      stream is out of step.
//   3. Reserved flag bits, a header that ends early, a missing start token, an
//      attribute or entity out of range, or a sized record whose size is not
//      its payload's reject that record (AttrLogFormatException); the next
//      frame is read normally.
//   4. On success the cursor is bounded by the payload: no reader of the record
//      sees its end token or the next frame.
//
// Threads: not thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "runtime/Entity.h"
#include "runtime/attrlog/Connection.h"

namespace Zel {

// The tag that selects a value type's stream constructor (a constructor
// reading the value from an attribute-log input); callers pass StreamBogon().
enum class StreamBogon : std::uint8_t {};

namespace NboAttrLog {

class Demuxer;
class In;

class Out : public Connection::Out {
public:
    explicit Out(Settings const& settings = {});
    ~Out() override;

    // Opens a record (abandoning one left open). Raises RangeException for an
    // attribute of INT32_MIN or an entity identifier of 2^62 and above.
    // Inlined everywhere: the writers' headers are constants but for the
    // entity, and fold to a few stores.
    [[gnu::always_inline]] void nextHeaderIs(MsgHeader const& h) {
        headerCheck(h);
        bool const held =
            holdRecords_ && !(h.entityId == EntityId::connection() && h.attrId == kAttrHandshake);
        recordHeaderEnd(headerPut(recordBegin(h.unsized, h.size, held), h));
        section_ = 0;
    }
    // A whole record whose payload is the given bytes, as nextHeaderIs, the
    // payload-start token, the bytes and the payload-end token write it; a
    // record of a few bytes goes to the transport's window in one step
    // (Connection::Out::smallFrameBegin). The same errors as those steps.
    [[gnu::always_inline]] void recordIs(MsgHeader const& h,
                                         std::span<std::uint8_t const> payload) {
        headerCheck(h);
        if (h.unsized || h.size == payload.size()) [[likely]] {
            std::size_t const n = headerSize(h) + 1 + payload.size();
            if (std::uint8_t* const body = smallFrameBegin(n)) [[likely]] {
                std::uint8_t* p = headerPut(body, h);
                *p++ = kTokenPayloadStart;
                for (std::uint8_t const b : payload)
                    *p++ = b;
                smallFrameCommit(body, n);
                section_ = 0;
                return;
            }
        }
        recordInSteps(h, payload);
    }
    // Opens payload section n: the section token 2 and n. Only the orphan
    // record's reader looks for sections.
    void currentPayloadSectionIs(std::uint8_t section);
    std::uint8_t currentPayloadSection() const noexcept { return section_; }

    // The input side of this output's connection, or null for an output
    // without one (a log written to memory or a file).
    Ptr<In> const& reverseLog() const noexcept { return reverse_; }
    // The demultiplexer serving this output's connection, or null.
    Demuxer* demuxer() const noexcept { return demuxer_; }
    // The peer's name from its handshake; empty before it and without one.
    String8 peerName() const;

    // Tells the demultiplexer, which runs its waiting flow-outs.
    void freeSpaceIncreased() override;

protected:
    // Set by the transport that makes the pair.
    Ptr<In> reverse_;

private:
    friend class Demuxer;
    // By value: a header whose address is never taken folds to its constants.
    [[noreturn]] static void headerRefuse(AttributeId attr, EntityId entity, std::uint32_t size);
    // recordIs through the ordinary steps.
    void recordInSteps(MsgHeader const& h, std::span<std::uint8_t const> payload);
    [[gnu::always_inline]] static void headerCheck(MsgHeader const& h) {
        if (h.attrId == INT32_MIN || h.entityId.value() >= EntityId::kLimit ||
            (h.unsized && h.size != 0)) [[unlikely]]
            headerRefuse(h.attrId, h.entityId, h.size);
    }
    static std::uint32_t magnitudeOf(AttributeId attr) noexcept {
        return attr < 0 ? static_cast<std::uint32_t>(-attr) : static_cast<std::uint32_t>(attr);
    }
    // The header's bytes (flags, entity, attribute, size when sized, opcode
    // when not an attribute's), at p; returns the byte after them.
    [[gnu::always_inline]] static std::uint8_t* headerPut(std::uint8_t* p, MsgHeader const& h) {
        *p++ = static_cast<std::uint8_t>(
            (h.unsized ? kHeaderUnsized : 0) | (h.lastFlag ? kHeaderLast : 0) |
            (h.attrId < 0 ? kHeaderNegative : 0) | (h.opcode != kOpAttribute ? kHeaderOpcode : 0));
        p = NboAttrLog::varintPut(p, h.entityId.value());
        p = NboAttrLog::varintPut(p, magnitudeOf(h.attrId));
        if (!h.unsized)
            p = NboAttrLog::varintPut(p, h.size);
        if (h.opcode != kOpAttribute)
            p = NboAttrLog::varintPut(p, h.opcode);
        return p;
    }
    static std::size_t headerSize(MsgHeader const& h) noexcept {
        return 1 + varintSize(h.entityId.value()) + varintSize(magnitudeOf(h.attrId)) +
               (h.unsized ? 0 : varintSize(h.size)) +
               (h.opcode != kOpAttribute ? varintSize(h.opcode) : 0);
    }
    Demuxer* demuxer_ = nullptr;
    std::uint8_t section_ = 0;
};

class In : public Connection::In {
public:
    explicit In(Settings const& settings = {});
    ~In() override;

    // Takes the next whole frame and reads its header (see READING A HEADER);
    // false when no whole frame is there. After a rejected record the frame is
    // still current: call frameDone() and go on.
    bool nextHeader(MsgHeader& h);
    // The header of the current frame, and whether it could be read (a record
    // rejected for its payload has one).
    MsgHeader const& header() const noexcept { return header_; }
    bool headerRead() const noexcept { return headerRead_; }
    // Bytes between the two tokens of the current frame.
    std::uint32_t payloadLength() const noexcept { return payloadLength_; }
    // Back to the payload's first byte, with the payload as the bound.
    void payloadRestart() noexcept;

    // An entity identifier: the eight bytes of its value, first word low.
    // Raises AttrLogFormatException for one with the bound bit clear (other
    // than 0, no entity) or of 2^62 and above.
    EntityId nextEntityId();
    // The identifier that ends an instantiating record: a varint, the child's
    // difference from parent's identifier (childIdDelta). Raises
    // AttrLogFormatException for one an entity may not take (null, reserved,
    // the bound bit clear, out of range).
    EntityId nextChildEntityId(EntityId parent);
    // The entity registered under the next identifier in the demultiplexer of
    // this input, or null: for 0, without a demultiplexer, or when no entity is
    // registered under it (unresolvedEntityId() then holds it).
    Ptr<Entity> nextEntity();
    // The same, of class T; an entity of another class raises
    // AttrLogEntityException "Entity is the wrong type".
    template <class T>
    Ptr<T> nextEntity();
    // The last identifier nextEntity() could not resolve, 0 when it could.
    EntityId unresolvedEntityId() const noexcept { return unresolved_; }

    TypeId nextTypeId();
    // At a payload section token?
    bool atPayloadSection() const noexcept {
        return remaining() != 0 && *cursor() == kTokenSection;
    }
    // Reads a section token and returns its number.
    std::uint8_t nextPayloadSection();

    Demuxer* demuxer() const noexcept { return demuxer_; }

protected:
    String8 recordName() const override;

private:
    friend class Demuxer;
    Demuxer* demuxer_ = nullptr;
    MsgHeader header_;
    std::size_t payloadBegin_ = 0;
    std::uint32_t payloadLength_ = 0;
    EntityId unresolved_;
    bool headerRead_ = false;
};

template <class T>
Ptr<T> In::nextEntity() {
    Ptr<Entity> e = nextEntity();
    if (!e)
        return nullptr;
    if (T* t = dynamic_cast<T*>(e.ptr()))
        return Ptr<T>(t);
    throw AttrLogEntityException("Entity is the wrong type");
}

}  // namespace NboAttrLog

// An entity identifier as a payload item: eight bytes, the value (second word
// high, first word low) in network byte order. The same eight bytes as the U64
// a reference record carries.
inline Connection::Out& operator<<(Connection::Out& o, EntityId const& id) {
    if (id.value() >= EntityId::kLimit)
        throwRangeException("an entity identifier of 2^62 or more cannot be written");
    o.u64Put(id.value());
    return o;
}
// A type identifier: a U16 length (1 to 255) and the full type name. The first
// byte is thus always 0, never the section token.
Connection::Out& operator<<(Connection::Out& o, TypeId const& t);

// The demultiplexer of an input's connection, or null.
Ptr<NboAttrLog::Demuxer> demuxFor(Ptr<NboAttrLog::In> const& in);
Ptr<NboAttrLog::Demuxer> demuxFor(NboAttrLog::In const* in);

}  // namespace Zel
