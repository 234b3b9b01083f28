// An entity's state record on a live mirror: what it names is set, what it
// leaves out goes to its default (each attribute that changes told once), a
// value named apart is left as it is, a collection named apart begins its
// transfer and one left out is emptied; a record with a bad item changes
// nothing; and a full send of a tree larger than the mirror's limit of open
// transfers arrives whole.
#include <gtest/gtest.h>

#include <algorithm>

#include "mirror/Live.h"
#include "support/Recorder.h"

namespace {

using namespace mirror_test;
using Hardware::SmbusDeviceId;
using Inventory::GpioPinId;
using AT = Inventory::GpioPin::ActiveType;
using Dir = Inventory::GpioPin::Direction;
using K = Zel::NboAttrLog::StateItemKind;
using testing_support::attach;
using testing_support::Log;
using testing_support::SwitchRecorder;

// A state record's items, each keyed by its distance from the one before.
struct Items {
    Payload p;
    AttributeId last = 0;
    std::uint64_t count = 0;
    Items& item(AttributeId id, K kind) {
        p.varint(static_cast<std::uint64_t>(id - last) << 3 | static_cast<std::uint8_t>(kind));
        last = id;
        ++count;
        return *this;
    }
};

void sendState(Live& live, EntityId e, Items const& s) {
    Payload p;
    p.varint(s.count).bytes(s.p.bytes());
    live.sendAsIs(e, Zel::NboAttrLog::kAttrEntityState, p.bytes());
}

TEST(State, WhatTheRecordLeavesOutGoesToItsDefaultEachChangeToldOnce) {
    Live live;
    Log log;
    Ptr<SwitchRecorder> rec = new SwitchRecorder("sw", log);
    attach(rec, &live.msw());
    Items s;
    s.item(attr::description, K::bytes).p.str("upstream switch");  // as it is
    s.item(attr::pin, K::apart);                                   // its transfer begins
    s.item(attr::managed, K::one).p.boolean(true);                 // as it is
    s.item(attr::slotKind, K::bytes).p.str("x8");                  // a new value
    sendState(live, live.id(live.msw()), s);
    auto const out = live.deliver();
    EXPECT_EQ(out.rejected, 0u) << out.lastError;

    Inventory::PcieSwitch const& sw = live.msw();
    EXPECT_EQ(sw.description(), "upstream switch");
    EXPECT_EQ(sw.slotKind(), "x8");
    EXPECT_TRUE(sw.managed());
    EXPECT_EQ(sw.requirement(), Inventory::Requirement::unknown) << "left out: its default";
    EXPECT_EQ(sw.upstreamBridge(), "");
    EXPECT_EQ(sw.pinCount(), 2u) << "named apart: left as it is";
    EXPECT_EQ(sw.bridgeCount(), 0u) << "left out: emptied";
    EXPECT_EQ(sw.nonTransparentDeviceCount(), 0u);
    EXPECT_EQ(sw.unusedPortCount(), 0u);
    std::vector<std::string> told = log.entries;
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<std::string>{
                        "sw:bridge dsp0", "sw:bridge usp", "sw:nonTransparentDevice nt0",
                        "sw:nonTransparentDevice nt1", "sw:slotKind", "sw:unusedPort 3",
                        "sw:unusedPort 5", "sw:upstreamBridge"}));
    EXPECT_TRUE(live.answers().empty()) << "the peer's state is not sent back";

    // The transfer the record began ends as one begun by a marker: what was
    // not re-sent goes.
    live.marker(live.id(live.msw()), attr::pin, Zel::StreamAdapter::attrTransactionEnd);
    EXPECT_EQ(live.deliver().rejected, 0u);
    EXPECT_EQ(live.msw().pinCount(), 0u);
    rec->notifierIs(nullptr);
}

// A transfer left open (its sender started the entity again) ends when the
// state record says the collection is empty: its elements go, and so does the
// flow-in the transfer held.
TEST(State, ACollectionLeftOutEndsItsOpenTransfer) {
    Live live;
    std::size_t const flowIns = live.r.mirror().flowInCount();
    live.marker(live.id(live.msw()), attr::pin, Zel::StreamAdapter::attrTransactionBegin);
    EXPECT_EQ(live.deliver().rejected, 0u);
    EXPECT_EQ(live.r.mirror().flowInCount(), flowIns + 1);
    sendState(live, live.id(live.msw()), Items{});
    EXPECT_EQ(live.deliver().rejected, 0u);
    EXPECT_EQ(live.msw().pinCount(), 0u);
    EXPECT_EQ(live.r.mirror().flowInCount(), flowIns);
}

// A child whose state would begin a transfer past the mirror's limit of
// transfers in progress is refused before it is made.
TEST(State, AChildsStatePastTheLimitOfOpenTransfersMakesNothing) {
    Zel::NboAttrLog::Settings settings;
    settings.maxFlowIns = 1;
    Live live({.settings = settings});
    live.marker(live.id(live.msw()), attr::pin, Zel::StreamAdapter::attrTransactionBegin);
    EXPECT_EQ(live.deliver().rejected, 0u);
    std::string const before = live.json();
    EntityId const sw = live.id(live.msw());
    Payload p;
    p.str("nt9").u8(1).u8(2);
    p.varint(Zel::NboAttrLog::childIdDelta(sw, EntityId::allocated(0, 900)));
    p.varint(1 + 1).varint(static_cast<std::uint64_t>(attr::commandSequence) << 3 |
                           static_cast<std::uint8_t>(K::apart));
    live.sendAsIs(sw, attr::nonTransparentDevice, p.bytes(), Zel::NboAttrLog::kOpInstantiate);
    auto const out = live.deliver();
    EXPECT_EQ(out.rejected, 1u);
    EXPECT_NE(out.lastError.find("in progress"), std::string::npos) << out.lastError;
    EXPECT_EQ(live.json(), before);
}

// A value whose record follows apart keeps what the mirror holds until it
// comes: a string too long for the state record, a reference whose target is
// not known yet.
TEST(State, AValueNamedApartIsLeftAsItIs) {
    Live live;
    Items s;
    s.item(attr::upstreamBridge, K::apart);
    s.item(attr::nonTransparentDevice, K::apart);
    sendState(live, live.id(live.msw()), s);
    Items d;
    d.item(attr::pciComponent, K::apart);
    sendState(live, live.id(*live.msw().nonTransparentDevice("nt0")), d);
    auto const out = live.deliver();
    EXPECT_EQ(out.rejected, 0u) << out.lastError;
    EXPECT_EQ(live.msw().upstreamBridge(), "rp0");
    EXPECT_EQ(live.msw().slotKind(), "");
    EXPECT_TRUE(live.msw().nonTransparentDevice("nt0")->pciComponent());
    EXPECT_EQ(live.msw().nonTransparentDevice("nt0")->type(),
              Inventory::NonTransparentDeviceType::unknown);
}

// A state record is applied whole or not at all; an attribute this side does
// not know is passed over by its kind.
TEST(State, ABadItemRejectsTheRecordAndChangesNothing) {
    struct Case {
        char const* what;
        Items items;
    };
    auto items = [](auto&& fill) {
        Items s;
        fill(s);
        return s;
    };
    std::vector<Case> const cases = {
        {"a kind of 6", items([](Items& s) { s.item(attr::managed, static_cast<K>(6)); })},
        {"items that do not ascend", items([](Items& s) {
             s.item(attr::slotKind, K::bytes).p.str("x4");
             s.p.varint(0 << 3 | 0).u8(1);
             ++s.count;
         })},
        {"a bool of four bytes", items([](Items& s) { s.item(attr::managed, K::four).p.u32(1); })},
        {"a bool of 2", items([](Items& s) { s.item(attr::managed, K::one).p.u8(2); })},
        {"an enumeration this side does not name",
         items([](Items& s) { s.item(attr::requirement, K::four).p.u32(77); })},
        {"a string that is not UTF-8",
         items([](Items& s) { s.item(attr::slotKind, K::bytes).p.varint(2).u8(0xc8).u8(0x41); })},
        {"a string longer than the record",
         items([](Items& s) { s.item(attr::slotKind, K::bytes).p.varint(9).u8('x'); })},
        {"a value cut short", items([](Items& s) { s.item(attr::uNum, K::two).p.u8(1); })},
        {"a scalar apart", items([](Items& s) { s.item(attr::managed, K::apart); })},
        {"a collection with a value", items([](Items& s) { s.item(attr::pin, K::one).p.u8(1); })},
        {"fewer items than it counts", items([](Items& s) {
             s.item(attr::managed, K::one).p.boolean(true);
             ++s.count;
         })},
        {"more items than it counts", items([](Items& s) {
             s.item(attr::managed, K::one).p.boolean(true);
             --s.count;
         })},
        {"a reference to a reserved identifier",
         items([](Items& s) { s.item(attr::upstreamBus, K::eight).p.u64(3); })},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Live live;
        std::string const before = live.json();
        sendState(live, live.id(live.msw()), c.items);
        auto const out = live.deliver();
        EXPECT_EQ(out.rejected, 1u);
        EXPECT_EQ(live.json(), before);
    }

    {
        // A reference to an entity of another type, after a value that would
        // apply: the record is refused before either.
        Live live;
        std::string const before = live.json();
        Items s;
        s.item(attr::description, K::bytes).p.str("changed");
        s.item(attr::upstreamBus, K::eight).p.u64(live.id(live.mdir()).value());
        sendState(live, live.id(live.msw()), s);
        EXPECT_EQ(live.deliver().rejected, 1u);
        EXPECT_EQ(live.json(), before);
    }

    Live live;
    Items s;
    s.item(700, K::bytes).p.str("a newer peer's");
    s.item(701, K::eight).p.u64(5);
    s.item(702, K::apart);
    sendState(live, live.id(live.mdir()), s);
    auto const out = live.deliver();
    EXPECT_EQ(out.rejected, 0u) << out.lastError;
    EXPECT_EQ(live.mdir().pcieSwitchCount(), 0u)
        << "the directory's whole state: its switches left out";
}

// Every switch of a full send is announced before any switch sends its own
// state: a mirror that allows fewer open transfers than there are switches
// still gets the whole tree, none of its records refused.
TEST(State, AFullSendOfMoreChildrenThanOpenTransfersArrivesWhole) {
    Zel::NboAttrLog::Settings settings;
    settings.maxFlowIns = 2;
    PcieInventory::Replica r({.settings = settings});
    Ptr<Inventory::PcieSwitchDir> dir = Inventory::pcieSwitchDirFactory("many");
    for (int i = 0; i < 8; ++i) {
        auto sw = dir->pcieSwitchIs("sw" + std::to_string(i), SmbusDeviceId(0x40), i);
        sw->pinIs("P", GpioPinId(1), 1, AT::activeLow, Dir::output);
        sw->bridgeIs("usp")->secondaryBusIs(static_cast<std::uint8_t>(i));
        sw->nonTransparentDeviceIs("nt", 1, 2)
            ->commandSequenceIs(Inventory::NonTransparentCommand(1, 2, 3, 4));
        sw->unusedPortIs(1, 2);
    }
    r.publish(dir);
    EXPECT_TRUE(r.pump());
    EXPECT_EQ(r.mirrorErrors(), std::vector<std::string>{});
    EXPECT_EQ(r.mirrorJson(), r.sourceJson());
}

}  // namespace
