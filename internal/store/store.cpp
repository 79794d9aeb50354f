/*
 * Opens the store: a pool that fails its ping is closed and reported as an error, so callers
 * receive a Store only after the database has answered once.
 */
#include "store/store.h"

namespace postwach::store {

core::Result<std::unique_ptr<Store>> Open(const core::Context& ctx, const std::string& databaseURL,
                                          int maxConnections) {
  auto pool = Pool::create(databaseURL, maxConnections);
  if (!pool) return core::wrapped("store: open pool: ", std::move(pool.error()));
  if (auto ok = (*pool)->ping(ctx); !ok) {
    (*pool)->close();
    return core::wrapped("store: ping: ", std::move(ok.error()));
  }
  return std::make_unique<Store>(std::move(*pool));
}

}  // namespace postwach::store
