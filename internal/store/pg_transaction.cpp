// Transactions: batches of statements sent in pipeline mode on one borrowed
// connection, and what a commit's outcome is when the connection fails.
#include <algorithm>
#include <optional>
#include <utility>

#include "store/pg_internal.h"

namespace postwach::store {
namespace {

using core::Error;
using pg::Awaiter;
using pg::checkTextParams;
using pg::connectionError;
using pg::flushAll;
using pg::ParamArrays;
using pg::resultError;

// Sends one command of a pipeline; false when libpq refused it.
bool sendPlain(pg_conn* conn, const char* sql) {
  return PQsendQueryParams(conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 1) == 1;
}

}  // namespace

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
    auto batchPrepared = std::ranges::find(
        newlyPrepared, st.sql, [](const auto& entry) -> std::string_view { return entry.first; });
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
  const pg::SentHook& hook = pool_->state_->sentHook;
  if (hook) hook(PQsocket(conn));

  Awaiter awaiter{.conn = conn, .ctx = ctx};
  std::vector<PgResult> results;
  results.reserve(statements.size());
  std::optional<Error> failure;
  for (int owner : owners) {
    if (!awaiter.ready())
      return lost(awaiter.cancelled ? Error(core::ErrCanceled) : connectionError(conn));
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

}  // namespace postwach::store
