// The accounts' daily quotas of checks, archives, insights uploads and
// proposals of the published post.
#include <chrono>

#include "web/failure.h"
#include "web/routes.h"

namespace postwach::web {

// Puts a daily budget per account in front of handlers: guard wraps a handler so that a request
// first spends one use, keyed by account ID, and next runs only on a zero wait. The uses come back
// evenly over 24 hours, not at midnight, so 48 a day means one every 30 minutes.
Quota::Quota(metrics::Limit limit, std::string what, int perDay,
             std::shared_ptr<metrics::Metrics> metrics)
    : limit_(limit),
      what_(std::move(what)),
      metrics_(std::move(metrics)),
      limiter_(std::make_unique<RateLimiter>(perKey(perPeriod(perDay, std::chrono::hours(24))))) {}

HandlerFunc Quota::guard(HandlerFunc next) const {
  // The handler keeps a bare this, so the Quota must outlive it and stay in place.
  return [this, next = std::move(next)](Request& req, Response& res) {
    // The use is counted before the work and stays spent if next fails.
    auto wait = limiter_->admit(currentUser(req).AccountID, RateClock::now());
    if (wait.count() == 0) return next(req, res);
    metrics_->rateLimited(limit_);
    writeError(res, 429,
               "Kontingent für " + what_ + " erreicht. Bitte in " + waitText(wait) +
                   " erneut versuchen.");
    tooManyRequests(res, wait);
  };
}

Quotas::Quotas(const QuotaPolicy& policy, const std::shared_ptr<metrics::Metrics>& metrics)
    : checks(metrics::Limit::Check, "Prüfungen", policy.checksPerDay, metrics),
      archives(metrics::Limit::Archive, "Archivierungen", policy.archivesPerDay, metrics),
      insights(metrics::Limit::Insights, "Insights-Uploads", policy.insightsPerDay, metrics),
      proposals(metrics::Limit::Proposals, "Zuordnungsvorschläge", policy.proposalsPerDay,
                metrics) {}

}  // namespace postwach::web
