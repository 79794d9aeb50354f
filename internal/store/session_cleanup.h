#pragma once
// Expired sessions are deleted in the background, so that the session table
// holds the sessions of the last 30 days rather than every login ever made.
#include <chrono>
#include <cstdint>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "store/store.h"

namespace postwach::store {

inline constexpr std::chrono::milliseconds kDefaultSessionCleanupInterval = std::chrono::hours(1);
inline constexpr std::int64_t kSessionCleanupBatch = 1000;

// Deletes every expired session, batch by batch, each batch one short
// statement; stops early when ctx does. Returns how many went.
core::Result<std::int64_t> deleteExpiredSessions(Store& store, const core::Context& ctx,
                                                 std::int64_t batchSize = kSessionCleanupBatch);

// Runs deleteExpiredSessions at once and then every interval on a thread
// of its own until it is destroyed. A failed round is logged and the next
// round tries again. Destroying it stops a round under way.
class SessionCleanup {
 public:
  SessionCleanup(Store& store, std::chrono::milliseconds interval);
  SessionCleanup(const SessionCleanup&) = delete;
  SessionCleanup& operator=(const SessionCleanup&) = delete;

 private:
  void run(std::stop_token stop);

  Store& store_;
  std::chrono::milliseconds interval_;
  std::jthread thread_;
};

}  // namespace postwach::store
