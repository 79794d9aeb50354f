/*
 * Declares the PostgreSQL implementation of Operations. Open builds a pool, pings it and hands it
 * to a Store, which owns it from then on. An operation turns its arguments into text parameters,
 * sends SQL through that pool and returns typed rows or an error as a Res or Status, which the
 * caller must check before using the value. The operations share the pool and, where OAuth tokens
 * are involved, the optional cipher, which has to be set before such tokens are written or read.
 */
#pragma once
// Persistence: the PostgreSQL schema's migrations and the store object whose
// operations run every query of the service, one statement each.
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "store/operations.h"
#include "store/pg.h"
#include "store/tokencrypt.h"

namespace postwach::store {

// A missing row; recognised with core::isError, also when wrapped.
inline constexpr core::Sentinel ErrNotFound{"store: nicht gefunden", core::ErrorKind::NotFound};

// Applies every embedded up-migration that the database has not seen yet.
core::Status Migrate(const std::string& databaseURL);

// Code that holds a Store by reference, as SessionCleanup does, must be destroyed before it, since
// its thread keeps querying until it is joined.
class Store final : public Operations {
 public:
  // Takes ownership without contacting the database; Open does the ping first. The pool must not
  // be null, because Close and the queries dereference it unchecked.
  explicit Store(std::unique_ptr<store::Pool> pool) : Pool(std::move(pool)) {}
  // Closes the connections but keeps the pool object, which is freed with the Store.
  void Close() { Pool->close(); }
  // The key that protects OAuth tokens; without one, operations that would
  // write or read a token refuse.
  void SetTokenCipher(std::optional<TokenCipher> cipher) { tokenCipher_ = std::move(cipher); }

  Res<Account> CreateAccount(Ctx ctx, Text name) override;
  Res<Account> GetAccount(Ctx ctx, Text accountID) override;
  Res<std::vector<Account>> ListAccounts(Ctx ctx) override;
  Res<std::vector<AccountOverview>> ListAccountOverview(Ctx ctx,
                                                        const AccountFilter& filter) override;
  Res<std::vector<Account>> ListVerifiedKanzleien(Ctx ctx) override;
  Res<Account> SetAccountVerified(Ctx ctx, Text accountID, bool verified) override;
  Res<User> CreateAccountWithUser(Ctx ctx, Text accountName, Text email, Text passwordHash,
                                  core::Role role) override;
  Res<Account> SetAccountVerifiedAudited(Ctx ctx, Text accountID, bool verified,
                                         Text actorUserID, Text action, Text details) override;

  Res<User> CreateUser(Ctx ctx, Text accountID, Text email, Text passwordHash,
                       core::Role role) override;
  Res<User> GetUser(Ctx ctx, Text userID) override;
  Res<User> GetUserByEmail(Ctx ctx, Text email) override;
  Res<std::vector<User>> ListUsersForAccount(Ctx ctx, Text accountID) override;
  // Not part of Operations: only the operator command changes a role.
  Res<User> SetUserRole(Ctx ctx, Text userID, core::Role role);

  // Returns the row as the database stored it, including created_at, which the statement leaves to
  // the column's default.
  Res<Session> CreateSession(Ctx ctx, Text token, Text userID,
                             core::Timestamp expiresAt) override;
  Res<SessionUser> GetSessionUser(Ctx ctx, Text token) override;
  // Succeeds when no row has the token, so logging out twice is no error.
  Status DeleteSession(Ctx ctx, Text token) override;
  // Not part of Operations: the periodic clean-up deletes expired sessions
  // in batches of at most limit rows; returns how many went.
  Res<std::int64_t> DeleteExpiredSessions(Ctx ctx, std::int64_t limit);

  Res<AuditEntry> CreateAuditEntry(Ctx ctx, Text actorUserID, Text action, Text targetType,
                                   Text targetID, Text details) override;
  Res<std::vector<AuditEntry>> ListAuditLog(Ctx ctx, std::int64_t limit) override;
  Res<std::vector<AuditEntry>> ListAuditPage(Ctx ctx, const AuditPageRequest& page) override;

  Res<PlatformConnection> UpsertPlatformConnection(
      Ctx ctx, Text accountID, core::Platform platform, Text platformUserID, Text accessToken,
      Text refreshToken, std::optional<core::Timestamp> expiresAt) override;
  Res<std::vector<PlatformConnection>> ListPlatformConnectionsForAccount(Ctx ctx,
                                                                         Text accountID) override;
  Res<PlatformConnection> GetPlatformConnection(Ctx ctx, Text accountID,
                                                core::Platform platform) override;
  Status DeletePlatformConnection(Ctx ctx, Text accountID, core::Platform platform) override;
  Res<bool> ClaimConnectionRenewal(Ctx ctx, Text connectionID,
                                   std::chrono::milliseconds hold) override;
  Res<bool> UpdatePlatformTokens(Ctx ctx, Text connectionID, Text revision, Text accessToken,
                                 Text refreshToken, core::Timestamp expiresAt) override;
  Res<bool> MarkConnectionNeedsReconnect(Ctx ctx, Text connectionID, Text revision) override;
  Res<std::vector<PlatformConnection>> ClaimExpiringConnections(
      Ctx ctx, std::chrono::milliseconds instagramMargin, std::chrono::milliseconds tiktokMargin,
      std::chrono::milliseconds hold, int limit) override;

  Status RecordPublication(Ctx ctx, const PublicationLink& link,
                           const PublicationCapture& capture) override;
  Res<bool> RecordLaterCapture(Ctx ctx, const PublicationCapture& capture, bool labelRemoved,
                               bool deleted, std::size_t capturesSeen) override;
  Res<PublicationLink> GetPublicationLink(Ctx ctx, Text submissionID) override;
  Res<std::vector<PublicationCapture>> ListPublicationCaptures(Ctx ctx, Text submissionID) override;
  Res<std::vector<PublicationLink>> ClaimDuePublications(Ctx ctx,
                                                         std::chrono::milliseconds interval,
                                                         int limit) override;

  // Names no status in its INSERT, so the column's default decides it; the returned Submission
  // carries the result.
  Res<Submission> CreateSubmission(Ctx ctx, Text accountID, core::Platform platform, Text postType,
                                   Text caption) override;
  Res<Submission> GetSubmission(Ctx ctx, Text submissionID) override;
  // Runs two statements outside a shared transaction: a count, then the page, so Total can differ
  // from the rows if submissions change in between. Total ignores the AfterCreatedAt and AfterID
  // cursor and therefore stays the same from page to page. One row more than asked is fetched to
  // learn whether another page exists: with Limit 20 the query asks for 21, and if 21 arrive the
  // last is dropped and More is set. A Limit below 1 counts as 1. Findings superseded by another
  // are not counted.
  Res<SubmissionPage> ListSubmissions(Ctx ctx, const SubmissionFilter& filter) override;
  // Origin is empty when the submission was not derived from another; Rechecks holds the direct
  // derivations only, oldest first.
  Res<RecheckLinks> GetRecheckLinks(Ctx ctx, Text submissionID) override;
  // An update that touches no row is an error here, unlike in DeleteSession. Setting 'checked'
  // also takes the submission out of the Unassessed filter of ListSubmissions, even if its latest
  // extraction says 'unklar'.
  Status SetSubmissionStatus(Ctx ctx, Text submissionID, core::SubmissionStatus status) override;
  // Writes submission, extraction, image row and findings in one transaction with two round trips.
  // The first returns the new IDs that the second needs; between them placeImage is called, if the
  // check has an image, to get the path for the asset row. An error from placeImage returns before
  // the commit is sent. The transaction stays open while placeImage runs, so a slow one holds its
  // connection that long.
  Res<Submission> RecordCheck(Ctx ctx, const NewCheck& check,
                              const PlaceImage& placeImage) override;

  Res<Asset> CreateAsset(Ctx ctx, Text submissionID, Text kind, core::AssetPurpose purpose,
                         Text path, Text sha256) override;
  Res<Asset> CreateTimestampedAsset(Ctx ctx, Text submissionID, core::AssetPurpose purpose,
                                    Text path, Text sha256, Text timestampToken,
                                    core::Timestamp timestampedAt) override;
  Res<Asset> GetLatestAssetForSubmission(Ctx ctx, Text submissionID) override;
  Res<std::vector<Asset>> ListAssetsForSubmission(Ctx ctx, Text submissionID) override;

  Res<Extraction> CreateExtraction(Ctx ctx, Text submissionID, Text payload, Text modelVersion,
                                   Text promptVersion) override;
  Res<Extraction> GetLatestExtraction(Ctx ctx, Text submissionID) override;

  // RecordCheck does not go through this method; it inserts its findings itself, so a new column
  // must be added there too. extractionID may be nullopt.
  Res<Finding> CreateFinding(Ctx ctx, Text submissionID,
                             std::optional<std::string_view> extractionID, Text ruleID,
                             std::int64_t ruleVersion, core::Severity severity, Text title,
                             Text fix, const std::vector<std::string>& sources) override;
  Res<std::vector<Finding>> ListCurrentFindings(Ctx ctx, Text submissionID) override;

  Res<EvidencePackage> CreateEvidencePackage(Ctx ctx, Text submissionID, Text dossierPath,
                                             Text sha256, Text timestampToken) override;
  Res<EvidencePackage> GetLatestEvidencePackage(Ctx ctx, Text submissionID) override;
  Status RecordArchive(Ctx ctx, const NewPackage& package) override;

  Res<Participant> CreateParticipant(Ctx ctx, Text submissionID, core::Role role, Text name,
                                     bool vorgegeben, bool freigegeben) override;
  Res<Participant> GetParticipant(Ctx ctx, Text participantID) override;
  Res<std::vector<Participant>> ListParticipants(Ctx ctx, Text submissionID) override;
  Res<Participant> UpdateParticipant(Ctx ctx, Text participantID, bool vorgegeben,
                                     bool freigegeben) override;
  Status DeleteParticipant(Ctx ctx, Text participantID) override;

  // Shares its name with its type, which is why the type is written store::Pool inside the class.
  std::unique_ptr<store::Pool> Pool;

 private:
  // Decrypts the tokens of a connection read from the database.
  core::Status openTokens(PlatformConnection& connection) const;

  // Empty until SetTokenCipher provides a key, and again after it is given nullopt. The assignment
  // takes no lock, so it belongs before other threads use the store.
  std::optional<TokenCipher> tokenCipher_;
};

// Builds the connection pool and checks that the database answers. The
// service sizes the pool from its worker counts; tools and tests need few.
core::Result<std::unique_ptr<Store>> Open(const core::Context& ctx, const std::string& databaseURL,
                                          int maxConnections = 16);

}  // namespace postwach::store
