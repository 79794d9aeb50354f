#include "store/store.h"

#include <algorithm>
#include <thread>

namespace postwach::store {
namespace {

// Enough connections for every worker thread to hold one while the server
// still has room for other clients.
int defaultPoolSize() {
  return std::max(16, static_cast<int>(std::thread::hardware_concurrency()) * 4);
}

}  // namespace

core::Result<std::unique_ptr<Store>> Open(const core::Context& ctx,
                                          const std::string& databaseURL) {
  auto pool = Pool::create(databaseURL, defaultPoolSize());
  if (!pool) return core::wrapped("store: open pool: ", std::move(pool.error()));
  if (auto ok = (*pool)->ping(ctx); !ok) {
    (*pool)->close();
    return core::wrapped("store: ping: ", std::move(ok.error()));
  }
  return std::make_unique<Store>(std::move(*pool));
}

}  // namespace postwach::store
