// Flows: what a state agent has still to send (flow-out) or is still receiving
// (flow-in).
//
// FLOW-OUT
//   A Zel::NboAttrLog::FlowOut belongs to one agent and one output. The
//   demultiplexer makes it (Demuxer::createFlowOut, through the agent's
//   flowOutIs factory, so that each agent class has its own with its dirty
//   bits), keeps it in its schedule while it has work, and calls the agent's
//   handleAttrFlowOut when the output has room. The runtime's part of its state:
//     attribute        where the flush stands (attrIdIs)
//     bookmark         the key a collection transfer resumes at; at most one
//     value iterator   the rest of a string sent in part, with the attribute it
//                      belongs to; at most one, a new one replaces it
//     outstanding keys set to 1 while a string rest is parked
//     data bits        0x4: send dirty keys only; 0x10: stopped (a write failed
//                      for lack of an entity identifier); the flush clears 0x10
//     pending aborts   attributes whose open collection transfer must be
//                      aborted; the flush sends an abort marker for each
//   The base hasDirtyAttributes() answers for that state: a pending abort or a
//   parked string. Agent classes add their dirty bits and keys.
//
// FLOW-IN
//   A Zel::NboAttrLog::FlowIn is kept by the demultiplexer per entity
//   identifier (at most Settings::maxFlowIns of them): the attribute being
//   received, a string assembled from pieces, and whether a transaction of that
//   attribute is being handled.
//
// RESUMPTION VALUES
//   Bookmarks and iterators are owned by their flow as Zel::NboAttrLog::FlowHeld
//   values; the templates below store and take them by type. Keys of value 0
//   are keys like any other: a flow has a bookmark exactly when bookmark() is
//   not null.
//
// Threads: not thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/HashMap.h"
#include "runtime/attrlog/Connection.h"
#include "runtime/attrlog/NboAttrLog.h"

namespace Zel {

class StreamAdapter;

namespace NboAttrLog {

class FlowHeld {
public:
    virtual ~FlowHeld() = default;
};

template <class T>
class FlowHeldOf final : public FlowHeld {
public:
    explicit FlowHeldOf(T v) : value(std::move(v)) {}
    T value;
};

class FlowOut : public PtrInterface {
public:
    // An element of the pending-abort collection, keyed by attribute.
    class ZelPendingAbort : public PtrInterface {
    public:
        ZelPendingAbort(AttributeId attr, bool value) noexcept : attr_(attr), value_(value) {}
        AttributeId fwkKey() const noexcept { return attr_; }
        HashMapLink& fwkHmLink() noexcept { return link_; }
        bool value() const noexcept { return value_; }
        void valueIs(bool v) noexcept { value_ = v; }

    private:
        AttributeId attr_;
        bool value_;
        HashMapLink link_;
    };
    using PendingAbortMap = HashMap<ZelPendingAbort, AttributeId, bool>;

    static constexpr std::uint8_t kDataBitDirtyKeysOnly = 0x04;
    static constexpr std::uint8_t kDataBitStopped = 0x10;
    // A start attribute that leaves nothing pending.
    static constexpr AttributeId kNothingPending = 0x7fffffff;

    // flag: run the flow-out as soon as the output has room, before the
    // flow-outs already waiting (Demuxer::createFlowOut); false puts it at the
    // end of the schedule.
    FlowOut(Ptr<Out> const& out, StreamAdapter* agent, ConnectDesc const& desc, bool flag,
            AttributeId start);
    ~FlowOut() override;

    // The runtime's part: a pending abort or a parked string.
    virtual bool hasDirtyAttributes() const;

    Ptr<Out> const& out() const noexcept { return out_; }
    // The agent, uncounted; the agent holds the flow-out.
    StreamAdapter* streamAdapter() const noexcept { return agent_; }
    void streamAdapterIs(StreamAdapter* agent) noexcept { agent_ = agent; }
    ConnectDesc const& connectDesc() const noexcept { return desc_; }
    bool flag() const noexcept { return flag_; }
    AttributeId startAttr() const noexcept { return start_; }

    AttributeId attrId() const noexcept { return attr_; }
    virtual void attrIdIs(AttributeId attr) { attr_ = attr; }

    FlowHeld const* bookmark() const noexcept { return bookmark_.get(); }
    void bookmarkIs(std::unique_ptr<FlowHeld> b) noexcept { bookmark_ = std::move(b); }

    StringPieceIteratorConst const* valueIter() const noexcept { return valueIter_.get(); }
    // The attribute the parked string belongs to (0 when none is parked).
    AttributeId valueIterAttr() const noexcept { return valueIter_ ? valueIterAttr_ : 0; }
    // Parks a string rest for attr, replacing one parked before; null frees it.
    void valueIterIs(std::unique_ptr<StringPieceIteratorConst> it, AttributeId attr) noexcept {
        valueIter_ = std::move(it);
        valueIterAttr_ = attr;
    }

    std::uint32_t outstandingKeys() const noexcept { return outstanding_; }
    void outstandingKeysIs(std::uint32_t n) noexcept { outstanding_ = n; }
    void outstandingKeysInc(std::int32_t delta) noexcept {
        outstanding_ = static_cast<std::uint32_t>(static_cast<std::int64_t>(outstanding_) + delta);
    }

    // A full send (a flow-out started at attribute 0) whose state record has
    // not gone out yet: its first flush writes it before anything else of the
    // entity.
    bool stateDue() const noexcept { return stateDue_; }
    void stateDueIs(bool due) noexcept { stateDue_ = due; }

    std::uint8_t zelDataBits() const noexcept { return dataBits_; }
    void zelDataBitsIs(std::uint8_t bits) noexcept { dataBits_ = bits; }
    bool isStopped() const noexcept { return dataBits_ & kDataBitStopped; }

    PendingAbortMap const& pendingAbort() const noexcept { return aborts_; }
    bool pendingAbort(AttributeId attr) const noexcept { return aborts_[attr] != nullptr; }
    void pendingAbortIs(AttributeId attr, bool value = true);
    // Removes the entry; false when there was none.
    bool pendingAbortDel(AttributeId attr);

    // Scheduling, kept by the demultiplexer: where the next flush starts, and
    // whether the flow-out waits in the schedule.
    AttributeId resumeAttr() const noexcept { return resume_; }
    bool isScheduled() const noexcept { return scheduled_; }

private:
    friend class Demuxer;
    Ptr<Out> out_;
    StreamAdapter* agent_;
    ConnectDesc desc_;
    AttributeId start_;
    AttributeId attr_;
    AttributeId resume_;
    std::unique_ptr<FlowHeld> bookmark_;
    std::unique_ptr<StringPieceIteratorConst> valueIter_;
    AttributeId valueIterAttr_ = 0;
    PendingAbortMap aborts_;
    std::uint32_t outstanding_ = 0;
    std::uint8_t dataBits_ = 0;
    bool flag_;
    bool stateDue_;
    bool scheduled_ = false;
};

class FlowIn : public PtrInterface {
public:
    explicit FlowIn(EntityId id) noexcept : id_(id) {}
    ~FlowIn() override;

    EntityId entityId() const noexcept { return id_; }
    AttributeId aid() const noexcept { return aid_; }
    void aidIs(AttributeId attr) noexcept { aid_ = attr; }
    bool handlingTransaction() const noexcept { return handlingTransaction_; }
    void handlingTransactionIs(bool on) noexcept { handlingTransaction_ = on; }
    FlowHeld* iter() const noexcept { return iter_.get(); }
    void iterIs(std::unique_ptr<FlowHeld> it) noexcept { iter_ = std::move(it); }

private:
    EntityId id_;
    AttributeId aid_ = 0;
    std::unique_ptr<FlowHeld> iter_;
    bool handlingTransaction_ = false;
};

}  // namespace NboAttrLog

// ---- Resumption templates

// Stores a copy of key as the flow-out's bookmark. A bookmark is taken before a
// new one is stored; storing over one is a fault of the caller.
template <class K>
void zelFlowOutBookmarkEnq(NboAttrLog::FlowOut* flowOut, K const& key) {
    assert(!flowOut->bookmark() && "!rsc->bookmark()");
    flowOut->bookmarkIs(std::make_unique<NboAttrLog::FlowHeldOf<K>>(key));
}

// Takes the stored bookmark, frees it and leaves none; K() when there was none
// (or one of another type). Test bookmark() first where K() is a real key.
template <class K>
K zelFlowOutBookmarkDeq(NboAttrLog::FlowOut* flowOut) {
    auto const* held = dynamic_cast<NboAttrLog::FlowHeldOf<K> const*>(flowOut->bookmark());
    K key = held ? held->value : K();
    flowOut->bookmarkIs(nullptr);
    return key;
}

// Parks a copy of the iterator (its string and position) for the attribute the
// flow-out stands at, replacing a string parked before.
template <class It>
void zelFlowOutValueEnq(NboAttrLog::FlowOut* flowOut, It const& it) {
    flowOut->valueIterIs(std::make_unique<It>(it.owned()), flowOut->attrId());
}

// Takes the parked iterator and leaves none; an iterator over the empty string
// at 0 when none was parked.
template <class It>
It zelFlowOutValueDeq(NboAttrLog::FlowOut* flowOut) {
    It it = flowOut->valueIter() ? *flowOut->valueIter() : It();
    flowOut->valueIterIs(nullptr, 0);
    return it;
}

// The flow-in's iterator for attr. One held for another attribute belongs to a
// string that was not finished: it is dropped, so that pieces of two strings
// never mix. With none and noCreate false, an empty one is made for attr.
template <class It>
It* zelFlowInIterator(NboAttrLog::FlowIn* flowIn, AttributeId attr, bool noCreate) {
    auto* held = dynamic_cast<NboAttrLog::FlowHeldOf<It>*>(flowIn->iter());
    if (held && flowIn->aid() == attr)
        return &held->value;
    if (flowIn->iter())
        flowIn->iterIs(nullptr);
    if (noCreate)
        return nullptr;
    auto fresh = std::make_unique<NboAttrLog::FlowHeldOf<It>>(It());
    It* it = &fresh->value;
    flowIn->aidIs(attr);
    flowIn->iterIs(std::move(fresh));
    return it;
}

// Stores a copy of the iterator and its attribute in the flow-in.
template <class It>
void zelFlowInIteratorIs(NboAttrLog::FlowIn* flowIn, AttributeId attr, It const& it) {
    assert(!flowIn->iter() && "!rrc->iter()");
    flowIn->aidIs(attr);
    flowIn->iterIs(std::make_unique<NboAttrLog::FlowHeldOf<It>>(it));
}

// Frees the flow-in's iterator, and sets its attribute to 0.
template <class It>
void zelFlowInIteratorDel(NboAttrLog::FlowIn* flowIn, AttributeId) {
    if (!flowIn->iter())
        return;
    flowIn->iterIs(nullptr);
    flowIn->aidIs(0);
}

}  // namespace Zel
