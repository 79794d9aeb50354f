/*
 * Stores evidence packages and finds the newest one of a submission. A package is written either
 * on its own or, by RecordArchive, together with the submission's change to 'published'.
 */
#include "store/query.h"

namespace postwach::store {
namespace {

#define EVIDENCE_COLUMNS \
  "id, submission_id, dossier_path, sha256, timestamp_token, created_at, " \
  "coalesce(dossier_sha256, ''), record_version"

// Index 6 is read before 5 because designated initializers must follow the order in which the
// struct declares its fields, while the indexes follow EVIDENCE_COLUMNS.
EvidencePackage readPackage(const Row& r) {
  return {.ID = r.uuid(0),
          .SubmissionID = r.uuid(1),
          .DossierPath = r.text(2),
          .SHA256 = r.text(3),
          .TimestampToken = r.bytes(4),
          .DossierSHA256 = r.text(6),
          .CreatedAt = r.timestamp(5),
          .RecordVersion = static_cast<int>(r.integer(7))};
}

}  // namespace

// Names neither dossier_sha256 nor record_version in the insert and leaves the submission's status
// alone; RecordArchive covers all three.
Res<EvidencePackage> Store::CreateEvidencePackage(Ctx ctx, Text submissionID, Text dossierPath,
                                                  Text sha256, Text timestampToken) {
  Param p[] = {text(submissionID), text(dossierPath), text(sha256), bytes(timestampToken)};
  return detail::one(*Pool, ctx,
                     "INSERT INTO evidence_package (submission_id, dossier_path, sha256, "
                     "timestamp_token) VALUES ($1, $2, $3, $4) RETURNING " EVIDENCE_COLUMNS,
                     p, readPackage, "store: create evidence package: ", false);
}

Res<EvidencePackage> Store::GetLatestEvidencePackage(Ctx ctx, Text submissionID) {
  Param p[] = {text(submissionID)};
  return detail::one(*Pool, ctx,
                     "SELECT " EVIDENCE_COLUMNS " FROM evidence_package WHERE submission_id = $1 "
                     "ORDER BY created_at DESC LIMIT 1",
                     p, readPackage, "store: get latest evidence package: ", false);
}

// Package and status belong in one transaction: a submission must not become 'published' through
// this method without its package being stored, nor the package stay behind when the status update
// fails.
Status Store::RecordArchive(Ctx ctx, const NewPackage& p) {
  constexpr std::string_view prefix = "store: record archive: ";
  auto tx = Pool->begin(ctx);
  if (!tx) return core::wrapped(prefix, std::move(tx.error()));
  const std::string version = std::to_string(p.RecordVersion);
  Param package[] = {text(p.SubmissionID), text(p.DossierPath), text(p.SHA256),
                     bytes(p.TimestampToken), text(p.DossierSHA256), text(version)};
  Param status[] = {text(p.SubmissionID)};
  // One round trip: BEGIN, both statements, COMMIT.
  Statement statements[] = {
      {.sql = "INSERT INTO evidence_package (submission_id, dossier_path, sha256, "
              "timestamp_token, dossier_sha256, record_version) VALUES ($1, $2, $3, $4, $5, $6)",
       .params = package},
      {.sql = "UPDATE submission SET status = 'published', updated_at = now() WHERE id = $1",
       .params = status}};
  // The final true makes the COMMIT part of this run, so success here means that both changes are
  // stored. The statements refer to the parameter arrays above, which therefore have to live until
  // the call returns.
  auto results = tx->run(ctx, statements, true);
  if (!results) return core::wrapped(prefix, std::move(results.error()));
  return {};
}

}  // namespace postwach::store
