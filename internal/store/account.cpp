/*
 * Creates, reads, lists and verifies accounts, with one SQL statement per method. Parameters are
 * bound by position, and detail::one or detail::list hands the resulting rows to readAccount. That
 * reader also goes by position, so every statement here has to yield id, name, verified and
 * created_at first, in this order.
 */
#include <algorithm>

#include "store/query.h"

namespace postwach::store {
namespace {

Account readAccount(const Row& r) {
  return {.ID = r.uuid(0), .Name = r.text(1), .Verified = r.boolean(2), .CreatedAt = r.timestamp(3)};
}

}  // namespace

Res<Account> Store::CreateAccount(Ctx ctx, Text name) {
  Param p[] = {text(name)};
  return detail::one(*Pool, ctx,
                     "INSERT INTO account (name) VALUES ($1) RETURNING id, name, verified, created_at",
                     p, readAccount, "store: create account: ", false);
}

Res<Account> Store::GetAccount(Ctx ctx, Text accountID) {
  Param p[] = {text(accountID)};
  return detail::one(*Pool, ctx, "SELECT id, name, verified, created_at FROM account WHERE id = $1",
                     p, readAccount, "store: get account: ", true);
}

Res<std::vector<Account>> Store::ListAccounts(Ctx ctx) {
  return detail::list(*Pool, ctx,
                      "SELECT id, name, verified, created_at FROM account ORDER BY created_at DESC",
                      {}, readAccount, "store: scan account: ", "store: list accounts: ");
}

// A filter that is not set is sent as null, which switches its condition off in the WHERE clause.
// The role filter only asks whether some user has the role, so a matching account still lists all
// its users' roles.
Res<std::vector<AccountOverview>> Store::ListAccountOverview(Ctx ctx, const AccountFilter& f) {
  const std::string role = f.Role ? std::string(core::toText(*f.Role)) : "";
  Param p[] = {f.Role ? text(role) : nullParam(),
               f.Verified ? detail::boolean(*f.Verified) : nullParam()};
  return detail::list<AccountOverview>(
      *Pool, ctx,
      "SELECT a.id, a.name, a.verified, a.created_at, coalesce((SELECT string_agg(DISTINCT "
      "u.role, ',' ORDER BY u.role) FROM app_user u WHERE u.account_id = a.id), '') "
      "FROM account a WHERE ($1::text IS NULL OR EXISTS (SELECT 1 FROM app_user r "
      "WHERE r.account_id = a.id AND r.role = $1)) AND ($2::boolean IS NULL OR a.verified = $2) "
      "ORDER BY a.created_at DESC",
      p,
      [](const Row& r) {
        AccountOverview o{.account = readAccount(r)};
        const std::string roles = r.text(4);
        // Splits the comma-separated roles. With words of 7 and 5 characters the string is 13
        // long: the first pass cuts 0 to 7 and moves on to 8, the second finds no comma, cuts up
        // to 13 and sets at to 14, which ends the loop. An account without users gives an empty
        // string and no roles.
        for (std::size_t at = 0; at < roles.size();) {
          std::size_t end = std::min(roles.find(',', at), roles.size());
          auto parsed = core::parseRole(std::string_view(roles).substr(at, end - at));
          if (!parsed) throw ScanError{"unknown role \"" + roles.substr(at, end - at) + "\""};
          o.Roles.push_back(*parsed);
          at = end + 1;
        }
        return o;
      },
      "store: scan account: ", "store: list accounts: ");
}

// The join yields one row per matching user, so without DISTINCT an account with three such users
// would appear three times.
Res<std::vector<Account>> Store::ListVerifiedKanzleien(Ctx ctx) {
  return detail::list(*Pool, ctx,
                      "SELECT DISTINCT a.id, a.name, a.verified, a.created_at FROM account a "
                      "JOIN app_user u ON u.account_id = a.id "
                      "WHERE a.verified = true AND u.role = 'kanzlei' ORDER BY a.name",
                      {}, readAccount, "store: scan account: ", "store: list verified kanzleien: ");
}

Res<Account> Store::SetAccountVerified(Ctx ctx, Text accountID, bool verified) {
  Param p[] = {text(accountID), detail::boolean(verified)};
  return detail::one(*Pool, ctx,
                     "UPDATE account SET verified = $2 WHERE id = $1 "
                     "RETURNING id, name, verified, created_at",
                     p, readAccount, "store: set account verified: ", true);
}

// Update and log entry are one statement, so neither is stored without the other. The log row is
// selected from the updated row: an unknown account writes no entry, while setting the value it
// already has still does. The final SELECT must read from a, because the table itself would still
// show the state before the update.
Res<Account> Store::SetAccountVerifiedAudited(Ctx ctx, Text accountID, bool verified,
                                              Text actorUserID, Text action, Text details) {
  Param p[] = {text(accountID), detail::boolean(verified), text(actorUserID), text(action),
               text(details)};
  return detail::one(*Pool, ctx,
                     "WITH a AS (UPDATE account SET verified = $2 WHERE id = $1 "
                     "RETURNING id, name, verified, created_at), "
                     "l AS (INSERT INTO audit_log (actor_user_id, action, target_type, target_id, "
                     // The target as stored, not as the caller spelled it.
                     "details) SELECT $3, $4, 'account', a.id::text, $5 FROM a) "
                     "SELECT id, name, verified, created_at FROM a",
                     p, readAccount, "store: set account verified: ", true);
}

}  // namespace postwach::store
