#pragma once
// The service's metrics in Prometheus's text format: requests per route and
// status class with their latency, the database pool, the time-stamping
// authority, checks, archives and the requests the limits refused. Every
// metric child a request touches is looked up once at start-up, so counting
// costs no allocation.
#include <array>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace prometheus {
class Counter;
class Histogram;
}  // namespace prometheus

namespace postwach::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The database pool at one moment.
struct PoolUsage {
  int open = 0;     // connections held, in use or idle
  int inUse = 0;    // borrowed by a statement or transaction
  int waiting = 0;  // callers waiting for a connection
  int max = 0;
};

// Request latency buckets, in seconds: pages answer in milliseconds,
// checks and archives in tens to hundreds, a slow authority in seconds.
inline constexpr std::array<double, 14> kRequestBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

// One route's request counters (one per status class) and its latency
// histogram. Every request updates them, from every I/O thread: they are
// plain atomic counts, read into the exposition's form at a scrape.
class RouteMetrics {
 public:
  void observe(int status, std::chrono::steady_clock::duration elapsed) const;

 private:
  friend class Metrics;
  std::array<prometheus::Counter*, 5> byClass_{};  // 1xx to 5xx
  // Requests per bucket (not cumulative); the last one is over every bound.
  mutable std::array<std::atomic<std::uint64_t>, kRequestBuckets.size() + 1> latencyCounts_{};
  mutable std::atomic<std::uint64_t> latencySumNanos_{0};
};

// The limits whose refusals are counted, one label value each.
enum class Limit { Login, Registration, Check, Archive, Insights, Proposals };

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The metrics of the route registered as pattern ("GET /beitraege/{id}");
  // the same pattern gives the same record, valid as long as this object.
  const RouteMetrics& route(std::string_view pattern);

  void checkStored();
  void archiveStored();
  // The watch saw a post's advertising label removed after publication.
  void labelRemoved();
  // One exchange with the time-stamping authority, answered or failed.
  void timestamped(std::chrono::steady_clock::duration elapsed, bool ok);
  // A request refused because a limit's budget was spent.
  void rateLimited(Limit limit);
  // Read at every scrape.
  void watchPool(std::function<PoolUsage()> usage);

  // Every metric in the text exposition format, version 0.0.4.
  std::string exposition() const;

 private:
  struct Families;
  std::unique_ptr<Families> families_;
};

}  // namespace postwach::metrics
