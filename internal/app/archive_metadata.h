#pragma once
// The record whose canonical JSON encoding an archive hashes and has
// time-stamped. Version 1 held the post, its facts, findings and image
// hash; version 2 adds whose record it is, who archived it, when the post
// was checked, the responsibility matrix, the rule files and the software;
// version 3 adds to the facts what the still image showed (whether the post
// is a Story, whether the image's text was read, and a label found there
// with its wording, confidence and place); version 4, written once the
// post is tied to its published counterpart, adds the publication with
// every capture of the platform's answer. The extraction's own ID and the
// time of archiving are not part of it.
#include <optional>
#include <string>
#include <vector>

#include "core/domain.h"
#include "core/time.h"
#include "rules/rule.h"

namespace postwach::app {

// The version new archives write: 4 with a publication, 3 without.
inline constexpr int kRecordVersion = 3;
inline constexpr int kRecordVersionWithPublication = 4;

struct ArchivedParticipant {
  core::Role Role{};
  std::string Name;
  bool Vorgegeben = false;
  bool Freigegeben = false;
  std::optional<core::Timestamp> FreigegebenAt;
};

// One capture of the platform's answer for the published post.
struct ArchivedCapture {
  std::string Reason;  // "zuordnung", "aenderung", "geloescht"
  core::Timestamp FetchedAt;
  std::string RequestURL;
  std::string AnswerSHA256Hex;
  core::Timestamp TimestampedAt;
  std::string Caption;
  bool CaptionEqualsChecked = false;
  bool LabelPresent = false;
  std::string LabelWording;
  bool LabelBeforeCut = false;
};

struct ArchivedPublication {
  std::string PlatformPostID;
  std::string Permalink;
  std::optional<core::Timestamp> PublishedAt;
  std::string AccountName;
  std::string PlatformAccountID;  // the connected account's ID on the platform
  std::string ConfirmedByUserID;
  core::Timestamp ConfirmedAt;
  std::vector<ArchivedCapture> Captures;  // oldest first
};

struct ArchiveMetadata {
  std::string SubmissionID;
  core::Platform Platform{};
  std::string PostType;
  std::string Caption;
  rules::Facts Facts;
  std::vector<rules::Finding> Findings;
  std::string AssetSHA256Hex;  // empty when the check had no image
  // Version 2.
  std::string AccountID;
  std::string AccountName;
  std::string ArchivedByUserID;
  std::string ArchivedByEmail;
  core::Timestamp CheckedAt;  // the submission's creation
  std::vector<ArchivedParticipant> Participants;
  std::string RulesSHA256Hex;  // rules::LoadedRules::sha256Hex
  std::string SoftwareVersion;
  // Version 4.
  std::optional<ArchivedPublication> Publication;
};

// The version the record is written in.
int recordVersion(const ArchiveMetadata& metadata);

// The canonical JSON: members in field order, named by the field names;
// Facts as platform and jurisdiction, then every derived fact under its
// English key in the order of rules::kFactFields; Sources as [] when empty.
// After AssetSHA256Hex: "RecordVersion" (3 or 4), "Account" {ID, Name},
// "ArchivedBy" {UserID, Email}, "CheckedAt" (RFC 3339, UTC, microseconds),
// "Participants" [{Role, Name, Vorgegeben, Freigegeben, FreigegebenAt (RFC
// 3339 or null)}], "RulesSHA256", "SoftwareVersion". Version 4 then adds
// "Publication" {PlatformPostID, Permalink, PublishedAt (RFC 3339 or null),
// AccountName, PlatformAccountID, ConfirmedBy, ConfirmedAt, Captures [{Reason, FetchedAt,
// RequestURL, AnswerSHA256, TimestampedAt, Caption, CaptionEqualsChecked,
// LabelPresent, LabelWording, LabelBeforeCut}]}.
std::string encodeArchiveMetadata(const ArchiveMetadata& metadata);

// "2026-12-15T18:13:00.123456Z".
std::string rfc3339(core::Timestamp t);

}  // namespace postwach::app
