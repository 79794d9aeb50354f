#include "extract/picture.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace postwach::extract {
namespace {

// Words a recogniser reads with less confidence than this are noise from
// the picture's background, not text; they would stand between a label
// and the start of its line.
constexpr int kNoiseConfidence = 30;
// Short readings ("j", "=D") are mostly the background's texture; they
// count only when read surely.
constexpr int kShortWordConfidence = 80;

// Whether w is text rather than the background's texture: it has a letter
// or digit, and a short one was read surely.
bool isText(const PictureWord& w) {
  int letters = 0;
  for (char c : w.text) letters += std::isalnum(static_cast<unsigned char>(c)) || (c & 0x80) != 0;
  if (letters == 0 || w.confidence < kNoiseConfidence) return false;
  return letters > 2 || w.confidence >= kShortWordConfidence;
}

// The label words that a misread letter may hide. Shorter words ("#ad")
// would match too much with a letter wrong.
constexpr std::string_view kLabelWords[] = {"werbung", "anzeige", "reklame"};
// Ordinary words one letter away from a label word.
constexpr std::string_view kNearLabelWords[] = {"wertung", "anzeigt"};

// Denial words that a misread letter may hide ("kelne", "unbezahIte").
// Only letters a recogniser confuses with each other are taken for one
// another, so that "meine" never becomes "keine".
constexpr std::string_view kDenialWords[] = {"keine", "keinen", "keiner", "nicht",
                                             "unbezahlt", "unbezahlte", "unbezahlter"};
// Short denials that count at any confidence, as they are.
constexpr std::string_view kShortDenials[] = {"kein", "no", "not", "ohne"};

char lowerAscii(char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

bool confusable(char a, char b) {
  constexpr std::string_view kThin = "il";
  return kThin.find(a) != std::string_view::npos && kThin.find(b) != std::string_view::npos;
}

// The word's letters in lower case, without a leading "#", and where they
// start and end in word.
struct Letters {
  std::string lower;
  std::size_t start = 0, end = 0;
};

Letters lettersOf(std::string_view word) {
  Letters l;
  l.start = word.starts_with('#') ? 1 : 0;
  l.end = l.start;
  while (l.end < word.size() && static_cast<unsigned char>(word[l.end]) < 0x80 &&
         std::isalpha(static_cast<unsigned char>(word[l.end]))) {
    ++l.end;
  }
  for (char c : word.substr(l.start, l.end - l.start)) l.lower += lowerAscii(c);
  return l;
}

// The denial word the letters spell, read with at most one thin letter
// mistaken for another; empty when none.
std::string_view denialWord(const std::string& letters) {
  for (std::string_view denial : kShortDenials) {
    if (letters == denial) return denial;
  }
  for (std::string_view denial : kDenialWords) {
    if (letters.size() != denial.size()) continue;
    int wrong = 0;
    for (std::size_t i = 0; i < denial.size(); ++i) {
      if (letters[i] != denial[i]) wrong += confusable(letters[i], denial[i]) ? 1 : 2;
    }
    if (wrong <= 1) return denial;
  }
  return {};
}

// word with a misread label word ("VErBUNG", "Anzelge") spelled right; other
// words unchanged. A leading "#" and trailing punctuation stay as they are.
std::string corrected(std::string_view word) {
  const Letters l = lettersOf(word);
  const std::string& letters = l.lower;
  const std::size_t start = l.start, end = l.end;
  if (std::string_view denial = denialWord(letters); !denial.empty()) {
    return std::string(word.substr(0, start)) + std::string(denial) + std::string(word.substr(end));
  }
  if (std::ranges::find(kNearLabelWords, letters) != std::end(kNearLabelWords)) {
    return std::string(word);
  }
  for (std::string_view label : kLabelWords) {
    if (letters.size() != label.size()) continue;
    int wrong = 0;
    for (std::size_t i = 0; i < label.size(); ++i) wrong += letters[i] != label[i];
    if (wrong <= 1) {
      return std::string(word.substr(0, start)) + std::string(label) + std::string(word.substr(end));
    }
  }
  return std::string(word);
}

int bottom(const PictureBox& b) { return b.y + b.height; }
int right(const PictureBox& b) { return b.x + b.width; }

// Words in reading order, grouped into lines: a word joins a line it
// overlaps vertically by half its height, and a wide gap (a word in another
// corner) starts a line of its own.
std::vector<std::vector<const PictureWord*>> readingLines(const std::vector<const PictureWord*>& words) {
  std::vector<const PictureWord*> byMiddle = words;
  std::ranges::sort(byMiddle, [](const PictureWord* a, const PictureWord* b) {
    return a->box.y * 2 + a->box.height < b->box.y * 2 + b->box.height;
  });
  struct Row {
    PictureBox band;
    std::vector<const PictureWord*> words;
  };
  std::vector<Row> rows;
  for (const PictureWord* w : byMiddle) {
    Row* home = nullptr;
    for (Row& row : rows) {
      int overlap = std::min(bottom(row.band), bottom(w->box)) - std::max(row.band.y, w->box.y);
      if (overlap * 2 >= std::min(row.band.height, w->box.height)) home = &row;
    }
    if (home == nullptr) {
      rows.push_back({.band = w->box, .words = {w}});
    } else {
      home->words.push_back(w);
    }
  }
  std::vector<std::vector<const PictureWord*>> lines;
  for (Row& row : rows) {
    std::ranges::sort(row.words, [](auto* a, auto* b) { return a->box.x < b->box.x; });
    std::vector<const PictureWord*> line;
    for (const PictureWord* w : row.words) {
      if (!line.empty()) {
        const PictureBox& last = line.back()->box;
        int height = std::max(last.height, w->box.height);
        if (w->box.x - right(last) > height * 2) {
          lines.push_back(std::move(line));
          line.clear();
        }
      }
      line.push_back(w);
    }
    if (!line.empty()) lines.push_back(std::move(line));
  }
  std::ranges::stable_sort(lines, [](const auto& a, const auto& b) {
    return a.front()->box.y < b.front()->box.y;
  });
  return lines;
}

// The text of the words, one line of the picture per line, and for each
// word the byte range it takes in it.
struct PictureText {
  std::string text;
  struct Span {
    std::size_t begin, end;
    const PictureWord* word;
  };
  std::vector<Span> spans;
};

PictureText pictureText(const std::vector<const PictureWord*>& words) {
  PictureText out;
  for (const auto& line : readingLines(words)) {
    if (!out.text.empty()) out.text += '\n';
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (i > 0) out.text += ' ';
      std::string word = corrected(line[i]->text);
      out.spans.push_back({out.text.size(), out.text.size() + word.size(), line[i]});
      out.text += word;
    }
  }
  return out;
}

PictureBox around(const PictureBox& a, const PictureBox& b) {
  int x = std::min(a.x, b.x), y = std::min(a.y, b.y);
  return {.x = x, .y = y, .width = std::max(right(a), right(b)) - x,
          .height = std::max(bottom(a), bottom(b)) - y};
}

}  // namespace

PictureLabel findPictureLabel(const std::vector<PictureWord>& words, int minConfidence) {
  // A denial is kept however unsure its reading: recognised text is not
  // trusted more than the caption, so a doubtful "keine" still denies.
  std::vector<const PictureWord*> kept;
  for (const PictureWord& w : words) {
    if (isText(w) || !denialWord(lettersOf(w.text).lower).empty()) kept.push_back(&w);
  }
  PictureLabel label;
  // Text stacked in a picture is one phrase: "KEINE" over "WERBUNG" denies
  // the label. So the lines are read as one text first; a denial there
  // leaves no clean label.
  std::string asOnePhrase = pictureText(kept).text;
  std::ranges::replace(asOnePhrase, '\n', ' ');
  if (detectDisclosureAllVisible(asOnePhrase).negated) {
    label.negated = true;
    return label;
  }
  // A label read with too little confidence does not count; the search goes
  // on without its words, so that a surer label elsewhere is still found.
  while (true) {
    const PictureText text = pictureText(kept);
    const Disclosure found = detectDisclosureAllVisible(text.text);
    label.negated = label.negated || found.negated;
    if (!found.found) return label;
    const std::size_t begin = static_cast<std::size_t>(found.position);
    const std::size_t end = begin + found.wording.size();
    std::vector<const PictureWord*> labelWords;
    for (const PictureText::Span& span : text.spans) {
      if (span.begin < end && span.end > begin) labelWords.push_back(span.word);
    }
    int confidence = 100;
    for (const PictureWord* w : labelWords) confidence = std::min(confidence, w->confidence);
    if (confidence >= minConfidence && !labelWords.empty()) {
      label.found = true;
      label.englishOnly = found.englishOnly;
      label.inHashtags = found.inHashtags;
      label.confidence = confidence;
      label.box = labelWords.front()->box;
      for (const PictureWord* w : labelWords) {
        if (!label.wording.empty()) label.wording += ' ';
        label.wording += w->text;
        label.box = around(label.box, w->box);
      }
      return label;
    }
    std::erase_if(kept, [&](const PictureWord* w) {
      return std::ranges::find(labelWords, w) != labelWords.end();
    });
    if (labelWords.empty()) return label;
  }
}

void addPictureFacts(Result& result, const PictureLabel& label) {
  rules::Facts& facts = result.Facts;
  facts.PictureRead = true;
  facts.PictureDisclosurePresent = label.found;
  facts.PictureDisclosureWording = label.wording;
  facts.PictureDisclosureConfidence = label.found ? label.confidence : 0;
  facts.PictureDisclosureRegion = label.found ? regionText(label.box) : "";
  facts.PictureDisclosureEnglishOnly = label.found && label.englishOnly;
  facts.PictureDisclosureInHashtags = label.found && label.inHashtags;
  facts.DisclosureNegated = facts.DisclosureNegated || label.negated;
  result.RawJSON = encodePayload(facts);
}

std::string regionText(const PictureBox& box) {
  return std::to_string(box.x) + "," + std::to_string(box.y) + "," + std::to_string(box.width) +
         "," + std::to_string(box.height);
}

std::optional<PictureBox> parseRegion(std::string_view text) {
  int values[4];
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at == end || *at != ',') return std::nullopt;
      ++at;
    }
    auto [next, ec] = std::from_chars(at, end, values[i]);
    if (ec != std::errc() || values[i] < 0) return std::nullopt;
    at = next;
  }
  if (at != end || values[2] == 0 || values[3] == 0) return std::nullopt;
  return PictureBox{.x = values[0], .y = values[1], .width = values[2], .height = values[3]};
}

}  // namespace postwach::extract
