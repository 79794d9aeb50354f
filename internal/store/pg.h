#pragma once
// A small PostgreSQL client over libpq: a connection pool, statements with
// positional parameters that are cancelled on the server when the caller's
// context stops, transactions, and typed reading of result rows.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"

struct pg_conn;
struct pg_result;

namespace postwach::store {

// One statement parameter. Text parameters are sent in PostgreSQL's text
// form; `binary` ones (BYTEA) as raw bytes; `null` ones as SQL NULL.
struct Param {
  std::string_view value;
  bool null = false;
  bool binary = false;
};
inline Param text(std::string_view value) { return {.value = value}; }
inline Param bytes(std::string_view value) { return {.value = value, .null = false, .binary = true}; }
inline Param nullParam() { return {.value = {}, .null = true}; }

// The client's error for a single-row read that found no row.
inline constexpr core::Sentinel ErrNoRows{"no rows in result set", core::ErrorKind::NotFound};

// Wraps the failure of a batch sent with commit when the server may have
// committed it all the same: the connection broke, or the cancel's grace
// ran out, after COMMIT went out and before its answer came back. Any other
// failure of a commit batch rolled the whole transaction back.
inline constexpr core::Sentinel ErrOutcomeUnknown{"Ausgang des Commits unbekannt: ",
                                                  core::ErrorKind::Unavailable};

// A parameter the server could not read as its column's type (a UUID
// parameter that is no UUID, a byte sequence that is no UTF-8): the SQL
// states of class 22.
inline constexpr core::Sentinel ErrMalformedValue{"ungültiger Wert: ", core::ErrorKind::Invalid};
// A text parameter with a NUL byte, which no PostgreSQL text can hold; it
// is never sent. Forms refuse such text before it gets here, so one that
// arrives is a fault of ours, unless it is a key that names no row.
// Its text is the cause's alone.
inline constexpr core::Sentinel ErrNulParameter{""};

// A finished statement's result; results always arrive in binary format.
class PgResult {
 public:
  explicit PgResult(pg_result* result);
  int rows() const;
  // The number of rows a command affected ("UPDATE 1" gives 1).
  std::int64_t affectedRows() const;
  pg_result* get() const { return result_.get(); }

 private:
  std::shared_ptr<pg_result> result_;
};

// Thrown by Row's accessors when a column cannot be read into the asked type;
// the row-pattern helpers turn it into a "scan" error. Never leaves the store.
struct ScanError {
  std::string message;
};

// Typed reading of one row of a binary result.
class Row {
 public:
  Row(const PgResult& result, int row) : result_(result.get()), row_(row) {}
  bool isNull(int col) const;
  std::string text(int col) const;                 // TEXT
  std::string uuid(int col) const;                 // UUID as canonical lower-case text
  bool boolean(int col) const;                     // BOOLEAN
  std::int64_t integer(int col) const;             // INTEGER, BIGINT
  core::Timestamp timestamp(int col) const;        // TIMESTAMPTZ
  std::string bytes(int col) const;                // BYTEA, JSONB (the JSON text)
  std::vector<std::string> textArray(int col) const;  // TEXT[]
  std::optional<std::string> optionalText(int col) const;
  std::optional<std::string> optionalUuid(int col) const;
  std::optional<core::Timestamp> optionalTimestamp(int col) const;

 private:
  std::string_view raw(int col, unsigned expectedType) const;
  pg_result* result_;
  int row_;
};

// Converts an instant to the text form PostgreSQL accepts for TIMESTAMPTZ.
std::string timestampParam(core::Timestamp t);

// One statement of a transaction's batch.
struct Statement {
  std::string_view sql;
  std::span<const Param> params;
};

struct PooledConnection;
class Pool;

// One transaction on one borrowed connection. Each batch of statements goes
// to the server in one round trip (libpq's pipeline mode); the first batch
// opens the transaction, a batch sent with commit closes it. A transaction
// that is dropped unfinished, or whose batch fails, gives up its connection,
// so the server rolls it back and no half-done state returns to the pool.
class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // The results of the statements, in order.
  core::Result<std::vector<PgResult>> run(const core::Context& ctx,
                                          std::span<const Statement> statements,
                                          bool commit = false);

 private:
  friend class Pool;
  Transaction(Pool* pool, std::unique_ptr<PooledConnection> connection);
  void finish(bool usable);

  Pool* pool_;
  std::unique_ptr<PooledConnection> connection_;
  bool begun_ = false;
};

class Pool {
  friend class Transaction;

 public:
  // Validates the connection string (URL or key=value form; libpq fills in
  // what it leaves out from the PG* environment variables). Connections are
  // opened on demand, at most maxConnections at a time.
  static core::Result<std::unique_ptr<Pool>> create(std::string conninfo, int maxConnections);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs one statement on a borrowed connection. When ctx stops, the
  // statement is cancelled on the server and ErrCanceled is returned.
  core::Result<PgResult> exec(const core::Context& ctx, std::string_view sql,
                              std::span<const Param> params);
  // Borrows a connection for a transaction; nothing is sent yet.
  core::Result<Transaction> begin(const core::Context& ctx);
  // Checks that the database answers.
  core::Status ping(const core::Context& ctx);
  // Closes every idle connection; borrowed ones are closed when returned.
  void close();

  // How the pool stands right now (for metrics).
  struct Usage {
    int open = 0;     // idle plus borrowed
    int inUse = 0;    // borrowed
    int waiting = 0;  // callers waiting for a connection
    int max = 0;
  };
  Usage usage() const;

  // For tests: called on the statement's thread with the connection's
  // socket after a statement went out and before its result is awaited.
  void setSentHookForTests(std::function<void(int socket)> hook);

 private:
  struct State;
  explicit Pool(std::string conninfo, int maxConnections);
  core::Result<std::unique_ptr<PooledConnection>> borrow(const core::Context& ctx);
  void giveBack(std::unique_ptr<PooledConnection> connection, bool usable);
  std::unique_ptr<State> state_;
};

// A single connection outside the pool (the migration runner).
class Connection {
 public:
  static core::Result<Connection> open(const core::Context& ctx, const std::string& conninfo);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  core::Result<PgResult> exec(const core::Context& ctx, std::string_view sql,
                              std::span<const Param> params);
  // Sends the text as one simple-protocol query (several statements, one
  // implicit transaction).
  core::Result<PgResult> execScript(const core::Context& ctx, std::string_view sql);

 private:
  explicit Connection(pg_conn* conn) : conn_(conn) {}
  pg_conn* conn_;
};

// Checks a connection string without connecting.
core::Status parseConninfo(const std::string& conninfo);

}  // namespace postwach::store
