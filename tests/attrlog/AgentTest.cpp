// The state-agent base and the entity's agent operations, on the Gadget of
// Support.h: making, finding and removing agents, identifiers, remounting,
// the anchors, the runtime's decisions for an agent, and a gadget replicated
// through an output whose capacity keeps changing.
#include <random>

#include "Support.h"

namespace {

using namespace attrlog_test;
using Zel::StreamAdapter;
using Zel::NboAttrLog::Demuxer;
using Zel::NboAttrLog::FlowIn;
using Zel::NboAttrLog::FlowOut;

// An agent class of its own, so that an agent of another class can be found.
class OtherSa : public GadgetSa {
public:
    using GadgetSa::GadgetSa;
};

TEST(Agent, MakingTwiceForOneOutputReusesTheAgent) {
    Link link;
    Ptr<Gadget> g = new Gadget("g");
    Ptr<GadgetSa> sa = bind(g, link.pair.a.out, StreamAdapter::kNotifyFlag);
    // Same output, one flag more: the existing agent has to come back with the flag added.
    Ptr<GadgetSa> again =
        bind(g, link.pair.a.out, StreamAdapter::kNotifyFlag | StreamAdapter::kDirectSendFlag);
    EXPECT_EQ(sa, again);
    EXPECT_TRUE(sa->flag(StreamAdapter::kDirectSendFlag)) << "the second call updates the flags";
    // A second registration would show here as a count of 2.
    EXPECT_EQ(link.a->reactorCount(), 1u);
    try {
        // A null output must throw. ADD_FAILURE reports the case in which the call returns
        // instead.
        g->zelNboAttrLogSaIs(0, 0, nullptr, nullptr);
        ADD_FAILURE();
    } catch (Zel::RangeException const& e) {
        EXPECT_EQ(e.text(), "null ValidPtr");
    }
}

TEST(Agent, AnAgentOfAnotherClassIsReplaced) {
    Link link;
    Ptr<Gadget> g = new Gadget("g");
    Ptr<GadgetSa> old = bind(g, link.pair.a.out);
    // Taken before the replacement, because it is needed afterwards to look for the old agent in
    // the demultiplexer.
    EntityId const oldId = old->entityId();
    // Calls the factory directly, since bind hands out a GadgetSa and this needs a different class
    // on the same output.
    Ptr<Zel::Entity::ZelNboAttrLogSa> made = Zel::zelNboAttrLogSaMake<OtherSa>(
        g.ptr(), StreamAdapter::kNotifyFlag, 0, link.pair.a.out, nullptr);
    EXPECT_NE(made.ptr(), old.ptr());
    EXPECT_TRUE(dynamic_cast<OtherSa*>(made.ptr()));
    EXPECT_EQ(link.a->reactor(oldId), nullptr) << "the old agent left the demultiplexer";
    EXPECT_EQ(g->zelNboAttrLogSa(link.pair.a.out), made);
}

// One gadget gets three agents: on a connected link, on a log with a demultiplexer and on a log
// without one. Each lookup must return the agent of exactly the output it names.
TEST(Agent, FoundAmongTheStreamAdaptersAtTheHeadOfTheList) {
    Link link;
    Ptr<Zel::MemoryOut> log = Zel::MemoryConnection::logOut();
    Ptr<Demuxer> logDemuxer = new Demuxer(log, "log", 0);
    Ptr<Gadget> g = new Gadget("g");
    Ptr<GadgetSa> onLink = bind(g, link.pair.a.out);
    Ptr<GadgetSa> onLog = bind(g, log);
    // No Demuxer is made for this output, yet its agent has to be found in the same way.
    Ptr<Zel::MemoryOut> bare = Zel::MemoryConnection::logOut();
    Ptr<GadgetSa> onBare = bind(g, bare);
    EXPECT_EQ(g->zelNboAttrLogSa(link.pair.a.out), onLink);
    EXPECT_EQ(g->zelNboAttrLogSa(log), onLog);
    EXPECT_EQ(g->zelNboAttrLogSa(bare), onBare);
    // The cast makes the lookup run on a const Entity, which must give the same agent.
    EXPECT_EQ(static_cast<Zel::Entity const&>(*g).zelNboAttrLogSa(log), onLog);
    EXPECT_EQ(g->zelNboAttrLogSa(nullptr), onLink)
        << "no output: the one registered on a connected connection";
    Ptr<Zel::MemoryOut> unused = Zel::MemoryConnection::logOut();
    EXPECT_EQ(g->zelNboAttrLogSa(unused), nullptr);
    // Asked with the log's agent, the lookup has to turn to the agent on the connected link.
    EXPECT_EQ(g->zelNboAttrLogSaForMsgChannel(onLog), onLink);
    EXPECT_EQ(g->notifieeHead()->zelRawReactor(), onBare.ptr()) << "the last agent first";
}

TEST(Agent, RemovedFromItsDemultiplexerOnlyWhereThereIsOne) {
    Link link;
    Ptr<Gadget> g = new Gadget("g");
    Ptr<GadgetSa> sa = bind(g, link.pair.a.out);
    // Deletion returns the agent it removed, and the agent gives up its identifier along with its
    // registration.
    EXPECT_EQ(g->zelNboAttrLogSaDel(link.pair.a.out), sa);
    EXPECT_EQ(link.a->reactorCount(), 0u);
    EXPECT_FALSE(sa->hasUnifiedEntityId());
    Ptr<Zel::MemoryOut> bare = Zel::MemoryConnection::logOut();
    Ptr<GadgetSa> onBare = bind(g, bare);
    // With no demultiplexer there is no registration to undo, so the call returns null.
    EXPECT_EQ(g->zelNboAttrLogSaDel(bare), nullptr);
    EXPECT_EQ(g->zelNboAttrLogSa(bare), onBare) << "the agent stays";
}

TEST(Agent, AnEntitysIdentifierOnAnOutput) {
    Link link;
    Ptr<Gadget> g = new Gadget("g");
    Ptr<Zel::NboAttrLog::Out> out = link.pair.a.out;
    // No agent exists yet. The third argument decides what happens then: true throws, false gives
    // an empty identifier. The second stays false so that no agent is made on the way.
    EXPECT_THROW(g->entityId(out, false, true, true), Zel::EntityIdUnavailableException);
    EXPECT_EQ(g->entityId(out, false, false, true), EntityId());
    EntityId const bound = g->entityId(out, true, true, true);
    EXPECT_TRUE(bound.isValid()) << "bind gives the entity an agent, and with it an identifier";
    // The query that threw above now succeeds, because the agent made by the binding call is still
    // there.
    EXPECT_EQ(g->entityId(out, false, true, true), bound);
    Ptr<Zel::MemoryOut> bare = Zel::MemoryConnection::logOut();
    bind(g, bare);
    EXPECT_THROW(g->entityId(bare, false, true, false), Zel::EntityIdUnavailableException)
        << "an output without a demultiplexer hands out no identifiers";
    // A null output is a different error from a missing identifier and has its own exception type.
    EXPECT_THROW(g->entityId(nullptr, false, true, true), Zel::RangeException);
}

TEST(Agent, AChildMadeUnderAnAnchorTakesTheAnchoredIdentifier) {
    Link link;
    Ptr<Gadget> parent = new Gadget("p");
    Ptr<Gadget> child = new Gadget("c");
    // Needed for the match: the anchor below names p as the parent, and the identifier is meant
    // for a child of p.
    child->parentIs(parent.ptr());
    EntityId const sent = EntityId::allocated(0, 4242);
    {
        Zel::MsgChannel::DeserializingEidAnchor outer(sent, parent.ptr());
        {
            // The inner anchor hides the outer one for the length of this block. The bindings
            // after it only work if its end brings the outer identifier and parent back.
            Zel::MsgChannel::DeserializingEidAnchor inner(EntityId::allocated(0, 1), child.ptr());
            EXPECT_EQ(Zel::MsgChannel::constrainer().deserializingInParent(), child.ptr());
        }
        EXPECT_EQ(Zel::MsgChannel::constrainer().deserializingEid(), sent) << "restored";
        Ptr<GadgetSa> sa = bind(child, link.pair.b.out);
        EXPECT_EQ(sa->entityId(), sent);
        EXPECT_EQ(link.b->reactor(sent), sa.ptr());
        Ptr<GadgetSa> other = bind(parent, link.pair.b.out);
        EXPECT_NE(other->entityId(), sent) << "the anchor is for the parent's new child only";
    }
    // With no anchor in force, the identifier is empty and the parent null.
    EXPECT_EQ(Zel::MsgChannel::constrainer().deserializingEid(), EntityId());
    EXPECT_EQ(Zel::MsgChannel::constrainer().deserializingInParent(), nullptr);
}

TEST(Agent, AWeakAgentLeavesWhenItsEntityGoesAway) {
    Link link;
    // Compared with a count taken beforehand rather than with zero, so that gadgets alive for
    // other reasons do not matter.
    int const before = Gadget::alive;
    Ptr<Gadget> g = new Gadget("g");
    Ptr<GadgetSa> sa =
        bind(g, link.pair.a.out, StreamAdapter::kNotifyFlag | StreamAdapter::kWeakFlag);
    // Starts a flow-out, so that the last check also covers work left in the demultiplexer.
    sa->doThis();
    // The raw pointer watches the agent without keeping it alive. Once the test's own reference is
    // gone, the agent must still be registered.
    GadgetSa* raw = sa.ptr();
    sa = nullptr;
    EXPECT_EQ(link.a->reactor(raw->entityId()), raw);
    // This is the last reference the test holds. The gadget can only be destroyed here if its weak
    // agent does not keep it alive.
    g = nullptr;
    EXPECT_EQ(Gadget::alive, before);
    EXPECT_EQ(link.a->reactorCount(), 0u);
    EXPECT_EQ(link.a->flowOutsScheduled(), 0u);
}

TEST(Agent, RemountingMovesTheAgentAndDropsItsFlowOut) {
    Link one, two;
    Ptr<Gadget> g = new Gadget("g");
    Ptr<GadgetSa> sa = bind(g, one.pair.a.out);
    sa->doThis();
    // Leaves unfinished work in the flow-out, which the remount has to discard.
    Zel::zelFlowOutBookmarkEnq(sa->flowOut(), std::uint8_t{0});
    EntityId const first = sa->entityId();
    // Remounting to null detaches the agent: output, identifier, flow-out and registration all go,
    // but the agent itself stays and can be mounted again.
    sa->doRemountSelf(nullptr);
    EXPECT_EQ(sa->nboAttrLogOut(), nullptr);
    EXPECT_EQ(sa->entityId(), EntityId());
    EXPECT_EQ(sa->flowOut(), nullptr);
    EXPECT_EQ(one.a->reactor(first), nullptr);
    EXPECT_EQ(one.a->flowOutsScheduled(), 0u);
    // The same agent registers on the second link under an identifier of that link.
    sa->doRemountSelf(two.pair.a.out);
    EXPECT_TRUE(sa->hasUnifiedEntityId());
    EXPECT_EQ(two.a->reactor(sa->entityId()), sa.ptr());
    g->levelIs(3);  // goes out on the new output
    two.pump();
    EXPECT_EQ(two.pair.a.out->recordsWritten(), 2u) << "the handshake and the level";
}

TEST(Agent, ImmediateTransmissionOrAFlowOutThatWaits) {
    Link link(1000);
    Ptr<Gadget> g = new Gadget("g");
    Ptr<GadgetSa> sa = bind(g, link.pair.a.out);
    // With room on the output and nothing waiting, the attribute may be written at once.
    EXPECT_TRUE(sa->prepareImmediateTransmission(Gadget::kLevel, false));
    ASSERT_NE(sa->flowOut(), nullptr) << "the agent always has a flow-out afterwards";
    link.a->flowOutsRun();
    EXPECT_FALSE(sa->flowOut()->isScheduled()) << "nothing waits in it";
    // The held flag alone must prevent immediate sending, even though there is room.
    sa->flagIs(StreamAdapter::kHeldFlag, true);
    EXPECT_FALSE(sa->prepareImmediateTransmission(Gadget::kLevel, false));
    sa->flagIs(StreamAdapter::kHeldFlag, false);
    // Only the last argument differs from the first call. With true the value has to wait, and the
    // flow-out is scheduled to carry it.
    EXPECT_FALSE(sa->prepareImmediateTransmission(Gadget::kLevel, true));
    EXPECT_TRUE(sa->flowOut()->isScheduled()) << "what waits is flushed when room comes";
    // Without capacity the agent can neither send at once nor go on with its flow-out.
    link.pair.ab->capacityIs(0);
    EXPECT_FALSE(sa->prepareImmediateTransmission(Gadget::kLevel, false));
    EXPECT_FALSE(sa->continueFlowOut());
}

TEST(Agent, HandlingAFlowInWhileARecordIsApplied) {
    Link link;
    Replicated r(link);
    // Completes the handshake, so that the level set next travels as a change of its own.
    link.pump();
    r.source->levelIs(1);
    link.pump();
    EXPECT_TRUE(r.mirrorSa->sawFlowIn) << "asked while the level record was applied";
    EXPECT_FALSE(r.mirrorSa->handlingFlowInFor(Gadget::kLevel)) << "not afterwards";
    Ptr<FlowIn> fi = link.b->flowInIs(r.mirrorSa->entityId());
    // Plants a half-received label by hand. The agent must then count as busy with that attribute
    // and with no other.
    Zel::zelFlowInIteratorIs(fi.ptr(), Gadget::kLabel, Zel::StringPieceIterator());
    EXPECT_TRUE(r.mirrorSa->handlingFlowInFor(Gadget::kLabel));
    EXPECT_FALSE(r.mirrorSa->handlingFlowInFor(Gadget::kLevel));
}

TEST(Agent, WritesAcrossAConnectionNeedBothSidesWritable) {
    Link writable;
    Replicated w(writable);
    EXPECT_FALSE(w.mirrorSa->convertedToWritable(false)) << "before the handshake";
    writable.pump();
    // Set by hand to show that a successful conversion clears it.
    w.mirrorSa->flagIs(StreamAdapter::kReadOnlyProxyFlag, true);
    EXPECT_TRUE(w.mirrorSa->convertedToWritable(true));
    EXPECT_FALSE(w.mirrorSa->flag(StreamAdapter::kReadOnlyProxyFlag));
    // The read-only role on this link must block conversion for both agents, the source's as well
    // as the mirror's.
    Link readOnly(Zel::Connection::Out::kUnbounded, {}, Demuxer::Role::readOnly);
    Replicated ro(readOnly);
    readOnly.pump();
    EXPECT_FALSE(ro.mirrorSa->convertedToWritable(true));
    EXPECT_FALSE(ro.sourceSa->convertedToWritable(true));
    Ptr<Zel::ZelType const> t = Zel::Entity::_fwkType();
    // The type arguments are only filled in to build the attribute; the expected text contains the
    // names of the gadget and the attribute.
    Zel::ZelAttr attr("level", Gadget::kLevel, t.ptr(), t.ptr(), nullptr, {});
    try {
        ro.mirrorSa->doThrowReadOnly(&attr);
        ADD_FAILURE();
    } catch (Zel::ReadOnlyException const& e) {
        EXPECT_EQ(e.text(), "write to read-only proxy: /g attribute level");
    }
}

TEST(Agent, AFullResyncStartsAFlowOutAtZero) {
    // Capacity 0 holds back all output, so the flow-out can be examined before anything has left.
    Link link(0);
    Ptr<Gadget> g = new Gadget("g");
    g->levelIs(5);
    g->labelIs("five");
    Ptr<GadgetSa> sa = bind(g, link.pair.a.out);
    sa->doThis();
    FlowOut* first = sa->flowOut();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->startAttr(), 0);
    // Simulates progress in the first flow-out. The second doThis must drop it and start over, or
    // attributes before the bookmark would be missed.
    Zel::zelFlowOutBookmarkEnq(first, Zel::Name("k"));
    sa->doThis();
    EXPECT_NE(sa->flowOut(), first) << "a new flow-out";
    // A count of 1 shows that the first flow-out was withdrawn when the second took its place.
    EXPECT_EQ(link.a->flowOutsScheduled(), 1u);
    Ptr<Gadget> mirror = new Gadget("g");
    Ptr<GadgetSa> msa = bind(mirror, link.pair.b.out);
    // The mirror takes the sender's identifier so that the records addressed to it find their
    // agent.
    msa->doEntityIdIs(sa->entityId(), link.b.ptr(), true);
    // Opens the output, so that the state held back so far can cross in full.
    link.pair.capacityIs(4096);
    link.pump();
    EXPECT_EQ(mirror->level(), 5u);
    EXPECT_EQ(mirror->label(), "five");
    Ptr<Zel::MemoryOut> bare = Zel::MemoryConnection::logOut();
    EXPECT_THROW(bind(g, bare)->doThis(), Zel::Exception) << "no demultiplexer to schedule it";
}

TEST(Agent, SyncModesAndWhatChildrenTake) {
    // 2 is a sync mode and 3 is none, which pins the upper end of the range.
    EXPECT_EQ(StreamAdapter::SyncModeInstance(2), StreamAdapter::syncModeResync);
    EXPECT_THROW(StreamAdapter::SyncModeInstance(3), Zel::RangeException);
    EXPECT_THROW(StreamAdapter::AttrTransactionTypeInstance(3), Zel::RangeException);
    Link link;
    Ptr<Gadget> p = new Gadget("p"), c = new Gadget("c");
    Ptr<GadgetSa> parent = bind(p, link.pair.a.out), child = bind(c, link.pair.a.out);
    parent->syncModeIs(StreamAdapter::syncModeResync);
    // The two gadgets are not parent and child here; the mode passes between the agents alone.
    parent->doFixChildFlags(child.ptr());
    EXPECT_EQ(child->syncMode(), StreamAdapter::syncModeResync);
}

TEST(Agent, TheAnchorsPutBackTheirFlagsOnEveryWayOut) {
    Link link;
    Ptr<Gadget> g = new Gadget("g");
    Ptr<GadgetSa> sa = bind(g, link.pair.a.out);
    try {
        GadgetSa::IsActiveAnchor active(sa.ptr());
        EXPECT_TRUE(sa->flag(StreamAdapter::kActiveFlag));
        // Leaves the block by an exception, so only the anchor's destructor can clear the flag.
        throw Zel::Exception("x");
    } catch (Zel::Exception const&) {
    }
    EXPECT_FALSE(sa->flag(StreamAdapter::kActiveFlag));
    {
        GadgetSa::HandlingScheduledFlowOutAnchor on(sa.ptr(), true);
        {
            // The inner anchor sets the opposite value. At its end it must put back the true it
            // found, not simply clear the flag.
            GadgetSa::HandlingScheduledFlowOutAnchor off(sa.ptr(), false);
            EXPECT_FALSE(sa->flag(StreamAdapter::kHandlingFlowOutFlag));
        }
        EXPECT_TRUE(sa->flag(StreamAdapter::kHandlingFlowOutFlag)) << "a nested flush restores";
    }
    EXPECT_FALSE(sa->flag(StreamAdapter::kHandlingFlowOutFlag));
}

TEST(Agent, RecordWritesAreTriedABoundedNumberOfTimes) {
    // Capacity 0 makes each attempt fail, so the retry limit is reached.
    Ptr<Zel::MemoryOut> out = Zel::MemoryConnection::logOut(0);
    int attempts = 0;
    EXPECT_FALSE(Zel::recordWrite([&] {
        ++attempts;
        // While the callback runs, a failed log write has to be marked as the expected exception.
        EXPECT_EQ(Zel::Expect::current(), Zel::ExceptionIds::kAttrLogWrite);
        out->nextHeaderIs({EntityId(5, 0), 1, true, 0, 0, false});
        *out << Token::payloadStart << Token::payloadEnd;
    }));
    EXPECT_EQ(attempts, Zel::kRecordAttempts);
    // Only a failed write turns into false; this exception must reach the caller.
    EXPECT_THROW(Zel::recordWrite([] { Zel::throwEntityIdUnavailableException("none"); }),
                 Zel::EntityIdUnavailableException);
}

TEST(Agent, TypeObjectsWithoutStreamOperationsSaySo) {
    Link link;
    Ptr<Gadget> g = new Gadget("g");
    try {
        Zel::Entity::_fwkType()->childAttrLogIs(nullptr, g.ptr(), link.pair.a.out);
        ADD_FAILURE();
    } catch (Zel::Exception const& e) {
        // Checks only the telling part of the message, leaving the rest free to change.
        EXPECT_NE(e.text().str().find("has no child collection"), std::string::npos) << e.text();
    }
    EXPECT_THROW(Zel::Entity::_fwkType()->newEntity(link.pair.a.in, 0, 0, nullptr), Zel::Exception);
    // Entity itself has no attribute log interface, so making an agent for it must throw, whereas
    // a Gadget gets one.
    Ptr<Zel::Entity> plain = new Zel::Entity("plain");
    EXPECT_FALSE(plain->zelHasAttrLogInterface());
    EXPECT_THROW(plain->zelNboAttrLogSaIs(0, 0, link.pair.a.out, nullptr), Zel::Exception);
    Ptr<GadgetSa> sa = bind(g, link.pair.a.out);
    // The qualified name calls the base class version directly, past any override in GadgetSa.
    EXPECT_THROW(sa->Zel::StreamAdapter::doSerializeOrphan(), Zel::Exception);
}

TEST(Agent, AZombieAgentIsSwitchedOffUntilTheMarkIsCleared) {
    Link link;
    Ptr<Gadget> g = new Gadget("g");
    Ptr<GadgetSa> sa = bind(g, link.pair.a.out);
    // The deletion mark and the notification state must move together in both directions, so that
    // clearing the mark leaves a working agent.
    sa->zelDoZombieReactors(true);
    EXPECT_TRUE(sa->zelMarkedForDeletion());
    EXPECT_FALSE(sa->hasNotificationActive());
    sa->zelDoZombieReactors(false);
    EXPECT_FALSE(sa->zelMarkedForDeletion());
    EXPECT_TRUE(sa->hasNotificationActive());
}

// ---- Resumption state of the flows

TEST(Flow, BookmarksAndParkedStringsAreValuesOfTheirOwn) {
    // Starts with nothing pending, so every piece of state checked below was put there by the
    // test.
    Ptr<FlowOut> flow = new FlowOut(Zel::MemoryConnection::logOut(), nullptr, Zel::ConnectDesc(),
                                    false, FlowOut::kNothingPending);
    FlowOut* fo = flow.ptr();
    EXPECT_FALSE(fo->hasDirtyAttributes());
    EXPECT_FALSE(fo->bookmark());
    Zel::zelFlowOutBookmarkEnq(fo, std::uint8_t{0});
    EXPECT_TRUE(fo->bookmark()) << "key 0 is a bookmark like any other";
    EXPECT_EQ(Zel::zelFlowOutBookmarkDeq<std::uint8_t>(fo), 0);
    EXPECT_FALSE(fo->bookmark());
    EXPECT_EQ(Zel::zelFlowOutBookmarkDeq<Zel::Name>(fo), Zel::Name()) << "none: an empty name";
    // A parked string is filed under the attribute id current at that moment, so the id is set
    // before each one: 518, then 520.
    fo->attrIdIs(518);
    Zel::zelFlowOutValueEnq(fo, Zel::StringPieceIteratorConst(Zel::String8("abc"), 1));
    fo->attrIdIs(520);
    Zel::String8 attribute("xyz");
    // The view borrows the string and starts at position 2. Parking must copy it, or the
    // assignment below would alter what is still to be sent.
    Zel::StringPieceIteratorConst view(attribute, 2);
    EXPECT_FALSE(view.owns());
    Zel::zelFlowOutValueEnq(fo, view);
    attribute = "changed while the rest waits";
    EXPECT_EQ(fo->valueIterAttr(), 520) << "a second parked string replaces the first";
    EXPECT_TRUE(fo->hasDirtyAttributes());
    auto it = Zel::zelFlowOutValueDeq<Zel::StringPieceIteratorConst>(fo);
    EXPECT_TRUE(it.owns());
    EXPECT_EQ(it.string(), "xyz") << "a parked rest is a copy of its own";
    EXPECT_EQ(it.position(), 2u);
    EXPECT_EQ(fo->valueIter(), nullptr);
    fo->pendingAbortIs(258);
    // Adding the same id again must not count twice: the first removal succeeds and the second
    // finds nothing.
    fo->pendingAbortIs(258);
    EXPECT_EQ(fo->pendingAbort().count(), 1u);
    EXPECT_TRUE(fo->pendingAbortDel(258));
    EXPECT_FALSE(fo->pendingAbortDel(258));
    EXPECT_FALSE(fo->hasDirtyAttributes());
}

TEST(Flow, AFlowInNeverMixesPiecesOfTwoStrings) {
    Ptr<FlowIn> fi = new FlowIn(EntityId(5, 0));
    // The last argument says whether a piece continues a string. False begins one; true must find
    // the one begun for the same attribute, otherwise the result is null.
    Zel::StringPieceIterator* a =
        Zel::zelFlowInIterator<Zel::StringPieceIterator>(fi.ptr(), 518, false);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(fi->aid(), 518);
    EXPECT_EQ(Zel::zelFlowInIterator<Zel::StringPieceIterator>(fi.ptr(), 518, true), a);
    EXPECT_EQ(Zel::zelFlowInIterator<Zel::StringPieceIterator>(fi.ptr(), 520, true), nullptr)
        << "the unfinished string of another attribute is dropped";
    EXPECT_EQ(fi->iter(), nullptr);
    Zel::zelFlowInIteratorIs(fi.ptr(), 520, Zel::StringPieceIterator());
    EXPECT_EQ(fi->aid(), 520);
    // Removal resets the attribute id together with the iterator, so the flow-in is as good as
    // new.
    Zel::zelFlowInIteratorDel<Zel::StringPieceIterator>(fi.ptr(), 520);
    EXPECT_EQ(fi->iter(), nullptr);
    EXPECT_EQ(fi->aid(), 0);
}

// ---- A gadget replicated through an output of changing capacity.

TEST(Agent, TheMirrorEndsEqualWhateverTheCapacityDid) {
    // The fixed seed makes a failure repeatable, and the trace names the run in which it happened.
    std::mt19937 rng(11);
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        // Gives a starting capacity from 1 to 300.
        Link link(1 + rng() % 300);
        Replicated r(link);
        for (int step = 0; step < 60; ++step) {
            switch (rng() % 5) {
                case 0: r.source->levelIs(rng() % 10); break;
                case 1:
                    // The length runs from 0 to 699, while the capacity stays at 399 or less
                    // during the steps, so a label may have to cross in several pieces. Length 0
                    // covers the empty label.
                    r.source->labelIs(
                        std::string(rng() % 700, static_cast<char>('a' + rng() % 26)));
                    break;
                // Can be 0, which blocks output until the capacity is raised again.
                case 2: link.pair.ab->capacityIs(rng() % 400); break;
                case 3: link.b->inputRun(rng() % 4); break;
                case 4: link.a->flowOutsRun(); break;
            }
        }
        // Room must come before the last flush and pump; otherwise waiting data could stay behind
        // and the comparison would be premature.
        link.pair.capacityIs(4096);
        link.a->flowOutsRun();
        link.pump();
        // Only the final values are compared; which of the intermediate ones were sent is left
        // open.
        EXPECT_EQ(r.mirror->level(), r.source->level());
        EXPECT_EQ(r.mirror->label(), r.source->label());
        EXPECT_EQ(link.a->flowOutsScheduled(), 0u);
        // Having no flow-out is fine, but one that remains must have nothing left to send.
        EXPECT_FALSE(r.sourceSa->flow() && r.sourceSa->flow()->hasDirtyAttributes());
        EXPECT_EQ(link.b->recordsRejected(), 0u) << link.b->lastError();
    }
}

}  // namespace
