// The words of the domain's vocabularies: each value has exactly its word
// in the database, the stored JSON, the rule files and the pages, reads
// back from it, and nothing else reads as a value.
#include "core/domain.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postwach {
namespace {

using namespace core;

// One row per value: its word, and whether the word reads back to it.
struct Case {
  std::string_view word;
  std::string_view written;  // toText of the value
  bool readsBack;            // parse(word) gives the value again
};

template <class E>
Case row(E value, std::string_view word, std::optional<E> (*parse)(std::string_view)) {
  return {.word = word, .written = toText(value), .readsBack = parse(word) == value};
}

TEST(DomainWords, EveryValueHasItsWordAndReadsBack) {
  const std::vector<Case> cases = {
      row(Role::Creator, "creator", parseRole),
      row(Role::Agentur, "agentur", parseRole),
      row(Role::Marke, "marke", parseRole),
      row(Role::Kanzlei, "kanzlei", parseRole),
      row(Role::Admin, "admin", parseRole),
      row(SubmissionStatus::Draft, "draft", parseSubmissionStatus),
      row(SubmissionStatus::Checked, "checked", parseSubmissionStatus),
      row(SubmissionStatus::Published, "published", parseSubmissionStatus),
      row(SubmissionStatus::Archived, "archived", parseSubmissionStatus),
      row(Severity::Hoch, "hoch", parseSeverity),
      row(Severity::Mittel, "mittel", parseSeverity),
      row(Severity::Niedrig, "niedrig", parseSeverity),
      row(Consideration::Keine, "keine", parseConsideration),
      row(Consideration::Unklar, "unklar", parseConsideration),
      row(Consideration::Bezahlt, "bezahlt", parseConsideration),
      row(Consideration::Sachbezug, "sachbezug", parseConsideration),
      row(Platform::Instagram, "instagram", parsePlatform),
      row(Platform::TikTok, "tiktok", parsePlatform),
      row(Platform::YouTube, "youtube", parsePlatform),
      row(Platform::LinkedIn, "linkedin", parsePlatform),
      row(AssetPurpose::Initial, "initial", parseAssetPurpose),
      row(AssetPurpose::Insights, "insights", parseAssetPurpose),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word));
    EXPECT_EQ(c.written, c.word);
    EXPECT_TRUE(c.readsBack);
  }
}

// A stray row would make one more word read as a value.
TEST(DomainWords, EachTableHasOneRowPerValue) {
  EXPECT_EQ(std::size(kRoles), 5u);
  EXPECT_EQ(std::size(kSubmissionStatuses), 4u);
  EXPECT_EQ(std::size(kSeverities), 3u);
  EXPECT_EQ(std::size(kConsiderations), 4u);
  EXPECT_EQ(std::size(kPlatforms), 4u);
  EXPECT_EQ(std::size(kAssetPurposes), 2u);
}

// Near misses included: matching is exact, as in the database.
TEST(DomainWords, UnknownWordsAreRefused) {
  using namespace std::string_view_literals;
  for (std::string_view word : {""sv, "Admin"sv, "admin "sv, " creator"sv, "chef"sv, "agency"sv,
                                "kanzlei\n"sv, "marke\0"sv}) {
    EXPECT_FALSE(parseRole(word)) << word;
  }
  for (std::string_view word : {""sv, "Draft"sv, "geloescht"sv, "checked."sv, "publish"sv}) {
    EXPECT_FALSE(parseSubmissionStatus(word)) << word;
  }
  for (std::string_view word : {""sv, "HOCH"sv, "kritisch"sv, "niedrig "sv}) {
    EXPECT_FALSE(parseSeverity(word)) << word;
  }
  for (std::string_view word : {""sv, "Bezahlt"sv, " bezahlt"sv, "kein"sv, "sachbezug\t"sv}) {
    EXPECT_FALSE(parseConsideration(word)) << word;
  }
  for (std::string_view word : {""sv, "facebook"sv, "Instagram"sv, "tik tok"sv, "x%20y"sv}) {
    EXPECT_FALSE(parsePlatform(word)) << word;
  }
  for (std::string_view word : {""sv, "Initial"sv, "insight"sv, "image"sv}) {
    EXPECT_FALSE(parseAssetPurpose(word)) << word;
  }
}

TEST(DomainWords, AValueOutsideItsEnumerationHasNoWord) {
  EXPECT_EQ(toText(static_cast<Platform>(99)), "");
  EXPECT_EQ(toText(static_cast<SubmissionStatus>(-1)), "");
}

}  // namespace
}  // namespace postwach
