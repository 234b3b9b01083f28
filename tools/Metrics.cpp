/*
 * Turns the metric list into a table and counts either into a Prometheus registry served over HTTP
 * or into nothing. The enum value of a metric is its index in the table and in the arrays of
 * counters, gauges and histograms, so a call reaches its series without a search by name. Callers
 * hold a Metrics pointer and need not know which implementation is behind it. Construction opens
 * the port first, then registers the families, and last hands the registry to the server.
 */
#include "tools/Metrics.h"

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <map>
#include <stdexcept>
#include <vector>

#include "tools/Log.h"

namespace PcieInventory {

namespace {

enum class Kind { counter, gauge, histogram };

struct Row {
    Kind kind;
    char const* name;
    char const* help;
    char const* label;
};

// Expands the same list as the Metric enum, so row i describes the enumerator with value i. Rows
// must not be added or reordered by hand, or counts would land under another name.
constexpr std::array kRows{
#define PCIE_INVENTORY_METRIC_ROW(kind, id, name, help, label) Row{Kind::kind, name, help, label},
    PCIE_INVENTORY_METRICS(PCIE_INVENTORY_METRIC_ROW)
#undef PCIE_INVENTORY_METRIC_ROW
};

Row const& rowOf(Metric m) {
    return kRows[static_cast<std::size_t>(m)];
}

// Keeps the base class's port() of 0 and its empty url().
class NoMetrics final : public Metrics {
public:
    void add(Metric, double, std::string_view) override {}
    void totalIs(Metric, std::uint64_t, std::string_view) override {}
    void set(Metric, double, std::string_view) override {}
    void observe(Metric, double) override {}
};

// Resync times from a millisecond (a small tree on loopback) to a minute.
prometheus::Histogram::BucketBoundaries const kSecondsBuckets{0.001, 0.005, 0.01, 0.05, 0.1,
                                                              0.5,   1,     5,    10,   60};

class PrometheusMetrics final : public Metrics {
public:
    explicit PrometheusMetrics(std::string const& address)
        : registry_(std::make_shared<prometheus::Registry>()) {
        std::string bind = address.rfind("tcp:", 0) == 0 ? address.substr(4) : address;
        // The last colon is the one before the port, even in "[::1]:9641", where the address has
        // colons of its own. "localhost:" is refused below: its colon is at 9 and its size is 10.
        auto const colon = bind.rfind(':');
        if (bind.empty() || colon == std::string::npos || colon + 1 == bind.size())
            throw std::runtime_error("--metrics '" + address + "' is not HOST:PORT");
        try {
            // Two threads answer, and a request must be whole within 2 s: a
            // peer that holds a connection open only delays scrapes a little.
            exposer_ = std::make_unique<prometheus::Exposer>(std::vector<std::string>{
                "listening_ports", bind, "num_threads", "2", "request_timeout_ms", "2000"});
        } catch (std::exception const& e) {
            throw std::runtime_error("cannot serve metrics on " + address + ": " + e.what());
        }
        // Asked of the server rather than parsed from the address, because port 0 lets the system
        // choose.
        auto const ports = exposer_->GetListeningPorts();
        port_ = ports.empty() ? 0 : ports.front();
        host_ = bind.substr(0, colon);
        // Fills one of the three arrays at each index and leaves the other two null; add, set and
        // observe rely on those nulls. The registry owns what the pointers refer to, so they are
        // good as long as registry_ is.
        for (std::size_t i = 0; i < kRows.size(); ++i) {
            Row const& r = kRows[i];
            switch (r.kind) {
                case Kind::counter:
                    counters_[i] =
                        &prometheus::BuildCounter().Name(r.name).Help(r.help).Register(*registry_);
                    break;
                case Kind::gauge:
                    gauges_[i] =
                        &prometheus::BuildGauge().Name(r.name).Help(r.help).Register(*registry_);
                    break;
                case Kind::histogram:
                    // A histogram's one series is made here, without labels, which is why observe
                    // takes no label and the array holds histograms rather than families.
                    histograms_[i] = &prometheus::BuildHistogram()
                                          .Name(r.name)
                                          .Help(r.help)
                                          .Register(*registry_)
                                          .Add({}, kSecondsBuckets);
                    break;
            }
            // Unlabelled series show from the start, at 0.
            if (*r.label == '\0' && r.kind == Kind::counter)
                counters_[i]->Add({});
            if (*r.label == '\0' && r.kind == Kind::gauge)
                gauges_[i]->Add({});
        }
        // Comes last because the server already answers: a scrape sees the complete set of
        // families or none of them.
        exposer_->RegisterCollectable(registry_);
    }

    // The server is left to the end of the process: stopping it waits for
    // its listener's poll, up to two seconds, longer than a command may take
    // to stop. It holds the registry weakly, so that it serves nothing more.
    ~PrometheusMetrics() override {
        // Allocated and never deleted, so no static destructor stops the servers at exit. The move
        // leaves exposer_ null, and destroying the members then stops nothing either.
        static auto* const running = new std::vector<std::unique_ptr<prometheus::Exposer>>;
        running->push_back(std::move(exposer_));
    }

    // A metric of another kind has a null entry and the call does nothing. Adding a label set that
    // exists returns the existing series, so repeated calls raise one counter.
    void add(Metric m, double n, std::string_view label) override {
        if (auto* f = counters_[index(m)])
            f->Add(labels(m, label)).Increment(n);
    }
    void totalIs(Metric m, std::uint64_t total, std::string_view label) override {
        // A new key starts at 0, so the first call adds the whole total. Totals of 100, 150, 30
        // and 45 add 100, 50, nothing and 15: a drop becomes the new starting point, as a
        // Prometheus counter cannot go down.
        auto& last = totals_[{index(m), std::string(label)}];
        if (total > last)
            add(m, static_cast<double>(total - last), label);
        last = total;
    }
    void set(Metric m, double value, std::string_view label) override {
        if (auto* f = gauges_[index(m)])
            f->Add(labels(m, label)).Set(value);
    }
    void observe(Metric m, double value) override {
        if (auto* h = histograms_[index(m)])
            h->Observe(value);
    }
    int port() const override { return port_; }
    std::string url() const override {
        return "http://" + host_ + ":" + std::to_string(port_) + "/metrics";
    }

private:
    static std::size_t index(Metric m) { return static_cast<std::size_t>(m); }
    // A label value passed for a metric without a label is dropped. For connections, "in_sync"
    // gives state="in_sync".
    static prometheus::Labels labels(Metric m, std::string_view label) {
        Row const& r = rowOf(m);
        if (*r.label == '\0')
            return {};
        return {{r.label, std::string(label)}};
    }

    std::shared_ptr<prometheus::Registry> registry_;
    std::unique_ptr<prometheus::Exposer> exposer_;
    std::array<prometheus::Family<prometheus::Counter>*, kRows.size()> counters_{};
    std::array<prometheus::Family<prometheus::Gauge>*, kRows.size()> gauges_{};
    std::array<prometheus::Histogram*, kRows.size()> histograms_{};
    // The last total seen for each metric and label value, kept apart from the counters so that
    // totalIs can work out the growth.
    std::map<std::pair<std::size_t, std::string>, std::uint64_t> totals_;
    std::string host_;
    int port_ = 0;
};

}  // namespace

std::unique_ptr<Metrics> Metrics::none() {
    return std::make_unique<NoMetrics>();
}

// Null means failure and differs from none(), which is a working object: mirror exits with 1 on
// null.
std::unique_ptr<Metrics> Metrics::asked(std::string const& address, Logger const& log) {
    if (address.empty())
        return none();
    std::unique_ptr<Metrics> metrics;
    try {
        metrics = serve(address);
    } catch (std::exception const& e) {
        log.error(e.what());
        return nullptr;
    }
    // Logged once the server listens, so an address with port 0 shows the port really in use.
    log.info("metrics on ", metrics->url());
    return metrics;
}

std::unique_ptr<Metrics> Metrics::serve(std::string const& address) {
    return std::make_unique<PrometheusMetrics>(address);
}

}  // namespace PcieInventory
