// The records every change writes, decoded: one case per kind of record and
// attribute, each a change on a synced tree whose agents send directly, with
// room in the output, and the records it must produce at once. (When the
// runtime decides instead, strings wait for the next flush: AgentTest.cpp,
// FlushTest.cpp.)
#include <algorithm>
#include <functional>

#include "Support.h"

namespace {

using namespace replication_test;
using Inventory::NonTransparentCommand;

// Pairs a change on the tree with a function that builds the records it must produce, and runs the
// pairs through one parameterized body. The expected function runs after the change, so it can
// look up identifiers of children the change has just created. Records are compared in sequence,
// header and payload; a removal carries the attribute's number negated and just the key. The State
// tests use a tree without direct send: they drain what setup and changes wrote, call doThis on
// the switch's agent for a full send, and examine what the next drain returns.
struct RecordCase {
    char const* name;
    std::function<void(Tree&)> change;
    std::function<Recs(Tree&)> expected;
};

void PrintTo(RecordCase const& c, std::ostream* os) {
    *os << c.name;
}

std::vector<RecordCase> const kCases = {
    {"managed", [](Tree& t) { t.sw->managedIs(true); },
     [](Tree& t) { return Recs{sized(t.id(t.sw), 516, P().boolean(true))}; }},
    {"biosConfig", [](Tree& t) { t.sw->biosConfigIs(true); },
     [](Tree& t) { return Recs{sized(t.id(t.sw), 517, P().boolean(true))}; }},
    {"slotKind", [](Tree& t) { t.sw->slotKindIs("x16"); },
     [](Tree& t) { return Recs{unsized(t.id(t.sw), 520, P().whole("x16"))}; }},
    {"emptyUpstreamBridge",
     [](Tree& t) {
         t.sw->upstreamBridgeIs("rp0");
         t.sw->upstreamBridgeIs("");
     },
     [](Tree& t) {
         // whole("rp0") is total 3, offset 0, count 3 and the text: 03 00 03 72 70 30. Clearing
         // still needs a record, three zero varints with no bytes, and it does not replace the
         // earlier one.
         return Recs{unsized(t.id(t.sw), 518, P().whole("rp0")),
                     unsized(t.id(t.sw), 518, P().piece(0, 0, ""))};
     }},
    {"type", [](Tree& t) { t.nt->typeIs(Inventory::NonTransparentDeviceType::linkSide); },
     [](Tree& t) { return Recs{unsized(t.id(t.nt), 263, P().i32(2))}; }},
    {"pciComponentAndNull",
     [](Tree& t) {
         t.nt->pciComponentIs(t.pcomp);
         t.nt->pciComponentIs(nullptr);
     },
     [](Tree& t) {
         // A reference travels as an eight-byte identifier, so null is eight zero bytes rather
         // than an absent payload.
         return Recs{unsized(t.id(t.nt), 260, P().eid(t.id(t.pcomp))),
                     unsized(t.id(t.nt), 260, P().u64(0))};
     }},
    {"pciDevice", [](Tree& t) { t.nt->pciDeviceIs(t.pdev); },
     [](Tree& t) { return Recs{unsized(t.id(t.nt), 261, P().eid(t.id(t.pdev)))}; }},
    {"isNondestructingOfEachKind",
     [](Tree& t) {
         t.dir->isNondestructingIs(true);
         t.sdir->isNondestructingIs(true);
         t.nt->isNondestructingIs(true);
         t.sw->isNondestructingIs(true);
         t.pin->isNondestructingIs(true);
     },
     [](Tree& t) {
         Recs r;
         for (Zel::Entity const* e : {static_cast<Zel::Entity const*>(t.dir.ptr()),
                                      static_cast<Zel::Entity const*>(t.sdir.ptr()),
                                      static_cast<Zel::Entity const*>(t.nt.ptr()),
                                      static_cast<Zel::Entity const*>(t.sw.ptr()),
                                      static_cast<Zel::Entity const*>(t.pin.ptr())})
             r.push_back(sized(t.id(*e), 6, P().boolean(true)));
         return r;
     }},
    {"inheritedByTheSwitch",
     [](Tree& t) {
         t.sw->descriptionIs("top");
         t.sw->requirementIs(Inventory::Requirement::required);
         t.sw->uNumIs(0x1234);
         t.sw->upstreamBusIs(t.bus);
         t.sw->addrSizeIs(Hardware::SmbusAddrSize::fourBytes);
         t.sw->writeNoStopReadCurrentIs(true);
         t.sw->busTimeoutIs(Hardware::SmbusTimeout::timeout1000ms);
     },
     [](Tree& t) {
         // Enumerators go as four-byte integers with no size in the header, while the 16-bit
         // number and the bool are sized: 0x1234 has size 2 and bytes 12 34, required is 00 00 00
         // 02.
         EntityId const s = t.id(t.sw);
         return Recs{unsized(s, 258, P().whole("top")), unsized(s, 267, P().i32(2)),
                     sized(s, 268, P().u16(0x1234)),    unsized(s, 387, P().eid(t.id(t.bus))),
                     unsized(s, 388, P().i32(2)),       sized(s, 389, P().boolean(true)),
                     unsized(s, 393, P().i32(3))};
     }},
    {"pciAttributesOfABridge",
     [](Tree& t) {
         t.bridge->busIs(4);
         t.bridge->secondaryBusIs(5);
         t.sbridge->functionIs(6);
         t.pdev->vendorIdIs(0x10de);
     },
     [](Tree& t) {
         // Attribute numbers belong to the class: 258 is a one-byte bus here but the description
         // on the switch, and 386 takes one byte on the bridge but two on the PCI device.
         return Recs{sized(t.id(t.bridge), 258, P().u8(4)), sized(t.id(t.bridge), 386, P().u8(5)),
                     sized(t.id(t.sbridge), 260, P().u8(6)),
                     sized(t.id(t.pdev), 386, P().u16(0x10de))};
     }},
    {"commandSetReplacedRemoved",
     [](Tree& t) {
         // The tree already holds command 1 at address 0x10, so id 2 is an insertion and id 1 a
         // replacement, written alike in full. The repeated value and the absent key write
         // nothing, so five calls give three records.
         t.nt->commandSequenceIs(NonTransparentCommand(2, 0xa, 0xb, 0xc));
         t.nt->commandSequenceIs(NonTransparentCommand(1, 0x11, 0x20, 4));
         t.nt->commandSequenceIs(NonTransparentCommand(1, 0x11, 0x20, 4));  // no change
         t.nt->commandSequenceDel(2);
         t.nt->commandSequenceDel(9);  // absent
     },
     [](Tree& t) {
         EntityId const n = t.id(t.nt);
         return Recs{unsized(n, 262, P().command(2, 0xa, 0xb, 0xc)),
                     unsized(n, 262, P().command(1, 0x11, 0x20, 4)), unsized(n, -262, P().u32(2))};
     }},
    {"unusedPortSetAndRemoved",
     [](Tree& t) {
         t.sw->unusedPortIs(4, 9);
         t.sw->unusedPortDel(3);
     },
     [](Tree& t) {
         return Recs{sized(t.id(t.sw), 522, P().u8(4).u8(9)), sized(t.id(t.sw), -522, P().u8(3))};
     }},
    {"pinAddedAndRemoved",
     [](Tree& t) {
         t.sw->pinIs("P5", GpioPinId(5), 2, GpioPin::ActiveType::activeHigh,
                     GpioPin::Direction::bidirectional);
         t.sw->pinDel(GpioPinId(1));
     },
     [](Tree& t) {
         EntityId const s = t.id(t.sw);
         // After the arguments comes the child's identifier as a ZigZag difference from the
         // switch's (3 above gives 6), then the mark that its state follows apart. The removal is
         // keyed by the one-byte pin id, not by the name.
         return Recs{
             inst(s, 514, P().str("P5").u8(5).u8(2).i32(0).i32(2), t.id(t.sw->pin(GpioPinId(5)))),
             unsized(s, -514, P().u8(1))};
     }},
    {"bridgeAddedAndRemoved",
     [](Tree& t) {
         t.sw->bridgeIs("dsp0");
         t.sw->bridgeDel("usp");
     },
     [](Tree& t) {
         EntityId const s = t.id(t.sw);
         return Recs{inst(s, 515, P().str("dsp0"), t.id(t.sw->bridge("dsp0"))),
                     unsized(s, -515, P().str("usp"))};
     }},
    {"deviceAddedAndRemoved",
     [](Tree& t) {
         t.sw->nonTransparentDeviceIs("nt0", 1, 2);
         // This device still holds command 1 from the tree, yet its removal is one record on the
         // switch, with none for the command.
         t.sw->nonTransparentDeviceDel("nt");
     },
     [](Tree& t) {
         EntityId const s = t.id(t.sw);
         return Recs{
             inst(s, 521, P().str("nt0").u8(1).u8(2), t.id(t.sw->nonTransparentDevice("nt0"))),
             unsized(s, -521, P().str("nt"))};
     }},
    {"switchAddedAndRemoved",
     [](Tree& t) {
         t.dir->pcieSwitchIs("sw2", SmbusDeviceId(0x41), 9);
         t.dir->pcieSwitchDel("sw");
     },
     [](Tree& t) {
         EntityId const d = t.id(t.dir);
         return Recs{inst(d, 258, P().str("sw2").u8(0x41).u32(9), t.id(t.dir->pcieSwitch("sw2"))),
                     unsized(d, -258, P().str("sw"))};
     }},
    {"standaloneBridgeAddedAndRemoved",
     [](Tree& t) {
         t.sdir->standalonePciBridgeIs("sb2", 12);
         t.sdir->standalonePciBridgeDel("sb");
     },
     [](Tree& t) {
         EntityId const d = t.id(t.sdir);
         return Recs{inst(d, 258, P().str("sb2").u32(12), t.id(t.sdir->standalonePciBridge("sb2"))),
                     unsized(d, -258, P().str("sb"))};
     }},
    {"deleteAllOfAValueCollection",
     [](Tree& t) {
         // The tree already has port 3, so two keys are present when the collection is emptied,
         // and each gets a removal of its own.
         t.sw->unusedPortIs(0, 1);
         t.sw->unusedPortDelAll();
     },
     [](Tree& t) {
         EntityId const s = t.id(t.sw);
         // Port 0 is a key like any other; removals go in the table's order
         // (reversed key first: 0 before 3).
         Recs r{sized(s, 522, P().u8(0).u8(1)), sized(s, -522, P().u8(0)),
                sized(s, -522, P().u8(3))};
         return r;
     }},
};

class Records : public ::testing::TestWithParam<RecordCase> {};

// With direct send and room, every record goes out within the change.
TEST_P(Records, DirectSendWritesThemAtOnce) {
    // The publisher must outlive the tree, which keeps a reference to it. The tree's constructor
    // drains its own records, so the pipe is empty before the change.
    Publisher pub;
    Tree t(pub, kNotify | kDirect);
    GetParam().change(t);
    // records() decodes the pipe without running any flush, so a record put off until later would
    // be absent and fail the comparison.
    EXPECT_EQ(pub.records(), GetParam().expected(t));
    EXPECT_EQ(pub.demuxer->flowOutsScheduled(), 0u) << "nothing waits";
}

// GoogleTest takes these names only if they are distinct and made of letters, digits and
// underscores, which binds the name of a new case too.
INSTANTIATE_TEST_SUITE_P(EveryKind, Records, ::testing::ValuesIn(kCases),
                         [](auto const& c) { return std::string(c.param.name); });

}  // namespace

namespace {

using K = Zel::NboAttrLog::StateItemKind;

// A full send opens the entity with its state record: each value that is not
// its default, in the order of the attributes, a string too long for the
// record and the collections apart; the string follows in pieces, each
// collection's transfer needs no begin marker, and nothing else of the
// switch's values goes out.
TEST(State, AFullSendOpensTheEntityWithTheValuesThatAreNotTheirDefaults) {
    Publisher pub;
    Tree t(pub);
    std::string const longKind(Zel::NboAttrLog::kStateStringMax + 1, 'k');
    t.sw->descriptionIs("top");
    t.sw->requirementIs(Inventory::Requirement::required);
    t.sw->upstreamBusIs(t.bus);
    t.sw->managedIs(true);
    t.sw->slotKindIs(longKind);
    // Takes the records of the changes themselves, so that the next drain holds just the full
    // send.
    pub.drainAll();
    EntityId const s = t.id(t.sw);
    agentOf(pub, *t.sw)->doThis();
    Recs const got = pub.drainAll();
    ASSERT_FALSE(got.empty());
    P items;
    // Nine items follow. Each key is the distance from the previous attribute shifted left by
    // three, plus the kind: 258 counts from 0, 267 gives 9, 520 gives 4 after 516. Attributes 517
    // and 518 were not set, so the distance steps over them.
    items.varint(9)
        .item(258, K::bytes)
        .str("top")
        .item(267 - 258, K::four)
        .i32(2)
        .item(387 - 267, K::eight)
        .eid(t.id(t.bus))
        .item(514 - 387, K::apart)
        .item(1, K::apart)
        .item(1, K::one)
        .boolean(true)
        .item(520 - 516, K::apart)
        .item(1, K::apart)
        .item(1, K::apart);
    EXPECT_EQ(got.front(), state(s, items));
    std::string assembled;
    for (Rec const& r : got) {
        if (r.entity != s)
            continue;
        if (r.attr == 520) {
            // A piece: total, offset, count, then the bytes.
            std::size_t at = 0;
            // The top two bits of a varint's first byte give its length as a power of two: 00 is
            // one byte, 01 two, 10 four, 11 eight. Three steps leave the index on the first byte
            // of text.
            for (int field = 0; field < 3; ++field)
                at += std::size_t{1} << (r.payload[at] >> 6);
            assembled.append(r.payload.begin() + static_cast<std::ptrdiff_t>(at), r.payload.end());
        }
        EXPECT_TRUE(r.attr == Zel::NboAttrLog::kAttrEntityState || r.attr == 520 ||
                    r.opcode == Zel::NboAttrLog::kOpInstantiate ||
                    r.opcode == Zel::NboAttrLog::kOpTransaction || r.attr == 522)
            << "a value of the switch in a record of its own";
        if (r.opcode == Zel::NboAttrLog::kOpTransaction) {
            EXPECT_EQ(r.payload[0], StreamAdapter::attrTransactionEnd) << "a begin marker";
        }
    }
    EXPECT_EQ(assembled, longKind);
}

// A state record larger than the output's largest record cannot go: the
// entity is sent one record per attribute, defaults included, as when no
// state record existed.
TEST(State, AStateRecordTooLargeForTheOutputGivesWayToARecordPerAttribute) {
    Zel::NboAttrLog::Settings settings;
    settings.maxMessageSize = 64;
    Publisher pub(Zel::Connection::Out::kUnbounded, settings);
    Tree t(pub);
    // Held in the state record, sixty characters also need a count, a two-byte key and a length
    // byte: 64 bytes before any other item or the frame's header, which takes the record past the
    // limit.
    t.sw->descriptionIs(std::string(60, 'd'));
    pub.drainAll();
    EntityId const s = t.id(t.sw);
    agentOf(pub, *t.sw)->doThis();
    Recs const got = pub.drainAll();
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [&](Rec const& r) {
                                return r.entity == s && r.attr == Zel::NboAttrLog::kAttrEntityState;
                            }),
              0);
    EXPECT_NE(std::find(got.begin(), got.end(), sized(s, 517, P().boolean(false))), got.end())
        << "a default goes in a record of its own";
    // With no state record to announce the collection, the transfer of the pins opens with a begin
    // marker, unlike in the test above.
    EXPECT_NE(std::find(got.begin(), got.end(), begin(s, 514)), got.end());
}

}  // namespace
