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
      // A hashtag counts only as a whole: the longer tag is reported, not
      // the shorter one it begins with.
      {"sponsoredpost as a whole", "Top #sponsoredpost", true, "#sponsoredpost", 4},
      {"sponsoredby as a whole", "#SponsoredBy Marke", true, "#SponsoredBy", 0},
      {"earliest wins", "abcde#ad anzeige", true, "#ad", 5},
      // Markers must stand as a word or whole hashtag; these only contain one.
      {"hashtag that merely begins with #ad", "#adventskalender", false, "", -1},
      {"compound ending in werbung", "Schleichwerbung? Nicht bei mir!", false, "", -1},
      {"word containing werbung", "Meine Bewerbung bei @marke hat geklappt", false, "", -1},
      {"compound beginning with anzeige", "Die Anzeigetafel zeigt 3:0", false, "", -1},
      {"account name", "Danke @werbung und @ad", false, "", -1},
      {"web address", "Alles auf marke.de/werbung und werbung.de", false, "", -1},
      {"full stop after the label", "Das ist Werbung. Neue Schuhe!", true, "Werbung", 8},
      {"umlaut glued to the marker", "Grüßewerbung", false, "", -1},
      {"punctuation around", "„Werbung“ – neue Schuhe", true, "Werbung", 3},
      {"colon after", "WERBUNG: neue Schuhe", true, "WERBUNG", 0},
      {"only a marker", "anzeige", true, "anzeige", 0},
      {"phrase", "In bezahlter Partnerschaft mit X", false, "", -1},
      {"phrase found", "Bezahlte Partnerschaft mit X", true, "Bezahlte Partnerschaft", 0},
      {"phrase across two spaces", "Bezahlte  Partnerschaft mit X", true, "Bezahlte  Partnerschaft", 0},
      {"werbepartnerschaft", "Bezahlte Werbepartnerschaft mit @marke", true,
       "Bezahlte Werbepartnerschaft", 0},
      {"paid partnership", "Paid Partnership with X", true, "Paid Partnership", 0},
      // Negated or qualified markers are no label.
      {"keine Werbung", "Das ist keine Werbung, ich liebe diese Creme!", false, "", -1},
      {"kein #ad", "Kein #ad, nur Liebe", false, "", -1},
      {"negation two words back", "keine bezahlte Werbung", false, "", -1},
      {"negated then labelled", "Keine Werbung? Doch: #Werbung", true, "#Werbung", 21},
      {"unbezahlte Werbung", "unbezahlte Werbung wegen Markennennung", false, "", -1},
      {"qualified after", "Werbung (unbezahlt) für mein Lieblingscafé", false, "", -1},
      {"ohne Auftrag", "Werbung ohne Auftrag", false, "", -1},
      {"negation word after punctuation does not reach", "Nicht schlecht. Werbung!", true, "Werbung",
       16},
      // Umlauts are two bytes: the position counts bytes.
      {"umlauts", repeat("ä", 30) + " werbung", true, "werbung", 61},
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
  // Byte offsets, not characters: 30 umlauts, 69 letters and a space put
  // the marker at character 100 but byte 130.
  auto late = engine.Extract(core::Context::background(),
                             {.Platform = "instagram", .Jurisdiction = "DE",
                              .Consideration = "bezahlt",
                              .Caption = repeat("ü", 30) + std::string(69, 'a') + " werbung"});
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->Facts.DisclosurePresent);
  EXPECT_FALSE(late->Facts.DisclosureBeforeCut);
}

// The feed shows only the first lines of a caption (Instagram three, TikTok
// two) before "… mehr"; a long line wraps and takes several of them.
TEST(Extract, LineBreaksHideTheMarker) {
  struct Case {
    std::string name, platform, caption;
    bool beforeCut;
  };
  const Case cases[] = {
      {"dot lines", "instagram", "Neues Outfit\n.\n.\n.\n.\n.\n#werbung", false},
      {"third line", "instagram", "Neues Outfit\nvon heute\n#werbung", true},
      {"fourth line", "instagram", "Neues Outfit\nvon heute\n\n#werbung", false},
      {"crlf counts once", "instagram", "Neues Outfit\r\nvon heute\r\n#werbung", true},
      {"lone cr", "instagram", "a\rb\rc\r#werbung", false},
      {"unicode line separator", "instagram", "a\u2028b\u2028c\u2028#werbung", false},
      {"tiktok second line", "tiktok", "Mein Setup\n#werbung", true},
      {"tiktok third line", "tiktok", "Mein Setup\nfür den Sommer\n#werbung", false},
      // 60 characters wrap onto two displayed lines of about 42.
      {"wrapped first line", "instagram", std::string(60, 'x') + "\n" + std::string(10, 'y') +
                                                  "\n#werbung", false},
      {"first line", "instagram", "Anzeige\n.\n.\n.\n.", true},
  };
  Engine engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = engine.Extract(core::Context::background(),
                                 {.Platform = c.platform, .Jurisdiction = "DE",
                                  .Consideration = "bezahlt", .Caption = c.caption});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->Facts.DisclosurePresent);
    EXPECT_EQ(result->Facts.DisclosureBeforeCut, c.beforeCut);
  }
  EXPECT_EQ(visibleLines("instagram"), 3u);
  EXPECT_EQ(visibleLines("tiktok"), 2u);
  EXPECT_EQ(visibleLines("youtube"), 3u);
}

TEST(DetectDisclosure, FurtherFacts) {
  struct Case {
    std::string name, caption;
    bool found, negated, englishOnly, inHashtags, hint;
  };
  const Case cases[] = {
      {"german label", "Werbung | Neue Schuhe von @marke", true, false, false, false, false},
      {"english only", "#ad Neue Schuhe von @marke", true, false, true, false, false},
      {"sponsored by", "Sponsored by @marke: neue Schuhe", true, false, true, false, false},
      {"english and german", "#ad #werbung Neue Schuhe", true, false, false, false, false},
      {"german only after the cut", "#ad " + std::string(130, 'x') + " #werbung", true, false,
       true, false, false},
      {"negated", "Kein #ad, nur Liebe", false, true, false, false, false},
      {"buried second of six", "Neue Palette!\n#blackfriday #ad #eyes #shopping #rabatt #40prozent",
       true, false, true, true, false},
      {"buried at the end", "Neue Schuhe #sommer #schuhe #werbung", true, false, false, true, false},
      {"first of a block on the first line", "Neue Schuhe #werbung #sommer #schuhe", true, false,
       false, false, false},
      {"block at the start", "#werbung #sommer #schuhe Neue Schuhe", true, false, false, false,
       false},
      {"first of a block on a later line", "Neue Schuhe\n#werbung #sommer #schuhe", true, false,
       false, false, false},
      {"two hashtags are no block", "Neue Schuhe #sommer #werbung", true, false, false, false,
       false},
      {"discount code", "Mit dem Code ANNA20 spart ihr 20 %", false, false, false, false, true},
      {"code after mit dem", "mit dem Code SOMMER bekommt ihr Rabatt", false, false, false, false,
       true},
      {"rabattcode", "Rabattcodes findet ihr in der Story", false, false, false, false, true},
      {"affiliate link", "Affiliate-Link in Bio", false, false, false, false, true},
      {"starred provisionslink", "*Provisionslink", false, false, false, false, true},
      {"link in bio star", "Link in Bio *", false, false, false, false, true},
      {"link in bio", "Link in Bio", false, false, false, false, false},
      {"dress code", "Dresscode: all black", false, false, false, false, false},
      {"source code", "Der Code ist auf GitHub", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disclosure d = detectDisclosure(c.caption, "instagram");
    EXPECT_EQ(d.found, c.found);
    EXPECT_EQ(d.negated, c.negated);
    EXPECT_EQ(d.englishOnly, c.englishOnly);
    EXPECT_EQ(d.inHashtags, c.inHashtags);
    EXPECT_EQ(d.considerationHint, c.hint);
  }
}

// Whatever the bytes, the analysis stays inside the caption and linear in
// its length: long runs of almost-markers, hashtags and negations.
TEST(DetectDisclosure, HostileInput) {
  std::string random;
  unsigned state = 12345;
  for (int i = 0; i < 200000; ++i) {
    state = state * 1103515245 + 12345;
    random.push_back(static_cast<char>(state >> 16));
  }
  const std::string inputs[] = {
      random,
      repeat("#werbun", 100000),
      repeat("#a ", 100000) + "#werbung",
      repeat("keine ", 50000) + "Werbung",
      repeat("Werbung ", 50000),
      repeat("code ", 50000),
      repeat("*link ", 50000),
      std::string(100000, '#'),
      std::string(100000, '\n') + "#werbung",
      repeat("\xf0\x9f", 50000) + "#ad",
  };
  for (const std::string& input : inputs) {
    for (const char* platform : {"instagram", "tiktok"}) {
      Disclosure d = detectDisclosure(input, platform);
      if (d.found) {
        ASSERT_GE(d.position, 0);
        ASSERT_LE(static_cast<std::size_t>(d.position) + d.wording.size(), input.size());
        EXPECT_EQ(input.compare(static_cast<std::size_t>(d.position), d.wording.size(), d.wording),
                  0);
      }
    }
  }
  EXPECT_TRUE(detectDisclosure(repeat("Werbung ", 50000)).found);
  EXPECT_TRUE(detectDisclosure(repeat("#a ", 100000) + "#werbung").inHashtags);
  EXPECT_FALSE(detectDisclosure(std::string(100000, '\n') + "#werbung").beforeCut);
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
  // The payload has grown four members at its end; the first four keep
  // their order and meaning.
  EXPECT_EQ(result->RawJSON,
            R"({"gegenleistung":"sachbezug","kennzeichnung_vorhanden":true,)"
            R"("kennzeichnung_wortlaut":"Anzeige","kennzeichnung_vor_kuerzung":true,)"
            R"("kennzeichnung_verneint":false,"kennzeichnung_nur_englisch":false,)"
            R"("kennzeichnung_in_hashtags":false,"hinweis_rabatt_affiliate":false})");

  auto none = engine.Extract(core::Context::background(),
                             {.Platform = "instagram", .Jurisdiction = "DE",
                              .Consideration = "keine", .Caption = "Nur ein Foto"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Facts.DisclosurePresent);
  EXPECT_FALSE(none->Facts.DisclosureBeforeCut);
  EXPECT_EQ(none->RawJSON,
            R"({"gegenleistung":"keine","kennzeichnung_vorhanden":false,)"
            R"("kennzeichnung_wortlaut":"","kennzeichnung_vor_kuerzung":false,)"
            R"("kennzeichnung_verneint":false,"kennzeichnung_nur_englisch":false,)"
            R"("kennzeichnung_in_hashtags":false,"hinweis_rabatt_affiliate":false})");

  auto flagged = engine.Extract(core::Context::background(),
                                {.Platform = "instagram", .Jurisdiction = "DE",
                                 .Consideration = "keine",
                                 .Caption = "Keine Werbung! #ad #a #b Code LENA10"});
  ASSERT_TRUE(flagged);
  EXPECT_TRUE(flagged->Facts.DisclosureNegated);
  EXPECT_TRUE(flagged->Facts.DisclosureEnglishOnly);
  EXPECT_FALSE(flagged->Facts.DisclosureInHashtags);  // first of its block, first line
  EXPECT_TRUE(flagged->Facts.ConsiderationHint);
  EXPECT_EQ(flagged->RawJSON,
            R"({"gegenleistung":"keine","kennzeichnung_vorhanden":true,)"
            R"("kennzeichnung_wortlaut":"#ad","kennzeichnung_vor_kuerzung":true,)"
            R"("kennzeichnung_verneint":true,"kennzeichnung_nur_englisch":true,)"
            R"("kennzeichnung_in_hashtags":false,"hinweis_rabatt_affiliate":true})");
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

  // A payload stored before the later members existed reads them as false.
  auto older = ParsePayload(R"({"gegenleistung":"bezahlt","kennzeichnung_vorhanden":true,)"
                            R"("kennzeichnung_wortlaut":"#ad","kennzeichnung_vor_kuerzung":true})",
                            "instagram", "DE");
  ASSERT_TRUE(older) << older.error().message();
  EXPECT_TRUE(older->DisclosurePresent);
  EXPECT_FALSE(older->DisclosureNegated);
  EXPECT_FALSE(older->DisclosureEnglishOnly);
  EXPECT_FALSE(older->DisclosureInHashtags);
  EXPECT_FALSE(older->ConsiderationHint);

  auto flagged = engine.Extract(core::Context::background(),
                                {.Platform = "tiktok", .Jurisdiction = "DE",
                                 .Consideration = "keine",
                                 .Caption = "kein #ad\n#x #y #sponsored *Link"});
  ASSERT_TRUE(flagged);
  auto reread = ParsePayload(flagged->RawJSON, "tiktok", "DE");
  ASSERT_TRUE(reread) << reread.error().message();
  EXPECT_EQ(reread->DisclosureNegated, flagged->Facts.DisclosureNegated);
  EXPECT_EQ(reread->DisclosureEnglishOnly, flagged->Facts.DisclosureEnglishOnly);
  EXPECT_EQ(reread->DisclosureInHashtags, flagged->Facts.DisclosureInHashtags);
  EXPECT_EQ(reread->ConsiderationHint, flagged->Facts.ConsiderationHint);
  EXPECT_TRUE(reread->DisclosureNegated);
  EXPECT_TRUE(reread->DisclosureInHashtags);
  EXPECT_TRUE(reread->ConsiderationHint);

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
