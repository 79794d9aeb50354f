#pragma once
// The rule set: versioned rules that say which findings apply to the facts
// of a post, and the records the check engine exchanges.
#include <optional>
#include <string>
#include <vector>

#include "core/domain.h"

namespace postwach::rules {

using core::Consideration;
using core::Severity;

// What a rule asks of the facts: each member, when present, must hold for
// the fact of the same name. rules/facts.h gives their names in rule files.
struct Condition {
  std::vector<rules::Consideration> Consideration;  // empty: no restriction
  std::optional<bool> DisclosurePresent;      // absent: no restriction
  std::optional<bool> DisclosureBeforeCut;
  std::optional<bool> DisclosureNegated;
  std::optional<bool> DisclosureEnglishOnly;
  std::optional<bool> DisclosureInHashtags;
  std::optional<bool> ConsiderationHint;
  std::optional<bool> Story;
  std::optional<bool> PictureRead;
  std::optional<bool> PictureDisclosurePresent;
  std::optional<bool> PictureDisclosureEnglishOnly;
  std::optional<bool> PictureDisclosureInHashtags;
};

struct Rule {
  std::string ID;
  int Version = 0;
  std::string Jurisdiction;
  std::string Title;
  struct Condition Condition;
  rules::Severity Severity{};
  std::vector<std::string> Sources;
  std::string Fix;
};

// The facts of one check: where the post appears, and what the extractor
// derived from it. rules/facts.h describes the derived ones and their keys.
struct Facts {
  core::Platform Platform{};
  std::string Jurisdiction;
  rules::Consideration Consideration{};
  bool DisclosurePresent = false;
  std::string DisclosureWording;
  bool DisclosureBeforeCut = false;
  // Added after the first release; false for checks stored before them.
  bool DisclosureNegated = false;      // "keine Werbung", "kein #ad", "unbezahlte Werbung"
  bool DisclosureEnglishOnly = false;  // the visible label is only English ("#ad")
  bool DisclosureInHashtags = false;   // the label is a hashtag inside a block of hashtags
  bool ConsiderationHint = false;      // discount code or affiliate link in the caption
  // The post is a Story: it has no caption under it, only its picture.
  bool Story = false;
  // What the still image shows; all empty when there was none or its text
  // could not be read (PictureRead false).
  bool PictureRead = false;
  bool PictureDisclosurePresent = false;  // a clean label, recognised with enough confidence
  std::string PictureDisclosureWording;   // as recognised
  int PictureDisclosureConfidence = 0;    // the recogniser's confidence in it, 0 to 100
  std::string PictureDisclosureRegion;    // "x,y,w,h" in pixels of the picture
  // The picture's label is English only ("#ad"), or buried among hashtags.
  bool PictureDisclosureEnglishOnly = false;
  bool PictureDisclosureInHashtags = false;
};

struct Finding {
  std::string RuleID;
  int RuleVersion = 0;
  rules::Severity Severity{};
  std::string Title;
  std::string Fix;
  std::vector<std::string> Sources;
};

struct Evaluation {
  std::vector<Finding> findings;
  bool needsClarification = false;
};

// True when every part of the condition that is present holds for facts.
bool Matches(const Condition& condition, const Facts& facts);
// The findings of every rule that applies to facts, in rule-set order.
Evaluation Evaluate(const std::vector<Rule>& ruleSet, const Facts& facts);

}  // namespace postwach::rules
