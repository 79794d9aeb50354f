#pragma once
// The service's fixed vocabularies: who a user is, where a submission
// stands, how grave a finding is, what a creator got for a post, where the
// post appears and why an image was kept. Inside the program they are
// enumerations; they become words only where they leave it (database
// columns and parameters, stored JSON, rule files, forms and pages), and
// each word is written once, in the tables below.
#include <cstddef>
#include <optional>
#include <string_view>

namespace postwach::core {

enum class Role { Creator, Agentur, Marke, Kanzlei, Admin };

// Archived is never set by the service, but the database allows it.
enum class SubmissionStatus { Draft, Checked, Published, Archived };

enum class Severity { Hoch, Mittel, Niedrig };

// What the creator received for the post, as the submitter states it;
// Unklar leaves the check without an assessment.
enum class Consideration { Keine, Unklar, Bezahlt, Sachbezug };

// A submission may name any of them; only Instagram and TikTok can be
// connected.
enum class Platform { Instagram, TikTok, YouTube, LinkedIn };

enum class AssetPurpose { Initial, Insights };

template <class E>
struct Word {
  E value;
  std::string_view text;
};

inline constexpr Word<Role> kRoles[] = {{Role::Creator, "creator"},
                                        {Role::Agentur, "agentur"},
                                        {Role::Marke, "marke"},
                                        {Role::Kanzlei, "kanzlei"},
                                        {Role::Admin, "admin"}};

inline constexpr Word<SubmissionStatus> kSubmissionStatuses[] = {
    {SubmissionStatus::Draft, "draft"},
    {SubmissionStatus::Checked, "checked"},
    {SubmissionStatus::Published, "published"},
    {SubmissionStatus::Archived, "archived"}};

inline constexpr Word<Severity> kSeverities[] = {
    {Severity::Hoch, "hoch"}, {Severity::Mittel, "mittel"}, {Severity::Niedrig, "niedrig"}};

inline constexpr Word<Consideration> kConsiderations[] = {{Consideration::Keine, "keine"},
                                                          {Consideration::Unklar, "unklar"},
                                                          {Consideration::Bezahlt, "bezahlt"},
                                                          {Consideration::Sachbezug, "sachbezug"}};

inline constexpr Word<Platform> kPlatforms[] = {{Platform::Instagram, "instagram"},
                                                {Platform::TikTok, "tiktok"},
                                                {Platform::YouTube, "youtube"},
                                                {Platform::LinkedIn, "linkedin"}};

inline constexpr Word<AssetPurpose> kAssetPurposes[] = {{AssetPurpose::Initial, "initial"},
                                                        {AssetPurpose::Insights, "insights"}};

namespace detail {

// A value outside its enumeration (only a cast makes one) has no word.
template <class E, std::size_t N>
constexpr std::string_view textIn(const Word<E> (&table)[N], E value) {
  for (const Word<E>& word : table) {
    if (word.value == value) return word.text;
  }
  return {};
}

// Exact, case-sensitive match: " bezahlt" and "Bezahlt" are no words.
template <class E, std::size_t N>
constexpr std::optional<E> valueIn(const Word<E> (&table)[N], std::string_view text) {
  for (const Word<E>& word : table) {
    if (word.text == text) return word.value;
  }
  return std::nullopt;
}

}  // namespace detail

constexpr std::string_view toText(Role v) { return detail::textIn(kRoles, v); }
constexpr std::string_view toText(SubmissionStatus v) {
  return detail::textIn(kSubmissionStatuses, v);
}
constexpr std::string_view toText(Severity v) { return detail::textIn(kSeverities, v); }
constexpr std::string_view toText(Consideration v) { return detail::textIn(kConsiderations, v); }
constexpr std::string_view toText(Platform v) { return detail::textIn(kPlatforms, v); }
constexpr std::string_view toText(AssetPurpose v) { return detail::textIn(kAssetPurposes, v); }

constexpr std::optional<Role> parseRole(std::string_view t) { return detail::valueIn(kRoles, t); }
constexpr std::optional<SubmissionStatus> parseSubmissionStatus(std::string_view t) {
  return detail::valueIn(kSubmissionStatuses, t);
}
constexpr std::optional<Severity> parseSeverity(std::string_view t) {
  return detail::valueIn(kSeverities, t);
}
constexpr std::optional<Consideration> parseConsideration(std::string_view t) {
  return detail::valueIn(kConsiderations, t);
}
constexpr std::optional<Platform> parsePlatform(std::string_view t) {
  return detail::valueIn(kPlatforms, t);
}
constexpr std::optional<AssetPurpose> parseAssetPurpose(std::string_view t) {
  return detail::valueIn(kAssetPurposes, t);
}

}  // namespace postwach::core
