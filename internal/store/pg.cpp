#include "store/pg.h"

#include "core/log.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace postwach::store {
namespace {

using namespace std::chrono_literals;
using core::Error;

// Type OIDs of the columns the store reads.
constexpr unsigned kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
                   kJson = 114, kTextArray = 1009, kVarchar = 1043, kTimestamp = 1114,
                   kTimestamptz = 1184, kUuid = 2950, kJsonb = 3802;

// How often a waiting statement looks at its context.
constexpr auto kPollInterval = 50ms;
// How long a cancelled statement may take to end before its connection is dropped.
constexpr auto kCancelGrace = 2s;

// Microseconds between the Unix epoch and PostgreSQL's epoch (2000-01-01 UTC).
constexpr std::int64_t kPgEpochOffsetMicros = 946684800LL * 1000000LL;

std::string trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

Error connectionError(pg_conn* conn) {
  return Error(trimmed(PQerrorMessage(conn)), core::ErrorKind::Unavailable);
}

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

// A database error as "ERROR: message (SQLSTATE xxxxx)".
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

// Waits until the connection's socket is ready or the poll interval passes.
// Returns false when poll itself failed.
bool waitSocket(pg_conn* conn, short events) {
  pollfd fd{.fd = PQsocket(conn), .events = events, .revents = 0};
  int rc = ::poll(&fd, 1, static_cast<int>(kPollInterval.count()));
  return rc >= 0 || errno == EINTR;
}

void sendCancel(pg_conn* conn) {
  PGcancel* cancel = PQgetCancel(conn);
  if (!cancel) return;
  char buffer[256];
  PQcancel(cancel, buffer, sizeof buffer);
  PQfreeCancel(cancel);
}

struct ExecOutcome {
  core::Result<PgResult> result;
  bool connectionUsable;
};

// libpq takes text parameters as C strings, so a NUL byte would silently
// cut the value short (and PostgreSQL refuses NUL in text anyway).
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

using SentHook = std::function<void(int socket)>;

// Pushes what libpq buffered to the server. False when the connection failed.
bool flushAll(pg_conn* conn) {
  while (true) {
    int flushed = PQflush(conn);
    if (flushed == 0) return true;
    if (flushed < 0) return false;
    waitSocket(conn, POLLIN | POLLOUT);
    if (PQconsumeInput(conn) == 0) return false;
  }
}

// Waits until a result can be read without blocking, watching ctx: a stop
// sends the server a cancel request, and a server that does not end the
// statement within the grace period gives up the connection.
struct Awaiter {
  pg_conn* conn;
  const core::Context& ctx;
  bool cancelled = false;
  std::chrono::steady_clock::time_point cancelDeadline = std::chrono::steady_clock::time_point::max();

  // False when the connection failed or the cancel was not honoured in time.
  bool ready() {
    while (PQisBusy(conn)) {
      if (!cancelled && ctx.stopped()) {
        sendCancel(conn);
        cancelled = true;
        cancelDeadline = std::chrono::steady_clock::now() + kCancelGrace;
      }
      if (cancelled && std::chrono::steady_clock::now() > cancelDeadline) return false;
      if (!waitSocket(conn, POLLIN)) return false;
      if (PQconsumeInput(conn) == 0) return false;
    }
    return true;
  }
};

// Parameters in the arrays libpq takes. Text values are copied because
// libpq wants them NUL-terminated.
struct ParamArrays {
  explicit ParamArrays(std::span<const Param> params)
      : values(params.size()), owned(params.size()), lengths(params.size()),
        formats(params.size()) {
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
  int count() const { return static_cast<int>(values.size()); }
  std::vector<const char*> values;
  std::vector<std::string> owned;
  std::vector<int> lengths;
  std::vector<int> formats;
};

// Sends one request with `send` (a PQsend* call), waits for its end while
// watching ctx, and collects its result. The first error result wins.
template <class Send>
ExecOutcome execOn(pg_conn* conn, const core::Context& ctx, Send send,
                   const SentHook* sentHook = nullptr) {
  if (ctx.stopped()) return {core::fail(core::ErrCanceled), true};
  if (!send()) return {std::unexpected(connectionError(conn)), PQstatus(conn) == CONNECTION_OK};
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

// Opens a connection without blocking past ctx or the connect timeout.
core::Result<pg_conn*> connect(const core::Context& ctx, const std::string& conninfo) {
  pg_conn* conn = PQconnectStart(conninfo.c_str());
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
    pollfd fd{.fd = PQsocket(conn),
              .events = static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT),
              .revents = 0};
    int rc = ::poll(&fd, 1, static_cast<int>(kPollInterval.count()));
    if (rc == 0) continue;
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

std::uint32_t readBE32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::uint64_t readBE64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

// --- results and rows -------------------------------------------------------

PgResult::PgResult(pg_result* result) : result_(result, PQclear) {}

int PgResult::rows() const { return PQntuples(result_.get()); }

std::int64_t PgResult::affectedRows() const {
  const char* tuples = PQcmdTuples(result_.get());
  return (tuples && *tuples) ? std::strtoll(tuples, nullptr, 10) : 0;
}

bool Row::isNull(int col) const { return PQgetisnull(result_, row_, col) == 1; }

std::string_view Row::raw(int col, unsigned expectedType) const {
  unsigned type = PQftype(result_, col);
  bool compatible = type == expectedType ||
                    (expectedType == kText && (type == kVarchar || type == kName || type == kJson)) ||
                    (expectedType == kInt8 && (type == kInt4 || type == kInt2)) ||
                    (expectedType == kTimestamptz && type == kTimestamp) ||
                    (expectedType == kBytea && (type == kJsonb || type == kJson));
  if (!compatible) {
    throw ScanError{"can't scan column " + std::string(PQfname(result_, col)) + " of type OID " +
                    std::to_string(type)};
  }
  if (isNull(col)) {
    throw ScanError{"can't scan NULL into column " + std::string(PQfname(result_, col))};
  }
  return {PQgetvalue(result_, row_, col), static_cast<std::size_t>(PQgetlength(result_, row_, col))};
}

std::string Row::text(int col) const { return std::string(raw(col, kText)); }

std::string Row::uuid(int col) const {
  std::string_view b = raw(col, kUuid);
  if (b.size() != 16) throw ScanError{"invalid UUID length"};
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    auto byte = static_cast<unsigned char>(b[i]);
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
  }
  return out;
}

bool Row::boolean(int col) const {
  std::string_view b = raw(col, kBool);
  if (b.size() != 1) throw ScanError{"invalid boolean length"};
  return b[0] != 0;
}

std::int64_t Row::integer(int col) const {
  std::string_view b = raw(col, kInt8);
  switch (b.size()) {
    case 2:
      return static_cast<std::int16_t>((static_cast<unsigned char>(b[0]) << 8) |
                                       static_cast<unsigned char>(b[1]));
    case 4:
      return static_cast<std::int32_t>(readBE32(b.data()));
    case 8:
      return static_cast<std::int64_t>(readBE64(b.data()));
    default:
      throw ScanError{"invalid integer length"};
  }
}

core::Timestamp Row::timestamp(int col) const {
  std::string_view b = raw(col, kTimestamptz);
  if (b.size() != 8) throw ScanError{"invalid timestamp length"};
  auto micros = static_cast<std::int64_t>(readBE64(b.data()));
  return core::Timestamp(std::chrono::microseconds(micros + kPgEpochOffsetMicros));
}

std::string Row::bytes(int col) const {
  unsigned type = PQftype(result_, col);
  std::string_view b = raw(col, kBytea);
  if (type == kJsonb) {
    if (b.empty() || b[0] != 1) throw ScanError{"unsupported jsonb format"};
    b.remove_prefix(1);
  }
  return std::string(b);
}

std::vector<std::string> Row::textArray(int col) const {
  std::string_view b = raw(col, kTextArray);
  if (b.size() < 12) throw ScanError{"invalid array header"};
  auto dims = static_cast<std::int32_t>(readBE32(b.data()));
  std::vector<std::string> out;
  if (dims == 0) return out;
  if (dims != 1 || b.size() < 20) throw ScanError{"only one-dimensional text arrays are read"};
  auto count = static_cast<std::int32_t>(readBE32(b.data() + 12));
  std::size_t pos = 20;
  for (std::int32_t i = 0; i < count; ++i) {
    if (pos + 4 > b.size()) throw ScanError{"truncated array"};
    auto len = static_cast<std::int32_t>(readBE32(b.data() + pos));
    pos += 4;
    if (len < 0) throw ScanError{"NULL element in text array"};
    if (pos + static_cast<std::size_t>(len) > b.size()) throw ScanError{"truncated array"};
    out.emplace_back(b.substr(pos, static_cast<std::size_t>(len)));
    pos += static_cast<std::size_t>(len);
  }
  return out;
}

std::optional<std::string> Row::optionalText(int col) const {
  if (isNull(col)) return std::nullopt;
  return text(col);
}

std::optional<std::string> Row::optionalUuid(int col) const {
  if (isNull(col)) return std::nullopt;
  return uuid(col);
}

std::optional<core::Timestamp> Row::optionalTimestamp(int col) const {
  if (isNull(col)) return std::nullopt;
  return timestamp(col);
}

std::string timestampParam(core::Timestamp t) {
  // ISO 8601 in UTC with microseconds, which PostgreSQL reads unambiguously.
  auto micros = t.time_since_epoch().count();
  auto seconds = static_cast<std::time_t>(micros / 1000000);
  auto fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &utc);
  std::snprintf(buffer + n, sizeof buffer - n, ".%06lld+00", static_cast<long long>(fraction));
  return buffer;
}

core::Status parseConninfo(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (!options) {
    std::string text = error ? trimmed(error) : "cannot parse connection string";
    PQfreemem(error);
    return core::fail(text);
  }
  PQconninfoFree(options);
  return {};
}

// --- pool -------------------------------------------------------------------

// A pooled connection and the statements prepared on it, by SQL text.
// Every statement the store runs is a fixed text, so the cache stays small;
// preparing once per connection saves the server parsing and planning.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

namespace {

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
  int open = 0;  // idle plus borrowed
  int waiting = 0;
  bool closed = false;
  SentHook sentHook;
};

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

void Pool::setSentHookForTests(std::function<void(int socket)> hook) { state_->sentHook = std::move(hook); }

core::Result<std::unique_ptr<PooledConnection>> Pool::borrow(const core::Context& ctx) {
  State& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    while (true) {
      if (s.closed) return core::fail("closed pool", core::ErrorKind::Unavailable);
      while (!s.idle.empty()) {
        auto pooled = std::move(s.idle.back());
        s.idle.pop_back();
        if (stillConnected(pooled->conn)) return pooled;
        pooled.reset();  // the server ended it while it was idle
        --s.open;
      }
      if (s.open < s.maxConnections) {
        ++s.open;
        break;
      }
      if (ctx.stopped()) return core::fail(core::ErrCanceled);
      ++s.waiting;
      s.available.wait_for(lock, kPollInterval);
      --s.waiting;
    }
  }
  auto connected = connect(ctx, s.conninfo);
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
  s.available.notify_one();
}

core::Result<PgResult> Pool::exec(const core::Context& ctx, std::string_view sql,
                                  std::span<const Param> params) {
  if (auto ok = checkTextParams(params); !ok) return std::unexpected(std::move(ok.error()));
  auto borrowed = borrow(ctx);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  std::unique_ptr<PooledConnection> pooled = std::move(*borrowed);
  const SentHook* hook = &state_->sentHook;

  pg_conn* conn = pooled->conn;
  auto found = pooled->prepared.find(sql);
  if (found == pooled->prepared.end() && !sql.empty()) {
    std::string key(sql);
    std::string name = pooled->newStatementName();
    ExecOutcome prepared = execOn(
        conn, ctx,
        [&] {
          return PQsendPrepare(conn, name.c_str(), key.c_str(), static_cast<int>(params.size()),
                               nullptr);
        },
        hook);
    if (!prepared.result) {
      // A cancelled prepare may have finished on the server all the same;
      // such a connection is not known to be clean and is given up.
      bool clean = prepared.connectionUsable && !core::isError(prepared.result.error(), core::ErrCanceled);
      giveBack(std::move(pooled), clean);
      return std::move(prepared.result);
    }
    found = pooled->prepared.emplace(std::move(key), std::move(name)).first;
  }

  ParamArrays args(params);
  ExecOutcome outcome =
      found == pooled->prepared.end()
          ? execOn(conn, ctx, [&] { return PQsendQuery(conn, ""); }, hook)
          : execOn(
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

// --- transactions -----------------------------------------------------------

core::Result<Transaction> Pool::begin(const core::Context& ctx) {
  auto borrowed = borrow(ctx);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return Transaction(this, std::move(*borrowed));
}

Transaction::Transaction(Pool* pool, std::unique_ptr<PooledConnection> connection)
    : pool_(pool), connection_(std::move(connection)) {}

Transaction::Transaction(Transaction&& other) noexcept
    : pool_(other.pool_), connection_(std::move(other.connection_)), begun_(other.begun_) {}

Transaction::~Transaction() { finish(false); }

void Transaction::finish(bool usable) {
  if (connection_) pool_->giveBack(std::move(connection_), usable);
}

namespace {

// Sends one command of a pipeline; false when libpq refused it.
bool sendPlain(pg_conn* conn, const char* sql) {
  return PQsendQueryParams(conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 1) == 1;
}

}  // namespace

core::Result<std::vector<PgResult>> Transaction::run(const core::Context& ctx,
                                                     std::span<const Statement> statements,
                                                     bool commit) {
  if (!connection_) return core::fail("transaction already ended");
  for (const Statement& st : statements) {
    if (auto ok = checkTextParams(st.params); !ok) {
      finish(false);
      return std::unexpected(std::move(ok.error()));
    }
  }
  if (ctx.stopped()) {
    finish(false);
    return core::fail(core::ErrCanceled);
  }
  PooledConnection& pc = *connection_;
  pg_conn* conn = pc.conn;
  auto failed = [&](Error err) -> core::Result<std::vector<PgResult>> {
    finish(false);
    return std::unexpected(std::move(err));
  };
  if (PQenterPipelineMode(conn) != 1) return failed(connectionError(conn));

  // What each result that comes back belongs to: -1 for BEGIN, COMMIT and
  // prepares, otherwise the statement's index.
  std::vector<int> owners;
  std::vector<std::pair<std::string, std::string>> newlyPrepared;
  bool sent = true;
  if (!begun_) {
    sent = sendPlain(conn, "BEGIN");
    owners.push_back(-1);
  }
  for (std::size_t i = 0; sent && i < statements.size(); ++i) {
    const Statement& st = statements[i];
    auto found = pc.prepared.find(st.sql);
    auto batchPrepared = std::ranges::find(newlyPrepared, st.sql,
                                           [](const auto& entry) -> std::string_view { return entry.first; });
    std::string name;
    if (found != pc.prepared.end()) {
      name = found->second;
    } else if (batchPrepared != newlyPrepared.end()) {
      name = batchPrepared->second;
    } else {
      name = pc.newStatementName();
      std::string key(st.sql);
      sent = PQsendPrepare(conn, name.c_str(), key.c_str(), static_cast<int>(st.params.size()),
                           nullptr) == 1;
      owners.push_back(-1);
      newlyPrepared.emplace_back(std::move(key), name);
    }
    ParamArrays args(st.params);
    sent = sent && PQsendQueryPrepared(conn, name.c_str(), args.count(), args.values.data(),
                                       args.lengths.data(), args.formats.data(), 1) == 1;
    owners.push_back(static_cast<int>(i));
  }
  bool commitQueued = false;
  if (sent && commit) {
    sent = commitQueued = sendPlain(conn, "COMMIT");
    owners.push_back(-1);
  }
  // Once COMMIT may have reached the server, a broken connection no longer
  // says that nothing happened.
  auto lost = [&](Error err) {
    return failed(commitQueued ? Error::wrap(ErrOutcomeUnknown, std::move(err)) : std::move(err));
  };
  if (!sent) return failed(connectionError(conn));
  if (PQpipelineSync(conn) != 1 || !flushAll(conn)) return lost(connectionError(conn));
  begun_ = true;
  const SentHook& hook = pool_->state_->sentHook;
  if (hook) hook(PQsocket(conn));

  Awaiter awaiter{.conn = conn, .ctx = ctx};
  std::vector<PgResult> results;
  results.reserve(statements.size());
  std::optional<Error> failure;
  for (int owner : owners) {
    if (!awaiter.ready()) return lost(awaiter.cancelled ? Error(core::ErrCanceled) : connectionError(conn));
    PGresult* raw = PQgetResult(conn);
    if (!raw) return lost(connectionError(conn));
    PgResult result(raw);
    ExecStatusType status = PQresultStatus(raw);
    bool ok = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
    if (!ok && !failure) {
      failure = status == PGRES_PIPELINE_ABORTED ? Error("pipeline aborted") : resultError(raw);
    }
    if (owner >= 0) results.push_back(std::move(result));
    // Each command's results end with a null result.
    if (!awaiter.ready()) return lost(connectionError(conn));
    if (PGresult* extra = PQgetResult(conn)) PQclear(extra);
  }
  // Every result is in: the outcome is known. A statement that failed
  // aborted the transaction, COMMIT included; without one, COMMIT's own
  // answer came back and the rows are stored, whatever the connection
  // does next.
  if (failure) return failed(awaiter.cancelled ? Error(core::ErrCanceled) : std::move(*failure));
  bool synced = awaiter.ready();
  if (synced) {
    PGresult* sync = PQgetResult(conn);
    synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    if (sync) PQclear(sync);
  }
  if (!synced || PQexitPipelineMode(conn) != 1) {
    if (!commit) return failed(connectionError(conn));
    finish(false);
    return results;
  }
  // Every statement succeeded. A stop that came too late to cancel anything
  // still ends an open transaction, but a committed one stays committed and
  // is reported as such: its caller must not undo what it did beside it.
  if (awaiter.cancelled && !commit) return failed(Error(core::ErrCanceled));

  for (auto& [sql, name] : newlyPrepared) pc.prepared.emplace(std::move(sql), std::move(name));
  if (commit) {
    bool idle = PQtransactionStatus(conn) == PQTRANS_IDLE;
    finish(idle);
  }
  return results;
}

core::Status Pool::ping(const core::Context& ctx) {
  auto result = exec(ctx, "", {});
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// --- single connection ------------------------------------------------------

core::Result<Connection> Connection::open(const core::Context& ctx, const std::string& conninfo) {
  auto conn = connect(ctx, conninfo);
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
  if (auto ok = checkTextParams(params); !ok) return std::unexpected(std::move(ok.error()));
  std::string query(sql);
  ParamArrays args(params);
  return execOn(conn_, ctx, [&] {
           return PQsendQueryParams(conn_, query.c_str(), args.count(), nullptr, args.values.data(),
                                    args.lengths.data(), args.formats.data(), 1);
         }).result;
}

core::Result<PgResult> Connection::execScript(const core::Context& ctx, std::string_view sql) {
  std::string query(sql);
  return execOn(conn_, ctx, [&] { return PQsendQuery(conn_, query.c_str()); }).result;
}

core::Result<std::int64_t> execCommand(Pool& pool, const core::Context& ctx, std::string_view sql,
                                       std::span<const Param> params) {
  auto result = pool.exec(ctx, sql, params);
  if (!result) return std::unexpected(std::move(result.error()));
  return result->affectedRows();
}

}  // namespace postwach::store
