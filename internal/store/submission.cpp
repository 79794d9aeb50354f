#include "store/query.h"

namespace postwach::store {
namespace {

#define SUBMISSION_COLUMNS "id, account_id, platform, post_type, caption, status, created_at, updated_at"

Submission readSubmission(const Row& r) {
  return {.ID = r.uuid(0),
          .AccountID = r.uuid(1),
          .Platform = r.text(2),
          .PostType = r.text(3),
          .Caption = r.text(4),
          .Status = r.text(5),
          .CreatedAt = r.timestamp(6),
          .UpdatedAt = r.timestamp(7)};
}

std::string severityName(std::int64_t rank) {
  switch (rank) {
    case 3: return "hoch";
    case 2: return "mittel";
    case 1: return "niedrig";
    default: return "";
  }
}

SubmissionSummary readSummary(const Row& r) {
  Submission s = readSubmission(r);
  return {.ID = std::move(s.ID),
          .AccountID = std::move(s.AccountID),
          .Platform = std::move(s.Platform),
          .PostType = std::move(s.PostType),
          .Caption = std::move(s.Caption),
          .Status = std::move(s.Status),
          .CreatedAt = s.CreatedAt,
          .UpdatedAt = s.UpdatedAt,
          .FindingCount = r.integer(8),
          .HighestSeverity = severityName(r.integer(9))};
}

}  // namespace

Res<Submission> Store::CreateSubmission(Ctx ctx, Text accountID, Text platform, Text postType,
                                        Text caption) {
  Param p[] = {text(accountID), text(platform), text(postType), text(caption)};
  return detail::one(*Pool, ctx,
                     "INSERT INTO submission (account_id, platform, post_type, caption) "
                     "VALUES ($1, $2, $3, $4) RETURNING " SUBMISSION_COLUMNS,
                     p, readSubmission, "store: create submission: ", false);
}

Res<Submission> Store::GetSubmission(Ctx ctx, Text submissionID) {
  Param p[] = {text(submissionID)};
  return detail::one(*Pool, ctx, "SELECT " SUBMISSION_COLUMNS " FROM submission WHERE id = $1", p,
                     readSubmission, "store: get submission: ", true);
}

Res<std::vector<SubmissionSummary>> Store::ListSubmissionsForAccount(Ctx ctx, Text accountID) {
  Param p[] = {text(accountID)};
  return detail::list(
      *Pool, ctx,
      "SELECT s.id, s.account_id, s.platform, s.post_type, s.caption, s.status, s.created_at, "
      "s.updated_at, COUNT(f.id) AS finding_count, "
      "COALESCE(MAX(CASE f.severity WHEN 'hoch' THEN 3 WHEN 'mittel' THEN 2 "
      "WHEN 'niedrig' THEN 1 ELSE 0 END), 0) AS severity_rank "
      "FROM submission s LEFT JOIN finding f ON f.submission_id = s.id "
      "AND NOT EXISTS (SELECT 1 FROM finding f2 WHERE f2.supersedes = f.id) "
      "WHERE s.account_id = $1 GROUP BY s.id ORDER BY s.created_at DESC",
      p, readSummary, "store: scan submission summary: ", "store: list submissions for account: ");
}

Status Store::SetSubmissionStatus(Ctx ctx, Text submissionID, Text status) {
  Param p[] = {text(submissionID), text(status)};
  auto updated = detail::command(*Pool, ctx,
                                 "UPDATE submission SET status = $2, updated_at = now() WHERE id = $1",
                                 p, "store: set submission status: ");
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (*updated == 0) {
    return core::fail("store: set submission status: submission " + std::string(submissionID) +
                      " nicht gefunden");
  }
  return {};
}

}  // namespace postwach::store
