#pragma once
// The record whose canonical JSON encoding an archive hashes and has
// time-stamped. Version 1 held the post, its facts, findings and image
// hash; version 2 adds whose record it is, who archived it, when the post
// was checked, the responsibility matrix, the rule files and the software;
// version 3 adds to the facts what the still image showed (whether the post
// is a Story, whether the image's text was read, and a label found there
// with its wording, confidence and place). The extraction's own ID and the time of archiving are not part of it.
#include <optional>
#include <string>
#include <vector>

#include "core/domain.h"
#include "core/time.h"
#include "rules/rule.h"

namespace postwach::app {

// The version new archives write.
inline constexpr int kRecordVersion = 3;

struct ArchivedParticipant {
  core::Role Role{};
  std::string Name;
  bool Vorgegeben = false;
  bool Freigegeben = false;
  std::optional<core::Timestamp> FreigegebenAt;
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
};

// The canonical JSON: members in field order, named by the field names;
// Facts as platform and jurisdiction, then every derived fact under its
// English key in the order of rules::kFactFields; Sources as [] when empty.
// After AssetSHA256Hex: "RecordVersion" (3), "Account" {ID, Name},
// "ArchivedBy" {UserID, Email}, "CheckedAt" (RFC 3339, UTC, microseconds),
// "Participants" [{Role, Name, Vorgegeben, Freigegeben, FreigegebenAt (RFC
// 3339 or null)}], "RulesSHA256", "SoftwareVersion".
std::string encodeArchiveMetadata(const ArchiveMetadata& metadata);

// "2026-12-15T18:13:00.123456Z".
std::string rfc3339(core::Timestamp t);

}  // namespace postwach::app
