#pragma once
// The record whose canonical JSON encoding an archive hashes and has
// time-stamped. Participants, the extraction's own ID and the time of
// archiving are deliberately not part of it.
#include <string>
#include <vector>

#include "core/domain.h"
#include "rules/rule.h"

namespace postwach::app {

struct ArchiveMetadata {
  std::string SubmissionID;
  core::Platform Platform{};
  std::string PostType;
  std::string Caption;
  rules::Facts Facts;
  std::vector<rules::Finding> Findings;
  std::string AssetSHA256Hex;  // empty when the check had no image
};

// The canonical JSON: members in field order, named by the field names;
// Facts as platform and jurisdiction, then every derived fact under its
// English key in the order of rules::kFactFields; Sources as [] when empty.
std::string encodeArchiveMetadata(const ArchiveMetadata& metadata);

}  // namespace postwach::app
