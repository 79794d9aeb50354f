// Connecting to the server without blocking past the caller's context, and
// the single connection the migration runner uses outside the pool.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "core/log.h"
#include "store/pg_internal.h"

namespace postwach::store {
namespace pg {

using core::Error;

namespace {

// The server's notices and warnings go to the service's log, one line each,
// instead of libpq's raw lines on standard error.
void logNotice(void*, const char* message) { core::logLine("postgres: " + trimmed(message)); }

// libpq honours connect_timeout only in its blocking calls; a connection
// opened with PQconnectPoll has to watch the time itself. Without a limit a
// server that accepts and never answers, or a host that vanished, would
// hold the request until its client gives up, so a connection string
// without connect_timeout gets this one. 0 or less means no limit, and
// libpq's minimum of 2 seconds applies, as in its blocking calls.
constexpr std::chrono::seconds kDefaultConnectTimeout{10};

std::optional<std::chrono::seconds> connectTimeout(pg_conn* conn) {
  std::optional<std::chrono::seconds> timeout = kDefaultConnectTimeout;
  PQconninfoOption* options = PQconninfo(conn);
  for (PQconninfoOption* o = options; o && o->keyword; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") != 0 || !o->val || !*o->val) continue;
    long seconds = std::strtol(o->val, nullptr, 10);
    timeout =
        seconds <= 0 ? std::nullopt : std::optional(std::chrono::seconds(std::max(seconds, 2L)));
  }
  PQconninfoFree(options);
  return timeout;
}

}  // namespace

std::string trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

Error connectionError(pg_conn* conn) {
  return Error(trimmed(PQerrorMessage(conn)), core::ErrorKind::Unavailable);
}

core::Result<pg_conn*> connect(const core::Context& ctx, const std::string& conninfo) {
  // Starting resolves the host name, which blocks.
  pg_conn* conn = nullptr;
  core::fiber::runSlow([&] { conn = PQconnectStart(conninfo.c_str()); });
  if (!conn) return core::fail("out of memory");
  if (PQstatus(conn) == CONNECTION_BAD) {
    Error err = connectionError(conn);
    PQfinish(conn);
    return std::unexpected(std::move(err));
  }
  auto timeout = connectTimeout(conn);
  auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                          : std::chrono::steady_clock::time_point::max();
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) {
      Error err = connectionError(conn);
      PQfinish(conn);
      return std::unexpected(std::move(err));
    }
    if (ctx.stopped()) {
      PQfinish(conn);
      return core::fail(core::ErrCanceled);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      PQfinish(conn);
      return core::fail("timeout: no connection to the database server within " +
                            std::to_string(timeout->count()) + " s",
                        core::ErrorKind::Unavailable);
    }
    if (waitSocket(conn, state == PGRES_POLLING_READING ? POLLIN : POLLOUT) == 0) continue;
    state = PQconnectPoll(conn);
  }
  PQsetNoticeProcessor(conn, logNotice, nullptr);
  if (PQsetnonblocking(conn, 1) != 0) {
    Error err = connectionError(conn);
    PQfinish(conn);
    return std::unexpected(std::move(err));
  }
  return conn;
}

}  // namespace pg

core::Status parseConninfo(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (!options) {
    std::string text = error ? pg::trimmed(error) : "cannot parse connection string";
    PQfreemem(error);
    return core::fail(text);
  }
  PQconninfoFree(options);
  return {};
}

core::Result<Connection> Connection::open(const core::Context& ctx, const std::string& conninfo) {
  auto conn = pg::connect(ctx, conninfo);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return Connection(*conn);
}

Connection::Connection(Connection&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (conn_) PQfinish(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (conn_) PQfinish(conn_);
}

core::Result<PgResult> Connection::exec(const core::Context& ctx, std::string_view sql,
                                        std::span<const Param> params) {
  if (auto ok = pg::checkTextParams(params); !ok) return std::unexpected(std::move(ok.error()));
  std::string query(sql);
  pg::ParamArrays args(params);
  return pg::execOn(conn_, ctx,
                    [&] {
                      return PQsendQueryParams(conn_, query.c_str(), args.count(), nullptr,
                                               args.values.data(), args.lengths.data(),
                                               args.formats.data(), 1);
                    })
      .result;
}

core::Result<PgResult> Connection::execScript(const core::Context& ctx, std::string_view sql) {
  std::string query(sql);
  return pg::execOn(conn_, ctx, [&] { return PQsendQuery(conn_, query.c_str()); }).result;
}

}  // namespace postwach::store
