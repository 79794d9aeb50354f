#pragma once
// The evidence dossier: a PDF that records a checked post, its facts and
// findings, the parties responsible and the chain of evidence. It carries
// the hashed metadata and the time-stamp token as file attachments, so that
// anyone can verify it with standard tools.
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "rules/rule.h"

namespace postwach::dossier {

struct ParticipantRow {
  std::string Role;
  std::string Name;
  bool Vorgegeben = false;
  bool Freigegeben = false;
};

struct FindingRow {
  std::string RuleID;
  int Version = 0;
  std::string Severity;
  std::string Title;
  std::string Fix;
  std::vector<std::string> Sources;
};

struct DossierInput {
  std::string Platform;
  std::string PostType;
  std::string Caption;
  std::chrono::system_clock::time_point SubmittedAt;
  rules::Facts Facts;
  std::vector<rules::Finding> Findings;
  std::vector<ParticipantRow> Participants;
  std::string AssetSHA256;     // raw digest; empty without image
  std::string MetadataHash;    // raw digest
  std::string TimestampToken;  // DER
  std::chrono::system_clock::time_point GeneratedAt;
  std::string MetadataJSON;    // the exact bytes that were hashed, attached
};

struct DossierContent {
  std::string Title;
  std::string Platform;
  std::string PostType;
  std::string Caption;
  std::chrono::system_clock::time_point SubmittedAt;
  std::chrono::system_clock::time_point GeneratedAt;
  bool DisclosurePresent = false;
  std::string DisclosureWording;
  bool DisclosureBeforeCut = false;
  std::vector<FindingRow> Findings;
  std::vector<ParticipantRow> Participants;
  std::string AssetSHA256Hex;
  std::string MetadataSHA256Hex;
  std::chrono::system_clock::time_point TimestampedAt;
  std::string Disclaimer;
  // Attached as metadatum.json and zeitstempel.tsr.
  std::string MetadataJSON;
  std::string TimestampToken;
};

core::Status Generate(std::ostream& out, const DossierInput& input);
core::Result<DossierContent> BuildContent(const DossierInput& input);
// Writes nothing unless the attached JSON hashes to MetadataSHA256Hex and
// the attached token's imprint is that hash.
core::Status Render(std::ostream& out, const DossierContent& content);

// UTF-8 text to Windows-1252 bytes; characters without a byte become ".".
using Translator = std::function<std::string(std::string_view)>;
core::Result<Translator> unicodeTranslator();

}  // namespace postwach::dossier
