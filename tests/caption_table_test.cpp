// Realistic German captions through extraction and the shipped rule set:
// each with the highest severity the check must give and why, in law.
#include <gtest/gtest.h>

#include <string>

#include "extract/engine.h"
#include "rules/loader.h"

namespace postwach {
namespace {

// Turns a severity into a number so that findings can be compared. Comparing the words themselves
// would give the wrong order: alphabetically hoch comes before mittel and mittel before niedrig,
// the reverse of their weight. The spelling has to match exactly what core::toText returns,
// including lower case.
int rank(const std::string& severity) {
  if (severity == "hoch") return 3;
  if (severity == "mittel") return 2;
  if (severity == "niedrig") return 1;
  // Covers the empty text, which stands for "no finding yet", and a word that is not known here.
  // Such a word can never become the highest severity, because 0 is not greater than 0; if a
  // severity is added, it needs a line above, or the table would treat its findings as if they had
  // no weight.
  return 0;
}

// One row of the table: three inputs for the check, the expected result and the grounds for it.
// The rows are filled by position and the members are all strings, so a swapped or reordered
// member would still compile and only show up as a failing or meaningless row.
struct Caption {
  // The rows use bezahlt for payment, sachbezug for a free product or an invitation and keine for
  // nothing in return. The same kind of wording can lead to opposite results depending on this
  // value: "Das ist keine Werbung" expects hoch with bezahlt, because the denial is untrue, and no
  // finding with keine. The platform matters in the same way, since the number of visible lines
  // differs.
  std::string platform, consideration, caption;
  // Leaving this empty is right only for rows with keine. For the other values the test demands at
  // least one finding, so such a row would fail whatever the check returns.
  std::string highest;  // empty: no finding at all
  // Not compared with anything; it is printed with a failing row, so that whoever changed a rule
  // sees which legal or linguistic point the row stands for.
  std::string reason;
};

// The text is 142 characters long, which already exceeds the 125 characters named in the row that
// uses it. With the two hashtags in front of it, #werbung there starts after 165 characters.
// Shortening this text can therefore bring the label back into the visible part and change the
// expected result. It must also stay above the table: objects at namespace scope in one file are
// initialized in the order of their definition, and the table reads this string while it is being
// built.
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
    // "Werbung | trotz …", not "Werbung trotz …": a plain word followed by a
    // word of the sentence no longer counts as a label.
    {"instagram", "bezahlt", "\xff\xfe Werbung | trotz kaputter Bytes", "niedrig",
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
    // Was "hoch": the caption answers its own question with a visible, clean
    // "#Werbung", so the post is labelled; only a label that calls itself
    // unpaid keeps the denial finding next to a clean label.
    {"instagram", "bezahlt", "Keine Werbung? Doch! #Werbung – mit @marke", "niedrig",
     "sichtbares #Werbung beantwortet die Frage; der Beitrag ist gekennzeichnet"},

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

    // "Werbung"/"Anzeige" as an ordinary word of a sentence is no label.
    {"instagram", "bezahlt",
     "Fake-Shop hat mich abgezockt 😡 Ich habe Anzeige erstattet. Zum Glück ist meine neue "
     "Tasche von @marke echt!",
     "hoch", "„Anzeige erstattet“ ist eine Strafanzeige, keine Werbekennzeichnung"},
    {"instagram", "bezahlt",
     "Ich habe eine Anzeige bei Kleinanzeigen aufgegeben 😂 Ach ja, mein neues Parfum von @marke",
     "hoch", "eine Kleinanzeige ist keine Kennzeichnung des Beitrags"},
    {"instagram", "bezahlt",
     "Die Werbung im Fernsehen nervt, deshalb zeige ich euch lieber ehrlich meine Lieblingscreme "
     "von @marke 💕",
     "hoch", "„die Werbung im Fernsehen“ ist Thema, keine Kennzeichnung"},
    {"instagram", "bezahlt",
     "Sorry für die Werbung in meiner Story gestern 🙈 Heute: mein neues Parfum von @marke",
     "hoch", "spricht über frühere Werbung, kennzeichnet diesen Beitrag nicht"},
    {"instagram", "bezahlt", "Hasst ihr Werbung auch so? Ich zeige euch lieber meine neue Uhr von @marke",
     "hoch", "„Werbung“ als Gesprächsthema ist keine Kennzeichnung"},
    {"instagram", "bezahlt", "Mein Job? Ich arbeite in der Werbung 😎 Heute trage ich @marke",
     "hoch", "„in der Werbung arbeiten“ kennzeichnet nichts"},
    {"instagram", "bezahlt", "Werbung ist für mich ein No-Go. Deshalb: ehrliche Liebe für @marke",
     "hoch", "„Werbung ist …“ beginnt einen Satz, ist keine Kennzeichnung"},
    {"instagram", "bezahlt", "Werbung ohne Ende auf Insta – aber das hier ist echt: @marke", "hoch",
     "„Werbung ohne Ende“ ist Satzteil und bestreitet eher den Werbecharakter"},
    {"instagram", "bezahlt", "Werbung mache ich hier nie. Aber diese Creme von @marke liebe ich",
     "hoch", "„Werbung mache ich nie“ bestreitet die Werbung"},
    {"instagram", "bezahlt", "Ist das Werbung? Nö, einfach Liebe ❤️ Danke @marke", "hoch",
     "rhetorische Frage mit verneinender Antwort"},
    {"instagram", "sachbezug", "Werbung? Nein! Die Uhr wurde mir geschickt…", "hoch",
     "„Werbung? Nein!“ verneint; Gratisprodukt (BGH I ZR 35/21)"},
    {"instagram", "bezahlt", "Werbung? Fehlanzeige! Einfach meine Lieblingsjacke von @marke",
     "hoch", "„Werbung? Fehlanzeige!“ verneint"},

    // Negations and "unbezahlte Werbung"-style self-declarations.
    {"instagram", "bezahlt", "keinerlei Werbung, nur meine Meinung zu @marke", "hoch",
     "„keinerlei Werbung“ verneint"},
    {"instagram", "bezahlt", "null Werbung, nur Liebe für @marke", "hoch", "„null Werbung“ verneint"},
    {"instagram", "bezahlt", "niemals Werbung! Ich liebe @marke einfach", "hoch",
     "„niemals Werbung“ verneint"},
    {"instagram", "bezahlt", "Hier gibt's nie Werbung – nur @marke 💕", "hoch",
     "„nie Werbung“ verneint"},
    {"instagram", "bezahlt", "Keine Spur von Werbung – nur Liebe für @marke", "hoch",
     "verneint; „von Werbung“ steht nicht an Kennzeichnungsstelle"},
    {"instagram", "bezahlt", "Keine Ahnung ob das Werbung ist 🤷 @marke", "hoch",
     "„ob das Werbung ist“ ist keine Kennzeichnung"},
    {"instagram", "bezahlt", "Nicht-Werbung: ich liebe @marke", "hoch",
     "„Nicht-Werbung“ bestreitet den kommerziellen Zweck"},
    {"instagram", "bezahlt", "Anti-Werbung | @marke ist einfach gut", "hoch",
     "„Anti-Werbung“ bestreitet den kommerziellen Zweck"},
    {"instagram", "bezahlt", "Werbung (nicht bezahlt) – meine neue Jacke von @marke", "hoch",
     "„nicht bezahlt“ widerspricht der Bezahlung"},
    {"instagram", "bezahlt", "Werbung – nicht gesponsert: meine neue Jacke von @marke", "hoch",
     "„nicht gesponsert“ widerspricht der Bezahlung"},
    {"instagram", "sachbezug", "Werbung (Eigenkauf) – meine neue Jacke von @marke", "hoch",
     "„Eigenkauf“ widerspricht dem Gratisprodukt"},
    {"instagram", "bezahlt", "Werbung – kein Auftrag, keine Bezahlung: @marke", "hoch",
     "„keine Bezahlung“ widerspricht der Bezahlung"},
    {"instagram", "bezahlt", "Werbung, aber keine Kooperation: mein Parfum von @marke", "hoch",
     "„keine Kooperation“ widerspricht der Kooperation"},
    {"instagram", "bezahlt", "Werbung ohne Kooperation – mein Parfum von @marke", "hoch",
     "„ohne Kooperation“ widerspricht der Kooperation"},
    {"instagram", "bezahlt", "Werbung aufgrund von Markennennung, ohne Bezahlung – @marke", "hoch",
     "„ohne Bezahlung“ widerspricht der Bezahlung"},
    {"instagram", "sachbezug", "Werbung aufgrund von Markennennung – selbst gekauft", "hoch",
     "„selbst gekauft“ widerspricht dem Gratisprodukt"},
    {"instagram", "bezahlt", "Werbung* Mein neues Parfum von @marke\n\n*unbezahlt", "hoch",
     "die Fußnote „*unbezahlt“ widerspricht der Bezahlung"},

    // A denial in a sentence next to a clean, visible label: labelled.
    {"instagram", "bezahlt", "Ich mache keine Werbung für Dinge, die ich nicht mag — #werbung",
     "niedrig", "#werbung nach dem Gedankenstrich ist eine eigene, saubere Kennzeichnung"},
    {"instagram", "bezahlt", "Sonnenuntergang ohne Filter ☀️ #werbung @marke", "niedrig",
     "„ohne“ gehört zu „Filter“, nicht zu #werbung"},
    {"instagram", "bezahlt",
     "Anzeige\nIch mache keine Werbung für Produkte, hinter denen ich nicht stehe. Danke @marke",
     "niedrig", "„Anzeige“ in der ersten Zeile kennzeichnet; der Satz danach ändert das nicht"},
    {"instagram", "bezahlt",
     "Werbung | Ehrlich: Ohne Werbung könnte ich diesen Kanal nicht finanzieren. Danke @marke!",
     "niedrig", "„Werbung |“ am Anfang kennzeichnet"},
    {"instagram", "bezahlt", "Werbung | Nicht nur Werbung, sondern Herzensprojekt mit @marke",
     "niedrig", "„Werbung |“ am Anfang kennzeichnet"},
    {"instagram", "bezahlt",
     "Keine Werbung ohne Kennzeichnung: Werbung | Neue Kollektion von @marke", "niedrig",
     "„Werbung |“ nach dem Doppelpunkt kennzeichnet sichtbar"},

    // Addresses and labels joined by a slash or a full stop.
    {"instagram", "bezahlt", "Anfragen: werbung@agentur.de 📩 Neue Schuhe von @marke", "hoch",
     "eine E-Mail-Adresse ist keine Kennzeichnung"},
    {"instagram", "bezahlt", "Kontakt: anzeige@creator-mail.de – mein neues Parfum von @marke",
     "hoch", "eine E-Mail-Adresse ist keine Kennzeichnung"},
    {"instagram", "bezahlt", "Werbung/Anzeige: Mein neues Parfum von @marke", "niedrig",
     "„Werbung/Anzeige:“ am Anfang kennzeichnet"},
    {"instagram", "bezahlt", "Anzeige/Werbung – neue Kollektion von @marke", "niedrig",
     "„Anzeige/Werbung“ am Anfang kennzeichnet"},
    {"instagram", "bezahlt", "Kooperation/Werbung mit @marke – mein Sommer-Look", "niedrig",
     "„Werbung mit @marke“ am Anfang kennzeichnet"},
    {"instagram", "bezahlt", "Werbung.Mein neues Parfum von @marke", "niedrig",
     "fehlendes Leerzeichen nach dem Punkt macht keine Webadresse"},

    // Labels in look-alike letters or with invisible characters.
    {"instagram", "bezahlt", "𝗪𝗲𝗿𝗯𝘂𝗻𝗴 | Neue Kollektion von @marke", "niedrig",
     "fette serifenlose Buchstaben lesen sich als „Werbung“"},
    {"instagram", "bezahlt", "𝐖𝐞𝐫𝐛𝐮𝐧𝐠 | Neue Kollektion von @marke", "niedrig",
     "fette Buchstaben lesen sich als „Werbung“"},
    {"instagram", "bezahlt", "ᴡᴇʀʙᴜɴɢ | Neue Kollektion von @marke", "niedrig",
     "Kapitälchen lesen sich als „Werbung“"},
    {"instagram", "bezahlt", "Ｗｅｒｂｕｎｇ | Neue Kollektion von @marke", "niedrig",
     "breite Buchstaben lesen sich als „Werbung“"},
    {"instagram", "bezahlt", "Wer\u00ADbung | Neue Kollektion von @marke", "niedrig",
     "weiches Trennzeichen ist unsichtbar"},
    {"instagram", "bezahlt", "Wer\u200Bbung | Neue Kollektion von @marke", "niedrig",
     "Leerzeichen ohne Breite ist unsichtbar"},
    {"instagram", "bezahlt", "Wer\u200Dbung | Neue Kollektion von @marke", "niedrig",
     "Verbinder ohne Breite ist unsichtbar"},
    {"instagram", "bezahlt", "Anz\u200Ceige | Neue Kollektion von @marke", "niedrig",
     "Nicht-Verbinder ohne Breite ist unsichtbar"},
    {"instagram", "bezahlt", "Wer\u2060bung | Neue Kollektion von @marke", "niedrig",
     "Wortverbinder ist unsichtbar"},
    {"instagram", "bezahlt", "\uFEFFWer\uFEFFbung | Neue Kollektion von @marke", "niedrig",
     "Byte-Order-Mark ist unsichtbar"},
    {"instagram", "bezahlt", "Bezahlte\u00A0Partnerschaft mit @marke", "niedrig",
     "geschütztes Leerzeichen zwischen den Wörtern"},
    {"instagram", "bezahlt", "Bezahlte\u2007Partnerschaft mit @marke", "niedrig",
     "Ziffernleerzeichen zwischen den Wörtern"},
    {"instagram", "bezahlt", "W E R B U N G | Neue Kollektion von @marke", "niedrig",
     "gesperrt geschrieben bleibt es „Werbung“"},
    {"instagram", "sachbezug", "Werbung wegen Markennennung – danke @marke für das Paket", "niedrig",
     "„Werbung“ am Anfang kennzeichnet, die Begründung danach schadet nicht"},
    {"instagram", "bezahlt", "Dieser Beitrag enthält Werbung für @marke", "hoch",
     "Kennzeichnung im Satz wird nicht erkannt; im Zweifel als ungekennzeichnet behandelt"},
    {"instagram", "bezahlt", "Paid\u00A0partnership with @marke", "mittel",
     "erkannt, aber nur englisch"},
    {"instagram", "bezahlt", "Sponsored\u202Fby @marke", "mittel", "erkannt, aber nur englisch"},

    // Hashtag blocks with commas or emoji between the tags.
    {"instagram", "bezahlt", "#fashion, #ootd, #style, #werbung", "mittel",
     "#werbung am Ende eines Hashtag-Blocks mit Kommas (OLG Celle 13 U 53/17)"},
    {"instagram", "bezahlt", "#fashion ✨ #ootd ✨ #style ✨ #werbung", "mittel",
     "#werbung am Ende eines Hashtag-Blocks mit Emoji"},

    // Discount codes and affiliate hints without declared consideration.
    {"instagram", "keine", "Gutschein ANNA20 spart euch 20%", "mittel",
     "eigener Gutscheincode deutet auf Gegenleistung"},
    {"instagram", "keine", "Rabatt: ANNA20", "mittel", "eigener Rabattcode deutet auf Gegenleistung"},
    {"instagram", "keine", "Mit ANNA20 spart ihr 20 % im Shop von @marke", "mittel",
     "eigener Rabattcode deutet auf Gegenleistung"},
    {"instagram", "keine", "Amazon-Link in Bio (ich bekomme eine kleine Provision)", "mittel",
     "Provision ist Gegenleistung"},
    {"instagram", "keine", "Meine Lieblingsbücher (bezahlter Link)", "mittel",
     "„bezahlter Link“ ist Gegenleistung"},
    {"instagram", "keine", "Alles über meinen Werbelink in der Bio", "mittel",
     "Werbelink deutet auf Provision"},
    {"instagram", "keine", "Ich bekomme keine Provision, ich mag das Buch einfach", "",
     "verneinte Provision ist kein Hinweis"},
};

// Sends each caption through the same two steps, extraction of facts and evaluation of the rules,
// and reduces the findings to their highest severity. Since the shipped rules are used and not a
// set made for the test, a change to a rule file can turn rows red without a change in the code.
// In that case the reason in the row helps to decide whether the rule or the expectation has to
// give way.
TEST(CaptionTable, HighestSeverityWithTheShippedRules) {
  // The directory is found through a macro that holds the source path as a string literal, joined
  // with "/rules" at compile time. The test thus does not depend on the directory it is started
  // from. The rules are loaded once, before the loop, and shared by the rows.
  auto ruleSet = rules::Load(rules::OsDirView(POSTWACH_SOURCE_DIR "/rules"));
  // Has to stop the test, because the result is dereferenced in the loop and holds no rule set
  // after an error. The message of the loader is printed, so a broken rule file is reported as
  // such and not as a long list of wrong severities.
  ASSERT_TRUE(ruleSet) << ruleSet.error().message();
  // A lower bound, not the exact number: rows can be added freely, but a table that lost most of
  // its rows, and would then pass with little checked, is noticed.
  ASSERT_GE(std::size(kCaptions), 40u);
  // One engine serves all rows, so the result for a caption must not depend on the captions
  // extracted before it. A row that fails here but passes alone would point to state kept between
  // calls.
  extract::Engine engine;
  for (const Caption& c : kCaptions) {
    // The trace is attached to the failures below and ends with the loop body, so each message
    // shows just its own row. Without it a failure would name only the line in the loop, which is
    // the same for the whole table.
    SCOPED_TRACE(c.platform + "/" + c.consideration + ": " + c.caption + " — " + c.reason);
    // The jurisdiction is fixed to DE, as the expectations rest on German law. The platform text
    // is converted first, and its value is taken without a check, so a row must use a name that
    // parsePlatform knows. Designated initializers have to follow the order in which the input
    // type declares its members; a new field has to be put in the matching place.
    auto extracted = engine.Extract(core::Context::background(),
                                    {.Platform = core::parsePlatform(c.platform).value(),
                                     .Jurisdiction = "DE",
                                     .Consideration = c.consideration,
                                     .Caption = c.caption});
    // An assertion rather than an expectation, since the facts are read in the next step. It
    // leaves the whole test, so the rows after a failed extraction are not run, whereas a wrong
    // severity further down lets the loop go on and all such rows are reported in one run. The row
    // with the bytes ff and fe shows that invalid UTF-8 is no ground for an error here.
    ASSERT_TRUE(extracted) << extracted.error().message();
    // The evaluation is given the extracted facts and not the caption. A wrong result can thus
    // come from either side: a fact that was extracted wrongly, or a rule that draws the wrong
    // conclusion from a correct one.
    rules::Evaluation evaluation = rules::Evaluate(*ruleSet, extracted->Facts);
    // Each row must be decidable from what it states. If the evaluation still had a question, an
    // empty list of findings could not be read as "nothing to object to", and the comparison below
    // would say little.
    ASSERT_FALSE(evaluation.needsClarification);
    // Starts as empty text, which has rank 0 and is also what a row without findings expects. If
    // the loop below does not run at all, the comparison therefore needs no special case.
    std::string highest;
    // Collected only for the failure message, where it tells which rules produced an unexpected
    // severity.
    std::string ids;
    for (const rules::Finding& f : evaluation.findings) {
      ids += f.RuleID + " ";
      const std::string severity(core::toText(f.Severity));
      // Strictly greater, so the order of the findings does not matter and equal ones change
      // nothing. With niedrig, hoch and mittel in this order, 1 beats 0, then 3 beats 1, and 2
      // does not beat 3, which leaves hoch.
      if (rank(severity) > rank(highest)) highest = severity;
    }
    // Equality works in both directions: a check that became too strict fails just like one that
    // became too lenient. Lesser findings next to the highest one are not compared, so a row can
    // gain or lose them without failing.
    EXPECT_EQ(highest, c.highest) << "findings: " << ids;
    // The dangerous direction: a post with consideration is never without
    // a finding.
    if (c.consideration != "keine") {
      // This does not depend on the expectation in the row. If someone emptied the expected
      // severity of a paid post to make it pass, the comparison above would be content with no
      // findings, but this one would still fail.
      EXPECT_FALSE(evaluation.findings.empty());
    }
  }
}

}  // namespace
}  // namespace postwach
