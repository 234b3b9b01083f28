// A source tree and its mirror over an in-memory connection: the mirror ends
// equal to the source (by their JSON form) whatever happened on the way —
// changes of every kind, an output that fills and empties, reconnects with a
// full re-send that sweeps what the source removed meanwhile.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mirror/Live.h"
#include "replication/Agents.h"
#include "support/GeneratedInventory.h"
#include "tools/InventoryJson.h"
#include "tools/Replica.h"

namespace {

using Hardware::SmbusDeviceId;
using Inventory::GpioPinId;
using Inventory::NonTransparentCommand;
using Inventory::PcieSwitchDir;
using Inventory::StandalonePciBridgeDir;
using AT = Inventory::GpioPin::ActiveType;
using Dir = Inventory::GpioPin::Direction;
using PcieInventory::Replica;

// The roots a JSON text loads, as entities.
std::vector<Zel::Ptr<Zel::Entity>> loaded(std::string const& text) {
    std::vector<Zel::Ptr<Zel::Entity>> roots;
    for (auto const& g : PcieInventory::loadInventory(text)) {
        auto const* e = static_cast<Zel::Entity const*>(g->voidPtrIs(Zel::Entity::_fwkType()));
        roots.emplace_back(const_cast<Zel::Entity*>(e));
    }
    return roots;
}

std::string exampleText() {
    std::ifstream in(INVPCIESWITCH_EXAMPLE);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Mirror, AnInventoryArrivesWhole) {
    for (std::string const& text :
         {exampleText(), testing_support::generatedInventory({60, 5, 3, 4, 3}).dump()}) {
        Replica r;
        for (auto const& root : loaded(text))
            r.publish(root);
        ASSERT_TRUE(r.pump());
        EXPECT_EQ(r.mirrorJson(), r.sourceJson());
        EXPECT_TRUE(r.mirrorErrors().empty()) << r.mirrorErrors().front();
        EXPECT_EQ(r.mirrorRoots().size(), r.sourceRoots().size());
    }
}

// Capacities from about one record up (the largest record that cannot be cut,
// the orphan record, takes about 50 bytes): records wait in the flow-outs and
// go out as the mirror reads.
TEST(Mirror, ASmallOutputDelaysButLosesNothing) {
    std::string const text = testing_support::generatedInventory({6, 3, 2, 3, 2}).dump();
    for (std::uint64_t capacity : {64u, 100u, 257u, 1000u}) {
        SCOPED_TRACE(capacity);
        Replica r({.capacity = capacity});
        auto roots = loaded(text);
        r.publish(roots[0]);
        auto dir = Zel::dynamicPtrCast<PcieSwitchDir>(roots[0]);
        auto sw = dir->pcieSwitch("sw1");
        sw->slotKindIs(std::string(3000, 'k'));
        sw->descriptionIs(std::string(700, 'd'));
        ASSERT_TRUE(r.pump(100000));
        EXPECT_EQ(r.mirrorJson(), r.sourceJson());
    }
}

// A string sent in part waits for room while another string of the same
// switch goes out whole: the first is finished where it stopped.
TEST(Mirror, AStringInPiecesSurvivesAnotherStringOfItsEntity) {
    Replica r;
    auto dir = Inventory::pcieSwitchDirFactory("switches");
    auto sw = dir->pcieSwitchIs("sw0", SmbusDeviceId(0x50), 1);
    r.publish(dir);
    ASSERT_TRUE(r.pump());
    r.capacityIs(0);
    sw->slotKindIs(std::string(37, 'x'));
    r.capacityIs(40);  // room for the first piece only
    sw->upstreamBridgeIs("rp0");
    r.capacityIs(Zel::Connection::Out::kUnbounded);
    ASSERT_TRUE(r.pump());
    EXPECT_EQ(r.mirrorJson(), r.sourceJson());
    EXPECT_TRUE(r.mirrorErrors().empty()) << r.mirrorErrors().front();
}

// A string parked part-way while another string of the same switch goes out
// in several pieces: the mirror drops the first one's bytes when the second
// begins, so the first is sent again whole. The pairs are (parked, changed):
// the changed one comes earlier in the flush order, inherited or not.
TEST(Mirror, AStringCutByAnotherInPiecesIsSentAgainWhole) {
    using Inventory::PcieSwitch;
    struct Case {
        Zel::AttributeId parked;
        std::size_t parkedBytes;
        Zel::AttributeId changed;
    };
    auto set = [](PcieSwitch& sw, Zel::AttributeId attr, std::string const& v) {
        switch (attr) {
            case PcieSwitch::kSlotKindAttr: sw.slotKindIs(v); return;
            case PcieSwitch::kUpstreamBridgeAttr: sw.upstreamBridgeIs(v); return;
            case PcieSwitch::kApiAttr: sw.apiIs(v); return;
            case PcieSwitch::kDescriptionAttr: sw.descriptionIs(v); return;
            default: FAIL() << attr;
        }
    };
    for (Case const c : {Case{PcieSwitch::kSlotKindAttr, 700, PcieSwitch::kUpstreamBridgeAttr},
                         Case{PcieSwitch::kUpstreamBridgeAttr, 700, PcieSwitch::kDescriptionAttr},
                         Case{PcieSwitch::kSlotKindAttr, 700, PcieSwitch::kApiAttr},
                         Case{PcieSwitch::kApiAttr, 700, PcieSwitch::kDescriptionAttr}}) {
        SCOPED_TRACE(::testing::Message() << c.parked << " parked, " << c.changed << " changed");
        Replica r;
        auto dir = Inventory::pcieSwitchDirFactory("d");
        auto sw = dir->pcieSwitchIs("s", SmbusDeviceId(1), 1);
        r.publish(dir);
        ASSERT_TRUE(r.pump());
        r.capacityIs(300);
        set(*sw, c.parked, std::string(c.parkedBytes, 'p'));  // one piece goes, the rest waits
        r.publisher().flowOutsRun();
        set(*sw, c.changed, std::string(40000, 'c'));  // longer than one message
        r.capacityIs(Zel::Connection::Out::kUnbounded);
        ASSERT_TRUE(r.pump());
        EXPECT_TRUE(r.mirrorJson() == r.sourceJson());
        EXPECT_TRUE(r.mirrorErrors().empty()) << r.mirrorErrors().front();
    }
}

// A mirror keeps its tree when a connection goes, and what the next
// publisher makes comes on top of it: the entity cap bounds what the mirror
// holds, not what one connection made. Two publishers of seven entities each
// (a directory and six switches), one after the other, with a cap of ten.
TEST(Mirror, TheEntityCapBoundsWhatTheMirrorHoldsWhateverTheConnections) {
    using Zel::NboAttrLog::Demuxer;
    Zel::NboAttrLog::Settings settings;
    settings.maxEntities = 10;
    std::uint64_t const before = Zel::Entity::peerMadeCount();
    PcieInventory::MirrorRoots roots;
    std::string capErrors;
    for (char const* name : {"a", "b"}) {
        auto pair = Zel::MemoryConnection::pairIs(Zel::Connection::Out::kUnbounded, settings);
        Zel::Ptr<Demuxer> pub = new Demuxer(pair.a.out, "publisher", 0, Demuxer::Role::readOnly);
        Zel::Ptr<Demuxer> mir = new Demuxer(pair.b.out, "mirror", 1);
        mir->errorHandlerIs([&](Zel::String8 const& text, bool) {
            if (text.view().find("more than 10 entities made by peers in this process") !=
                std::string_view::npos)
                capErrors += text.str() + "\n";
        });
        roots.readFrom(*mir);
        auto dir = Inventory::pcieSwitchDirFactory(name);
        for (std::uint8_t i = 0; i < 6; ++i)
            dir->pcieSwitchIs("sw" + std::to_string(i), SmbusDeviceId(0x40 + i), i);
        auto sa = dir->zelNboAttrLogSaIs(Zel::StreamAdapter::kNotifyFlag, 0, pair.a.out, nullptr);
        sa->doSerializeOrphan();
        for (int round = 0; round < 100; ++round) {
            pub->flowOutsRun();
            if (mir->inputRun() + pub->inputRun() == 0)
                break;
        }
        // The connection goes: the mirror keeps its tree, the publisher its own.
        for (auto const& r : roots.all()) {
            if (auto m = r->zelNboAttrLogSa(Zel::Ptr<Zel::NboAttrLog::Out const>(pair.b.out)))
                m->doRemountSelf(nullptr);
        }
        sa->doRemountSelf(nullptr);
    }
    std::uint64_t held = 0;
    for (auto const& r : roots.all())
        held += 1 + Zel::dynamicPtrCast<PcieSwitchDir>(r)->pcieSwitchMap().count();
    EXPECT_EQ(held, 10u);
    EXPECT_EQ(Zel::Entity::peerMadeCount() - before, held);
    // The four switches past the cap, each refused before it was made (the
    // records for them that follow find no entity).
    EXPECT_EQ(std::count(capErrors.begin(), capErrors.end(), '\n'), 4) << capErrors;
    // What goes makes room again.
    auto b = Zel::dynamicPtrCast<PcieSwitchDir>(roots.all().back());
    std::uint64_t const gone = b->pcieSwitchMap().count();
    b->pcieSwitchDelAll();
    EXPECT_EQ(Zel::Entity::peerMadeCount() - before, held - gone);
}

TEST(Mirror, AReconnectSweepsWhatTheSourceRemovedMeanwhile) {
    Replica r;
    auto dir = Inventory::pcieSwitchDirFactory("switches");
    auto sw = dir->pcieSwitchIs("sw0", SmbusDeviceId(0x50), 1);
    sw->pinIs("a", GpioPinId(0), 1, AT::activeLow, Dir::input);
    sw->pinIs("b", GpioPinId(3), 1, AT::activeLow, Dir::input);
    sw->unusedPortIs(0, 4);
    sw->unusedPortIs(9, 4);
    sw->bridgeIs("usp");
    auto nt = sw->nonTransparentDeviceIs("nt", 1, 2);
    nt->commandSequenceIs(NonTransparentCommand(0, 1, 2, 3));
    nt->commandSequenceIs(NonTransparentCommand(7, 1, 2, 3));
    dir->pcieSwitchIs("gone", SmbusDeviceId(0x51), 2);
    r.publish(dir);
    ASSERT_TRUE(r.pump());
    ASSERT_EQ(r.mirrorJson(), r.sourceJson());

    // While the connection is down (its bytes are lost), the source changes.
    r.capacityIs(0);
    sw->pinDel(GpioPinId(3));
    sw->unusedPortDel(9);
    sw->bridgeDel("usp");
    nt->commandSequenceDel(7);
    dir->pcieSwitchDel("gone");
    sw->pinIs("c", GpioPinId(5), 2, AT::activeHigh, Dir::output);
    sw->managedIs(true);
    r.pump();
    r.reconnect();
    r.capacityIs(Zel::Connection::Out::kUnbounded);
    ASSERT_TRUE(r.pump());
    EXPECT_EQ(r.mirrorJson(), r.sourceJson()) << "keys 0 stay, the removed ones are swept";
    EXPECT_EQ(r.mirrorRoots().size(), 1u) << "the mirror found its root again";
}

// Every kind of change made on a read-only mirror is written back and refused
// there, record by record; the source stays as it was.
TEST(Mirror, AReadOnlyMirrorCannotChangeTheSource) {
    using mirror_test::Live;
    struct Write {
        char const* what;
        std::function<void(Live&)> write;
    };
    std::vector<Write> const writes = {
        {"bool", [](Live& l) { l.msw().managedIs(false); }},
        {"string", [](Live& l) { l.msw().slotKindIs("x1"); }},
        {"long string", [](Live& l) { l.msw().slotKindIs(std::string(70000, 'k')); }},
        {"string of the base", [](Live& l) { l.msw().descriptionIs("mine"); }},
        {"enumeration of the base",
         [](Live& l) { l.msw().requirementIs(Inventory::Requirement::optional); }},
        {"U16 of the base", [](Live& l) { l.msw().uNumIs(9); }},
        {"enumeration",
         [](Live& l) { l.mnt().typeIs(Inventory::NonTransparentDeviceType::linkSide); }},
        {"reference", [](Live& l) { l.mnt().pciComponentIs(l.msw().bridge("usp")); }},
        {"command",
         [](Live& l) { l.mnt().commandSequenceIs(Inventory::NonTransparentCommand(9, 9, 9, 9)); }},
        {"command removal", [](Live& l) { l.mnt().commandSequenceDel(1); }},
        {"value map", [](Live& l) { l.msw().unusedPortIs(40, 1); }},
        {"value map removal", [](Live& l) { l.msw().unusedPortDel(3); }},
        {"isNondestructing", [](Live& l) { l.mdir().isNondestructingIs(true); }},
        {"switch", [](Live& l) { l.mdir().pcieSwitchIs("intruder", SmbusDeviceId(0x52), 9); }},
        {"switch removal", [](Live& l) { l.mdir().pcieSwitchDel("sw1"); }},
        {"every switch", [](Live& l) { l.mdir().pcieSwitchDelAll(); }},
        {"pin", [](Live& l) { l.msw().pinIs("X", GpioPinId(40), 1, AT::activeHigh, Dir::input); }},
        {"pin removal", [](Live& l) { l.msw().pinDel(GpioPinId(4)); }},
        {"bridge", [](Live& l) { l.msw().bridgeIs("mine")->busIs(3); }},
        {"bridge removal", [](Live& l) { l.msw().bridgeDel("usp"); }},
        {"device", [](Live& l) { l.msw().nonTransparentDeviceIs("mine", 1, 1)->typeIs({}); }},
        {"device removal", [](Live& l) { l.msw().nonTransparentDeviceDel("nt1"); }},
        {"standalone bridge", [](Live& l) { l.mbridges().standalonePciBridgeIs("mine", 3); }},
        {"standalone bridge removal", [](Live& l) { l.mbridges().standalonePciBridgeDel("b0"); }},
    };
    for (auto const& w : writes) {
        SCOPED_TRACE(w.what);
        Live live({.readOnlyMirror = true});
        Zel::NboAttrLog::Demuxer& pub = live.r.publisher();
        std::string const source = live.r.sourceJson();
        std::uint64_t const refused = pub.writesRefused();
        std::uint64_t const rejected = pub.recordsRejected();
        std::uint64_t const written = live.r.connection().b.out->recordsWritten();
        w.write(live);
        EXPECT_TRUE(live.r.pump());
        std::uint64_t const sent = live.r.connection().b.out->recordsWritten() - written;
        EXPECT_GT(sent, 0u) << "the mirror writes its change back";
        // Every one of them is rejected: refused as a write, or (a record of
        // an entity the source refused to make) addressed to no entity there.
        EXPECT_EQ(pub.recordsRejected() - rejected, sent);
        EXPECT_GT(pub.writesRefused() - refused, 0u);
        EXPECT_EQ(live.r.sourceJson(), source);
    }
}

}  // namespace
