#include "extract/engine.h"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/json.h"
#include "core/quote.h"
#include "core/utf8.h"

namespace postwach::extract {
namespace {

// The caption is searched in a reduced form with one byte ("unit") per
// character: ASCII as its lower-case form; any other character as its simple
// lower-case mapping when that is ASCII (U+0130 gives "i", U+212A gives "k"),
// as kWordUnit when it is a letter, digit or combining mark, as '\n' when it
// breaks the line (U+0085, U+2028, U+2029) and otherwise as kOtherUnit. An
// invalid UTF-8 byte counts as a character of its own and as kOtherUnit. All
// the words searched for are ASCII, so a match here is a match in the
// lower-cased caption, and word boundaries hold for umlauts as well.
constexpr char kWordUnit = static_cast<char>(0x80);
constexpr char kOtherUnit = static_cast<char>(0x81);

// Emoji presentation selectors ("☀️") are marks but belong to the emoji, not
// to a word.
bool isVariationSelector(UChar32 rune) {
  return (rune >= 0xFE00 && rune <= 0xFE0F) || (rune >= 0xE0100 && rune <= 0xE01EF);
}

std::string searchText(std::string_view caption) {
  std::string out;
  out.resize(caption.size());
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < caption.size()) {
    auto c = static_cast<unsigned char>(caption[i]);
    if (c < 0x80) {
      char unit = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      // "\r\n" is one line break; a lone "\r" is one too.
      if (c == '\r') unit = (i + 1 < caption.size() && caption[i + 1] == '\n') ? ' ' : '\n';
      out[n++] = unit;
      ++i;
      continue;
    }
    core::DecodedRune r = core::decodeRune(caption, i);
    char unit = kOtherUnit;
    if (r.valid) {
      auto rune = static_cast<UChar32>(r.rune);
      UChar32 lower = u_tolower(rune);
      if (lower < 0x80) {
        unit = static_cast<char>(lower);
      } else if (rune >= 0xC0 && rune <= 0x24F && rune != 0xD7 && rune != 0xF7) {
        unit = kWordUnit;  // Latin letters with diacritics, the common case
      } else if (rune == 0x85 || rune == 0x2028 || rune == 0x2029) {
        unit = '\n';
      } else if (u_isalnum(rune) || u_isalpha(rune) ||
                 ((U_GET_GC_MASK(rune) & (U_GC_MN_MASK | U_GC_MC_MASK)) != 0 &&
                  !isVariationSelector(rune))) {
        unit = kWordUnit;
      }
    }
    out[n++] = unit;
    i += r.size;
  }
  out.resize(n);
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

// Walks the caption's bytes alongside the units of searchText; only forwards.
class ByteCursor {
 public:
  explicit ByteCursor(std::string_view caption) : caption_(caption) {}
  std::size_t at(std::size_t unit) {
    for (; unit_ < unit && byte_ < caption_.size(); ++unit_) {
      byte_ += static_cast<unsigned char>(caption_[byte_]) < 0x80
                   ? 1
                   : core::decodeRune(caption_, byte_).size;
    }
    return byte_;
  }

 private:
  std::string_view caption_;
  std::size_t unit_ = 0;
  std::size_t byte_ = 0;
};

enum class Kind { German, English, Cue };

struct Entry {
  std::string_view text;  // a space stands for any run of spaces and tabs
  Kind kind;
  bool prefix;  // may go on with further letters ("affiliate" in "affiliatelinks")
};

// Labels must stand as a word or a whole hashtag. At one position the first
// entry in this order that matches wins, so longer phrases come first.
constexpr Entry kEntries[] = {
    {"#werbung", Kind::German, false},
    {"#anzeige", Kind::German, false},
    {"#werbepartnerschaft", Kind::German, false},
    {"#bezahltepartnerschaft", Kind::German, false},
    {"#bezahltewerbepartnerschaft", Kind::German, false},
    {"bezahlte werbepartnerschaft", Kind::German, false},
    {"bezahlte partnerschaft", Kind::German, false},
    {"werbepartnerschaft", Kind::German, false},
    {"werbung", Kind::German, false},
    {"anzeige", Kind::German, false},
    {"#ad", Kind::English, false},
    {"#sponsored", Kind::English, false},
    {"#sponsoredby", Kind::English, false},
    {"#sponsoredpost", Kind::English, false},
    {"#paidpartnership", Kind::English, false},
    {"#advertisement", Kind::English, false},
    {"paid partnership", Kind::English, false},
    {"sponsored by", Kind::English, false},
    {"advertisement", Kind::English, false},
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
    {"partnerlink", Kind::Cue, true},
    {"partner-link", Kind::Cue, true},
    {"werbelink", Kind::Cue, true},
};

// The entries by their first unit, in list order, so that a position is
// compared only with the entries that can start there; "code" and "link"
// (handled apart) mark their first units too.
struct EntryIndex {
  std::array<std::uint8_t, 256> count{};
  std::array<std::array<std::uint8_t, 12>, 256> entries{};
  std::array<bool, 256> starts{};
};

constexpr EntryIndex kIndex = [] {
  EntryIndex index;
  for (std::size_t k = 0; k < std::size(kEntries); ++k) {
    auto first = static_cast<unsigned char>(kEntries[k].text[0]);
    index.entries[first][index.count[first]++] = static_cast<std::uint8_t>(k);
    index.starts[first] = true;
  }
  index.starts['c'] = index.starts['l'] = true;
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

constexpr std::string_view kNegations[] = {
    "kein", "keine", "keinen", "keiner", "keines", "keinem", "nicht", "ohne", "no", "not", "non",
};
constexpr std::string_view kQualifierStems[] = {"unbezahlt", "unbeauftragt", "selbstgekauft",
                                                "unpaid"};

bool hasQualifierStem(std::string_view word) {
  for (std::string_view stem : kQualifierStems) {
    if (word.starts_with(stem)) return true;
  }
  return false;
}

// The word that ends right before unit end (after skipping blanks, quotes,
// brackets and emoji); empty at punctuation, a line break or the start.
std::string_view wordBefore(std::string_view text, std::size_t& end) {
  std::size_t j = end;
  while (j > 0 && (isBlank(text[j - 1]) || text[j - 1] == kOtherUnit || text[j - 1] == '"' ||
                   text[j - 1] == '\'' || text[j - 1] == '(' || text[j - 1] == '*')) {
    --j;
  }
  std::size_t wordEnd = j;
  while (j > 0 && isWord(text[j - 1]) && wordEnd - j < 24) --j;
  end = j;
  return text.substr(j, wordEnd - j);
}

// "keine Werbung", "Kein #ad", "keine bezahlte Partnerschaft", "unbezahlte
// Werbung": a negation or qualifier among the two words before the label.
bool negatedBefore(std::string_view text, std::size_t start) {
  std::size_t end = start;
  for (int words = 0; words < 2; ++words) {
    std::string_view word = wordBefore(text, end);
    if (word.empty()) return false;
    for (std::string_view n : kNegations) {
      if (word == n) return true;
    }
    if (hasQualifierStem(word)) return true;
  }
  return false;
}

// "Werbung (unbezahlt)", "Werbung ohne Auftrag", "Anzeige, selbst gekauft":
// the label itself says that nothing was received.
bool qualifiedAfter(std::string_view text, std::size_t from) {
  std::size_t j = from;
  std::string_view previous;
  for (int words = 0; words < 3; ++words) {
    while (j < text.size() && (isBlank(text[j]) || text[j] == kOtherUnit || text[j] == '(' ||
                               text[j] == ')' || text[j] == ',' || text[j] == ':' ||
                               text[j] == '-' || text[j] == '|' || text[j] == '/' ||
                               text[j] == '"' || text[j] == '*')) {
      ++j;
    }
    std::size_t wordStart = j;
    while (j < text.size() && isWord(text[j]) && j - wordStart < 24) ++j;
    std::string_view word = text.substr(wordStart, j - wordStart);
    if (word.empty()) return false;
    if (hasQualifierStem(word)) return true;
    if (previous == "ohne" && (word == "auftrag" || word == "bezahlung" ||
                               word == "gegenleistung" || word == "entgelt")) {
      return true;
    }
    if (previous == "selbst" && (word == "gekauft" || word == "bezahlt" || word == "finanziert")) {
      return true;
    }
    previous = word;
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
  for (std::string_view w : {"dem", "meinem", "meinen", "mein", "mit", "rabatt", "gutschein"}) {
    if (word == w) return true;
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

// A marker that is part of a web address or file name is no label.
bool inAddress(std::string_view text, std::size_t start, std::size_t end) {
  if (start > 0 && (text[start - 1] == '/' || text[start - 1] == '.')) return true;
  return end + 1 < text.size() && (text[end] == '.' || text[end] == '/') && isWord(text[end + 1]);
}

struct FeedView {
  std::size_t bytes;  // the byte offset at which the feed cuts the caption
  std::size_t lines;  // the lines shown before "… mehr"
};

FeedView feedView(std::string_view platform) {
  // Instagram's help centre: the feed shows the first three lines of a
  // caption, and only captions of at most 125 characters show in full.
  // TikTok states only for captions of boosted posts that at most four
  // lines are displayed; its feed usually shows one or two, about 150
  // characters. Two lines errs towards calling a label hidden.
  if (platform == "tiktok") return {.bytes = 150, .lines = 2};
  return {.bytes = 125, .lines = 3};
}

// Counts the hashtags that stand next to the label at [start, end) with
// nothing but white space between them.
struct HashtagBlock {
  int before = 0;
  int after = 0;
};

HashtagBlock hashtagBlock(std::string_view text, std::size_t start, std::size_t end) {
  auto space = [](char c) { return isBlank(c) || c == '\n'; };
  HashtagBlock block;
  std::size_t j = start;
  while (block.before < 16) {
    std::size_t k = j;
    while (k > 0 && space(text[k - 1])) --k;
    std::size_t wordEnd = k;
    while (k > 0 && isWord(text[k - 1]) && wordEnd - k < 64) --k;
    if (k == wordEnd || k == 0 || text[k - 1] != '#') break;
    j = k - 1;
    ++block.before;
  }
  j = end;
  while (block.after < 16) {
    std::size_t k = j;
    while (k < text.size() && space(text[k])) ++k;
    if (k + 1 >= text.size() || text[k] != '#' || !isWord(text[k + 1])) break;
    ++k;
    std::size_t wordStart = k;
    while (k < text.size() && isWord(text[k]) && k - wordStart < 64) ++k;
    j = k;
    ++block.after;
  }
  return block;
}

constexpr std::string_view kConsiderations[] = {"keine", "unklar", "bezahlt", "sachbezug"};

std::string encodePayload(std::string_view consideration, const Disclosure& disclosure) {
  core::JsonWriter json;
  json.beginObject()
      .key("gegenleistung").text(consideration)
      .key("kennzeichnung_vorhanden").boolean(disclosure.found)
      .key("kennzeichnung_wortlaut").text(disclosure.wording)
      .key("kennzeichnung_vor_kuerzung").boolean(disclosure.beforeCut)
      .key("kennzeichnung_verneint").boolean(disclosure.negated)
      .key("kennzeichnung_nur_englisch").boolean(disclosure.englishOnly)
      .key("kennzeichnung_in_hashtags").boolean(disclosure.inHashtags)
      .key("hinweis_rabatt_affiliate").boolean(disclosure.considerationHint)
      .endObject();
  return json.take();
}

}  // namespace

std::size_t truncationPoint(std::string_view platform) { return feedView(platform).bytes; }

std::size_t visibleLines(std::string_view platform) { return feedView(platform).lines; }

Disclosure detectDisclosure(std::string_view caption, std::string_view platform) {
  const std::string text = searchText(caption);
  const FeedView view = feedView(platform);
  // Characters per displayed line, so that a long line wraps onto the next.
  const std::size_t width = (view.bytes + view.lines - 1) / view.lines;
  ByteCursor cursor(caption);
  Disclosure result;
  std::size_t lineStart = 0;       // unit at which that line starts
  std::size_t displayedBefore = 0;  // displayed lines taken by the lines before it
  bool anyGerman = false, visibleLabel = false, visibleGerman = false;

  // One pass; every check at a position looks at a bounded neighbourhood,
  // so the time stays linear in the caption's length. Only the start of a
  // word or a "#" can begin a marker, so the rest of a word is skipped.
  auto skipWord = [&text](std::size_t i) {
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
    if (!kIndex.starts[first] || (i > 0 && text[i - 1] == '@')) {  // "@name" is an account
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
    if (entry == nullptr) {
      if (std::size_t e = matchEntry(text, i, {"code", Kind::Cue, false}); e != 0) {
        result.considerationHint = result.considerationHint || voucherCode(text, i, e);
      } else if (std::size_t l = matchEntry(text, i, {"link", Kind::Cue, true}); l != 0) {
        result.considerationHint = result.considerationHint || starredLink(text, i, l);
      }
      i = word ? skipWord(i) : i + 1;
      continue;
    }
    if (entry->kind == Kind::Cue) {
      result.considerationHint = true;
      i = skipWord(end);
      continue;
    }
    if (inAddress(text, i, end)) {  // "marke.de/werbung", "werbung.de"
      i = end;
      continue;
    }
    if (negatedBefore(text, i) || qualifiedAfter(text, end)) {
      result.negated = true;
      i = end;
      continue;
    }
    const std::size_t byte = cursor.at(i);
    const std::size_t displayed = displayedBefore + (i - lineStart) / width;
    const bool visible = byte < view.bytes && displayed < view.lines;
    const bool german = entry->kind == Kind::German;
    anyGerman = anyGerman || german;
    visibleLabel = visibleLabel || visible;
    visibleGerman = visibleGerman || (visible && german);
    if (!result.found) {
      const std::size_t byteEnd = cursor.at(end);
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
  return result;
}

core::Result<std::string> parseConsideration(std::string_view text) {
  for (std::string_view valid : kConsiderations) {
    if (text == valid) return std::string(text);
  }
  return core::fail("ungültiger gegenleistung-Wert " + core::quote(text) +
                    " — muss vom Einreichenden angegeben werden");
}

core::Result<Result> Engine::Extract(const core::Context&, const Input& input) const {
  if (input.Caption.empty()) return core::fail("extract: caption ist leer");
  auto consideration = parseConsideration(input.Consideration);
  if (!consideration) return core::wrapped("extract: ", std::move(consideration.error()));
  Disclosure disclosure = detectDisclosure(input.Caption, input.Platform);
  std::string payload = encodePayload(*consideration, disclosure);
  return Result{.Facts = {.Platform = input.Platform,
                          .Jurisdiction = input.Jurisdiction,
                          .Consideration = std::move(*consideration),
                          .DisclosurePresent = disclosure.found,
                          .DisclosureWording = std::move(disclosure.wording),
                          .DisclosureBeforeCut = disclosure.beforeCut,
                          .DisclosureNegated = disclosure.negated,
                          .DisclosureEnglishOnly = disclosure.englishOnly,
                          .DisclosureInHashtags = disclosure.inHashtags,
                          .ConsiderationHint = disclosure.considerationHint},
                .RawJSON = std::move(payload)};
}

core::Result<rules::Facts> ParsePayload(std::string_view payload, std::string_view platform,
                                        std::string_view jurisdiction) {
  rules::Facts facts{.Platform = std::string(platform), .Jurisdiction = std::string(jurisdiction)};
  try {
    nlohmann::json doc = nlohmann::json::parse(payload);
    if (!doc.is_null()) {
      if (!doc.is_object()) {
        return core::fail("extract: payload parse: json: cannot unmarshal " +
                          std::string(doc.type_name()) + " into the payload object");
      }
      auto read = [&doc](const char* key, auto& field) {
        auto it = doc.find(key);
        if (it == doc.end() || it->is_null()) return;
        it->get_to(field);
      };
      read("gegenleistung", facts.Consideration);
      read("kennzeichnung_vorhanden", facts.DisclosurePresent);
      read("kennzeichnung_wortlaut", facts.DisclosureWording);
      read("kennzeichnung_vor_kuerzung", facts.DisclosureBeforeCut);
      // Added later; payloads stored before them read as false.
      read("kennzeichnung_verneint", facts.DisclosureNegated);
      read("kennzeichnung_nur_englisch", facts.DisclosureEnglishOnly);
      read("kennzeichnung_in_hashtags", facts.DisclosureInHashtags);
      read("hinweis_rabatt_affiliate", facts.ConsiderationHint);
    }
  } catch (const nlohmann::json::exception& e) {
    return core::fail(std::string("extract: payload parse: ") + e.what());
  }
  auto consideration = parseConsideration(facts.Consideration);
  if (!consideration) return core::wrapped("extract: ", std::move(consideration.error()));
  return facts;
}

}  // namespace postwach::extract
