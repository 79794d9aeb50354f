/*
 * Tests how YAML rule files become rules and how those rules are matched against facts. The
 * loading tests write small files into a temporary directory, read it through OsDirView and
 * compare the decoded rules, the fingerprint or the error text. The matching tests use no files:
 * they build rules and facts in memory and pass them to Evaluate, which yields findings, or to
 * Matches, which answers for a single condition. The tests share helper functions but no state, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/sha256.h"
#include "rules/loader.h"
#include "rules/rule.h"
#include "support/files.h"

namespace postwach::rules {
namespace {

namespace fs = std::filesystem;

// A temporary rule directory, removed at the end of the test.
using Files = std::map<std::string, std::string>;

// Each object owns its directory from constructor to destructor. Use it in place rather than
// copying it: both copies would hold the same path, and the first to go would delete the files of
// the other.
class RuleDir {
 public:
  // A name ending in "/" makes a subdirectory, and its text is ignored. For the others the
  // temporary stream is destroyed at the end of its statement, so each file is flushed and closed
  // before a load reads it.
  explicit RuleDir(const Files& files) {
    path_ = testing::makeTempDir("postwach-rules");
    for (const auto& [name, text] : files) {
      if (name.ends_with("/")) {
        fs::create_directories(path_ / name);
      } else {
        std::ofstream(path_ / name) << text;
      }
    }
  }
  ~RuleDir() { fs::remove_all(path_); }
  core::Result<std::vector<Rule>> load() const { return Load(OsDirView(path_)); }
  // A failed load gives its message behind "error: ", which can't equal a hex digest, so a
  // comparison with an expected hash fails and shows the reason.
  std::string fingerprint() const {
    auto loaded = LoadWithFingerprint(OsDirView(path_));
    return loaded ? loaded->sha256Hex : "error: " + loaded.error().message();
  }

 private:
  fs::path path_;
};

std::string rule(const std::string& id, const std::string& extra = "") {
  return "id: " + id + "\nversion: 1\nland: DE\ntitel: T " + id + "\nschwere: hoch\n" + extra;
}

// Besides the known fields, the text holds an unknown key and a second YAML document. Neither is
// an error: the key is skipped and only the first document becomes a rule. The second has no
// version or land, so reading it would make the load fail.
TEST(Load, DecodesEveryField) {
  RuleDir dir(Files{{"a.yaml", R"(id: bezahlt-ohne-kennzeichnung
version: 3
land: DE
titel: Bezahlte Werbung ohne Kennzeichnung
bedingung:
  gegenleistung: [bezahlt, sachbezug]
  kennzeichnung_vorhanden: false
  kennzeichnung_vor_kuerzung: true
schwere: hoch
fundstelle:
  - § 5a Abs. 4 UWG
  - § 6 Abs. 1 Nr. 1 DDG
korrektur: "Kennzeichnen Sie den Beitrag."
unbekannt: ignoriert
---
id: zweites-dokument
)"}});
  auto rules = dir.load();
  ASSERT_TRUE(rules) << rules.error().message();
  ASSERT_EQ(rules->size(), 1u);
  const Rule& r = (*rules)[0];
  EXPECT_EQ(r.ID, "bezahlt-ohne-kennzeichnung");
  EXPECT_EQ(r.Version, 3);
  EXPECT_EQ(r.Jurisdiction, "DE");
  EXPECT_EQ(r.Title, "Bezahlte Werbung ohne Kennzeichnung");
  EXPECT_EQ(r.Condition.Consideration,
            (std::vector<Consideration>{Consideration::Bezahlt, Consideration::Sachbezug}));
  EXPECT_EQ(r.Condition.DisclosurePresent, std::optional<bool>(false));
  EXPECT_EQ(r.Condition.DisclosureBeforeCut, std::optional<bool>(true));
  EXPECT_EQ(r.Severity, Severity::Hoch);
  EXPECT_EQ(r.Sources, (std::vector<std::string>{"§ 5a Abs. 4 UWG", "§ 6 Abs. 1 Nr. 1 DDG"}));
  EXPECT_EQ(r.Fix, "Kennzeichnen Sie den Beitrag.");
}

// An optional condition key has three outcomes: a boolean is stored, a missing key or a null (~)
// leaves the optional empty, and another word is an error naming the file and the key.
TEST(Load, LaterConditionKeysAreOptional) {
  RuleDir dir(Files{{"a.yaml", rule("a", "bedingung:\n"
                                         "  kennzeichnung_verneint: true\n"
                                         "  kennzeichnung_nur_englisch: false\n"
                                         "  kennzeichnung_in_hashtags: true\n"
                                         "  hinweis_rabatt_affiliate: ~\n")},
                    {"b.yaml", rule("b", "bedingung:\n  kennzeichnung_vorhanden: true\n")},
                    {"c.yaml", rule("c", "bedingung:\n  hinweis_rabatt_affiliate: vielleicht\n")}});
  auto rules = dir.load();
  // a.yaml and b.yaml are valid, yet no rules come back: the error in c.yaml fails the load as a
  // whole.
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message(),
            "rules: parse c.yaml: cannot decode hinweis_rabatt_affiliate into a boolean");

  // The same directory without c.yaml, so that the values decoded from the two valid files can be
  // looked at.
  RuleDir good(Files{{"a.yaml", rule("a", "bedingung:\n"
                                          "  kennzeichnung_verneint: true\n"
                                          "  kennzeichnung_nur_englisch: false\n"
                                          "  kennzeichnung_in_hashtags: true\n"
                                          "  hinweis_rabatt_affiliate: ~\n")},
                     {"b.yaml", rule("b", "bedingung:\n  kennzeichnung_vorhanden: true\n")}});
  auto loaded = good.load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Index 0 is a.yaml and index 1 is b.yaml because rules come in file name order.
  const Condition& a = (*loaded)[0].Condition;
  EXPECT_EQ(a.DisclosureNegated, std::optional<bool>(true));
  EXPECT_EQ(a.DisclosureEnglishOnly, std::optional<bool>(false));
  EXPECT_EQ(a.DisclosureInHashtags, std::optional<bool>(true));
  EXPECT_FALSE(a.ConsiderationHint.has_value());
  const Condition& b = (*loaded)[1].Condition;
  EXPECT_FALSE(b.DisclosureNegated.has_value());
  EXPECT_FALSE(b.DisclosureEnglishOnly.has_value());
  EXPECT_FALSE(b.DisclosureInHashtags.has_value());
  EXPECT_FALSE(b.ConsiderationHint.has_value());
}

// The suffix must be exactly ".yaml" in lower case, which drops c.yml, C.YAML and noext, and
// d.yaml is dropped as a directory. Order is by byte value, so "B" comes before "a". The test
// needs a case-sensitive file system, since B.yaml and b.yaml have to be two files.
TEST(Load, SelectsOnlyYamlFilesOfTheRootInNameOrder) {
  RuleDir dir(Files{{"b.yaml", rule("b")},
               {"a.yaml", rule("a")},
               {"c.yml", rule("c")},
               {"C.YAML", rule("C")},
               {"d.yaml/", ""},
               {"noext", rule("n")},
               {"B.yaml", rule("B")}});
  auto rules = dir.load();
  ASSERT_TRUE(rules) << rules.error().message();
  std::vector<std::string> ids;
  for (const Rule& r : *rules) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b"}));
}

// The fingerprint an archive records changes with any byte, name or file of
// the loaded rules, and with nothing else in the directory.
TEST(Load, FingerprintCoversNamesAndBytesOfTheLoadedFiles) {
  const Files base{{"a.yaml", rule("a")}, {"b.yaml", rule("b")}};
  // The hashed stream is, for each file in name order, the name, a zero byte, the size in decimal,
  // a zero byte and the contents. For a.yaml it begins with "a.yaml", zero, "51", zero, as
  // rule("a") is 51 bytes long. The sum has to start with a std::string: a literal plus '\0' would
  // be pointer arithmetic and add no byte.
  const std::string expected = core::sha256Hex(
      std::string("a.yaml") + '\0' + std::to_string(rule("a").size()) + '\0' + rule("a") +
      "b.yaml" + '\0' + std::to_string(rule("b").size()) + '\0' + rule("b"));
  EXPECT_EQ(RuleDir(base).fingerprint(), expected);
  // A file that isn't loaded leaves the fingerprint as it was.
  Files withNotes = base;
  withNotes["notizen.txt"] = "nicht geladen";
  EXPECT_EQ(RuleDir(withNotes).fingerprint(), expected);
  // One change per entry: contents, name, a file less, a file more. The first adds just a YAML
  // comment, so the decoded rules stay equal and only the bytes differ.
  const Files changed[] = {
      {{"a.yaml", rule("a", "# Kommentar\n")}, {"b.yaml", rule("b")}},
      {{"a2.yaml", rule("a")}, {"b.yaml", rule("b")}},
      {{"a.yaml", rule("a")}},
      {{"a.yaml", rule("a")}, {"b.yaml", rule("b")}, {"c.yaml", rule("c")}},
  };
  for (const Files& files : changed) EXPECT_NE(RuleDir(files).fingerprint(), expected);
}

// Null counts as absent on both levels: a null key leaves its optional empty, and a "bedingung:"
// with nothing after it gives a condition without restrictions.
TEST(Load, NullConditionPartsAreAbsent) {
  RuleDir dir(Files{{"a.yaml", rule("a", "bedingung:\n  kennzeichnung_vorhanden: ~\n")},
               {"b.yaml", rule("b", "bedingung:\n")}});
  auto rules = dir.load();
  ASSERT_TRUE(rules) << rules.error().message();
  EXPECT_FALSE((*rules)[0].Condition.DisclosurePresent.has_value());
  EXPECT_TRUE((*rules)[1].Condition.Consideration.empty());
}

TEST(Load, Errors) {
  struct Case {
    Files files;
    std::string message;  // exact, or a prefix when it ends in ": "
  };
  // The cases also fix the order of the checks: id, version, land, then schwere. A file with only
  // id and version lacks both land and schwere, and the message names land. Version 0 is reported
  // as missing, and a repeated id is blamed on the later file, here c.yaml after a.yaml.
  const Case cases[] = {
      {{{"a.yaml", ""}}, "rules: a.yaml: missing id"},
      {{{"a.yaml", "id: x\nland: DE\n"}}, "rules: a.yaml: missing version"},
      {{{"a.yaml", "id: x\nversion: 0\nland: DE\n"}}, "rules: a.yaml: missing version"},
      {{{"a.yaml", "id: x\nversion: 1\n"}}, "rules: a.yaml: missing land (jurisdiction)"},
      {{{"a.yaml", rule("x")}, {"b.yaml", rule("y")}, {"c.yaml", rule("x")}},
       "rules: c.yaml: duplicate rule id x"},
      {{{"a.yaml", "- id: x\n"}}, "rules: parse a.yaml: "},
      {{{"a.yaml", "id: [x]\nversion: 1\nland: DE\n"}}, "rules: parse a.yaml: "},
      {{{"a.yaml", "id: x\nversion: eins\nland: DE\n"}}, "rules: parse a.yaml: "},
      {{{"a.yaml", "id: x\nversion: 1\nland: DE\nbedingung: [1]\n"}}, "rules: parse a.yaml: "},
      {{{"a.yaml", "id: x\nversion: 1\nland: DE\nbedingung:\n  kennzeichnung_vorhanden: vielleicht\n"}},
       "rules: parse a.yaml: "},
      {{{"a.yaml", "id: [x\n"}}, "rules: parse a.yaml: "},
      {{{"a.yaml", "id: x\n  - y: z\n"}}, "rules: parse a.yaml: "},
      {{{"a.yaml", rule("ok")}, {"b.yaml", "id: y\nversion: 1\n"}},
       "rules: b.yaml: missing land (jurisdiction)"},
      // Duplicate keys are invalid YAML; the library would let the first win.
      {{{"a.yaml", rule("x", "bedingung:\n  gegenleistung: [bezahlt]\nbedingung:\n  gegenleistung: [keine]\n")}},
       "rules: parse a.yaml: yaml: line 8: mapping key \"bedingung\" already defined"},
      {{{"a.yaml", rule("x", "bedingung:\n  kennzeichnung_vorhanden: true\n  kennzeichnung_vorhanden: false\n")}},
       "rules: parse a.yaml: "},
      // A severity the finding table refuses would fail every check it applies to.
      {{{"a.yaml", "id: x\nversion: 1\nland: DE\nschwere: kritisch\n"}},
       "rules: a.yaml: unknown schwere \"kritisch\" (hoch, mittel or niedrig)"},
      {{{"a.yaml", "id: x\nversion: 1\nland: DE\n"}},
       "rules: a.yaml: unknown schwere \"\" (hoch, mittel or niedrig)"},
      // A word no consideration has would never match.
      {{{"a.yaml", rule("x", "bedingung:\n  gegenleistung: [bezahlt, Sachbezug]\n")}},
       "rules: parse a.yaml: unknown gegenleistung \"Sachbezug\" (keine, unklar, bezahlt or "
       "sachbezug)"},
  };
  for (const Case& c : cases) {
    // Shows the text of the last file by name when a check fails. In each case that is the file
    // the error is about, and no case has an empty map, so rbegin() is valid.
    SCOPED_TRACE(c.files.rbegin()->second);
    RuleDir dir(c.files);
    auto rules = dir.load();
    ASSERT_FALSE(rules) << c.message;
    // Prefix cases are those where the rest of the wording isn't pinned. rfind with position 0
    // tests for a prefix, and the size check demands that some reason follows it.
    if (c.message.ends_with(": ")) {
      EXPECT_EQ(rules.error().message().rfind(c.message, 0), 0u) << rules.error().message();
      EXPECT_GT(rules.error().message().size(), c.message.size());
    } else {
      EXPECT_EQ(rules.error().message(), c.message);
    }
  }
}

// Found by fuzz/rules_fuzz: the duplicate-key check walked the loaded
// nodes, so a node containing itself overflowed the stack and nested
// aliases took exponential time. Aliases are references, checked once.
TEST(Load, AliasesAreNotExpanded) {
  // Nine lists, a0 to a8, each holding ten references to the one before. Written out in full, a8
  // would have 10^9 elements, while the file itself stays tiny. The keys are unknown to the
  // loader, so the rules load once the duplicate check has passed.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // Gives "*a0, *a0, ..." for i = 1; only the first entry goes without a comma.
    for (int j = 0; j < 10; ++j) laughs += (j ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  // The clock also covers writing the files. Five seconds is a generous limit that tells a walk
  // over references from an exponential one, not a performance target.
  auto started = std::chrono::steady_clock::now();
  RuleDir dir(Files{{"a.yaml", rule("selbst", "schleife: &s [*s]\n")},
                    {"b.yaml", rule("lachen", laughs)}});
  auto rules = dir.load();
  ASSERT_TRUE(rules) << rules.error().message();
  EXPECT_EQ(rules->size(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // A duplicate inside an anchored mapping is still found, once.
  RuleDir duplicate(Files{{"a.yaml", rule("x", "m: &m {k: 1, k: 2}\nn: *m\n")}});
  auto refused = duplicate.load();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "rules: parse a.yaml: yaml: line 6: mapping key \"k\" already defined");
}

// Only 0 stands for a missing version, so -2 is kept as it is. A directory without files is a
// success with no rules, unlike a directory that does not exist.
TEST(Load, NegativeVersionLoadsAndEmptyDirectoryIsEmpty) {
  RuleDir negative(Files{{"a.yaml", "id: x\nversion: -2\nland: DE\nschwere: niedrig\n"}});
  auto rules = negative.load();
  ASSERT_TRUE(rules) << rules.error().message();
  EXPECT_EQ((*rules)[0].Version, -2);

  RuleDir empty(Files{});
  auto none = empty.load();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Just the prefix is compared, leaving the reason behind it open.
TEST(Load, MissingDirectory) {
  auto rules = Load(OsDirView("/nonexistent/postwach-rules"));
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message().rfind("rules: read dir: ", 0), 0u);
}

// Varies only what matching depends on, the condition and the land. The other values are fixed so
// that a test can check that they reach the finding.
Rule makeRule(std::string id, Condition condition, std::string land = "DE") {
  return Rule{.ID = std::move(id),
              .Version = 1,
              .Jurisdiction = std::move(land),
              .Title = "t",
              .Condition = std::move(condition),
              .Severity = Severity::Mittel,
              .Sources = {"s"},
              .Fix = "f"};
}

// The wording follows from present, which keeps the two consistent. The facts added later, such as
// DisclosureNegated, stay at their defaults, and tests that need them set them afterwards.
Facts facts(Consideration consideration, bool present, bool beforeCut) {
  return Facts{.Platform = core::Platform::Instagram,
               .Jurisdiction = "DE",
               .Consideration = consideration,
               .DisclosurePresent = present,
               .DisclosureWording = present ? "#werbung" : "",
               .DisclosureBeforeCut = beforeCut};
}

TEST(Evaluate, MatchingTable) {
  // An empty condition matches all facts of its land. "spaet" leaves the consideration empty, so
  // it accepts any. "oesterreich" would match too, but its land is AT and the facts say DE, so it
  // appears in no expected list.
  const std::vector<Rule> ruleSet = {
      makeRule("immer", {}),
      makeRule("bezahlt-ohne",
               {.Consideration = {Consideration::Bezahlt}, .DisclosurePresent = false}),
      makeRule("spaet", {.Consideration = {}, .DisclosurePresent = true, .DisclosureBeforeCut = false}),
      makeRule("unklar-regel", {.Consideration = {Consideration::Unklar}}),
      makeRule("oesterreich", {}, "AT"),
  };
  struct Case {
    Facts facts;
    std::vector<std::string> ids;
    bool clarification;
  };
  // Findings come in rule order. In the second row a disclosure is present, so "bezahlt-ohne"
  // fails, while "spaet" holds because the disclosure is not before the cut. In the last row
  // Unklar ends in a request for clarification with no findings, although "immer" and
  // "unklar-regel" would both fit.
  const Case cases[] = {
      {facts(Consideration::Bezahlt, false, false), {"immer", "bezahlt-ohne"}, false},
      {facts(Consideration::Bezahlt, true, false), {"immer", "spaet"}, false},
      {facts(Consideration::Keine, true, true), {"immer"}, false},
      {facts(Consideration::Sachbezug, false, false), {"immer"}, false},
      {facts(Consideration::Unklar, false, false), {}, true},
  };
  // Another spelling is no consideration at all, so it can meet no condition.
  EXPECT_FALSE(core::parseConsideration("Bezahlt"));
  for (const Case& c : cases) {
    Evaluation result = Evaluate(ruleSet, c.facts);
    std::vector<std::string> ids;
    for (const Finding& f : result.findings) ids.push_back(f.RuleID);
    EXPECT_EQ(ids, c.ids) << core::toText(c.facts.Consideration);
    EXPECT_EQ(result.needsClarification, c.clarification);
  }
  // A copy, because the Evaluation is a temporary that is gone after this statement. at(0) throws
  // on an empty list, which fails the test instead of reading past the end.
  Finding copied = Evaluate(ruleSet, facts(Consideration::Keine, false, false)).findings.at(0);
  EXPECT_EQ(copied.RuleVersion, 1);
  EXPECT_EQ(copied.Severity, Severity::Mittel);
  EXPECT_EQ(copied.Title, "t");
  EXPECT_EQ(copied.Fix, "f");
  EXPECT_EQ(copied.Sources, std::vector<std::string>{"s"});
}

// Runs each condition against two sets of facts that differ in the four later flags alone, so a
// different answer can only come from those flags.
TEST(Matches, LaterFacts) {
  Facts plain = facts(Consideration::Bezahlt, true, true);
  Facts flagged = plain;
  flagged.DisclosureNegated = true;
  flagged.DisclosureEnglishOnly = true;
  flagged.DisclosureInHashtags = true;
  flagged.ConsiderationHint = true;
  struct Case {
    std::string name;
    Condition condition;
    bool plain, flagged;
  };
  // "not negated" holds for the plain facts, so a flag nobody set counts as false. In the last row
  // the hint is met by the flagged facts, but Bezahlt is not in the list {Keine}, so the condition
  // still fails.
  const Case cases[] = {
      {"absent keys place no restriction", {}, true, true},
      {"negated", {.DisclosureNegated = true}, false, true},
      {"not negated", {.DisclosureNegated = false}, true, false},
      {"english only", {.DisclosureEnglishOnly = true}, false, true},
      {"in hashtags", {.DisclosureInHashtags = true}, false, true},
      {"hint", {.ConsiderationHint = true}, false, true},
      {"all parts must hold",
       {.Consideration = {Consideration::Keine}, .ConsiderationHint = true}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Matches(c.condition, plain), c.plain);
    EXPECT_EQ(Matches(c.condition, flagged), c.flagged);
  }
}

}  // namespace
}  // namespace postwach::rules
