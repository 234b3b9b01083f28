/*
 * Writes records by hand into a live mirror and reports what the mirror did with them. Live's
 * constructor publishes the source tree and pumps until both sides show the same JSON. After that,
 * Payload builds the bytes, send or sendAsIs puts a record on the publisher's output, deliver runs
 * the mirror's input and returns the change in its counters, and answers takes what the mirror
 * wrote back. The collection table at the end reads the mirror at the time of each call, so its
 * records carry current arguments and identifiers.
 */
#include "mirror/Live.h"

namespace mirror_test {

using Hardware::SmbusDeviceId;
using Inventory::GpioPinId;
using Inventory::NonTransparentCommand;
using AT = Inventory::GpioPin::ActiveType;
using Dir = Inventory::GpioPin::Direction;
using Token = Zel::Connection::Out::TransactToken;

// ---- Payload

Payload& Payload::u8(std::uint8_t v) {
    b_.push_back(v);
    return *this;
}

// Most significant byte first: 0x1234 is written as 12 34. The wider integers split into halves
// and end up here, so they keep the same order.
Payload& Payload::u16(std::uint16_t v) {
    return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v));
}

Payload& Payload::u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v));
}

Payload& Payload::u64(std::uint64_t v) {
    return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v));
}

Payload& Payload::varint(std::uint64_t v) {
    std::uint8_t buf[8];
    std::uint8_t* end = Zel::NboAttrLog::varintPut(buf, v);
    b_.insert(b_.end(), buf, end);
    return *this;
}

// The length is a varint counting bytes, so "s0" becomes 2, 's', '0'.
Payload& Payload::str(std::string_view s) {
    varint(s.size());
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
}

// The three numbers are written as given and not checked against each other, so a test can
// describe a piece that overruns its total, such as total 4, offset 3 and two bytes.
Payload& Payload::piece(std::size_t total, std::size_t offset, std::string_view bytes) {
    varint(total).varint(offset).varint(bytes.size());
    b_.insert(b_.end(), bytes.begin(), bytes.end());
    return *this;
}

// Unlike str, the length is a fixed 16 bits. The cast drops higher bits, so a name must be shorter
// than 65536 bytes.
Payload& Payload::typeName(std::string_view name) {
    u16(static_cast<std::uint16_t>(name.size()));
    b_.insert(b_.end(), name.begin(), name.end());
    return *this;
}

Payload& Payload::bytes(Bytes const& b) {
    b_.insert(b_.end(), b.begin(), b.end());
    return *this;
}

// ---- The source tree

SourceTree::SourceTree() {
    dir = Inventory::pcieSwitchDirFactory("switches");
    sw0 = dir->pcieSwitchIs("sw0", SmbusDeviceId(0x50), 1);
    sw0->managedIs(true);
    sw0->slotKindIs("x16");
    sw0->upstreamBridgeIs("rp0");
    sw0->descriptionIs("upstream switch");
    sw0->requirementIs(Inventory::Requirement::required);
    sw0->pinIs("PERST#", GpioPinId(4), 1, AT::activeLow, Dir::output);
    sw0->pinIs("ALERT#", GpioPinId(9), 1, AT::activeLow, Dir::input);
    sw0->bridgeIs("usp");
    sw0->bridgeIs("dsp0")->secondaryBusIs(3);
    // The second argument is the value kept under the port number; port 5 is an element even
    // though its value is 0.
    sw0->unusedPortIs(3, 1);
    sw0->unusedPortIs(5, 0);
    nt0 = sw0->nonTransparentDeviceIs("nt0", 1, 2);
    nt0->commandSequenceIs(NonTransparentCommand(1, 0x1000, 0xdead, 10));
    nt0->commandSequenceIs(NonTransparentCommand(2, 0x1004, 0xbeef, 0));
    nt0->typeIs(Inventory::NonTransparentDeviceType::virtualSide);
    // The bridge is looked up by name, so dsp0 must have been made before this line.
    nt0->pciComponentIs(sw0->bridge("dsp0"));
    sw0->nonTransparentDeviceIs("nt1", 0, 0);
    dir->pcieSwitchIs("sw1", SmbusDeviceId(0x51), 2);
    bridges = Inventory::standalonePciBridgeDirFactory("bridges");
    bridges->standalonePciBridgeIs("b0", 7);
    bridges->standalonePciBridgeIs("b1", 8);
}

// ---- Live

Live::Live(PcieInventory::Replica::Options options) : r(options) {
    // The order of these two calls matters: mdir expects the switches at root 0 and mbridges
    // expects the bridges at root 1.
    r.publish(source.dir);
    r.publish(source.bridges);
    bool const quiet = r.pump();
    // EXPECT because gtest's ASSERT macros cannot be used in a constructor. A failure here is
    // recorded, but the test body still runs.
    EXPECT_TRUE(quiet);
    EXPECT_EQ(r.mirrorJson(), r.sourceJson());
    EXPECT_TRUE(r.mirrorErrors().empty());
}

Live::~Live() {
    // The destructor body runs before the members are destroyed, so r can still reach its roots
    // here.
    for (auto const& root : r.mirrorRoots())
        root->isNondestructingIs(false);
}

Inventory::PcieSwitchDir& Live::mdir() const {
    auto* d = dynamic_cast<Inventory::PcieSwitchDir*>(r.mirrorRoots().at(0).ptr());
    if (!d)
        throw std::logic_error("the mirror has no switch directory");
    return *d;
}

Inventory::StandalonePciBridgeDir& Live::mbridges() const {
    auto* d = dynamic_cast<Inventory::StandalonePciBridgeDir*>(r.mirrorRoots().at(1).ptr());
    if (!d)
        throw std::logic_error("the mirror has no bridge directory");
    return *d;
}

Inventory::PcieSwitch& Live::msw(char const* name) const {
    // The local pointer's hold ends on return, so the reference is good only while the mirror's
    // tree keeps the switch. Look it up again after delivering a record that may remove it.
    auto sw = mdir().pcieSwitch(name);
    if (!sw)
        throw std::logic_error(std::string("the mirror has no switch ") + name);
    return *sw;
}

Inventory::NonTransparentDevice& Live::mnt() const {
    auto nt = msw().nonTransparentDevice("nt0");
    if (!nt)
        throw std::logic_error("the mirror has no nt0");
    return *nt;
}

Ptr<Zel::Entity::ZelNboAttrLogSa> Live::agent(Zel::Entity const& e) const {
    // An agent belongs to one output, and b is the mirror's end. A source entity therefore yields
    // null here, which id relies on.
    return e.zelNboAttrLogSa(Ptr<Zel::NboAttrLog::Out const>(r.connection().b.out));
}

EntityId Live::id(Zel::Entity const& e) const {
    // The mirror's end is tried first, then the publisher's. An entity with an agent on neither
    // gives a default EntityId rather than a failure.
    if (auto sa = agent(e))
        return sa->entityId();
    if (auto sa = e.zelNboAttrLogSa(Ptr<Zel::NboAttrLog::Out const>(r.connection().a.out)))
        return sa->entityId();
    return EntityId();
}

void Live::send(EntityId entity, AttributeId a, Bytes const& written, std::uint32_t opcode,
                bool sized) {
    // A sized record's length is taken in sendAsIs from the converted payload, not from the bytes
    // the test wrote.
    sendAsIs(entity, a, wireForm(entity, a, written, opcode), opcode, sized);
}

Bytes Live::wireForm(EntityId entity, AttributeId a, Bytes const& written,
                     std::uint32_t opcode) const {
    Bytes payload = written;
    // A payload under eight bytes goes through untouched, so a test may cut one that short. A
    // longer one always loses its last eight bytes to the conversion, whatever they hold; use
    // sendAsIs to send a damaged identifier.
    if ((opcode == kOpInstantiate || a == attr::wrapper) && payload.size() >= 8) {
        // The child's identifier as the tests write it (eight bytes at the
        // end) goes as the wire has it: its difference from the parent's,
        // then the byte 0 (the child's state follows apart).
        std::uint64_t child = 0;
        // Reverses Payload::id: trailing bytes 00 00 00 00 00 00 01 02 give 0x102.
        for (std::size_t k = payload.size() - 8; k < payload.size(); ++k)
            child = child << 8 | payload[k];
        payload.resize(payload.size() - 8);
        Payload tail;
        // The difference is taken from entity, so the record must be addressed to the child's
        // parent. The switch record for sw0 is 4 + 1 + 4 + 8 = 17 bytes as written; nine stay,
        // followed by the varint and the 0.
        tail.varint(Zel::NboAttrLog::childIdDelta(entity, EntityId::ofValue(child))).u8(0);
        payload.insert(payload.end(), tail.bytes().begin(), tail.bytes().end());
    }
    return payload;
}

void Live::sendAsIs(EntityId entity, AttributeId a, Bytes const& payload, std::uint32_t opcode,
                    bool sized) {
    Zel::NboAttrLog::Out& out = *r.connection().a.out;
    // The header goes first, then the payload between its two tokens. An unsized record has length
    // 0 in its header, whatever the payload holds.
    out.nextHeaderIs(Zel::NboAttrLog::MsgHeader(
        entity, a, !sized, sized ? static_cast<std::uint32_t>(payload.size()) : 0, opcode, false));
    out << Token::payloadStart;
    out.bytesPut(payload);
    out << Token::payloadEnd;
}

void Live::marker(EntityId entity, AttributeId a, Zel::StreamAdapter::AttrTransactionType type) {
    // Five bytes, which is below the eight wireForm looks for, so a marker goes out as written
    // even for attr::wrapper.
    send(entity, a, Payload().u8(type).u32(0), kOpTransaction, true);
}

Live::Outcome Live::deliver() {
    Zel::NboAttrLog::Demuxer& d = r.mirror();
    // The counters already include the constructor's delivery, so only differences are returned.
    // lastError is the text as it stands after the run and may be older than this call; check
    // rejected first.
    Outcome const before{d.recordsDispatched(), d.recordsRejected(), d.recordsIgnored(),
                         d.unknownEnums(), ""};
    d.inputRun();
    return Outcome{d.recordsDispatched() - before.dispatched, d.recordsRejected() - before.rejected,
                   d.recordsIgnored() - before.ignored, d.unknownEnums() - before.unknownEnums,
                   d.lastError().str()};
}

std::vector<Zel::NboAttrLog::DecodedRecord> Live::answers() {
    // Output the mirror still holds has to be moved to the connection before its bytes are
    // decoded.
    r.mirror().flowOutsRun();
    auto log = Zel::NboAttrLog::decodeRecords(r.connection().ba->bytes());
    r.connection().ba->clear();
    // A member of a local is not moved by a plain return, hence the explicit move.
    return std::move(log.records);
}

}  // namespace mirror_test

namespace mirror_test {

namespace {

// Returns a copy of the keys in the map's order, so a test can remove elements while walking the
// list.
template <class Map, class KeyText>
std::vector<std::string> keysOf(Map const& map, KeyText text) {
    std::vector<std::string> keys;
    for (typename Map::IteratorConst it(&map); it; it.advance())
        keys.push_back(text(it.key()));
    return keys;
}

std::string nameText(Zel::Name const& n) {
    return n.str();
}
template <class N>
std::string numberText(N n) {
    // to_string promotes a std::uint8_t to int, so port 3 becomes "3" and not a control character.
    return std::to_string(n);
}
std::uint8_t u8Of(std::string const& k) {
    // Only the low eight bits are kept, so "300" would become 44; text that is not a number makes
    // stoul throw.
    return static_cast<std::uint8_t>(std::stoul(k));
}

}  // namespace

std::vector<Collection> const& collections() {
    // Built once and kept, so references into it stay valid; the functions capture nothing and
    // work on whichever Live they are given. Rows marked true hold child entities, and their add
    // record ends in the child's identifier, as send expects. Rows marked false hold plain values.
    static std::vector<Collection> const all = {
        {"pcieSwitch", attr::pcieSwitch, true, [](Live& l) -> Zel::Entity& { return l.mdir(); },
         [](Live& l) { return keysOf(l.mdir().pcieSwitchMap(), nameText); },
         [](Live& l, std::string const& k) {
             auto const& sw = l.msw(k.c_str());
             return Payload().str(k).u8(sw.deviceId().value()).u32(sw.slotId()).id(l.id(sw));
         },
         [](std::string const& k) { return Payload().str(k); }},
        {"standalonePciBridge", attr::pcieSwitch, true,
         [](Live& l) -> Zel::Entity& { return l.mbridges(); },
         [](Live& l) { return keysOf(l.mbridges().standalonePciBridgeMap(), nameText); },
         [](Live& l, std::string const& k) {
             // k must be a key the mirror holds now, as keys returns it.
             auto b = l.mbridges().standalonePciBridge(k);
             return Payload().str(k).u32(b->slotId()).id(l.id(*b));
         },
         [](std::string const& k) { return Payload().str(k); }},
        {"pin", attr::pin, true, [](Live& l) -> Zel::Entity& { return l.msw(); },
         [](Live& l) {
             return keysOf(l.msw().pinMap(),
                           [](Inventory::GpioPinId id) { return std::to_string(id.value()); });
         },
         [](Live& l, std::string const& k) {
             // The add record starts with the pin's name although the collection is keyed by
             // number; the removal carries the number alone.
             auto p = l.msw().pin(Inventory::GpioPinId(u8Of(k)));
             return Payload()
                 .str(p->pinName().str())
                 .u8(u8Of(k))
                 .u8(p->count())
                 .u32(static_cast<std::uint32_t>(p->activeType()))
                 .u32(static_cast<std::uint32_t>(p->direction()))
                 .id(l.id(*p));
         },
         [](std::string const& k) { return Payload().u8(u8Of(k)); }},
        {"bridge", attr::bridge, true, [](Live& l) -> Zel::Entity& { return l.msw(); },
         [](Live& l) { return keysOf(l.msw().bridgeMap(), nameText); },
         [](Live& l, std::string const& k) {
             return Payload().str(k).id(l.id(*l.msw().bridge(k)));
         },
         [](std::string const& k) { return Payload().str(k); }},
        {"nonTransparentDevice", attr::nonTransparentDevice, true,
         [](Live& l) -> Zel::Entity& { return l.msw(); },
         [](Live& l) { return keysOf(l.msw().nonTransparentDeviceMap(), nameText); },
         [](Live& l, std::string const& k) {
             // For nt0 this gives 3, 'n', 't', '0', then 1 and 2, then the identifier.
             auto nt = l.msw().nonTransparentDevice(k);
             return Payload().str(k).u8(nt->window()).u8(nt->bar()).id(l.id(*nt));
         },
         [](std::string const& k) { return Payload().str(k); }},
        {"unusedPort", attr::unusedPort, false, [](Live& l) -> Zel::Entity& { return l.msw(); },
         [](Live& l) { return keysOf(l.msw().unusedPortMap(), numberText<std::uint8_t>); },
         [](Live& l, std::string const& k) {
             // Key and value, one byte each: port 3 gives 3, 1.
             return Payload().u8(u8Of(k)).u8(l.msw().unusedPort(u8Of(k)));
         },
         [](std::string const& k) { return Payload().u8(u8Of(k)); }},
        {"commandSequence", attr::commandSequence, false,
         [](Live& l) -> Zel::Entity& { return l.mnt(); },
         [](Live& l) { return keysOf(l.mnt().commandSequenceMap(), numberText<std::uint32_t>); },
         [](Live& l, std::string const& k) {
             // The whole command is the value, and its first field is the key. Its 16 bytes pass
             // wireForm unchanged, since the opcode is not kOpInstantiate.
             auto const c = l.mnt().commandSequence(static_cast<std::uint32_t>(std::stoul(k)));
             return Payload().command(c.id(), c.address(), c.regValue(), c.delay());
         },
         [](std::string const& k) {
             // This key takes four bytes, where an unused port's takes one.
             return Payload().u32(static_cast<std::uint32_t>(std::stoul(k)));
         }},
    };
    return all;
}

Collection const& collection(std::string_view name) {
    // A misspelled name throws, so a test cannot quietly run against no collection.
    for (auto const& c : collections()) {
        if (c.name == name)
            return c;
    }
    throw std::logic_error("no such collection");
}

}  // namespace mirror_test
