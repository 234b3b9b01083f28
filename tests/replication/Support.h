// Fixtures of the replication tests: a publisher over an in-memory connection,
// expected records written byte by byte as the wire format spells them, and a
// small inventory bound to the publisher's output.
//
//   Publisher pub;                         // side a: the output and its demultiplexer
//   Tree t(pub);                           // dir/sw with a pin, a bridge, a device; synced
//   pub.clear();
//   t.sw->managedIs(true);
//   EXPECT_EQ(pub.records(), (Recs{sized(t.id(t.sw), 516, P().boolean(true))}));
//
// Expected payloads are built from the item encodings (network byte order,
// varint lengths), not with the output's writers, so that a wrong writer shows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "model/PcieSwitchDir.h"
#include "model/StandalonePciBridgeDir.h"
#include "replication/Agents.h"
#include "runtime/attrlog/Decoder.h"
#include "runtime/attrlog/Memory.h"

namespace replication_test {

using Bytes = std::vector<std::uint8_t>;
using Zel::AttributeId;
using Zel::EntityId;
using Zel::Ptr;
using Zel::StreamAdapter;
using Sa = Zel::Entity::ZelNboAttrLogSa;
using Hardware::SmbusDeviceId;
using Inventory::GpioPin;
using Inventory::GpioPinId;

constexpr std::uint32_t kNotify = StreamAdapter::kNotifyFlag;
constexpr std::uint32_t kDirect = StreamAdapter::kDirectSendFlag;
constexpr std::uint32_t kDefer = StreamAdapter::kDeferFlag;
constexpr AttributeId kNothingPending = Zel::NboAttrLog::FlowOut::kNothingPending;

// ---- payloads as the wire format spells them

inline void varintTo(Bytes& b, std::uint64_t v) {
    if (v < (1u << 6)) {
        b.push_back(static_cast<std::uint8_t>(v));
    } else if (v < (1u << 14)) {
        b.push_back(static_cast<std::uint8_t>(0x40 | v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    } else if (v < (1u << 30)) {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<std::uint8_t>((s == 24 ? 0x80 : 0) | (v >> s & 0xff)));
    } else {
        for (int s = 56; s >= 0; s -= 8)
            b.push_back(static_cast<std::uint8_t>((s == 56 ? 0xc0 : 0) | (v >> s & 0xff)));
    }
}

struct P {
    Bytes b;
    P& u8(std::uint8_t v) {
        b.push_back(v);
        return *this;
    }
    P& boolean(bool v) { return u8(v ? 1 : 0); }
    P& u16(std::uint16_t v) { return be(v, 2); }
    P& u32(std::uint32_t v) { return be(v, 4); }
    P& i32(std::int32_t v) { return be(static_cast<std::uint32_t>(v), 4); }
    P& u64(std::uint64_t v) { return be(v, 8); }
    P& eid(EntityId e) { return u64(e.value()); }
    P& varint(std::uint64_t v) {
        varintTo(b, v);
        return *this;
    }
    // A child's identifier in its instantiating record: ZigZag of its
    // difference from the parent's, as a varint.
    P& child(EntityId parent, EntityId c) {
        std::int64_t const d =
            static_cast<std::int64_t>(c.value()) - static_cast<std::int64_t>(parent.value());
        return varint((static_cast<std::uint64_t>(d) << 1) ^ static_cast<std::uint64_t>(d >> 63));
    }
    // The key of a state item: the attribute's distance from the item before
    // (from 0), and the item's kind.
    P& item(int delta, Zel::NboAttrLog::StateItemKind kind) {
        return varint(static_cast<std::uint64_t>(delta) << 3 | static_cast<std::uint8_t>(kind));
    }
    P& str(std::string const& s) {
        varintTo(b, s.size());
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // A string piece: the string's total length, the piece's offset, its bytes.
    P& piece(std::size_t total, std::size_t offset, std::string const& bytes) {
        varintTo(b, total);
        varintTo(b, offset);
        varintTo(b, bytes.size());
        b.insert(b.end(), bytes.begin(), bytes.end());
        return *this;
    }
    P& whole(std::string const& s) { return piece(s.size(), 0, s); }
    P& section(std::uint8_t n) { return u8(2).u8(n); }
    P& type(std::string const& name) {
        u16(static_cast<std::uint16_t>(name.size()));
        b.insert(b.end(), name.begin(), name.end());
        return *this;
    }
    P& command(std::uint32_t id, std::uint32_t address, std::uint32_t value, std::uint32_t delay) {
        return u32(id).u32(address).u32(value).u32(delay);
    }

private:
    P& be(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
};

// ---- records

// A record as it was decoded: its header and its payload's bytes.
struct Rec {
    EntityId entity;
    AttributeId attr = 0;
    bool unsized = true;
    std::uint32_t size = 0;
    std::uint32_t opcode = 0;
    Bytes payload;
    friend bool operator==(Rec const&, Rec const&) = default;
};
using Recs = std::vector<Rec>;

inline std::string hexOf(Bytes const& b) {
    static char const digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t c : b) {
        if (!s.empty())
            s += ' ';
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

inline void PrintTo(Rec const& r, std::ostream* os) {
    *os << "{#" << r.entity.value() << " " << r.attr
        << (r.unsized ? std::string(" unsized") : " sized " + std::to_string(r.size));
    if (r.opcode)
        *os << " op " << r.opcode;
    *os << ": " << hexOf(r.payload) << "}";
}

inline Rec sized(EntityId e, AttributeId attr, P const& p) {
    return {e, attr, false, static_cast<std::uint32_t>(p.b.size()), 0, p.b};
}
inline Rec unsized(EntityId e, AttributeId attr, P const& p) {
    return {e, attr, true, 0, 0, p.b};
}
// An instantiating record: the child's arguments, its identifier, then its
// state: the mark that it follows apart, or (given) its count of items plus
// one and the items.
inline Rec inst(EntityId parent, AttributeId attr, P const& args, EntityId child,
                std::optional<std::pair<int, P>> const& state = std::nullopt) {
    P p = args;
    p.child(parent, child);
    p.varint(state ? static_cast<std::uint64_t>(state->first) + 1
                   : Zel::NboAttrLog::kChildStateApart);
    if (state)
        p.b.insert(p.b.end(), state->second.b.begin(), state->second.b.end());
    return {parent, attr, true, 0, Zel::NboAttrLog::kOpInstantiate, p.b};
}
// An entity's state record.
inline Rec state(EntityId e, P const& items) {
    return {e, Zel::NboAttrLog::kAttrEntityState, true, 0, 0, items.b};
}
// A transaction marker as the agents write it: the type, the argument 0 left out.
inline Rec marker(EntityId e, AttributeId attr, StreamAdapter::AttrTransactionType type) {
    return {e, attr, true, 0, Zel::NboAttrLog::kOpTransaction, P().u8(type).b};
}
inline Rec begin(EntityId e, AttributeId attr) {
    return marker(e, attr, StreamAdapter::attrTransactionBegin);
}
inline Rec end(EntityId e, AttributeId attr) {
    return marker(e, attr, StreamAdapter::attrTransactionEnd);
}
inline Rec abort(EntityId e, AttributeId attr) {
    return marker(e, attr, StreamAdapter::attrTransactionAbort);
}

// The frame a record takes on the wire: length, flags, entity, attribute,
// size and opcode when present, the two tokens and the payload.
inline std::size_t frameSize(Rec const& r) {
    Bytes body{0};
    varintTo(body, r.entity.value());
    varintTo(body, static_cast<std::uint32_t>(r.attr < 0 ? -r.attr : r.attr));
    if (!r.unsized)
        varintTo(body, r.size);
    if (r.opcode)
        varintTo(body, r.opcode);
    std::size_t const n = body.size() + 2 + r.payload.size();
    Bytes length;
    varintTo(length, n);
    return length.size() + n;
}

// Every well-formed record of a log but the handshake; a malformed one fails
// the test.
inline Recs decode(std::span<std::uint8_t const> bytes) {
    Zel::NboAttrLog::DecodedLog const log = Zel::NboAttrLog::decodeRecords(bytes);
    EXPECT_TRUE(log.stop.empty()) << log.stop.str();
    Recs out;
    for (auto const& d : log.records) {
        EXPECT_TRUE(d.error.empty()) << d.error.str();
        auto const& h = d.header;
        if (h.entityId == EntityId::connection() && h.attrId == Zel::NboAttrLog::kAttrHandshake)
            continue;
        auto const pl = d.payload();
        out.push_back(
            {h.entityId, h.attrId, h.unsized, h.size, h.opcode, Bytes(pl.begin(), pl.end())});
    }
    return out;
}

// ---- the publisher

// Side a of an in-memory pair with its demultiplexer; side b only receives
// bytes, which the tests read as records.
struct Publisher {
    Zel::MemoryConnection::Pair pair;
    Ptr<Zel::NboAttrLog::Demuxer> demuxer;

    explicit Publisher(std::uint64_t capacity = Zel::Connection::Out::kUnbounded,
                       Zel::NboAttrLog::Settings const& settings = {})
        : pair(Zel::MemoryConnection::pairIs(Zel::Connection::Out::kUnbounded, settings)),
          demuxer(new Zel::NboAttrLog::Demuxer(pair.a.out, "publisher", 0)) {
        clear();  // the handshake
        pair.ab->capacityIs(capacity);
    }
    Ptr<Zel::NboAttrLog::Out> out() const { return pair.a.out; }
    // What the pipe holds now, decoded; nothing is taken.
    Recs records() const { return decode(pair.ab->bytes()); }
    std::size_t used() const { return pair.ab->used(); }
    // The reader takes every byte; the output's gain of room runs what waits.
    void clear() { pair.ab->clear(); }
    // Takes the records written so far and lets the flushes run until nothing
    // more comes, on an output of unbounded capacity.
    Recs drainAll() {
        Recs all;
        pair.ab->capacityIs(Zel::Connection::Out::kUnbounded);
        for (int i = 0; i < 100; ++i) {
            demuxer->flowOutsRun();
            if (pair.ab->used() == 0 && demuxer->flowOutsScheduled() == 0)
                return all;
            Recs r = records();
            all.insert(all.end(), r.begin(), r.end());
            clear();
        }
        ADD_FAILURE() << "the flushes do not come to an end";
        return all;
    }
    void capacityIs(std::uint64_t c) { pair.ab->capacityIs(c); }
    // Room for exactly `bytes` more before the output reports no room: the
    // free space left is one byte short of an ordinary record's.
    void roomFor(std::size_t bytes) {
        pair.ab->capacityIs(used() + bytes + Zel::Connection::Out::kSufficientBuffer - 1);
    }
};

// Binds a root entity to the publisher and announces it (orphan record, then
// a flow-out from 0 sends its state and its children).
inline Ptr<Sa> announce(Publisher& pub, Zel::Entity& root, std::uint32_t flags = kNotify) {
    Ptr<Sa> sa = root.zelNboAttrLogSaIs(flags, 0, pub.out(), nullptr);
    sa->doSerializeOrphan();
    return sa;
}

// The entity's agent on the publisher's output, as its agent class.
template <class E>
Ptr<typename E::ZelNboAttrLogSa> agentOf(Publisher const& pub, E const& e) {
    Ptr<Sa> sa = e.zelNboAttrLogSa(Ptr<Zel::NboAttrLog::Out const>(pub.out()));
    return Ptr<typename E::ZelNboAttrLogSa>(dynamic_cast<typename E::ZelNboAttrLogSa*>(sa.ptr()));
}

// ---- a small inventory

// A directory with one switch (a pin, a bridge, a device with one command, an
// unused port), a standalone-bridge directory with one bridge, and the roots
// that references point at; everything announced and sent.
struct Tree {
    Publisher& pub;
    Ptr<Inventory::PciComponent> pcomp = new Inventory::PciComponent("pcomp");
    Ptr<Inventory::PciDevice> pdev = new Inventory::PciDevice("pdev");
    Ptr<Inventory::Smbus::Bus> bus = new Inventory::Smbus::Bus("bus");
    Ptr<Inventory::PcieSwitchDir> dir = Inventory::pcieSwitchDirFactory("dir");
    Ptr<Inventory::StandalonePciBridgeDir> sdir = Inventory::standalonePciBridgeDirFactory("sdir");
    Ptr<Inventory::PcieSwitch> sw;
    Ptr<Inventory::GpioPin> pin;
    Ptr<Inventory::PciBridge> bridge;
    Ptr<Inventory::NonTransparentDevice> nt;
    Ptr<Inventory::StandalonePciBridge> sbridge;

    explicit Tree(Publisher& p, std::uint32_t flags = kNotify) : pub(p) {
        sw = dir->pcieSwitchIs("sw", SmbusDeviceId(0x40), 7).ptr();
        pin = sw->pinIs("P1", GpioPinId(1), 1, GpioPin::ActiveType::activeLow,
                        GpioPin::Direction::output)
                  .ptr();
        bridge = sw->bridgeIs("usp").ptr();
        nt = sw->nonTransparentDeviceIs("nt", 1, 2).ptr();
        nt->commandSequenceIs(Inventory::NonTransparentCommand(1, 0x10, 0x20, 4));
        sw->unusedPortIs(3, 7);
        sbridge = sdir->standalonePciBridgeIs("sb", 11).ptr();
        for (Zel::Entity* root :
             {static_cast<Zel::Entity*>(pcomp.ptr()), static_cast<Zel::Entity*>(pdev.ptr()),
              static_cast<Zel::Entity*>(bus.ptr()), static_cast<Zel::Entity*>(dir.ptr()),
              static_cast<Zel::Entity*>(sdir.ptr())})
            announce(pub, *root, flags);
        pub.drainAll();
    }
    // A nondestructing entity is never freed: the tree lets its own go.
    ~Tree() {
        for (Zel::Entity* e : std::initializer_list<Zel::Entity*>{
                 pcomp.ptr(), pdev.ptr(), bus.ptr(), dir.ptr(), sdir.ptr(), sw.ptr(), pin.ptr(),
                 bridge.ptr(), nt.ptr(), sbridge.ptr()})
            e->isNondestructingIs(false);
    }
    // The entity's identifier on the publisher's output.
    EntityId id(Zel::Entity const& e) const {
        Ptr<Sa> sa = e.zelNboAttrLogSa(Ptr<Zel::NboAttrLog::Out const>(pub.out()));
        EXPECT_TRUE(sa) << e.fullName().str() << " has no agent";
        return sa ? sa->entityId() : EntityId();
    }
    template <class E>
    EntityId id(Ptr<E> const& e) const {
        return id(*e);
    }
};

}  // namespace replication_test
