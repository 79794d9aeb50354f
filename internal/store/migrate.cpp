/*
 * Brings the database schema up to date from migration files embedded in the program. Migrate
 * checks the connection string, opens one dedicated connection, makes sure the version table
 * exists, collects the files by version and applies the pending ones in ascending order. An
 * advisory lock keeps instances that start together from migrating at once; it belongs to the
 * database session, so locking, scripts and unlocking all share that connection. The version table
 * holds one row with the last version and a dirty flag, which tells a finished migration from an
 * interrupted one.
 */
#include "store/migrate.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <span>
#include <thread>

#include "core/embedded.h"
#include "store/store.h"

namespace postwach::store {

// Generated from the migrations/ directory by the build.
std::span<const core::EmbeddedFile> embeddedFiles();

namespace {

using namespace std::chrono_literals;
using core::Context;
using core::Error;

// Also part of the lock key. Under another name the recorded version would not be found and every
// migration would count as pending.
constexpr std::string_view kVersionTable = "schema_migrations";
// Limits the wait in up() only; ensureVersionTable waits for the lock without a deadline.
constexpr auto kLockTimeout = 15s;
constexpr auto kLockRetry = 100ms;

// The result of the up step when every migration was already applied.
constexpr core::Sentinel ErrNoChange{"no change"};

// Identifiers can't be bound as parameters, so they are quoted into the SQL, with inner quotes
// doubled: a"b becomes "a""b".
std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// FNV-1a over database, schema and table name: every instance working on
// the same version table takes the same advisory lock.
std::int64_t lockKey(std::string_view database, std::string_view schema, std::string_view table) {
  std::uint64_t hash = 14695981039346656037ULL;
  // The NUL separators keep "ab" + "c" apart from "a" + "bc". Their length is given explicitly,
  // because a view built from the bare literal would be empty.
  for (std::string_view part : {database, std::string_view("\0", 1), schema,
                                std::string_view("\0", 1), table}) {
    for (char c : part) {
      // Without the cast, a signed char above 0x7f would be sign-extended and change the key
      // between platforms.
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ULL;
    }
  }
  return static_cast<std::int64_t>(hash);
}

bool isBlank(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// An unreadable count becomes 0, which leads to CREATE TABLE IF NOT EXISTS and so changes nothing
// when the table is there.
std::int64_t countOf(const PgResult& result) {
  try {
    return Row(result, 0).integer(0);
  } catch (const ScanError&) {
    return 0;
  }
}

// The runner: one dedicated connection and the names of the version table.
class Runner {
 public:
  static core::Result<Runner> setUp(const std::string& url);

  // Applies every pending up-migration; ErrNoChange when there was none.
  core::Status up(const std::vector<MigrationFile>& files);

 private:
  explicit Runner(Connection conn) : conn_(std::move(conn)) {}
  core::Result<PgResult> exec(std::string_view sql, std::initializer_list<Param> params = {}) {
    return conn_.exec(Context::background(), sql, std::span(params.begin(), params.size()));
  }
  core::Status lock();
  core::Status lockWithTimeout();
  core::Status pollLock(std::optional<std::chrono::steady_clock::time_point> deadline);
  core::Status unlock();
  core::Status ensureVersionTable();
  core::Status setVersion(std::int64_t version, bool dirty);
  // The recorded version and dirty flag; version -1 when none is recorded.
  core::Result<std::pair<std::int64_t, bool>> readVersion();
  core::Status apply(const std::vector<MigrationFile>& files);

  Connection conn_;
  std::string table_;  // "schema"."schema_migrations"
  // Unquoted, because it is bound as a parameter and hashed; table_ holds the quoted form for
  // building SQL.
  std::string schema_;
  std::string keyText_;
};

core::Result<Runner> Runner::setUp(const std::string& url) {
  auto conn = Connection::open(Context::background(), url);
  if (!conn) return std::unexpected(std::move(conn.error()));
  Runner runner(std::move(*conn));
  auto names = runner.exec("SELECT CURRENT_DATABASE(), CURRENT_SCHEMA()");
  if (!names) return std::unexpected(std::move(names.error()));
  std::string database;
  if (names->rows() == 1) {
    Row row(*names, 0);
    database = row.optionalText(0).value_or("");
    // CURRENT_SCHEMA() is NULL when no schema on the search path exists; that becomes "" and is
    // refused below.
    runner.schema_ = row.optionalText(1).value_or("");
  }
  if (database.empty() || runner.schema_.empty()) {
    return core::fail("no current database or schema");
  }
  runner.table_ = quoteIdentifier(runner.schema_) + "." + quoteIdentifier(kVersionTable);
  runner.keyText_ = std::to_string(lockKey(database, runner.schema_, kVersionTable));
  if (auto ok = runner.ensureVersionTable(); !ok) return std::unexpected(std::move(ok.error()));
  return runner;
}

// Both poll pg_try_advisory_lock instead of waiting inside
// pg_advisory_lock: a waiting statement keeps its transaction open, and
// CREATE INDEX CONCURRENTLY in the instance that holds the lock waits for
// every open transaction, so two starts would deadlock.
core::Status Runner::lock() { return pollLock(std::nullopt); }

core::Status Runner::lockWithTimeout() {
  return pollLock(std::chrono::steady_clock::now() + kLockTimeout);
}

// Tries before it looks at the deadline, so at least one attempt is made. Without a deadline it
// ends only with the lock or an error.
core::Status Runner::pollLock(std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (true) {
    auto result = exec("SELECT pg_try_advisory_lock($1)", {text(keyText_)});
    if (!result) return core::wrapped("try lock failed: ", std::move(result.error()));
    try {
      if (Row(*result, 0).boolean(0)) return {};
    } catch (const ScanError& e) {
      return core::fail(e.message);
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      return core::fail("timeout: can't acquire database lock");
    }
    std::this_thread::sleep_for(kLockRetry);
  }
}

core::Status Runner::unlock() {
  auto result = exec("SELECT pg_advisory_unlock($1)", {text(keyText_)});
  if (!result) return core::wrapped("unlock failed: ", std::move(result.error()));
  return {};
}

// Checks and creates under the lock, so that two first starts don't race. The lock is released on
// failure too, and an error from the work takes precedence over one from unlocking.
core::Status Runner::ensureVersionTable() {
  if (auto ok = lock(); !ok) return ok;
  auto count = exec(
      "SELECT COUNT(1) FROM information_schema.tables WHERE table_schema = $1 AND table_name = $2 "
      "LIMIT 1",
      {text(schema_), text(kVersionTable)});
  core::Status outcome;
  if (!count) {
    outcome = std::unexpected(std::move(count.error()));
  } else if (count->rows() != 1 || countOf(*count) != 1) {
    auto created = exec("CREATE TABLE IF NOT EXISTS " + table_ +
                        " (version bigint not null primary key, dirty boolean not null)");
    if (!created) outcome = std::unexpected(std::move(created.error()));
  }
  auto unlocked = unlock();
  if (!outcome) return outcome;
  return unlocked;
}

// Replaces the single row in one transaction, so an interruption leaves the old row, not an empty
// table. It needs execScript because a parameterised query accepts only one statement.
core::Status Runner::setVersion(std::int64_t version, bool dirty) {
  std::string sql = "BEGIN; TRUNCATE " + table_ + "; INSERT INTO " + table_ +
                    " (version, dirty) VALUES (" + std::to_string(version) + ", " +
                    (dirty ? "true" : "false") + "); COMMIT;";
  auto result = conn_.execScript(Context::background(), sql);
  if (!result) {
    // After an error the session is still inside the aborted transaction, where the later unlock
    // would be refused.
    conn_.execScript(Context::background(), "ROLLBACK");
    return std::unexpected(std::move(result.error()));
  }
  return {};
}

// File versions consist of digits and so start at 0; -1 lies below them all and makes every file
// pending.
core::Result<std::pair<std::int64_t, bool>> Runner::readVersion() {
  auto result = exec("SELECT version, dirty FROM " + table_ + " LIMIT 1");
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->rows() == 0) return std::pair<std::int64_t, bool>{-1, false};
  try {
    Row row(*result, 0);
    return std::pair{row.integer(0), row.boolean(1)};
  } catch (const ScanError& e) {
    return core::fail(e.message);
  }
}

// The caller must hold the lock and pass the files in ascending order. With version 3 recorded and
// files 1 to 5, only 4 and 5 run.
core::Status Runner::apply(const std::vector<MigrationFile>& files) {
  auto state = readVersion();
  if (!state) return std::unexpected(std::move(state.error()));
  auto [current, dirty] = *state;
  if (dirty) {
    return core::fail("Dirty database version " + std::to_string(current) +
                      ". Fix and force version.");
  }
  // Refuses a database whose recorded version this build doesn't know, for example one migrated by
  // a newer build.
  if (current >= 0 && std::ranges::none_of(files, [current](const MigrationFile& f) {
        return f.version == current;
      })) {
    return core::fail("no migration found for version " + std::to_string(current));
  }
  bool applied = false;
  for (const MigrationFile& file : files) {
    // A null up means the version has only a down file. An empty up file is not null and still
    // gets recorded.
    if (file.version <= current || file.up.data() == nullptr) continue;
    // Committed before the script runs, so a failure or crash midway leaves the flag set and the
    // next start stops at the dirty check.
    if (auto ok = setVersion(file.version, true); !ok) return ok;
    if (!isBlank(file.up)) {
      auto result = conn_.execScript(Context::background(), file.up);
      if (!result) {
        return core::wrapped("migration " + std::string(file.name) + " failed: ",
                             std::move(result.error()));
      }
    }
    if (auto ok = setVersion(file.version, false); !ok) return ok;
    applied = true;
  }
  if (!applied) return core::fail(ErrNoChange);
  return {};
}

core::Status Runner::up(const std::vector<MigrationFile>& files) {
  if (auto ok = lockWithTimeout(); !ok) return ok;
  core::Status outcome = apply(files);
  auto unlocked = unlock();
  if (!outcome) return outcome;
  return unlocked;
}

}  // namespace

// Pairs the up and down files of each version. "0003_add_index.up.sql" yields version 3 and fills
// up; names that don't fit the pattern are skipped.
core::Result<std::vector<MigrationFile>> migrationSource() {
  static const std::regex pattern(R"(^([0-9]+)_(.*)\.(down|up)\.(.*)$)");
  std::map<std::int64_t, MigrationFile> byVersion;
  for (const core::EmbeddedFile& file : embeddedFiles()) {
    std::string_view path = file.path;
    // Without a slash, rfind gives npos, and adding 1 wraps to 0, which keeps the whole path.
    std::string_view name = path.substr(path.rfind('/') + 1);
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(name.begin(), name.end(), match, pattern)) continue;
    std::int64_t version = 0;
    // The pattern admits digits only, so what fails here is a number too large for 64 bits.
    try {
      version = std::stoll(match[1].str());
    } catch (const std::exception&) {
      return core::fail("invalid migration version in " + std::string(name));
    }
    MigrationFile& entry = byVersion.try_emplace(version, MigrationFile{version, {}, {}, {}})
                               .first->second;
    std::string_view& slot = match[3] == "up" ? entry.up : entry.down;
    // Versions compare as numbers, so 1_a.up.sql and 01_b.up.sql collide here.
    if (slot.data() != nullptr) {
      return core::fail("duplicate migration file: " + std::string(name));
    }
    // Gives an empty file a non-null pointer, which is how apply tells it from a missing one.
    slot = file.data.data() ? file.data : std::string_view("", 0);
    if (match[3] == "up" || entry.name.empty()) entry.name = name;
  }
  std::vector<MigrationFile> files;
  // The map iterates by ascending version, the order apply relies on.
  for (auto& [version, file] : byVersion) files.push_back(file);
  return files;
}

core::Status Migrate(const std::string& databaseURL) {
  if (auto ok = parseConninfo(databaseURL); !ok) {
    return core::wrapped("store: open db for migration: ", std::move(ok.error()));
  }
  auto runner = Runner::setUp(databaseURL);
  if (!runner) return core::wrapped("store: migration driver: ", std::move(runner.error()));
  auto files = migrationSource();
  if (!files) return core::wrapped("store: migration source: ", std::move(files.error()));
  if (auto ok = runner->up(*files); !ok) {
    // Nothing to apply counts as success, so Migrate can run at every start.
    if (core::isError(ok.error(), ErrNoChange)) return {};
    return core::wrapped("store: migrate up: ", std::move(ok.error()));
  }
  return {};
}

}  // namespace postwach::store
