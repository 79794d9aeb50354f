#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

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
          .HighestSeverity = severityOfRank(r.integer(9)),
          .Unassessed = r.boolean(10),
          .LabelRemoved = r.boolean(11)};
}

// Whether a submission's check made no assessment: a draft, or its latest
// extraction says the consideration was unclear.
constexpr std::string_view kUnassessed =
    "(s.status = 'draft' OR coalesce((SELECT e.payload->>'gegenleistung' = 'unklar' FROM "
    "extraction e WHERE e.submission_id = s.id ORDER BY e.created_at DESC LIMIT 1), false))";

// Whether pg_trgm finds a trigram in a LIKE pattern made of text: three
// alphanumeric characters in a row (any non-ASCII letter counts as one).
bool hasTrigram(std::string_view text) {
  int run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;  // continues the character before
    run = (std::isalnum(c) || c >= 0x80) ? run + 1 : 0;
    if (run == 3) return true;
  }
  return false;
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

Res<SubmissionPage> Store::ListSubmissions(Ctx ctx, const SubmissionFilter& f) {
  constexpr std::string_view prefix = "store: list submissions: ";
  // Only the conditions a filter sets are in the statement, so that each
  // combination is planned for what it asks (a search can use the caption's
  // trigram index). Every value travels as a parameter.
  std::vector<std::string> values;
  values.reserve(6);
  std::string where = "s.account_id = $1";
  auto condition = [&](std::string_view sql, std::string value) {
    values.push_back(std::move(value));
    where += " AND ";
    where += sql;
    where += "$" + std::to_string(values.size() + 1);
  };
  if (f.Status) condition("s.status = ", std::string(core::toText(*f.Status)));
  if (f.Unassessed) where += " AND s.status <> 'checked' AND " + std::string(kUnassessed);
  if (f.Platform) condition("s.platform = ", std::string(core::toText(*f.Platform)));
  if (!f.Search.empty()) {
    // The search text matches itself only: %, _ and \ lose their meaning.
    std::string pattern = "%";
    for (char c : f.Search) {
      if (c == '%' || c == '_' || c == '\\') pattern += '\\';
      pattern += c;
    }
    // Without three letters in a row the trigram index has nothing to look
    // up and would be read whole (a cached generic plan takes it anyway):
    // such a search goes through an expression the index does not cover,
    // that is, through the account's own rows.
    condition(hasTrigram(f.Search) ? "s.caption ILIKE " : "(s.caption || '') ILIKE ", pattern + "%");
  }
  const std::string counted = where;
  if (f.AfterCreatedAt) {
    values.push_back(std::to_string(f.AfterCreatedAt->time_since_epoch().count()));
    values.push_back(std::string(f.AfterID));
    const std::string at = "$" + std::to_string(values.size());
    const std::string id = "$" + std::to_string(values.size() + 1);
    where += " AND (s.created_at, s.id) < ('epoch'::timestamptz + " + at +
             "::bigint * interval '1 microsecond', " + id + "::uuid)";
  }
  std::vector<Param> params{text(f.AccountID)};
  for (const std::string& v : values) params.push_back(text(v));
  const std::size_t countedParams = 1 + values.size() - (f.AfterCreatedAt ? 2 : 0);

  auto total = detail::one<std::int64_t>(
      *Pool, ctx, "SELECT count(*) FROM submission s WHERE " + counted,
      std::span<const Param>(params.data(), countedParams),
      [](const Row& r) { return r.integer(0); }, prefix, false);
  if (!total) return std::unexpected(std::move(total.error()));
  const int limit = std::max(1, f.Limit);
  const std::string limitText = std::to_string(limit + 1);
  params.push_back(text(limitText));
  // One aggregate per submission (LATERAL) rather than a join grouped by
  // s.id: the account's rows come straight from the index in the order
  // asked for, with no sort of the joined rows and no grouping. The result
  // is the same: an aggregate without GROUP BY always yields one row, so
  // submissions without current findings keep theirs.
  auto rows = detail::list(
      *Pool, ctx,
      "SELECT s.id, s.account_id, s.platform, s.post_type, s.caption, s.status, s.created_at, "
      "s.updated_at, c.finding_count, c.severity_rank, " + std::string(kUnassessed) +
      ", EXISTS (SELECT 1 FROM publication_link l WHERE l.submission_id = s.id AND "
      "l.label_removed_at IS NOT NULL) FROM submission s CROSS JOIN LATERAL "
      "(SELECT COUNT(f.id) AS finding_count, "
      "COALESCE(MAX(CASE f.severity WHEN 'hoch' THEN 3 WHEN 'mittel' THEN 2 "
      "WHEN 'niedrig' THEN 1 ELSE 0 END), 0) AS severity_rank "
      "FROM finding f WHERE f.submission_id = s.id "
      "AND NOT EXISTS (SELECT 1 FROM finding f2 WHERE f2.supersedes = f.id)) c "
      "WHERE " + where + " ORDER BY s.created_at DESC, s.id DESC LIMIT $" +
          std::to_string(params.size()),
      params, readSummary, "store: scan submission summary: ", prefix);
  if (!rows) return std::unexpected(std::move(rows.error()));
  SubmissionPage page{.Items = std::move(*rows), .Total = *total};
  if (page.Items.size() > static_cast<std::size_t>(limit)) {
    page.Items.resize(static_cast<std::size_t>(limit));
    page.More = true;
  }
  return page;
}

Res<RecheckLinks> Store::GetRecheckLinks(Ctx ctx, Text submissionID) {
  Param p[] = {text(submissionID)};
  return detail::one<RecheckLinks>(
      *Pool, ctx,
      "SELECT coalesce(s.derived_from::text, ''), coalesce(array_to_json(ARRAY("
      "SELECT r.id::text FROM submission r WHERE r.derived_from = s.id ORDER BY r.created_at))"
      "::text, '[]') FROM submission s WHERE s.id = $1",
      p,
      [](const Row& r) {
        RecheckLinks links{.Origin = r.text(0)};
        // A JSON array of UUIDs: their digits and dashes stand between quotes.
        const std::string list = r.text(1);
        for (std::size_t at = list.find('"'); at != std::string::npos;) {
          std::size_t end = list.find('"', at + 1);
          if (end == std::string::npos) throw ScanError{"unterminated recheck list"};
          links.Rechecks.push_back(list.substr(at + 1, end - at - 1));
          at = list.find('"', end + 1);
        }
        return links;
      },
      "store: get recheck links: ", true);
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
                  text(check.ModelVersion), text(check.PromptVersion),
                  check.DerivedFrom.empty() ? nullParam() : text(check.DerivedFrom)};
  Statement first[] = {
      {.sql = "WITH s AS (INSERT INTO submission (account_id, platform, post_type, caption, status, "
              "derived_from) VALUES ($1, $2, $3, $4, $5, $9) RETURNING " SUBMISSION_COLUMNS "), "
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
