#include <array>

#include "store/query.h"
#include "store/vocabulary.h"

namespace postwach::store {
namespace {

#define SUBMISSION_COLUMNS "id, account_id, platform, post_type, caption, status, created_at, updated_at"

Submission readSubmission(const Row& r) {
  return {.ID = r.uuid(0),
          .AccountID = r.uuid(1),
          .Platform = detail::knownWord(r, 2, core::parsePlatform, "platform"),
          .PostType = r.text(3),
          .Caption = r.text(4),
          .Status = detail::knownWord(r, 5, core::parseSubmissionStatus, "status"),
          .CreatedAt = r.timestamp(6),
          .UpdatedAt = r.timestamp(7)};
}

// The rank the listing's statement gives the gravest current finding; 0
// when there is none.
std::optional<core::Severity> severityOfRank(std::int64_t rank) {
  switch (rank) {
    case 3: return core::Severity::Hoch;
    case 2: return core::Severity::Mittel;
    case 1: return core::Severity::Niedrig;
    case 0: return std::nullopt;
    default: throw ScanError{"unknown severity rank " + std::to_string(rank)};
  }
}

SubmissionSummary readSummary(const Row& r) {
  Submission s = readSubmission(r);
  return {.ID = std::move(s.ID),
          .AccountID = std::move(s.AccountID),
          .Platform = s.Platform,
          .PostType = std::move(s.PostType),
          .Caption = std::move(s.Caption),
          .Status = s.Status,
          .CreatedAt = s.CreatedAt,
          .UpdatedAt = s.UpdatedAt,
          .FindingCount = r.integer(8),
          .HighestSeverity = severityOfRank(r.integer(9))};
}

}  // namespace

Res<Submission> Store::CreateSubmission(Ctx ctx, Text accountID, core::Platform platform,
                                        Text postType, Text caption) {
  Param p[] = {text(accountID), text(core::toText(platform)), text(postType), text(caption)};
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
      // One aggregate per submission (LATERAL) rather than a join grouped by
      // s.id: the account's rows come straight from the index in the order
      // asked for, with no sort of the joined rows and no grouping. The
      // result is the same: an aggregate without GROUP BY always yields one
      // row, so submissions without current findings keep theirs.
      "SELECT s.id, s.account_id, s.platform, s.post_type, s.caption, s.status, s.created_at, "
      "s.updated_at, c.finding_count, c.severity_rank FROM submission s CROSS JOIN LATERAL "
      "(SELECT COUNT(f.id) AS finding_count, "
      "COALESCE(MAX(CASE f.severity WHEN 'hoch' THEN 3 WHEN 'mittel' THEN 2 "
      "WHEN 'niedrig' THEN 1 ELSE 0 END), 0) AS severity_rank "
      "FROM finding f WHERE f.submission_id = s.id "
      "AND NOT EXISTS (SELECT 1 FROM finding f2 WHERE f2.supersedes = f.id)) c "
      "WHERE s.account_id = $1 ORDER BY s.created_at DESC",
      p, readSummary, "store: scan submission summary: ", "store: list submissions for account: ");
}

Status Store::SetSubmissionStatus(Ctx ctx, Text submissionID, core::SubmissionStatus status) {
  Param p[] = {text(submissionID), text(core::toText(status))};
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

Res<Submission> Store::RecordCheck(Ctx ctx, const NewCheck& check, const PlaceImage& placeImage) {
  constexpr std::string_view prefix = "store: record check: ";
  auto tx = Pool->begin(ctx);
  if (!tx) return core::wrapped(prefix, std::move(tx.error()));

  // First round trip: the submission and its extraction.
  Param head[] = {text(check.AccountID),    text(core::toText(check.Platform)),
                  text(check.PostType),     text(check.Caption),
                  text(core::toText(check.Status)), text(check.Payload),
                  text(check.ModelVersion), text(check.PromptVersion)};
  Statement first[] = {
      {.sql = "WITH s AS (INSERT INTO submission (account_id, platform, post_type, caption, status) "
              "VALUES ($1, $2, $3, $4, $5) RETURNING " SUBMISSION_COLUMNS "), "
              "e AS (INSERT INTO extraction (submission_id, payload, model_version, prompt_version) "
              "SELECT id, $6::jsonb, $7, $8 FROM s RETURNING id) "
              "SELECT s.id, s.account_id, s.platform, s.post_type, s.caption, s.status, "
              "s.created_at, s.updated_at, e.id FROM s, e",
       .params = head}};
  auto created = tx->run(ctx, first);
  if (!created) return core::wrapped("store: create submission: ", std::move(created.error()));
  Submission submission;
  std::string extractionID;
  try {
    Row row((*created)[0], 0);
    submission = readSubmission(row);
    extractionID = row.uuid(8);
  } catch (const ScanError& e) {
    return core::wrapped(prefix, core::Error(e.message));
  }

  // Second round trip: the image's row, the findings and the commit. Each
  // finding takes the clock's time, so that they list in rule-set order.
  std::string imagePath;
  if (check.Image) {
    auto placed = placeImage(submission);
    if (!placed) return core::wrapped(prefix, std::move(placed.error()));
    imagePath = std::move(*placed);
  }
  // Reserved up front: the statements point into these vectors.
  std::vector<std::array<Param, 8>> findingParams;
  std::vector<std::string> versions, sourceLists;
  findingParams.reserve(check.Findings.size());
  versions.reserve(check.Findings.size());
  sourceLists.reserve(check.Findings.size());
  std::vector<Statement> rest;
  Param imageParams[5];
  if (check.Image) {
    imageParams[0] = text(submission.ID);
    imageParams[1] = text(check.Image->Kind);
    imageParams[2] = text(core::toText(check.Image->Purpose));
    imageParams[3] = text(imagePath);
    imageParams[4] = text(check.Image->Sha256);
    rest.push_back({.sql = "INSERT INTO asset (submission_id, kind, purpose, path, sha256) "
                           "VALUES ($1, $2, $3, $4, $5)",
                    .params = imageParams});
  }
  for (const NewFinding& f : check.Findings) {
    versions.push_back(std::to_string(f.RuleVersion));
    sourceLists.push_back(detail::textArrayLiteral(f.Sources));
    findingParams.push_back({text(submission.ID), text(extractionID), text(f.RuleID),
                             text(versions.back()), text(core::toText(f.Severity)), text(f.Title),
                             text(f.Fix), text(sourceLists.back())});
    rest.push_back({.sql = "INSERT INTO finding (submission_id, extraction_id, rule_id, "
                           "rule_version, severity, title, fix, sources, created_at) "
                           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, clock_timestamp())",
                    .params = findingParams.back()});
  }
  auto committed = tx->run(ctx, rest, true);
  if (!committed) return core::wrapped(prefix, std::move(committed.error()));
  return submission;
}

}  // namespace postwach::store
