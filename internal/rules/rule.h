#pragma once
// The rule set: versioned rules that say which findings apply to the facts
// of a post, and the records the check engine exchanges.
#include <optional>
#include <string>
#include <vector>

namespace postwach::rules {

using Consideration = std::string;  // "keine", "unklar", "bezahlt", "sachbezug"
using Severity = std::string;       // "hoch", "mittel", "niedrig"

struct Condition {
  std::vector<rules::Consideration> Consideration;  // empty: no restriction
  std::optional<bool> DisclosurePresent;      // absent: no restriction
  std::optional<bool> DisclosureBeforeCut;    // absent: no restriction
  // Later additions; each, when present, must equal the fact of the same name.
  std::optional<bool> DisclosureNegated;        // kennzeichnung_verneint
  std::optional<bool> DisclosureEnglishOnly;    // kennzeichnung_nur_englisch
  std::optional<bool> DisclosureInHashtags;     // kennzeichnung_in_hashtags
  std::optional<bool> ConsiderationHint;        // hinweis_rabatt_affiliate
};

struct Rule {
  std::string ID;
  int Version = 0;
  std::string Jurisdiction;
  std::string Title;
  struct Condition Condition;
  rules::Severity Severity;
  std::vector<std::string> Sources;
  std::string Fix;
};

struct Facts {
  std::string Platform;
  std::string Jurisdiction;
  rules::Consideration Consideration;
  bool DisclosurePresent = false;
  std::string DisclosureWording;
  bool DisclosureBeforeCut = false;
  // Added after the first release; written as JSON under the keys in
  // brackets, and false for checks stored before them.
  bool DisclosureNegated = false;      // [disclosure_negated] "keine Werbung", "kein #ad", "unbezahlte Werbung"
  bool DisclosureEnglishOnly = false;  // [disclosure_english_only] the visible label is only English ("#ad")
  bool DisclosureInHashtags = false;   // [disclosure_in_hashtags] the label is a hashtag inside a block of hashtags
  bool ConsiderationHint = false;      // [consideration_hint] discount code or affiliate link in the caption
};

struct Finding {
  std::string RuleID;
  int RuleVersion = 0;
  rules::Severity Severity;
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
