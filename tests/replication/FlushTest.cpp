// The flow-out and its flush: what a flow-out started at an attribute counts
// as not sent, where a flush that runs out of room resumes, and strings sent
// in pieces over outputs of every size.
#include <functional>
#include <map>

#include "Support.h"

namespace {

using namespace replication_test;
using Inventory::PcieSwitch;

template <class A>
auto* flowOutFrom(Publisher& pub, A const& sa, AttributeId start) {
    pub.demuxer->createFlowOut(sa.ptr(), Zel::ConnectDesc(), false, start);
    pub.demuxer->flowOutScheduleDel(sa->flowOut());
    return sa->flow();
}

// The switch's dirty word: has-synced bits of pin 0x1, bridge 0x2,
// nonTransparentDevice 0x40, unusedPort 0x80; is-dirty bits of managed 0x4,
// biosConfig 0x8, upstreamBridge 0x10, slotKind 0x20.
TEST(FlowOut, EverythingFromTheStartAttributeOnCountsAsNotSent) {
    Publisher pub;
    Tree t(pub);
    auto sa = agentOf(pub, *t.sw);
    struct Case {
        AttributeId start;
        std::uint32_t word;
        std::uint32_t componentWord;  // the inherited level: 12 attributes from 6
    };
    for (Case c : {Case{0, 0x3c, 0xfff}, Case{516, 0x3f, 0}, Case{519, 0x23, 0},
                   Case{kNothingPending, 0xc3, 0}}) {
        SCOPED_TRACE(c.start);
        auto* fo = flowOutFrom(pub, sa, c.start);
        EXPECT_EQ(fo->zelDirtyBitSet(), c.word);
        auto const& component =
            static_cast<Inventory::ComponentBase::ZelNboAttrLogSa::FlowOut&>(*fo);
        EXPECT_EQ(component.zelDirtyBitSet(), c.componentWord);
        EXPECT_EQ(fo->hasDirtyAttributes(), c.start != kNothingPending);
    }

    // An empty value collection not synced yet is pending until its transfer
    // has gone out (its two markers).
    auto ntSa = agentOf(pub, *t.nt);
    t.nt->commandSequenceDelAll();
    auto* fo = flowOutFrom(pub, ntSa, 262);
    EXPECT_EQ(fo->zelDirtyBitSet(), 0x10u) << "type dirty, commandSequence not synced";
    pub.demuxer->flowOutScheduleIs(fo);
    pub.clear();
    EntityId const n = t.id(t.nt);
    EXPECT_EQ(pub.drainAll(), (Recs{begin(n, 262), end(n, 262), unsized(n, 263, P().i32(0))}));
    EXPECT_FALSE(fo->hasDirtyAttributes());
}

// A flush that runs out of room answers where the next one starts: the next
// attribute of the flush order (not identifier + 1), or the attribute whose
// transfer is not complete.
TEST(FlowOut, AFlushThatRunsOutOfRoomAnswersWhereToResume) {
    struct Case {
        char const* name;
        bool device;  // the device's agent, else the switch's
        AttributeId start;
        std::vector<std::size_t> dirtyRows;
        AttributeId answer;
        std::function<Recs(Tree&)> written;
    };
    std::vector<Case> const cases = {
        {"afterManaged",
         false,
         516,
         {2, 3},
         517,
         [](Tree& t) { return Recs{sized(t.id(t.sw), 516, P().boolean(false))}; }},
        {"afterUpstreamBridge",
         false,
         518,
         {4, 5},
         520,
         [](Tree& t) { return Recs{unsized(t.id(t.sw), 518, P().whole("rp0"))}; }},
        {"afterIsNondestructing",
         true,
         6,
         {0, 4},
         260,
         [](Tree& t) { return Recs{sized(t.id(t.nt), 6, P().boolean(false))}; }},
        {"slotIdSendsNothing", false, 519, {4, 5}, 0, [](Tree&) { return Recs{}; }},
        {"aboveTheLast", false, 600, {2}, 0, [](Tree&) { return Recs{}; }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Publisher pub;
        Tree t(pub);
        t.sw->upstreamBridgeIs("rp0");
        pub.drainAll();
        Ptr<Zel::TableAgent> sa(c.device
                                    ? static_cast<Zel::TableAgent*>(agentOf(pub, *t.nt).ptr())
                                    : static_cast<Zel::TableAgent*>(agentOf(pub, *t.sw).ptr()));
        pub.demuxer->createFlowOut(sa.ptr(), Zel::ConnectDesc(), false, kNothingPending);
        pub.demuxer->flowOutScheduleDel(sa->flowOut());
        for (std::size_t row : c.dirtyRows) {
            if (c.device)
                agentOf(pub, *t.nt)->flow()->bitIs(row, true);
            else
                agentOf(pub, *t.sw)->flow()->bitIs(row, true);
        }
        Recs const expected = c.written(t);
        pub.roomFor(expected.empty() ? 0 : frameSize(expected[0]));
        EXPECT_EQ(sa->handleAttrFlowOut(c.start), c.answer);
        EXPECT_EQ(pub.records(), expected);
    }
}

// A transfer cut short answers its own attribute.
TEST(FlowOut, AFlushStoppedInsideATransferResumesAtThatCollection) {
    Publisher pub;
    Tree t(pub);
    auto sa = agentOf(pub, *t.sw);
    flowOutFrom(pub, sa, 522);
    pub.clear();
    EntityId const s = t.id(t.sw);
    pub.roomFor(frameSize(begin(s, 522)));
    EXPECT_EQ(sa->handleAttrFlowOut(522), 522);
    pub.clear();
    pub.capacityIs(Zel::Connection::Out::kUnbounded);
    EXPECT_EQ(sa->handleAttrFlowOut(522), 0);
    EXPECT_EQ(pub.records(), (Recs{sized(s, 522, P().u8(3).u8(7)), end(s, 522)}));
}

// ---- strings

std::string text(std::size_t n, char first) {
    std::string s(n, ' ');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(' ' + (first - ' ' + i) % 95);  // printable ASCII
    return s;
}

// What a receiver assembles from string pieces, per entity and attribute; a
// piece that does not continue its string, or carries no byte of a rest,
// fails the test.
struct Strings {
    struct InProgress {
        std::size_t total = 0;
        std::string bytes;
    };
    std::map<std::pair<std::uint64_t, AttributeId>, InProgress> open;
    std::map<std::pair<std::uint64_t, AttributeId>, std::string> done;
    std::size_t pieces = 0;

    void add(Rec const& r) {
        // The payload alone: total, offset, count, bytes.
        std::size_t pos = 0;
        auto varint = [&] {
            std::uint8_t const b0 = r.payload.at(pos);
            std::size_t const n = std::size_t{1} << (b0 >> 6);
            std::uint64_t v = b0 & 0x3f;
            for (std::size_t i = 1; i < n; ++i)
                v = v << 8 | r.payload.at(pos + i);
            pos += n;
            return static_cast<std::size_t>(v);
        };
        std::size_t const total = varint();
        std::size_t const offset = varint();
        std::size_t const count = varint();
        ASSERT_EQ(pos + count, r.payload.size());
        ++pieces;
        auto& s = open[{r.entity.value(), r.attr}];
        if (offset == 0) {
            s = InProgress{total, {}};
        } else {
            ASSERT_EQ(offset, s.bytes.size()) << "a piece that does not continue its string";
            ASSERT_EQ(total, s.total);
        }
        if (total != offset) {
            ASSERT_GT(count, 0u) << "an empty piece of a string with bytes left";
        }
        s.bytes.append(r.payload.begin() + static_cast<std::ptrdiff_t>(pos), r.payload.end());
        ASSERT_LE(s.bytes.size(), total);
        if (s.bytes.size() == total)
            done[{r.entity.value(), r.attr}] = s.bytes;
    }
};

// Drains the output `rounds` times at most (each drain lets the flushes run
// again), collecting the string pieces; true when nothing waits any more.
bool drain(Publisher& pub, Strings& got, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        for (Rec const& r : pub.records())
            if (r.attr == 518 || r.attr == 520)
                got.add(r);
        pub.clear();
        if (pub.used() == 0 && pub.demuxer->flowOutsScheduled() == 0)
            return true;
    }
    return false;
}

TEST(Strings, ALongStringGoesOutInPiecesOverOutputsOfAnySize) {
    std::string const value = text(1000, 'a');
    for (std::uint32_t flags : {kNotify, kNotify | kDirect}) {
        for (std::uint64_t capacity : {32, 40, 64, 100, 255, 256, 300, 1000, 4096}) {
            SCOPED_TRACE(::testing::Message() << "capacity " << capacity << " flags " << flags);
            Publisher pub;
            Tree t(pub, flags);
            pub.capacityIs(capacity);
            t.sw->slotKindIs(value);
            Strings got;
            ASSERT_TRUE(drain(pub, got, 2000)) << "the string never finishes";
            EXPECT_EQ(got.done[std::make_pair(t.id(t.sw).value(), 520)], value);
            EXPECT_FALSE(agentOf(pub, *t.sw)->flow()->hasDirtyAttributes());
        }
    }
}

// A new value restarts its string from the first character; a string parked
// in the flow-out keeps its attribute while another one changes.
TEST(Strings, ChangedStringsWhileOneIsParkedEachArriveWhole) {
    for (std::uint32_t flags : {kNotify, kNotify | kDirect}) {
        SCOPED_TRACE(flags);
        Publisher pub;
        Tree t(pub, flags);
        pub.capacityIs(100);
        t.sw->slotKindIs(text(400, 'a'));
        Strings got;
        drain(pub, got, 3);
        t.sw->upstreamBridgeIs(text(300, 'A'));
        drain(pub, got, 2);
        t.sw->slotKindIs(text(250, 'k'));
        ASSERT_TRUE(drain(pub, got, 2000));
        EntityId const s = t.id(t.sw);
        EXPECT_EQ(got.done[std::make_pair(s.value(), 518)], text(300, 'A'));
        EXPECT_EQ(got.done[std::make_pair(s.value(), 520)], text(250, 'k'));
    }
}

// An output that takes nothing writes nothing, and every flush returns.
TEST(Strings, AnOutputThatTakesNothingGetsNoPieceAndTheFlushReturns) {
    Publisher pub;
    Tree t(pub);
    pub.capacityIs(0);
    t.sw->slotKindIs(text(500, 'a'));
    for (int i = 0; i < 3; ++i)
        pub.demuxer->flowOutsRun();
    EXPECT_EQ(pub.used(), 0u);
    EXPECT_TRUE(agentOf(pub, *t.sw)->flow()->hasDirtyAttributes());
    Strings got;
    pub.capacityIs(Zel::Connection::Out::kUnbounded);
    ASSERT_TRUE(drain(pub, got, 10));
    EXPECT_EQ(got.done[std::make_pair(t.id(t.sw).value(), 520)], text(500, 'a'));
    EXPECT_EQ(got.pieces, 1u);
}

// Sent directly, a string goes out at once only on an output with more than
// 49151 bytes free; otherwise it waits and the flush sends it in pieces.
TEST(Strings, SentDirectlyAStringWaitsUnlessTheOutputHasPlentyOfRoom) {
    Publisher pub;
    Tree t(pub, kNotify | kDirect);
    pub.capacityIs(40000);
    t.sw->slotKindIs("x16");
    EXPECT_EQ(pub.used(), 0u);
    auto* fo = agentOf(pub, *t.sw)->flow();
    ASSERT_TRUE(fo);
    EXPECT_TRUE(fo->bit(5));
    pub.demuxer->flowOutsRun();
    EXPECT_EQ(pub.records(), (Recs{unsized(t.id(t.sw), 520, P().whole("x16"))}));
    EXPECT_FALSE(fo->hasDirtyAttributes());

    pub.clear();
    pub.capacityIs(60000);
    t.sw->slotKindIs("x4");
    EXPECT_EQ(pub.records(), (Recs{unsized(t.id(t.sw), 520, P().whole("x4"))}));
}

}  // namespace
