#pragma once
// The records the store's operations return, fields in column order.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "core/domain.h"
#include "core/time.h"

namespace postwach::store {

struct Account {
  std::string ID;
  std::string Name;
  bool Verified = false;
  core::Timestamp CreatedAt;
};

struct User {
  std::string ID;
  std::string AccountID;
  std::string Email;
  std::string PasswordHash;
  core::Role Role{};
  core::Timestamp CreatedAt;
};

struct Session {
  std::string Token;
  std::string UserID;
  core::Timestamp ExpiresAt;
  core::Timestamp CreatedAt;
};

// A session's user, read with the session in one statement.
struct SessionUser {
  User user;
  core::Timestamp ExpiresAt;
};

struct AuditEntry {
  std::string ID;
  std::string ActorUserID;
  std::string Action;
  std::string TargetType;
  std::string TargetID;
  std::string Details;
  core::Timestamp CreatedAt;
  std::string ActorEmail;  // listing only; empty when the user is gone
};

// A page of the audit log, newest first: entries older than the last one
// of the page before (none for the first page).
struct AuditPageRequest {
  std::int64_t Limit = 200;
  std::optional<core::Timestamp> BeforeCreatedAt;
  std::string_view BeforeID;
};

// Which accounts the operators' list shows.
struct AccountFilter {
  std::optional<core::Role> Role;  // accounts with at least one user of it
  std::optional<bool> Verified;
};

struct AccountOverview {
  Account account;
  std::vector<core::Role> Roles;  // of its users, each once, in role order
};

struct PlatformConnection {
  std::string ID;
  std::string AccountID;
  core::Platform Platform{};
  std::string PlatformUserID;
  std::string AccessToken;
  std::string RefreshToken;
  std::optional<core::Timestamp> ExpiresAt;
  core::Timestamp ConnectedAt;
  // Listing only: the stored tokens could not be opened (the key changed or
  // the value is damaged); both token fields are empty then.
  bool TokensUnreadable = false;
  // A renewal of the token failed: nothing is read with it until the user
  // connects again.
  bool NeedsReconnect = false;
  // The access token as stored, sealed. Every write of tokens seals anew
  // with a fresh nonce, so a write that names the revision it read applies
  // only if no other write came in between.
  std::string TokenRevision;
};

struct Submission {
  std::string ID;
  std::string AccountID;
  core::Platform Platform{};
  std::string PostType;
  std::string Caption;
  core::SubmissionStatus Status{};
  core::Timestamp CreatedAt;
  core::Timestamp UpdatedAt;
};

struct SubmissionSummary {
  std::string ID;
  std::string AccountID;
  core::Platform Platform{};
  std::string PostType;
  std::string Caption;
  core::SubmissionStatus Status{};
  core::Timestamp CreatedAt;
  core::Timestamp UpdatedAt;
  std::int64_t FindingCount = 0;
  std::optional<core::Severity> HighestSeverity;  // none without current findings
  // The check made no assessment (the consideration was "unklar").
  bool Unassessed = false;
  // The watch saw the label removed or moved below the cut after publication.
  bool LabelRemoved = false;
};

// Which of an account's submissions a list page shows, newest first.
struct SubmissionFilter {
  std::string_view AccountID;
  std::optional<core::SubmissionStatus> Status;
  // Only checks that made no assessment: drafts, and drafts archived as
  // they were (the list's "Nicht bewertet").
  bool Unassessed = false;
  std::optional<core::Platform> Platform;
  std::string_view Search;  // part of the caption, any case; empty: all
  // The last entry of the page before (its creation and ID); none for the
  // first page.
  std::optional<core::Timestamp> AfterCreatedAt;
  std::string_view AfterID;
  int Limit = 50;
};

struct SubmissionPage {
  std::vector<SubmissionSummary> Items;
  std::int64_t Total = 0;  // entries that match the filter, on all pages
  bool More = false;       // a further page follows
};

struct Asset {
  std::string ID;
  std::string SubmissionID;
  std::string Kind;
  core::AssetPurpose Purpose{};
  std::string Path;
  std::string SHA256;
  core::Timestamp CreatedAt;
  // Insights proofs: the RFC 3161 token over the image's SHA-256 (DER) and
  // the time it states; empty for assets stored without one.
  std::string TimestampToken;
  std::optional<core::Timestamp> TimestampedAt;
};

struct Extraction {
  std::string ID;
  std::string SubmissionID;
  std::string Payload;  // the JSON text as the database renders it
  std::string ModelVersion;
  std::string PromptVersion;
  core::Timestamp CreatedAt;
};

struct Finding {
  std::string ID;
  std::string SubmissionID;
  std::optional<std::string> ExtractionID;
  std::string RuleID;
  std::int64_t RuleVersion = 0;
  core::Severity Severity{};
  std::string Title;
  std::string Fix;
  std::vector<std::string> Sources;
  core::Timestamp CreatedAt;
};

struct EvidencePackage {
  std::string ID;
  std::string SubmissionID;
  std::string DossierPath;
  std::string SHA256;
  std::string TimestampToken;  // DER bytes
  // Of the dossier file as written (hex); empty for packages archived
  // before it was kept.
  std::string DossierSHA256;
  core::Timestamp CreatedAt;
  // The version of the hashed record; 1 for packages archived before
  // versions were kept.
  int RecordVersion = 1;
};

// An archive's package as it is stored.
struct NewPackage {
  std::string_view SubmissionID;
  std::string_view DossierPath;
  std::string_view SHA256;          // of the hashed record, hex
  std::string_view TimestampToken;  // DER
  std::string_view DossierSHA256;   // of the dossier file as written, hex
  int RecordVersion = 1;
};

// A submission tied to its published post, and the watch's state.
struct PublicationLink {
  std::string SubmissionID;
  std::string AccountID;
  core::Platform Platform{};
  std::string PlatformPostID;
  bool Story = false;
  std::optional<core::Timestamp> PublishedAt;
  std::string ConfirmedBy;  // user ID
  core::Timestamp ConfirmedAt;
  core::Timestamp WatchUntil;
  core::Timestamp NextCheckAt;
  std::optional<core::Timestamp> LabelRemovedAt;
  std::optional<core::Timestamp> DeletedAt;
  // The platform account (its ID there) whose connection confirmed it.
  std::string PlatformUserID;
};

// Why a capture was taken.
inline constexpr std::string_view kCaptureConfirmed = "zuordnung";
inline constexpr std::string_view kCaptureChanged = "aenderung";
inline constexpr std::string_view kCaptureDeleted = "geloescht";

// What the platform answered for a post at one moment, exactly as it
// arrived, and what the extractor read in its caption.
struct PublicationCapture {
  std::string ID;
  std::string SubmissionID;
  std::string Reason;  // kCapture*
  std::string PlatformPostID;
  std::string RequestURL;  // without the token
  core::Timestamp FetchedAt;
  std::string Answer;          // the bytes as received
  std::string AnswerSHA256;    // hex
  std::string TimestampToken;  // DER, over the answer's SHA-256
  core::Timestamp TimestampedAt;
  std::string Caption;
  std::string Permalink;
  std::optional<core::Timestamp> PublishedAt;
  std::string AccountName;
  bool DisclosurePresent = false;
  std::string DisclosureWording;
  bool DisclosureBeforeCut = false;
  core::Timestamp CreatedAt;
};

struct Participant {
  std::string ID;
  std::string SubmissionID;
  core::Role Role{};
  std::string Name;
  bool Vorgegeben = false;
  bool Freigegeben = false;
  std::optional<core::Timestamp> ApprovedAt;
  core::Timestamp CreatedAt;
};

// The rows of one check, written in one transaction: the submission with
// its final status, the extraction, the still image's asset row and the
// findings, in rule-set order.
struct NewFinding {
  std::string_view RuleID;
  std::int64_t RuleVersion = 0;
  core::Severity Severity{};
  std::string_view Title;
  std::string_view Fix;
  std::span<const std::string> Sources;
};

struct NewImage {
  std::string_view Kind;
  core::AssetPurpose Purpose{};
  std::string_view Sha256;
};

struct NewCheck {
  std::string_view AccountID;
  core::Platform Platform{};
  std::string_view PostType;
  std::string_view Caption;
  core::SubmissionStatus Status{};
  std::string_view Payload;
  std::string_view ModelVersion;
  std::string_view PromptVersion;
  std::optional<NewImage> Image;
  std::vector<NewFinding> Findings;
  // The unassessed draft this check was made again from; empty for none.
  std::string_view DerivedFrom;
};

// A check made again from a draft and the draft, in both directions.
struct RecheckLinks {
  std::string Origin;                 // the draft this one came from; empty for none
  std::vector<std::string> Rechecks;  // checks made again from this one, oldest first
};

}  // namespace postwach::store
