// Serving a tree to mirrors on a listening address: what `publish`, `relay`
// and the demo's publisher share (tools/Publish.h, tools/Relay.h).
//
//   Roots roots(loaded);                 // the served roots, mounted
//   ServeHooks hooks;
//   hooks.tick = [&] { return edit() ? Tick::changed : Tick::unchanged; };
//   listenAndServe(roots, "unix:/run/inv.sock", std::cerr, hooks, options, *metrics);
//
// Every mirror that connects is served once its handshake has arrived: each
// root's orphan record, then everything it holds through the agents' flow-outs,
// then, once nothing of it waits on that connection, one sync-mode record
// "synced" with the served version on each root (on the connection itself
// when there is no root). After that each change goes as it happens, and each
// later whole version is said the same way. The serving end of every
// connection is read-only: a mirror's writes are refused, logged and counted,
// and change nothing.
//
// WHOLE VERSIONS. By default the served tree is whole between two rounds of
// the loop, at version 1 first, and each tick that changed it makes the next
// version. A server whose tree changes under it in the middle of a version (a
// relay, whose upstream's records arrive in pieces) says instead, through the
// ServedTree of ServeHooks::started, when the tree stands at a whole version
// (wholeAt) and when it has left it (between): nothing is said whole to a
// mirror while the tree is between versions, and every wholeAt is said again
// to every mirror, even under a number said before (an upstream that started
// again counts from 1).
//
// Threads: runs the poll loop on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "runtime/EntityRef.h"
#include "runtime/Generic.h"
#include "runtime/attrlog/EventLoop.h"
#include "runtime/attrlog/Orphans.h"
#include "runtime/attrlog/StreamAdapter.h"
#include "tools/Connect.h"
#include "tools/TreeSync.h"

namespace PcieInventory {

class Metrics;

inline Zel::Entity* entityOf(Zel::GenericIf const& g) {
    return static_cast<Zel::Entity*>(const_cast<void*>(g.voidPtrIs(Zel::Entity::_fwkType())));
}

namespace serve_detail {
using Zel::Ptr;
using Zel::StreamAdapter;
using Agent = Zel::Entity::ZelNboAttrLogSa;
namespace Log = Zel::NboAttrLog;

// The roots and their agents on every output they are bound to.
class Roots {
public:
    explicit Roots(std::vector<Ptr<Zel::GenericIf>> roots) : roots_(std::move(roots)) {
        for (auto const& g : roots_)
            entities_.emplace_back(entityOf(*g));
        idle_.resize(entities_.size());
    }

    std::vector<Ptr<Zel::GenericIf>> const& generic() const noexcept { return roots_; }
    std::vector<Ptr<Zel::Entity>> const& entities() const noexcept { return entities_; }

    // Binds every root to out and announces it: the orphan record, then a
    // full send through the agents' flow-outs. An agent left by a connection
    // that went away is used again, so that the roots' observer lists do not
    // grow with every mirror that came and went.
    void bind(Ptr<Log::Out> const& out) {
        for (std::size_t i = 0; i < entities_.size(); ++i)
            bindOne(i, out);
    }
    // The same for the root at index i.
    void bindOne(std::size_t i, Ptr<Log::Out> const& out) {
        Ptr<Agent> sa;
        if (!idle_[i].empty()) {
            sa = idle_[i].back();
            idle_[i].pop_back();
            sa->doRemountSelf(out);
        } else {
            sa = entities_[i]->zelNboAttrLogSaIs(StreamAdapter::kNotifyFlag, 0, out, nullptr);
        }
        sa->doSerializeOrphan();
    }
    void unbind(Ptr<Log::Out> const& out) {
        for (std::size_t i = 0; i < entities_.size(); ++i) {
            if (Ptr<Agent> sa = entities_[i]->zelNboAttrLogSa(Ptr<Log::Out const>(out))) {
                sa->doRemountSelf(nullptr);
                idle_[i].push_back(sa);
            }
        }
    }
    // A root to serve from now on (bound to no output yet): its index.
    std::size_t add(Ptr<Zel::Entity> const& root) {
        roots_.push_back(Zel::ZelType::genericIf(root.ptr(), true));
        entities_.push_back(root);
        idle_.emplace_back();
        return entities_.size() - 1;
    }
    // A root served no longer, unbound from every output already.
    void drop(Zel::Entity const* root) {
        std::size_t const i = indexOf(root);
        if (i == entities_.size())
            return;
        auto const at = static_cast<std::ptrdiff_t>(i);
        roots_.erase(roots_.begin() + at);
        entities_.erase(entities_.begin() + at);
        idle_.erase(idle_.begin() + at);
    }
    // Tells the peer on out that what the roots held at version is all out:
    // one sync-mode record "synced" with the version on each root, or on the
    // connection when there is no root (an empty inventory is a whole copy
    // too). False (nothing to retry but all of them) when the output had no
    // room.
    bool syncedIs(Ptr<Log::Out> const& out, std::uint64_t version) {
        try {
            if (entities_.empty())
                Log::connectionSyncedWrite(*out, version);
            for (auto const& e : entities_) {
                if (Ptr<Agent> sa = e->zelNboAttrLogSa(Ptr<Log::Out const>(out)))
                    sa->sendSyncMode(StreamAdapter::syncModeSynced, version);
            }
        } catch (Zel::AttrLogRecordException const&) {
            return false;
        }
        return true;
    }
    // Brings the served tree to equal fresh (mounted again afterwards).
    SyncCounts syncWith(std::vector<Ptr<Zel::GenericIf>> const& fresh) {
        for (auto const& e : entities_)
            Zel::rootIs(e);
        return syncTrees(roots_, fresh);
    }

private:
    std::size_t indexOf(Zel::Entity const* root) const {
        std::size_t i = 0;
        while (i < entities_.size() && entities_[i].ptr() != root)
            ++i;
        return i;
    }

    std::vector<Ptr<Zel::GenericIf>> roots_;
    std::vector<Ptr<Zel::Entity>> entities_;
    std::vector<std::vector<Ptr<Agent>>> idle_;
};

}  // namespace serve_detail

using serve_detail::Roots;

// What the demo's publisher drives between rounds: tick runs after every
// round of the loop and says whether it changed the served tree, which makes
// it the next version, or that the serving ends.
enum class Tick { unchanged, changed, stop };

// A running server, for one whose tree changes under it (WHOLE VERSIONS).
class ServedTree {
public:
    virtual ~ServedTree() = default;
    // The loop the server runs on: a relay dials its upstream on it.
    virtual Zel::EventLoop& loop() noexcept = 0;
    // The tree stands whole at version: said to every mirror once its
    // records are out. Nothing when the tree stood there already.
    virtual void wholeAt(std::uint64_t version) = 0;
    // The tree has left its last whole version.
    virtual void between() noexcept = 0;
    // A root to serve from now on: announced on every connection.
    virtual void rootAdded(Zel::Ptr<Zel::Entity> const& root) = 0;
    // A root no longer served. No record takes a root away from a mirror, so
    // every connection is closed (why): its mirror dials again, and the
    // resync leaves out the root.
    virtual void rootDropped(Zel::Entity const* root, std::string const& why) = 0;
};

struct ServeHooks {
    std::function<Tick()> tick;
    // The longest wait of a round for the sockets.
    std::chrono::milliseconds wait{50};
    // Bytes sent to every mirror so far.
    std::function<void(std::uint64_t)> bytesSent;
    // SIGHUP is a request to reload, for tick to take
    // (SignalScope::takeReloadRequest), rather than the end of the process.
    bool reloads = false;
    // The name of the serving end in its handshake.
    std::string name = "pcie-inventory publish";
    // Runs once listening, before the first round. A server given one is
    // between versions until it says wholeAt.
    std::function<void(ServedTree&)> started;
    // Runs when the rounds have ended, the loop and the listener still there.
    std::function<void()> stopping;
};

// Serves roots on listen until a signal stops it or tick says so: 0, or 1
// when it cannot listen, 2 for a bad address or bad options. tls: the TLS
// factory of a tls: listener, left there for reloads.
int listenAndServe(Roots& roots, std::string const& listen, std::ostream& err,
                   ServeHooks const& hooks, ConnectionOptions const& options, Metrics& metrics,
                   std::shared_ptr<Zel::TlsStreamFactory>* tls = nullptr);

// The same without metrics, for the demo's publisher.
int serve(std::vector<Zel::Ptr<Zel::GenericIf>> const& roots, std::string const& listen,
          std::ostream& err, ServeHooks const& hooks, ConnectionOptions const& connection = {});

}  // namespace PcieInventory
