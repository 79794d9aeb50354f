#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "extract/engine.h"
#include "extract/picture.h"
#include "rules/loader.h"

namespace postwach {
namespace {

// The rule set the repository ships must load with the service's own Load,
// and every rule in it must fire for some realistic post.
TEST(ShippedRules, LoadAndEveryRuleFires) {
  auto ruleSet = rules::Load(rules::OsDirView(POSTWACH_SOURCE_DIR "/rules"));
  ASSERT_TRUE(ruleSet) << ruleSet.error().message();
  ASSERT_GE(ruleSet->size(), 5u);

  struct Post {
    std::string platform, consideration, caption;
    std::string postType = "feed";
    const char* picture = nullptr;  // the words read in its image; null: no image
  };
  const std::string longIntro =
      "Mein Morgen beginnt mit diesem Kaffee aus der kleinen Rösterei um die Ecke. Cremig, "
      "nussig und perfekt für lange Arbeitstage am Schreibtisch. ";
  const Post posts[] = {
      {"instagram", "bezahlt", "Mein neuer Lieblingsrucksack 🎒 Link in Bio! #travel #outdoor"},
      {"instagram", "sachbezug", "Danke an @marke für das Paket 😍 Ich liebe die Farben! #fashion"},
      {"instagram", "bezahlt", longIntro + "#kaffee #morgenroutine #werbung"},
      // "Werbung: selbst gekauft" says that nothing was received and no
      // longer counts as a label, so a plain label stands for that case.
      {"tiktok", "keine", "Anzeige – mein Lieblingsbuch 📚 #lesen"},
      {"tiktok", "bezahlt", "Anzeige | Mein Setup für den Sommer ☀️"},
      {"instagram", "bezahlt", "Das ist keine Werbung, ich liebe diese Creme einfach!"},
      {"instagram", "bezahlt", "#ad Neue Sneaker von @marke"},
      {"instagram", "sachbezug", "Neue Schuhe #sommer #schuhe #werbung"},
      {"instagram", "keine", "Mein Lieblingscafé ☕️ Mit dem Code ANNA20 spart ihr 20 %"},
      // A Story is seen without its caption: the form says "Werbung", the
      // picture does not.
      {"instagram", "bezahlt", "Werbung", "story", "Sommer im Garten"},
      {"instagram", "bezahlt", "Neue Kollektion ab heute online", "reel", "Anzeige"},
      // Labels in the picture that are English only, or among hashtags.
      {"instagram", "bezahlt", "Neue Story", "story", "#ad Sommer im Garten"},
      {"tiktok", "sachbezug", "Neue Story", "story", "#sommer #urlaub #werbung #strand"},
  };
  std::map<std::string, int> fired;
  extract::Engine engine;
  for (const Post& post : posts) {
    auto extracted = engine.Extract(core::Context::background(),
                                    {.Platform = core::parsePlatform(post.platform).value(),
                                     .Jurisdiction = "DE",
                                     .Consideration = post.consideration,
                                     .Caption = post.caption,
                                     .PostType = post.postType});
    ASSERT_TRUE(extracted) << extracted.error().message();
    if (post.picture != nullptr) {
      std::vector<extract::PictureWord> words;
      std::istringstream text(post.picture);
      int x = 40;
      for (std::string word; text >> word; x += static_cast<int>(word.size()) * 30 + 40) {
        words.push_back({.text = word, .confidence = 90,
                         .box = {.x = x, .y = 100, .width = static_cast<int>(word.size()) * 30,
                                 .height = 60}});
      }
      extract::addPictureFacts(*extracted, extract::findPictureLabel(words, 70));
    }
    for (const rules::Finding& f : rules::Evaluate(*ruleSet, extracted->Facts).findings) {
      ++fired[f.RuleID];
    }
  }
  const std::set<std::string> severities = {"hoch", "mittel", "niedrig"};
  for (const rules::Rule& rule : *ruleSet) {
    SCOPED_TRACE(rule.ID);
    EXPECT_GT(fired[rule.ID], 0) << "no realistic post triggers this rule";
    EXPECT_TRUE(severities.contains(std::string(core::toText(rule.Severity))));
    EXPECT_EQ(rule.Jurisdiction, "DE");
    EXPECT_FALSE(rule.Title.empty());
    EXPECT_FALSE(rule.Fix.empty());
    EXPECT_FALSE(rule.Sources.empty());
  }
}

}  // namespace
}  // namespace postwach
