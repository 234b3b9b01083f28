/*
 * Keeps a live copy of a published inventory over a client socket and tells the program about it
 * through three handlers. The client's connect handler runs State::attach, which ties the new
 * connection's demuxer to the held roots; records applied in runOnce then reach the sync and
 * change handlers set there. A loss runs detach, which unbinds the agents but leaves the roots, so
 * that the next connection works on the same copy. Two flags decide what is told: whole stays set
 * once set, while inSync starts again with each connection.
 */
#include "tools/Subscriber.h"

#include <stdexcept>

#include "runtime/attrlog/SocketClient.h"
#include "runtime/attrlog/StreamAdapter.h"
#include "tools/Connect.h"
#include "tools/Replica.h"
#include "tools/Watch.h"

namespace PcieInventory {

using Zel::Ptr;
namespace Log = Zel::NboAttrLog;

struct Subscriber::State {
    Zel::EventLoop loop;
    Ptr<Zel::SocketClient> client;
    Ptr<Zel::SocketConnection> current;
    MirrorRoots roots;
    WholeVersions versions;
    bool whole = false;   // a whole version was held: changes are told
    bool inSync = false;  // the current connection has held one
    std::string lastLoss;
    Synced synced;
    Changed changed;
    Lost lost;
    ChangeText text;
    Change change;

    void attach(Zel::SocketConnection& c) {
        detach();
        current = &c;
        versions.clear();
        inSync = false;
        Log::Demuxer& d = *c.demuxer();
        roots.readFrom(d, {}, [this](std::uint64_t version) { wholeAt(version); });
        d.syncHandlerIs([this](Zel::StreamAdapter& sa, std::uint64_t version) {
            // Each root has its own synced record; the copy counts as whole only when
            // versions.synced says so.
            if (versions.synced(roots, current->out().ptr(), sa, version))
                wholeAt(version);
        });
        d.changeHandlerIs([this](Zel::Entity& e, Zel::AttributeId id, void const* key) {
            // Changes before the first whole version are dropped, being the first copy arriving.
            // During a later resync whole is still true, so the differences are told.
            if (!whole || !changed || !describeChange(roots, e, id, key, text))
                return;
            change.path = text.path;
            change.attribute = text.attribute;
            change.key = text.key;
            change.value = text.value;
            change.removed = text.removed;
            guarded([&] { changed(change); });
        });
    }
    // The copy is whole at version: roots the publisher no longer serves go.
    void wholeAt(std::uint64_t version) {
        if (!current)
            return;
        // Done at every whole version, before the inSync test, so that a root dropped here is
        // already gone from the list handed to synced.
        for (auto const& r : roots.dropUnannounced(current->out().ptr()))
            versions.erase(r.ptr());
        whole = true;
        // With versions 1, 2 and 3 on one connection, synced is called for 1 and the other two end
        // here.
        if (inSync)
            return;
        inSync = true;
        lastLoss.clear();
        if (synced)
            guarded([&] { synced(roots.all(), version); });
    }
    // The connection's agents let go of the tree; the tree stays.
    void detach() {
        if (!current)
            return;
        Ptr<Log::Out const> out(current->out());
        for (auto const& r : roots.all())
            if (auto sa = r->zelNboAttrLogSa(out))
                sa->doRemountSelf(nullptr);
        if (auto const& d = current->demuxer()) {
            d->syncHandlerIs({});
            d->changeHandlerIs({});
        }
        current = nullptr;
        inSync = false;
    }
    // A handler runs while a record is applied: what it throws must not
    // reach the reader, which would take the record as rejected.
    template <class F>
    void guarded(F&& f) {
        try {
            f();
        } catch (...) {
        }
    }
};

Subscriber::Subscriber(std::string const& address) : Subscriber(address, Options()) {}

Subscriber::Subscriber(std::string const& address, Options const& options) : state_(new State) {
    ConnectionOptions o;
    o.cert = options.cert;
    o.key = options.key;
    o.ca = options.ca;
    o.serverName = options.serverName;
    o.heartbeat = options.heartbeat;
    o.peerTimeout = options.peerTimeout;
    Dialing dialing;
    try {
        dialing = clientDialing(address, o);
    } catch (UsageError const& e) {
        throw std::invalid_argument(e.what());
    }
    Zel::SocketAddress const& parsed = dialing.address;
    Zel::SocketSettings& settings = dialing.settings;
    settings.localName = Zel::Name("InvPcieSwitch subscriber");
    Zel::SocketBackoff backoff;
    // At least one attempt: retries 0 counts as 1.
    backoff.permanentAttempts = std::max(1u, options.retries);
    State& s = *state_;
    s.client = new Zel::SocketClient(s.loop, parsed, settings, backoff);
    s.client->connectHandlerIs([&s](Zel::SocketConnection& c, std::uint64_t) { s.attach(c); });
    s.client->lossHandlerIs([&s](Zel::String8 const& why) {
        // Read before detach clears current. A dial that never opened leaves only its reason in
        // lastLoss; lost is for a connection that had been attached.
        bool const wasOpen = s.current != nullptr;
        s.detach();
        s.lastLoss = why.str();
        if (wasOpen && s.lost)
            s.guarded([&] { s.lost(s.lastLoss); });
    });
}

Subscriber::~Subscriber() {
    state_->detach();
}

void Subscriber::syncedHandlerIs(Synced h) {
    state_->synced = std::move(h);
}

void Subscriber::changeHandlerIs(Changed h) {
    state_->changed = std::move(h);
}

void Subscriber::lostHandlerIs(Lost h) {
    state_->lost = std::move(h);
}

bool Subscriber::runOnce(std::chrono::milliseconds wait) {
    // Tested on both sides of the round: a client that gave up runs the loop no more, and one that
    // gives up during the round is reported at once.
    if (state_->client->hasGivenUp())
        return false;
    state_->loop.runOnce(wait);
    return !state_->client->hasGivenUp();
}

std::vector<Zel::Ptr<Zel::Entity>> const& Subscriber::roots() const {
    return state_->roots.all();
}

bool Subscriber::inSync() const {
    return state_->inSync;
}

std::string Subscriber::lastLoss() const {
    return state_->lastLoss;
}

}  // namespace PcieInventory
