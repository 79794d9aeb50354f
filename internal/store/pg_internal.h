#pragma once
// What the PostgreSQL client's sources share: connecting, sending a request
// and awaiting its result, and the pooled connection a transaction borrows.
// Private to pg_*.cpp.
#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/fiber.h"
#include "core/error.h"
#include "store/pg.h"

namespace postwach::store {

namespace pg {

// How often a waiting statement or connection attempt looks at its context.
inline constexpr std::chrono::milliseconds kPollInterval{50};

// Waits until the connection's socket is ready for events or the poll
// interval passes; in a request fiber without holding its thread. Like
// poll: 1 when ready, 0 when the time ran out, -1 when the wait failed.
int waitSocket(pg_conn* conn, short events);

// libpq's message without its trailing newline.
std::string trimmed(const char* message);

// The connection's last error; the server cannot be used right now.
core::Error connectionError(pg_conn* conn);

// Opens a connection without blocking past ctx or the connect timeout.
core::Result<pg_conn*> connect(const core::Context& ctx, const std::string& conninfo);

// A database error as "ERROR: message (SQLSTATE xxxxx)".
core::Error resultError(const PGresult* result);

// libpq takes text parameters as C strings, so a NUL byte would silently
// cut the value short (and PostgreSQL refuses NUL in text anyway).
core::Status checkTextParams(std::span<const Param> params);

// Parameters in the arrays libpq takes. Text values are copied because
// libpq wants them NUL-terminated.
struct ParamArrays {
  explicit ParamArrays(std::span<const Param> params);
  int count() const { return static_cast<int>(values.size()); }
  std::vector<const char*> values;
  std::vector<std::string> owned;
  std::vector<int> lengths;
  std::vector<int> formats;
};

using SentHook = std::function<void(int socket)>;

// Pushes what libpq buffered to the server. False when the connection failed.
bool flushAll(pg_conn* conn);

// Waits until a result can be read without blocking, watching ctx: a stop
// sends the server a cancel request, and a server that does not end the
// statement within the grace period gives up the connection.
struct Awaiter {
  pg_conn* conn;
  const core::Context& ctx;
  bool cancelled = false;
  std::chrono::steady_clock::time_point cancelDeadline =
      std::chrono::steady_clock::time_point::max();

  // False when the connection failed or the cancel was not honoured in time.
  bool ready();
};

struct ExecOutcome {
  core::Result<PgResult> result;
  bool connectionUsable;
};

// Pushes a request that went out to the server, waits for its end while
// watching ctx, and collects its result. The first error result wins.
ExecOutcome awaitOutcome(pg_conn* conn, const core::Context& ctx, const SentHook* sentHook);

// Sends one request with `send` (a PQsend* call) and awaits its outcome.
template <class Send>
ExecOutcome execOn(pg_conn* conn, const core::Context& ctx, Send send,
                   const SentHook* sentHook = nullptr) {
  if (ctx.stopped()) return {core::fail(core::ErrCanceled), true};
  if (!send()) return {std::unexpected(connectionError(conn)), PQstatus(conn) == CONNECTION_OK};
  return awaitOutcome(conn, ctx, sentHook);
}

}  // namespace pg

// A pooled connection and the statements prepared on it, by SQL text.
// Every statement the store runs is a fixed text, so the cache stays small;
// preparing once per connection saves the server parsing and planning.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

struct PooledConnection {
  pg_conn* conn;
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared;
  // Statement names are never reused on a connection: a prepare that was
  // cancelled may still exist on the server under its name.
  std::uint64_t nextStatement = 0;
  ~PooledConnection() { PQfinish(conn); }

  std::string newStatementName() { return "pw" + std::to_string(nextStatement++); }
};

struct Pool::State {
  std::string conninfo;
  int maxConnections;
  std::mutex mutex;
  std::condition_variable available;
  std::vector<std::unique_ptr<PooledConnection>> idle;
  // Fibers waiting for a connection (threads wait on `available`).
  std::deque<std::shared_ptr<core::fiber::Wakeup>> parked;
  int open = 0;  // idle plus borrowed
  int waiting = 0;
  bool closed = false;
  pg::SentHook sentHook;
};

}  // namespace postwach::store
