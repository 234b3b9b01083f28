// What a mirror refuses leaves it exactly as it was: every kind of record cut
// short at every byte is rejected without a trace (its JSON form, its agents,
// its flow-ins and the references that wait are unchanged), and the whole
// record is then applied as usual. An agent of a read-only peer refuses what
// the peer writes, wrapped or not.
#include <gtest/gtest.h>

#include "mirror/Live.h"

namespace {

using namespace mirror_test;
using Zel::StreamAdapter;

// One row of the table below. The entity and the payload are functions because identifiers exist
// only once a Live does, and the test makes a new Live for each row.
struct Record {
    char const* what;
    std::function<EntityId(Live&)> entity;
    AttributeId attr;
    std::function<Payload(Live&)> payload;
    std::uint32_t opcode = kOpAttribute;
    // Handed to sendAsIs only; wireForm, which works out the travelling bytes, is not told of it.
    bool sized = false;
    bool asOnTheWire = false;  // the payload as it travels (else as Live::send takes it)
};

std::vector<Record> records() {
    auto sw = [](Live& l) { return l.id(l.msw()); };
    auto nt = [](Live& l) { return l.id(l.mnt()); };
    auto dir = [](Live& l) { return l.id(l.mdir()); };
    auto bridges = [](Live& l) { return l.id(l.mbridges()); };
    // Wraps a payload that needs nothing from the mirror. The lambda keeps its own copy, so each
    // call gives the same bytes however often a row is sent.
    auto fixed = [](Payload p) { return [p](Live&) { return p; }; };
    // Shared by many rows, as the identifier of what they create or as a reference's target. The
    // rows cannot collide over it, since no two of them run on the same Live.
    EntityId const fresh = EntityId::allocated(0, 950);
    return {
        {"bool", sw, attr::managed, fixed(Payload().boolean(false)), kOpAttribute, true},
        {"U16", sw, attr::uNum, fixed(Payload().u16(7)), kOpAttribute, true},
        {"enumeration of the base", sw, attr::requirement, fixed(Payload().u32(1))},
        {"enumeration", nt, attr::type, fixed(Payload().u32(2))},
        {"reference", nt, attr::pciComponent,
         [](Live& l) { return Payload().id(l.id(*l.msw().bridge("usp"))); }},
        {"reference that waits", nt, attr::pciComponent, fixed(Payload().id(fresh))},
        {"string", sw, attr::slotKind, fixed(Payload().piece("x4"))},
        {"string of the base", sw, attr::description, fixed(Payload().piece("retimer"))},
        {"first piece", sw, attr::upstreamBridge, fixed(Payload().piece(10, 0, "rp"))},
        {"value map set", sw, attr::unusedPort, fixed(Payload().u8(3).u8(9)), kOpAttribute, true},
        {"value map removal", sw, -attr::unusedPort, fixed(Payload().u8(3)), kOpAttribute, true},
        {"command", nt, attr::commandSequence, fixed(Payload().command(1, 5, 6, 7))},
        {"command removal", nt, -attr::commandSequence, fixed(Payload().u32(1))},
        {"isNondestructing", dir, attr::nondestructing, fixed(Payload().boolean(true)),
         kOpAttribute, true},
        {"sync mode", sw, attr::syncMode, fixed(Payload().u32(2)), kOpAttribute, true},
        {"switch", dir, attr::pcieSwitch, fixed(Payload().str("sw9").u8(0x60).u32(3).id(fresh)),
         kOpInstantiate},
        {"switch made again", dir, attr::pcieSwitch,
         fixed(Payload().str("sw1").u8(0x77).u32(3).id(fresh)), kOpInstantiate},
        {"standalone bridge", bridges, attr::pcieSwitch,
         fixed(Payload().str("b9").u32(3).id(fresh)), kOpInstantiate},
        {"pin", sw, attr::pin, fixed(Payload().str("GPIO").u8(30).u8(1).u32(0).u32(1).id(fresh)),
         kOpInstantiate},
        {"bridge", sw, attr::bridge, fixed(Payload().str("b9").id(fresh)), kOpInstantiate},
        {"device", sw, attr::nonTransparentDevice,
         fixed(Payload().str("nt9").u8(1).u8(1).id(fresh)), kOpInstantiate},
        {"switch removal", dir, -attr::pcieSwitch, fixed(Payload().str("sw1"))},
        {"pin removal", sw, -attr::pin, fixed(Payload().u8(4))},
        {"wrapped device", sw, attr::wrapper,
         fixed(Payload()
                   .u16(8)
                   .u16(0)
                   .i32(attr::nonTransparentDevice)
                   .u32(0)
                   .str("nt9")
                   .u8(1)
                   .u8(1)
                   .id(fresh))},
        {"wrapped removal", sw, -attr::wrapper,
         fixed(Payload().u16(8).u16(0).i32(-attr::bridge).str("usp"))},
        {"orphan", [](Live&) { return EntityId::connection(); }, Zel::NboAttrLog::kAttrOrphan,
         fixed(Payload()
                   .section(1)
                   .typeName("Inventory::PcieSwitchDir")
                   .section(3)
                   .str("more")
                   .section(4)
                   .id(fresh))},
        {"marker", sw, attr::pin, fixed(Payload().u8(StreamAdapter::attrTransactionBegin)),
         kOpTransaction},

        // slotKind (520) "x4", unusedPort (522) apart.
        {"state", sw, Zel::NboAttrLog::kAttrEntityState,
         fixed(Payload().varint(2).varint(520 << 3 | 4).str("x4").varint(2 << 3 | 5))},
        // A bridge with its state: secondaryBus (386) 9.
        {"child with its state", sw, attr::bridge,
         [](Live& l) {
             // The child's identifier travels as its distance from the parent's, so it has to be
             // worked out from the live switch. An item's key is the attribute's distance from the
             // one before, shifted left by three, with the kind in the low bits: for the first
             // item that is the attribute itself, so 386 with kind 0 gives 3088, and one byte of
             // value follows.
             return Payload()
                 .str("b9")
                 .varint(Zel::NboAttrLog::childIdDelta(l.id(l.msw()), EntityId::allocated(0, 950)))
                 .varint(1 + 1)  // one item
                 .varint(386 << 3 | 0)
                 .u8(9);
         },
         kOpInstantiate, false, true},
    };
}

// What a record may change, the JSON form and what it does not show.
struct State {
    std::string json;
    std::size_t agents;
    // A begin marker for a collection raises this by one until its transfer ends, which is how the
    // "marker" row can be seen to act.
    std::size_t flowIns;
    std::size_t awaited;
    std::size_t roots;
    bool nondestructing;
    // Read from the switch's agent alone, so a sync-mode row aimed at another entity would not
    // show here.
    StreamAdapter::SyncMode syncMode;
    // Compares every member, so a field added here joins the check by itself.
    bool operator==(State const&) const = default;
};
// The values are matched to State's members by position: a new field needs its value at the same
// place in this list.
State stateOf(Live& l) {
    return {l.json(),
            l.r.mirror().reactorCount(),
            l.r.mirror().flowInCount(),
            l.r.mirror().entitiesAwaited(),
            l.r.mirrorRoots().size(),
            l.mdir().isNondestructing(),
            l.agent(l.msw())->syncMode()};
}

TEST(Rejected, ARecordCutShortAnywhereChangesNothing) {
    for (auto const& rec : records()) {
        SCOPED_TRACE(rec.what);
        Live live;
        // Taken once, before the first cut, and compared after each one, so traces that build up
        // over several refusals are caught too.
        State const before = stateOf(live);
        // The cuts are made in the bytes as they travel, so the form Live::send takes is converted
        // first. Cutting before the conversion would test other lengths.
        Bytes const whole = rec.asOnTheWire ? rec.payload(live).bytes()
                                            : live.wireForm(rec.entity(live), rec.attr,
                                                            rec.payload(live).bytes(), rec.opcode);
        // Decides whether the cut at zero bytes is tried. A new row that sends a string attribute
        // as a plain record needs its attribute named here, or its empty payload is expected to be
        // refused when it is valid.
        bool const isString = rec.attr == attr::slotKind || rec.attr == attr::description ||
                              rec.attr == attr::upstreamBridge;
        // A string record with no payload at all is the empty string.
        for (std::size_t n = isString ? 1 : 0; n < whole.size(); ++n) {
            SCOPED_TRACE(n);
            // Only the payload shrinks; entity, attribute and opcode stay those of the whole
            // record. A payload of 4 bytes is sent with 0, 1, 2 and 3 of them.
            live.sendAsIs(rec.entity(live), rec.attr,
                          Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)),
                          rec.opcode, rec.sized);
            auto const out = live.deliver();
            // An ASSERT, because after one cut gets through, the later ones would be compared with
            // a mirror that has already changed. It ends the whole test, so the rows after this
            // one do not run either.
            ASSERT_EQ(out.rejected, 1u);
            ASSERT_TRUE(stateOf(live) == before) << live.json();
        }
        // Sent to the same mirror that has just refused all the cuts, which shows that they do not
        // stand in the way of a good record.
        live.sendAsIs(rec.entity(live), rec.attr, whole, rec.opcode, rec.sized);
        auto const out = live.deliver();
        EXPECT_EQ(out.rejected, 0u) << out.lastError;
        // Keeps the table honest: a row that changes nothing would pass every cut without proving
        // anything. This is why rows use values the mirror does not hold yet, such as false for
        // managed, which starts as true.
        EXPECT_FALSE(stateOf(live) == before) << "the whole record does something";
    }
}

// The agent's own check: an agent that has the read-only-peer flag refuses
// what its peer writes, wrapped or not, and takes the sync-mode record.
TEST(Rejected, AnAgentOfAReadOnlyPeerRefusesWritesWhateverWrapsThem) {
    Live live({.readOnlyMirror = true});
    auto sa = live.agent(live.msw());
    // Set directly on the switch's agent, the one that all the records below are addressed to.
    sa->flagIs(StreamAdapter::kReadOnlyPeerFlag, true);
    std::string const before = live.json();
    EntityId const sw = live.id(live.msw());
    EntityId const fresh = EntityId::allocated(0, 960);
    live.send(sw, attr::bridge, Payload().str("b9").id(fresh), kOpInstantiate);
    live.send(sw, attr::wrapper,
              Payload().u16(8).u16(0).i32(attr::bridge).u32(0).str("b9").id(fresh));
    // A removal has the negative sign twice, on the wrapper and on the attribute inside it, and
    // goes without the u32 that follows the attribute in the creation above.
    live.send(sw, -attr::wrapper, Payload().u16(8).u16(0).i32(-attr::bridge).str("usp"));
    live.send(sw, attr::managed, Payload().boolean(false), kOpAttribute, true);
    auto out = live.deliver();
    // All four records go in one delivery, so a count of 4 also shows that a refusal does not stop
    // the records behind it from being examined.
    EXPECT_EQ(out.rejected, 4u);
    EXPECT_NE(
        out.lastError.find("write-update from readonly proxy: /switches/sw0 peerName: publisher"),
        std::string::npos)
        << out.lastError;
    EXPECT_EQ(live.json(), before);
    // The flag is still set here: the sync mode is about the transfer, not a write to the entity,
    // so it must get through.
    live.send(sw, attr::syncMode, Payload().u32(1), kOpAttribute, true);
    out = live.deliver();
    EXPECT_EQ(out.rejected, 0u) << out.lastError;
    EXPECT_EQ(sa->syncMode(), StreamAdapter::syncModeSynced);
}

// The sync-mode record's version: read when it is there, 0 in the older
// four-byte form, and bytes a later form may add after it passed over; the
// demultiplexer's handler hears each record applied.
TEST(SyncMode, TheRecordCarriesAVersionAndTheOlderFormStillReads) {
    Live live;
    auto sa = live.agent(live.mdir());
    EntityId const dir = live.id(live.mdir());
    std::vector<std::uint64_t> heard;
    // Installed before the first record is sent, so that heard ends up with one entry for each
    // case.
    live.r.mirror().syncHandlerIs([&](StreamAdapter& a, std::uint64_t version) {
        EXPECT_EQ(&a, sa.ptr());
        heard.push_back(version);
    });
    struct Case {
        Payload payload;
        std::uint64_t version;
    };
    // Payloads of 12, 4 and 16 bytes: mode and version, mode alone, and both with four more bytes
    // behind them.
    Case const cases[] = {
        {Payload().u32(1).u64(7), 7},
        {Payload().u32(1), 0},
        {Payload().u32(1).u64(9).u32(0xabcd), 9},
    };
    for (Case const& c : cases) {
        live.send(dir, attr::syncMode, c.payload, kOpAttribute, true);
        auto const out = live.deliver();
        EXPECT_EQ(out.rejected, 0u) << out.lastError;
        // The first case already leaves the mode at synced, so for the other two it is the version
        // heard below that proves the record was applied.
        EXPECT_EQ(sa->syncMode(), StreamAdapter::syncModeSynced);
        EXPECT_EQ(heard.back(), c.version);
    }
    // The handler runs once per record, in order, even when the mode stays the same.
    EXPECT_EQ(heard, (std::vector<std::uint64_t>{7, 0, 9}));
    // What the writer sends is the first form.
    auto log = Zel::MemoryConnection::logOut();
    Ptr<Zel::NboAttrLog::Demuxer> d = new Zel::NboAttrLog::Demuxer(log, "w", 0);
    log->pipe()->clear();
    auto w = live.source.dir->zelNboAttrLogSaIs(StreamAdapter::kNotifyFlag, 0, log, nullptr);
    // Emptied again after the agent is made, so that only what sendSyncMode writes is compared.
    log->pipe()->clear();
    w->sendSyncMode(StreamAdapter::syncModeSynced, 3);
    auto const bytes = log->pipe()->bytes();
    // The mode and the version are written highest byte first: mode 1 in four bytes as 0 0 0 1,
    // then version 3 in eight bytes as seven zeros and a 3. The agent's identifier is read from
    // the agent, as its value is not fixed by the test.
    Bytes const want{0x13, 0x00, static_cast<std::uint8_t>(w->entityId().value()),
                     0x40, 0x87, 0x0c,
                     0x01, 0,    0,
                     0,    1,    0,
                     0,    0,    0,
                     0,    0,    0,
                     3,    0x03};
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), want);
    w->doRemountSelf(nullptr);
}

}  // namespace
