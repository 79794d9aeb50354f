#pragma once
// The evidence dossier: a PDF that records a checked post, its still image,
// facts and findings, the parties responsible and the chain of evidence. It
// carries the hashed metadata and the time-stamp token as file attachments
// and tells its reader how to verify them with standard tools. Every page
// names the submission and the package, so loose pages can be filed.
#include <functional>
#include <optional>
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
  std::optional<std::chrono::system_clock::time_point> ApprovedAt;
};

// What the hashed record says beyond the post (version 2 and later). With
// a version of 2 or more, every printed item the record covers is marked.
struct RecordFacts {
  int Version = 0;  // 0: a record of its own (tests); nothing is marked
  std::string AccountID;
  std::string AccountName;
  std::string ArchivedByUserID;
  std::string ArchivedByEmail;
  std::string RulesSHA256Hex;
  std::string SoftwareVersion;
};

// An insights proof uploaded after publication, with its own time-stamp
// over the image's SHA-256 (none for proofs stored before they had one).
struct InsightsProof {
  std::string SHA256Hex;
  std::chrono::system_clock::time_point UploadedAt;
  std::optional<std::chrono::system_clock::time_point> TimestampedAt;
  std::string Token;  // DER; attached as insights-<n>.tsr when present
};

// One capture of the platform's answer for the published post.
struct PublicationCaptureRow {
  std::string Reason;    // as the page says it: "Zuordnung", "Änderung", "gelöscht"
  bool Deleted = false;  // the platform no longer had the post
  std::chrono::system_clock::time_point FetchedAt;
  std::chrono::system_clock::time_point TimestampedAt;
  std::string RequestURL;  // without the token
  std::string AnswerSHA256Hex;
  std::string Caption;
  bool CaptionEqualsChecked = false;
  std::string CaptionDifference;  // empty when equal
  bool LabelPresent = false;
  std::string LabelWording;
  bool LabelBeforeCut = false;
  // Attached as plattform-antwort-<n>.json and .tsr.
  std::string Answer;
  std::string Token;
};

// The post as the platform published it (record version 4).
struct PublicationSection {
  std::string Permalink;
  std::string PlatformPostID;
  std::string AccountName;
  std::optional<std::chrono::system_clock::time_point> PublishedAt;
  std::vector<PublicationCaptureRow> Captures;  // oldest first; never empty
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
  std::vector<InsightsProof> Insights;  // oldest first
  std::string AssetSHA256;     // raw digest; empty without image
  std::string MetadataHash;    // raw digest
  std::string TimestampToken;  // DER
  std::chrono::system_clock::time_point GeneratedAt;
  std::string MetadataJSON;    // the exact bytes that were hashed, attached
  std::string SubmissionID;    // printed on every page
  // The checked image as read from its file, when AssetSHA256 is set;
  // ImageReadError says why ImageBytes is empty when it could not be read.
  std::string ImageBytes;
  std::string ImageReadError;
  // The part of the image around the label recognised in it (PNG), when
  // one was; shown under the image, not part of what is hashed.
  std::string LabelCrop;
  // The token was checked against the operator's trust anchors at archive.
  bool TokenCheckedAgainstAnchors = false;
  RecordFacts Record;
  // Whether the finished file will carry the service's electronic seal,
  // and the seal certificate's subject ("O=…, CN=…").
  bool Sealed = false;
  std::string SealSubject;
  std::optional<PublicationSection> Publication;
};

// The time-stamping authority and token as the token itself states them.
struct TimestampDetails {
  std::string Subject;  // the TSA certificate's subject; empty without one
  std::string Issuer;   // who issued that certificate
  std::string TSAName;  // the name the token gives itself, if any
  std::string SerialHex;
  std::string Policy;
  std::string HashAlgorithm;  // "SHA-256"
  bool DevelopmentAuthority = false;
};

// The still image of the check, when there was one.
struct StillImage {
  bool Present = false;
  std::string SHA256Hex;  // of the checked image, as stored
  std::string Bytes;      // what is embedded; empty when Problem is set
  std::string Problem;    // why it is not embedded
  // Bytes are also attached under this name ("standbild.png"), exactly as
  // uploaded, so that the printed hash can be recomputed from the dossier.
  std::string AttachmentName;
  std::string LabelCrop;  // DossierInput::LabelCrop, when Bytes are shown
};

struct DossierContent {
  std::string Title;
  std::string Platform;
  std::string PostType;
  std::string Caption;
  std::chrono::system_clock::time_point SubmittedAt;
  std::chrono::system_clock::time_point GeneratedAt;
  rules::Facts Facts;  // listed as rules::kFactFields labels them
  std::vector<FindingRow> Findings;
  std::vector<ParticipantRow> Participants;
  std::vector<InsightsProof> Insights;
  std::string AssetSHA256Hex;
  std::string MetadataSHA256Hex;
  std::chrono::system_clock::time_point TimestampedAt;
  std::string Disclaimer;
  // Set when the check made no assessment ("unklar"): printed first, before
  // anything else, so that no reader takes the empty findings for "no risk".
  std::string NotAssessed;
  // Attached as metadatum.json and zeitstempel.tsr.
  std::string MetadataJSON;
  std::string TimestampToken;
  std::string SubmissionID;
  TimestampDetails Timestamp;
  StillImage Image;
  bool TokenCheckedAgainstAnchors = false;
  RecordFacts Record;
  // The file is sealed after rendering (DossierInput::Sealed).
  bool Sealed = false;
  std::string SealSubject;
  std::optional<PublicationSection> Publication;
};

core::Status Generate(std::ostream& out, const DossierInput& input);
core::Result<DossierContent> BuildContent(const DossierInput& input);
// Writes nothing unless the attached JSON hashes to MetadataSHA256Hex and
// the attached token's imprint is that hash.
core::Status Render(std::ostream& out, const DossierContent& content);

// Text as the dossier prints it in one font: brought to NFC first (a +
// U+0308 prints as ä); a character the font has no glyph for, a control
// character and an invalid byte (read as U+FFFD) print as the marker
// "⟨U+1F389⟩" instead and are listed in Marks, so that every page can
// explain the markers it shows. A tab prints as a space; line breaks are
// kept for the caller.
struct Mark {
  std::size_t Offset = 0, Length = 0;  // of the marker in Text
  char32_t Rune = 0;
};
struct PrintableText {
  std::string Text;  // UTF-8
  std::vector<Mark> Marks;
};
PrintableText printable(std::string_view text, const std::function<bool(char32_t)>& hasGlyph);
std::string markerFor(char32_t rune);      // "⟨U+1F389⟩"
std::string characterName(char32_t rune);  // "PARTY POPPER", "<control-0001>"

// The TrueType files the dossier is printed with, embedded in every PDF:
// DejaVu Sans and DejaVu Sans Mono from Debian's fonts-dejavu-core.
struct FontFiles {
  std::string Regular, Bold, Oblique, Mono;
};
inline constexpr const char* kFontDirectory = "/usr/share/fonts/truetype/dejavu";
// The four files in `directory`; fails naming the first that is missing.
core::Result<FontFiles> locateFonts(const std::string& directory);
// locateFonts(kFontDirectory), looked up once per process.
const core::Result<FontFiles>& systemFonts();
// Render with the given fonts; Render itself uses systemFonts().
core::Status Render(std::ostream& out, const DossierContent& content, const FontFiles& fonts);

}  // namespace postwach::dossier
