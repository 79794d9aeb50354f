/*
 * Stores findings and lists the ones that still count. A new finding goes in as text parameters
 * and comes back through RETURNING; the insert and the list query name their columns in the same
 * order because one reader serves both.
 */
#include "store/query.h"
#include "store/vocabulary.h"

namespace postwach::store {

namespace detail {

// Builds a PostgreSQL array literal. Each element is quoted, so commas, braces, empty strings and
// the word NULL stay plain text; quotes and backslashes get a backslash. The values a"b and c give
// {"a\"b","c"}, and no values give {}.
std::string textArrayLiteral(std::span<const std::string> values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    for (char c : values[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

}  // namespace detail

namespace {

// Positions follow the column lists of both queries below. ExtractionID is the one field read as
// optional, since CreateFinding may store NULL there.
Finding readFinding(const Row& r) {
  return {.ID = r.uuid(0),
          .SubmissionID = r.uuid(1),
          .ExtractionID = r.optionalUuid(2),
          .RuleID = r.text(3),
          .RuleVersion = r.integer(4),
          .Severity = detail::knownWord(r, 5, core::parseSeverity, "severity"),
          .Title = r.text(6),
          .Fix = r.text(7),
          .Sources = r.textArray(8),
          .CreatedAt = r.timestamp(9)};
}

}  // namespace

Res<Finding> Store::CreateFinding(Ctx ctx, Text submissionID,
                                  std::optional<std::string_view> extractionID, Text ruleID,
                                  std::int64_t ruleVersion, core::Severity severity, Text title,
                                  Text fix, const std::vector<std::string>& sources) {
  // Number and list are sent as text; the server converts them to the types of their columns.
  std::string version = std::to_string(ruleVersion);
  std::string sourceList = detail::textArrayLiteral(sources);
  Param p[] = {text(submissionID), extractionID ? text(*extractionID) : nullParam(),
               text(ruleID),       text(version),
               text(core::toText(severity)),
               text(title),        text(fix),
               text(sourceList)};
  return detail::one(*Pool, ctx,
                     "INSERT INTO finding (submission_id, extraction_id, rule_id, rule_version, "
                     "severity, title, fix, sources) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
                     "RETURNING id, submission_id, extraction_id, rule_id, rule_version, severity, "
                     "title, fix, sources, created_at",
                     p, readFinding, "store: create finding: ", false);
}

// A finding is current while no other row names it in supersedes. If B supersedes A and C
// supersedes B, only C is returned.
Res<std::vector<Finding>> Store::ListCurrentFindings(Ctx ctx, Text submissionID) {
  Param p[] = {text(submissionID)};
  return detail::list(*Pool, ctx,
                      "SELECT f.id, f.submission_id, f.extraction_id, f.rule_id, f.rule_version, "
                      "f.severity, f.title, f.fix, f.sources, f.created_at FROM finding f "
                      "WHERE f.submission_id = $1 AND NOT EXISTS "
                      "(SELECT 1 FROM finding f2 WHERE f2.supersedes = f.id) ORDER BY f.created_at",
                      p, readFinding, "store: scan finding: ", "store: list current findings: ");
}

}  // namespace postwach::store
