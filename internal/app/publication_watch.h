#pragma once
// The watch over published posts as a background thread: every poll it
// renews the platform tokens that are about to expire, then takes the links
// that are due and looks at each post again. Several
// instances on one database share the due links (each goes to one of
// them), so a post is fetched once per interval however many run.
#include <chrono>
#include <memory>
#include <thread>

#include "app/publication.h"

namespace postwach::app {

class PublicationWatch {
 public:
  // deps and what it refers to outlive the watch. The thread looks for due
  // links every poll; a link is due once per deps.watchInterval.
  PublicationWatch(std::shared_ptr<const PublicationDeps> deps, std::chrono::milliseconds poll);
  PublicationWatch(const PublicationWatch&) = delete;
  PublicationWatch& operator=(const PublicationWatch&) = delete;

  // How often to look for due links: the interval itself, but at least
  // once a minute, so that a link confirmed just after a round waits no
  // longer than its interval plus a minute.
  static std::chrono::milliseconds pollFor(std::chrono::milliseconds interval);

 private:
  void run(std::stop_token stop);

  std::shared_ptr<const PublicationDeps> deps_;
  std::chrono::milliseconds poll_;
  std::jthread thread_;
};

}  // namespace postwach::app
