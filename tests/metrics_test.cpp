/*
 * Records events on a metrics registry and looks for the resulting lines in the text that
 * exposition() returns, in the Prometheus format. Each test has its own Metrics object, so the
 * expected counts start at zero and can be exact.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

namespace postwach::metrics {
namespace {

using namespace std::chrono_literals;

// The newline put in front lets the first line match as well. Comparing up to the line's end keeps
// a count of 1 from being found in 11. A last line without a newline after it is not found.
bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(Metrics, RequestsAreCountedByStatusClassAndTimed) {
  Metrics metrics;
  const RouteMetrics& route = metrics.route("GET /beitraege/{id}");
  // The same pattern must give the same object, or one route would be split over two sets of
  // counters.
  EXPECT_EQ(&route, &metrics.route("GET /beitraege/{id}"));
  struct Case {
    int status;
    std::string statusClass;
  };
  // A status outside 100 to 599 has no class of its own and is counted as 5xx, as 0, 99 and 600
  // show.
  for (const Case& c : {Case{200, "2xx"}, Case{204, "2xx"}, Case{303, "3xx"}, Case{404, "4xx"},
                        Case{429, "4xx"}, Case{500, "5xx"}, Case{502, "5xx"}, Case{101, "1xx"},
                        Case{0, "5xx"}, Case{99, "5xx"}, Case{600, "5xx"}}) {
    std::string line = "postwach_http_requests_total{route=\"GET /beitraege/{id}\",status=\"" +
                       c.statusClass + "\"} ";
    // Several cases share a class, so each compares the count before and after: 404 takes 4xx from
    // 0 to 1, then 429 from 1 to 2. The line must be there before the first request of its class,
    // with the value 0.
    auto before = metrics.exposition();
    auto at = before.find(line);
    ASSERT_NE(at, std::string::npos) << before;
    double count = std::stod(before.substr(at + line.size()));
    route.observe(c.status, 20ms);
    auto after = metrics.exposition();
    EXPECT_TRUE(hasLine(after, line + std::to_string(static_cast<int>(count + 1)))) << c.status;
  }
  // All eleven observations land in one histogram, since the duration is not split by status.
  std::string text = metrics.exposition();
  EXPECT_TRUE(hasLine(
      text, "postwach_http_request_duration_seconds_count{route=\"GET /beitraege/{id}\"} 11"))
      << text;
  // 20 ms falls into the 25 ms bucket but not the 10 ms one.
  EXPECT_TRUE(hasLine(text,
                      "postwach_http_request_duration_seconds_bucket{route=\"GET "
                      "/beitraege/{id}\",le=\"0.025\"} 11"))
      << text;
  EXPECT_TRUE(hasLine(text,
                      "postwach_http_request_duration_seconds_bucket{route=\"GET "
                      "/beitraege/{id}\",le=\"0.01\"} 0"))
      << text;
}

TEST(Metrics, ChecksArchivesTimestampsAndPool) {
  Metrics metrics;
  metrics.checkStored();
  metrics.checkStored();
  metrics.archiveStored();
  // The failed request is timed too: both count towards the total of 2, but only the 300 ms one
  // fits the 0.5 s bucket.
  metrics.timestamped(300ms, true);
  metrics.timestamped(30s, false);
  metrics.watchPool([] { return PoolUsage{.open = 5, .inUse = 3, .waiting = 2, .max = 16}; });
  std::string text = metrics.exposition();
  for (const char* line :
       {"postwach_checks_total 2", "postwach_archives_total 1",
        "postwach_tsa_request_duration_seconds_count 2",
        "postwach_tsa_request_duration_seconds_bucket{le=\"0.5\"} 1",
        "postwach_tsa_failures_total 1", "postwach_db_connections_open 5",
        "postwach_db_connections_in_use 3", "postwach_db_connection_waiters 2",
        "postwach_db_connections_max 16", "# TYPE postwach_checks_total counter"}) {
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  }
}

TEST(Metrics, RefusalsAreCountedByLimit) {
  Metrics metrics;
  metrics.rateLimited(Limit::Login);
  metrics.rateLimited(Limit::Check);
  metrics.rateLimited(Limit::Check);
  metrics.rateLimited(Limit::Insights);
  metrics.rateLimited(Limit::Proposals);
  std::string text = metrics.exposition();
  // Limits that refused nobody, here registration and archive, still appear with 0.
  for (const char* line : {"postwach_rate_limited_total{limit=\"login\"} 1",
                           "postwach_rate_limited_total{limit=\"registration\"} 0",
                           "postwach_rate_limited_total{limit=\"check\"} 2",
                           "postwach_rate_limited_total{limit=\"archive\"} 0",
                           "postwach_rate_limited_total{limit=\"insights\"} 1",
                           "postwach_rate_limited_total{limit=\"proposals\"} 1",
                           "# TYPE postwach_rate_limited_total counter"}) {
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace postwach::metrics
