#include "extract/engine.h"

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/quote.h"
#include "core/utf8.h"
#include "rules/facts.h"

namespace postwach::extract {
namespace {

// The caption is searched in a reduced form with at most one byte ("unit")
// per character:
// - ASCII as its lower-case form;
// - a character whose simple lower-case mapping is ASCII (U+0130 gives "i",
//   U+212A gives "k") as that;
// - Latin letters with diacritics as kWordUnit;
// - U+0085, U+2028, U+2029 as '\n';
// - typographic quotes as '"', dashes and the minus sign as '-', bullets as
//   '|';
// - small capitals ("ᴡᴇʀʙᴜɴɢ") as their ASCII letter;
// - a character that NFKC with case folding maps to one printable ASCII
//   character as that: mathematical bold and sans-serif letters, fullwidth
//   forms, and the no-break spaces U+00A0, U+202F, U+2007 (which become ' ');
// - a character that it maps to nothing (soft hyphen, zero-width space,
//   joiners, word joiner, byte order mark, variation selectors) as no unit
//   at all, so that "Wer\u00ADbung" reads as "werbung";
// - other spaces as ' '; letters, digits and combining marks as kWordUnit;
//   anything else (emoji, symbols) as kOtherUnit.
// An invalid UTF-8 byte counts as a character of its own and as kOtherUnit.
// All the words searched for are ASCII, so a match here is a match in the
// folded caption, and word boundaries hold for umlauts as well.
constexpr char kWordUnit = static_cast<char>(0x80);
constexpr char kOtherUnit = static_cast<char>(0x81);
constexpr char kNoUnit = 0;  // internal: the character gives no unit

// Emoji presentation selectors ("☀️") are marks but belong to the emoji, not
// to a word.
bool isVariationSelector(UChar32 rune) {
  return (rune >= 0xFE00 && rune <= 0xFE0F) || (rune >= 0xE0100 && rune <= 0xE01EF);
}

char smallCapital(UChar32 rune) {
  switch (rune) {
    case 0x1D00: return 'a';
    case 0x0299: return 'b';
    case 0x1D04: return 'c';
    case 0x1D05: return 'd';
    case 0x1D07: return 'e';
    case 0xA730: return 'f';
    case 0x0262: return 'g';
    case 0x029C: return 'h';
    case 0x026A: return 'i';
    case 0x1D0A: return 'j';
    case 0x1D0B: return 'k';
    case 0x029F: return 'l';
    case 0x1D0D: return 'm';
    case 0x0274: return 'n';
    case 0x1D0F: return 'o';
    case 0x1D18: return 'p';
    case 0xA7AF: return 'q';
    case 0x0280: return 'r';
    case 0xA731: return 's';
    case 0x1D1B: return 't';
    case 0x1D1C: return 'u';
    case 0x1D20: return 'v';
    case 0x1D21: return 'w';
    case 0x028F: return 'y';
    case 0x1D22: return 'z';
    default: return kNoUnit;
  }
}

const icu::Normalizer2* nfkcCasefold() {
  static const icu::Normalizer2* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCCasefoldInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return instance;
}

// The unit of one valid non-ASCII code point, or kNoUnit.
char runeUnit(UChar32 rune, const icu::Normalizer2* fold) {
  UChar32 lower = u_tolower(rune);
  if (lower < 0x80) return static_cast<char>(lower);
  if (rune >= 0xC0 && rune <= 0x24F && rune != 0xD7 && rune != 0xF7) return kWordUnit;
  switch (rune) {
    case 0x85: case 0x2028: case 0x2029:
      return '\n';
    case 0xAB: case 0xBB: case 0x2018: case 0x2019: case 0x201A: case 0x201B: case 0x201C:
    case 0x201D: case 0x201E: case 0x201F: case 0x2039: case 0x203A:
      return '"';
    case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2015: case 0x2212:
      return '-';
    case 0x2022: case 0xB7: case 0x2219: case 0x25CF: case 0x25AA: case 0x2023:
      return '|';
    default:
      break;
  }
  if (char c = smallCapital(rune); c != kNoUnit) return c;
  if (fold != nullptr) {
    icu::UnicodeString mapped;
    if (fold->getDecomposition(rune, mapped)) {
      if (mapped.isEmpty()) return kNoUnit;
      if (mapped.length() == 1 && mapped.charAt(0) >= 0x20 && mapped.charAt(0) < 0x7F) {
        char16_t c = mapped.charAt(0);
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      }
    }
  }
  if ((U_GET_GC_MASK(rune) & U_GC_ZS_MASK) != 0) return ' ';
  if (u_isalnum(rune) || u_isalpha(rune) ||
      ((U_GET_GC_MASK(rune) & (U_GC_MN_MASK | U_GC_MC_MASK)) != 0 &&
       !isVariationSelector(rune))) {
    return kWordUnit;
  }
  return kOtherUnit;
}

// The reduced caption and, for each unit, the byte offset of its character
// in the caption (offsets[size] is the caption's length).
struct SearchText {
  std::string text;
  std::vector<std::size_t> offsets;
  // The byte just after the character of unit u.
  std::size_t byteEnd(std::string_view caption, std::size_t u) const {
    std::size_t at = offsets[u];
    return at + (static_cast<unsigned char>(caption[at]) < 0x80
                     ? 1
                     : core::decodeRune(caption, at).size);
  }
};

SearchText searchText(std::string_view caption) {
  const icu::Normalizer2* fold = nfkcCasefold();
  SearchText out;
  out.text.resize(caption.size());
  out.offsets.resize(caption.size() + 1);
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < caption.size()) {
    auto c = static_cast<unsigned char>(caption[i]);
    if (c < 0x80) {
      char unit = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      // "\r\n" is one line break; a lone "\r" is one too.
      if (c == '\r') unit = (i + 1 < caption.size() && caption[i + 1] == '\n') ? ' ' : '\n';
      out.offsets[n] = i;
      out.text[n++] = unit;
      ++i;
      continue;
    }
    core::DecodedRune r = core::decodeRune(caption, i);
    char unit = r.valid ? runeUnit(static_cast<UChar32>(r.rune), fold) : kOtherUnit;
    if (unit != kNoUnit) {
      out.offsets[n] = i;
      out.text[n++] = unit;
    }
    i += r.size;
  }
  out.text.resize(n);
  out.offsets[n] = caption.size();
  out.offsets.resize(n + 1);
  return out;
}

constexpr std::array<bool, 256> kWordUnits = [] {
  std::array<bool, 256> word{};
  for (int c = 'a'; c <= 'z'; ++c) word[c] = true;
  for (int c = '0'; c <= '9'; ++c) word[c] = true;
  word['_'] = true;
  word[static_cast<unsigned char>(kWordUnit)] = true;
  return word;
}();

bool isWord(char c) { return kWordUnits[static_cast<unsigned char>(c)]; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isQuote(char c) { return c == '"' || c == '\''; }

enum class Kind { German, English, Cue };

struct Entry {
  std::string_view text;  // a space stands for any run of spaces and tabs
  Kind kind;
  bool prefix;  // may go on with further letters ("affiliate" in "affiliatelinks")
  // A plain word ("Werbung") is a label only where a label stands: see
  // labelPosition and labelFollows. Hashtags and phrases count anywhere.
  bool plain = false;
};

// Labels must stand as a word or a whole hashtag. At one position the first
// entry in this order that matches wins, so longer phrases come first.
constexpr Entry kEntries[] = {
    {"#werbung", Kind::German, false},
    {"#anzeige", Kind::German, false},
    {"#reklame", Kind::German, false},
    {"#werbepartnerschaft", Kind::German, false},
    {"#bezahltepartnerschaft", Kind::German, false},
    {"#bezahltewerbepartnerschaft", Kind::German, false},
    {"bezahlte werbepartnerschaft", Kind::German, false},
    {"bezahlte partnerschaft", Kind::German, false},
    {"werbepartnerschaft", Kind::German, false},
    {"werbung", Kind::German, false, true},
    {"anzeige", Kind::German, false, true},
    {"reklame", Kind::German, false, true},
    {"#ad", Kind::English, false},
    {"#sponsored", Kind::English, false},
    {"#sponsoredby", Kind::English, false},
    {"#sponsoredpost", Kind::English, false},
    {"#paidpartnership", Kind::English, false},
    {"#advertisement", Kind::English, false},
    {"paid partnership", Kind::English, false},
    {"sponsored by", Kind::English, false},
    {"advertisement", Kind::English, false, true},
    // Hints that something was received after all: discount codes and
    // commission links are consideration too.
    {"rabattcode", Kind::Cue, true},
    {"rabatt-code", Kind::Cue, true},
    {"gutscheincode", Kind::Cue, true},
    {"gutschein-code", Kind::Cue, true},
    {"discountcode", Kind::Cue, true},
    {"discount code", Kind::Cue, true},
    {"promocode", Kind::Cue, true},
    {"promo code", Kind::Cue, true},
    {"affiliate", Kind::Cue, true},
    {"provisionslink", Kind::Cue, true},
    {"provisions-link", Kind::Cue, true},
    {"provision", Kind::Cue, true},
    {"partnerlink", Kind::Cue, true},
    {"partner-link", Kind::Cue, true},
    {"werbelink", Kind::Cue, true},
    {"bezahlter link", Kind::Cue, true},
    {"bezahlte link", Kind::Cue, true},
};

// The most entries that share a first unit, so that the index is sized from
// the list itself and a longer list cannot overflow it.
constexpr std::size_t kMaxSameFirst = [] {
  std::array<std::size_t, 256> count{};
  std::size_t most = 0;
  for (const Entry& e : kEntries) {
    most = std::max(most, ++count[static_cast<unsigned char>(e.text[0])]);
  }
  return most;
}();
static_assert(std::size(kEntries) <= 255, "entry numbers are stored in one byte");

// The entries by their first unit, in list order, so that a position is
// compared only with the entries that can start there.
struct EntryIndex {
  std::array<std::uint8_t, 256> count{};
  std::array<std::array<std::uint8_t, kMaxSameFirst>, 256> entries{};
};

constexpr EntryIndex kIndex = [] {
  EntryIndex index;
  for (std::size_t k = 0; k < std::size(kEntries); ++k) {
    auto first = static_cast<unsigned char>(kEntries[k].text[0]);
    index.entries[first][index.count[first]++] = static_cast<std::uint8_t>(k);
  }
  return index;
}();

// The unit after the match of entry at i, or 0 when it does not match.
std::size_t matchEntry(std::string_view text, std::size_t i, const Entry& e) {
  std::size_t j = i;
  for (std::size_t k = 0; k < e.text.size(); ++k) {
    if (e.text[k] == ' ') {
      if (j >= text.size() || !isBlank(text[j])) return 0;
      while (j < text.size() && isBlank(text[j])) ++j;
      continue;
    }
    if (j >= text.size() || text[j] != e.text[k]) return 0;
    ++j;
  }
  if (!e.prefix && j < text.size() && isWord(text[j])) return 0;
  return j;
}

// "W E R B U N G": the letters of word, each standing alone, one or two
// blanks apart; the unit after the last letter, or 0.
std::size_t matchSpacedOut(std::string_view text, std::size_t i, std::string_view word) {
  std::size_t j = i;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (k > 0) {
      std::size_t blanks = j;
      while (j < text.size() && isBlank(text[j]) && j - blanks < 2) ++j;
      if (j == blanks) return 0;
    }
    if (j >= text.size() || text[j] != word[k]) return 0;
    ++j;
    if (j < text.size() && isWord(text[j])) return 0;
  }
  return j;
}

bool oneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool startsWithOneOf(std::string_view word, std::initializer_list<std::string_view> stems) {
  return std::any_of(stems.begin(), stems.end(),
                     [word](std::string_view s) { return word.starts_with(s); });
}

// "für" in units.
constexpr std::string_view kFuer = "f\x80r";

bool isNegation(std::string_view word) {
  return oneOf(word, {"kein", "keine", "keinen", "keiner", "keines", "keinem", "keinerlei", "nicht",
                      "ohne", "null", "nie", "niemals", "no", "not", "non", "anti"});
}

// "unbezahlte Werbung", "selbstgekaufte …": the word itself says that
// nothing was received.
bool isQualifierStem(std::string_view word) {
  return startsWithOneOf(word, {"unbezahlt", "unbeauftragt", "selbstgekauft", "selbstbezahlt",
                                "unpaid", "eigenkauf", "unsponsored"});
}

// The word that ends right before unit end (after skipping blanks and
// quotes, never punctuation, emoji or a line break); end moves to its start.
std::string_view wordBefore(std::string_view text, std::size_t& end) {
  std::size_t j = end;
  while (j > 0 && end - j < 8 && (isBlank(text[j - 1]) || isQuote(text[j - 1]))) --j;
  std::size_t wordEnd = j;
  while (j > 0 && isWord(text[j - 1]) && wordEnd - j < 24) --j;
  if (j > 0 && isWord(text[j - 1])) return {};  // longer than any word looked for
  end = j;
  return text.substr(j, wordEnd - j);
}

enum class Negation { None, Denial, Qualified };

// The words right before the marker at start: "keine Werbung", "Kein #ad",
// "Nicht-Werbung", "keine bezahlte Partnerschaft" (a negation, Denial) or
// "unbezahlte Werbung" (Qualified). The scope is the one word before the
// marker, or two when the nearer is an adjective such as "bezahlte"; it
// never crosses punctuation, emoji or a line break.
Negation negatedBefore(std::string_view text, std::size_t start) {
  std::size_t end = start;
  if (start >= 2 && text[start - 1] == '-' && isWord(text[start - 2])) {
    --end;  // "Nicht-Werbung", "Anti-Werbung"
    std::string_view word = wordBefore(text, end);
    if (isNegation(word)) return Negation::Denial;
    if (isQualifierStem(word)) return Negation::Qualified;
    return Negation::None;
  }
  for (int words = 0; words < 2; ++words) {
    std::string_view word = wordBefore(text, end);
    if (word.empty()) return Negation::None;
    if (isNegation(word)) return Negation::Denial;
    if (isQualifierStem(word)) return Negation::Qualified;
    if (!oneOf(word, {"bezahlte", "bezahlter", "bezahltes", "gesponserte", "echte", "richtige",
                      "offizielle", "versteckte", "klassische"})) {
      return Negation::None;
    }
  }
  return Negation::None;
}

bool isQualifierPair(std::string_view previous, std::string_view word) {
  if (oneOf(previous, {"ohne", "kein", "keine", "keinen", "keinerlei", "nicht"}) &&
      (oneOf(word, {"auftrag", "bezahlung", "bezahlt", "gegenleistung", "entgelt", "kooperation",
                    "gesponsert", "sponsoring", "beauftragt", "honorar", "verg\x80tung"}))) {
    return true;
  }
  if (previous == "selbst" && oneOf(word, {"gekauft", "bezahlt", "finanziert"})) return true;
  return oneOf(previous, {"not", "no"}) && oneOf(word, {"paid", "sponsored", "payment"});
}

// "Werbung (unbezahlt)", "Werbung – kein Auftrag, keine Bezahlung", "Werbung
// aufgrund von Markennennung – selbst gekauft": within the six words after
// the marker, up to the end of the sentence, the label says that nothing
// was received.
bool qualifiedAfter(std::string_view text, std::size_t from) {
  std::size_t j = from;
  std::string_view previous;
  for (int words = 0; words < 6; ++words) {
    while (j < text.size() && j - from < 64 &&
           (isBlank(text[j]) || isQuote(text[j]) || text[j] == kOtherUnit || text[j] == '(' ||
            text[j] == ')' || text[j] == '[' || text[j] == ']' || text[j] == ',' ||
            text[j] == ':' || text[j] == '-' || text[j] == '|' || text[j] == '/' ||
            text[j] == '*')) {
      ++j;
    }
    std::size_t wordStart = j;
    while (j < text.size() && isWord(text[j]) && j - wordStart < 24) ++j;
    std::string_view word = text.substr(wordStart, j - wordStart);
    if (word.empty()) return false;
    if (isQualifierStem(word) || isQualifierPair(previous, word)) return true;
    previous = word;
  }
  return false;
}

// Where a plain word stands as a label: at the start of the caption or of a
// line, after a sentence or a label separator (". ! ? : | ; –"), after an
// emoji, or in brackets ("[Werbung]", "(Anzeige)"), with only blanks,
// quotes, emoji, bullets and brackets in between; "Werbung/Anzeige" and
// "Kooperation/Werbung" at such a place count as one label. Preceded by a
// word of the same sentence ("die Werbung", "eine Anzeige") it is no label.
bool labelPosition(std::string_view text, std::size_t start) {
  std::size_t j = start;
  for (int slashes = 0; slashes < 3; ++slashes) {
    bool skipped = false, emoji = false;
    while (j > 0 && start - j < 32) {
      char p = text[j - 1];
      if (p == '(' || p == '[' || p == '{') return true;
      if (isBlank(p) || isQuote(p) || p == '*' || p == '>' || p == '~') {
        skipped = true;
      } else if (p == kOtherUnit) {
        skipped = emoji = true;
      } else {
        break;
      }
      --j;
    }
    if (j == 0 || text[j - 1] == '\n' || emoji) return true;
    char p = text[j - 1];
    if (p == '.' || p == '!' || p == '?' || p == ':' || p == '|' || p == ';' || p == ')' ||
        p == ']') {
      return true;
    }
    if (p == '-') return skipped || j < 2 || !isWord(text[j - 2]);  // "Schleich-Werbung"
    if (p != '/' || skipped) return false;
    // "Kooperation/Werbung": go on before the word ahead of the slash.
    --j;
    std::size_t wordEnd = j;
    while (j > 0 && isWord(text[j - 1]) && wordEnd - j < 24) --j;
    if (j == wordEnd || (j > 0 && isWord(text[j - 1]))) return false;
  }
  return false;
}

// What follows a plain word that is a label: a label separator (": | – - —
// * / ) ] • & +", ".", "!"), an emoji, a hashtag, an account, the end of the
// line or caption, "wegen"/"aufgrund" ("Werbung wegen Markennennung"), "in
// Kooperation/Zusammenarbeit/Partnerschaft", or
// "mit/für/von/bei/x @account". Not "?" ("Werbung?
// Nein!"), not "," and not a word that goes on with the sentence.
bool labelFollows(std::string_view text, std::size_t end) {
  std::size_t j = end;
  while (j < text.size() && j - end < 8 && (isBlank(text[j]) || isQuote(text[j]))) ++j;
  if (j >= text.size() || text[j] == '\n') return true;
  char c = text[j];
  if (c == '-' && j == end && j + 1 < text.size() && isWord(text[j + 1])) {
    return false;  // "Werbung-Kampagne"
  }
  if (c == ':' || c == '|' || c == '-' || c == '*' || c == '/' || c == ')' || c == ']' ||
      c == '}' || c == '.' || c == '!' || c == ';' || c == '(' || c == '#' || c == '@' ||
      c == '>' || c == '&' || c == '+' || c == kOtherUnit) {
    return true;
  }
  if (!isWord(c)) return false;
  std::size_t wordStart = j;
  while (j < text.size() && isWord(text[j]) && j - wordStart < 8) ++j;
  std::string_view word = text.substr(wordStart, j - wordStart);
  // "Werbung wegen Markennennung", "Werbung aufgrund von Verlinkung".
  if (oneOf(word, {"wegen", "wg", "aufgrund"})) return true;
  if (word == "in") {  // "Werbung in Kooperation mit …"
    std::size_t k = j;
    while (k < text.size() && k - j < 4 && isBlank(text[k])) ++k;
    return k > j && startsWithOneOf(text.substr(k, 16),
                                    {"kooperation", "zusammenarbeit", "partnerschaft"});
  }
  if (!oneOf(word, {"mit", kFuer, "fuer", "von", "bei", "x", "with", "by"})) return false;
  std::size_t k = j;
  while (k < text.size() && k - j < 4 && isBlank(text[k])) ++k;
  return k > j && k < text.size() && text[k] == '@';
}

// "*unbezahlt" as a footnote somewhere in the caption: a "*" at the start
// of a line or after a blank, followed by a qualifier.
bool footnoteQualifier(std::string_view text) {
  for (std::size_t j = 0; j < text.size(); ++j) {
    if (text[j] != '*' || (j > 0 && text[j - 1] != '\n' && !isBlank(text[j - 1]))) continue;
    if (qualifiedAfter(text, j + 1)) return true;
  }
  return false;
}

// "Code ANNA20", "mit dem Code SOMMER": the word "code" followed by a
// voucher token with a digit, or preceded by a word that makes it one.
bool voucherCode(std::string_view text, std::size_t i, std::size_t end) {
  std::size_t j = end;
  while (j < text.size() && (isBlank(text[j]) || text[j] == ':' || text[j] == '"' ||
                             text[j] == kOtherUnit) && j - end < 4) {
    ++j;
  }
  std::size_t tokenStart = j;
  bool digit = false;
  while (j < text.size() && isWord(text[j]) && j - tokenStart < 24) {
    digit = digit || (text[j] >= '0' && text[j] <= '9');
    ++j;
  }
  if (j - tokenStart >= 3 && digit) return true;
  std::size_t before = i;
  std::string_view word = wordBefore(text, before);
  return oneOf(word, {"dem", "meinem", "meinen", "mein", "mit", "rabatt", "gutschein"});
}

// "Gutschein ANNA20", "Rabatt: ANNA20", "Mit ANNA20 spart ihr 20 %": a
// token of ASCII letters and at least two digits, next to a word about
// saving or a per cent sign.
bool codeToken(std::string_view text, std::size_t start, std::size_t end) {
  if (end - start < 4 || end - start > 20) return false;
  int digits = 0, letters = 0;
  for (std::size_t j = start; j < end; ++j) {
    if (text[j] >= '0' && text[j] <= '9') {
      ++digits;
    } else if (text[j] >= 'a' && text[j] <= 'z') {
      ++letters;
    } else {
      return false;
    }
  }
  if (digits < 2 || letters < 2) return false;
  std::size_t before = start;
  while (before > 0 && start - before < 4 && (isBlank(text[before - 1]) || text[before - 1] == ':' ||
                                               isQuote(text[before - 1]))) {
    --before;
  }
  std::string_view previous = wordBefore(text, before);
  if (oneOf(previous, {"code", "gutschein", "rabatt", "rabattcode", "gutscheincode", "promocode",
                       "discount", "voucher", "coupon"})) {
    return true;
  }
  std::size_t j = end;
  while (j < text.size() && j - end < 4 && (isBlank(text[j]) || isQuote(text[j]))) ++j;
  std::size_t wordStart = j;
  while (j < text.size() && isWord(text[j]) && j - wordStart < 12) ++j;
  if (oneOf(text.substr(wordStart, j - wordStart),
            {"spart", "sparst", "sparen", "spare", "rabatt", "off"})) {
    return true;
  }
  for (std::size_t k = end; k < text.size() && k - end < 12 && text[k] != '\n'; ++k) {
    if (text[k] == '%') return true;
  }
  return false;
}

// "*Link", "Link in Bio *": a link marked with the asterisk that commonly
// flags a commission link.
bool starredLink(std::string_view text, std::size_t i, std::size_t end) {
  for (std::size_t j = i; j > 0 && i - j < 3; --j) {
    if (text[j - 1] == '*') return true;
    if (text[j - 1] == '\n') break;
  }
  for (std::size_t j = end; j < text.size() && j - end < 12 && text[j] != '\n'; ++j) {
    if (text[j] == '*') return true;
  }
  return false;
}

// A discount or commission hint in the word at [start, end) that is no
// entry: "Code ANNA20", "*Link", "ANNA20 spart".
bool hintAt(std::string_view text, std::size_t start, std::size_t end) {
  if (std::size_t e = matchEntry(text, start, {"code", Kind::Cue, false}); e != 0) {
    return voucherCode(text, start, e);
  }
  if (std::size_t l = matchEntry(text, start, {"link", Kind::Cue, true}); l != 0) {
    return starredLink(text, start, l);
  }
  return codeToken(text, start, end);
}

constexpr std::string_view kTopLevelDomains[] = {
    "de", "com", "net", "org", "at", "ch", "eu", "io", "info", "shop", "store", "me",
    "co", "tv", "app", "online", "berlin", "biz", "uk", "fr", "it", "nl", "es", "link"};

// A marker that is part of a web address or an e-mail address is no label:
// the token around it has "://", begins with "www.", has "@" right after the
// marker ("werbung@agentur.de"), a domain ending right after it
// ("werbung.de") or a domain before the slash ahead of it
// ("marke.de/werbung"). "Werbung/Anzeige", "Kooperation/Werbung" and
// "Werbung.Mein" are no addresses.
bool inAddress(std::string_view text, std::size_t start, std::size_t end) {
  if (end < text.size() && text[end] == '@') return true;
  if (end + 1 < text.size() && text[end] == '.') {
    std::size_t j = end + 1;
    while (j < text.size() && text[j] >= 'a' && text[j] <= 'z' && j - end < 8) ++j;
    std::string_view tld = text.substr(end + 1, j - end - 1);
    if ((j >= text.size() || !isWord(text[j])) &&
        std::find(std::begin(kTopLevelDomains), std::end(kTopLevelDomains), tld) !=
            std::end(kTopLevelDomains)) {
      return true;
    }
  }
  // The token before the marker, back to white space or the start.
  std::size_t j = start;
  bool domain = false;
  const bool beforeSlash = start > 0 && text[start - 1] == '/';
  while (j > 0 && start - j < 256) {
    char p = text[j - 1];
    if (isBlank(p) || p == '\n' || p == kOtherUnit || p == '(' || isQuote(p)) break;
    if (p == ':' && j + 1 < text.size() && text[j] == '/' && text[j + 1] == '/') return true;
    if (p == '.' && j + 1 < text.size() && text[j] >= 'a' && text[j] <= 'z' &&
        text[j + 1] >= 'a' && text[j + 1] <= 'z') {
      domain = true;
    }
    --j;
  }
  if (start - j >= 4 && text.substr(j, 4) == "www.") return true;
  return beforeSlash && domain;
}

// Counts the hashtags that stand next to the label at [start, end) with
// nothing but white space, commas, emoji or bullets between them.
struct HashtagBlock {
  int before = 0;
  int after = 0;
};

bool betweenTags(char c) {
  return isBlank(c) || c == '\n' || c == ',' || c == ';' || c == '|' || c == kOtherUnit;
}

HashtagBlock hashtagBlock(std::string_view text, std::size_t start, std::size_t end) {
  HashtagBlock block;
  std::size_t j = start;
  while (block.before < 16) {
    std::size_t k = j;
    while (k > 0 && j - k < 16 && betweenTags(text[k - 1])) --k;
    std::size_t wordEnd = k;
    while (k > 0 && isWord(text[k - 1]) && wordEnd - k < 64) --k;
    if (k == wordEnd || k == 0 || text[k - 1] != '#') break;
    j = k - 1;
    ++block.before;
  }
  j = end;
  while (block.after < 16) {
    std::size_t k = j;
    while (k < text.size() && k - j < 16 && betweenTags(text[k])) ++k;
    if (k + 1 >= text.size() || text[k] != '#' || !isWord(text[k + 1])) break;
    ++k;
    std::size_t wordStart = k;
    while (k < text.size() && isWord(text[k]) && k - wordStart < 64) ++k;
    j = k;
    ++block.after;
  }
  return block;
}

// One visitor out of several lambdas.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Clang 16, which builds the fuzz targets, deduces no aggregate's arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

struct FeedView {
  std::size_t bytes;  // the byte offset at which the feed cuts the caption
  std::size_t lines;  // the lines shown before "… mehr"
};

FeedView feedView(core::Platform platform) {
  // Instagram's help centre: the feed shows the first three lines of a
  // caption, and only captions of at most 125 characters show in full.
  // TikTok states only for captions of boosted posts that at most four
  // lines are displayed; its feed usually shows one or two, about 150
  // characters. Two lines errs towards calling a label hidden.
  if (platform == core::Platform::TikTok) return {.bytes = 150, .lines = 2};
  return {.bytes = 125, .lines = 3};
}

}  // namespace

// The payload holds the derived facts only: platform and jurisdiction are
// stored with the check itself.
std::string encodePayload(const rules::Facts& facts) {
  core::JsonWriter json;
  json.beginObject();
  rules::writeFacts(json, facts, rules::FactKeys::German);
  json.endObject();
  return json.take();
}

std::size_t truncationPoint(core::Platform platform) { return feedView(platform).bytes; }

std::size_t visibleLines(core::Platform platform) { return feedView(platform).lines; }

namespace {

Disclosure detectInView(std::string_view caption, const FeedView view) {
  const SearchText search = searchText(caption);
  const std::string_view text = search.text;
  // Characters per displayed line, so that a long line wraps onto the next.
  const std::size_t width = (view.bytes + view.lines - 1) / view.lines;
  const bool footnote = footnoteQualifier(text);
  Disclosure result;
  std::size_t lineStart = 0;       // unit at which that line starts
  std::size_t displayedBefore = 0;  // displayed lines taken by the lines before it
  bool anyGerman = false, visibleLabel = false, visibleGerman = false;
  bool denial = false, qualified = false;

  // One pass; every check at a position looks at a bounded neighbourhood,
  // so the time stays linear in the caption's length. Only the start of a
  // word or a "#" can begin a marker, so the rest of a word is skipped.
  auto skipWord = [text](std::size_t i) {
    while (i < text.size() && isWord(text[i])) ++i;
    return i;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      displayedBefore += std::max<std::size_t>(1, (i - lineStart + width - 1) / width);
      lineStart = ++i;
      continue;
    }
    const auto first = static_cast<unsigned char>(c);
    const bool word = isWord(c);
    if (i > 0 && text[i - 1] == '@') {  // "@name" is an account
      i = word ? skipWord(i) : i + 1;
      continue;
    }
    const Entry* entry = nullptr;
    std::size_t end = 0;
    for (std::size_t k = 0; k < kIndex.count[first]; ++k) {
      const Entry& e = kEntries[kIndex.entries[first][k]];
      if ((end = matchEntry(text, i, e)) != 0) {
        entry = &e;
        break;
      }
    }
    if (entry == nullptr && word && (i + 1 >= text.size() || !isWord(text[i + 1]))) {
      // A lone letter may begin a spelled-out "W E R B U N G".
      for (const Entry& e : kEntries) {
        if (e.plain && (end = matchSpacedOut(text, i, e.text)) != 0) {
          entry = &e;
          break;
        }
      }
    }
    if (entry == nullptr) {
      if (!word) {
        ++i;
        continue;
      }
      const std::size_t wordEnd = skipWord(i);
      if (!result.considerationHint) result.considerationHint = hintAt(text, i, wordEnd);
      i = wordEnd;
      continue;
    }
    if (entry->kind == Kind::Cue) {
      // "keine Provision", "ohne Affiliate-Links" deny the hint.
      result.considerationHint =
          result.considerationHint || negatedBefore(text, i) == Negation::None;
      i = skipWord(end);
      continue;
    }
    if (inAddress(text, i, end)) {  // "marke.de/werbung", "werbung.de", "werbung@agentur.de"
      i = end;
      continue;
    }
    const bool place = !entry->plain || labelPosition(text, i);
    Negation negation = negatedBefore(text, i);
    if (negation == Negation::None && place &&
        (qualifiedAfter(text, end) || (footnote && end < text.size() && text[end] == '*'))) {
      negation = Negation::Qualified;
    }
    if (negation != Negation::None) {
      (negation == Negation::Qualified ? qualified : denial) = true;
      i = end;
      continue;
    }
    if (!place || (entry->plain && !labelFollows(text, end))) {
      i = end;  // an ordinary word: "die Werbung im Fernsehen", "Werbung? Nein!"
      continue;
    }
    const std::size_t byte = search.offsets[i];
    const std::size_t displayed = displayedBefore + (i - lineStart) / width;
    const bool visible = byte < view.bytes && displayed < view.lines;
    const bool german = entry->kind == Kind::German;
    anyGerman = anyGerman || german;
    visibleLabel = visibleLabel || visible;
    visibleGerman = visibleGerman || (visible && german);
    if (!result.found) {
      const std::size_t byteEnd = search.byteEnd(caption, end - 1);
      result.found = true;
      result.wording = std::string(caption.substr(byte, byteEnd - byte));
      result.position = static_cast<long>(byte);
      result.beforeCut = visible;
      if (entry->text[0] == '#') {
        HashtagBlock block = hashtagBlock(text, i, end);
        // Behind another hashtag in a block of at least three, the label
        // reads as one more tag and goes unnoticed.
        result.inHashtags = block.before > 0 && block.before + 1 + block.after >= 3;
      }
    }
    i = end;
  }
  result.englishOnly = result.found && (visibleLabel ? !visibleGerman : !anyGerman);
  // A label that calls itself unpaid ("Werbung (unbezahlt)") contradicts a
  // consideration wherever it stands; a denial in a sentence ("Ich mache
  // keine Werbung für …") does not undo a clean label that the reader sees.
  result.negated = qualified || (denial && !visibleLabel);
  return result;
}

}  // namespace

Disclosure detectDisclosure(std::string_view caption, core::Platform platform) {
  return detectInView(caption, feedView(platform));
}

Disclosure detectDisclosureAllVisible(std::string_view text) {
  // More bytes and lines than any text a picture holds.
  return detectInView(text, {.bytes = std::size_t{1} << 40, .lines = std::size_t{1} << 20});
}

core::Result<rules::Consideration> parseConsideration(std::string_view text) {
  if (std::optional<rules::Consideration> word = core::parseConsideration(text)) return *word;
  return core::fail("ungültiger gegenleistung-Wert " + core::quote(text) +
                    " — muss vom Einreichenden angegeben werden");
}

core::Result<Result> Engine::Extract(const core::Context&, const Input& input) const {
  if (input.Caption.empty()) return core::fail("extract: caption ist leer");
  auto consideration = parseConsideration(input.Consideration);
  if (!consideration) return core::wrapped("extract: ", std::move(consideration.error()));
  Disclosure disclosure = detectDisclosure(input.Caption, input.Platform);
  rules::Facts facts{.Platform = input.Platform,
                     .Jurisdiction = input.Jurisdiction,
                     .Consideration = *consideration,
                     .DisclosurePresent = disclosure.found,
                     .DisclosureWording = std::move(disclosure.wording),
                     .DisclosureBeforeCut = disclosure.beforeCut,
                     .DisclosureNegated = disclosure.negated,
                     .DisclosureEnglishOnly = disclosure.englishOnly,
                     .DisclosureInHashtags = disclosure.inHashtags,
                     .ConsiderationHint = disclosure.considerationHint,
                     .Story = input.PostType == "story"};
  std::string payload = encodePayload(facts);
  return Result{.Facts = std::move(facts), .RawJSON = std::move(payload)};
}

core::Result<rules::Facts> ParsePayload(std::string_view payload, core::Platform platform,
                                        std::string_view jurisdiction) {
  rules::Facts facts{.Platform = platform, .Jurisdiction = std::string(jurisdiction)};
  // A word is checked once the whole payload is read; a missing one reads
  // as "" and is refused like any word no consideration has.
  std::array<std::string, std::size(rules::kFactFields)> words;
  try {
    nlohmann::json doc = nlohmann::json::parse(payload);
    if (!doc.is_null()) {
      if (!doc.is_object()) {
        return core::fail("extract: payload parse: json: cannot unmarshal " +
                          std::string(doc.type_name()) + " into the payload object");
      }
      // A key that is missing or null leaves the fact at its default, as in
      // payloads stored before the fact existed.
      for (std::size_t i = 0; i < std::size(rules::kFactFields); ++i) {
        const rules::FactField& field = rules::kFactFields[i];
        auto it = doc.find(field.german);
        if (it == doc.end() || it->is_null()) continue;
        std::visit(Overloaded{[&](const rules::ChoiceFact&) { it->get_to(words[i]); },
                              [&](const auto& fact) { it->get_to(facts.*fact.value); }},
                   field.access);
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return core::fail(std::string("extract: payload parse: ") + e.what());
  }
  for (std::size_t i = 0; i < std::size(rules::kFactFields); ++i) {
    const auto* choice = std::get_if<rules::ChoiceFact>(&rules::kFactFields[i].access);
    if (choice == nullptr) continue;
    auto word = parseConsideration(words[i]);
    if (!word) return core::wrapped("extract: ", std::move(word.error()));
    facts.*choice->value = *word;
  }
  return facts;
}

}  // namespace postwach::extract
