/*
 * Stores and looks up users, together with the accounts they belong to and the sessions that point
 * at them. Each method puts its arguments into an array in the order of $1, $2 and so on, and
 * passes it with one SQL statement and a row reader to detail::one or detail::list. The readers
 * take columns by position, so the column lists in the statements and the indexes in the readers
 * have to change together. The closing flag of detail::one is false for the inserts and true for
 * the statements that may match no row.
 */
#include "store/query.h"
#include "store/vocabulary.h"

namespace postwach::store {
namespace {

// Expects id, account_id, email, password_hash, role and created_at as columns 0 to 5. A role the
// program does not know raises a ScanError through knownWord instead of yielding a user.
User readUser(const Row& r) {
  return {.ID = r.uuid(0),
          .AccountID = r.uuid(1),
          .Email = r.text(2),
          .PasswordHash = r.text(3),
          .Role = detail::knownWord(r, 4, core::parseRole, "role"),
          .CreatedAt = r.timestamp(5)};
}

// The six user columns come first, so expires_at has to be the seventh, at index 6.
SessionUser readSessionUser(const Row& r) { return {.user = readUser(r), .ExpiresAt = r.timestamp(6)}; }

}  // namespace

// RETURNING hands back the id and creation time as stored, which spares a second query.
Res<User> Store::CreateUser(Ctx ctx, Text accountID, Text email, Text passwordHash,
                            core::Role role) {
  Param p[] = {text(accountID), text(email), text(passwordHash), text(core::toText(role))};
  return detail::one(*Pool, ctx,
                     "INSERT INTO app_user (account_id, email, password_hash, role) "
                     "VALUES ($1, $2, $3, $4) "
                     "RETURNING id, account_id, email, password_hash, role, created_at",
                     p, readUser, "store: create user: ", false);
}

// One statement writes both rows, so a user insert that fails leaves no account behind. The new
// account's id reaches the user row through the SELECT from a; $1 is used for the account alone.
Res<User> Store::CreateAccountWithUser(Ctx ctx, Text accountName, Text email, Text passwordHash,
                                       core::Role role) {
  Param p[] = {text(accountName), text(email), text(passwordHash), text(core::toText(role))};
  return detail::one(*Pool, ctx,
                     "WITH a AS (INSERT INTO account (name) VALUES ($1) RETURNING id) "
                     "INSERT INTO app_user (account_id, email, password_hash, role) "
                     "SELECT id, $2, $3, $4 FROM a "
                     "RETURNING id, account_id, email, password_hash, role, created_at",
                     p, readUser, "store: create account with user: ", false);
}

Res<User> Store::GetUserByEmail(Ctx ctx, Text email) {
  Param p[] = {text(email)};
  return detail::one(*Pool, ctx,
                     "SELECT id, account_id, email, password_hash, role, created_at "
                     "FROM app_user WHERE email = $1",
                     p, readUser, "store: get user by email: ", true);
}

Res<User> Store::GetUser(Ctx ctx, Text userID) {
  Param p[] = {text(userID)};
  return detail::one(*Pool, ctx,
                     "SELECT id, account_id, email, password_hash, role, created_at "
                     "FROM app_user WHERE id = $1",
                     p, readUser, "store: get user: ", true);
}

// An expired session still matches, because the query does not look at expires_at. The time is
// returned instead, and the caller has to compare it.
Res<SessionUser> Store::GetSessionUser(Ctx ctx, Text token) {
  Param p[] = {text(token)};
  return detail::one(*Pool, ctx,
                     "SELECT u.id, u.account_id, u.email, u.password_hash, u.role, u.created_at, "
                     "s.expires_at FROM session s JOIN app_user u ON u.id = s.user_id "
                     "WHERE s.token = $1",
                     p, readSessionUser, "store: get session user: ", true);
}

// Oldest first; users with the same created_at come in no fixed order.
Res<std::vector<User>> Store::ListUsersForAccount(Ctx ctx, Text accountID) {
  Param p[] = {text(accountID)};
  return detail::list(*Pool, ctx,
                      "SELECT id, account_id, email, password_hash, role, created_at "
                      "FROM app_user WHERE account_id = $1 ORDER BY created_at",
                      p, readUser, "store: scan user: ", "store: list users for account: ");
}

// RETURNING shows the row after the change. An unknown id updates nothing and so returns no row.
Res<User> Store::SetUserRole(Ctx ctx, Text userID, core::Role role) {
  Param p[] = {text(userID), text(core::toText(role))};
  return detail::one(*Pool, ctx,
                     "UPDATE app_user SET role = $2 WHERE id = $1 "
                     "RETURNING id, account_id, email, password_hash, role, created_at",
                     p, readUser, "store: set user role: ", true);
}

}  // namespace postwach::store
