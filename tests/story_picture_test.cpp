// Story pictures drawn at test time and read by the real recogniser: what
// it finds, the facts and findings that follow, and its limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "extract/engine.h"
#include "extract/picture.h"
#include "ocr/prepare.h"
#include "ocr/recognizer.h"
#include "rules/loader.h"
#include "support/images.h"
#include "support/story_pictures.h"

namespace postwach {
namespace {

using testing::Backdrop;
using testing::StoryPicture;

// Works byte by byte on its own copy. The unsigned char parameter matters because std::tolower is
// undefined for negative values, which the bytes of "ü" in UTF-8 would be where char is signed.
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Width and height from a PNG's header.
std::pair<unsigned, unsigned> pngSize(const std::string& png) {
  // Reads four bytes, most significant first, as PNG stores its integers. Going through unsigned
  // char keeps a byte above 127 from being sign-extended over the others, and at() throws if the
  // data is too short.
  auto at = [&](std::size_t i) {
    return (static_cast<unsigned>(static_cast<unsigned char>(png.at(i))) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(png.at(i + 1))) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(png.at(i + 2))) << 8) |
           static_cast<unsigned>(static_cast<unsigned char>(png.at(i + 3)));
  };
  // The 8-byte signature and the length and type of the first chunk, 4 bytes each, come before the
  // width, so it starts at 16 and the height at 20.
  return {at(16), at(20)};
}

// The name is also the key under which the fixture stores the picture's label, so it must be
// unique. A denial counts as not found: negated is then true, found false and the wording empty.
struct PictureCase {
  const char* name;
  StoryPicture picture;
  bool found;
  const char* wording;  // lower case
  bool negated;
};

// Each text is given with its size, then x and y of where it is drawn. Tests look pictures up by
// these names, so renaming one here makes labels_.at() throw there. "Bewerbung" is included
// because it contains "werbung" without being a label.
const PictureCase kPictures[] = {
    {"Werbung large at the top",
     {Backdrop::Photo, {{"WERBUNG", 130, 240, 140}, {"Sommer im Garten", 64, 200, 1500}}},
     true, "werbung", false},
    {"Anzeige small in a corner",
     {Backdrop::Photo, {{"Anzeige", 54, 820, 60}, {"Neue Kollektion", 72, 200, 900}}},
     true, "anzeige", false},
    {"#werbung among other hashtags",
     {Backdrop::Colour, {{"#sommer #urlaub #werbung #strand", 50, 60, 1640}}},
     true, "#werbung", false},
    {"keine Werbung",
     {Backdrop::Photo, {{"keine Werbung", 80, 220, 900}}},
     false, "", true},
    {"KEINE stacked over WERBUNG",
     {Backdrop::Photo, {{"KEINE", 90, 240, 300}, {"WERBUNG", 90, 240, 450}}},
     false, "", true},
    {"no text", {Backdrop::Photo, {}}, false, "", false},
    {"Bewerbung",
     {Backdrop::Colour, {{"Bewerbung", 100, 250, 700}, {"Jetzt bewerben!", 60, 260, 900}}},
     false, "", false},
    {"dark text on a light picture",
     {Backdrop::Light, {{"Anzeige", 70, 60, 80}, {"Unser Frühstück", 60, 60, 1200}}},
     true, "anzeige", false},
    {"Werbung für an account",
     {Backdrop::Photo, {{"Werbung für @sonnenwerk", 64, 120, 300}}},
     true, "werbung", false},
};

// Reads each picture once for the whole suite. The tests only look at the shared results, so they
// can run in any order.
class StoryPictures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The rules come from the source tree, so a change to a rule file there can change the
    // findings expected below.
    auto ruleSet = rules::Load(rules::OsDirView(POSTWACH_SOURCE_DIR "/rules"));
    ASSERT_TRUE(ruleSet) << ruleSet.error().message();
    ruleSet_ = std::move(*ruleSet);
    for (const PictureCase& c : kPictures) {
      auto words = ocr::readOnce(testing::drawStoryPng(c.picture));
      // A failure leaves the function here, so the pictures after it get no entry in labels_.
      ASSERT_TRUE(words) << c.name << ": " << words.error().message();
      labels_[c.name] = extract::findPictureLabel(*words, extract::kDefaultMinLabelConfidence);
    }
  }

  // The findings of a check of the given post with its picture's label.
  static std::vector<std::string> findings(const char* picture, const std::string& postType,
                                           const std::string& caption) {
    // The post is fixed as paid, on Instagram and in Germany; only picture, post type and caption
    // vary between calls. The picture is not passed in here. Its facts are added to the result
    // afterwards, which must happen before the rules are evaluated.
    auto extracted = extract::Engine().Extract(
        core::Context::background(),
        {.Platform = core::Platform::Instagram, .Jurisdiction = "DE", .Consideration = "bezahlt",
         .Caption = caption, .PostType = postType});
    EXPECT_TRUE(extracted);
    extract::addPictureFacts(*extracted, labels_.at(picture));
    std::vector<std::string> out;
    for (const rules::Finding& f : rules::Evaluate(ruleSet_, extracted->Facts).findings) {
      // Gives entries such as "plattform-kennzeichnung/niedrig". Callers compare whole vectors, so
      // the order of the findings and any extra one matter too.
      out.push_back(f.RuleID + "/" + std::string(core::toText(f.Severity)));
    }
    return out;
  }

  static inline std::vector<rules::Rule> ruleSet_;
  static inline std::map<std::string, extract::PictureLabel> labels_;
};

TEST_F(StoryPictures, LabelsFoundInDrawnPictures) {
  for (const PictureCase& c : kPictures) {
    SCOPED_TRACE(c.name);
    const extract::PictureLabel& label = labels_.at(c.name);
    EXPECT_EQ(label.found, c.found);
    // The label keeps the case it was read in, so "WERBUNG" has to be lowered before it matches
    // "werbung".
    EXPECT_EQ(lower(label.wording), c.wording);
    EXPECT_EQ(label.negated, c.negated);
    if (label.found) {
      EXPECT_GE(label.confidence, extract::kDefaultMinLabelConfidence);
    }
  }
}

TEST_F(StoryPictures, TheLabelsBoxIsWhereItWasDrawn) {
  const extract::PictureLabel& top = labels_.at("Werbung large at the top");
  ASSERT_TRUE(top.found);
  // Accepts y from 120 to 200 for a text drawn at 140.
  EXPECT_NEAR(top.box.y, 140 + 20, 40);  // the em box starts above the capitals
  EXPECT_NEAR(top.box.x, 240, 30);
  const extract::PictureLabel& corner = labels_.at("Anzeige small in a corner");
  ASSERT_TRUE(corner.found);
  EXPECT_GT(corner.box.x, 800);
  EXPECT_LT(corner.box.y, 140);
}

TEST_F(StoryPictures, FindingsOfStoriesAndFeedPosts) {
  using Findings = std::vector<std::string>;
  // Labelled in its picture only: the platform's own label is all that is
  // left to remind of.
  EXPECT_EQ(findings("Werbung large at the top", "story", "Neue Story"),
            Findings{"plattform-kennzeichnung/niedrig"});
  // Unlabelled, with or without "Werbung" in the form.
  EXPECT_EQ(findings("no text", "story", "Neue Story"),
            (Findings{"bezahlt-ohne-kennzeichnung/hoch", "plattform-kennzeichnung/niedrig"}));
  // Only the caption differs from the check before. Its label replaces the finding for a missing
  // label with the one for a story whose picture lacks it.
  EXPECT_EQ(findings("no text", "story", "Werbung"),
            (Findings{"story-ohne-kennzeichnung-im-bild/hoch", "plattform-kennzeichnung/niedrig"}));
  // A denial in the picture is a denial.
  EXPECT_EQ(findings("keine Werbung", "story", "Neue Story"),
            (Findings{"bezahlt-ohne-kennzeichnung/hoch", "kennzeichnung-verneint/hoch",
                      "plattform-kennzeichnung/niedrig"}));
  // A label buried among hashtags in the picture is as weak as one in the
  // caption's hashtags, unless the caption shows a label before "… mehr".
  EXPECT_EQ(findings("#werbung among other hashtags", "story", "Neue Story"),
            (Findings{"kennzeichnung-im-bild-in-hashtags/mittel", "plattform-kennzeichnung/niedrig"}));
  EXPECT_EQ(findings("#werbung among other hashtags", "story", "Werbung | Neue Story"),
            (Findings{"plattform-kennzeichnung/niedrig"}));
  // A feed post labelled in the picture only: labelled, with a hint.
  EXPECT_EQ(findings("Anzeige small in a corner", "feed", "Neue Kollektion ab heute"),
            (Findings{"kennzeichnung-nur-im-bild/niedrig", "plattform-kennzeichnung/niedrig"}));
  EXPECT_EQ(findings("Anzeige small in a corner", "feed", "Anzeige | Neue Kollektion"),
            Findings{"plattform-kennzeichnung/niedrig"});
}

TEST(StoryPictureLimits, RefusedBeforeDecoding) {
  struct Refusal {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Messages are compared exactly, so each case shows which check refused it. 40 bytes hold the
  // PNG signature and the whole header chunk (8 + 25 = 33), so the format is still recognised. The
  // last case is one byte over the limit and no image either, which shows that the size is checked
  // before the format.
  const Refusal refusals[] = {
      {"not an image", "kein Bild, nur Text", "Bildformat nicht lesbar"},
      {"truncated PNG", testing::makePng({}).substr(0, 40), "Bild nicht lesbar"},
      {"too many pixels", testing::makePng({.width = 4000, .height = 2500}),
       "Bild mit 4000 × 2500 Bildpunkten ist zu groß"},
      {"too many bytes", std::string(ocr::kMaxPictureBytes + 1, 'x'), "Bild ist zu groß"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto decoded = ocr::decodePicture(r.bytes, ocr::kMaxPictureBytes);
    // Stops at the first picture accepted, since there would be no error to read a message from.
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), r.message);
  }
}

TEST(StoryPictureLimits, TheRecogniserGivesUpAtItsTimeLimit) {
  ocr::Recognizer recognizer(1);
  ASSERT_TRUE(recognizer.ready());
  const std::string picture = testing::drawStoryPng(
      {Backdrop::Photo, {{"WERBUNG", 130, 240, 140}, {"Sommer im Garten", 64, 200, 1500}}});
  // The clock starts after the picture is drawn, so only the reading is timed.
  const auto started = std::chrono::steady_clock::now();
  auto late = recognizer.Read(core::Context::background(), picture, std::chrono::milliseconds(50));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), core::ErrorKind::Deadline);
  EXPECT_EQ(late.error().message(), "Texterkennung nach 50 ms abgebrochen");
  // Ten times the limit leaves room for a slow machine, yet fails if Read waits much longer before
  // giving up.
  EXPECT_LT(waited, std::chrono::milliseconds(500));
  // The thread is free again at once: a reading with time enough succeeds.
  auto inTime = recognizer.Read(core::Context::background(), picture, std::chrono::seconds(30));
  ASSERT_TRUE(inTime) << inTime.error().message();
  EXPECT_TRUE(extract::findPictureLabel(*inTime, extract::kDefaultMinLabelConfidence).found);
}

TEST(StoryPictureLimits, CropAroundALabel) {
  auto picture = ocr::decodePicture(testing::drawStoryPng({Backdrop::Colour, {}}),
                                    ocr::kMaxPictureBytes);
  ASSERT_TRUE(picture);
  // The numbers are x, y, width and height. This crop lies wholly inside, so its size comes back
  // unchanged.
  auto inside = ocr::cropPng(picture->get(), 100, 200, 300, 80);
  ASSERT_TRUE(inside);
  EXPECT_EQ(pngSize(*inside), (std::pair{300u, 80u}));
  // Beyond the edge the crop is cut to the picture; wholly outside it fails.
  auto edge = ocr::cropPng(picture->get(), 1000, 1900, 300, 80);
  ASSERT_TRUE(edge);
  // The picture is 1080 by 1920, so 1080 - 1000 = 80 columns and 1920 - 1900 = 20 rows are left.
  EXPECT_EQ(pngSize(*edge), (std::pair{80u, 20u}));
  EXPECT_FALSE(ocr::cropPng(picture->get(), 2000, 3000, 10, 10));
}

}  // namespace
}  // namespace postwach
