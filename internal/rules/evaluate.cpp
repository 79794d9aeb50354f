/*
 * Turns the facts of one post into findings by testing them against the rules' conditions.
 * Evaluate drops rules of another jurisdiction and asks Matches about the rest, which walks the
 * fact table and lets holds judge one row at a time. Findings keep the order of the rule set.
 */
#include <algorithm>

#include "rules/facts.h"
#include "rules/rule.h"

namespace postwach::rules {

namespace {

// Whether condition's test of field's fact holds; a test that is absent, or
// a fact no condition can test, always holds.
bool holds(const FactField& field, const Condition& condition, const Facts& facts) {
  if (const auto* choice = std::get_if<ChoiceFact>(&field.access)) {
    const std::vector<Consideration>& accepted = condition.*choice->accepted;
    return accepted.empty() || std::ranges::find(accepted, facts.*choice->value) != accepted.end();
  }
  if (const auto* flag = std::get_if<FlagFact>(&field.access)) {
    const std::optional<bool>& wanted = condition.*flag->wanted;
    // A wanted false is a real test: it fails when the fact is true, while nullopt passes either
    // way.
    return !wanted || *wanted == facts.*flag->value;
  }
  return true;
}

}  // namespace

bool Matches(const Condition& condition, const Facts& facts) {
  return std::ranges::all_of(
      kFactFields, [&](const FactField& field) { return holds(field, condition, facts); });
}

Evaluation Evaluate(const std::vector<Rule>& ruleSet, const Facts& facts) {
  // An unclear consideration ends the evaluation before any rule is tried, so even a rule without
  // conditions yields no finding.
  if (facts.Consideration == Consideration::Unklar) {
    return {.findings = {}, .needsClarification = true};
  }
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
