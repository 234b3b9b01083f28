// The values every attribute-log record is made of: entity identifiers, type
// identifiers, the record header, the reserved numbers and the limits.
//
// The byte grammar is written down once, in docs/wire-format.md; the short form:
//
//   frame   := length:varint body              length = bytes of body
//   body    := flags:U8 entity:varint attr:varint [size:varint] [opcode:varint]
//              0x01 payload 0x03
//   flags   := bit 0 unsized, bit 1 last, bit 2 negative attribute,
//              bit 3 opcode present; bits 4 to 7 are zero
//   varint  := a big-endian number whose first two bits give its width:
//              00 one byte (6 bits), 01 two (14), 10 four (30), 11 eight (62)
//
// ENTITY IDENTIFIERS
//   A Zel::EntityId is two 32-bit words; as one number its first word is the low
//   half. Every identifier a demultiplexer hands out has the lowest bit set (the
//   "bound" bit): value = counter << 2 | side << 1 | 1, counter from 1. The side
//   bit says which end of the connection allocated it, so that the two ends
//   never hand out the same identifier. Reserved:
//     0        no entity (a null reference)
//     1, 3     the connection itself (words 1 and 0 address the handshake and
//              orphan records)
//   An identifier from the peer with the bound bit clear, a reserved one other
//   than where the grammar allows it, or one of 2^62 and above is rejected.
//
// Threads: plain values.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>

#include "runtime/Ptr.h"
#include "runtime/String.h"

namespace Zel {

class EntityId {
public:
    // Identifiers of 2^62 and above cannot be written.
    static constexpr std::uint64_t kLimit = std::uint64_t{1} << 62;

    constexpr EntityId() noexcept = default;
    constexpr EntityId(std::uint32_t word0, std::uint32_t word1) noexcept
        : word0_(word0), word1_(word1) {}
    static constexpr EntityId ofValue(std::uint64_t v) noexcept {
        return EntityId(static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32));
    }
    // The identifier a demultiplexer hands out as its counter-th, for its side.
    static constexpr EntityId allocated(std::uint32_t side, std::uint64_t counter) noexcept {
        return ofValue(counter << 2 | std::uint64_t{side & 1u} << 1 | 1u);
    }
    // The address of the connection itself (handshake, orphan records).
    static constexpr EntityId connection() noexcept { return EntityId(1, 0); }

    constexpr std::uint32_t word0() const noexcept { return word0_; }
    constexpr std::uint32_t word1() const noexcept { return word1_; }
    constexpr std::uint64_t value() const noexcept { return std::uint64_t{word1_} << 32 | word0_; }
    constexpr bool isNull() const noexcept { return value() == 0; }
    // The lowest bit: set on every identifier a demultiplexer hands out.
    constexpr bool isBound() const noexcept { return (word0_ & 1u) != 0; }
    constexpr bool isReserved() const noexcept { return value() == 1 || value() == 3; }
    // Bound, not reserved, and writable: what an entity may carry.
    constexpr bool isValid() const noexcept {
        return isBound() && !isReserved() && value() < kLimit;
    }
    constexpr std::uint32_t side() const noexcept { return (word0_ >> 1) & 1u; }
    constexpr std::uint64_t counter() const noexcept { return value() >> 2; }

    friend constexpr bool operator==(EntityId a, EntityId b) noexcept {
        return a.value() == b.value();
    }
    friend constexpr std::strong_ordering operator<=>(EntityId a, EntityId b) noexcept {
        return a.value() <=> b.value();
    }

private:
    std::uint32_t word0_ = 0;
    std::uint32_t word1_ = 0;
};

// "#" and the identifier's value in decimal ("#5"); "#0" for none.
String8 valueToStrep(EntityId id);

// A type as the stream names it: its full name in the tree of type names
// ("Inventory::PcieSwitch"). On the wire a U16 length (1 to 255) and the name; a
// name that is not a well-formed full type name is refused.
class TypeId {
public:
    static constexpr std::size_t kMaxLength = 255;
    TypeId() = default;
    explicit TypeId(String8 fullName) : name_(std::move(fullName)) {}
    String8 const& name() const noexcept { return name_; }
    friend bool operator==(TypeId const& a, TypeId const& b) noexcept { return a.name_ == b.name_; }

private:
    String8 name_;
};

namespace NboAttrLog {

// The version of the protocol this runtime speaks, and the lowest a peer may
// speak. A demultiplexer's version level is the lower of its own and its peer's.
// Version 3 brought the entity's state record and the child identifier as a
// difference from its parent's in an instantiating record; a peer of version 2
// reads neither, and is refused in the handshake rather than sent records it
// would misread.
inline constexpr std::uint32_t kProtocolVersion = 3;
inline constexpr std::uint32_t kMinProtocolVersion = 3;

// Tokens: the bytes that open and close a payload, and that open a payload
// section. Writers put the first and the last as
// Connection::Out::TransactToken::payloadStart (1) and payloadEnd (3).
inline constexpr std::uint8_t kTokenPayloadStart = 1;
inline constexpr std::uint8_t kTokenSection = 2;
inline constexpr std::uint8_t kTokenPayloadEnd = 3;

// Opcodes of the header.
inline constexpr std::uint32_t kOpAttribute = 0;
inline constexpr std::uint32_t kOpInstantiate = 151;    // a child added, with its arguments
inline constexpr std::uint32_t kOpTransaction = 152;    // a collection transaction marker
inline constexpr std::uint32_t kOpResendRequest = 153;  // "send me your value of this"

// Attribute identifiers the runtime reserves (beside those of Zel::Entity).
inline constexpr AttributeId kAttrSyncMode = 135;
inline constexpr AttributeId kAttrOrphan = 136;
inline constexpr AttributeId kAttrEntityState = 137;
inline constexpr AttributeId kAttrHandshake = 140;
inline constexpr AttributeId kAttrHeartbeat = 141;
inline constexpr AttributeId kAttrExtensionWrapper = 144;

// Flag bits of the header byte.
inline constexpr std::uint8_t kHeaderUnsized = 0x01;
inline constexpr std::uint8_t kHeaderLast = 0x02;
inline constexpr std::uint8_t kHeaderNegative = 0x04;
inline constexpr std::uint8_t kHeaderOpcode = 0x08;
inline constexpr std::uint8_t kHeaderReserved = 0xf0;

// The most bytes a frame spends outside its payload: length field, flags,
// entity, attribute, size, opcode, both tokens, and the head of one string piece.
inline constexpr std::uint32_t kMaxFrameOverhead = 4 + 1 + 8 + 8 + 4 + 8 + 2 + 12;

// The header of a record, as the writer gives it and the reader finds it.
struct MsgHeader {
    EntityId entityId;
    AttributeId attrId = 0;
    bool unsized = true;     // the header gives no payload size
    std::uint32_t size = 0;  // the payload's bytes when sized, else 0
    std::uint32_t opcode = kOpAttribute;
    bool lastFlag = false;  // carried and shown; the runtime gives it no meaning

    MsgHeader() = default;
    MsgHeader(EntityId e, AttributeId a, bool u, std::uint32_t s, std::uint32_t op,
              bool last) noexcept
        : entityId(e), attrId(a), unsized(u), size(s), opcode(op), lastFlag(last) {}
    friend bool operator==(MsgHeader const&, MsgHeader const&) = default;
};

// What a peer may make this process hold or do, per connection. Each limit
// stops one way a hostile or broken peer could make a reader allocate or work
// without bound; past a limit the record is rejected (AttrLogFormatException),
// except a frame length over maxRecordLength, which closes the connection
// because the frame cannot be skipped without reading it.
struct Settings {
    // Bytes of one frame after its length field. Also the largest record the
    // output writes. Default 65536.
    std::uint32_t maxRecordLength = 65536;
    // The frame bytes of the largest record the output writes for a string
    // piece (Connection::Out::maxMessageSize, base answer). Default 32768.
    std::uint32_t maxMessageSize = 32768;
    // Bytes of one string, whole or assembled from pieces. Default 1 MiB.
    std::uint32_t maxStringLength = 1u << 20;
    // Pieces one string may arrive in. Default 65536: a 1 MiB string in pieces
    // of 16 bytes.
    std::uint32_t maxPiecesPerString = 65536;
    // Flow-ins (strings or transactions in progress) per connection. Default 256.
    std::uint32_t maxFlowIns = 256;
    // Entities registered on one connection, and entities that peers made in
    // this process (bound to identifiers a peer gave them, alive), which
    // outlive their connections: a peer that reconnects, or another one,
    // cannot make a mirror hold more. Default 1 048 576.
    std::uint32_t maxEntities = 1u << 20;
    // Elements a reader lets one collection hold. Default 1 048 576.
    std::uint32_t maxCollectionElements = 1u << 20;

    // Raises RangeException when the limits do not fit together
    // (maxRecordLength from 64 to 2^30, maxMessageSize at most maxRecordLength).
    void check() const;
    // For readers of collections: AttrLogFormatException when a collection
    // would hold more than maxCollectionElements.
    void collectionElementsCheck(std::uint64_t count) const;
};

// ---- Varints

constexpr std::uint64_t kVarintLimit = std::uint64_t{1} << 62;

constexpr std::size_t varintSize(std::uint64_t v) noexcept {
    return v < 64 ? 1 : v < 16384 ? 2 : v < (std::uint64_t{1} << 30) ? 4 : 8;
}

// The four- and eight-byte forms of varintPut.
inline std::uint8_t* varintPutLong(std::uint8_t* p, std::uint64_t v) noexcept {
    std::size_t const n = varintSize(v);
    std::uint64_t const tag = n == 4 ? 0x80000000u : std::uint64_t{0xc0} << 56;
    std::uint64_t const w = v | tag;
    for (std::size_t i = 0; i < n; ++i)
        p[i] = static_cast<std::uint8_t>(w >> (8 * (n - 1 - i)));
    return p + n;
}

// Writes v (below kVarintLimit) at p; returns the byte after it. The one- and
// two-byte forms (every attribute of the model, most entities and sizes) are
// always written in place, where a constant folds to its bytes.
[[gnu::always_inline]] inline std::uint8_t* varintPut(std::uint8_t* p, std::uint64_t v) noexcept {
    if (v < 64) {
        *p = static_cast<std::uint8_t>(v);
        return p + 1;
    }
    if (v < 16384) {
        p[0] = static_cast<std::uint8_t>(0x40 | v >> 8);
        p[1] = static_cast<std::uint8_t>(v);
        return p + 2;
    }
    return varintPutLong(p, v);
}

// Reads a varint from [p, end): its width (0 when the bytes end inside it).
inline std::size_t varintGet(std::uint8_t const* p, std::uint8_t const* end,
                             std::uint64_t& v) noexcept {
    if (p >= end)
        return 0;
    std::size_t const n = std::size_t{1} << (p[0] >> 6);
    if (static_cast<std::size_t>(end - p) < n)
        return 0;
    std::uint64_t w = p[0] & 0x3f;
    for (std::size_t i = 1; i < n; ++i)
        w = w << 8 | p[i];
    v = w;
    return n;
}

// Big-endian fixed widths.
inline std::uint8_t* be16Put(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
    return p + 2;
}
inline std::uint8_t* be32Put(std::uint8_t* p, std::uint32_t v) noexcept {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
    return p + 4;
}
inline std::uint8_t* be64Put(std::uint8_t* p, std::uint64_t v) noexcept {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
    return p + 8;
}
inline std::uint16_t be16Get(std::uint8_t const* p) noexcept {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t be32Get(std::uint8_t const* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline std::uint64_t be64Get(std::uint8_t const* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// ---- The entity's state record (attribute kAttrEntityState)
//
//   payload := count:varint item*       count items, then the payload's end
//   item    := key:varint value
//   key     := delta << 3 | kind       attribute = previous attribute + delta (from 0;
//                                       delta >= 1, so items ascend)
//   kind    0 one byte, 1 two, 2 four, 3 eight, 4 a varint length and that many
//           bytes, 5 "apart": no value here (it follows in records of its own; for
//           a collection, its transfer begins here), 6 and 7 refused
//
// The record is the entity's whole state: an attribute of the entity it does not
// name is set to its default (false, 0, "", none, empty) when it is applied. A
// reader passes over the items of attributes it does not know by their kind.
enum class StateItemKind : std::uint8_t {
    one = 0,
    two = 1,
    four = 2,
    eight = 3,
    bytes = 4,
    apart = 5,
};
inline constexpr std::uint8_t kStateItemKinds = 6;
// A string longer than this travels apart, in its pieces: the state record of
// an entity stays small whatever its strings hold.
inline constexpr std::size_t kStateStringMax = 1024;
// What follows a child's identifier in its instantiating record, a varint n:
// 0, its state follows apart (nothing of it is reset); else its whole state
// follows, n - 1 items as a state record has them.
inline constexpr std::uint64_t kChildStateApart = 0;
// The most state bytes an instantiating record carries; a child with more
// sends its state record of its own.
inline constexpr std::size_t kStateInlineMax = 4096;

// ZigZag: a signed number as an unsigned one whose small magnitudes are small.
constexpr std::uint64_t zigzagOf(std::int64_t v) noexcept {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
constexpr std::int64_t unzigzag(std::uint64_t v) noexcept {
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// A child's identifier in its instantiating record: the difference from its
// parent's identifier, ZigZag-encoded, as a varint (children are mostly made
// just after their parents, so that it takes a byte or two).
constexpr std::uint64_t childIdDelta(EntityId parent, EntityId child) noexcept {
    return zigzagOf(static_cast<std::int64_t>(child.value()) -
                    static_cast<std::int64_t>(parent.value()));
}
// The child's identifier from that varint; false when it lies outside 0 .. 2^62 - 1.
constexpr bool childIdOf(EntityId parent, std::uint64_t delta, EntityId& child) noexcept {
    std::int64_t const v = static_cast<std::int64_t>(parent.value()) + unzigzag(delta);
    if (v < 0 || static_cast<std::uint64_t>(v) >= EntityId::kLimit)
        return false;
    child = EntityId::ofValue(static_cast<std::uint64_t>(v));
    return true;
}

// "entity #5 attribute 516" and the like, for error texts.
String8 recordName(MsgHeader const& h);

}  // namespace NboAttrLog
}  // namespace Zel
