#pragma once
// Persistence: the PostgreSQL schema's migrations and the store object whose
// operations run every query of the service.
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "store/pg.h"

namespace postwach::store {

// A missing row; recognised with core::isError, also when wrapped.
inline constexpr core::ErrorKind ErrNotFound{"store: nicht gefunden"};

// Applies every embedded up-migration that the database has not seen yet.
core::Status Migrate(const std::string& databaseURL);

class Store {
 public:
  explicit Store(std::unique_ptr<store::Pool> pool) : Pool(std::move(pool)) {}
  void Close() { Pool->close(); }

  std::unique_ptr<store::Pool> Pool;
};

// Builds the connection pool and checks that the database answers.
core::Result<std::unique_ptr<Store>> Open(const core::Context& ctx,
                                          const std::string& databaseURL);

}  // namespace postwach::store
