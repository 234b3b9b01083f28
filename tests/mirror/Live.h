// A live mirror to write records to by hand: a small source tree published
// through a PcieInventory::Replica and delivered, so that the mirror holds a
// copy under the source's identifiers. Records written on the publisher's
// output reach the mirror's agents as the source's own records do; the tests
// then look at the mirror's JSON form and at its demultiplexer's counts.
//
//   mirror_test::Live live;
//   std::string const before = live.json();
//   live.send(live.id(live.msw()), 516, mirror_test::Payload().u8(7));  // no bool
//   EXPECT_EQ(live.deliver().rejected, 1u);
//   EXPECT_EQ(live.json(), before);
//
// The source tree (sourceTree()):
//   switches                     PcieSwitchDir
//     sw0 (0x50, slot 1)         managed, strings, pins 4 and 9, bridges usp and
//                                dsp0, unused ports 3 and 5, and nt0 (window 1,
//                                bar 2: commands 1 and 2, virtual side, its
//                                pciComponent dsp0) and nt1 (window 0, bar 0)
//     sw1 (0x51, slot 2)
//   bridges                      StandalonePciBridgeDir: b0 (slot 7), b1 (slot 8)
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "replication/Agents.h"
#include "runtime/attrlog/Decoder.h"
#include "tools/Replica.h"

namespace mirror_test {

using Bytes = std::vector<std::uint8_t>;
using Zel::AttributeId;
using Zel::EntityId;
using Zel::Ptr;
using Zel::NboAttrLog::kOpAttribute;
using Zel::NboAttrLog::kOpInstantiate;
using Zel::NboAttrLog::kOpResendRequest;
using Zel::NboAttrLog::kOpTransaction;

// Attribute identifiers the tests write.
namespace attr {
// The identifiers the attribute lists give, under short names for the records
// the tests write.
using Inventory::NonTransparentDevice;
using Inventory::PcieSwitch;
using Inventory::PcieSwitchDir;
inline constexpr AttributeId nondestructing = Zel::Entity::kIsNondestructingAttr;
inline constexpr AttributeId syncMode = Zel::NboAttrLog::kAttrSyncMode;
inline constexpr AttributeId wrapper = Zel::NboAttrLog::kAttrExtensionWrapper;
// Also the standalone bridges' collection: both directories number theirs 258.
inline constexpr AttributeId pcieSwitch = PcieSwitchDir::kPcieSwitchAttr;
inline constexpr AttributeId description = PcieSwitch::kDescriptionAttr;
inline constexpr AttributeId requirement = PcieSwitch::kRequirementAttr;
inline constexpr AttributeId uNum = PcieSwitch::kUNumAttr;
inline constexpr AttributeId upstreamBus = PcieSwitch::kUpstreamBusAttr;
inline constexpr AttributeId busTimeout = PcieSwitch::kBusTimeoutAttr;
inline constexpr AttributeId pin = PcieSwitch::kPinAttr;
inline constexpr AttributeId bridge = PcieSwitch::kBridgeAttr;
inline constexpr AttributeId managed = PcieSwitch::kManagedAttr;
inline constexpr AttributeId biosConfig = PcieSwitch::kBiosConfigAttr;
inline constexpr AttributeId upstreamBridge = PcieSwitch::kUpstreamBridgeAttr;
inline constexpr AttributeId slotId = PcieSwitch::kSlotIdAttr;
inline constexpr AttributeId slotKind = PcieSwitch::kSlotKindAttr;
inline constexpr AttributeId nonTransparentDevice = PcieSwitch::kNonTransparentDeviceAttr;
inline constexpr AttributeId unusedPort = PcieSwitch::kUnusedPortAttr;
inline constexpr AttributeId window = NonTransparentDevice::kWindowAttr;
inline constexpr AttributeId bar = NonTransparentDevice::kBarAttr;
inline constexpr AttributeId pciComponent = NonTransparentDevice::kPciComponentAttr;
inline constexpr AttributeId pciDevice = NonTransparentDevice::kPciDeviceAttr;
inline constexpr AttributeId commandSequence = NonTransparentDevice::kCommandSequenceAttr;
inline constexpr AttributeId type = NonTransparentDevice::kTypeAttr;
static_assert(pcieSwitch == Inventory::StandalonePciBridgeDir::kStandalonePciBridgeAttr);
}  // namespace attr

// A payload written item by item in the wire encodings, so that a test can cut
// it anywhere or spoil one item.
class Payload {
public:
    Payload& u8(std::uint8_t v);
    Payload& u16(std::uint16_t v);
    Payload& u32(std::uint32_t v);
    Payload& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    Payload& u64(std::uint64_t v);
    Payload& boolean(bool v) { return u8(v ? 1 : 0); }
    Payload& varint(std::uint64_t v);
    // A whole string: its length and its bytes.
    Payload& str(std::string_view s);
    // One piece of a string of `total` bytes, starting at `offset`.
    Payload& piece(std::size_t total, std::size_t offset, std::string_view bytes);
    // A whole string as one piece.
    Payload& piece(std::string_view s) { return piece(s.size(), 0, s); }
    Payload& id(EntityId e) { return u64(e.value()); }
    // An orphan record's section token and number, and a type name in it.
    Payload& section(std::uint8_t n) { return u8(2).u8(n); }
    Payload& typeName(std::string_view name);
    Payload& bytes(Bytes const& b);
    Payload& command(std::uint32_t id, std::uint32_t address, std::uint32_t value,
                     std::uint32_t delay) {
        return u32(id).u32(address).u32(value).u32(delay);
    }

    Bytes const& bytes() const noexcept { return b_; }
    std::size_t size() const noexcept { return b_.size(); }
    // The first n bytes.
    Bytes first(std::size_t n) const { return Bytes(b_.begin(), b_.begin() + n); }

private:
    Bytes b_;
};

// Builds the source tree above.
struct SourceTree {
    SourceTree();
    Ptr<Inventory::PcieSwitchDir> dir;
    Ptr<Inventory::StandalonePciBridgeDir> bridges;
    Ptr<Inventory::PcieSwitch> sw0;
    Ptr<Inventory::NonTransparentDevice> nt0;
};

class Live {
public:
    // What the mirror's demultiplexer counted for the records delivered.
    struct Outcome {
        std::uint64_t dispatched = 0;
        std::uint64_t rejected = 0;
        std::uint64_t ignored = 0;
        std::uint64_t unknownEnums = 0;
        std::string lastError;
    };

    explicit Live(PcieInventory::Replica::Options options = {});
    // A root a test made nondestructing would never go: the mark is let go
    // of first.
    ~Live();

    SourceTree source;
    PcieInventory::Replica r;

    // The mirror's copies.
    Inventory::PcieSwitchDir& mdir() const;
    Inventory::StandalonePciBridgeDir& mbridges() const;
    Inventory::PcieSwitch& msw(char const* name = "sw0") const;
    Inventory::NonTransparentDevice& mnt() const;  // sw0's nt0
    // The identifier of an entity of either side on the connection; the same
    // for the source's entity and its copy in the mirror.
    EntityId id(Zel::Entity const& e) const;
    // The mirror's agent of one of its entities.
    Ptr<Zel::Entity::ZelNboAttrLogSa> agent(Zel::Entity const& e) const;

    // A record to the mirror, written on the publisher's output. Sized
    // records carry the payload's length in their header.
    // An instantiating record's payload (or an extension wrapper's of one) is
    // written with the child's identifier in its last eight bytes; send puts
    // it as the wire has it. sendAsIs sends the bytes as they are.
    void send(EntityId entity, AttributeId a, Bytes const& payload,
              std::uint32_t opcode = kOpAttribute, bool sized = false);
    void sendAsIs(EntityId entity, AttributeId a, Bytes const& payload,
                  std::uint32_t opcode = kOpAttribute, bool sized = false);
    // The payload as send puts it.
    Bytes wireForm(EntityId entity, AttributeId a, Bytes const& payload,
                   std::uint32_t opcode) const;
    void send(EntityId entity, AttributeId a, Payload const& p, std::uint32_t opcode = kOpAttribute,
              bool sized = false) {
        send(entity, a, p.bytes(), opcode, sized);
    }
    void marker(EntityId entity, AttributeId a, Zel::StreamAdapter::AttrTransactionType type);
    // Hands the mirror what was written; the counts of the records it took.
    Outcome deliver();
    // What the mirror wrote back since the last call, decoded; the bytes are
    // taken off the connection so that the publisher never reads them.
    std::vector<Zel::NboAttrLog::DecodedRecord> answers();

    std::string json() const { return r.mirrorJson(); }
};

// One collection of the tree, as the tests address it in the mirror: its
// owner, its keys in the collection's order (as text), and the records that
// add (or re-send) and remove one key as the source writes them.
struct Collection {
    char const* name;
    AttributeId attr;
    bool children;
    std::function<Zel::Entity&(Live&)> owner;
    std::function<std::vector<std::string>(Live&)> keys;
    // The add record of the mirror's element at key, with its current
    // arguments (and identifier) or value.
    std::function<Payload(Live&, std::string const& key)> resend;
    std::function<Payload(std::string const& key)> removal;
    std::uint32_t addOpcode() const { return children ? kOpInstantiate : kOpAttribute; }
};
// The seven collections of the tree, each with two elements.
std::vector<Collection> const& collections();
Collection const& collection(std::string_view name);

}  // namespace mirror_test
