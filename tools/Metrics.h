// What publish and mirror count for an operator, and where it is shown:
// `--metrics ADDR` serves the counts in Prometheus' text format over HTTP at
// /metrics (prometheus-cpp; its server answers on threads of its own, the
// counts are atomic). Without --metrics every call counts nothing.
//
//   auto metrics = Metrics::serve("127.0.0.1:9641");   // or Metrics::none()
//   metrics->add(Metric::recordsRejected, 1, "malformed");
//   metrics->set(Metric::connections, 3, "in_sync");
//   metrics->observe(Metric::resyncSeconds, 0.012);
//   metrics->totalIs(Metric::bytesOut, connection.bytesSent());
//
// The commands only count; which metric is a counter, a gauge or a histogram,
// its name, help and label, stand once in PCIE_INVENTORY_METRICS below.
//
// Threads: the calls are made on the command's thread; the server reads the
// counts on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace PcieInventory {

// X(kind, id, name, help, label): label names the one label a metric has, or
// is empty.
#define PCIE_INVENTORY_METRICS(X)                                                                 \
    X(gauge, connections, "pcie_inventory_connections",                                           \
      "Connections with mirrors (publish) or with the publisher (mirror), by state", "state")     \
    X(counter, connectionsAccepted, "pcie_inventory_connections_accepted_total",                  \
      "Connections a publisher served", "")                                                       \
    X(counter, connectionsRefused, "pcie_inventory_connections_refused_total",                    \
      "Connections refused before they were served", "")                                          \
    X(counter, connectionsLost, "pcie_inventory_connections_lost_total",                          \
      "Connections that ended, by why", "reason")                                                 \
    X(counter, recordsIn, "pcie_inventory_records_received_total",                                \
      "Attribute-log records received", "")                                                       \
    X(counter, recordsOut, "pcie_inventory_records_sent_total", "Attribute-log records sent", "") \
    X(counter, bytesIn, "pcie_inventory_received_bytes_total", "Bytes received from peers", "")   \
    X(counter, bytesOut, "pcie_inventory_sent_bytes_total", "Bytes sent to peers", "")            \
    X(counter, recordsRejected, "pcie_inventory_records_rejected_total",                          \
      "Records received and rejected, by reason (malformed, read_only)", "reason")                \
    X(counter, writesRefused, "pcie_inventory_writes_refused_total",                              \
      "Writes of read-only mirrors the publisher refused", "")                                    \
    X(counter, resyncs, "pcie_inventory_resyncs_total",                                           \
      "Full sends to a mirror (publish) or whole copies received (mirror)", "")                   \
    X(histogram, resyncSeconds, "pcie_inventory_resync_duration_seconds",                         \
      "Time from a connection's start to its whole copy", "")                                     \
    X(counter, heartbeatsMissed, "pcie_inventory_heartbeats_missed_total",                        \
      "Connections closed because the peer sent or read nothing for the peer timeout", "")        \
    X(counter, reloads, "pcie_inventory_reloads_total",                                           \
      "Loads of the served file again, by result (ok, refused)", "result")                        \
    X(gauge, servedVersion, "pcie_inventory_served_version",                                      \
      "The version of the file the publisher serves, counted from 1 at start", "")                \
    X(gauge, inSync, "pcie_inventory_in_sync",                                                    \
      "1 while the mirror's copy is whole and its connection open, else 0", "")                   \
    X(gauge, lagSeconds, "pcie_inventory_lag_seconds",                                            \
      "Seconds since the mirror last applied a record", "")

class Logger;

enum class Metric {
#define PCIE_INVENTORY_METRIC_ID(kind, id, name, help, label) id,
    PCIE_INVENTORY_METRICS(PCIE_INVENTORY_METRIC_ID)
#undef PCIE_INVENTORY_METRIC_ID
};

class Metrics {
public:
    virtual ~Metrics() = default;

    // Counts nothing.
    static std::unique_ptr<Metrics> none();
    // Serves /metrics on address: HOST:PORT, [IPv6]:PORT or tcp:HOST:PORT
    // (port 0: one the system picks, see port()). std::runtime_error when it
    // cannot listen there, naming the address.
    static std::unique_ptr<Metrics> serve(std::string const& address);
    // What --metrics asks for: none() for an empty address, else serve() with
    // "metrics on URL" logged; null, the reason logged, when it cannot listen.
    static std::unique_ptr<Metrics> asked(std::string const& address, Logger const& log);

    // A counter goes up by n.
    virtual void add(Metric m, double n = 1, std::string_view label = {}) = 0;
    // A counter kept equal to a total counted elsewhere (bytes a connection
    // sent, say): it goes up by what total grew since the last call.
    virtual void totalIs(Metric m, std::uint64_t total, std::string_view label = {}) = 0;
    // A gauge.
    virtual void set(Metric m, double value, std::string_view label = {}) = 0;
    // A histogram.
    virtual void observe(Metric m, double value) = 0;

    // The port served; 0 for none().
    virtual int port() const { return 0; }
    // How messages name the endpoint: "http://127.0.0.1:9641/metrics".
    virtual std::string url() const { return {}; }
};

}  // namespace PcieInventory
