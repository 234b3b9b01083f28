// The metrics endpoint: what the commands count is what a scrape of /metrics
// shows, in a text that promtool accepts; requests that are not a scrape get
// nothing but an error.
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/Http.h"
#include "tools/Metrics.h"

namespace {

using PcieInventory::Metric;
using PcieInventory::Metrics;

TEST(Metrics, AScrapeShowsWhatWasCountedAndPassesPromtool) {
    auto m = Metrics::serve("127.0.0.1:0");
    ASSERT_GT(m->port(), 0);
    EXPECT_EQ(m->url(), "http://127.0.0.1:" + std::to_string(m->port()) + "/metrics");

    // Before anything is counted the unlabelled series stand at 0.
    auto first = test_http::get(m->port());
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(test_http::sample(first.body, "pcie_inventory_writes_refused_total"), 0);
    EXPECT_EQ(test_http::promtoolProblems(first.body), "");

    m->add(Metric::recordsRejected, 2, "malformed");
    m->add(Metric::recordsRejected, 1, "read_only");
    m->set(Metric::connections, 3, "in_sync");
    m->set(Metric::connections, 1, "syncing");
    m->observe(Metric::resyncSeconds, 0.02);
    m->observe(Metric::resyncSeconds, 2);
    // A total seen again counts only what it grew by; one that went back
    // (another connection's) counts nothing until it passes what was seen.
    m->totalIs(Metric::bytesOut, 100);
    m->totalIs(Metric::bytesOut, 150);
    m->totalIs(Metric::bytesOut, 150);
    m->set(Metric::servedVersion, 4);

    auto r = test_http::get(m->port());
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(
        test_http::sample(r.body, "pcie_inventory_records_rejected_total{reason=\"malformed\"}"),
        2);
    EXPECT_EQ(
        test_http::sample(r.body, "pcie_inventory_records_rejected_total{reason=\"read_only\"}"),
        1);
    EXPECT_EQ(test_http::sample(r.body, "pcie_inventory_connections{state=\"in_sync\"}"), 3);
    EXPECT_EQ(test_http::sample(r.body, "pcie_inventory_sent_bytes_total"), 150);
    EXPECT_EQ(test_http::sample(r.body, "pcie_inventory_served_version"), 4);
    EXPECT_EQ(test_http::sample(r.body, "pcie_inventory_resync_duration_seconds_count"), 2);
    EXPECT_EQ(
        test_http::sample(r.body, "pcie_inventory_resync_duration_seconds_bucket{le=\"0.05\"}"), 1);
    EXPECT_EQ(test_http::promtoolProblems(r.body), "");
}

TEST(Metrics, RequestsThatAreNotAScrapeGetNoMetrics) {
    auto m = Metrics::serve("127.0.0.1:0");
    struct Case {
        char const* what;
        std::string request;
    };
    Case const cases[] = {
        {"another path", "GET /etc/passwd HTTP/1.0\r\n\r\n"},
        {"a path that climbs", "GET /metrics/../../etc/passwd HTTP/1.0\r\n\r\n"},
        {"garbage", std::string("\x00\x01\x02 \xff\r\n\r\n", 10)},
        {"a header of a megabyte",
         "GET /metrics HTTP/1.0\r\nX: " + std::string(1 << 20, 'a') + "\r\n\r\n"},
        {"a request cut short", "GET /metr"},
    };
    for (auto const& c : cases) {
        auto const r = test_http::exchange(m->port(), c.request);
        EXPECT_NE(r.status, 200) << c.what;
        EXPECT_EQ(r.body.find("pcie_inventory_"), std::string::npos) << c.what;
    }
    // And it still serves a scrape afterwards.
    EXPECT_EQ(test_http::get(m->port()).status, 200);
}

TEST(Metrics, AnAddressThatCannotBeServedIsAnErrorNamingIt) {
    auto taken = Metrics::serve("127.0.0.1:0");
    std::string const again = "127.0.0.1:" + std::to_string(taken->port());
    for (std::string const& address : {again, std::string("no-port"), std::string("127.0.0.1:")}) {
        try {
            Metrics::serve(address);
            ADD_FAILURE() << address << " was served";
        } catch (std::runtime_error const& e) {
            EXPECT_NE(std::string(e.what()).find(address), std::string::npos) << e.what();
        }
    }
}

}  // namespace
