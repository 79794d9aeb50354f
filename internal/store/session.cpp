/*
 * Stores and removes login sessions, keyed by token. Each method binds its arguments as text
 * parameters and runs one statement on the store's pool; the expiry is compared with the database
 * clock, not the service's.
 */
#include "store/query.h"

namespace postwach::store {
namespace {

// Reads by position, so the order must match the RETURNING list in CreateSession.
Session readSession(const Row& r) {
  return {.Token = r.text(0),
          .UserID = r.uuid(1),
          .ExpiresAt = r.timestamp(2),
          .CreatedAt = r.timestamp(3)};
}

}  // namespace

Res<Session> Store::CreateSession(Ctx ctx, Text token, Text userID, core::Timestamp expiresAt) {
  // A named local, because the parameter refers to this string until the statement has run.
  std::string expires = timestampParam(expiresAt);
  Param p[] = {text(token), text(userID), text(expires)};
  return detail::one(*Pool, ctx,
                     "INSERT INTO session (token, user_id, expires_at) VALUES ($1, $2, $3) "
                     "RETURNING token, user_id, expires_at, created_at",
                     p, readSession, "store: create session: ", false);
}

Status Store::DeleteSession(Ctx ctx, Text token) {
  Param p[] = {text(token)};
  auto deleted = detail::command(*Pool, ctx, "DELETE FROM session WHERE token = $1", p,
                                 "store: delete session: ");
  // The row count is dropped: deleting an unknown token succeeds too.
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

// The oldest expired rows first, at most limit of them; rows another
// instance is deleting at the same moment are left to it.
Res<std::int64_t> Store::DeleteExpiredSessions(Ctx ctx, std::int64_t limit) {
  std::string n = std::to_string(limit);
  Param p[] = {text(n)};
  // Skipped rows do not count, so the result can be below limit while expired rows remain.
  return detail::command(*Pool, ctx,
                         "DELETE FROM session WHERE token IN (SELECT token FROM session "
                         "WHERE expires_at < now() ORDER BY expires_at LIMIT $1 "
                         "FOR UPDATE SKIP LOCKED)",
                         p, "store: delete expired sessions: ");
}

}  // namespace postwach::store
