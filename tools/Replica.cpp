/*
 * Keeps a source tree and a mirrored copy of it in one process. publish() binds an agent for a
 * root to the publisher's output and announces it; pump() then runs both demultiplexers until
 * nothing moves, and the orphan reader installed by readFrom() mounts the root or finds the one
 * already held. connect() builds the connection and both demultiplexers, while the source roots,
 * the mirror's roots and the hook outlive it, which is what lets reconnect() resume on the same
 * copy.
 */
#include "tools/Replica.h"

#include <cassert>
#include <sstream>

#include "runtime/Generic.h"
#include "runtime/attrlog/Orphans.h"
#include "runtime/attrlog/StreamAdapter.h"
#include "tools/InventoryJson.h"

namespace PcieInventory {

using Zel::NboAttrLog::Demuxer;

std::string inventoryJson(std::vector<Zel::Ptr<Zel::Entity>> const& roots) {
    std::vector<Zel::Ptr<Zel::GenericIf>> generic;
    for (auto const& r : roots)
        generic.push_back(Zel::ZelType::genericIf(r.ptr(), true));
    std::ostringstream out;
    writeInventoryJson(generic, out);
    return out.str();
}

void MirrorRoots::readFrom(Demuxer& d, Fresh fresh) {
    // Only what a file can hold, so that the copy is always one `show` and
    // `publish` take.
    Zel::NboAttrLog::orphanReaderIs(
        d, {[this](Zel::ZelType const* type, Zel::Name const& name) -> Zel::Ptr<Zel::Entity> {
                auto const found = index_.find({type, name.str()});
                return found == index_.end() ? nullptr : Zel::Ptr<Zel::Entity>(found->second);
            },
            [this, fresh = std::move(fresh)](Zel::Ptr<Zel::Entity> const& root) {
                // emplace leaves an existing entry alone, so a root announced a second time after
                // a reconnect stops at the return below: roots_ keeps one entry for it and fresh
                // ran once.
                auto const at =
                    index_.emplace(std::pair(root->fwkType(), root->name().str()), root.ptr());
                assert(at.first->second == root.ptr() && "a root found again is the one held");
                if (!at.second)
                    return;
                roots_.push_back(root);
                held_.insert(root.ptr());
                if (fresh)
                    fresh(root);
            },
            isRootType});
}

bool MirrorRoots::holds(Zel::Entity const* root) const {
    return held_.contains(root);
}

void MirrorRoots::drop(Zel::Entity const* root) {
    // The test compares the pointer only; the lines below read through root, so they run for held
    // roots alone.
    if (!holds(root))
        return;
    index_.erase({root->fwkType(), root->name().str()});
    held_.erase(root);
    // Goes last because index_ and held_ store raw pointers: this may release the last reference,
    // and the erase from index_ still needs the root's type and name.
    std::erase_if(roots_, [root](Zel::Ptr<Zel::Entity> const& r) { return r.ptr() == root; });
}

Replica::Replica() : Replica(Options()) {}

Replica::Replica(Options options) : options_(options) {
    connect();
}

Replica::~Replica() {
    // The publisher's agents leave with its demultiplexer; the roots go after.
    for (auto const& r : source_) {
        if (auto sa = r->zelNboAttrLogSa(Zel::Ptr<Zel::NboAttrLog::Out const>(pair_.a.out)))
            sa->doRemountSelf(nullptr);
    }
}

void Replica::connect() {
    pair_ = Zel::MemoryConnection::pairIs(Zel::Connection::Out::kUnbounded, options_.settings);
    pair_.ab->capacityIs(options_.capacity);
    // A demultiplexer's role says what it accepts of its peer.
    a_ = new Demuxer(pair_.a.out, "publisher", 0,
                     options_.readOnlyMirror ? Demuxer::Role::readOnly : Demuxer::Role::writable);
    b_ = new Demuxer(pair_.b.out, "mirror", 1, Demuxer::Role::writable);
    b_->errorHandlerIs([this](Zel::String8 const& text, bool closed) {
        errors_.push_back(text.str() + (closed ? " (connection closed)" : ""));
    });
    // The root reader and error handler are in place before the hook runs, on every connection.
    mirror_.readFrom(*b_);
    if (hook_)
        hook_(*b_);
}

void Replica::mirrorDemuxerHook(std::function<void(Demuxer&)> f) {
    hook_ = std::move(f);
    if (hook_)
        hook_(*b_);
}

void Replica::publish(Zel::Ptr<Zel::Entity> const& root) {
    auto sa = root->zelNboAttrLogSaIs(Zel::StreamAdapter::kNotifyFlag, 0, pair_.a.out, nullptr);
    source_.push_back(root);
    sa->doSerializeOrphan();
}

bool Replica::pump(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        a_->flowOutsRun();
        b_->flowOutsRun();
        std::size_t const moved = b_->inputRun() + a_->inputRun();
        // A full output also counts as settled: at capacity 0 with records waiting, moved is 0 and
        // this returns true though the mirror is behind.
        if (moved == 0 && (a_->flowOutsScheduled() == 0 || !pair_.a.out->hasSufficientBuffer()))
            return true;
    }
    return false;
}

void Replica::capacityIs(std::uint64_t capacity) {
    // Kept in the options too, so that the next connect() applies it.
    options_.capacity = capacity;
    pair_.ab->capacityIs(capacity);
}

void Replica::reconnect() {
    // connect() overwrites these members, and the old output is still the key to each root's
    // agent.
    Zel::MemoryConnection::Pair const old = pair_;
    Zel::Ptr<Demuxer> const oldA = a_;
    Zel::Ptr<Demuxer> const oldB = b_;
    connect();
    for (auto const& r : source_) {
        auto sa = r->zelNboAttrLogSa(Zel::Ptr<Zel::NboAttrLog::Out const>(old.a.out));
        if (!sa)
            sa = r->zelNboAttrLogSaIs(Zel::StreamAdapter::kNotifyFlag, 0, pair_.a.out, nullptr);
        else
            sa->doRemountSelf(pair_.a.out);
        sa->doSerializeOrphan();
    }
    // Closed only once the agents are on the new output.
    oldA->close("reconnected");
    oldB->close("reconnected");
}

std::string Replica::sourceJson() const {
    return inventoryJson(source_);
}

std::string Replica::mirrorJson() const {
    return inventoryJson(mirror_.all());
}

}  // namespace PcieInventory
