// The demultiplexer: the handshake, what closes the connection and what only
// rejects a record, read-only peers, identifiers, flow-ins, and the flush
// schedule that runs again when the output has room.
#include <functional>
#include <map>
#include <random>
#include <set>

#include "Support.h"

namespace {

using namespace attrlog_test;
using Zel::NboAttrLog::Demuxer;
using Zel::NboAttrLog::kOpResendRequest;
using Zel::NboAttrLog::kOpTransaction;

// Encodes a handshake with freely chosen fields into an output of its own and returns the bytes,
// so that a test can feed a demultiplexer openings that a real peer would not send.
Bytes handshake(std::uint32_t version, std::string const& name, std::uint8_t role,
                std::uint8_t side) {
    Ptr<Zel::MemoryOut> out = Zel::MemoryConnection::logOut();
    out->nextHeaderIs({EntityId::connection(), 140, true, 0, 0, false});
    *out << Token::payloadStart << version << Zel::String8(name) << role << side
         << Token::payloadEnd;
    return bytesOf(out);
}
TEST(Demuxer, EachSideOpensWithItsHandshake) {
    // The role given here belongs to side a, the publisher; the answers of mayWrite at the end
    // follow from it.
    Link link(Zel::Connection::Out::kUnbounded, {}, Demuxer::Role::readOnly);
    EXPECT_TRUE(link.a->handshakeSent());
    EXPECT_FALSE(link.b->handshakeReceived());
    // Until the peer's handshake has arrived, the level is this side's own protocol version.
    EXPECT_EQ(link.b->versionLevel(), Zel::NboAttrLog::kProtocolVersion);
    link.pump();
    EXPECT_TRUE(link.b->handshakeReceived());
    EXPECT_EQ(link.b->peerName(), "publisher");
    EXPECT_EQ(link.a->peerName(), "mirror");
    EXPECT_EQ(link.pair.a.out->peerName(), "mirror");
    EXPECT_EQ(link.a->versionLevel(), Zel::NboAttrLog::kProtocolVersion);
    EXPECT_TRUE(link.a->mayWrite()) << "the mirror accepts writes";
    EXPECT_FALSE(link.b->mayWrite()) << "the publisher is read-only to its peer";
}

TEST(Demuxer, HandshakeWaitsForRoomAndGoesFirst) {
    // With capacity 0 not even the handshake fits, so it has to wait along with what is written
    // after it.
    Link link(0);
    EXPECT_FALSE(link.a->handshakeSent());
    EXPECT_FALSE(link.pair.a.out->hasSufficientBuffer());
    Replicated r(link);
    r.source->levelIs(4);  // waits in the flow-out
    EXPECT_EQ(link.pair.ab->used(), 0u);
    link.pair.capacityIs(1000);  // room: the handshake first, then what waits
    EXPECT_TRUE(link.a->handshakeSent());
    link.pump();
    // The level can only have arrived if the handshake went ahead of it, since a first record of
    // another kind closes the connection.
    EXPECT_EQ(r.mirror->level(), 4u);
    EXPECT_EQ(link.b->recordsRejected(), 0u);
}

// The name labels the trace, the bytes are what the peer sends, and the text is a part of the
// close reason that must be found.
struct BadOpening {
    char const* name;
    Bytes bytes;
    char const* text;
};

TEST(Demuxer, ABadOpeningClosesTheConnection) {
    std::uint32_t const v = Zel::NboAttrLog::kProtocolVersion;
    Bytes const good = handshake(v, "x", 0, 0);
    // A well-formed record that is wrong only as an opening. It serves as the first case and is
    // also appended to each case, so that something is left to read after the connection closes.
    Bytes const level = recordBytes({EntityId(5, 0), 300, false, 4, 0, false}, {0, 0, 0, 1});
    // The demultiplexer under test is side 1, so a handshake naming side 1 claims the same end.
    // The cases starting with the good handshake get past the opening and fail on what follows it.
    std::vector<BadOpening> const cases{
        {"a first record that is no handshake", level, "the first record is not a handshake"},
        {"a malformed first record", {0x01, 0x03}, "the first record is not a handshake"},
        {"an old protocol version", handshake(1, "x", 0, 0), "a peer of protocol version 1"},
        {"version 2, which reads no state records", handshake(2, "x", 0, 0),
         "a peer of protocol version 2; this side needs at least 3"},
        {"the same side", handshake(v, "x", 0, 1), "both ends of the connection"},
        {"a role of 2", handshake(v, "x", 2, 0), "role 2"},
        {"a handshake cut short",
         recordBytes({EntityId::connection(), 140, true, 0, 0, false}, {0, 0}),
         "a malformed handshake"},
        {"a second handshake", good + good, "a second handshake"},
        {"a frame over the limit", good + Bytes{0x80, 0x02, 0x00, 0x00},
         "a length of 131072 bytes"},
        {"a frame out of step", good + Bytes{0x03, 0x01, 0x05, 0x42}, "does not end with"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the receiving end gets a demultiplexer. Nothing but the bytes appended by the test
        // travels towards it, so no real handshake goes first.
        auto pair = Zel::MemoryConnection::pairIs();
        Ptr<Demuxer> b = new Demuxer(pair.b.out, "mirror", 1);
        std::vector<std::pair<std::string, bool>> reported;
        b->errorHandlerIs(
            [&](Zel::String8 const& t, bool closed) { reported.emplace_back(t.str(), closed); });
        pair.ab->bytesAppend(c.bytes + level);
        b->inputRun();
        EXPECT_TRUE(b->isClosed());
        EXPECT_NE(b->closeReason().str().find(c.text), std::string::npos) << b->closeReason();
        // One closing makes one report, with the closed flag set; the record left behind the bad
        // bytes must not cause a second.
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_TRUE(reported[0].second);
        EXPECT_EQ(b->inputRun(), 0u) << "nothing more is read";
        EXPECT_FALSE(pair.b.out->hasSufficientBuffer()) << "nothing more is written";
    }
}

TEST(Demuxer, ARejectedRecordLeavesTheConnectionGoing) {
    Link link;
    Replicated r(link);
    link.pump();
    EntityId const id = r.sourceSa->entityId();
    // Four records that each fail for a different reason, followed by a valid one that sets the
    // level to 8. The last shows that the reader still stands at a record boundary after each
    // rejection.
    Bytes const bad =
        recordBytes({EntityId(101, 0), 300, false, 4, 0, false}, {0, 0, 0, 1}) +  // nobody's
        recordBytes({id, 300, false, 2, 0, false}, {0, 1}) +                      // U32 of 2 bytes
        recordBytes({id, 300, true, 0, 77, false}, {0, 0, 0, 1}) +                // unknown opcode
        recordBytes({id, 300, false, 5, kOpTransaction, false}, {9, 0, 0, 0, 0}) +  // marker type 9
        recordBytes({id, 300, false, 4, 0, false}, {0, 0, 0, 8});
    std::vector<std::string> rejected;
    link.b->errorHandlerIs([&](Zel::String8 const& t, bool closed) {
        EXPECT_FALSE(closed);
        rejected.push_back(t.str());
    });
    // The bytes go straight into the pipe, past side a's output, which would not produce such
    // records from its agents.
    link.pair.ab->bytesAppend(bad);
    // Rejected records count as read: 5 are taken here, of which 4 are reported.
    EXPECT_EQ(link.b->inputRun(), 5u);
    EXPECT_FALSE(link.b->isClosed());
    EXPECT_EQ(r.mirror->level(), 8u) << "the record after the bad ones applies";
    ASSERT_EQ(rejected.size(), 4u);
    EXPECT_NE(rejected[0].find("no entity is registered under #101"), std::string::npos);
    EXPECT_NE(rejected[1].find("reading 4 bytes with 2 left"), std::string::npos);
    EXPECT_NE(rejected[2].find("an unknown opcode 77"), std::string::npos);
    EXPECT_NE(rejected[3].find("a transaction marker of type 9"), std::string::npos);
    EXPECT_EQ(link.b->recordsRejected(), 4u);
}

TEST(Demuxer, AReadOnlySideRefusesThePeersWrites) {
    Link link(Zel::Connection::Out::kUnbounded, {}, Demuxer::Role::readOnly);
    Replicated r(link);
    r.source->levelIs(3);
    link.pump();
    EXPECT_TRUE(r.sourceSa->flag(Zel::StreamAdapter::kReadOnlyPeerFlag));
    EXPECT_FALSE(r.sourceSa->convertedToWritable(false));
    // The mirror's own value becomes 9 at once; the publisher refuses the record, so the two sides
    // differ until the re-send further down.
    r.mirror->levelIs(9);  // the mirror's agent sends it to the publisher
    // A label write made by hand is the second refused record, so the count becomes 2 and the last
    // error names attribute 301.
    rawRecord(*link.pair.b.out, {r.mirrorSa->entityId(), 301, true, 0, 0, false}, {1, 0, 1, 'x'});
    link.pump();
    EXPECT_EQ(r.source->level(), 3u);
    EXPECT_EQ(r.source->label(), "");
    EXPECT_EQ(link.a->writesRefused(), 2u);
    // The expected text contains a byte position, which depends on the length of what the mirror
    // sent before this record. A change to the handshake or its peer name moves it.
    EXPECT_EQ(link.a->lastError(),
              "record for entity #5 attribute 301 at byte 32: write-update from readonly proxy: "
              "/g peerName: mirror");
    // A sync-mode record and a re-send request are no write-updates.
    r.mirrorSa->sendSyncMode(Zel::StreamAdapter::syncModeSynced);
    // A re-send request is the attribute's record with opcode 153.
    rawRecord(*link.pair.b.out, {r.mirrorSa->entityId(), 300, false, 4, kOpResendRequest, false},
              {0, 0, 0, 0});
    link.pump();
    EXPECT_EQ(link.a->writesRefused(), 2u);
    // The re-send request reached the agent although the peer may not write, and its answer
    // replaces the mirror's 9 with the publisher's 3.
    EXPECT_EQ(r.sourceSa->resends, 1);
    EXPECT_EQ(r.mirror->level(), 3u) << "the re-send answered with the publisher's value";
}

TEST(Demuxer, IdentifiersAreBoundTheirSideAndUnique) {
    Link link;
    Ptr<Gadget> g = new Gadget("g"), h = new Gadget("h");
    Ptr<GadgetSa> sa = bind(g, link.pair.a.out), other = bind(h, link.pair.a.out);
    // Starts with the identifiers already bound, so that a new one repeating either of them fails
    // as well. Both demultiplexers insert into the same set, which checks uniqueness across the
    // two sides.
    std::set<std::uint64_t> seen{sa->entityId().value(), other->entityId().value()};
    for (int i = 0; i < 100; ++i) {
        for (Demuxer* d : {link.a.ptr(), link.b.ptr()}) {
            EntityId const id = d->entityIdNew();
            EXPECT_TRUE(id.isValid());
            EXPECT_EQ(id.side(), d->side());
            EXPECT_TRUE(seen.insert(id.value()).second);
        }
    }
    EntityId const id = sa->entityId();
    EXPECT_EQ(link.a->reactor(id), sa.ptr());
    // The connection's own identifier is reserved for records such as the handshake, so no agent
    // may take it.
    EXPECT_THROW(other->doEntityIdIs(EntityId::connection(), link.a.ptr(), true),
                 Zel::AttrLogEntityException);
    // Written out instead of EXPECT_THROW because the message is checked too. ADD_FAILURE reports
    // the case where the binding goes through without an exception.
    try {
        other->doEntityIdIs(id, link.a.ptr(), true);
        ADD_FAILURE();
    } catch (Zel::AttrLogEntityException const& e) {
        EXPECT_EQ(e.text(), "entity identifier #5 is bound to another entity: /g");
    }
    EXPECT_EQ(link.a->reactor(id), sa.ptr()) << "a refused binding changes nothing";
    // The refused agent keeps the identifier it had, and stays registered under it.
    EXPECT_EQ(link.a->reactor(other->entityId()), other.ptr());
    EXPECT_EQ(link.a->entity(id), Ptr<Zel::Entity>(g));
}

// Agents registered under identifiers a peer chooses (runs of neighbours, far
// apart, high words), removed and registered again in random order: every one
// is found under its identifier, and nothing under one that was let go.
TEST(Demuxer, AgentsAreFoundUnderTheirIdentifiersThroughRemovals) {
    Link link;
    Demuxer& d = *link.b;
    std::vector<Ptr<Gadget>> gadgets;
    std::vector<Ptr<GadgetSa>> agents;
    std::vector<EntityId> ids;
    // Together 1300 distinct identifiers: counters 1 to 700, then 300 multiples of 2^20 and 300 of
    // 2^40. The groups cannot meet, as 300 * 2^20 is still far below 2^40.
    for (std::uint64_t c = 1; c <= 700; ++c)
        ids.push_back(EntityId::allocated(0, c));
    for (std::uint64_t c = 1; c <= 300; ++c)
        ids.push_back(EntityId::allocated(0, c << 20));
    for (std::uint64_t c = 1; c <= 300; ++c)
        ids.push_back(EntityId::allocated(0, c << 40));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        gadgets.push_back(new Gadget(Zel::Name("g" + std::to_string(i))));
        agents.push_back(bind(gadgets.back(), link.pair.b.out));
        // bind has registered the agent under an identifier of its own; taking that out leaves the
        // table empty, as the oracle below is at the start.
        d.reactorDel(agents.back()->entityId());
    }
    // A std::map kept in step with the demultiplexer serves as the reference for what must be
    // found and what must not.
    std::map<std::uint64_t, GadgetSa*> oracle;
    std::mt19937 rng(15);
    for (int step = 0; step < 20000; ++step) {
        std::size_t const i = rng() % ids.size();
        // Each step flips one identifier: a registered one is removed, an absent one is registered
        // again. Agent i is used with identifier i throughout, so the removal must hand back
        // exactly that agent.
        if (oracle.count(ids[i].value())) {
            EXPECT_EQ(d.reactorDel(ids[i]), Ptr<Zel::StreamAdapter>(agents[i]));
            oracle.erase(ids[i].value());
        } else {
            agents[i]->doEntityIdIs(ids[i], &d, true);
            oracle[ids[i].value()] = agents[i].ptr();
        }
        // The full comparison looks up all 1300 identifiers, so it runs at steps 0, 997, 1994 and
        // so on, 21 times in all.
        if (step % 997 != 0)
            continue;
        ASSERT_EQ(d.reactorCount(), oracle.size());
        for (EntityId const id : ids) {
            auto const it = oracle.find(id.value());
            ASSERT_EQ(d.reactor(id), it == oracle.end() ? nullptr : it->second)
                << "at step " << step << " under " << Zel::valueToStrep(id);
        }
    }
    EXPECT_EQ(d.reactors().size(), oracle.size());
    // One past the run of 1 to 700: an identifier that was never registered but has close
    // neighbours must not find one of them.
    EXPECT_EQ(d.reactor(EntityId::allocated(0, 701)), nullptr);
}

TEST(Demuxer, EntitiesAndFlowInsAreCapped) {
    Zel::NboAttrLog::Settings s;
    // Both limits are 2, so the third agent and the third flow-in are the ones refused.
    s.maxEntities = 2;
    s.maxFlowIns = 2;
    Link link(Zel::Connection::Out::kUnbounded, s);
    Ptr<Gadget> g[3] = {new Gadget("a"), new Gadget("b"), new Gadget("c")};
    bind(g[0], link.pair.a.out);
    bind(g[1], link.pair.a.out);
    EXPECT_THROW(bind(g[2], link.pair.a.out), Zel::AttrLogFormatException);
    EXPECT_EQ(link.a->reactorCount(), 2u);
    Ptr<Zel::NboAttrLog::FlowIn> f = link.b->flowInIs(EntityId(5, 0));
    // Asking again for an entity that has a flow-in returns the existing one and takes no second
    // place under the limit.
    EXPECT_EQ(link.b->flowInIs(EntityId(5, 0)), f) << "one per entity";
    link.b->flowInIs(EntityId(9, 0));
    EXPECT_THROW(link.b->flowInIs(EntityId(13, 0)), Zel::AttrLogFormatException);
    // Deleting a flow-in frees its place, which lets entity 13 in after its earlier refusal. A
    // second deletion finds nothing and answers false.
    EXPECT_TRUE(link.b->flowInDel(EntityId(9, 0)));
    EXPECT_FALSE(link.b->flowInDel(EntityId(9, 0)));
    EXPECT_TRUE(link.b->flowInIs(EntityId(13, 0)));
}

TEST(Demuxer, WaitingChangesGoOutOnceWhenRoomComesBack) {
    Link link(1000);
    Replicated r(link);
    // The handshake and the first values go out before the output is shut, so that the records
    // counted below come from the five changes alone.
    link.pump();
    link.pair.ab->capacityIs(0);
    for (std::uint32_t v = 1; v <= 5; ++v)
        r.source->levelIs(v);
    // Five changes share one flow-out. The value is taken when the record is finally written, so 5
    // goes out and 1 to 4 are never sent.
    EXPECT_EQ(link.a->flowOutsScheduled(), 1u);
    std::uint64_t const before = link.pair.a.out->recordsWritten();
    link.pair.ab->capacityIs(1000);  // runs the schedule
    EXPECT_EQ(link.pair.a.out->recordsWritten(), before + 1) << "one record for five changes";
    EXPECT_EQ(link.a->flowOutsScheduled(), 0u);
    link.pump();
    EXPECT_EQ(r.mirror->level(), 5u);
}

TEST(Demuxer, AStringFollowsTheReaderThroughASmallOutput) {
    Link link(120);
    Replicated r(link);
    link.pump();
    // At 3000 bytes the label is far larger than the 120-byte output and must travel in pieces.
    // The running alphabet makes lost or swapped pieces visible in most positions.
    std::string text(3000, ' ');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    r.source->labelIs(text);
    EXPECT_EQ(link.a->flowOutsScheduled(), 1u) << "the rest waits";
    link.b->inputRun();  // each record taken makes room, and the flush goes on
    EXPECT_EQ(r.mirror->label(), Zel::String8(text));
    EXPECT_EQ(link.a->flowOutsScheduled(), 0u);
    EXPECT_EQ(link.b->flowInCount(), 0u) << "the finished string's flow-in is gone";
}

TEST(Demuxer, AFlowOutMadeWithTheFlagGoesFirst) {
    Link link(0);
    Ptr<Gadget> g1 = new Gadget("one"), g2 = new Gadget("two");
    Ptr<GadgetSa> first = bind(g1, link.pair.a.out), second = bind(g2, link.pair.a.out);
    // This agent is in line before the other flow-out is made, so only the flag can put the second
    // one ahead of it.
    g1->levelIs(1);  // waits in a flow-out at the end of the line
    link.a->createFlowOut(second.ptr(), Zel::ConnectDesc(), true, Gadget::kLevel);
    // Only the direction from a to b is opened. The records are then decoded straight from the
    // pipe, without side b reading them.
    link.pair.ab->capacityIs(4096);
    // The handshake, then the flagged flow-out's level, then the other's (the
    // flagged one's label waits for an output with a whole message free).
    auto const log = Zel::NboAttrLog::decodeRecords(link.pair.ab->bytes());
    // An ASSERT, because the checks below index records 1 and 2.
    ASSERT_EQ(log.records.size(), 3u) << Zel::NboAttrLog::logText(log);
    EXPECT_EQ(log.records[1].header.entityId, second->entityId());
    EXPECT_EQ(log.records[2].header.entityId, first->entityId());
}

// An agent whose flush never gets anywhere.
class Stuck : public GadgetSa {
public:
    using GadgetSa::GadgetSa;
    // Answers with the attribute at which the flush should resume. Naming the same one each time
    // means no progress, which the demultiplexer has to recognise or its run would not end.
    AttributeId handleAttrFlowOut(AttributeId) override {
        ++calls;
        return Gadget::kLevel;
    }
    int calls = 0;
};

TEST(Demuxer, AFlushWithoutProgressWaitsForTheNextRun) {
    Link link;
    Ptr<Gadget> g = new Gadget("g");
    Ptr<Stuck> sa =
        new Stuck(Zel::StreamAdapter::kNotifyFlag, g.ptr(), 0, link.pair.a.out, nullptr);
    sa->hasNotificationActiveIs(true);
    sa->doThis();
    // The first run moves it from attribute 0 to 300, then finds it stuck.
    EXPECT_EQ(link.a->flowOutsRun(), 2u);
    EXPECT_EQ(link.a->flowOutsScheduled(), 1u) << "it keeps its place";
    EXPECT_EQ(link.a->flowOutsRun(), 1u);
    // Two calls in the first run and one in the second make 3: once it is known to be stuck, each
    // run tries it a single time.
    EXPECT_EQ(sa->calls, 3);
    EXPECT_EQ(sa->flowOut()->resumeAttr(), Gadget::kLevel);
}

TEST(Demuxer, TransactionMarkersReachTheAgent) {
    Link link;
    Replicated r(link);
    link.pump();
    EntityId const id = r.mirrorSa->entityId();
    // A flow-in for attribute 258 is made by hand, so that there is one for the end marker to
    // drop.
    link.b->flowInIs(id)->aidIs(258);
    r.sourceSa->sendTransactionMarker(258, Zel::StreamAdapter::attrTransactionBegin, 7);
    r.sourceSa->sendTransactionMarker(258, Zel::StreamAdapter::attrTransactionEnd, 0);
    // A negative attribute number is refused before anything is sent, which is why only two
    // markers arrive below.
    EXPECT_THROW(r.sourceSa->sendTransactionMarker(-258, Zel::StreamAdapter::attrTransactionEnd, 0),
                 Zel::RangeException);
    link.pump();
    ASSERT_EQ(r.mirrorSa->transactions.size(), 2u);
    EXPECT_EQ(r.mirrorSa->transactions[0].type, Zel::StreamAdapter::attrTransactionBegin);
    EXPECT_EQ(r.mirrorSa->transactions[0].arg, 7u);
    EXPECT_EQ(r.mirrorSa->transactions[1].type, Zel::StreamAdapter::attrTransactionEnd);
    EXPECT_EQ(link.b->flowIn(id), nullptr) << "the finished transaction's flow-in is dropped";
}

TEST(Demuxer, ARecordMovesTheReaderToItsEndWhateverTheAgentRead) {
    Link link;
    Replicated r(link);
    link.pump();
    EntityId const id = r.sourceSa->entityId();
    // The agent reads 4 of 12 payload bytes, then the fallback reads nothing.
    link.pair.ab->bytesAppend(recordBytes({id, 300, false, 12, 0, true}, Bytes(12, 0x01)) +
                              recordBytes({id, 999, false, 3, 0, false}, {1, 2, 3}) +
                              recordBytes({id, 300, false, 4, 0, false}, {0, 0, 0, 2}));
    EXPECT_EQ(link.b->inputRun(), 3u);
    // The level of 2 comes from the last record. It can be read correctly only if the 8 unread
    // bytes of the first record and the 3 of the second were skipped.
    EXPECT_EQ(r.mirror->level(), 2u);
    EXPECT_EQ(link.b->recordsIgnored(), 1u) << "attribute 999 went to the fallback";
    EXPECT_EQ(link.b->recordsRejected(), 0u);
}

TEST(Demuxer, TheManagerListsLiveDemultiplexers) {
    // Other demultiplexers may be alive in the same process, so the counts are compared with this
    // starting value.
    std::size_t const before = Zel::globalNboAttrLogDemuxerManager().count();
    auto link = std::make_unique<Link>();
    std::vector<Demuxer*> seen;
    for (auto it = Zel::globalNboAttrLogDemuxerManager().nboDemuxerIterator(); it; ++it) {
        seen.push_back(it.ptr());
        // The first turn destroys both demultiplexers of the link, and later resets do nothing.
        // The collected pointers are only counted afterwards, never followed.
        link.reset();  // destroyed during the walk: the snapshot holds on
    }
    EXPECT_EQ(seen.size(), before + 2);
    // The iterator ended with the loop, so the snapshot no longer keeps the link's demultiplexers
    // alive.
    EXPECT_EQ(Zel::globalNboAttrLogDemuxerManager().count(), before);
}

TEST(Demuxer, DestroyingItReleasesItsAgentsAndTheirEntities) {
    int const before = Gadget::alive;
    {
        Link link;
        Ptr<Gadget> g = new Gadget("g");
        bind(g, link.pair.a.out)->doThis();
        // Drops the test's own reference, so that the gadget lives on through its agent alone
        // until the link leaves the scope.
        g = nullptr;
        EXPECT_EQ(Gadget::alive, before + 1) << "held by its agent, held by the demultiplexer";
    }
    EXPECT_EQ(Gadget::alive, before);
}

TEST(Demuxer, AChildFoundAgainIsRegisteredUnderItsIdentifier) {
    Link link;
    Ptr<Gadget> g = new Gadget("g");
    Ptr<GadgetSa> sa = bind(g, link.pair.b.out);
    // An identifier of side 0, the peer's side, while the agent is bound on side b under a
    // different one.
    EntityId const peer = EntityId::allocated(0, 77);
    // With false the call only checks, and the agent is not under this identifier yet. With true
    // it registers the agent there, so the same check succeeds afterwards.
    EXPECT_FALSE(link.b->checkEphemeralEntityDeletion(g, peer, false));
    EXPECT_TRUE(link.b->checkEphemeralEntityDeletion(g, peer, true));
    EXPECT_EQ(sa->entityId(), peer);
    EXPECT_EQ(link.b->reactor(peer), sa.ptr());
    EXPECT_TRUE(link.b->checkEphemeralEntityDeletion(g, peer, false));
    Ptr<Gadget> lone = new Gadget("lone");
    EXPECT_FALSE(link.b->checkEphemeralEntityDeletion(lone, peer, true)) << "no agent";
}

}  // namespace
