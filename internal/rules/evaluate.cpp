#include <algorithm>

#include "rules/rule.h"

namespace postwach::rules {

namespace {

bool holds(const std::optional<bool>& wanted, bool actual) {
  return !wanted || *wanted == actual;
}

}  // namespace

bool Matches(const Condition& condition, const Facts& facts) {
  if (!condition.Consideration.empty() &&
      std::ranges::find(condition.Consideration, facts.Consideration) ==
          condition.Consideration.end()) {
    return false;
  }
  return holds(condition.DisclosurePresent, facts.DisclosurePresent) &&
         holds(condition.DisclosureBeforeCut, facts.DisclosureBeforeCut) &&
         holds(condition.DisclosureNegated, facts.DisclosureNegated) &&
         holds(condition.DisclosureEnglishOnly, facts.DisclosureEnglishOnly) &&
         holds(condition.DisclosureInHashtags, facts.DisclosureInHashtags) &&
         holds(condition.ConsiderationHint, facts.ConsiderationHint);
}

Evaluation Evaluate(const std::vector<Rule>& ruleSet, const Facts& facts) {
  if (facts.Consideration == "unklar") return {.findings = {}, .needsClarification = true};
  Evaluation result;
  for (const Rule& rule : ruleSet) {
    if (rule.Jurisdiction != facts.Jurisdiction || !Matches(rule.Condition, facts)) continue;
    result.findings.push_back(Finding{.RuleID = rule.ID,
                                      .RuleVersion = rule.Version,
                                      .Severity = rule.Severity,
                                      .Title = rule.Title,
                                      .Fix = rule.Fix,
                                      .Sources = rule.Sources});
  }
  return result;
}

}  // namespace postwach::rules
