/*
 * Serves a user's submissions: reading one with everything that belongs to it, listing them,
 * storing insights pictures and editing the participants. Functions that take a user and an ID go
 * through ownSubmission first, directly or by way of ownParticipant, and the list is limited to
 * the user's account instead. Functions that take a submission or a bare submission ID do not
 * check ownership themselves, so their callers must have done it. The participant edits all end by
 * reading the list again, and store failures mostly come back wrapped in a German sentence that
 * names the failed step.
 */
#include "app/submissions.h"

#include "app/picture.h"
#include "core/log.h"
#include "core/quote.h"
#include "core/sha256.h"
#include "extract/engine.h"
#include "store/store.h"

namespace postwach::app {
namespace {

// Puts the text only on a NotFound. Errors of another kind pass through unchanged, so a failed
// read is not reported as a missing record.
core::Error notFound(std::string_view text, core::Error cause) {
  if (cause.kind() != core::ErrorKind::NotFound) return cause;
  return core::Error::explain(std::string(text), std::move(cause));
}

// For a record that exists but does not belong to what was asked for. Its cause is the store's own
// ErrNotFound, so callers that test for that treat it like an absent one.
core::Error missing(std::string_view text) {
  return core::Error::explain(std::string(text), core::Error(store::ErrNotFound));
}

// The participant, if it belongs to the submission submissionID names
// (letter for letter) and that submission to the user's account.
core::Result<store::Participant> ownParticipant(const core::Context& ctx, store::Operations& store,
                                                const store::User& user,
                                                std::string_view submissionID,
                                                std::string_view participantID) {
  // One text for three cases: no such participant, a participant of another submission, and a
  // submission of another account. The answer therefore does not reveal which of them applied.
  constexpr std::string_view kMissing = "Beteiligter nicht gefunden";
  auto participant = store.GetParticipant(ctx, participantID);
  if (!participant) return std::unexpected(notFound(kMissing, std::move(participant.error())));
  // Without this comparison a participant could be changed through the ID of a different
  // submission, and the callers would then return that other submission's matrix.
  if (participant->SubmissionID != submissionID) return std::unexpected(missing(kMissing));
  // ownSubmission words its NotFound for a submission; notFound gives it the participant text. Its
  // other failures keep their own wording.
  if (auto own = ownSubmission(ctx, store, user, submissionID); !own) {
    return std::unexpected(notFound(kMissing, std::move(own.error())));
  }
  return participant;
}

core::Result<std::vector<store::Participant>> participantsOf(const core::Context& ctx,
                                                             store::Operations& store,
                                                             std::string_view submissionID) {
  auto participants = store.ListParticipants(ctx, submissionID);
  if (!participants) {
    return std::unexpected(core::failedStep("Beteiligte konnten nicht geladen werden",
                                            std::move(participants.error())));
  }
  return participants;
}

// Reads the participants from the store instead of patching a list in memory, so the matrix
// returned after a change shows what was really stored, including edits made by others meanwhile.
core::Result<Matrix> matrixOf(const core::Context& ctx, store::Operations& store,
                              std::string_view submissionID) {
  auto participants = participantsOf(ctx, store, submissionID);
  if (!participants) return std::unexpected(std::move(participants.error()));
  return Matrix{.submissionID = std::string(submissionID),
                .participants = std::move(*participants)};
}

}  // namespace

// The ownership gate for the functions here. A submission of another account yields the same text
// as an unknown ID, while a read that failed for another reason is reported as a load failure.
core::Result<store::Submission> ownSubmission(const core::Context& ctx, store::Operations& store,
                                              const store::User& user, std::string_view id) {
  constexpr std::string_view kMissing = "Beitrag nicht gefunden";
  auto submission = store.GetSubmission(ctx, id);
  if (!submission) {
    if (submission.error().kind() == core::ErrorKind::NotFound) {
      return std::unexpected(notFound(kMissing, std::move(submission.error())));
    }
    return std::unexpected(
        core::failedStep("Beitrag konnte nicht geladen werden", std::move(submission.error())));
  }
  if (submission->AccountID != user.AccountID) return std::unexpected(missing(kMissing));
  return submission;
}

// Turns the stored rows into the rule engine's type, keeping their order; no rows give an empty
// vector. The failure text comes from the caller, because the same read serves different steps.
// Ownership is not checked here.
core::Result<std::vector<rules::Finding>> currentFindings(const core::Context& ctx,
                                                          store::Operations& store,
                                                          std::string_view submissionID,
                                                          std::string_view failure) {
  auto stored = store.ListCurrentFindings(ctx, submissionID);
  if (!stored) return std::unexpected(core::failedStep(failure, std::move(stored.error())));
  std::vector<rules::Finding> findings;
  findings.reserve(stored->size());
  // The rows are a local copy that is dropped afterwards, so the loop takes a non-const reference
  // and moves the strings out.
  for (store::Finding& f : *stored) {
    findings.push_back({.RuleID = std::move(f.RuleID),
                        .RuleVersion = static_cast<int>(f.RuleVersion),
                        .Severity = std::move(f.Severity),
                        .Title = std::move(f.Title),
                        .Fix = std::move(f.Fix),
                        .Sources = std::move(f.Sources)});
  }
  return findings;
}

core::Result<store::SubmissionPage> listSubmissions(const core::Context& ctx,
                                                    store::Operations& store,
                                                    const store::User& user,
                                                    store::SubmissionFilter filter) {
  // Overwrites whatever account the caller's filter named, so a filter built from request input
  // cannot list another account's submissions. The filter is taken by value, which leaves the
  // caller's own unchanged.
  filter.AccountID = user.AccountID;
  auto page = store.ListSubmissions(ctx, filter);
  if (!page) {
    return std::unexpected(
        core::failedStep("Beiträge konnten nicht geladen werden", std::move(page.error())));
  }
  return page;
}

// Parses the stored payload of the latest extraction again rather than extracting anew, using the
// submission's own platform. Both a missing extraction and an unreadable payload are errors, so
// callers never continue with empty facts.
core::Result<rules::Facts> checkedFacts(const core::Context& ctx, store::Operations& store,
                                        const store::Submission& own) {
  auto extraction = store.GetLatestExtraction(ctx, own.ID);
  if (!extraction) {
    return std::unexpected(
        core::failedStep("Extraktion konnte nicht geladen werden", std::move(extraction.error())));
  }
  auto facts = extract::ParsePayload(extraction->Payload, own.Platform, kJurisdiction);
  if (!facts) {
    return std::unexpected(core::failedStep("gespeicherte Extraktion konnte nicht gelesen werden",
                                            std::move(facts.error())));
  }
  return facts;
}

// The status decides first and the facts only count for what is left: a draft gives true and a
// checked submission false, even if its consideration is Unklar. A published one gives true
// exactly when the consideration is Unklar.
bool madeNoAssessment(const store::Submission& submission, const rules::Facts& facts) {
  if (submission.Status == core::SubmissionStatus::Draft) return true;
  if (submission.Status == core::SubmissionStatus::Checked) return false;
  return facts.Consideration == core::Consideration::Unklar;
}

// Repeats the two status decisions before loading anything, so a draft or checked submission costs
// no read and cannot fail on its extraction. Keep both overloads in step when a status is added.
core::Result<bool> madeNoAssessment(const core::Context& ctx, store::Operations& store,
                                    const store::Submission& submission) {
  if (submission.Status == core::SubmissionStatus::Draft) return true;
  if (submission.Status == core::SubmissionStatus::Checked) return false;
  auto facts = checkedFacts(ctx, store, submission);
  if (!facts) return std::unexpected(std::move(facts.error()));
  return madeNoAssessment(submission, *facts);
}

// Collects the parts one after another and gives up at the first failure that matters, so a caller
// does not get a detail whose findings or participants are silently missing.
core::Result<SubmissionDetail> submissionDetail(const core::Context& ctx, store::Operations& store,
                                                const store::User& user, std::string_view id) {
  auto submission = ownSubmission(ctx, store, user, id);
  if (!submission) return std::unexpected(std::move(submission.error()));
  SubmissionDetail detail{.submission = std::move(*submission)};
  // Refers into detail because submission was moved from on the line before; reading the ID from
  // there would no longer be reliable.
  const std::string& sid = detail.submission.ID;
  auto findings = currentFindings(ctx, store, sid);
  if (!findings) return std::unexpected(std::move(findings.error()));
  detail.findings = std::move(*findings);
  auto participants = participantsOf(ctx, store, sid);
  if (!participants) return std::unexpected(std::move(participants.error()));
  detail.participants = std::move(*participants);
  auto assets = store.ListAssetsForSubmission(ctx, sid);
  if (!assets) {
    return std::unexpected(
        core::failedStep("Assets konnten nicht geladen werden", std::move(assets.error())));
  }
  for (store::Asset& asset : *assets) {
    // Only insights pictures are kept; assets with another purpose are dropped from the detail.
    if (asset.Purpose == core::AssetPurpose::Insights) detail.insights.push_back(std::move(asset));
  }
  auto rechecks = store.GetRecheckLinks(ctx, sid);
  if (!rechecks) {
    return std::unexpected(core::failedStep("Verweise auf erneute Prüfungen konnten nicht geladen werden",
                                            std::move(rechecks.error())));
  }
  detail.rechecks = std::move(*rechecks);
  auto facts = checkedFacts(ctx, store, detail.submission);
  if (!facts) return std::unexpected(std::move(facts.error()));
  detail.facts = std::move(*facts);
  // Uses the overload that takes facts, which saves reading the extraction a second time.
  detail.unassessed = madeNoAssessment(detail.submission, detail.facts);
  // Without a package there is no publication time, and so no reminder.
  if (detail.submission.Status == core::SubmissionStatus::Published) {
    if (auto package = store.GetLatestEvidencePackage(ctx, sid); package) {
      detail.package = std::move(*package);
    }
    auto link = store.GetPublicationLink(ctx, sid);
    // A published submission need not be linked to a post yet. ErrNotFound therefore leaves
    // publication and captures unset, and any other error fails the call.
    if (!link && !core::isError(link.error(), store::ErrNotFound)) {
      return std::unexpected(core::failedStep("Veröffentlichung konnte nicht geladen werden",
                                              std::move(link.error())));
    }
    if (link) {
      detail.publication = std::move(*link);
      auto captures = store.ListPublicationCaptures(ctx, sid);
      if (!captures) {
        return std::unexpected(core::failedStep("Veröffentlichung konnte nicht geladen werden",
                                                std::move(captures.error())));
      }
      detail.captures = std::move(*captures);
    }
  }
  return detail;
}

// The steps run in the order time-stamp, file, row. A refused stamp leaves nothing behind, and the
// row is written only once the file it points to exists. The caller must already have checked that
// the submission is the user's.
core::Status addInsights(const core::Context& ctx, store::Operations& store,
                         const std::string& assetDir, const Authority& authority,
                         const store::Submission& own, const Image& image) {
  // The stamp covers the hash of image.data while the row stores image.sha256Hex, so both must
  // describe the same bytes.
  auto stamped = stamp(ctx, authority, core::sha256(image.data));
  if (!stamped) return std::unexpected(std::move(stamped.error()));
  auto path = writeImageFile(assetDir, own.ID, core::AssetPurpose::Insights, image);
  if (!path) return std::unexpected(std::move(path.error()));
  auto created = store.CreateTimestampedAsset(
      ctx, own.ID, core::AssetPurpose::Insights, *path, image.sha256Hex, stamped->token,
      std::chrono::time_point_cast<core::Timestamp::duration>(stamped->at));
  if (!created) {
    // The row may exist although its answer was lost; a file without a
    // row harms nobody, a row without its file would.
    core::logLine("insights " + own.ID + ": row not confirmed, image kept: " + *path);
    return std::unexpected(
        core::failedStep("Asset konnte nicht gespeichert werden", std::move(created.error())));
  }
  return {};
}

core::Result<Matrix> addParticipant(const core::Context& ctx, store::Operations& store,
                                    const store::User& user, std::string_view submissionID,
                                    std::string_view role, std::string_view name) {
  // Ownership comes before the input checks, so a user who does not own the submission gets "not
  // found" and not a remark about the fields.
  auto submission = ownSubmission(ctx, store, user, submissionID);
  if (!submission) return std::unexpected(std::move(submission.error()));
  // An empty role is caught here with a message for the user; a non-empty one that parseRole does
  // not know fails below as a failed step. Both have the kind Invalid.
  if (role.empty() || name.empty()) {
    std::string text = "Rolle und Name sind Pflichtfelder";
    return std::unexpected(core::userError(text, core::ErrorKind::Invalid));
  }
  constexpr std::string_view kFailed = "Beteiligter konnte nicht angelegt werden";
  // A role no one has is refused as the database refuses a role that no
  // participant may have (an admin).
  std::optional<core::Role> known = core::parseRole(role);
  if (!known) {
    return std::unexpected(core::failedStep(
        kFailed, core::Error("unknown role " + core::quote(role), core::ErrorKind::Invalid)));
  }
  auto created = store.CreateParticipant(ctx, submission->ID, *known, name, false, false);
  if (!created) {
    return std::unexpected(core::failedStep(kFailed, std::move(created.error())));
  }
  return matrixOf(ctx, store, submission->ID);
}

core::Result<Matrix> setApproval(const core::Context& ctx, store::Operations& store,
                                 const store::User& user, std::string_view submissionID,
                                 std::string_view participantID, bool vorgegeben,
                                 bool freigegeben) {
  auto participant = ownParticipant(ctx, store, user, submissionID, participantID);
  if (!participant) return std::unexpected(std::move(participant.error()));
  // Both flags are passed on every call, so a caller that wants to change one must send the other
  // as it currently stands.
  auto updated = store.UpdateParticipant(ctx, participant->ID, vorgegeben, freigegeben);
  if (!updated) {
    return std::unexpected(core::failedStep("Beteiligter konnte nicht aktualisiert werden",
                                            std::move(updated.error())));
  }
  return matrixOf(ctx, store, submissionID);
}

core::Result<Matrix> removeParticipant(const core::Context& ctx, store::Operations& store,
                                       const store::User& user, std::string_view submissionID,
                                       std::string_view participantID) {
  auto participant = ownParticipant(ctx, store, user, submissionID, participantID);
  if (!participant) return std::unexpected(std::move(participant.error()));
  // Nothing is deleted until ownParticipant has tied the row to this submission and account.
  if (auto deleted = store.DeleteParticipant(ctx, participant->ID); !deleted) {
    return std::unexpected(
        core::failedStep("Beteiligter konnte nicht gelöscht werden", std::move(deleted.error())));
  }
  // The caller's submissionID can be used here, since ownParticipant has found it equal to the
  // participant's.
  return matrixOf(ctx, store, submissionID);
}

}  // namespace postwach::app
