/*
 * Checks how advertising labels are recognised in captions, how they become facts and a JSON
 * payload, and how that payload is read back. The path runs from detectDisclosure, which scans raw
 * caption bytes, through Engine::Extract, which adds the platform, jurisdiction and declared
 * consideration and writes RawJSON, to ParsePayload, which rebuilds the facts from it. Tables of
 * captions hold the wording rules, while separate tests cover the cut after which the feed hides
 * text. Two more feed in large or malformed input to check bounds and running time. Tests share no
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "extract/engine.h"

namespace postwach::extract {
namespace {

// The facts of a check without a picture, at the payload's end.
#define kNoPicture                                                                    \
  R"("beitrag_story":false,"bild_gelesen":false,"kennzeichnung_im_bild":false,)"      \
  R"("kennzeichnung_bild_wortlaut":"","kennzeichnung_bild_konfidenz":0,)"             \
  R"("kennzeichnung_bild_ausschnitt":"","kennzeichnung_bild_nur_englisch":false,)" \
  R"("kennzeichnung_bild_in_hashtags":false})"


// Joins the unit end to end, so the result has unit.size() * times bytes and is empty for zero.
// The unit may be a multi-byte character: repeat("ä", 30) is 60 bytes long, which the expected
// offsets in this document count on.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Checks where a label is found and which bytes are reported for it. A miss must show in all three
// fields at once: found is false, the wording is empty and the position is -1.
TEST(DetectDisclosure, Table) {
  struct Case {
    std::string name, caption;
    bool found;
    std::string wording;
    // Byte offset of the label's first byte, or -1 when there is none, which is why the type is
    // signed. In "Heute: WERBUNG" the five letters, the colon and the space fill bytes 0 to 6, so
    // the label starts at 7.
    long position;
  };
  // A rejected marker does not end the search. In "Keine Werbung? Doch: #Werbung" the word at byte
  // 6 is negated and passed over, and the hashtag at byte 21 is reported. When a row is added with
  // characters outside ASCII before the label, count their bytes: "Mein Look 🌸 Werbung" gives 10
  // for the text, 4 for the emoji and 1 for the space, so 15.
  const Case cases[] = {
      {"none", "Ein schöner Tag am See", false, "", -1},
      // A plain word inside a sentence is no label since plain words count
      // only where a label stands (formerly found at 6).
      {"capitals in a sentence", "Heute WERBUNG für euch", false, "", -1},
      {"capitals", "Heute: WERBUNG | für euch", true, "WERBUNG", 7},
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
      // "Das ist Werbung." was found at 8; "ist" before it makes it a word of
      // the sentence, no label.
      {"word of a sentence before the full stop", "Das ist Werbung. Neue Schuhe!", false, "",
       -1},
      {"full stop after the label", "Werbung. Neue Schuhe!", true, "Werbung", 0},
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
      // (A line break, not a space, before the marker: a label starts a line.)
      {"umlauts", repeat("ä", 30) + "\nwerbung", true, "werbung", 61},
      // U+1E9E (3 bytes) lowers to U+00DF (2 bytes): offsets stay the caption's.
      {"capital sharp s ahead", "\u1E9E\u1E9E\nWerbung", true, "Werbung", 7},
      // U+0130 (2 bytes) lowers to "i" (1 byte), inside the match.
      {"dotted capital I inside", "x\nanze\u0130ge", true, "anze\u0130ge", 2},
      // U+212A KELVIN SIGN (3 bytes) lowers to "k" — no marker has a k, but
      // it shifts the lowered text ahead of the match.
      {"kelvin ahead", "\u212A\u212A #ad", true, "#ad", 7},
      {"invalid bytes ahead", "\xff\xfe\xc3 Anzeige", true, "Anzeige", 4},
      {"marker at the very end", std::string("\xe2\x80") + "#ad", true, "#ad", 2},
      {"partial marker at the end", "text #werbun", false, "", -1},
      {"truncated utf-8 at the end", "#ad\xe2\x82", true, "#ad", 0},
      // Plain words count only where a label stands.
      {"word of a sentence", "Ich habe Anzeige erstattet.", false, "", -1},
      {"after an article", "Die Werbung im Fernsehen nervt", false, "", -1},
      {"question", "Werbung? Nein!", false, "", -1},
      {"sentence goes on", "Werbung ist nervig", false, "", -1},
      {"in brackets", "Neue Schuhe [Werbung]", true, "Werbung", 13},
      {"in round brackets", "Neue Schuhe (Anzeige)", true, "Anzeige", 13},
      {"after a full stop", "Nicht schlecht. Werbung!", true, "Werbung", 16},
      {"after an emoji", "Mein Look 🌸 Werbung | @marke", true, "Werbung", 15},
      {"before an account", "Werbung für @marke", true, "Werbung", 0},
      {"reason after the label", "Werbung wegen Markennennung", true, "Werbung", 0},
      {"in Kooperation after the label", "Werbung in Kooperation mit @marke", true, "Werbung", 0},
      {"in a story is no label", "Werbung in meiner Story", false, "", -1},
      {"ampersand after the label", "Werbung & Kooperation mit @marke", true, "Werbung", 0},
      {"line start", "Hallo\n✨ Anzeige ✨", true, "Anzeige", 10},
      {"reklame", "Reklame: neue Schuhe", true, "Reklame", 0},
      {"label inside a sentence is not recognised", "Dieser Beitrag enthält Werbung für @marke",
       false, "", -1},
      // Addresses.
      {"e-mail local part", "werbung@agentur.de", false, "", -1},
      {"address with scheme", "https://marke.de/a/werbung", false, "", -1},
      {"www address", "www.werbung.shop", false, "", -1},
      {"two labels with a slash", "Werbung/Anzeige: neue Schuhe", true, "Werbung", 0},
      {"second of two with a slash", "Kooperation/Werbung mit @marke", true, "Werbung", 12},
      {"full stop without a space", "Werbung.Mein Parfum", true, "Werbung", 0},
      // Look-alike letters and invisible characters; the wording and offset
      // are the caption's own bytes.
      {"soft hyphen inside", "Wer\u00ADbung | x", true, "Wer\u00ADbung", 0},
      {"zero-width spaces ahead", "\u200B\u200BWerbung: x", true, "Werbung", 6},
      // A trailing invisible character is not part of the wording.
      {"zero-width joiner at the end", "x: Werbung\u200D", true, "Werbung", 3},
      {"mathematical bold", "𝐖𝐞𝐫𝐛𝐮𝐧𝐠 | x", true, "𝐖𝐞𝐫𝐛𝐮𝐧𝐠", 0},
      {"small capitals", "ᴀɴᴢᴇɪɢᴇ: x", true, "ᴀɴᴢᴇɪɢᴇ", 0},
      {"fullwidth hashtag", "ｘ ＃ｗｅｒｂｕｎｇ", true, "＃ｗｅｒｂｕｎｇ", 4},
      {"no-break space in a phrase", "Bezahlte\u00A0Partnerschaft mit X", true,
       "Bezahlte\u00A0Partnerschaft", 0},
      {"narrow no-break space", "sponsored\u202Fby X", true, "sponsored\u202Fby", 0},
      {"spelled out", "W E R B U N G | Neue Schuhe", true, "W E R B U N G", 0},
      {"spelled out with two spaces", "Neu: A  N  Z  E  I  G  E", true, "A  N  Z  E  I  G  E", 5},
      {"spelled out in a sentence", "Das ist W E R B U N G für euch", false, "", -1},
      {"spelled out, one letter short", "W E R B U N | x", false, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No platform is passed, since wording and position are all this table compares; results that
    // hang on the visible part of a caption are tested with a platform elsewhere.
    Disclosure d = detectDisclosure(c.caption);
    // EXPECT rather than ASSERT lets the remaining fields and rows still run after a mismatch, and
    // the trace above names the row that failed.
    EXPECT_EQ(d.found, c.found);
    EXPECT_EQ(d.wording, c.wording);
    EXPECT_EQ(d.position, c.position);
  }
}

// Pins the byte offset at which each platform cuts a caption, from both sides: the last offset
// still visible and the first one hidden.
TEST(Extract, TruncationPoints) {
  using core::Platform;
  struct Case {
    Platform platform;
    // Number of filler letters before the marker, and so the offset of its "#".
    std::size_t position;
    bool beforeCut;
  };
  // Only the start of the marker counts. At offset 124 the eight bytes of "#werbung" run on to
  // byte 131, beyond Instagram's limit of 125, and the label still counts as visible. A marker
  // starting at 125 is hidden, though it is found all the same.
  const Case cases[] = {
      {Platform::Instagram, 124, true}, {Platform::Instagram, 125, false},
      {Platform::TikTok, 149, true},    {Platform::TikTok, 150, false},
      {Platform::YouTube, 124, true},   {Platform::YouTube, 125, false},
  };
  // Other spellings name no platform at all, so they never get TikTok's view.
  EXPECT_FALSE(core::parsePlatform("Instagram"));
  EXPECT_FALSE(core::parsePlatform("TikTok"));
  Engine engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(core::toText(c.platform)) + " " + std::to_string(c.position));
    // The caption is a single unbroken line with the hashtag glued to the filler. A hashtag is
    // recognised straight after a letter, whereas the plain word "werbung" in that place would be
    // only the tail of a longer word.
    auto result = engine.Extract(core::Context::background(),
                                 {.Platform = c.platform,
                                  .Jurisdiction = "DE",
                                  .Consideration = "bezahlt",
                                  .Caption = std::string(c.position, 'x') + "#werbung"});
    // Must be ASSERT, because the lines below dereference the result and a failed one holds no
    // facts. It also leaves the whole test, so later rows do not run after such a failure.
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->Facts.DisclosurePresent);
    EXPECT_EQ(result->Facts.DisclosureBeforeCut, c.beforeCut);
  }
  // Byte offsets, not characters: 30 umlauts, 69 letters and a colon put
  // the marker at character 100 but byte 130.
  auto late = engine.Extract(core::Context::background(),
                             {.Platform = core::Platform::Instagram,
                              .Jurisdiction = "DE",
                              .Consideration = "bezahlt",
                              .Caption = repeat("ü", 30) + std::string(69, 'a') + ":werbung"});
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->Facts.DisclosurePresent);
  // This is the line that tells the two ways of counting apart: 100 characters would lie under
  // Instagram's 125 and give true, while 130 bytes lie past it and give false. The colon in the
  // caption is needed so that the plain word stands where a label may stand.
  EXPECT_FALSE(late->Facts.DisclosureBeforeCut);
}

// The feed shows only the first lines of a caption (Instagram three, TikTok
// two) before "… mehr"; a long line wraps and takes several of them.
TEST(Extract, LineBreaksHideTheMarker) {
  using core::Platform;
  // Each caption puts its marker well below the byte limits of 125 and 150, so the displayed lines
  // alone decide beforeCut here. Keep new rows that short, or the byte limit could hide a mistake
  // in the line count.
  struct Case {
    std::string name;
    Platform platform;
    std::string caption;
    bool beforeCut;
  };
  // An empty line takes up a displayed line too, which pushes the marker in "fourth line" out of
  // view. Counting the two characters of a CRLF separately would put the marker of "crlf counts
  // once" on line five instead of three. In "wrapped first line" the 60 letters take two lines and
  // the 10 letters one, so the marker lands on line four of three visible ones. Lines after the
  // marker do not matter, as the last row shows.
  const Case cases[] = {
      {"dot lines", Platform::Instagram, "Neues Outfit\n.\n.\n.\n.\n.\n#werbung", false},
      {"third line", Platform::Instagram, "Neues Outfit\nvon heute\n#werbung", true},
      {"fourth line", Platform::Instagram, "Neues Outfit\nvon heute\n\n#werbung", false},
      {"crlf counts once", Platform::Instagram, "Neues Outfit\r\nvon heute\r\n#werbung", true},
      {"lone cr", Platform::Instagram, "a\rb\rc\r#werbung", false},
      {"unicode line separator", Platform::Instagram, "a\u2028b\u2028c\u2028#werbung", false},
      {"tiktok second line", Platform::TikTok, "Mein Setup\n#werbung", true},
      {"tiktok third line", Platform::TikTok, "Mein Setup\nfür den Sommer\n#werbung", false},
      // 60 characters wrap onto two displayed lines of about 42.
      {"wrapped first line", Platform::Instagram,
       std::string(60, 'x') + "\n" + std::string(10, 'y') + "\n#werbung", false},
      {"first line", Platform::Instagram, "Anzeige\n.\n.\n.\n.", true},
  };
  Engine engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = engine.Extract(core::Context::background(),
                                 {.Platform = c.platform, .Jurisdiction = "DE",
                                  .Consideration = "bezahlt", .Caption = c.caption});
    ASSERT_TRUE(result) << result.error().message();
    // A hidden label is still a present one: the cut changes only DisclosureBeforeCut.
    EXPECT_TRUE(result->Facts.DisclosurePresent);
    EXPECT_EQ(result->Facts.DisclosureBeforeCut, c.beforeCut);
  }
  EXPECT_EQ(visibleLines(core::Platform::Instagram), 3u);
  EXPECT_EQ(visibleLines(core::Platform::TikTok), 2u);
  // The table above has no YouTube row, so its line count is pinned only here.
  EXPECT_EQ(visibleLines(core::Platform::YouTube), 3u);
}

// Checks the findings that go beyond a label being there: denial, language, hashtag burial and
// hints at a consideration. They are independent enough that a caption can have no label and still
// be negated or carry a hint.
TEST(DetectDisclosure, FurtherFacts) {
  struct Case {
    std::string name, caption;
    // negated means a denial or an "unpaid" remark stands against a label. englishOnly means the
    // visible labels are all English. inHashtags means the label is buried in a block of hashtags.
    // hint marks discount codes, affiliate links and commissions, and is expected in rows where
    // found is false.
    bool found, negated, englishOnly, inHashtags, hint;
  };
  // Burial takes at least three hashtags in a row with the label not first among them: "#sommer
  // #schuhe #werbung" counts, "#werbung #sommer #schuhe" and "#sommer #werbung" do not. Commas and
  // emoji between hashtags do not break up the block. For the language, "#ad " plus 130 letters
  // and a space put "#werbung" at byte 135, past the cut at 125, so the German label does not lift
  // englishOnly. Likewise the "#werbung" in "denial hidden label" stands on line five and cannot
  // undo the denial on line one.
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
      // Negation per occurrence; a clean visible label undoes a denial in a
      // sentence but not a label that calls itself unpaid.
      {"denial next to a clean label", "Ich mache keine Werbung — #werbung", true, false, false,
       false, false},
      {"negation before an emoji does not reach", "ohne Filter ☀️ #werbung", true, false, false,
       false, false},
      {"unpaid next to a clean label", "Werbung (unbezahlt) #werbung", true, true, false, false,
       false},
      {"denial hidden label", "Keine Werbung!\n.\n.\n.\n#werbung", true, true, false, false,
       false},
      {"hyphenated negation", "Nicht-Werbung", false, true, false, false, false},
      {"keinerlei", "keinerlei Werbung", false, true, false, false, false},
      {"footnote", "Werbung* Neues\n*unbezahlt", false, true, false, false, false},
      {"qualifier six words on", "Werbung aufgrund von Markennennung, ohne Bezahlung", false, true,
       false, false, false},
      {"qualifier stops at the sentence end", "Werbung | Neue Schuhe. Ohne Bezahlung geht nix",
       true, false, false, false, false},
      {"comma block", "#fashion, #ootd, #style, #werbung", true, false, false, true, false},
      {"emoji block", "#fashion ✨ #ootd ✨ #werbung", true, false, false, true, false},
      {"code next to spart", "Mit ANNA20 spart ihr", false, false, false, false, true},
      {"code after rabatt", "Rabatt: ANNA20", false, false, false, false, true},
      {"code before per cent", "ANNA20 = 20%", false, false, false, false, true},
      {"a year is no code", "Sommer 2024 ist super, 20% mehr Sonne", false, false, false, false,
       false},
      {"provision", "ich bekomme eine kleine Provision", false, false, false, false, true},
      {"no provision", "ich bekomme keine Provision", false, false, false, false, false},
      {"bezahlter link", "(bezahlter Link)", false, false, false, false, true},
      {"source code", "Der Code ist auf GitHub", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The platform matters here, because a label behind the cut counts neither as a German one nor
    // as a clean label that outweighs a denial. The expectations hold for Instagram's 125 bytes
    // and three lines.
    Disclosure d = detectDisclosure(c.caption, core::Platform::Instagram);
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
  // A fixed seed gives the same bytes on every run, so a failure can be repeated. The type is
  // unsigned because the multiplication below is meant to overflow, which is defined as wrapping
  // for unsigned but undefined for signed integers.
  unsigned state = 12345;
  for (int i = 0; i < 200000; ++i) {
    state = state * 1103515245 + 12345;
    // Takes a byte from the middle of the state, since the lowest bits of such a generator repeat
    // after very few steps. All byte values can occur, so the text is mostly not valid UTF-8.
    random.push_back(static_cast<char>(state >> 16));
  }
  // Each entry repeats something that starts like a match or makes the scan look around, so work
  // redone per occurrence would add up. The last one repeats the first two bytes of a four-byte
  // character, so each sequence breaks off before it is complete.
  const std::string inputs[] = {
      random,
      repeat("#werbun", 100000),
      repeat("#a ", 100000) + "#werbung",
      repeat("keine ", 50000) + "Werbung",
      repeat("Werbung ", 50000),
      repeat("Werbung | ", 50000),
      repeat("code ", 50000),
      repeat("*link ", 50000),
      std::string(100000, '#'),
      std::string(100000, '\n') + "#werbung",
      repeat("\xf0\x9f", 50000) + "#ad",
  };
  for (const std::string& input : inputs) {
    for (core::Platform platform : {core::Platform::Instagram, core::Platform::TikTok}) {
      Disclosure d = detectDisclosure(input, platform);
      // Random bytes may or may not contain a label, so the result itself is left open; only a
      // reported match has to lie inside the input and agree with it.
      if (d.found) {
        // These two checks must come before the compare and must be ASSERT. A negative position
        // would turn into a huge number in the cast, and std::string::compare throws when the
        // start lies beyond the end.
        ASSERT_GE(d.position, 0);
        ASSERT_LE(static_cast<std::size_t>(d.position) + d.wording.size(), input.size());
        // The wording has to be the caption's own bytes at that position, not a lowered or
        // normalised form of them.
        EXPECT_EQ(input.compare(static_cast<std::size_t>(d.position), d.wording.size(), d.wording),
                  0);
      }
    }
  }
  // "Werbung Werbung …": a plain word followed by a word is no label.
  EXPECT_FALSE(detectDisclosure(repeat("Werbung ", 50000)).found);
  // The only difference from the input before is the bar, which ends the label after one word and
  // so makes it stand alone.
  EXPECT_TRUE(detectDisclosure(repeat("Werbung | ", 50000)).found);
  // The marker is the last of 100001 hashtags in one block, so the burial rule must hold at any
  // block length, not just within a small window.
  EXPECT_TRUE(detectDisclosure(repeat("#a ", 100000) + "#werbung").inHashtags);
  EXPECT_FALSE(detectDisclosure(std::string(100000, '\n') + "#werbung").beforeCut);
}

// A megabyte of almost-labels or of emoji takes well under a second: the
// analysis stays linear (a generous bound, for slow shared machines).
TEST(DetectDisclosure, MegabyteInputs) {
  const std::string inputs[] = {
      repeat("keine werbung ", (1u << 20) / 14),
      repeat("✨", (1u << 20) / 3),
      repeat("Wer\u00ADbung | ", (1u << 20) / 12),
      repeat("𝐖", (1u << 20) / 4),
      repeat("#a, ", (1u << 20) / 4) + "#werbung",
      repeat("* ", (1u << 20) / 2) + "Werbung*",
      repeat("Kooperation/", (1u << 20) / 12) + "Werbung",
      repeat("w e r b u n ", (1u << 20) / 12),
  };
  for (const std::string& input : inputs) {
    // The steady clock never runs backwards, so a change of the system time during the test cannot
    // distort the measurement.
    auto start = std::chrono::steady_clock::now();
    Disclosure d = detectDisclosure(input, core::Platform::Instagram);
    // Taken right after the call, so the checks below are not part of the measured time.
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The rows have no names, so the first 16 bytes of the input identify the one that was too
    // slow.
    EXPECT_LT(elapsed, std::chrono::seconds(2)) << input.substr(0, 16);
    if (d.found) {
      EXPECT_EQ(input.compare(static_cast<std::size_t>(d.position), d.wording.size(), d.wording),
                0);
    }
  }
  // The indexes refer to the order of the table above: the denied label, the emoji and the label
  // with a soft hyphen. Add new inputs at the end, or these lines will check the wrong ones.
  EXPECT_TRUE(detectDisclosure(inputs[0]).negated);
  EXPECT_FALSE(detectDisclosure(inputs[1]).found);
  EXPECT_TRUE(detectDisclosure(inputs[2]).found);
}

// Compares the payload as one whole string, so member order, spacing and spelling are all fixed. A
// new member changes all three expected texts. The shared tail is a macro because only literals,
// not constants, are joined by being written next to each other.
TEST(Extract, FactsAndPayload) {
  Engine engine;
  EXPECT_EQ(engine.ModelVersion(), "regelbasiert-v1");
  auto result =
      engine.Extract(core::Context::background(), {.Platform = core::Platform::TikTok,
                                                   .Jurisdiction = "DE",
                                                   .Consideration = "sachbezug",
                                                   .Caption = "\"Anzeige\" – Danke <3 &"});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Facts.Platform, core::Platform::TikTok);
  EXPECT_EQ(result->Facts.Jurisdiction, "DE");
  EXPECT_EQ(result->Facts.Consideration, core::Consideration::Sachbezug);
  // The quotation marks around the word in the caption are not part of the wording, so none have
  // to be escaped in the payload.
  EXPECT_EQ(result->Facts.DisclosureWording, "Anzeige");
  // The payload has grown four members at its end; the first four keep
  // their order and meaning.
  EXPECT_EQ(result->RawJSON,
            R"({"gegenleistung":"sachbezug","kennzeichnung_vorhanden":true,)"
            R"("kennzeichnung_wortlaut":"Anzeige","kennzeichnung_vor_kuerzung":true,)"
            R"("kennzeichnung_verneint":false,"kennzeichnung_nur_englisch":false,)"
            R"("kennzeichnung_in_hashtags":false,"hinweis_rabatt_affiliate":false,)" kNoPicture);

  auto none = engine.Extract(core::Context::background(), {.Platform = core::Platform::Instagram,
                                                           .Jurisdiction = "DE",
                                                           .Consideration = "keine",
                                                           .Caption = "Nur ein Foto"});
  ASSERT_TRUE(none);
  // Without a label the dependent facts fall back to false and an empty wording, and the payload
  // still writes every member instead of leaving some out.
  EXPECT_FALSE(none->Facts.DisclosurePresent);
  EXPECT_FALSE(none->Facts.DisclosureBeforeCut);
  EXPECT_EQ(none->RawJSON,
            R"({"gegenleistung":"keine","kennzeichnung_vorhanden":false,)"
            R"("kennzeichnung_wortlaut":"","kennzeichnung_vor_kuerzung":false,)"
            R"("kennzeichnung_verneint":false,"kennzeichnung_nur_englisch":false,)"
            R"("kennzeichnung_in_hashtags":false,"hinweis_rabatt_affiliate":false,)" kNoPicture);

  auto flagged = engine.Extract(core::Context::background(),
                                {.Platform = core::Platform::Instagram,
                                 .Jurisdiction = "DE",
                                 .Consideration = "keine",
                                 // "Keine Werbung!" no longer sets the fact next to the
                                 // visible "#ad"; "Unbezahlte" does.
                                 .Caption = "Unbezahlte Werbung! #ad #a #b Code LENA10"});
  ASSERT_TRUE(flagged);
  // "Unbezahlte" has two effects. It disqualifies the earlier "Werbung", so "#ad" becomes the
  // reported wording, and it sets the negated fact although "#ad" itself is clean. The
  // disqualified German word does not count for the language either, so the caption is English
  // only.
  EXPECT_TRUE(flagged->Facts.DisclosureNegated);
  EXPECT_TRUE(flagged->Facts.DisclosureEnglishOnly);
  EXPECT_FALSE(flagged->Facts.DisclosureInHashtags);  // first of its block, first line
  EXPECT_TRUE(flagged->Facts.ConsiderationHint);
  EXPECT_EQ(flagged->RawJSON,
            R"({"gegenleistung":"keine","kennzeichnung_vorhanden":true,)"
            R"("kennzeichnung_wortlaut":"#ad","kennzeichnung_vor_kuerzung":true,)"
            R"("kennzeichnung_verneint":true,"kennzeichnung_nur_englisch":true,)"
            R"("kennzeichnung_in_hashtags":false,"hinweis_rabatt_affiliate":true,)" kNoPicture);
}

TEST(Extract, Errors) {
  Engine engine;
  // The second row has both an empty caption and an empty consideration and expects the caption's
  // message, which fixes the order of the checks. The consideration must match exactly: neither
  // capitals nor a leading space are forgiven. The message quotes the rejected value with escapes,
  // so a line break becomes the two characters \n and the byte 0xFF becomes \xff, which keeps the
  // message on one line and printable.
  const std::pair<extract::Input, std::string> cases[] = {
      {{.Platform = core::Platform::Instagram, .Consideration = "bezahlt", .Caption = ""},
       "extract: caption ist leer"},
      {{.Platform = core::Platform::Instagram, .Consideration = "", .Caption = ""},
       "extract: caption ist leer"},
      {{.Platform = core::Platform::Instagram, .Consideration = "Bezahlt", .Caption = "x"},
       "extract: ungültiger gegenleistung-Wert \"Bezahlt\" — muss vom Einreichenden angegeben "
       "werden"},
      {{.Platform = core::Platform::Instagram, .Consideration = " bezahlt", .Caption = "x"},
       "extract: ungültiger gegenleistung-Wert \" bezahlt\" — muss vom Einreichenden angegeben "
       "werden"},
      {{.Platform = core::Platform::Instagram, .Consideration = "", .Caption = "x"},
       "extract: ungültiger gegenleistung-Wert \"\" — muss vom Einreichenden angegeben werden"},
      {{.Platform = core::Platform::Instagram, .Consideration = "a\"b\\c\n\xff", .Caption = "x"},
       "extract: ungültiger gegenleistung-Wert \"a\\\"b\\\\c\\n\\xff\" — muss vom Einreichenden "
       "angegeben werden"},
  };
  for (const auto& [input, message] : cases) {
    auto result = engine.Extract(core::Context::background(), input);
    // The error may be read only once the result is known to have failed, hence ASSERT.
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error().message(), message);
  }
}

// Checks that facts survive the way through the payload and back. Platform and jurisdiction are
// not members of the payload, so the caller has to supply them again when reading.
TEST(ParsePayload, RoundTripsAndFailures) {
  Engine engine;
  auto extracted =
      engine.Extract(core::Context::background(), {.Platform = core::Platform::Instagram,
                                                   .Jurisdiction = "DE",
                                                   .Consideration = "bezahlt",
                                                   .Caption = "Mit \u1E9E und <#Werbung> \xff"});
  ASSERT_TRUE(extracted);
  auto facts = ParsePayload(extracted->RawJSON, core::Platform::Instagram, "DE");
  ASSERT_TRUE(facts) << facts.error().message();
  EXPECT_EQ(facts->Platform, extracted->Facts.Platform);
  EXPECT_EQ(facts->Jurisdiction, "DE");
  EXPECT_EQ(facts->Consideration, core::Consideration::Bezahlt);
  EXPECT_EQ(facts->DisclosurePresent, true);
  // The caption itself is not stored, only the wording, so the invalid byte at its end never
  // reaches the payload and cannot disturb the parsing.
  EXPECT_EQ(facts->DisclosureWording, "#Werbung");
  EXPECT_EQ(facts->DisclosureBeforeCut, true);

  auto missing =
      ParsePayload(R"({"gegenleistung":"keine","extra":[1,2]})", core::Platform::TikTok, "DE");
  // Only "gegenleistung" is required. An unknown member is ignored whatever its type, and the
  // absent ones read as false or empty.
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->Platform, core::Platform::TikTok);
  EXPECT_EQ(missing->DisclosureWording, "");
  EXPECT_FALSE(missing->DisclosurePresent);

  // A payload stored before the later members existed reads them as false.
  auto older = ParsePayload(R"({"gegenleistung":"bezahlt","kennzeichnung_vorhanden":true,)"
                            R"("kennzeichnung_wortlaut":"#ad","kennzeichnung_vor_kuerzung":true})",
                            core::Platform::Instagram, "DE");
  ASSERT_TRUE(older) << older.error().message();
  EXPECT_TRUE(older->DisclosurePresent);
  EXPECT_FALSE(older->DisclosureNegated);
  EXPECT_FALSE(older->DisclosureEnglishOnly);
  EXPECT_FALSE(older->DisclosureInHashtags);
  EXPECT_FALSE(older->ConsiderationHint);

  auto flagged = engine.Extract(core::Context::background(),
                                {.Platform = core::Platform::TikTok,
                                 .Jurisdiction = "DE",
                                 .Consideration = "keine",
                                 // "unbezahlt", not "kein": a denial no longer counts
                                 // next to the visible "#sponsored".
                                 .Caption = "unbezahlt #ad\n#x #y #sponsored *Link"});
  ASSERT_TRUE(flagged);
  auto reread = ParsePayload(flagged->RawJSON, core::Platform::TikTok, "DE");
  ASSERT_TRUE(reread) << reread.error().message();
  // Comparing with the extracted facts alone would also pass if both sides were false, so the
  // three checks after these require true. "unbezahlt" sets the negation, "*Link" the hint, and
  // "#sponsored" is third in its block on TikTok's second and last visible line.
  EXPECT_EQ(reread->DisclosureNegated, flagged->Facts.DisclosureNegated);
  EXPECT_EQ(reread->DisclosureEnglishOnly, flagged->Facts.DisclosureEnglishOnly);
  EXPECT_EQ(reread->DisclosureInHashtags, flagged->Facts.DisclosureInHashtags);
  EXPECT_EQ(reread->ConsiderationHint, flagged->Facts.ConsiderationHint);
  EXPECT_TRUE(reread->DisclosureNegated);
  EXPECT_TRUE(reread->DisclosureInHashtags);
  EXPECT_TRUE(reread->ConsiderationHint);

  // A message ending in ": " is only a prefix, because the JSON parser's own text follows it; the
  // others must match in full. A missing "gegenleistung" is reported like an empty one. A member
  // of the wrong type, such as "ja" for a boolean, is an error and is not read as false.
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
    auto result = ParsePayload(payload, core::Platform::Instagram, "DE");
    ASSERT_FALSE(result) << payload;
    // With a start position of 0, rfind can match only at the very beginning, so this tests for a
    // prefix without searching the rest of the text.
    EXPECT_EQ(result.error().message().rfind(message, 0), 0u) << result.error().message();
    if (!message.ends_with(": ")) {
      EXPECT_EQ(result.error().message(), message);
    }
  }
}

}  // namespace
}  // namespace postwach::extract
