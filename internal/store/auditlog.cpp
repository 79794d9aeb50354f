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

}  // namespace postwach::store
