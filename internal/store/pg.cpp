#include "store/pg.h"

#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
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

Error connectionError(pg_conn* conn) { return Error(trimmed(PQerrorMessage(conn))); }

// A database error as "ERROR: message (SQLSTATE xxxxx)".
Error resultError(const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (!primary) return Error(trimmed(PQresultErrorMessage(result)));
  std::string text = severity ? std::string(severity) + ": " : "";
  text += primary;
  if (state) text += std::string(" (SQLSTATE ") + state + ")";
  return Error(std::move(text));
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
ExecOutcome execOn(pg_conn* conn, const core::Context& ctx, Send send) {
  if (ctx.stopped()) return {core::fail(core::ErrCanceled), true};
  if (!send()) return {std::unexpected(connectionError(conn)), PQstatus(conn) == CONNECTION_OK};

  while (true) {
    int flushed = PQflush(conn);
    if (flushed == 0) break;
    if (flushed < 0) return {std::unexpected(connectionError(conn)), false};
    waitSocket(conn, POLLIN | POLLOUT);
    if (PQconsumeInput(conn) == 0) return {std::unexpected(connectionError(conn)), false};
  }

  bool cancelled = false;
  auto cancelDeadline = std::chrono::steady_clock::time_point::max();
  while (PQisBusy(conn)) {
    if (!cancelled && ctx.stopped()) {
      sendCancel(conn);
      cancelled = true;
      cancelDeadline = std::chrono::steady_clock::now() + kCancelGrace;
    }
    if (cancelled && std::chrono::steady_clock::now() > cancelDeadline) {
      return {core::fail(core::ErrCanceled), false};
    }
    if (!waitSocket(conn, POLLIN)) return {std::unexpected(connectionError(conn)), false};
    if (PQconsumeInput(conn) == 0) return {std::unexpected(connectionError(conn)), false};
  }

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
  if (cancelled) return {core::fail(core::ErrCanceled), usable};
  if (failure) return {std::unexpected(std::move(*failure)), usable};
  if (!last) return {std::unexpected(connectionError(conn)), usable};
  return {std::move(*last), usable};
}

// Opens a connection without blocking past ctx.
core::Result<pg_conn*> connect(const core::Context& ctx, const std::string& conninfo) {
  pg_conn* conn = PQconnectStart(conninfo.c_str());
  if (!conn) return core::fail("out of memory");
  if (PQstatus(conn) == CONNECTION_BAD) {
    Error err = connectionError(conn);
    PQfinish(conn);
    return std::unexpected(std::move(err));
  }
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
    pollfd fd{.fd = PQsocket(conn),
              .events = static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT),
              .revents = 0};
    int rc = ::poll(&fd, 1, static_cast<int>(kPollInterval.count()));
    if (rc == 0) continue;
    state = PQconnectPoll(conn);
  }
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

struct PooledConnection {
  pg_conn* conn;
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared;
  ~PooledConnection() { PQfinish(conn); }
};

struct Pool::State {
  std::string conninfo;
  int maxConnections;
  std::mutex mutex;
  std::condition_variable available;
  std::vector<std::unique_ptr<PooledConnection>> idle;
  int open = 0;  // idle plus borrowed
  bool closed = false;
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

core::Result<PgResult> Pool::exec(const core::Context& ctx, std::string_view sql,
                                  std::span<const Param> params) {
  State& s = *state_;
  std::unique_ptr<PooledConnection> pooled;
  {
    std::unique_lock lock(s.mutex);
    while (true) {
      if (s.closed) return core::fail("closed pool");
      if (!s.idle.empty()) {
        pooled = std::move(s.idle.back());
        s.idle.pop_back();
        break;
      }
      if (s.open < s.maxConnections) {
        ++s.open;
        break;
      }
      if (ctx.stopped()) return core::fail(core::ErrCanceled);
      s.available.wait_for(lock, kPollInterval);
    }
  }
  auto release = [&s](std::unique_ptr<PooledConnection> c, bool usable) {
    std::lock_guard lock(s.mutex);
    if (c && usable && !s.closed) {
      s.idle.push_back(std::move(c));
    } else {
      c.reset();
      --s.open;
    }
    s.available.notify_one();
  };
  if (!pooled) {
    auto connected = connect(ctx, s.conninfo);
    if (!connected) {
      release(nullptr, false);
      return std::unexpected(std::move(connected.error()));
    }
    pooled.reset(new PooledConnection{.conn = *connected, .prepared = {}});
  }

  pg_conn* conn = pooled->conn;
  auto found = pooled->prepared.find(sql);
  if (found == pooled->prepared.end() && !sql.empty()) {
    std::string key(sql);
    std::string name = "pw" + std::to_string(pooled->prepared.size());
    ExecOutcome prepared = execOn(conn, ctx, [&] {
      return PQsendPrepare(conn, name.c_str(), key.c_str(), static_cast<int>(params.size()),
                           nullptr);
    });
    if (!prepared.result) {
      release(std::move(pooled), prepared.connectionUsable);
      return std::move(prepared.result);
    }
    found = pooled->prepared.emplace(std::move(key), std::move(name)).first;
  }

  ParamArrays args(params);
  ExecOutcome outcome =
      found == pooled->prepared.end()
          ? execOn(conn, ctx, [&] { return PQsendQuery(conn, ""); })
          : execOn(conn, ctx, [&] {
              return PQsendQueryPrepared(conn, found->second.c_str(), args.count(),
                                         args.values.data(), args.lengths.data(),
                                         args.formats.data(), 1);
            });
  release(std::move(pooled), outcome.connectionUsable);
  return std::move(outcome.result);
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
