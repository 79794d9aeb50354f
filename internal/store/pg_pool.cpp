// The connection pool: borrowing and returning connections, running one
// statement on a borrowed one, and awaiting a request's result while
// watching the caller's context.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "core/fiber.h"
#include "store/pg_internal.h"

namespace postwach::store {
namespace pg {

using namespace std::chrono_literals;
using core::Error;

namespace {

// How long a cancelled statement may take to end before its connection is dropped.
constexpr auto kCancelGrace = 2s;

// What a SQL state means for the caller: input the schema refuses, a row
// that is taken or missing, a server that cannot serve now. Anything else
// is a fault of ours.
core::ErrorKind kindOfState(std::string_view state) {
  using K = core::ErrorKind;
  if (state == "23505") return K::Conflict;
  if (state == "23503") return K::NotFound;
  if (state == "23514" || state == "23502" || state.starts_with("22")) return K::Invalid;
  if (state == "57014") return K::Canceled;
  if (state.starts_with("08") || state.starts_with("53") || state.starts_with("57P") ||
      state == "40001" || state == "40P01") {
    return K::Unavailable;
  }
  return K::Internal;
}

void sendCancel(pg_conn* conn) {
  PGcancel* cancel = PQgetCancel(conn);
  if (!cancel) return;
  char buffer[256];
  PQcancel(cancel, buffer, sizeof buffer);
  PQfreeCancel(cancel);
}

// An idle connection has nothing to read unless the server ended it (a
// restart, an administrator's terminate: an error message, then the end of
// the stream); one poll tells, so that no request fails on a connection that
// died while it waited in the pool. Anything else unasked for is rare
// enough that giving up such a connection costs nothing.
bool stillConnected(pg_conn* conn) {
  pollfd fd{.fd = PQsocket(conn), .events = POLLIN, .revents = 0};
  return PQstatus(conn) == CONNECTION_OK && ::poll(&fd, 1, 0) == 0;
}

}  // namespace

int waitSocket(pg_conn* conn, short events) {
  if (core::fiber::Scheduler* scheduler = core::fiber::current()) {
    return scheduler->waitReady(PQsocket(conn), events, kPollInterval);
  }
  pollfd fd{.fd = PQsocket(conn), .events = events, .revents = 0};
  int rc = ::poll(&fd, 1, static_cast<int>(kPollInterval.count()));
  return rc < 0 && errno == EINTR ? 0 : rc;
}

Error resultError(const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  core::ErrorKind kind = state ? kindOfState(state) : core::ErrorKind::Internal;
  if (!primary) return Error(trimmed(PQresultErrorMessage(result)), kind);
  std::string text = severity ? std::string(severity) + ": " : "";
  text += primary;
  if (state) text += std::string(" (SQLSTATE ") + state + ")";
  if (state && std::string_view(state).starts_with("22")) {
    return Error::wrap(ErrMalformedValue, Error(std::move(text), kind));
  }
  return Error(std::move(text), kind);
}

core::Status checkTextParams(std::span<const Param> params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (!p.null && !p.binary && p.value.find('\0') != std::string_view::npos) {
      return std::unexpected(core::Error::wrap(
          ErrNulParameter, core::Error("parameter $" + std::to_string(i + 1) + " contains a NUL byte")));
    }
  }
  return {};
}

ParamArrays::ParamArrays(std::span<const Param> params)
    : values(params.size()), owned(params.size()), lengths(params.size()), formats(params.size()) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (p.null) continue;
    if (p.binary) {
      values[i] = p.value.data() ? p.value.data() : "";
      formats[i] = 1;
    } else {
      owned[i].assign(p.value);
      values[i] = owned[i].c_str();
    }
    lengths[i] = static_cast<int>(p.value.size());
  }
}

bool flushAll(pg_conn* conn) {
  while (true) {
    int flushed = PQflush(conn);
    if (flushed == 0) return true;
    if (flushed < 0) return false;
    waitSocket(conn, POLLIN | POLLOUT);
    if (PQconsumeInput(conn) == 0) return false;
  }
}

bool Awaiter::ready() {
  while (PQisBusy(conn)) {
    if (!cancelled && ctx.stopped()) {
      // The cancel request opens a connection of its own and waits for it.
      core::fiber::runSlow([target = conn] { sendCancel(target); });
      cancelled = true;
      cancelDeadline = std::chrono::steady_clock::now() + kCancelGrace;
    }
    if (cancelled && std::chrono::steady_clock::now() > cancelDeadline) return false;
    if (waitSocket(conn, POLLIN) < 0) return false;
    if (PQconsumeInput(conn) == 0) return false;
  }
  return true;
}

ExecOutcome awaitOutcome(pg_conn* conn, const core::Context& ctx, const SentHook* sentHook) {
  if (!flushAll(conn)) return {std::unexpected(connectionError(conn)), false};
  if (sentHook && *sentHook) (*sentHook)(PQsocket(conn));

  Awaiter awaiter{.conn = conn, .ctx = ctx};
  if (!awaiter.ready()) {
    if (awaiter.cancelled) return {core::fail(core::ErrCanceled), false};
    return {std::unexpected(connectionError(conn)), false};
  }
  bool cancelled = awaiter.cancelled;

  std::optional<PgResult> last;
  std::optional<Error> failure;
  while (PGresult* raw = PQgetResult(conn)) {
    PgResult result(raw);
    ExecStatusType status = PQresultStatus(raw);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
      last = std::move(result);
    } else if (!failure) {
      failure = resultError(raw);
    }
  }
  bool usable = PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
  // A statement that completed although a cancel went out has taken
  // effect: it is reported as done, not as cancelled.
  if (cancelled && (failure || !last)) return {core::fail(core::ErrCanceled), usable};
  if (failure) return {std::unexpected(std::move(*failure)), usable};
  if (!last) return {std::unexpected(connectionError(conn)), usable};
  return {std::move(*last), usable};
}

}  // namespace pg

Pool::Pool(std::string conninfo, int maxConnections) : state_(std::make_unique<State>()) {
  state_->conninfo = std::move(conninfo);
  state_->maxConnections = maxConnections;
}

Pool::~Pool() { close(); }

core::Result<std::unique_ptr<Pool>> Pool::create(std::string conninfo, int maxConnections) {
  if (auto ok = parseConninfo(conninfo); !ok) return std::unexpected(std::move(ok.error()));
  return std::unique_ptr<Pool>(new Pool(std::move(conninfo), maxConnections));
}

void Pool::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->open -= static_cast<int>(state_->idle.size());
  state_->idle.clear();
  state_->available.notify_all();
}

Pool::Usage Pool::usage() const {
  std::lock_guard lock(state_->mutex);
  return {.open = state_->open,
          .inUse = state_->open - static_cast<int>(state_->idle.size()),
          .waiting = state_->waiting,
          .max = state_->maxConnections};
}

void Pool::setSentHookForTests(std::function<void(int socket)> hook) {
  state_->sentHook = std::move(hook);
}

core::Result<std::unique_ptr<PooledConnection>> Pool::borrow(const core::Context& ctx) {
  State& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    while (true) {
      if (s.closed) return core::fail("closed pool", core::ErrorKind::Unavailable);
      while (!s.idle.empty()) {
        auto pooled = std::move(s.idle.back());
        s.idle.pop_back();
        if (pg::stillConnected(pooled->conn)) return pooled;
        pooled.reset();  // the server ended it while it was idle
        --s.open;
      }
      if (s.open < s.maxConnections) {
        ++s.open;
        break;
      }
      if (ctx.stopped()) return core::fail(core::ErrCanceled);
      ++s.waiting;
      if (core::fiber::Scheduler* scheduler = core::fiber::current()) {
        // A fiber must not block its thread: the connection it waits for
        // may be given back by another fiber on that same thread.
        lock.unlock();
        scheduler->park(pg::kPollInterval, [&s](std::shared_ptr<core::fiber::Wakeup> wakeup) {
          std::lock_guard queued(s.mutex);
          s.parked.push_back(std::move(wakeup));
        });
        lock.lock();
      } else {
        s.available.wait_for(lock, pg::kPollInterval);
      }
      --s.waiting;
    }
  }
  auto connected = pg::connect(ctx, s.conninfo);
  if (!connected) {
    giveBack(nullptr, false);
    return std::unexpected(std::move(connected.error()));
  }
  return std::unique_ptr<PooledConnection>(new PooledConnection{.conn = *connected});
}

void Pool::giveBack(std::unique_ptr<PooledConnection> connection, bool usable) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (connection && usable && !s.closed) {
    s.idle.push_back(std::move(connection));
  } else {
    connection.reset();
    --s.open;
  }
  // One waiter is told, a parked fiber first; a handle whose fiber has
  // woken already (its time ran out) is passed over.
  while (!s.parked.empty()) {
    std::shared_ptr<core::fiber::Wakeup> next = std::move(s.parked.front());
    s.parked.pop_front();
    if (next->wake()) return;
  }
  s.available.notify_one();
}

core::Result<PgResult> Pool::exec(const core::Context& ctx, std::string_view sql,
                                  std::span<const Param> params) {
  if (auto ok = pg::checkTextParams(params); !ok) return std::unexpected(std::move(ok.error()));
  auto borrowed = borrow(ctx);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  std::unique_ptr<PooledConnection> pooled = std::move(*borrowed);
  const pg::SentHook* hook = &state_->sentHook;

  pg_conn* conn = pooled->conn;
  auto found = pooled->prepared.find(sql);
  if (found == pooled->prepared.end() && !sql.empty()) {
    std::string key(sql);
    std::string name = pooled->newStatementName();
    pg::ExecOutcome prepared = pg::execOn(
        conn, ctx,
        [&] {
          return PQsendPrepare(conn, name.c_str(), key.c_str(), static_cast<int>(params.size()),
                               nullptr);
        },
        hook);
    if (!prepared.result) {
      // A cancelled prepare may have finished on the server all the same;
      // such a connection is not known to be clean and is given up.
      bool clean =
          prepared.connectionUsable && !core::isError(prepared.result.error(), core::ErrCanceled);
      giveBack(std::move(pooled), clean);
      return std::move(prepared.result);
    }
    found = pooled->prepared.emplace(std::move(key), std::move(name)).first;
  }

  pg::ParamArrays args(params);
  pg::ExecOutcome outcome =
      found == pooled->prepared.end()
          ? pg::execOn(
                conn, ctx, [&] { return PQsendQuery(conn, ""); }, hook)
          : pg::execOn(
                conn, ctx,
                [&] {
                  return PQsendQueryPrepared(conn, found->second.c_str(), args.count(),
                                             args.values.data(), args.lengths.data(),
                                             args.formats.data(), 1);
                },
                hook);
  giveBack(std::move(pooled), outcome.connectionUsable);
  return std::move(outcome.result);
}

core::Status Pool::ping(const core::Context& ctx) {
  auto result = exec(ctx, "", {});
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

}  // namespace postwach::store
