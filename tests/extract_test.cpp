#include <gtest/gtest.h>

#include <string>

#include "extract/engine.h"

namespace postwach::extract {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(DetectDisclosure, Table) {
  struct Case {
    std::string name, caption;
    bool found;
    std::string wording;
    long position;
  };
  const Case cases[] = {
      {"none", "Ein schöner Tag am See", false, "", -1},
      {"capitals", "Heute WERBUNG für euch", true, "WERBUNG", 6},
      {"hashtag wins over the word inside it", "Neu! #werbung", true, "#werbung", 5},
      {"case kept", "Neu! #Werbung", true, "#Werbung", 5},
      {"sponsoredpost reports sponsored", "Top #sponsoredpost", true, "#sponsored", 4},
      {"sponsoredby reports sponsored", "#SponsoredBy Marke", true, "#Sponsored", 0},
      {"earliest wins", "abcde#ad anzeige", true, "#ad", 5},
      {"plain substring", "#adventskalender", true, "#ad", 0},
      {"only a marker", "anzeige", true, "anzeige", 0},
      {"phrase", "In bezahlter Partnerschaft mit X", false, "", -1},
      {"phrase found", "Bezahlte Partnerschaft mit X", true, "Bezahlte Partnerschaft", 0},
      {"paid partnership", "Paid Partnership with X", true, "Paid Partnership", 0},
      // Umlauts are two bytes: the position counts bytes.
      {"umlauts", repeat("ä", 30) + "werbung", true, "werbung", 60},
      // U+1E9E (3 bytes) lowers to U+00DF (2 bytes): offsets stay the caption's.
      {"capital sharp s ahead", "\u1E9E\u1E9E Werbung", true, "Werbung", 7},
      // U+0130 (2 bytes) lowers to "i" (1 byte), inside the match.
      {"dotted capital I inside", "x anze\u0130ge", true, "anze\u0130ge", 2},
      // U+212A KELVIN SIGN (3 bytes) lowers to "k" — no marker has a k, but
      // it shifts the lowered text ahead of the match.
      {"kelvin ahead", "\u212A\u212A #ad", true, "#ad", 7},
      {"invalid bytes ahead", "\xff\xfe\xc3 Anzeige", true, "Anzeige", 4},
      {"marker at the very end", std::string("\xe2\x80") + "#ad", true, "#ad", 2},
      {"partial marker at the end", "text #werbun", false, "", -1},
      {"truncated utf-8 at the end", "#ad\xe2\x82", true, "#ad", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disclosure d = detectDisclosure(c.caption);
    EXPECT_EQ(d.found, c.found);
    EXPECT_EQ(d.wording, c.wording);
    EXPECT_EQ(d.position, c.position);
  }
}

TEST(Extract, TruncationPoints) {
  struct Case {
    std::string platform;
    std::size_t position;
    bool beforeCut;
  };
  const Case cases[] = {
      {"instagram", 124, true}, {"instagram", 125, false}, {"tiktok", 149, true},
      {"tiktok", 150, false},   {"youtube", 124, true},    {"youtube", 125, false},
      {"Instagram", 125, false}, {"TikTok", 149, false},
  };
  Engine engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform + " " + std::to_string(c.position));
    auto result = engine.Extract(core::Context::background(),
                                 {.Platform = c.platform,
                                  .Jurisdiction = "DE",
                                  .Consideration = "bezahlt",
                                  .Caption = std::string(c.position, 'x') + "#werbung"});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->Facts.DisclosurePresent);
    EXPECT_EQ(result->Facts.DisclosureBeforeCut, c.beforeCut);
  }
  // Byte offsets, not characters: 30 umlauts and 70 letters put the marker
  // at character 100 but byte 130.
  auto late = engine.Extract(core::Context::background(),
                             {.Platform = "instagram", .Jurisdiction = "DE",
                              .Consideration = "bezahlt",
                              .Caption = repeat("ü", 30) + std::string(70, 'a') + "werbung"});
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->Facts.DisclosureBeforeCut);
}

TEST(Extract, FactsAndPayload) {
  Engine engine;
  EXPECT_EQ(engine.ModelVersion(), "regelbasiert-v1");
  auto result = engine.Extract(core::Context::background(),
                               {.Platform = "tiktok", .Jurisdiction = "DE",
                                .Consideration = "sachbezug",
                                .Caption = "Danke <3 & \"Anzeige\""});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Facts.Platform, "tiktok");
  EXPECT_EQ(result->Facts.Jurisdiction, "DE");
  EXPECT_EQ(result->Facts.Consideration, "sachbezug");
  EXPECT_EQ(result->Facts.DisclosureWording, "Anzeige");
  EXPECT_EQ(result->RawJSON,
            R"({"gegenleistung":"sachbezug","kennzeichnung_vorhanden":true,)"
            R"("kennzeichnung_wortlaut":"Anzeige","kennzeichnung_vor_kuerzung":true})");

  auto none = engine.Extract(core::Context::background(),
                             {.Platform = "instagram", .Jurisdiction = "DE",
                              .Consideration = "keine", .Caption = "Nur ein Foto"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Facts.DisclosurePresent);
  EXPECT_FALSE(none->Facts.DisclosureBeforeCut);
  EXPECT_EQ(none->RawJSON,
            R"({"gegenleistung":"keine","kennzeichnung_vorhanden":false,)"
            R"("kennzeichnung_wortlaut":"","kennzeichnung_vor_kuerzung":false})");
}

TEST(Extract, Errors) {
  Engine engine;
  const std::pair<extract::Input, std::string> cases[] = {
      {{.Platform = "instagram", .Consideration = "bezahlt", .Caption = ""},
       "extract: caption ist leer"},
      {{.Platform = "instagram", .Consideration = "", .Caption = ""}, "extract: caption ist leer"},
      {{.Platform = "instagram", .Consideration = "Bezahlt", .Caption = "x"},
       "extract: ungültiger gegenleistung-Wert \"Bezahlt\" — muss vom Einreichenden angegeben "
       "werden"},
      {{.Platform = "instagram", .Consideration = " bezahlt", .Caption = "x"},
       "extract: ungültiger gegenleistung-Wert \" bezahlt\" — muss vom Einreichenden angegeben "
       "werden"},
      {{.Platform = "instagram", .Consideration = "", .Caption = "x"},
       "extract: ungültiger gegenleistung-Wert \"\" — muss vom Einreichenden angegeben werden"},
      {{.Platform = "instagram", .Consideration = "a\"b\\c\n\xff", .Caption = "x"},
       "extract: ungültiger gegenleistung-Wert \"a\\\"b\\\\c\\n\\xff\" — muss vom Einreichenden "
       "angegeben werden"},
  };
  for (const auto& [input, message] : cases) {
    auto result = engine.Extract(core::Context::background(), input);
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error().message(), message);
  }
}

TEST(ParsePayload, RoundTripsAndFailures) {
  Engine engine;
  auto extracted = engine.Extract(core::Context::background(),
                                  {.Platform = "instagram", .Jurisdiction = "DE",
                                   .Consideration = "bezahlt",
                                   .Caption = "Mit \u1E9E und <#Werbung> \xff"});
  ASSERT_TRUE(extracted);
  auto facts = ParsePayload(extracted->RawJSON, "instagram", "DE");
  ASSERT_TRUE(facts) << facts.error().message();
  EXPECT_EQ(facts->Platform, extracted->Facts.Platform);
  EXPECT_EQ(facts->Jurisdiction, "DE");
  EXPECT_EQ(facts->Consideration, "bezahlt");
  EXPECT_EQ(facts->DisclosurePresent, true);
  EXPECT_EQ(facts->DisclosureWording, "#Werbung");
  EXPECT_EQ(facts->DisclosureBeforeCut, true);

  auto missing = ParsePayload(R"({"gegenleistung":"keine","extra":[1,2]})", "tiktok", "DE");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->Platform, "tiktok");
  EXPECT_EQ(missing->DisclosureWording, "");
  EXPECT_FALSE(missing->DisclosurePresent);

  const std::pair<std::string, std::string> failures[] = {
      {R"({"gegenleistung":"gratis"})",
       "extract: ungültiger gegenleistung-Wert \"gratis\" — muss vom Einreichenden angegeben "
       "werden"},
      {R"({})", "extract: ungültiger gegenleistung-Wert \"\" — muss vom Einreichenden angegeben "
                "werden"},
      {R"({"gegenleistung":"keine")", "extract: payload parse: "},
      {R"({"gegenleistung":1})", "extract: payload parse: "},
      {R"({"gegenleistung":"keine","kennzeichnung_vorhanden":"ja"})", "extract: payload parse: "},
      {R"(["keine"])", "extract: payload parse: "},
  };
  for (const auto& [payload, message] : failures) {
    auto result = ParsePayload(payload, "instagram", "DE");
    ASSERT_FALSE(result) << payload;
    EXPECT_EQ(result.error().message().rfind(message, 0), 0u) << result.error().message();
    if (!message.ends_with(": ")) {
      EXPECT_EQ(result.error().message(), message);
    }
  }
}

}  // namespace
}  // namespace postwach::extract
