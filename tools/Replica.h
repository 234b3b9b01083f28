// A source tree and its mirror, joined by an in-memory connection: what the
// replication tests, the fuzzers and the tool's demo share.
//
//   PcieInventory::Replica r;
//   r.publish(dir);                 // the mirror mounts its own copy
//   dir->pcieSwitchIs("sw0", ...);  // changes flow as they happen
//   r.pump();                       // delivered, both ways, flushed
//   assert(r.sourceJson() == r.mirrorJson());
//
// The publisher is side 0 of the connection, the mirror side 1. The mirror's
// roots are the entities its orphan reader mounted, in the order they came;
// after reconnect() the publisher remounts its roots' agents on a new
// connection and announces them again, and the mirror finds its roots again by
// type and name: the full re-send then sweeps what the publisher no longer has.
// Both are compared by their JSON form (what `show --json` prints).
//
// Threads: not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/Entity.h"
#include "runtime/attrlog/Demuxer.h"
#include "runtime/attrlog/Memory.h"

namespace PcieInventory {

// The roots a mirror holds: mounted from the orphan records of its
// demultiplexers, in the order they came, and found again by type and name
// when a publisher announces them again (after a reconnect). The lookup is
// an ordered index: a peer decides how many roots it announces.
class MirrorRoots {
public:
    // Makes d mount its orphan records' roots here; fresh hears of each root
    // that was not held before.
    // empty hears that the publisher serves no root and its version is out
    // (Zel::NboAttrLog::RootMount::emptySynced).
    using Fresh = std::function<void(Zel::Ptr<Zel::Entity> const& root)>;
    using EmptySynced = std::function<void(std::uint64_t version)>;
    void readFrom(Zel::NboAttrLog::Demuxer& d, Fresh fresh = {}, EmptySynced empty = {});
    std::vector<Zel::Ptr<Zel::Entity>> const& all() const noexcept { return roots_; }
    // Whether root is one of the roots held.
    bool holds(Zel::Entity const* root) const;
    // Lets go of a root.
    void drop(Zel::Entity const* root);

    // Lets go of the roots that have no agent on out (a publisher that did
    // not announce them on its connection no longer serves them); the roots
    // dropped.
    std::vector<Zel::Ptr<Zel::Entity>> dropUnannounced(Zel::NboAttrLog::Out const* out);

private:
    std::vector<Zel::Ptr<Zel::Entity>> roots_;
    std::map<std::pair<Zel::ZelType const*, std::string>, Zel::Entity*> index_;
    std::unordered_set<Zel::Entity const*> held_;
};

// Where a mirror holds a whole version of what a publisher serves: when every
// root it holds from the connection has had a sync-mode record "synced" with
// the same version (docs/wire-format.md, the sync-mode record). What the
// mirror and a subscriber share.
class WholeVersions {
public:
    // Forgets every root's version (a new connection).
    void clear() noexcept { versions_.clear(); }
    void erase(Zel::Entity const* root) { versions_.erase(root); }
    // After the demultiplexer of out applied a sync-mode record to sa with
    // version: true, with version, when it completes a whole version. Only
    // the agents of held roots count.
    bool synced(MirrorRoots const& roots, Zel::NboAttrLog::Out const* out, Zel::StreamAdapter& sa,
                std::uint64_t version);

private:
    std::unordered_map<Zel::Entity const*, std::uint64_t> versions_;
};

class Replica {
public:
    struct Options {
        std::uint64_t capacity = Zel::Connection::Out::kUnbounded;  // publisher to mirror
        Zel::NboAttrLog::Settings settings = {};
        // The publisher's end refuses the mirror's writes: a read-only copy
        // that cannot write back.
        bool readOnlyMirror = false;
    };

    Replica();
    explicit Replica(Options options);
    ~Replica();
    Replica(Replica const&) = delete;
    Replica& operator=(Replica const&) = delete;

    // Binds root's agent on the publisher's output and announces it.
    void publish(Zel::Ptr<Zel::Entity> const& root);
    // Delivers what waits both ways and runs the flush schedules until nothing
    // moves; false when that takes more than `rounds` rounds.
    bool pump(int rounds = 10000);
    // The room of the publisher's output: records wait in flow-outs while it
    // is full. Changed while running, down to 0.
    void capacityIs(std::uint64_t capacity);
    // A new connection: the old one is dropped with whatever it held, the
    // publisher's roots are remounted and announced on the new one.
    void reconnect();

    std::vector<Zel::Ptr<Zel::Entity>> const& sourceRoots() const noexcept { return source_; }
    std::vector<Zel::Ptr<Zel::Entity>> const& mirrorRoots() const noexcept { return mirror_.all(); }
    MirrorRoots const& heldRoots() const noexcept { return mirror_; }
    // Runs f on the mirror's demultiplexer now and on each one a reconnect
    // makes (to install handlers).
    void mirrorDemuxerHook(std::function<void(Zel::NboAttrLog::Demuxer&)> f);
    std::string sourceJson() const;
    std::string mirrorJson() const;

    Zel::NboAttrLog::Demuxer& publisher() const noexcept { return *a_; }
    Zel::NboAttrLog::Demuxer& mirror() const noexcept { return *b_; }
    Zel::MemoryConnection::Pair const& connection() const noexcept { return pair_; }
    // The mirror's errors (rejected records, a closed connection), in order.
    std::vector<std::string> const& mirrorErrors() const noexcept { return errors_; }

private:
    void connect();

    Options options_;
    Zel::MemoryConnection::Pair pair_;
    Zel::Ptr<Zel::NboAttrLog::Demuxer> a_;
    Zel::Ptr<Zel::NboAttrLog::Demuxer> b_;
    std::vector<Zel::Ptr<Zel::Entity>> source_;
    MirrorRoots mirror_;
    std::vector<std::string> errors_;
    std::function<void(Zel::NboAttrLog::Demuxer&)> hook_;
};

// The JSON form of roots, as `show --json` prints it.
std::string inventoryJson(std::vector<Zel::Ptr<Zel::Entity>> const& roots);

}  // namespace PcieInventory
