#include "tools/Relay.h"

#include <chrono>
#include <ostream>

#include "runtime/attrlog/SocketClient.h"
#include "runtime/attrlog/StreamAdapter.h"
#include "tools/Log.h"
#include "tools/Metrics.h"
#include "tools/Notify.h"
#include "tools/Replica.h"
#include "tools/Serve.h"
#include "tools/Signals.h"

namespace PcieInventory {

namespace {

using Zel::Ptr;
namespace Log = Zel::NboAttrLog;
using Clock = std::chrono::steady_clock;

// Rejected records of one upstream connection shown in the log; the rest
// are counted.
constexpr std::uint64_t kErrorsShown = 10;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The relay's copy of its upstream, and what it tells the served tree:
// between() at every change and every root that arrives, wholeAt() at each
// whole version of the upstream (tools/Relay.h).
class Upstream {
public:
    Upstream(ServedTree& served, std::ostream& err, Metrics& metrics, std::string source)
        : served_(served), log_(err), metrics_(metrics), source_(std::move(source)) {}
    Upstream(Upstream const&) = delete;
    Upstream& operator=(Upstream const&) = delete;

    void connected(Zel::SocketConnection& c) {
        if (current_)
            detach();
        current_ = &c;
        connectedAt_ = Clock::now();
        versions_.clear();
        inSync_ = false;
        unversioned_ = false;
        errors_ = 0;
        Log::Demuxer& d = *c.demuxer();
        roots_.readFrom(
            d,
            [this](Ptr<Zel::Entity> const& root) {
                served_.between();
                if (serving_)
                    served_.rootAdded(root);
            },
            [this, out = d.out().ptr()](std::uint64_t version) {
                // An upstream of no root at all.
                if (current_ && current_->out().ptr() == out)
                    wholeAt(version);
            });
        d.errorHandlerIs([this](Zel::String8 const& text, bool closed) {
            if (closed)
                return;
            metrics_.add(Metric::recordsRejected, 1, "malformed");
            if (++errors_ <= kErrorsShown)
                log_.warning(about(source_, Zel::printable(text.view())));
        });
        d.syncHandlerIs([this](Zel::StreamAdapter& sa, std::uint64_t version) {
            if (current_ && versions_.synced(roots_, current_->out().ptr(), sa, version))
                wholeAt(version);
        });
        d.changeHandlerIs([this](Zel::Entity&, Zel::AttributeId, void const*) {
            served_.between();
            changed_ = true;
        });
        log_.info("connected to ", source_);
    }

    // The dial failed, or the connection that was open ended.
    void lost(Zel::String8 const& why, bool givenUp) {
        if (current_) {
            metrics_.add(Metric::connectionsLost, 1, lossReason(*current_));
            if (current_->closedForSilence())
                metrics_.add(Metric::heartbeatsMissed);
            detach();
            if (!givenUp)
                log_.warning("lost ", about(source_, Zel::printable(why.view())),
                             "; dialling again, serving what it holds meanwhile");
            lastLoss_ = why.str();
            return;
        }
        // An upstream that is away is dialled again quietly; each new reason
        // is shown once.
        if (!givenUp && why.str() != lastLoss_)
            log_.warning(about(source_, Zel::printable(why.view())), "; dialling again");
        lastLoss_ = why.str();
    }

    // Between two rounds: an upstream that names no versions makes each
    // batch applied after its first "synced" one (whole under version 0).
    void round() {
        if (current_ && current_->demuxer()) {
            std::uint64_t const n = current_->demuxer()->recordsDispatched();
            if (n != applied_) {
                applied_ = n;
                lastApplied_ = Clock::now();
            }
        }
        metrics_.set(Metric::lagSeconds, secondsSince(lastApplied_));
        if (unversioned_ && inSync_ && changed_) {
            changed_ = false;
            served_.wholeAt(0);
        }
    }

    // The relay stops: the tree lets go of the connection.
    void stop() {
        if (current_)
            detach();
    }

private:
    void wholeAt(std::uint64_t version) {
        changed_ = false;
        unversioned_ = version == 0;
        // Roots the upstream did not announce on this connection are no
        // longer served.
        for (auto const& r : roots_.dropUnannounced(current_->out().ptr())) {
            versions_.erase(r.ptr());
            if (serving_) {
                log_.info(source_, " no longer serves ", Zel::printable(r->name().str()),
                          "; its mirrors dial again");
                served_.rootDropped(r.ptr(), "the upstream no longer serves a root");
            }
        }
        if (!serving_) {
            serving_ = true;
            for (auto const& r : roots_.all())
                served_.rootAdded(r);
        }
        served_.wholeAt(version);
        if (inSync_) {
            log_.debug("version ", version, " whole");
            return;
        }
        inSync_ = true;
        double const took = secondsSince(connectedAt_);
        metrics_.set(Metric::inSync, 1);
        log_.info("in sync with ", source_, ", version ", version, " (", Zel::format("%.3f", took),
                  " s after connecting)");
        notifyStatus("in sync with " + source_ + ", version " + std::to_string(version));
    }

    // The agents of the connection let go of the tree; the tree stays, and
    // so does what is served.
    void detach() {
        Ptr<Log::Out const> out(current_->out());
        for (auto const& r : roots_.all())
            if (auto sa = r->zelNboAttrLogSa(out))
                sa->doRemountSelf(nullptr);
        if (auto const& d = current_->demuxer()) {
            d->syncHandlerIs({});
            d->changeHandlerIs({});
        }
        current_ = nullptr;
        inSync_ = false;
        metrics_.set(Metric::inSync, 0);
    }

    ServedTree& served_;
    Logger log_;
    Metrics& metrics_;
    std::string source_;
    MirrorRoots roots_;
    WholeVersions versions_;
    Ptr<Zel::SocketConnection> current_;
    Clock::time_point connectedAt_ = Clock::now();
    Clock::time_point lastApplied_ = Clock::now();
    std::uint64_t applied_ = 0;
    std::uint64_t errors_ = 0;
    std::string lastLoss_;
    bool serving_ = false;      // a whole version was held: the roots are served
    bool inSync_ = false;       // the current connection has held a whole version
    bool changed_ = false;      // something changed since the last whole version
    bool unversioned_ = false;  // the upstream names no versions
};

}  // namespace

int relay(RelayRequest const& request, std::ostream& err) {
    Logger const log(err);
    ConnectionOptions upstreamOptions = request.upstream;
    upstreamOptions.heartbeat = request.connection.heartbeat;
    upstreamOptions.peerTimeout = request.connection.peerTimeout;
    Dialing dialing;
    try {
        dialing = clientDialing(request.connect, upstreamOptions);
    } catch (UsageError const& e) {
        log.error(e.what());
        return 2;
    }
    dialing.settings.localName = Zel::Name("pcie-inventory relay");
    std::unique_ptr<Metrics> metrics = Metrics::asked(request.metrics, log);
    if (!metrics)
        return 1;
    std::string const source = dialing.address.text().str();
    std::unique_ptr<Upstream> upstream;
    Ptr<Zel::SocketClient> client;
    int status = 0;
    ServeHooks hooks;
    hooks.name = "pcie-inventory relay";
    hooks.reloads = true;  // SIGHUP does not end a relay
    hooks.started = [&](ServedTree& served) {
        upstream = std::make_unique<Upstream>(served, err, *metrics, source);
        Zel::SocketBackoff backoff;
        backoff.permanentAttempts = std::max(1u, request.retries);
        client = new Zel::SocketClient(served.loop(), dialing.address, dialing.settings, backoff);
        client->connectHandlerIs(
            [&](Zel::SocketConnection& c, std::uint64_t) { upstream->connected(c); });
        client->lossHandlerIs(
            [&](Zel::String8 const& why) { upstream->lost(why, client->hasGivenUp()); });
    };
    hooks.tick = [&] {
        if (SignalScope::takeReloadRequest())
            log.info("SIGHUP: a relay has nothing to load again; it serves what ", source,
                     " serves");
        upstream->round();
        if (client->hasGivenUp()) {
            log.error(about(source, Zel::printable(client->lastLoss().view())),
                      "; giving up after ", request.retries, " attempt",
                      request.retries == 1 ? "" : "s");
            status = 1;
            return Tick::stop;
        }
        return Tick::unchanged;
    };
    // The upstream goes while the loop it was dialled on is still there.
    hooks.stopping = [&] {
        upstream->stop();
        client->stop();
    };
    Roots roots(std::vector<Ptr<Zel::GenericIf>>{});
    int const served =
        listenAndServe(roots, request.listen, err, hooks, request.connection, *metrics);
    return served != 0 ? served : status;
}

}  // namespace PcieInventory
