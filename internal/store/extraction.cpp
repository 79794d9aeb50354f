/*
 * Writes and reads extraction rows: both queries select the same column list, and one shared
 * reader turns the returned row into a record.
 */
#include "store/query.h"

namespace postwach::store {
namespace {

// The order matters: readExtraction fetches by position, so a column added or moved here needs the
// same change there.
#define EXTRACTION_COLUMNS "id, submission_id, payload, model_version, prompt_version, created_at"

// Payload goes through bytes(), which accepts bytea, json and jsonb and drops jsonb's leading
// version byte.
Extraction readExtraction(const Row& r) {
  return {.ID = r.uuid(0),
          .SubmissionID = r.uuid(1),
          .Payload = r.bytes(2),
          .ModelVersion = r.text(3),
          .PromptVersion = r.text(4),
          .CreatedAt = r.timestamp(5)};
}

}  // namespace

Res<Extraction> Store::CreateExtraction(Ctx ctx, Text submissionID, Text payload,
                                        Text modelVersion, Text promptVersion) {
  Param p[] = {text(submissionID), text(payload), text(modelVersion), text(promptVersion)};
  return detail::one(*Pool, ctx,
                     "INSERT INTO extraction (submission_id, payload, model_version, prompt_version) "
                     "VALUES ($1, $2, $3, $4) RETURNING " EXTRACTION_COLUMNS,
                     p, readExtraction, "store: create extraction: ", false);
}

// Earlier extractions stay in the table; sorting by created_at descending makes the newest one
// win.
Res<Extraction> Store::GetLatestExtraction(Ctx ctx, Text submissionID) {
  Param p[] = {text(submissionID)};
  return detail::one(*Pool, ctx,
                     "SELECT " EXTRACTION_COLUMNS " FROM extraction WHERE submission_id = $1 "
                     "ORDER BY created_at DESC LIMIT 1",
                     p, readExtraction, "store: get latest extraction: ", false);
}

}  // namespace postwach::store
