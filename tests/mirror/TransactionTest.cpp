// Collection transactions on a live mirror: a begin marks every element, the
// records of a re-send take the mark off theirs, an end removes what is still
// marked (each with its removal told, in the collection's order); an abort
// removes nothing, and an end that closes no transaction is ignored. Strings
// have a marker rule of their own.
#include <gtest/gtest.h>

#include <algorithm>

#include "mirror/Live.h"
#include "support/Recorder.h"

namespace {

using namespace mirror_test;
using Zel::StreamAdapter;
constexpr auto kBegin = StreamAdapter::attrTransactionBegin;
constexpr auto kAbort = StreamAdapter::attrTransactionAbort;
constexpr auto kEnd = StreamAdapter::attrTransactionEnd;

// Sends the marker sequence: 'b' begin, 'a' abort, 'e' end, 'r' the re-send of
// the collection's first key (as it was before the first marker), 's' the
// owner's state record naming the collection apart, which begins its transfer.
void play(Live& live, Collection const& c, std::string_view script, Payload const& resend) {
    EntityId const owner = live.id(c.owner(live));
    for (char step : script) {
        switch (step) {
            case 'b': live.marker(owner, c.attr, kBegin); break;
            case 'a': live.marker(owner, c.attr, kAbort); break;
            case 'e': live.marker(owner, c.attr, kEnd); break;
            case 's':
                live.sendAsIs(
                    owner, Zel::NboAttrLog::kAttrEntityState,
                    Payload()
                        .varint(1)  // one item
                        .varint(static_cast<std::uint64_t>(c.attr) << 3 |
                                static_cast<std::uint8_t>(Zel::NboAttrLog::StateItemKind::apart))
                        .bytes());
                break;
            case 'r': live.send(owner, c.attr, resend, c.addOpcode()); break;
        }
        auto const out = live.deliver();
        EXPECT_EQ(out.rejected, 0u) << step << ": " << out.lastError;
    }
}

TEST(Transactions, WhatIsNotReSentBetweenBeginAndEndIsRemoved) {
    struct Case {
        char const* script;
        bool firstStays;
        bool secondStays;
    };
    std::vector<Case> const cases = {
        {"be", false, false},    // nothing re-sent: everything goes
        {"bre", true, false},    // exactly what was not re-sent goes
        {"brae", true, false},   // an abort keeps the marks for a later end
        {"ba", true, true},      // an abort removes nothing
        {"e", true, true},       // an end that closes nothing
        {"bree", true, false},   // a second end closes nothing
        {"brbe", false, false},  // a second begin marks again
        {"se", false, false},    // a state record begins as a begin marker does
        {"sre", true, false},   {"srae", true, false},
        {"sa", true, true},     {"brse", false, false},  // and marks again
    };
    for (auto const& col : collections()) {
        for (auto const& c : cases) {
            SCOPED_TRACE(testing::Message() << col.name << " " << c.script);
            Live live;
            auto const keys = col.keys(live);
            ASSERT_EQ(keys.size(), 2u);
            Payload const resend = col.resend(live, keys[0]);
            play(live, col, c.script, resend);
            std::vector<std::string> expect;
            if (c.firstStays)
                expect.push_back(keys[0]);
            if (c.secondStays)
                expect.push_back(keys[1]);
            EXPECT_EQ(col.keys(live), expect);
        }
    }
}

// The removals of an end are told one by one, in the collection's order.
TEST(Transactions, AnEndTellsEachRemovalInTheCollectionsOrder) {
    Live live;
    testing_support::Log log;
    Ptr<testing_support::SwitchRecorder> rec = new testing_support::SwitchRecorder("s", log);
    testing_support::attach(rec, Ptr<Inventory::PcieSwitch>(&live.msw()));
    std::vector<std::string> expect;
    for (auto const& k : collection("pin").keys(live))
        expect.push_back("s:pin " + k);
    EntityId const sw = live.id(live.msw());
    live.marker(sw, attr::pin, kBegin);
    live.marker(sw, attr::pin, kEnd);
    EXPECT_EQ(live.deliver().rejected, 0u);
    EXPECT_EQ(log.entries, expect);
    EXPECT_EQ(live.msw().pinCount(), 0u);
    rec->notifierIs(nullptr);
}

// Elements added meanwhile, by the peer or on the mirror, carry no mark.
TEST(Transactions, WhatArrivesDuringTheTransactionStays) {
    Live live;
    EntityId const dir = live.id(live.mdir());
    live.marker(dir, attr::pcieSwitch, kBegin);
    live.send(dir, attr::pcieSwitch,
              Payload().str("sw9").u8(0x60).u32(3).id(EntityId::allocated(0, 900)), kOpInstantiate);
    EXPECT_EQ(live.deliver().rejected, 0u);
    live.mdir().pcieSwitchIs("local", Hardware::SmbusDeviceId(0x61), 4);
    live.marker(dir, attr::pcieSwitch, kEnd);
    EXPECT_EQ(live.deliver().rejected, 0u);
    std::vector<std::string> keys;
    for (Inventory::PcieSwitchDir::PcieSwitchIteratorConst it =
             live.mdir().pcieSwitchIteratorConst();
         it; it.advance())
        keys.push_back(it.key().str());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"local", "sw9"}));
}

// An observer that puts back whatever the sweep removes: the sweep ends, and
// what was put back (unmarked) stays. One that removes the next element first
// does not disturb it either.
TEST(Transactions, ASweepEndsWhateverObserversDo) {
    for (bool putBack : {true, false}) {
        SCOPED_TRACE(putBack ? "put back" : "removes the rest");
        Live live;
        testing_support::Log log;
        Ptr<testing_support::DirRecorder> rec = new testing_support::DirRecorder("d", log);
        Inventory::PcieSwitchDir& dir = live.mdir();
        int calls = 0;
        rec->hook = [&] {
            if (++calls > 100)
                return;
            for (char const* name : {"sw0", "sw1"}) {
                if (putBack && !dir.pcieSwitch(name))
                    dir.pcieSwitchIs(name, Hardware::SmbusDeviceId(0x70), 7);
                else if (!putBack && dir.pcieSwitch(name))
                    dir.pcieSwitchDel(name);
            }
        };
        testing_support::attach(rec, Ptr<Inventory::PcieSwitchDir>(&dir));
        EntityId const id = live.id(dir);
        live.marker(id, attr::pcieSwitch, kBegin);
        live.marker(id, attr::pcieSwitch, kEnd);
        EXPECT_EQ(live.deliver().rejected, 0u);
        EXPECT_LT(calls, 10);
        EXPECT_EQ(dir.pcieSwitchCount(), putBack ? 2u : 0u);
        if (putBack) {
            EXPECT_EQ(dir.pcieSwitch("sw0")->deviceId(), Hardware::SmbusDeviceId(0x70));
            EXPECT_EQ(dir.pcieSwitch("sw1")->deviceId(), Hardware::SmbusDeviceId(0x70));
        }
        rec->notifierIs(nullptr);
    }
}

// A string's markers: an abort or an end drops the string in progress of
// their attribute, and leaves another attribute's alone.
TEST(Transactions, AStringsMarkersDropOnlyTheirOwnString) {
    struct Case {
        AttributeId markerAttr;
        StreamAdapter::AttrTransactionType type;
        bool continued;
    };
    for (Case c :
         {Case{attr::upstreamBridge, kAbort, false}, Case{attr::upstreamBridge, kEnd, false},
          Case{attr::upstreamBridge, kBegin, true}, Case{attr::slotKind, kAbort, true},
          Case{attr::slotKind, kEnd, true}, Case{attr::pin, kBegin, true}}) {
        SCOPED_TRACE(testing::Message() << c.markerAttr << " type " << int(c.type));
        Live live;
        EntityId const sw = live.id(live.msw());
        live.send(sw, attr::upstreamBridge, Payload().piece(6, 0, "ab"));
        live.marker(sw, c.markerAttr, c.type);
        EXPECT_EQ(live.deliver().rejected, 0u);
        live.send(sw, attr::upstreamBridge, Payload().piece(6, 2, "cdef"));
        EXPECT_EQ(live.deliver().rejected, c.continued ? 0u : 1u);
        EXPECT_EQ(live.msw().upstreamBridge().str(), c.continued ? "abcdef" : "rp0");
        EXPECT_EQ(live.msw().pinCount(), 2u);
    }
}

TEST(Transactions, AMalformedMarkerIsRejected) {
    Live live;
    std::string const before = live.json();
    EntityId const sw = live.id(live.msw());
    live.send(sw, -attr::pin, Payload().u8(kEnd).u32(0), kOpTransaction, true);
    live.send(sw, attr::pin, Payload().u8(3).u32(0), kOpTransaction, true);
    live.send(sw, attr::pin, Payload().u8(kEnd).u32(0).u8(0), kOpTransaction, true);
    live.send(sw, attr::pin, Payload().u8(kEnd).u8(0).u8(0), kOpTransaction, true);  // cut short
    EXPECT_EQ(live.deliver().rejected, 4u);
    EXPECT_EQ(live.json(), before);
}

}  // namespace
