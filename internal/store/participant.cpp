/*
 * Creates, lists, reads, changes and deletes the participants of a submission. Apart from
 * deletion, each query returns the same column list, which one reader turns into a record. The
 * approval time is set inside the SQL, by the database clock, and follows the freigegeben flag.
 */
#include "store/query.h"
#include "store/vocabulary.h"

namespace postwach::store {
namespace {

// readParticipant reads these by position, so both must change together.
#define PARTICIPANT_COLUMNS \
  "id, submission_id, role, name, vorgegeben, freigegeben, approved_at, created_at"

Participant readParticipant(const Row& r) {
  return {.ID = r.uuid(0),
          .SubmissionID = r.uuid(1),
          .Role = detail::knownWord(r, 2, core::parseRole, "role"),
          .Name = r.text(3),
          .Vorgegeben = r.boolean(4),
          .Freigegeben = r.boolean(5),
          .ApprovedAt = r.optionalTimestamp(6),
          .CreatedAt = r.timestamp(7)};
}

}  // namespace

// approved_at is filled only when the participant is created with freigegeben true; otherwise it
// stays NULL until an update sets the flag.
Res<Participant> Store::CreateParticipant(Ctx ctx, Text submissionID, core::Role role, Text name,
                                          bool vorgegeben, bool freigegeben) {
  Param p[] = {text(submissionID), text(core::toText(role)), text(name),
               detail::boolean(vorgegeben), detail::boolean(freigegeben)};
  return detail::one(*Pool, ctx,
                     "INSERT INTO participant (submission_id, role, name, vorgegeben, freigegeben, "
                     "approved_at) VALUES ($1, $2, $3, $4, $5, CASE WHEN $5 THEN now() ELSE NULL "
                     "END) RETURNING " PARTICIPANT_COLUMNS,
                     p, readParticipant, "store: create participant: ", false);
}

Res<std::vector<Participant>> Store::ListParticipants(Ctx ctx, Text submissionID) {
  Param p[] = {text(submissionID)};
  return detail::list(*Pool, ctx,
                      "SELECT " PARTICIPANT_COLUMNS
                      " FROM participant WHERE submission_id = $1 ORDER BY created_at",
                      p, readParticipant, "store: scan participant: ", "store: list participants: ");
}

Res<Participant> Store::GetParticipant(Ctx ctx, Text participantID) {
  Param p[] = {text(participantID)};
  return detail::one(*Pool, ctx, "SELECT " PARTICIPANT_COLUMNS " FROM participant WHERE id = $1",
                     p, readParticipant, "store: get participant: ", true);
}

// Overwrites both flags, so the caller has to pass the unchanged one as well. approved_at keeps
// the first approval: approved on Monday, withdrawn on Tuesday and approved again on Wednesday, it
// still says Monday. Withdrawing doesn't clear it, so freigegeben alone tells whether the approval
// stands.
Res<Participant> Store::UpdateParticipant(Ctx ctx, Text participantID, bool vorgegeben,
                                          bool freigegeben) {
  Param p[] = {text(participantID), detail::boolean(vorgegeben), detail::boolean(freigegeben)};
  return detail::one(*Pool, ctx,
                     "UPDATE participant SET vorgegeben = $2, freigegeben = $3, approved_at = CASE "
                     "WHEN $3 AND approved_at IS NULL THEN now() ELSE approved_at END WHERE id = $1 "
                     "RETURNING " PARTICIPANT_COLUMNS,
                     p, readParticipant, "store: update participant: ", true);
}

Status Store::DeleteParticipant(Ctx ctx, Text participantID) {
  Param p[] = {text(participantID)};
  auto deleted = detail::command(*Pool, ctx, "DELETE FROM participant WHERE id = $1", p,
                                 "store: delete participant: ");
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // DELETE succeeds even when no row matches; the row count is what reveals an unknown ID, so
  // deleting the same participant twice gives ErrNotFound the second time.
  if (*deleted == 0) return core::fail(ErrNotFound);
  return {};
}

}  // namespace postwach::store
