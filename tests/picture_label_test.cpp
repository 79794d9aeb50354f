// The label among recognised words: the caption's marker rules on the text
// of a picture, a misread letter forgiven in a label word, and the
// recogniser's confidence.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "extract/picture.h"

namespace postwach {
namespace {

using extract::PictureWord;

// Words laid out as they stand in a picture: each line of the text is a
// row 80 pixels high, words 40 pixels apart; "word@55" gives a word the
// confidence 55 (90 otherwise), and "|" sends the rest of the line into the
// far corner of the same row.
std::vector<PictureWord> layout(const std::string& text) {
  std::vector<PictureWord> words;
  std::istringstream lines(text);
  std::string line;
  // An empty line still counts as a row and moves the next one down by 100 pixels. Empty text
  // gives no line at all, so the "no text" case passes an empty vector on.
  for (int row = 0; std::getline(lines, line); ++row) {
    std::istringstream tokens(line);
    std::string token;
    int x = 40;
    while (tokens >> token) {
      if (token == "|") {
        // The jump comes on top of the usual gap: in "Sommer im Garten | Anzeige" the cursor
        // stands at 580 after "Garten", so "Anzeige" starts at x = 1180, still in the same row.
        x += 600;
        continue;
      }
      int confidence = 90;
      // The last "@" splits, and one at the start does not count: "@sonnenwerk" stays whole, while
      // "@marke@99" becomes "@marke" with confidence 99. Whatever follows a later "@" must begin
      // with a number, or std::stoi throws and the test fails.
      if (auto at = token.rfind('@'); at != std::string::npos && at > 0) {
        confidence = std::stoi(token.substr(at + 1));
        token.resize(at);
      }
      // Measured after the confidence is cut off, so "Werbung@81" is as wide as "Werbung". The
      // size counts bytes, so an umlaut in UTF-8 widens the box by two letters.
      int width = static_cast<int>(token.size()) * 30;
      words.push_back({.text = token,
                       .confidence = confidence,
                       .box = {.x = x, .y = 100 + row * 100, .width = width, .height = 60}});
      x += width + 40;
    }
  }
  return words;
}

// The expected result for one text. The wording is the label as it was read, misread letters
// included, and stays empty when nothing is found; a denial sets negated and leaves found false.
struct LabelCase {
  const char* name;
  const char* text;
  bool found;
  const char* wording;
  bool negated;
};

const LabelCase kCases[] = {
    {"large label on its own line", "WERBUNG\nSommer im Garten", true, "WERBUNG", false},
    {"label in a corner beside other text", "Sommer im Garten | Anzeige", true, "Anzeige", false},
    {"one letter misread", "VErBUNG für @sonnenwerk", true, "VErBUNG", false},
    {"one letter misread in the middle", "Anzelge\nNeue Kollektion", true, "Anzelge", false},
    {"hashtag among hashtags", "#sommer #urlaub #werbung #strand", true, "#werbung", false},
    {"label word inside a longer word", "Bewerbung\nJetzt bewerben", false, "", false},
    {"two letters wrong is another word", "Verbunq\nSommer", false, "", false},
    {"an ordinary word one letter away", "Wertung: 5 von 5", false, "", false},
    {"denied", "keine Werbung\nnur Liebe", false, "", true},
    {"qualified as unpaid", "Werbung (unbezahlt)", false, "", true},
    {"label in a sentence", "Ich mag die Werbung im Fernsehen", false, "", false},
    {"no text", "", false, "", false},
    {"label below the confidence", "Werbung@50\nSommer", false, "", false},
    {"surer label elsewhere", "Werbung@50\nSommer | Anzeige@85", true, "Anzeige", false},
    {"noise words are not read", "x@10 Werbung\nSommer", true, "Werbung", false},
    // A denial is not trusted less than a label: stacked on the line above,
    // misread in a thin letter, or read unsurely, it still denies.
    {"denial stacked above the label", "KEINE\nWERBUNG", false, "", true},
    {"unpaid stacked above the label", "UNBEZAHLTE\nWERBUNG", false, "", true},
    {"denial misread", "kelne #werbung", false, "", true},
    {"unpaid misread", "unbezahIte #Werbung", false, "", true},
    {"denial read unsurely", "keine@25 Werbung", false, "", true},
    {"short denial read unsurely", "No@60 #ad", false, "", true},
    {"another word is no denial", "Meine\nWerbung", true, "Werbung", false},
};

TEST(PictureLabel, WordsOfAPicture) {
  for (const LabelCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // With a threshold of 70, a label read at 50 is passed over and one at 85 is taken.
    const extract::PictureLabel label = extract::findPictureLabel(layout(c.text), 70);
    EXPECT_EQ(label.found, c.found);
    EXPECT_EQ(label.wording, c.wording);
    EXPECT_EQ(label.negated, c.negated);
    // Confidence and box are checked only for a label that was found; the table demands nothing of
    // them otherwise.
    if (label.found) {
      EXPECT_GE(label.confidence, 70);
      EXPECT_GT(label.box.width, 0);
      EXPECT_GT(label.box.height, 0);
    }
  }
}

TEST(PictureLabel, BoxAndConfidenceAreThoseOfTheLabelWords) {
  // The words around the label are read more surely than the label itself, so a result of 95 or 99
  // would show that a neighbour's confidence had leaked in. "Werbung" is words[1], the first word
  // of the second row.
  auto words = layout("Sommer\nWerbung@81 für@95 @marke@99");
  const extract::PictureLabel label = extract::findPictureLabel(words, 70);
  ASSERT_TRUE(label.found);
  EXPECT_EQ(label.wording, "Werbung");
  EXPECT_EQ(label.confidence, 81);
  EXPECT_EQ(label.box.x, words[1].box.x);
  EXPECT_EQ(label.box.y, words[1].box.y);
  EXPECT_EQ(label.box.width, words[1].box.width);
}

TEST(PictureLabel, FactsAndPayload) {
  auto extracted = extract::Engine().Extract(
      core::Context::background(),
      {.Platform = core::Platform::Instagram, .Jurisdiction = "DE", .Consideration = "bezahlt",
       .Caption = "Neue Story", .PostType = "story"});
  ASSERT_TRUE(extracted);
  EXPECT_TRUE(extracted->Facts.Story);
  // The caption alone leaves the picture unread; only addPictureFacts below changes that.
  EXPECT_FALSE(extracted->Facts.PictureRead);
  extract::addPictureFacts(*extracted, extract::findPictureLabel(layout("Anzeige"), 70));
  const rules::Facts& facts = extracted->Facts;
  EXPECT_TRUE(facts.PictureRead);
  EXPECT_TRUE(facts.PictureDisclosurePresent);
  EXPECT_EQ(facts.PictureDisclosureWording, "Anzeige");
  EXPECT_EQ(facts.PictureDisclosureConfidence, 90);
  // x, y, width and height as layout places a first word: 40 from the left, 100 down, 7 letters of
  // 30 pixels, 60 high.
  EXPECT_EQ(facts.PictureDisclosureRegion, "40,100,210,60");
  EXPECT_FALSE(facts.DisclosurePresent);  // the caption's own label stays apart

  // The payload is parsed after the picture facts were added, so this shows that addPictureFacts
  // updates RawJSON as well as Facts.
  auto stored = extract::ParsePayload(extracted->RawJSON, core::Platform::Instagram, "DE");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->PictureDisclosurePresent);
  EXPECT_EQ(stored->PictureDisclosureRegion, "40,100,210,60");

  // A fresh extraction, so that no fact of the label found above carries over into the denial.
  auto denied = extract::Engine().Extract(
      core::Context::background(),
      {.Platform = core::Platform::Instagram, .Jurisdiction = "DE", .Consideration = "bezahlt",
       .Caption = "Neue Story", .PostType = "story"});
  extract::addPictureFacts(*denied, extract::findPictureLabel(layout("keine Werbung"), 70));
  // The caption "Neue Story" denies nothing, so the denial comes from the picture. It lands in the
  // fact without a Picture prefix, unlike a label found there.
  EXPECT_TRUE(denied->Facts.DisclosureNegated);
  EXPECT_FALSE(denied->Facts.PictureDisclosurePresent);
}

TEST(PictureLabel, Regions) {
  struct RegionCase {
    const char* text;
    bool valid;
  };
  // Exactly four numbers are needed. An x or y of 0 is valid, but a width of 0 is not, nor is a
  // negative x or a number too large for a 32-bit int.
  for (const RegionCase& c : {RegionCase{"1,2,3,4", true}, RegionCase{"0,0,10,10", true},
                              RegionCase{"", false}, RegionCase{"1,2,3", false},
                              RegionCase{"1,2,3,4,5", false}, RegionCase{"1,2,0,4", false},
                              RegionCase{"-1,2,3,4", false}, RegionCase{"a,b,c,d", false},
                              RegionCase{"1,2,3,99999999999", false}}) {
    SCOPED_TRACE(c.text);
    auto region = extract::parseRegion(c.text);
    EXPECT_EQ(region.has_value(), c.valid);
    // A valid region must come back from regionText as the very text it was parsed from.
    if (region) {
      EXPECT_EQ(extract::regionText(*region), c.text);
    }
  }
}

}  // namespace
}  // namespace postwach
