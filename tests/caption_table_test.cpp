// Realistic German captions through extraction and the shipped rule set:
// each with the highest severity the check must give and why, in law.
#include <gtest/gtest.h>

#include <string>

#include "extract/engine.h"
#include "rules/loader.h"

namespace postwach {
namespace {

int rank(const std::string& severity) {
  if (severity == "hoch") return 3;
  if (severity == "mittel") return 2;
  if (severity == "niedrig") return 1;
  return 0;
}

struct Caption {
  std::string platform, consideration, caption;
  std::string highest;  // empty: no finding at all
  std::string reason;
};

const std::string kLongIntro =
    "Mein Morgen beginnt mit diesem Kaffee aus der kleinen Rösterei um die Ecke. Cremig, "
    "nussig und perfekt für lange Arbeitstage am Schreibtisch. ";

const Caption kCaptions[] = {
    // Properly labelled posts with consideration: only the reminder of the
    // platform's own label.
    {"instagram", "bezahlt", "Werbung | Mein neues Lieblingsparfum von @marke 🌸 Link in Bio",
     "niedrig", "„Werbung“ am Anfang macht den kommerziellen Zweck kenntlich (§ 5a Abs. 4 UWG)"},
    {"instagram", "bezahlt", "Anzeige: Mit @marke habe ich mein Bad renoviert 🛁", "niedrig",
     "„Anzeige“ am Anfang ist eine eindeutige Kennzeichnung"},
    {"instagram", "bezahlt", "#Werbung Neue Sneaker von @marke – bequem und leicht!", "niedrig",
     "der Hashtag #Werbung steht als erstes Wort"},
    {"instagram", "bezahlt", "Bezahlte Werbepartnerschaft mit @marke ✨ Mein Sommer-Look",
     "niedrig", "von den Medienanstalten als Bezeichnung genannt"},
    {"instagram", "sachbezug",
     "Bezahlte Partnerschaft mit @marke – Danke für die Einladung ins Hotel!", "niedrig",
     "deutsches Plattform-Label am Anfang"},
    {"instagram", "sachbezug", "WERBUNG – Danke @marke für das Paket! Die Creme ist super.",
     "niedrig", "Großschreibung ändert nichts an der Kennzeichnung"},
    {"tiktok", "bezahlt", "Anzeige | Mein Setup für den Sommer ☀️ #gaming", "niedrig",
     "TikTok: Kennzeichnung in der ersten Zeile"},
    {"tiktok", "bezahlt", "Mein Setup\n#werbung", "niedrig",
     "TikTok zeigt die zweite Zeile noch vor „mehr“"},
    {"instagram", "bezahlt", "„Werbung“ – neue Schuhe von @marke", "niedrig",
     "Anführungszeichen um das Wort schaden nicht"},
    {"instagram", "bezahlt", "✨Werbung✨ Neue Kollektion von @marke", "niedrig",
     "Emoji direkt am Wort schaden nicht"},
    {"instagram", "bezahlt", "Neu bei @marke #werbung #sommer #schuhe", "niedrig",
     "#werbung ist der erste Hashtag, direkt hinter dem Text der ersten Zeile"},
    {"tiktok", "bezahlt", "#werbung #foodtok #snack Mein neuer Lieblingssnack", "niedrig",
     "Kennzeichnung als allererstes Wort"},
    {"instagram", "sachbezug", "Anzeige – @marke hat mir die Kopfhörer geschickt", "niedrig",
     "Story mit Gratisprodukt, gekennzeichnet (BGH I ZR 35/21)"},
    {"instagram", "bezahlt", "\xff\xfe Werbung trotz kaputter Bytes", "niedrig",
     "ungültige Bytes vor der Kennzeichnung stören die Erkennung nicht"},

    // Consideration without any label.
    {"instagram", "bezahlt", "Mein neuer Rucksack 🎒 Link in Bio! #travel #outdoor", "hoch",
     "bezahlt und nicht gekennzeichnet (BGH I ZR 90/20)"},
    {"instagram", "sachbezug", "Danke an @marke für das Paket 😍 Ich liebe die Farben! #fashion",
     "hoch", "Gratisprodukt ist Gegenleistung (BGH I ZR 35/21)"},
    {"instagram", "bezahlt", "Kooperation mit @marke 🤝 Neue Laufschuhe", "hoch",
     "„Kooperation“ ist keine Werbekennzeichnung"},
    {"instagram", "sachbezug", "PR-Sample von @marke, danke! 💄", "hoch",
     "„PR-Sample“ ist keine Werbekennzeichnung"},
    {"instagram", "bezahlt", "Swipe up! 🔥 Neue Kollektion von @marke", "hoch",
     "Story ohne Kennzeichnung"},
    {"tiktok", "bezahlt", "POV: dein neuer Lieblingssnack 😋 @marke #foodtok #snack", "hoch",
     "TikTok-Video gegen Bezahlung ohne Kennzeichnung"},

    // Negated or qualified markers.
    {"instagram", "bezahlt", "Das ist keine Werbung, ich liebe diese Creme einfach!", "hoch",
     "„keine Werbung“ bestreitet den kommerziellen Zweck"},
    {"instagram", "sachbezug", "Kein #ad, nur Liebe: die Uhr, die ich geschickt bekommen habe",
     "hoch", "„Kein #ad“ bei Gratisprodukt"},
    {"instagram", "bezahlt", "unbezahlte Werbung – aber ich liebe @marke", "hoch",
     "„unbezahlt“ ist bei Bezahlung irreführend"},
    {"instagram", "bezahlt", "keine bezahlte Partnerschaft, aber @marke hat mir das Kleid geliehen",
     "hoch", "verneinte Partnerschaft"},
    {"instagram", "bezahlt", "Werbung (unbezahlt) für mein Lieblingscafé", "hoch",
     "nachgestelltes „unbezahlt“ widerspricht der Bezahlung"},
    {"instagram", "sachbezug", "Werbung ohne Auftrag: das Hotel hat mich eingeladen", "hoch",
     "„ohne Auftrag“ trotz Einladung"},
    {"instagram", "bezahlt", "Keine Werbung? Doch! #Werbung – mit @marke", "hoch",
     "widersprüchliche Caption: die Verneinung bleibt irreführend"},

    // Words and hashtags that merely contain a marker.
    {"instagram", "bezahlt", "#adventure #adidas Neue Schuhe, Code SAVE20", "hoch",
     "#adventure und #adidas sind keine Kennzeichnung"},
    {"instagram", "bezahlt", "Meine Bewerbung bei @marke hat geklappt! Neue Kamera für den Job",
     "hoch", "„Bewerbung“ enthält nur die Buchstaben von „werbung“"},
    {"instagram", "bezahlt", "Die Anzeigetafel im Stadion zeigt 3:0 – mit @marke Trikot", "hoch",
     "„Anzeigetafel“ ist keine Anzeige"},
    {"instagram", "bezahlt", "Schleichwerbung? Nicht bei mir! Mein neues Trikot von @marke",
     "hoch", "„Schleichwerbung“ ist keine Kennzeichnung"},
    {"instagram", "bezahlt", "Mehr auf www.marke.de/anzeige 🔗 Neue Saison!", "hoch",
     "ein Wort in einer Webadresse ist keine Kennzeichnung"},

    // Hidden behind "… mehr".
    {"instagram", "bezahlt", "Neues Outfit\n.\n.\n.\n.\n.\n#werbung", "hoch",
     "Instagram zeigt drei Zeilen; die Kennzeichnung steht in der siebten"},
    {"instagram", "sachbezug", kLongIntro + "#kaffee #morgenroutine #werbung", "hoch",
     "Kennzeichnung erst nach 125 Zeichen (OLG Celle 13 U 53/17)"},
    {"tiktok", "bezahlt", "Mein Setup\nfür den Sommer\n#werbung", "hoch",
     "TikTok zeigt zwei Zeilen; die Kennzeichnung steht in der dritten"},
    {"instagram", "bezahlt", "Neue Kollektion\n\n\n\nWerbung für @marke", "hoch",
     "Leerzeilen schieben die Kennzeichnung hinter „mehr“"},

    // Weaker than the law asks.
    {"instagram", "bezahlt", "#ad Neue Sneaker von @marke", "mittel",
     "nur englisch; Medienanstalten: möglicherweise nicht ausreichend"},
    {"instagram", "sachbezug", "#sponsored Danke @marke für die Reise nach Bali 🌴", "mittel",
     "nur englisch"},
    {"instagram", "bezahlt", "Sponsored by @marke: mein neues Lieblingsgetränk", "mittel",
     "„sponsored by“ ist englisch"},
    {"instagram", "bezahlt", "Paid partnership with @marke – mein Morgenritual", "mittel",
     "englisches Plattform-Label in der Caption"},
    {"instagram", "bezahlt", "An alle Sparfüchse: 40% Rabatt!\n#blackfriday #ad #eyes #shopping",
     "mittel", "#ad an zweiter Stelle eines Hashtag-Blocks (OLG Celle 13 U 53/17)"},
    {"instagram", "bezahlt", "Neue Schuhe #sommer #schuhe #werbung", "mittel",
     "Kennzeichnung am Ende eines Hashtag-Blocks"},
    {"instagram", "sachbezug", "Sommerlook ☀️ #ootd #fashion #anzeige #summer", "mittel",
     "#anzeige zwischen anderen Hashtags"},

    // No consideration declared.
    {"instagram", "keine", "Mein Lieblingscafé in Köln ☕️ Mit dem Code ANNA20 spart ihr 20 %",
     "mittel", "eigener Rabattcode deutet auf Gegenleistung (§ 5a Abs. 4 Satz 3 UWG)"},
    {"instagram", "keine", "Meine Skincare-Routine (Affiliate-Links in der Bio)", "mittel",
     "Affiliate-Provision ist Gegenleistung"},
    {"instagram", "keine", "Hier mein Lauf-Equipment *Provisionslink", "mittel",
     "Provisionslink ist Gegenleistung"},
    {"instagram", "keine", "Die Jacke gibt's hier: Link in Bio *", "mittel",
     "Sternchen-Link weist üblich auf Provision hin"},
    {"instagram", "keine", "Sonntag am See 🌊 #wochenende", "",
     "privater Beitrag ohne Gegenleistung (BGH I ZR 125/20)"},
    {"instagram", "keine", "Das ist keine Werbung, einfach ein schöner Tag 🌞", "",
     "verneinte Kennzeichnung ist keine Kennzeichnung"},
    {"tiktok", "keine", "Werbung: selbst gekauft und für gut befunden 😂 #haul", "",
     "„selbst gekauft“: es wird keine Gegenleistung behauptet"},
    {"tiktok", "keine", "Anzeige – mein Lieblingsbuch 📚 #lesen", "niedrig",
     "Kennzeichnung ohne Gegenleistung ist unnötig (§ 5a Abs. 4 Satz 2 UWG)"},
    {"instagram", "keine", "Meine Bewerbung ist raus! Drückt mir die Daumen", "",
     "„Bewerbung“ ist keine Kennzeichnung"},
};

TEST(CaptionTable, HighestSeverityWithTheShippedRules) {
  auto ruleSet = rules::Load(rules::OsDirView(POSTWACH_SOURCE_DIR "/rules"));
  ASSERT_TRUE(ruleSet) << ruleSet.error().message();
  ASSERT_GE(std::size(kCaptions), 40u);
  extract::Engine engine;
  for (const Caption& c : kCaptions) {
    SCOPED_TRACE(c.platform + "/" + c.consideration + ": " + c.caption + " — " + c.reason);
    auto extracted = engine.Extract(core::Context::background(),
                                    {.Platform = c.platform, .Jurisdiction = "DE",
                                     .Consideration = c.consideration, .Caption = c.caption});
    ASSERT_TRUE(extracted) << extracted.error().message();
    rules::Evaluation evaluation = rules::Evaluate(*ruleSet, extracted->Facts);
    ASSERT_FALSE(evaluation.needsClarification);
    std::string highest;
    std::string ids;
    for (const rules::Finding& f : evaluation.findings) {
      ids += f.RuleID + " ";
      if (rank(f.Severity) > rank(highest)) highest = f.Severity;
    }
    EXPECT_EQ(highest, c.highest) << "findings: " << ids;
    // The dangerous direction: a post with consideration is never without
    // a finding.
    if (c.consideration != "keine") {
      EXPECT_FALSE(evaluation.findings.empty());
    }
  }
}

}  // namespace
}  // namespace postwach
