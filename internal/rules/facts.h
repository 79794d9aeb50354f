#pragma once
// The facts the extractor derives from a post, described once. The rule
// loader, the evaluator, the stored payload, the archived record and the
// dossier all walk this table, so a new fact is a member of Facts (and of
// Condition when rules may test it) and one row here.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rules/rule.h"

namespace postwach::core {
class JsonWriter;
}

namespace postwach::rules {

// One word of a fixed set (the consideration, "bezahlt"); a condition lists
// the words it accepts.
struct ChoiceFact {
  Consideration Facts::*value;
  std::vector<Consideration> Condition::*accepted;
};

// Free text such as a label's wording; no condition tests it.
struct TextFact {
  std::string Facts::*value;
};

// A whole number such as a confidence; no condition tests it.
struct NumberFact {
  int Facts::*value;
};

// Yes or no; a condition names the value it wants.
struct FlagFact {
  bool Facts::*value;
  std::optional<bool> Condition::*wanted;
};

struct FactField {
  std::string_view german;   // key in the stored payload and in a rule's bedingung
  std::string_view english;  // key in the archived record
  std::string_view label;    // how the dossier lists it; empty: not listed
  std::variant<ChoiceFact, TextFact, NumberFact, FlagFact> access;
};

// Payloads, archived records and rule conditions are written and read in
// this order. Stored payloads are read by their German keys and archived
// records are hashed byte for byte, so keys are never renamed and rows never
// reordered: a new fact goes at the end, and a payload stored before it
// existed reads it as the member's default.
inline constexpr FactField kFactFields[] = {
    {.german = "gegenleistung",
     .english = "consideration",
     .access = ChoiceFact{&Facts::Consideration, &Condition::Consideration}},
    {.german = "kennzeichnung_vorhanden",
     .english = "disclosure_present",
     .label = "Vorhanden",
     .access = FlagFact{&Facts::DisclosurePresent, &Condition::DisclosurePresent}},
    {.german = "kennzeichnung_wortlaut",
     .english = "disclosure_wording",
     .label = "Wortlaut",
     .access = TextFact{&Facts::DisclosureWording}},
    {.german = "kennzeichnung_vor_kuerzung",
     .english = "disclosure_before_cut",
     .label = "Vor Kürzung sichtbar",
     .access = FlagFact{&Facts::DisclosureBeforeCut, &Condition::DisclosureBeforeCut}},
    {.german = "kennzeichnung_verneint",
     .english = "disclosure_negated",
     .access = FlagFact{&Facts::DisclosureNegated, &Condition::DisclosureNegated}},
    {.german = "kennzeichnung_nur_englisch",
     .english = "disclosure_english_only",
     .access = FlagFact{&Facts::DisclosureEnglishOnly, &Condition::DisclosureEnglishOnly}},
    {.german = "kennzeichnung_in_hashtags",
     .english = "disclosure_in_hashtags",
     .access = FlagFact{&Facts::DisclosureInHashtags, &Condition::DisclosureInHashtags}},
    {.german = "hinweis_rabatt_affiliate",
     .english = "consideration_hint",
     .access = FlagFact{&Facts::ConsiderationHint, &Condition::ConsiderationHint}},
    {.german = "beitrag_story",
     .english = "story",
     .access = FlagFact{&Facts::Story, &Condition::Story}},
    {.german = "bild_gelesen",
     .english = "image_read",
     .label = "Bildtext gelesen",
     .access = FlagFact{&Facts::PictureRead, &Condition::PictureRead}},
    {.german = "kennzeichnung_im_bild",
     .english = "image_disclosure_present",
     .label = "Im Bild",
     .access = FlagFact{&Facts::PictureDisclosurePresent, &Condition::PictureDisclosurePresent}},
    {.german = "kennzeichnung_bild_wortlaut",
     .english = "image_disclosure_wording",
     .label = "Wortlaut im Bild",
     .access = TextFact{&Facts::PictureDisclosureWording}},
    {.german = "kennzeichnung_bild_konfidenz",
     .english = "image_disclosure_confidence",
     .label = "Erkennungssicherheit (%)",
     .access = NumberFact{&Facts::PictureDisclosureConfidence}},
    {.german = "kennzeichnung_bild_ausschnitt",
     .english = "image_disclosure_region",
     .access = TextFact{&Facts::PictureDisclosureRegion}},
    {.german = "kennzeichnung_bild_nur_englisch",
     .english = "image_disclosure_english_only",
     .label = "Im Bild nur englisch",
     .access = FlagFact{&Facts::PictureDisclosureEnglishOnly, &Condition::PictureDisclosureEnglishOnly}},
    {.german = "kennzeichnung_bild_in_hashtags",
     .english = "image_disclosure_in_hashtags",
     .label = "Im Bild zwischen Hashtags",
     .access = FlagFact{&Facts::PictureDisclosureInHashtags, &Condition::PictureDisclosureInHashtags}},
};

// A key used twice would make one fact shadow another in every payload,
// record and rule file.
static_assert(
    [] {
      for (const FactField& a : kFactFields) {
        if (a.german.empty() || a.english.empty()) return false;
        for (const FactField& b : kFactFields) {
          if (&a != &b && (a.german == b.german || a.english == b.english)) return false;
        }
      }
      return true;
    }(),
    "every fact needs its own German and English key");

// The vocabulary a fact's key is taken from: the payload's or the record's.
enum class FactKeys { German, English };

// Writes every fact of the table as a member of the JSON object that json
// has open: text and words as strings, a flag as true or false.
void writeFacts(core::JsonWriter& json, const Facts& facts, FactKeys keys);

}  // namespace postwach::rules
