/*
 * Stores the files belonging to a submission and reads them back, with or without a timestamp
 * token. Both inserts return the stored row through the same column list as the queries, so
 * readAsset serves all of them.
 */
#include "store/query.h"
#include "store/vocabulary.h"

namespace postwach::store {
namespace {

// The order here is the index order in readAsset; change both together. It is a macro so that the
// compiler can join it to the SQL literals around it. A missing token reads as empty, while a
// missing timestamped_at stays null for the optional field.
#define ASSET_COLUMNS \
  "id, submission_id, kind, purpose, path, sha256, created_at, coalesce(timestamp_token, ''), " \
  "timestamped_at"

Asset readAsset(const Row& r) {
  return {.ID = r.uuid(0),
          .SubmissionID = r.uuid(1),
          .Kind = r.text(2),
          .Purpose = detail::knownWord(r, 3, core::parseAssetPurpose, "purpose"),
          .Path = r.text(4),
          .SHA256 = r.text(5),
          .CreatedAt = r.timestamp(6),
          .TimestampToken = r.bytes(7),
          .TimestampedAt = r.optionalTimestamp(8)};
}

}  // namespace

Res<Asset> Store::CreateAsset(Ctx ctx, Text submissionID, Text kind, core::AssetPurpose purpose,
                              Text path, Text sha256) {
  Param p[] = {text(submissionID), text(kind), text(core::toText(purpose)), text(path),
               text(sha256)};
  return detail::one(*Pool, ctx,
                     "INSERT INTO asset (submission_id, kind, purpose, path, sha256) "
                     "VALUES ($1, $2, $3, $4, $5) RETURNING " ASSET_COLUMNS,
                     p, readAsset, "store: create asset: ", false);
}

// The kind is fixed to 'image' in the SQL, so the parameters after submissionID sit one place
// earlier than in CreateAsset: $2 is the purpose here, not the kind. The time travels as text and
// is cast by the database.
Res<Asset> Store::CreateTimestampedAsset(Ctx ctx, Text submissionID, core::AssetPurpose purpose,
                                         Text path, Text sha256, Text timestampToken,
                                         core::Timestamp timestampedAt) {
  const std::string at = timestampParam(timestampedAt);
  Param p[] = {text(submissionID), text(core::toText(purpose)), text(path), text(sha256),
               bytes(timestampToken), text(at)};
  return detail::one(*Pool, ctx,
                     "INSERT INTO asset (submission_id, kind, purpose, path, sha256, "
                     "timestamp_token, timestamped_at) VALUES ($1, 'image', $2, $3, $4, $5, "
                     "$6::timestamptz) RETURNING " ASSET_COLUMNS,
                     p, readAsset, "store: create asset: ", false);
}

// Looks only at assets with the purpose 'initial', so a newer one stored for another purpose does
// not replace the result.
Res<Asset> Store::GetLatestAssetForSubmission(Ctx ctx, Text submissionID) {
  Param p[] = {text(submissionID)};
  return detail::one(*Pool, ctx,
                     "SELECT " ASSET_COLUMNS " FROM asset WHERE submission_id = $1 AND purpose = "
                     "'initial' ORDER BY created_at DESC LIMIT 1",
                     p, readAsset, "store: get latest asset: ", true);
}

Res<std::vector<Asset>> Store::ListAssetsForSubmission(Ctx ctx, Text submissionID) {
  Param p[] = {text(submissionID)};
  return detail::list(*Pool, ctx,
                      "SELECT " ASSET_COLUMNS " FROM asset WHERE submission_id = $1 ORDER BY created_at",
                      p, readAsset, "store: scan asset: ", "store: list assets for submission: ");
}

}  // namespace postwach::store
