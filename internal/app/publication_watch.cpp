/*
 * Runs one background thread that renews tokens, looks at published posts, then sleeps until the
 * next poll or a stop.
 */
#include "app/publication_watch.h"

#include <condition_variable>
#include <mutex>

#include "core/log.h"

namespace postwach::app {

// The thread starts in the initialiser list, so thread_ must stay the last member: run reads deps_
// and poll_ at once.
PublicationWatch::PublicationWatch(std::shared_ptr<const PublicationDeps> deps,
                                   std::chrono::milliseconds poll)
    : deps_(std::move(deps)), poll_(poll), thread_([this](std::stop_token stop) { run(stop); }) {}

std::chrono::milliseconds PublicationWatch::pollFor(std::chrono::milliseconds interval) {
  return std::min<std::chrono::milliseconds>(interval, std::chrono::minutes(1));
}

void PublicationWatch::run(std::stop_token stop) {
  const core::Context ctx{.stop = stop, .deadline = std::nullopt};
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    if (auto renewed = renewExpiringTokens(ctx, *deps_); !renewed && !stop.stop_requested()) {
      core::logLine("Plattform-Tokens erneuern: " + renewed.error().message());
    }
    auto round = watchPublications(ctx, *deps_);
    if (!round && !stop.stop_requested()) {
      core::logLine("Veröffentlichungen beobachten: " + round.error().message());
    }
    std::unique_lock lock(mutex);
    // The predicate is always false, so only poll_ running out or a stop request ends the wait.
    wake.wait_for(lock, stop, poll_, [] { return false; });
  }
}

}  // namespace postwach::app
