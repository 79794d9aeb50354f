#pragma once
// The store operations the user actions use (every query operation except
// the operator's SetUserRole and the session clean-up). store::Store
// implements them on PostgreSQL; tests of the web layer may implement them
// in memory.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "store/records.h"

namespace postwach::store {

using Ctx = const core::Context&;
template <class T>
using Res = core::Result<T>;
using Status = core::Status;
using Text = std::string_view;

class Operations {
 public:
  virtual ~Operations() = default;

  // Accounts
  virtual Res<Account> CreateAccount(Ctx ctx, Text name) = 0;
  virtual Res<Account> GetAccount(Ctx ctx, Text accountID) = 0;
  virtual Res<std::vector<Account>> ListAccounts(Ctx ctx) = 0;
  virtual Res<std::vector<AccountOverview>> ListAccountOverview(Ctx ctx,
                                                                const AccountFilter& filter) = 0;
  virtual Res<std::vector<Account>> ListVerifiedKanzleien(Ctx ctx) = 0;
  virtual Res<Account> SetAccountVerified(Ctx ctx, Text accountID, bool verified) = 0;
  // A new account with its first user, in one statement: an address that is
  // taken (ErrorKind::Conflict) leaves no account behind.
  virtual Res<User> CreateAccountWithUser(Ctx ctx, Text accountName, Text email, Text passwordHash,
                                          core::Role role) = 0;
  // Sets the law-firm flag and writes its audit entry (target "account")
  // in one statement: both or neither. ErrNotFound for a missing account.
  virtual Res<Account> SetAccountVerifiedAudited(Ctx ctx, Text accountID, bool verified,
                                                 Text actorUserID, Text action,
                                                 Text details) = 0;

  // Users
  virtual Res<User> CreateUser(Ctx ctx, Text accountID, Text email, Text passwordHash,
                               core::Role role) = 0;
  virtual Res<User> GetUser(Ctx ctx, Text userID) = 0;
  virtual Res<User> GetUserByEmail(Ctx ctx, Text email) = 0;
  virtual Res<std::vector<User>> ListUsersForAccount(Ctx ctx, Text accountID) = 0;

  // Sessions
  virtual Res<Session> CreateSession(Ctx ctx, Text token, Text userID,
                                     core::Timestamp expiresAt) = 0;
  // The session's user and when the session ends (the caller decides
  // whether it has), in one round trip: every signed-in request asks.
  virtual Res<SessionUser> GetSessionUser(Ctx ctx, Text token) = 0;
  virtual Status DeleteSession(Ctx ctx, Text token) = 0;

  // Audit log
  virtual Res<AuditEntry> CreateAuditEntry(Ctx ctx, Text actorUserID, Text action, Text targetType,
                                           Text targetID, Text details) = 0;
  virtual Res<std::vector<AuditEntry>> ListAuditLog(Ctx ctx, std::int64_t limit) = 0;
  // With the actor's e-mail.
  virtual Res<std::vector<AuditEntry>> ListAuditPage(Ctx ctx, const AuditPageRequest& page) = 0;

  // Platform connections
  virtual Res<PlatformConnection> UpsertPlatformConnection(
      Ctx ctx, Text accountID, core::Platform platform, Text platformUserID, Text accessToken,
      Text refreshToken, std::optional<core::Timestamp> expiresAt) = 0;
  virtual Res<std::vector<PlatformConnection>> ListPlatformConnectionsForAccount(
      Ctx ctx, Text accountID) = 0;
  virtual Status DeletePlatformConnection(Ctx ctx, Text accountID, core::Platform platform) = 0;
  // With its tokens opened; ErrNotFound when the account has none.
  virtual Res<PlatformConnection> GetPlatformConnection(Ctx ctx, Text accountID,
                                                        core::Platform platform) = 0;
  // Takes the connection's renewal for `hold` unless another holds it;
  // false when another does (or the connection is gone).
  virtual Res<bool> ClaimConnectionRenewal(Ctx ctx, Text connectionID,
                                           std::chrono::milliseconds hold) = 0;
  // Store renewed tokens, or mark the connection as needing a new
  // connection, only while its tokens are still those of `revision` (the
  // TokenRevision read before the platform was asked); both release the
  // renewal's claim. False when the tokens changed meanwhile (renewed by
  // another, connected again, removed): nothing was written then.
  virtual Res<bool> UpdatePlatformTokens(Ctx ctx, Text connectionID, Text revision,
                                         Text accessToken, Text refreshToken,
                                         core::Timestamp expiresAt) = 0;
  virtual Res<bool> MarkConnectionNeedsReconnect(Ctx ctx, Text connectionID, Text revision) = 0;
  // Takes up to limit connections, with their tokens opened, whose token
  // ends within its platform's margin, for `hold`; a connection another
  // instance holds is skipped.
  virtual Res<std::vector<PlatformConnection>> ClaimExpiringConnections(
      Ctx ctx, std::chrono::milliseconds instagramMargin, std::chrono::milliseconds tiktokMargin,
      std::chrono::milliseconds hold, int limit) = 0;

  // Publications. The link and its first capture are written together; a
  // submission already linked is a Conflict.
  virtual Status RecordPublication(Ctx ctx, const PublicationLink& link,
                                   const PublicationCapture& capture) = 0;
  // A later capture, and what it means for the link, together — only
  // while the post still has capturesSeen captures: false when another
  // instance recorded one since (the same change, seen twice).
  virtual Res<bool> RecordLaterCapture(Ctx ctx, const PublicationCapture& capture,
                                       bool labelRemoved, bool deleted,
                                       std::size_t capturesSeen) = 0;
  virtual Res<PublicationLink> GetPublicationLink(Ctx ctx, Text submissionID) = 0;
  // Oldest first.
  virtual Res<std::vector<PublicationCapture>> ListPublicationCaptures(Ctx ctx,
                                                                       Text submissionID) = 0;
  // Takes up to limit links that are due and still watched, and moves
  // their next look interval ahead in the same statement; a link that
  // another instance is taking at the same moment is skipped, so each due
  // link goes to exactly one caller.
  virtual Res<std::vector<PublicationLink>> ClaimDuePublications(Ctx ctx,
                                                                 std::chrono::milliseconds interval,
                                                                 int limit) = 0;

  // Submissions
  virtual Res<Submission> CreateSubmission(Ctx ctx, Text accountID, core::Platform platform,
                                           Text postType, Text caption) = 0;
  virtual Res<Submission> GetSubmission(Ctx ctx, Text submissionID) = 0;
  virtual Res<SubmissionPage> ListSubmissions(Ctx ctx, const SubmissionFilter& filter) = 0;
  virtual Res<RecheckLinks> GetRecheckLinks(Ctx ctx, Text submissionID) = 0;
  virtual Status SetSubmissionStatus(Ctx ctx, Text submissionID, core::SubmissionStatus status) = 0;
  // Writes a check's rows completely or not at all. placeImage runs once the
  // submission's ID is known and before anything is committed; it stores
  // the image file and returns its path (a failure there rolls back).
  using PlaceImage = std::function<Res<std::string>(const Submission&)>;
  virtual Res<Submission> RecordCheck(Ctx ctx, const NewCheck& check,
                                      const PlaceImage& placeImage) = 0;

  // Assets
  virtual Res<Asset> CreateAsset(Ctx ctx, Text submissionID, Text kind, core::AssetPurpose purpose,
                                 Text path, Text sha256) = 0;
  // An image asset with its RFC 3161 token and the time the token states.
  virtual Res<Asset> CreateTimestampedAsset(Ctx ctx, Text submissionID, core::AssetPurpose purpose,
                                            Text path, Text sha256, Text timestampToken,
                                            core::Timestamp timestampedAt) = 0;
  virtual Res<Asset> GetLatestAssetForSubmission(Ctx ctx, Text submissionID) = 0;
  virtual Res<std::vector<Asset>> ListAssetsForSubmission(Ctx ctx, Text submissionID) = 0;

  // Extractions
  virtual Res<Extraction> CreateExtraction(Ctx ctx, Text submissionID, Text payload,
                                           Text modelVersion, Text promptVersion) = 0;
  virtual Res<Extraction> GetLatestExtraction(Ctx ctx, Text submissionID) = 0;

  // Findings
  virtual Res<Finding> CreateFinding(Ctx ctx, Text submissionID,
                                     std::optional<std::string_view> extractionID, Text ruleID,
                                     std::int64_t ruleVersion, core::Severity severity, Text title,
                                     Text fix, const std::vector<std::string>& sources) = 0;
  virtual Res<std::vector<Finding>> ListCurrentFindings(Ctx ctx, Text submissionID) = 0;

  // Evidence packages
  virtual Res<EvidencePackage> CreateEvidencePackage(Ctx ctx, Text submissionID, Text dossierPath,
                                                     Text sha256, Text timestampToken) = 0;
  virtual Res<EvidencePackage> GetLatestEvidencePackage(Ctx ctx, Text submissionID) = 0;
  // An archive's package row and the submission's status "published", in
  // one transaction. A failure wrapping ErrOutcomeUnknown may have been
  // committed; any other failure stored nothing. Nothing is read back after
  // the commit, so success and failure are all there is to know.
  virtual Status RecordArchive(Ctx ctx, const NewPackage& package) = 0;

  // Participants
  virtual Res<Participant> CreateParticipant(Ctx ctx, Text submissionID, core::Role role, Text name,
                                             bool vorgegeben, bool freigegeben) = 0;
  virtual Res<Participant> GetParticipant(Ctx ctx, Text participantID) = 0;
  virtual Res<std::vector<Participant>> ListParticipants(Ctx ctx, Text submissionID) = 0;
  virtual Res<Participant> UpdateParticipant(Ctx ctx, Text participantID, bool vorgegeben,
                                             bool freigegeben) = 0;
  virtual Status DeleteParticipant(Ctx ctx, Text participantID) = 0;
};

}  // namespace postwach::store
