#pragma once
// A user's submissions: the list, one submission with what belongs to it,
// the insights proof of a Story, and the responsibility matrix. Every
// action checks that the submission is the user's account's: another
// account's reads exactly like a missing one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/archive.h"
#include "app/images.h"
#include "core/context.h"
#include "core/error.h"
#include "rules/rule.h"
#include "store/operations.h"

namespace postwach::app {

// The law every check is judged under, stored with its extraction.
inline constexpr std::string_view kJurisdiction = "DE";

// The submission, if it is the user's. NotFound ("Beitrag nicht gefunden")
// otherwise, also for an ID that is no ID at all.
core::Result<store::Submission> ownSubmission(const core::Context& ctx, store::Operations& store,
                                              const store::User& user, std::string_view id);

// The submission's current findings, as the rule set's findings; a
// failure is told as the step `failure` names.
core::Result<std::vector<rules::Finding>> currentFindings(
    const core::Context& ctx, store::Operations& store, std::string_view submissionID,
    std::string_view failure = "Findings konnten nicht geladen werden");

// One page of the user's account's submissions; the filter's account is
// the user's, whatever it says.
core::Result<store::SubmissionPage> listSubmissions(const core::Context& ctx,
                                                    store::Operations& store,
                                                    const store::User& user,
                                                    store::SubmissionFilter filter);

struct SubmissionDetail {
  store::Submission submission;
  std::vector<rules::Finding> findings;
  std::vector<store::Participant> participants;
  std::vector<store::Asset> insights;  // the insights proofs, oldest first
  // The newest evidence package of a published submission.
  std::optional<store::EvidencePackage> package;
  // The draft it was checked again from, and checks made again from it.
  store::RecheckLinks rechecks;
  rules::Facts facts;  // of the latest check, with what its image showed
  // The check made no assessment (the consideration was "unklar"); it
  // stays so after the draft is archived.
  bool unassessed = false;
  // The published post it is tied to, and every capture of it, oldest first.
  std::optional<store::PublicationLink> publication;
  std::vector<store::PublicationCapture> captures;
};

// The facts stored with the submission's latest check.
core::Result<rules::Facts> checkedFacts(const core::Context& ctx, store::Operations& store,
                                        const store::Submission& own);

// Whether the check of a submission with these facts made no assessment:
// a draft, or a draft archived as it was (its facts say "unklar").
bool madeNoAssessment(const store::Submission& submission, const rules::Facts& facts);

// The same, reading the facts only where the status does not tell.
core::Result<bool> madeNoAssessment(const core::Context& ctx, store::Operations& store,
                                    const store::Submission& submission);

core::Result<SubmissionDetail> submissionDetail(const core::Context& ctx, store::Operations& store,
                                                const store::User& user, std::string_view id);

// Stores an insights proof for one of the user's submissions (as
// ownSubmission returned it, which is the tenant check): a time-stamp over
// the image's SHA-256 first (when the authority fails, nothing is stored),
// then the image file, then its row with the token.
core::Status addInsights(const core::Context& ctx, store::Operations& store,
                         const std::string& assetDir, const Authority& authority,
                         const store::Submission& own, const Image& image);

// The responsibility matrix. Each change answers with the submission's
// participants as they are afterwards.
struct Matrix {
  std::string submissionID;  // as stored
  std::vector<store::Participant> participants;
};
core::Result<Matrix> addParticipant(const core::Context& ctx, store::Operations& store,
                                          const store::User& user, std::string_view submissionID,
                                          std::string_view role, std::string_view name);
core::Result<Matrix> setApproval(const core::Context& ctx, store::Operations& store,
                                       const store::User& user, std::string_view submissionID,
                                       std::string_view participantID, bool vorgegeben,
                                       bool freigegeben);
core::Result<Matrix> removeParticipant(const core::Context& ctx, store::Operations& store,
                                             const store::User& user,
                                             std::string_view submissionID,
                                             std::string_view participantID);

}  // namespace postwach::app
