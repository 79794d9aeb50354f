/*
 * Counts requests, stored checks and archives, refusals and time-stamping exchanges, and renders
 * them as Prometheus text. Counters, gauges and the time-stamping histogram live in a registry,
 * while request latency is kept in plain atomics per route and turned into a histogram family only
 * when exposition() runs. A caller gets its record from route() first and then reports each
 * request through observe(), which takes no mutex of this code. Pool figures are pulled from the
 * callback given to watchPool() just before the registry is collected. One mutex covers the route
 * map and that callback.
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

namespace postwach::metrics {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Upper bounds in seconds, which the library needs in ascending order; an exchange longer than 60
// s falls into the overflow bucket it adds itself.
const Histogram::BucketBoundaries kTimestampBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2,
                                                       5,    10,  20,   30,  60};

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

struct Metrics::Families {
  // Must stay the first member: the references below are initialised in declaration order and
  // point to objects this registry owns.
  prometheus::Registry registry;
  Gauge& gauge(const std::string& name, const std::string& help) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({});
  }
  // Kept as a family, not a single counter, because its children need the route pattern, known
  // only once route() is called.
  Family<Counter>& requests = prometheus::BuildCounter()
                                  .Name("postwach_http_requests_total")
                                  .Help("HTTP requests answered, by route pattern and status class")
                                  .Register(registry);
  Gauge& poolOpen =
      gauge("postwach_db_connections_open", "Database connections held, in use or idle");
  Gauge& poolInUse = gauge("postwach_db_connections_in_use", "Database connections borrowed");
  Gauge& poolMax = gauge("postwach_db_connections_max", "Database connections the pool may hold");
  Gauge& poolWaiting =
      gauge("postwach_db_connection_waiters", "Callers waiting for a database connection");
  Histogram& timestampSeconds = prometheus::BuildHistogram()
                                    .Name("postwach_tsa_request_duration_seconds")
                                    .Help("Exchanges with the time-stamping authority")
                                    .Register(registry)
                                    .Add({}, kTimestampBuckets);
  Counter& timestampFailures = prometheus::BuildCounter()
                                   .Name("postwach_tsa_failures_total")
                                   .Help("Exchanges with the time-stamping authority that failed")
                                   .Register(registry)
                                   .Add({});
  Counter& checks = prometheus::BuildCounter()
                        .Name("postwach_checks_total")
                        .Help("Checks stored")
                        .Register(registry)
                        .Add({});
  Counter& archives = prometheus::BuildCounter()
                          .Name("postwach_archives_total")
                          .Help("Archives stored (dossier and evidence package)")
                          .Register(registry)
                          .Add({});
  Counter& labelsRemoved =
      prometheus::BuildCounter()
          .Name("postwach_label_removed_total")
          .Help(
              "Published posts whose advertising label the watch saw removed or moved below "
              "the cut")
          .Register(registry)
          .Add({});

  // Has to be declared before rateLimited, whose initialiser adds children to it.
  Family<Counter>& refusals = prometheus::BuildCounter()
                                  .Name("postwach_rate_limited_total")
                                  .Help("Requests refused because a limit's budget was spent")
                                  .Register(registry);
  // By Limit, in its order.
  std::array<Counter*, 6> rateLimited = {
      &refusals.Add({{"limit", "login"}}),    &refusals.Add({{"limit", "registration"}}),
      &refusals.Add({{"limit", "check"}}),    &refusals.Add({{"limit", "archive"}}),
      &refusals.Add({{"limit", "insights"}}), &refusals.Add({{"limit", "proposals"}})};

  std::mutex mutex;  // guards routes and poolUsage while start-up fills them
  // A map's nodes stay where they are when others are inserted, so references handed out by
  // route() remain valid. std::less<> lets find() take a string_view without building a string.
  std::map<std::string, RouteMetrics, std::less<>> routes;
  std::function<PoolUsage()> poolUsage;
};

void RouteMetrics::observe(int status, std::chrono::steady_clock::duration elapsed) const {
  int statusClass = status / 100;
  // A status outside 100 to 599 counts as 5xx, which keeps the index within the five counters; 404
  // gives class 4, index 3.
  if (statusClass < 1 || statusClass > 5) statusClass = 5;
  // The pointers are null until route() fills them, so only a record obtained from there may be
  // observed.
  byClass_[static_cast<std::size_t>(statusClass - 1)]->Increment();
  const double took = seconds(elapsed);
  // Bounds are inclusive: 3 ms passes 0.001 and 0.0025 and stops at index 2 (0.005). 45 s passes
  // every bound and lands in the extra last slot.
  std::size_t bucket = 0;
  while (bucket < kRequestBuckets.size() && took > kRequestBuckets[bucket]) ++bucket;
  latencyCounts_[bucket].fetch_add(1, std::memory_order_relaxed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // A negative duration adds zero; cast to unsigned it would wrap to a huge sum.
  latencySumNanos_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(nanos, 0)),
                             std::memory_order_relaxed);
}


Metrics::Metrics() : families_(std::make_unique<Families>()) {}
// Defined here because unique_ptr needs the complete Families type to delete it.
Metrics::~Metrics() = default;

const RouteMetrics& Metrics::route(std::string_view pattern) {
  std::lock_guard lock(families_->mutex);
  auto found = families_->routes.find(pattern);
  if (found != families_->routes.end()) return found->second;
  RouteMetrics& metrics = families_->routes[std::string(pattern)];
  // All five classes are added at once, so each series shows 0 before its first request and
  // observe() need not check for a missing counter.
  for (int c = 1; c <= 5; ++c) {
    metrics.byClass_[static_cast<std::size_t>(c - 1)] = &families_->requests.Add(
        {{"route", std::string(pattern)}, {"status", std::to_string(c) + "xx"}});
  }
  return metrics;
}

void Metrics::checkStored() { families_->checks.Increment(); }
void Metrics::archiveStored() { families_->archives.Increment(); }

void Metrics::labelRemoved() { families_->labelsRemoved.Increment(); }

void Metrics::rateLimited(Limit limit) {
  // at() throws std::out_of_range for a value beyond the listed limits instead of touching foreign
  // memory.
  families_->rateLimited.at(static_cast<std::size_t>(limit))->Increment();
}

void Metrics::timestamped(std::chrono::steady_clock::duration elapsed, bool ok) {
  // Failed exchanges are timed too, so the failure counter is a subset of this histogram's count.
  families_->timestampSeconds.Observe(seconds(elapsed));
  if (!ok) families_->timestampFailures.Increment();
}

void Metrics::watchPool(std::function<PoolUsage()> usage) {
  std::lock_guard lock(families_->mutex);
  families_->poolUsage = std::move(usage);
}

std::string Metrics::exposition() const {
  {
    std::lock_guard lock(families_->mutex);
    if (families_->poolUsage) {
      // Runs with the mutex held, so the callback must not call route(), watchPool() or
      // exposition(), which would lock it again. Without a callback the gauges stay at 0.
      PoolUsage usage = families_->poolUsage();
      families_->poolOpen.Set(usage.open);
      families_->poolInUse.Set(usage.inUse);
      families_->poolWaiting.Set(usage.waiting);
      families_->poolMax.Set(usage.max);
    }
  }
  // Collect() copies the current values, so the pool gauges have to be set before it.
  std::vector<prometheus::MetricFamily> collected = families_->registry.Collect();
  prometheus::MetricFamily latency{.name = "postwach_http_request_duration_seconds",
                                   .help = "Time the handler took to answer, by route pattern",
                                   .type = prometheus::MetricType::Histogram,
                                   .metric = {}};
  {
    // Keeps route() from inserting while the map is walked; observe() may go on counting
    // meanwhile.
    std::lock_guard lock(families_->mutex);
    for (const auto& [pattern, route] : families_->routes) {
      prometheus::ClientMetric metric;
      metric.label = {{.name = "route", .value = pattern}};
      std::uint64_t cumulative = 0;
      for (std::size_t i = 0; i < route.latencyCounts_.size(); ++i) {
        // Prometheus buckets include all smaller ones: stored counts 2, 3, 0 are written as 2, 5,
        // 5.
        cumulative += route.latencyCounts_[i].load(std::memory_order_relaxed);
        metric.histogram.bucket.push_back(
            {.cumulative_count = cumulative,
             .upper_bound = i < kRequestBuckets.size() ? kRequestBuckets[i]
                                                       : std::numeric_limits<double>::infinity()});
      }
      // Taken from the same running sum, so it equals the infinity bucket even if requests are
      // counted during the loop.
      metric.histogram.sample_count = cumulative;
      metric.histogram.sample_sum =
          static_cast<double>(route.latencySumNanos_.load(std::memory_order_relaxed)) / 1e9;
      latency.metric.push_back(std::move(metric));
    }
  }
  // In the place the registry's own histogram family had, after the counts.
  collected.insert(collected.begin() + std::min<std::ptrdiff_t>(1, std::ssize(collected)),
                   std::move(latency));
  return prometheus::TextSerializer().Serialize(collected);
}

}  // namespace postwach::metrics
