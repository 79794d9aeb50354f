#pragma once
// The embedded migration files, indexed by version.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace postwach::store {

struct MigrationFile {
  std::int64_t version;
  std::string_view name;  // file name, for messages
  std::string_view up;
  std::string_view down;
};

// All embedded migrations in ascending version order.
core::Result<std::vector<MigrationFile>> migrationSource();

}  // namespace postwach::store
