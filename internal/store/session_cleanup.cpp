/*
 * Clears expired sessions from a background thread: each round deletes batches until one comes
 * back short, then waits out the interval. The thread's stop token reaches the loop, the queries
 * and the wait.
 */
#include "store/session_cleanup.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include "core/log.h"

namespace postwach::store {

core::Result<std::int64_t> deleteExpiredSessions(Store& store, const core::Context& ctx,
                                                 std::int64_t batchSize) {
  std::int64_t total = 0;
  while (!ctx.stopped()) {
    auto deleted = store.DeleteExpiredSessions(ctx, batchSize);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    total += *deleted;
    // With 2500 expired rows and batches of 1000, the rounds delete 1000, 1000 and 500, and the
    // last ends the loop. batchSize must be at least 1.
    if (*deleted < batchSize) break;
  }
  return total;
}

SessionCleanup::SessionCleanup(Store& store, std::chrono::milliseconds interval)
    : store_(store), interval_(interval), thread_([this](std::stop_token stop) { run(stop); }) {}

void SessionCleanup::run(std::stop_token stop) {
  const core::Context ctx{.stop = stop, .deadline = std::nullopt};
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    auto deleted = deleteExpiredSessions(store_, ctx);
    // An error during shutdown is not logged.
    if (!deleted && !stop.stop_requested()) {
      core::logLine("abgelaufene Sitzungen löschen: " + deleted.error().message());
    }
    std::unique_lock lock(mutex);
    // The predicate is always false, so only the interval or a stop ends the wait.
    wake.wait_for(lock, stop, interval_, [] { return false; });
  }
}

}  // namespace postwach::store
