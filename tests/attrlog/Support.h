// Fixtures of the attribute-log tests: byte helpers, and a small replicated
// entity (Gadget) with a state agent written the way the model's agents use the
// runtime: a notifiee adapter at the head of the observer list, a flow-out with
// dirty bits, a scalar sent at once or at the next flush, a string sent in
// pieces and received through a flow-in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/attrlog/Decoder.h"
#include "runtime/attrlog/LogFile.h"
#include "runtime/attrlog/Memory.h"
#include "runtime/attrlog/StreamAdapter.h"

namespace attrlog_test {

using Bytes = std::vector<std::uint8_t>;
using Zel::AttributeId;
using Zel::EntityId;
using Zel::Ptr;
using Zel::NboAttrLog::MsgHeader;
using Token = Zel::Connection::Out::TransactToken;

inline Bytes bytesOf(std::span<std::uint8_t const> s) {
    return Bytes(s.begin(), s.end());
}
inline Bytes bytesOf(Ptr<Zel::MemoryOut> const& out) {
    return bytesOf(out->pipe()->bytes());
}

// A record of the given header and raw payload, written through the output.
inline void rawRecord(Zel::NboAttrLog::Out& out, MsgHeader const& h, Bytes const& payload) {
    out.nextHeaderIs(h);
    out << Token::payloadStart;
    // The payload goes in as raw bytes, so a sized header has to name exactly payload.size()
    // bytes; the end token is where the output compares the two.
    out.bytesPut(payload);
    out << Token::payloadEnd;
}
// The bytes of such a record, framed.
inline Bytes recordBytes(MsgHeader const& h, Bytes const& payload) {
    Ptr<Zel::MemoryOut> out = Zel::MemoryConnection::logOut();
    rawRecord(*out, h, payload);
    return bytesOf(out);
}
// Bytes is only an alias of std::vector, so argument-dependent lookup searches std and does not
// find this operator; a caller needs the names of attrlog_test in scope.
inline Bytes operator+(Bytes a, Bytes const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// A stream as a log file holds it (runtime/attrlog/LogFile.h), in one block.
inline Bytes logFileOf(Bytes const& stream) {
    Bytes file = Zel::NboAttrLog::LogFileWriter::header();
    Zel::NboAttrLog::LogFileWriter::blocksAppend(file, stream);
    return file;
}
// The stream a log file holds; a file that does not read fails the test.
inline Bytes streamOf(Bytes const& file) {
    Zel::NboAttrLog::LogFileReader reader;
    reader.bytesAppend(file);
    Bytes stream;
    for (std::span<std::uint8_t const> data; reader.next(data);)
        stream.insert(stream.end(), data.begin(), data.end());
    // Called once the loop has drained the reader: only now is it known that no more bytes follow,
    // so error() is asked after this and not before.
    reader.endOfFile();
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns
    // Bytes. After a failure the caller still gets what was read.
    EXPECT_TRUE(reader.error().empty()) << reader.error().str();
    return stream;
}

// ---- Gadget: an entity with a U32 `level` (300) and a string `label` (301).

class Gadget : public Zel::Entity {
    using Zel_BitSet = Zel::PtrInterface::NotifieeConst::Zel_BitSet;

public:
    // The callbacks have empty bodies, so a reactor overrides just those it needs.
    class NotifieeConst : public Zel::Entity::NotifieeConst {
    public:
        virtual void onLevel() {}
        virtual void onLabel() {}
        void notifierIs(Ptr<Zel::PtrInterface const> const& p) override {
            zelNotifierIs(Zel::zelNotifierCast<Gadget>(p));
        }
    };
    class ZelNboAttrLogSa;

    static constexpr AttributeId kLevel = 300;
    static constexpr AttributeId kLabel = 301;
    // Raised by the constructor and lowered by the destructor, so it shows whether a reference
    // still keeps a gadget alive. It is a plain int without locking, and nothing here resets it
    // between tests.
    static inline int alive = 0;

    explicit Gadget(Zel::Name const& name) : Entity(name) { ++alive; }
    ~Gadget() override { --alive; }

    std::uint32_t level() const noexcept { return level_; }
    // The change goes through zelScalarIs with its attribute and callback; an assignment straight
    // to level_ would skip onLevel, and the agent would have nothing to send.
    void levelIs(std::uint32_t v) {
        zelScalarIs<NotifieeConst>(level_, v, kLevel, &NotifieeConst::onLevel);
    }
    Zel::String8 const& label() const noexcept { return label_; }
    void labelIs(Zel::String8 const& v) {
        zelScalarIs<NotifieeConst>(label_, v, kLabel, &NotifieeConst::onLabel);
    }

    bool zelHasAttrLogInterface() const override { return true; }
    Zel::ValidPtr<Zel::Entity::ZelNboAttrLogSa> zelNboAttrLogSaIs(
        Zel_BitSet flags, std::uint32_t number, Ptr<Zel::NboAttrLog::Out> const& out,
        Zel::PtrInterface* entry) override;

private:
    std::uint32_t level_ = 0;
    Zel::String8 label_;
};

// Local changes reach this agent through its Adapter. onLevel and onLabel write a record at once
// or set a bit in the FlowOut, and handleAttrFlowOut later writes what the bits name. Records from
// the peer, and re-send requests, come in through handleAttrDeserialization.
class Gadget::ZelNboAttrLogSa : public Zel::Entity::ZelNboAttrLogSa {
public:
    static constexpr std::uint32_t kLevelDirty = 0x1;
    static constexpr std::uint32_t kLabelDirty = 0x2;

    class FlowOut : public Zel::NboAttrLog::FlowOut {
    public:
        FlowOut(Ptr<Zel::NboAttrLog::Out> const& out, Zel::StreamAdapter* agent,
                Zel::ConnectDesc const& desc, bool flag, AttributeId start)
            : Zel::NboAttrLog::FlowOut(out, agent, desc, flag, start) {
            std::uint32_t const s = static_cast<std::uint32_t>(start);
            // Marks the attributes at or after start: 300 gives 0x3, 301 gives 0x2 and 302 gives
            // 0. The cast to unsigned puts a negative start above both identifiers, so it marks
            // nothing.
            dirty = (s <= kLevel ? kLevelDirty : 0) | (s <= kLabel ? kLabelDirty : 0);
        }
        bool hasDirtyAttributes() const override {
            return dirty != 0 || Zel::NboAttrLog::FlowOut::hasDirtyAttributes();
        }
        // One bit for each attribute that still has to be sent. waitFor sets a bit, and
        // handleAttrFlowOut clears it only after the value has been written whole.
        std::uint32_t dirty;
    };

    // Stands in the gadget's observer list in place of the agent and forwards to it. Each callback
    // checks agent_, since the adapter can outlast the agent if something else still holds a
    // reference to it.
    class Adapter : public Gadget::NotifieeConst {
    public:
        explicit Adapter(ZelNboAttrLogSa* agent) : agent_(agent) {}
        Zel::PtrInterface::NotifieeConst* zelRawReactor() const override { return agent_; }
        Ptr<Zel::PtrInterface::NotifieeConst> zelReactor() const override {
            return Ptr<Zel::PtrInterface::NotifieeConst>(agent_);
        }
        void onLevel() override {
            if (agent_)
                agent_->onLevel();
        }
        void onLabel() override {
            if (agent_)
                agent_->onLabel();
        }
        void onZeroReferences() override {
            if (agent_)
                agent_->onZeroReferences();
        }
        // Not an owning pointer: the agent holds the adapter through adapter_, and a counted
        // pointer back would form a cycle. The agent's destructor sets it to null.
        ZelNboAttrLogSa* agent_;
    };

    ZelNboAttrLogSa(Zel_BitSet flags, Gadget const* g, std::uint32_t number,
                    Ptr<Zel::NboAttrLog::Out> const& out, Zel::PtrInterface* entry)
        : Zel::Entity::ZelNboAttrLogSa(flags, g, number, out, entry) {
        adapter_ = new Adapter(this);
        // The order matters: weak setting, then notifier, then registration, so that the adapter
        // is complete before the gadget can call it.
        adapter_->isWeakReferenceIs(true);
        adapter_->notifierIs(Ptr<Zel::PtrInterface const>(g));
        adapter_->isRegisteredNotifieeIs(true);
        if (flag(kWeakFlag))
            isWeakReferenceIs(true);
        zelNotifierIs(g);
    }
    ~ZelNboAttrLogSa() override {
        // The back pointer is cut first, so a callback that arrives during the two calls below
        // ends at the adapter's null check and not in a half-destroyed agent.
        adapter_->agent_ = nullptr;
        adapter_->isRegisteredNotifieeIs(false);
        adapter_->notifierIs(nullptr);
    }

    Gadget* gadget() { return static_cast<Gadget*>(zelNotifierEntity()); }
    // Null while nothing waits to be sent. The cast is unchecked and relies on flowOutIs making
    // this agent's own FlowOut type.
    FlowOut* flow() const { return static_cast<FlowOut*>(flowOut()); }

    Ptr<Zel::NboAttrLog::FlowOut> flowOutIs(Ptr<Zel::NboAttrLog::Out> const& out,
                                            Zel::ConnectDesc const& desc, bool flag,
                                            AttributeId start) override {
        return new FlowOut(out, this, desc, flag, start);
    }

    // ---- Outbound: sent at once when the output has room, else marked.
    void onLevel() {
        // Ask consumed() once per notification and before anything else: it also clears the active
        // flag, so a second call would give another answer.
        if (consumed())
            return;
        // While a flow-out exists the value is not written directly, so it cannot overtake what
        // already waits there. A write that fails also falls through to waitFor.
        if (!flow() && nboAttrLogOut()->hasSufficientBuffer() &&
            Zel::recordWrite([&] { writeLevel(); }))
            return;
        waitFor(kLevelDirty);
    }
    void onLabel() {
        if (consumed())
            return;
        if (!flow() && nboAttrLogOut()->hasSufficientBuffer()) {
            Zel::StringPieceIteratorConst it(gadget()->label());
            if (sendPieces(it))
                return;
            // waitFor comes first because it creates the flow-out that the next two lines use. The
            // iterator is then parked under kLabel, so the flush goes on after the last piece
            // sent.
            waitFor(kLabelDirty);
            flow()->attrIdIs(kLabel);
            Zel::zelFlowOutValueEnq(flow(), it);
            return;
        }
        // A new value: the rest of an older one, parked, is stale.
        if (flow() && flow()->valueIterAttr() == kLabel)
            flow()->valueIterIs(nullptr, 0);
        // With no iterator parked, the flush starts the new label at position 0, and a piece at 0
        // makes the receiver drop the older part.
        waitFor(kLabelDirty);
    }

    // Writes the marked attributes from start upward, in order of identifier. It returns the
    // attribute it could not finish, or 0 after going through to the end. If the label runs out of
    // room, the result is 301, and a call with start 301 passes over the level.
    AttributeId handleAttrFlowOut(AttributeId start) override {
        FlowOut* fo = flow();
        HandlingScheduledFlowOutAnchor anchor(this, fo != nullptr);
        if (!fo)
            return 0;
        ++flushes;
        if (start <= kLevel && (fo->dirty & kLevelDirty)) {
            fo->attrIdIs(kLevel);
            // On a stop here the dirty bit stays set, so the level is still owed.
            if (!continueFlowOut() || !Zel::recordWrite([&] { writeLevel(); }))
                return kLevel;
            fo->dirty &= ~kLevelDirty;
        }
        if (start <= kLabel && (fo->dirty & kLabelDirty)) {
            fo->attrIdIs(kLabel);
            // A parked iterator keeps its position, so pieces already sent are not repeated;
            // otherwise the current label is sent from its beginning.
            Zel::StringPieceIteratorConst it =
                fo->valueIterAttr() == kLabel
                    ? Zel::zelFlowOutValueDeq<Zel::StringPieceIteratorConst>(fo)
                    : Zel::StringPieceIteratorConst(gadget()->label());
            if (!sendPieces(it)) {
                Zel::zelFlowOutValueEnq(fo, it);
                return kLabel;
            }
            fo->dirty &= ~kLabelDirty;
        }
        return 0;
    }

    // ---- Inbound.
    void handleAttrDeserialization(AttributeId attr, DeserializationOptions options,
                                   std::uint32_t length,
                                   Ptr<Zel::NboAttrLog::In> const& input) override {
        // A null input means a value from the peer, read from the reverse log and applied. A given
        // input is a re-send request, answered by sending the gadget's own value.
        Ptr<Zel::NboAttrLog::In> in = input ? input : nboAttrLogOut()->reverseLog();
        if (!in)
            return;
        bool const apply = !input;
        std::optional<IsActiveAnchor> active;
        // Applying a value calls onLevel or onLabel through the adapter. While the agent is
        // active, consumed() stops that notification, so the value is not sent back to where it
        // came from.
        if (apply)
            active.emplace(this);
        seenOptions = options;
        sawFlowIn = handlingFlowInFor(attr);
        Ptr<Zel::NboAttrLog::Demuxer> d = streamDemuxer();
        if (attr == kLevel) {
            // Read in both cases: a re-send request's four bytes are taken as well, and their
            // value is dropped.
            std::uint32_t const v = in->nextU32();
            if (apply) {
                gadget()->levelIs(v);
            } else {
                ++resends;
                onLevel();
            }
            return;
        }
        if (attr == kLabel) {
            if (!apply) {
                ++resends;
                onLabel();
                return;
            }
            // A flow-in exists only while a label is partly received. Without one, the local
            // iterator takes the piece, which is enough when the string comes whole.
            Zel::NboAttrLog::FlowIn* fi = d ? d->flowIn(entityId()) : nullptr;
            Zel::StringPieceIterator local;
            Zel::StringPieceIterator* it =
                fi ? Zel::zelFlowInIterator<Zel::StringPieceIterator>(fi, attr, false) : &local;
            if (length != 0) {
                // Keeps the piece reader inside this attribute's own bytes, even if the payload
                // holds more after them.
                Zel::ConnectionInSizeAnchor bound(in, length);
                in >> *it;
            }
            // More pieces are to come. A first piece moves from the local iterator into a new
            // flow-in; for later ones, it already points at the stored iterator, so nothing needs
            // storing.
            if (it->moreExpected() && it->started()) {
                if (!fi) {
                    Ptr<Zel::NboAttrLog::FlowIn> made = d->flowInIs(entityId());
                    Zel::zelFlowInIteratorIs(made.ptr(), attr, *it);
                }
                return;
            }
            // The label is set only when complete, so observers see no partial string. This must
            // precede the deletions below, because it may point into the flow-in.
            gadget()->labelIs(it->string());
            if (fi) {
                Zel::zelFlowInIteratorDel<Zel::StringPieceIterator>(fi, attr);
                d->flowInDel(entityId());
            }
            return;
        }
        // Attributes other than these two belong to the base class. It gets the original input,
        // not in, so that it can still tell a re-send request from a value.
        doBaseZelNboAttrLogSaMsg(attr, options, length, input);
    }

    void handleAttrTransaction(AttributeId attr, AttrTransactionType type,
                               std::uint32_t arg) override {
        transactions.push_back({attr, type, arg});
        Zel::Entity::ZelNboAttrLogSa::handleAttrTransaction(attr, type, arg);
    }

    struct Transaction {
        AttributeId attr;
        AttrTransactionType type;
        std::uint32_t arg;
    };
    std::vector<Transaction> transactions;
    DeserializationOptions seenOptions;
    bool sawFlowIn = false;
    int resends = 0;
    int flushes = 0;

private:
    // The guard: a change applied from the peer, or an agent without output,
    // sends nothing.
    bool consumed() {
        // Clearing the flag makes it good for one notification: a second change made under the
        // same anchor is sent.
        if (flag(kActiveFlag)) {
            flagIs(kActiveFlag, false);
            return true;
        }
        return !nboAttrLogOut();
    }
    void waitFor(std::uint32_t bit) {
        if (!flow())
            streamDemuxer()->createFlowOut(this, Zel::ConnectDesc(), false,
                                           Zel::NboAttrLog::FlowOut::kNothingPending);
        // The bit is set before scheduling, so the flow-out already reports dirty attributes when
        // it is queued.
        flow()->dirty |= bit;
        streamDemuxer()->flowOutScheduleIs(flow());
    }
    void writeLevel() {
        auto const& out = nboAttrLogOut();
        // Takes the level at the time of writing, so several changes made while waiting go out as
        // one record with the latest value.
        out->nextHeaderIs(MsgHeader(entityId(), kLevel, false, 4, 0, false));
        out << Token::payloadStart << gadget()->level() << Token::payloadEnd;
    }
    // Pieces while the output has room; true when the string is sent whole.
    bool sendPieces(Zel::StringPieceIteratorConst& it) {
        auto const& out = nboAttrLogOut();
        // An empty string is at position 0 and at its end together. Without first the loop would
        // not run, and the peer would never learn that the label became empty.
        bool first = it.position() == 0;
        while (first || !it.atEnd()) {
            if (!out->hasSufficientBuffer() || out->freeSpace() < out->maxMessageSize())
                return false;
            // Writing moves the iterator. Working on a copy leaves it at the last piece that went
            // out if the write fails, and the reset inside the lambda gives each run the same
            // start.
            Zel::StringPieceIteratorConst attempt = it;
            bool const written = Zel::recordWrite([&] {
                attempt = it;
                // Unsized, because the length of the piece is settled only while it is being
                // written.
                out->nextHeaderIs(MsgHeader(entityId(), kLabel, true, 0, 0, false));
                out << Token::payloadStart << attempt << Token::payloadEnd;
            });
            if (!written)
                return false;
            it = attempt;
            first = false;
        }
        return true;
    }

    Ptr<Adapter> adapter_;
};

inline Zel::ValidPtr<Zel::Entity::ZelNboAttrLogSa> Gadget::zelNboAttrLogSaIs(
    Zel_BitSet flags, std::uint32_t number, Ptr<Zel::NboAttrLog::Out> const& out,
    Zel::PtrInterface* entry) {
    return Zel::zelNboAttrLogSaMake<ZelNboAttrLogSa>(this, flags, number, out, entry);
}

using GadgetSa = Gadget::ZelNboAttrLogSa;

inline Ptr<GadgetSa> bind(Ptr<Gadget> const& g, Ptr<Zel::NboAttrLog::Out> const& out,
                          std::uint32_t flags = Zel::StreamAdapter::kNotifyFlag) {
    Ptr<Zel::Entity::ZelNboAttrLogSa> sa = g->zelNboAttrLogSaIs(flags, 0, out, nullptr);
    // The unchecked cast holds because Gadget's override makes no other agent type.
    return Ptr<GadgetSa>(static_cast<GadgetSa*>(sa.ptr()));
}

// A publisher (side a) and a mirror (side b) joined in memory, with a gadget
// bound on each side under the same identifier.
struct Link {
    // Has to stay the first member: members are initialized in order of declaration, and both
    // demuxers are built from its outputs.
    Zel::MemoryConnection::Pair pair;
    Ptr<Zel::NboAttrLog::Demuxer> a;
    Ptr<Zel::NboAttrLog::Demuxer> b;
    explicit Link(std::uint64_t capacity = Zel::Connection::Out::kUnbounded,
                  Zel::NboAttrLog::Settings const& settings = {},
                  Zel::NboAttrLog::Demuxer::Role roleA = Zel::NboAttrLog::Demuxer::Role::writable)
        : pair(Zel::MemoryConnection::pairIs(capacity, settings)),
          a(new Zel::NboAttrLog::Demuxer(pair.a.out, "publisher", 0, roleA)),
          b(new Zel::NboAttrLog::Demuxer(pair.b.out, "mirror", 1)) {}
    // Delivers what waits, both ways, until nothing moves.
    void pump() {
        for (int i = 0; i < 100; ++i) {
            // Both sides run in each round, since input handled on one can produce output for the
            // other. Only a round in which neither moves ends the loop, and the cap of 100 turns
            // an endless exchange into a failure.
            std::size_t const n = b->inputRun() + a->inputRun();
            if (n == 0)
                return;
        }
        FAIL() << "the link does not settle";
    }
};

// A gadget on each side of a link, the mirror's agent under the source's
// identifier.
struct Replicated {
    // Held by reference, so the Link has to outlive this object.
    Link& link;
    Ptr<Gadget> source = new Gadget("g");
    Ptr<Gadget> mirror = new Gadget("g");
    Ptr<GadgetSa> sourceSa;
    Ptr<GadgetSa> mirrorSa;
    explicit Replicated(Link& l) : link(l) {
        sourceSa = bind(source, link.pair.a.out);
        mirrorSa = bind(mirror, link.pair.b.out);
        // Each bind gives its agent an identifier of its own side. The mirror takes over the
        // source's, so that records about the source reach it.
        mirrorSa->doEntityIdIs(sourceSa->entityId(), link.b.ptr(), true);
    }
};

}  // namespace attrlog_test
