// The agents of the module's types: making and reusing them, switching them
// off and on, zombies, the agents of children, remounting, and the decision
// every reaction makes between writing now and waiting in the flow-out.
#include <algorithm>
#include <memory>
#include <tuple>
#include <vector>

#include "Support.h"

namespace {

using namespace replication_test;
using Inventory::PcieSwitch;

TEST(Agent, MakingTwiceForOneOutputReusesTheAgentAndUpdatesItsFlags) {
    Publisher pub;
    Ptr<Inventory::PcieSwitchDir> dir = Inventory::pcieSwitchDirFactory("dir");
    Ptr<Sa> sa = dir->zelNboAttrLogSaIs(kNotify, 0, pub.out(), nullptr);
    Ptr<Sa> again = dir->zelNboAttrLogSaIs(kNotify | kDirect, 0, pub.out(), nullptr);
    EXPECT_EQ(sa, again);
    EXPECT_TRUE(sa->flag(kDirect));
    EXPECT_EQ(pub.demuxer->reactorCount(), 1u);
    EXPECT_TRUE(dynamic_cast<Inventory::PcieSwitchDir::ZelNboAttrLogSa*>(sa.ptr()));
    EXPECT_TRUE(dir->zelHasAttrLogInterface());

    // The adapter: notify flag, one reference, notification active.
    auto* table = dynamic_cast<Zel::TableAgent*>(sa.ptr());
    ASSERT_NE(table, nullptr);
    Zel::PtrInterface::NotifieeConst const* adapterPtr = table->zelAdapter();
    ASSERT_NE(adapterPtr, nullptr);
    Zel::PtrInterface::NotifieeConst const& adapter = *adapterPtr;
    EXPECT_EQ(adapter.zel_bitSet() & Zel::Entity::NotifieeConst::Zel_BitSet::notificationBitMask(),
              kNotify);
    EXPECT_EQ(adapter.references(), 1u);
    EXPECT_TRUE(adapter.hasNotificationActive());
    EXPECT_TRUE(adapter.isWeakReference());

    try {
        dir->zelNboAttrLogSaIs(kNotify, 0, nullptr, nullptr);
        ADD_FAILURE() << "a null output";
    } catch (Zel::RangeException const& e) {
        EXPECT_EQ(e.text(), "null ValidPtr");
    }
}

TEST(Agent, RemovingWhereTheConnectionHasNoDemultiplexerLeavesTheAgent) {
    Ptr<Zel::MemoryOut> log = Zel::MemoryConnection::logOut();
    Ptr<Inventory::PcieSwitchDir> dir = Inventory::pcieSwitchDirFactory("dir");
    Ptr<Sa> sa = dir->zelNboAttrLogSaIs(kNotify, 0, log, nullptr);
    EXPECT_EQ(dir->zelNboAttrLogSaDel(log), nullptr);
    EXPECT_EQ(dir->zelNboAttrLogSa(log), sa);

    Publisher pub;
    Ptr<Sa> onPub = dir->zelNboAttrLogSaIs(kNotify, 0, pub.out(), nullptr);
    EXPECT_EQ(dir->zelNboAttrLogSaDel(pub.out()), onPub);
    EXPECT_EQ(pub.demuxer->reactorCount(), 0u);
}

// One switch bound on many connections: each connection finds its own agent
// (the demultiplexer's index, not the switch's observer list), and the agents
// leave the observer list and the list of weak holders in any order, the
// others still found and the lists whole after each.
TEST(Agent, OneEntityOnManyConnectionsFindsEachAgentAndLetsThemGoInAnyOrder) {
    constexpr std::size_t kConnections = 24;
    Ptr<Inventory::PcieSwitchDir> dir = Inventory::pcieSwitchDirFactory("dir");
    Ptr<PcieSwitch> sw = dir->pcieSwitchIs("sw", SmbusDeviceId(0x40), 7).ptr();
    std::vector<std::unique_ptr<Publisher>> pubs;
    std::vector<Ptr<Sa>> agents;
    for (std::size_t i = 0; i < kConnections; ++i) {
        pubs.push_back(std::make_unique<Publisher>());
        agents.push_back(sw->zelNboAttrLogSaIs(kNotify, 0, pubs.back()->out(), nullptr));
    }
    std::uint32_t const alone = sw->notifieeCount() - static_cast<std::uint32_t>(kConnections);
    std::vector<std::size_t> order(kConnections);
    for (std::size_t i = 0; i < kConnections; ++i)
        order[i] = (i * 7 + 3) % kConnections;  // neither the order made nor its reverse
    std::vector<bool> gone(kConnections, false);
    for (std::size_t step = 0; step < kConnections; ++step) {
        for (std::size_t i = 0; i < kConnections; ++i) {
            if (!gone[i]) {
                EXPECT_EQ(sw->zelNboAttrLogSa(pubs[i]->out()), agents[i])
                    << "connection " << i << " at step " << step;
            }
        }
        std::size_t const leaving = order[step];
        pubs[leaving] = nullptr;  // the demultiplexer goes, and with it its agents
        agents[leaving] = nullptr;
        gone[leaving] = true;
        EXPECT_EQ(sw->zelAuditErrors(), 0u) << "after connection " << leaving << " left";
        EXPECT_EQ(sw->notifieeCount(), alone + kConnections - step - 1);
    }
}

TEST(Agent, SwitchedOffItSendsNothingAndOnAgainItSends) {
    Publisher pub;
    Tree t(pub);
    auto sa = agentOf(pub, *t.sw);
    pub.clear();
    sa->hasNotificationActiveIs(false);
    t.sw->managedIs(true);
    EXPECT_TRUE(pub.records().empty());
    sa->hasNotificationActiveIs(true);
    t.sw->biosConfigIs(true);
    EXPECT_EQ(pub.records(), (Recs{sized(t.id(t.sw), 517, P().boolean(true))}));

    // An adapter that was not registered when switched off is not registered
    // again.
    pub.clear();
    const_cast<Zel::PtrInterface::NotifieeConst*>(sa->zelAdapter())->isRegisteredNotifieeIs(false);
    sa->hasNotificationActiveIs(false);
    sa->hasNotificationActiveIs(true);
    t.sw->managedIs(false);
    EXPECT_TRUE(pub.records().empty());
}

TEST(Agent, AZombieIsNotNotifiedUntilTheMarkIsCleared) {
    Publisher pub;
    Tree t(pub);
    auto sa = agentOf(pub, *t.nt);
    pub.clear();
    sa->zelDoZombieReactors(true);
    EXPECT_TRUE(sa->zelMarkedForDeletion());
    EXPECT_TRUE(sa->zelAdapter()->zelMarkedForDeletion());
    t.nt->typeIs(Inventory::NonTransparentDeviceType::virtualSide);
    EXPECT_TRUE(pub.records().empty());
    sa->zelDoZombieReactors(false);
    t.nt->typeIs(Inventory::NonTransparentDeviceType::linkSide);
    EXPECT_EQ(pub.records(), (Recs{unsized(t.id(t.nt), 263, P().i32(2))}));
}

TEST(Agent, AChildAgentTakesTheParentsPassableFlagsAndHoldsItsChildWeakly) {
    Publisher pub;
    Tree t(pub);
    auto dirSa = agentOf(pub, *t.dir);
    dirSa->notificationFlagsIs(kNotify | kDirect | StreamAdapter::kNotForTypeChildrenFlag | 0x800);
    Ptr<PcieSwitch> sw2 = t.dir->pcieSwitchIs("sw2", SmbusDeviceId(0x41), 9).ptr();
    auto sa = agentOf(pub, *sw2);
    ASSERT_TRUE(sa);
    EXPECT_EQ(sa->flags() & Zel::Entity::NotifieeConst::Zel_BitSet::notificationBitMask(),
              kNotify | kDirect | StreamAdapter::kWeakFlag);
    EXPECT_TRUE(sa->isWeakReference());

    std::size_t const agents = pub.demuxer->reactorCount();
    t.dir->pcieSwitchDel("sw2");
    sa = nullptr;
    sw2 = nullptr;
    EXPECT_EQ(pub.demuxer->reactorCount(), agents - 1) << "a removed child takes its agent away";
}

// A child announced while its parent flushes is not left in the parent's
// flush state: with the defer flag its changes wait like its parent's.
TEST(Agent, AChildAnnouncedDuringAFlushIsNotLeftHandlingAFlowOut) {
    Publisher pub;
    Tree t(pub, kNotify | kDirect | kDefer);
    auto sa = agentOf(pub, *t.sw);
    EXPECT_FALSE(sa->flag(StreamAdapter::kHandlingFlowOutFlag));
    pub.clear();
    t.sw->managedIs(true);
    EXPECT_TRUE(pub.records().empty()) << "deferred";
    EXPECT_EQ(pub.drainAll(), (Recs{sized(t.id(t.sw), 516, P().boolean(true))}));
}

// An output too small for a switch's instantiating record, though it takes
// smaller records: nothing of the switch goes out before the switch is
// announced, which then carries what was set meanwhile as the switch's state.
TEST(Agent, NothingOfAChildGoesOutBeforeItIsAnnounced) {
    Publisher pub;
    Tree t(pub);
    pub.capacityIs(16);
    Ptr<PcieSwitch> sw2 = t.dir->pcieSwitchIs("sw2", SmbusDeviceId(0x41), 9).ptr();
    sw2->managedIs(true);
    Recs got = pub.records();
    pub.clear();
    sw2->biosConfigIs(true);
    Recs const rest = pub.drainAll();
    got.insert(got.end(), rest.begin(), rest.end());
    auto announced = std::find_if(got.begin(), got.end(), [](Rec const& r) {
        return r.opcode == Zel::NboAttrLog::kOpInstantiate && r.attr == 258;
    });
    ASSERT_NE(announced, got.end());
    EntityId const id = t.id(sw2);
    using K = Zel::NboAttrLog::StateItemKind;
    P const state = P().item(516, K::one).boolean(true).item(1, K::one).boolean(true);
    EXPECT_EQ(announced->payload,
              inst(t.id(t.dir), 258, P().str("sw2").u8(0x41).u32(9), id, {{2, state}}).payload);
    for (auto it = got.begin(); it != announced; ++it)
        EXPECT_NE(it->entity, id) << "a record of the switch before its announcement";
}

TEST(Agent, ReusingAChildsAgentWithTheReuseQuietFlagWritesNoRecord) {
    Publisher pub;
    Tree t(pub);
    auto swSa = agentOf(pub, *t.sw);
    auto pinSa = agentOf(pub, *t.pin);
    pub.clear();
    std::uint32_t const quiet = kNotify | StreamAdapter::kReuseQuietFlag;
    EXPECT_EQ(swSa->pinNboAttrLogAdapterIs(quiet, t.pin.ptr(), 1, pub.out(), nullptr), pinSa);
    EXPECT_TRUE(pub.records().empty());
    EXPECT_EQ(swSa->pinNboAttrLogAdapterIs(kNotify, t.pin.ptr(), 1, pub.out(), nullptr), pinSa);
    Recs const again{inst(t.id(t.sw), 514, P().str("P1").u8(1).u8(1).i32(1).i32(1), t.id(t.pin))};
    EXPECT_EQ(pub.records(), again) << "reused without the flag: announced again";

    // A child without an agent gets a new one, announced whatever the flags.
    pub.clear();
    swSa->hasNotificationActiveIs(false);
    Ptr<GpioPin> quietPin = t.sw->pinIs("P2", GpioPinId(2), 1, GpioPin::ActiveType::activeHigh,
                                        GpioPin::Direction::input)
                                .ptr();
    swSa->hasNotificationActiveIs(true);
    EXPECT_EQ(agentOf(pub, *quietPin), nullptr);
    auto made = swSa->pinNboAttrLogAdapterIs(quiet, quietPin.ptr(), 1, pub.out(), nullptr);
    ASSERT_TRUE(made);
    EXPECT_EQ(
        pub.records(),
        (Recs{inst(t.id(t.sw), 514, P().str("P2").u8(2).u8(1).i32(0).i32(0), made->entityId())}));
    EXPECT_EQ(swSa->pinNboAttrLogAdapter(quietPin.ptr()), made);
}

// The type objects of the types with child collections announce a child
// through its parent's agent.
TEST(Agent, TheTypeObjectAnnouncesAChildThroughItsParentsAgent) {
    Publisher pub;
    Tree t(pub);
    pub.clear();
    Zel::ZelType const* type = t.dir->fwkType();
    auto attr = type->attrById(258);
    Ptr<Sa> sa = type->childAttrLogIs(attr.ptr(), t.sw.ptr(), pub.out());
    EXPECT_EQ(sa, agentOf(pub, *t.sw));
    EXPECT_EQ(pub.records(),
              (Recs{inst(t.id(t.dir), 258, P().str("sw").u8(0x40).u32(7), t.id(t.sw))}));
}

TEST(Agent, RemountingASwitchDetachesTheAgentsOfItsChildren) {
    Publisher pub;
    Tree t(pub);
    auto swSa = agentOf(pub, *t.sw);
    Ptr<Sa> children[] = {agentOf(pub, *t.pin), agentOf(pub, *t.bridge), agentOf(pub, *t.nt)};
    std::size_t const agents = pub.demuxer->reactorCount();
    swSa->doRemountSelf(nullptr);
    EXPECT_EQ(swSa->nboAttrLogOut(), nullptr);
    for (auto const& c : children) {
        EXPECT_EQ(c->nboAttrLogOut(), nullptr);
        EXPECT_FALSE(c->hasUnifiedEntityId());
        EXPECT_EQ(c->flowOut(), nullptr);
    }
    EXPECT_EQ(pub.demuxer->reactorCount(), agents - 4);
    pub.clear();
    t.sw->managedIs(true);
    t.bridge->busIs(3);
    EXPECT_TRUE(pub.records().empty());

    // On another output the switch is new: its children are not carried
    // over, they are announced there again.
    Publisher other;
    swSa->doRemountSelf(other.out());
    EXPECT_TRUE(swSa->hasUnifiedEntityId());
    EXPECT_EQ(other.demuxer->reactorCount(), 1u);
    EXPECT_EQ(t.pin->zelNboAttrLogSa(Ptr<Zel::NboAttrLog::Out const>(other.out())), nullptr);
}

// An agent that left its output and is mounted on another leaves alone the
// agents other connections hold for its children: the ones it had on its own
// output went when it left. (A publisher reuses the root agent of a mirror
// that went away for the next one.)
TEST(Agent, RemountingADetachedAgentLeavesTheChildAgentsOfOtherConnections) {
    Publisher pub;
    Tree t(pub);
    Publisher gone;
    Ptr<Sa> const dirSa = announce(gone, *t.dir);
    gone.drainAll();
    ASSERT_TRUE(agentOf(gone, *t.sw));
    std::size_t const agents = pub.demuxer->reactorCount();
    dirSa->doRemountSelf(nullptr);
    EXPECT_EQ(agentOf(gone, *t.sw), nullptr);
    Publisher next;
    dirSa->doRemountSelf(next.out());
    EXPECT_EQ(pub.demuxer->reactorCount(), agents);
    auto const swSa = agentOf(pub, *t.sw);
    ASSERT_TRUE(swSa);
    EXPECT_TRUE(swSa->hasUnifiedEntityId());
    EXPECT_TRUE(agentOf(pub, *t.pin) && agentOf(pub, *t.pin)->hasUnifiedEntityId());
    pub.clear();
    t.sw->managedIs(!t.sw->managed());
    EXPECT_EQ(pub.records().size(), 1u) << "the first connection still hears of the switch";
}

// ---- the send decision

TEST(Agent, WithDirectSendAChangeWithRoomIsWrittenAtOnceAndLeavesNoDirtyBit) {
    for (std::uint32_t flags : {kNotify, kNotify | kDirect}) {
        Publisher pub;
        Tree t(pub, flags);
        auto sa = agentOf(pub, *t.sw);
        pub.clear();
        t.sw->managedIs(true);
        EXPECT_EQ(pub.records(), (Recs{sized(t.id(t.sw), 516, P().boolean(true))}));
        ASSERT_TRUE(sa->flow());
        EXPECT_FALSE(sa->flow()->hasDirtyAttributes());
    }
}

TEST(Agent, ADeferredChangeWaitsInAFlowOutMadeForIt) {
    Publisher pub;
    Tree t(pub, kNotify | kDirect);
    // Announced by a reaction, not a flush: the new switch's agent has no
    // flow-out.
    Ptr<PcieSwitch> sw2 = t.dir->pcieSwitchIs("sw2", SmbusDeviceId(0x41), 9).ptr();
    auto sa = agentOf(pub, *sw2);
    ASSERT_TRUE(sa);
    EXPECT_EQ(sa->flowOut(), nullptr);
    sa->flagIs(kDefer, true);
    pub.clear();
    sw2->managedIs(true);
    EXPECT_TRUE(pub.records().empty());
    auto* fo = sa->flow();
    ASSERT_TRUE(fo);
    EXPECT_EQ(fo->startAttr(), kNothingPending);
    EXPECT_EQ(fo->attrId(), 516);
    EXPECT_EQ(fo->zelDirtyBitSet() & 0x3c, 0x4u) << "managed alone is dirty";
    EXPECT_TRUE(fo->isScheduled());
    EXPECT_EQ(pub.drainAll(), (Recs{sized(sa->entityId(), 516, P().boolean(true))}));
    EXPECT_FALSE(fo->hasDirtyAttributes());
}

// A direct agent that has a flow-out writes a change at once only while nothing
// holds it back; deferred, held or stale, the change waits in the flow-out it
// has, and goes out at the next flush.
TEST(Agent, ADirectAgentWithAFlowOutWritesAtOnceOnlyWhenNothingHoldsItBack) {
    struct Case {
        std::uint32_t flag;
        bool now;
    };
    for (Case const c : {Case{0, true}, Case{kDefer, false}, Case{StreamAdapter::kHeldFlag, false},
                         Case{StreamAdapter::kStaleFlag, false}}) {
        Publisher pub;
        Tree t(pub, kNotify | kDirect);
        auto sa = agentOf(pub, *t.sw);
        ASSERT_TRUE(sa->flow());
        pub.clear();
        if (c.flag)
            sa->flagIs(c.flag, true);
        t.sw->managedIs(true);
        Recs const want{sized(t.id(t.sw), 516, P().boolean(true))};
        EXPECT_EQ(pub.records(), c.now ? want : Recs{}) << "flag " << c.flag;
        EXPECT_EQ(sa->flow()->hasDirtyAttributes(), !c.now) << "flag " << c.flag;
        if (c.flag != kDefer)
            sa->flagIs(c.flag, false);
        pub.clear();
        EXPECT_EQ(pub.drainAll(), c.now ? Recs{} : want) << "flag " << c.flag;
        EXPECT_FALSE(sa->flow()->hasDirtyAttributes()) << "flag " << c.flag;
    }
}

// A held or stale agent writes nothing; what changed meanwhile waits and goes
// out once the flag is cleared.
TEST(Agent, ChangesOfAHeldOrStaleAgentWaitUntilSent) {
    for (std::uint32_t flag : {StreamAdapter::kHeldFlag, StreamAdapter::kStaleFlag}) {
        Publisher pub;
        Tree t(pub);
        auto sa = agentOf(pub, *t.sw);
        pub.clear();
        sa->flagIs(flag, true);
        t.sw->managedIs(true);
        t.sw->slotKindIs("x4");
        t.sw->unusedPortIs(4, 1);
        t.sw->descriptionIs("d");
        pub.demuxer->flowOutsRun();
        EXPECT_TRUE(pub.records().empty());
        sa->flagIs(flag, false);
        EntityId const s = t.id(t.sw);
        EXPECT_EQ(pub.drainAll(),
                  (Recs{unsized(s, 258, P().whole("d")), sized(s, 516, P().boolean(true)),
                        unsized(s, 520, P().whole("x4")), sized(s, 522, P().u8(4).u8(1))}));
    }
}

TEST(Agent, AChangeAppliedFromThePeerIsConsumedAndTheFlagCleared) {
    Publisher pub;
    Tree t(pub);
    auto sa = agentOf(pub, *t.sw);
    pub.clear();
    sa->flagIs(StreamAdapter::kActiveFlag, true);
    t.sw->managedIs(true);
    EXPECT_FALSE(sa->flag(StreamAdapter::kActiveFlag));
    t.sw->biosConfigIs(true);
    EXPECT_EQ(pub.drainAll(), (Recs{sized(t.id(t.sw), 517, P().boolean(true))}));

    // So does a change with the notify flag clear, or made while a sync mode
    // is set by the peer.
    sa->flagIs(kNotify, false);
    t.sw->managedIs(false);
    sa->flagIs(kNotify, true);
    sa->flagIs(StreamAdapter::kSyncChangeFlag, true);
    t.sw->biosConfigIs(false);
    sa->flagIs(StreamAdapter::kSyncChangeFlag, false);
    EXPECT_TRUE(pub.drainAll().empty());
}

// Changes made while the output is full wait as dirty bits and keys; when room
// comes each attribute and key goes out once, with its value at that time.
TEST(Agent, ChangesWhileTheOutputIsFullGoOutOnceWhenRoomComes) {
    for (std::uint32_t flags : {kNotify, kNotify | kDirect}) {
        Publisher pub;
        Tree t(pub, flags);
        pub.capacityIs(0);
        t.sw->managedIs(true);
        t.sw->managedIs(false);
        t.sw->managedIs(true);
        t.sw->slotKindIs("x8");
        t.sw->slotKindIs("x16");
        t.sw->unusedPortIs(4, 1);
        t.sw->unusedPortIs(4, 2);
        t.sw->unusedPortDel(3);
        t.nt->commandSequenceDel(1);
        t.nt->commandSequenceIs(Inventory::NonTransparentCommand(1, 9, 9, 9));
        EXPECT_EQ(pub.used(), 0u);
        EntityId const s = t.id(t.sw);
        Recs got = pub.drainAll();
        Recs const want{sized(s, 516, P().boolean(true)), unsized(s, 520, P().whole("x16")),
                        sized(s, -522, P().u8(3)), sized(s, 522, P().u8(4).u8(2)),
                        unsized(t.id(t.nt), 262, P().command(1, 9, 9, 9))};
        std::sort(got.begin(), got.end(), [](Rec const& a, Rec const& b) {
            return std::tie(a.entity, a.attr) < std::tie(b.entity, b.attr);
        });
        Recs sortedWant = want;
        std::sort(sortedWant.begin(), sortedWant.end(), [](Rec const& a, Rec const& b) {
            return std::tie(a.entity, a.attr) < std::tie(b.entity, b.attr);
        });
        EXPECT_EQ(got, sortedWant) << "flags " << flags;
    }
}

// A reference to an entity that has no identifier on the output yet waits
// while the other attributes go on; it is sent once the target has one.
TEST(Agent, AReferenceWhoseTargetHasNoIdentifierWaitsAndTheFlushGoesOn) {
    Publisher pub;
    Tree t(pub);
    Ptr<Inventory::PciComponent> stray = new Inventory::PciComponent("stray");
    auto sa = agentOf(pub, *t.nt);
    pub.clear();
    t.nt->pciComponentIs(stray);
    EXPECT_TRUE(pub.records().empty());
    ASSERT_TRUE(sa->flow());
    EXPECT_TRUE(sa->flow()->bit(1)) << "pciComponent dirty";
    t.nt->typeIs(Inventory::NonTransparentDeviceType::linkSide);
    pub.demuxer->flowOutsRun();
    EXPECT_EQ(pub.records(), (Recs{unsized(t.id(t.nt), 263, P().i32(2))}));
    EXPECT_TRUE(sa->flow()->hasDirtyAttributes());
    pub.clear();

    Ptr<Sa> straySa = announce(pub, *stray);
    Recs const got = pub.drainAll();
    EXPECT_EQ(
        std::count(got.begin(), got.end(), unsized(t.id(t.nt), 260, P().eid(straySa->entityId()))),
        1);
    EXPECT_FALSE(sa->flow()->hasDirtyAttributes());
}

TEST(Agent, TheRuntimeRunsAReactionByIdentifier) {
    Publisher pub;
    Tree t(pub);
    auto sa = agentOf(pub, *t.sw);
    pub.clear();
    t.sw->managedIs(true);
    pub.clear();
    std::uint8_t pin = 9;  // absent: its removal
    sa->doNotification(-514, &pin);
    sa->doNotification(516, nullptr);
    sa->doNotification(519, nullptr);  // slotId travels in no record of its own
    sa->doNotification(6, nullptr);    // the component's isNondestructing
    std::uint8_t port = 3;
    sa->doNotification(522, &port);
    EntityId const s = t.id(t.sw);
    EXPECT_EQ(pub.records(),
              (Recs{unsized(s, -514, P().u8(9)), sized(s, 516, P().boolean(true)),
                    sized(s, 6, P().boolean(false)), sized(s, 522, P().u8(3).u8(7))}));
}

}  // namespace
