// Collections: whole transfers with their transaction markers, suspended at a
// bookmark and resumed, dirty keys, children announced without a flow-out, a
// child the peer made, resync on a new output, orphan records and the
// resumption state a flow-out frees.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "Support.h"

namespace {

using namespace replication_test;
using Inventory::NonTransparentCommand;
using Inventory::PcieSwitch;
using SwFlowOut = PcieSwitch::ZelNboAttrLogSa::AgentOf::FlowOut;

// The has-synced bits of the switch's collections in its dirty word.
constexpr std::uint32_t kPinSynced = 0x1;
constexpr std::uint32_t kUnusedPortSynced = 0x80;

// A flow-out of the agent from `start`, out of the schedule so that only the
// test's calls flush it.
template <class A>
auto* flowOutFrom(Publisher& pub, A const& sa, AttributeId start) {
    pub.demuxer->createFlowOut(sa.ptr(), Zel::ConnectDesc(), false, start);
    pub.demuxer->flowOutScheduleDel(sa->flowOut());
    return sa->flow();
}

// A switch with three unused ports whose transfer is due, the flow-out at it
// and out of the schedule; the keys in the collection's order.
struct PortTransfer : ::testing::Test {
    Publisher pub;
    Tree t{pub};
    Ptr<PcieSwitch::ZelNboAttrLogSa> sa;
    SwFlowOut* fo = nullptr;
    EntityId s;
    std::vector<std::uint8_t> keys;
    void SetUp() override {
        t.sw->unusedPortIs(4, 1);
        t.sw->unusedPortIs(5, 2);
        sa = agentOf(pub, *t.sw);
        fo = flowOutFrom(pub, sa, 522);
        fo->attrIdIs(522);
        pub.clear();
        s = t.id(t.sw);
        for (auto it = t.sw->unusedPortIteratorConst(); it; it.advance())
            keys.push_back(it.key());
        ASSERT_EQ(keys.size(), 3u);
    }
    Rec set(std::uint8_t k) const { return sized(s, 522, P().u8(k).u8(t.sw->unusedPort(k))); }
};

TEST_F(PortTransfer, AFullTransferSuspendsAtABookmarkAndResumesThere) {
    pub.roomFor(frameSize(begin(s, 522)) + frameSize(set(keys[0])) + frameSize(set(keys[1])));
    EXPECT_FALSE(sa->zelHandleUnusedPortSerializeColl());
    EXPECT_EQ(pub.records(), (Recs{begin(s, 522), set(keys[0]), set(keys[1])}));
    EXPECT_TRUE(fo->bookmark());
    EXPECT_FALSE(fo->zelDirtyBitSet() & kUnusedPortSynced);

    pub.clear();
    pub.capacityIs(Zel::Connection::Out::kUnbounded);
    EXPECT_TRUE(sa->zelHandleUnusedPortSerializeColl());
    EXPECT_EQ(pub.records(), (Recs{set(keys[2]), end(s, 522)}));
    EXPECT_FALSE(fo->bookmark());
    EXPECT_TRUE(fo->zelDirtyBitSet() & kUnusedPortSynced);
    EXPECT_FALSE(fo->hasDirtyAttributes());
}

// Key 0 is a real key of pins, ports and commands: a transfer suspended on it
// resumes on it, without a second begin marker.
struct KeyZeroCase {
    char const* name;
    AttributeId attr;
    std::function<void(Tree&)> fill;  // key 0 and another key
    std::function<bool(Tree&)> serialize;
    std::function<Zel::Entity&(Tree&)> owner;
};

TEST(Collection, ATransferSuspendedOnKeyZeroResumesThereWithOneBeginMarker) {
    std::vector<KeyZeroCase> const cases = {
        {"pin", 514,
         [](Tree& t) {
             t.sw->pinIs("P0", GpioPinId(0), 1, GpioPin::ActiveType::activeHigh,
                         GpioPin::Direction::input);
         },
         [](Tree& t) { return agentOf(t.pub, *t.sw)->zelHandlePinSerializeColl(); },
         [](Tree& t) -> Zel::Entity& { return *t.sw; }},
        {"unusedPort", 522, [](Tree& t) { t.sw->unusedPortIs(0, 9); },
         [](Tree& t) { return agentOf(t.pub, *t.sw)->zelHandleUnusedPortSerializeColl(); },
         [](Tree& t) -> Zel::Entity& { return *t.sw; }},
        {"commandSequence", 262,
         [](Tree& t) { t.nt->commandSequenceIs(NonTransparentCommand(0, 1, 2, 3)); },
         [](Tree& t) { return agentOf(t.pub, *t.nt)->zelHandleCommandSequenceSerializeColl(); },
         [](Tree& t) -> Zel::Entity& { return *t.nt; }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Publisher pub;
        Tree t(pub);
        c.fill(t);
        Ptr<Sa> sa = c.owner(t).zelNboAttrLogSa(Ptr<Zel::NboAttrLog::Out const>(pub.out()));
        pub.demuxer->createFlowOut(sa.ptr(), Zel::ConnectDesc(), false, c.attr);
        Zel::NboAttrLog::FlowOut* fo = sa->flowOut();
        pub.demuxer->flowOutScheduleDel(fo);
        fo->attrIdIs(c.attr);
        pub.clear();
        EntityId const e = sa->entityId();

        // Room for the begin marker alone: the transfer stops on its first
        // element, key 0 (the smallest reversed key).
        pub.roomFor(frameSize(begin(e, c.attr)));
        EXPECT_FALSE(c.serialize(t));
        EXPECT_EQ(pub.records(), (Recs{begin(e, c.attr)}));
        EXPECT_TRUE(fo->bookmark());
        pub.clear();
        // The key that did not go out waits, so room runs the flush, which
        // resumes the transfer; whatever is left, the serializer sends.
        Recs all = pub.drainAll();
        c.serialize(t);
        Recs const more = pub.drainAll();
        all.insert(all.end(), more.begin(), more.end());
        Recs of;
        for (Rec const& r : all)
            if (r.entity == e && (r.attr == c.attr || r.attr == -c.attr))
                of.push_back(r);
        ASSERT_EQ(of.size(), 3u) << "both elements, then the end marker: "
                                 << ::testing::PrintToString(of);
        EXPECT_EQ(of[2], end(e, c.attr));
        EXPECT_EQ(of[0].opcode, of[1].opcode);
        EXPECT_NE(of[0], of[1]);
        EXPECT_FALSE(fo->hasDirtyAttributes()) << "key 0 is not left dirty";
    }
}

// The bookmarked key is removed and a later key changed while the transfer
// waits: it resumes at the next key, sends the changed one once, and the
// removal follows as a dirty key.
TEST_F(PortTransfer, ATransferResumesAfterARemovedBookmarkAndSendsEachKeyOnce) {
    pub.roomFor(frameSize(begin(s, 522)) + frameSize(set(keys[0])));
    EXPECT_FALSE(sa->zelHandleUnusedPortSerializeColl());

    t.sw->unusedPortDel(keys[1]);  // no room: it waits
    t.sw->unusedPortIs(keys[2], 99);
    EXPECT_EQ(pub.records(), (Recs{begin(s, 522), set(keys[0])}));
    pub.clear();
    pub.capacityIs(Zel::Connection::Out::kUnbounded);
    // Room came: the flush ran the transfer to its end, then the dirty keys.
    EXPECT_EQ(pub.records(), (Recs{sized(s, 522, P().u8(keys[2]).u8(99)), end(s, 522),
                                   sized(s, -522, P().u8(keys[1]))}));
    EXPECT_FALSE(fo->hasDirtyAttributes());
}

// A transfer that sends every element ends, also when the flow-out stands at
// another attribute.
TEST(Collection, ACompletedTransferAlwaysEnds) {
    Publisher pub;
    Tree t(pub);
    auto sa = agentOf(pub, *t.sw);
    auto* fo = flowOutFrom(pub, sa, 522);
    fo->attrIdIs(516);
    pub.clear();
    EntityId const s = t.id(t.sw);
    EXPECT_TRUE(sa->zelHandleUnusedPortSerializeColl());
    EXPECT_EQ(pub.records(), (Recs{begin(s, 522), sized(s, 522, P().u8(3).u8(7)), end(s, 522)}));
    EXPECT_TRUE(fo->zelDirtyBitSet() & kUnusedPortSynced);
    EXPECT_FALSE(fo->hasDirtyAttributes());
}

// With the dirty-keys-only bit no whole transfer is made, and no end marker
// closes a transaction that was never begun.
TEST(Collection, WithDirtyKeysOnlyNeitherTransferNorMarkerIsSent) {
    Publisher pub;
    Tree t(pub);
    auto sa = agentOf(pub, *t.sw);
    auto* fo = flowOutFrom(pub, sa, 522);
    fo->zelDataBitsIs(fo->zelDataBits() | Zel::NboAttrLog::FlowOut::kDataBitDirtyKeysOnly);
    pub.clear();
    pub.capacityIs(0);
    t.sw->unusedPortIs(4, 1);
    t.sw->pinDel(GpioPinId(1));
    pub.capacityIs(Zel::Connection::Out::kUnbounded);
    EntityId const s = t.id(t.sw);
    EXPECT_EQ(pub.drainAll(), (Recs{unsized(s, -514, P().u8(1)), sized(s, 522, P().u8(4).u8(1))}));
    EXPECT_FALSE(fo->hasDirtyAttributes());
}

TEST(Collection, PendingAbortsGoOutFirstInAFlush) {
    Publisher pub;
    Tree t(pub);
    auto sa = agentOf(pub, *t.sw);
    ASSERT_TRUE(sa->flow());
    sa->flow()->pendingAbortIs(515);
    pub.capacityIs(0);
    t.sw->managedIs(true);
    EntityId const s = t.id(t.sw);
    EXPECT_EQ(pub.drainAll(), (Recs{abort(s, 515), sized(s, 516, P().boolean(true))}));
    EXPECT_FALSE(sa->flow()->pendingAbort(515));
}

// Without a flow-out each child is announced as a change of its own: every
// collection, no markers.
TEST(Collection, AnAgentWithoutAFlowOutAnnouncesEveryChildWithoutMarkers) {
    Publisher pub;
    Tree t(pub);
    t.dir->pcieSwitchIs("sw2", SmbusDeviceId(0x41), 9);
    for (Zel::Entity* e :
         {static_cast<Zel::Entity*>(t.sw.ptr()), static_cast<Zel::Entity*>(t.dir.ptr())}) {
        Publisher other;
        Ptr<Sa> sa = e->zelNboAttrLogSa(Ptr<Zel::NboAttrLog::Out const>(pub.out()));
        sa->doRemountSelf(other.out());
        ASSERT_EQ(sa->flowOut(), nullptr);
        sa->zelInstantiateSerialize();
        EntityId const p = sa->entityId();
        auto id = [&](Zel::Entity const& c) {
            Ptr<Sa> csa = c.zelNboAttrLogSa(Ptr<Zel::NboAttrLog::Out const>(other.out()));
            return csa ? csa->entityId() : EntityId();
        };
        if (e == t.sw.ptr()) {
            EXPECT_EQ(other.records(),
                      (Recs{inst(p, 514, P().str("P1").u8(1).u8(1).i32(1).i32(1), id(*t.pin)),
                            inst(p, 515, P().str("usp"), id(*t.bridge)),
                            inst(p, 521, P().str("nt").u8(1).u8(2), id(*t.nt))}));
        } else {
            Recs const got = other.records();
            ASSERT_EQ(got.size(), 2u);
            for (Rec const& r : got) {
                EXPECT_EQ(r.opcode, Zel::NboAttrLog::kOpInstantiate);
                EXPECT_EQ(r.attr, 258);
            }
        }
    }
}

// The peer made a pin: the reaction writes nothing, and the pin's agent takes
// the identifier that ends the instantiating record being read, which stays
// as it arrived.
TEST(Collection, AChildThePeerMadeTakesTheIdentifierFromTheRecordBeingRead) {
    Publisher pub;
    Tree t(pub);
    auto sa = agentOf(pub, *t.sw);
    EntityId const peers = EntityId::allocated(1, 77);
    auto& peerOut = *pub.pair.b.out;
    peerOut.nextHeaderIs(Zel::NboAttrLog::MsgHeader(t.id(t.sw), 514, true, 0,
                                                    Zel::NboAttrLog::kOpInstantiate, false));
    peerOut << Zel::Connection::Out::TransactToken::payloadStart;
    peerOut.varintPut(Zel::NboAttrLog::childIdDelta(t.id(t.sw), peers));
    peerOut << Zel::Connection::Out::TransactToken::payloadEnd;
    Zel::NboAttrLog::MsgHeader h;
    ASSERT_TRUE(pub.pair.a.in->nextHeader(h));
    Bytes const body(pub.pair.a.in->frameBody().begin(), pub.pair.a.in->frameBody().end());
    pub.clear();

    sa->flagIs(StreamAdapter::kActiveFlag, true);
    Ptr<GpioPin> pin = t.sw->pinIs("P7", GpioPinId(7), 1, GpioPin::ActiveType::activeHigh,
                                   GpioPin::Direction::input)
                           .ptr();
    EXPECT_FALSE(sa->flag(StreamAdapter::kActiveFlag));
    EXPECT_TRUE(pub.records().empty());
    auto pinSa = agentOf(pub, *pin);
    ASSERT_TRUE(pinSa);
    EXPECT_EQ(pinSa->entityId(), peers);
    EXPECT_EQ(pub.demuxer->reactor(peers), pinSa.ptr());
    EXPECT_FALSE(pinSa->flag(StreamAdapter::kStaleFlag));
    EXPECT_EQ(Bytes(pub.pair.a.in->frameBody().begin(), pub.pair.a.in->frameBody().end()), body)
        << "the input is read, never written";
    pub.pair.a.in->frameDone();
}

// A new output learns everything again: the orphan record, every attribute,
// and each collection's elements after the entity's state (which begins the
// transfer) and before the collection's end marker; the children's agents on
// the old output are detached.
TEST(Collection, OnANewOutputEveryCollectionIsSentInsideATransaction) {
    Publisher pub;
    Tree t(pub);
    auto oldSwSa = agentOf(pub, *t.sw);
    Publisher other;
    auto dirSa = agentOf(pub, *t.dir);
    dirSa->doRemountSelf(other.out());
    EXPECT_EQ(oldSwSa->nboAttrLogOut(), nullptr) << "not carried over";
    dirSa->doSerializeOrphan();
    Recs const got = other.drainAll();

    // An entity's state (its state record, or its instantiating record) opens
    // the transfers of its collections; an end marker closes one.
    std::set<std::uint64_t> stated;
    std::set<std::pair<std::uint64_t, AttributeId>> ended;
    std::vector<AttributeId> ends;
    for (Rec const& r : got) {
        if (r.opcode == Zel::NboAttrLog::kOpTransaction) {
            EXPECT_EQ(r.payload[0], StreamAdapter::attrTransactionEnd) << "a begin marker";
            EXPECT_TRUE(stated.count(r.entity.value())) << "an end before its entity's state";
            EXPECT_TRUE(ended.emplace(r.entity.value(), r.attr).second) << "a second end";
            ends.push_back(r.attr);
        } else if (r.entity != EntityId::connection()) {
            AttributeId const a = r.attr < 0 ? -r.attr : r.attr;
            bool const collection = r.opcode == Zel::NboAttrLog::kOpInstantiate ||
                                    (a == 522 && r.entity == agentOf(other, *t.sw)->entityId()) ||
                                    (a == 262 && r.entity == agentOf(other, *t.nt)->entityId());
            if (collection) {
                EXPECT_TRUE(stated.count(r.entity.value())) << "an element before the state";
                EXPECT_FALSE(ended.count({r.entity.value(), a})) << "an element after the end";
            }
            if (r.attr == Zel::NboAttrLog::kAttrEntityState)
                stated.insert(r.entity.value());
        }
        if (r.opcode == Zel::NboAttrLog::kOpInstantiate) {
            for (Zel::Entity* child :
                 {static_cast<Zel::Entity*>(t.sw.ptr()), static_cast<Zel::Entity*>(t.nt.ptr())}) {
                if (auto sa = agentOf(other, *child))
                    stated.insert(sa->entityId().value());
            }
        }
    }
    EXPECT_EQ(ends, (std::vector<AttributeId>{258, 514, 515, 521, 522, 262}));
    EXPECT_EQ(got.front(), (Rec{EntityId::connection(), Zel::NboAttrLog::kAttrOrphan, true, 0, 0,
                                P().section(1)
                                    .type("Inventory::PcieSwitchDir")
                                    .section(3)
                                    .str("dir")
                                    .section(4)
                                    .eid(dirSa->entityId())
                                    .b}));
}

// ---- orphan records and resumption state

TEST(Collection, TheOrphanRecordNamesTheTypesMostDerivedFirstThenStartsAResync) {
    Publisher pub;
    Tree t(pub);
    struct Case {
        Zel::Entity* entity;
        P payload;
    };
    for (auto& [entity, expected] :
         {Case{t.sw.ptr(), P().section(1)
                               .type("Inventory::PcieSwitch")
                               .type("Inventory::Smbus::Device")
                               .type("Inventory::ComponentBase")
                               .section(3)
                               .str("sw")
                               .u8(0x40)
                               .u32(7)},
          Case{t.nt.ptr(), P().section(1)
                               .type("Inventory::NonTransparentDevice")
                               .section(3)
                               .str("nt")
                               .u8(1)
                               .u8(2)},
          Case{t.sdir.ptr(),
               P().section(1).type("Inventory::StandalonePciBridgeDir").section(3).str("sdir")}}) {
        Publisher other;
        Ptr<Sa> sa = entity->zelNboAttrLogSaIs(kNotify, 0, other.out(), nullptr);
        sa->doSerializeOrphan();
        P full = expected;
        full.section(4).eid(sa->entityId());
        EXPECT_EQ(
            other.records(),
            (Recs{{EntityId::connection(), Zel::NboAttrLog::kAttrOrphan, true, 0, 0, full.b}}));
        ASSERT_TRUE(sa->flowOut());
        EXPECT_EQ(sa->flowOut()->startAttr(), 0);
        EXPECT_TRUE(sa->flowOut()->isScheduled());
    }
}

TEST(Collection, FreeingResyncStateFreesWhatTheAttributeTheFlowOutStandsAtLeft) {
    Publisher pub;
    Tree t(pub);
    auto sa = agentOf(pub, *t.sw);
    struct Case {
        AttributeId at;
        bool bookmarkKept;
        bool iteratorKept;
    };
    for (Case c : {Case{516, true, true}, Case{522, false, true}, Case{515, false, true},
                   Case{520, true, false}, Case{518, true, false}}) {
        SCOPED_TRACE(c.at);
        auto* fo = flowOutFrom(pub, sa, kNothingPending);
        Zel::zelFlowOutBookmarkEnq(fo, std::uint8_t{3});
        fo->valueIterIs(std::make_unique<Zel::StringPieceIteratorConst>(Zel::String8("x16"), 1),
                        520);
        fo->attrIdIs(c.at);
        sa->freeResyncState(Ptr<Zel::NboAttrLog::FlowOut>(fo));
        EXPECT_EQ(fo->bookmark() != nullptr, c.bookmarkKept);
        EXPECT_EQ(fo->valueIter() != nullptr, c.iteratorKept);
    }
}

}  // namespace
