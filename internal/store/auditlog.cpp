/*
 * Appends entries to the audit log and reads them newest first, either as a plain list or page by
 * page with the actor's email. SetAccountVerifiedAudited writes to the same table with its own
 * SQL, so a change to the columns concerns both places.
 */
#include "store/query.h"

namespace postwach::store {
namespace {

AuditEntry readAuditEntry(const Row& r) {
  return {.ID = r.uuid(0),
          .ActorUserID = r.uuid(1),
          .Action = r.text(2),
          .TargetType = r.text(3),
          .TargetID = r.text(4),
          .Details = r.text(5),
          .CreatedAt = r.timestamp(6)};
}

}  // namespace

Res<AuditEntry> Store::CreateAuditEntry(Ctx ctx, Text actorUserID, Text action, Text targetType,
                                        Text targetID, Text details) {
  Param p[] = {text(actorUserID), text(action), text(targetType), text(targetID), text(details)};
  return detail::one(*Pool, ctx,
                     "INSERT INTO audit_log (actor_user_id, action, target_type, target_id, details) "
                     "VALUES ($1, $2, $3, $4, $5) RETURNING id, actor_user_id, action, target_type, "
                     "target_id, details, created_at",
                     p, readAuditEntry, "store: create audit entry: ", false);
}

Res<std::vector<AuditEntry>> Store::ListAuditLog(Ctx ctx, std::int64_t limit) {
  std::string n = std::to_string(limit);
  Param p[] = {text(n)};
  return detail::list(*Pool, ctx,
                      "SELECT id, actor_user_id, action, target_type, target_id, details, created_at "
                      "FROM audit_log ORDER BY created_at DESC LIMIT $1",
                      p, readAuditEntry, "store: scan audit entry: ", "store: list audit log: ");
}

// Each page continues after the last entry of the previous one, named by time and ID, so entries
// added meanwhile do not shift it. The ID decides between equal times: if three entries share a
// time and the second ended the page, the next begins with the third. The left join keeps entries
// whose user is not found, with an empty email.
Res<std::vector<AuditEntry>> Store::ListAuditPage(Ctx ctx, const AuditPageRequest& page) {
  const std::string limit = std::to_string(page.Limit);
  // Microseconds since the epoch, as the SQL adds them back up: 1500000 means 1.5 seconds after
  // it.
  const std::string before =
      page.BeforeCreatedAt ? std::to_string(page.BeforeCreatedAt->time_since_epoch().count()) : "";
  // On the first page both are null and the condition drops out; BeforeID counts only together
  // with BeforeCreatedAt.
  Param p[] = {text(limit), page.BeforeCreatedAt ? text(before) : nullParam(),
               page.BeforeCreatedAt ? text(page.BeforeID) : nullParam()};
  return detail::list<AuditEntry>(
      *Pool, ctx,
      "SELECT l.id, l.actor_user_id, l.action, l.target_type, l.target_id, l.details, "
      "l.created_at, coalesce(u.email, '') FROM audit_log l "
      "LEFT JOIN app_user u ON u.id = l.actor_user_id "
      "WHERE $2::bigint IS NULL OR (l.created_at, l.id) < "
      "('epoch'::timestamptz + $2::bigint * interval '1 microsecond', $3::uuid) "
      "ORDER BY l.created_at DESC, l.id DESC LIMIT $1",
      p,
      [](const Row& r) {
        AuditEntry entry = readAuditEntry(r);
        entry.ActorEmail = r.text(7);
        return entry;
      },
      "store: scan audit entry: ", "store: list audit log: ");
}

}  // namespace postwach::store
