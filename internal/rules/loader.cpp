/*
 * Reads a directory of YAML files into rules and hashes the same bytes it decoded.
 * LoadWithFingerprint lists the directory through a DirView, reads each file, adds it to the
 * hashed text, has decodeRule turn it into a rule and then checks the required fields, the
 * severity and the uniqueness of the id. Inside decodeRule the small helpers report a bad value by
 * throwing, and the exception becomes an error result there, so callers see only results. Each
 * file is parsed twice: once for duplicate keys, once for its values.
 */
#include "rules/loader.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/sha256.h"
#include "rules/facts.h"

namespace postwach::rules {
namespace {

using core::Error;

// Decoding failures inside one file; caught at the end of decodeRule.
struct DecodeError {
  // Names the key or word at fault but not the file; LoadWithFingerprint puts the file name in
  // front.
  std::string message;
};

std::string scalarText(const YAML::Node& node, const char* key) {
  // A missing key and an explicit null both read as empty text. The test for a missing node comes
  // first, since asking an invalid node for its type throws.
  if (!node || node.IsNull()) return {};
  if (!node.IsScalar()) {
    throw DecodeError{"cannot decode " + std::string(key) + " into text"};
  }
  return node.Scalar();
}

std::vector<std::string> textList(const YAML::Node& node, const char* key) {
  std::vector<std::string> out;
  if (!node || node.IsNull()) return out;
  // A single word without list brackets or dashes is refused, not taken as a list of one.
  if (!node.IsSequence()) throw DecodeError{"cannot decode " + std::string(key) + " into a list"};
  for (const YAML::Node& item : node) out.push_back(scalarText(item, key));
  return out;
}

// Keeps three states apart: nullopt for a missing or null key, which the evaluator takes as no
// test, and true or false for a wanted value.
std::optional<bool> optionalBool(const YAML::Node& node, const char* key) {
  if (!node || node.IsNull()) return std::nullopt;
  bool value = false;
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
    throw DecodeError{"cannot decode " + std::string(key) + " into a boolean"};
  }
  return value;
}

int integer(const YAML::Node& node, const char* key) {
  // Zero doubles as "not given": LoadWithFingerprint reports a version of 0 as missing, whether it
  // was written or left out.
  if (!node || node.IsNull()) return 0;
  int value = 0;
  if (!node.IsScalar() || !YAML::convert<int>::decode(node, value)) {
    throw DecodeError{"cannot decode " + std::string(key) + " into an integer"};
  }
  return value;
}

// YAML forbids a key twice in one mapping, but the YAML library keeps both
// and answers lookups with the first; such a file is refused. The check
// follows the parser's events rather than the loaded nodes: an alias is
// one event, so a node that contains itself ("&a [*a]") cannot make it
// recurse without end, nor nested aliases make it walk exponentially many
// nodes.
class DuplicateKeyCheck final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { nodeEnded(); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { nodeEnded(); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string& value) override {
    // The insert runs only for a scalar in key position of the innermost mapping. With "{a: 1, a:
    // 2}" the first a is stored, 1 is skipped as a value, and the second a fails the insert.
    if (!frames_.empty() && frames_.back().isMap && frames_.back().atKey &&
        !frames_.back().keys.insert(value).second) {
      // The parser's mark counts lines from zero.
      throw DecodeError{"yaml: line " + std::to_string(mark.line + 1) + ": mapping key \"" +
                        value + "\" already defined"};
    }
    nodeEnded();
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    // A sequence needs a frame too, so that its items do not flip the key position of the mapping
    // around it: in "k: [x, y]" only the end of the list completes the value of k.
    frames_.push_back({.isMap = false});
  }
  void OnSequenceEnd() override { endCollection(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    frames_.push_back({.isMap = true});
  }
  void OnMapEnd() override { endCollection(); }

 private:
  struct Frame {
    bool isMap = false;
    bool atKey = true;  // in a mapping: the next node is a key
    // Held per mapping, so a nested mapping may repeat a key of its parent.
    std::set<std::string, std::less<>> keys;
  };
  void endCollection() {
    // The frame goes first, because the finished collection counts as one node of its parent, and
    // it is the parent's position that must flip.
    frames_.pop_back();
    nodeEnded();
  }
  // In a mapping, keys and values alternate.
  void nodeEnded() {
    if (!frames_.empty() && frames_.back().isMap) frames_.back().atKey = !frames_.back().atKey;
  }
  // The collections still open, innermost last; empty at the top level of the document.
  std::vector<Frame> frames_;
};

// A table's words as "a, b or c", for messages.
template <class E, std::size_t N>
std::string wordList(const core::Word<E> (&table)[N]) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    // For three words, i = 1 adds ", " and i = 2 adds " or "; two words are joined by " or "
    // alone.
    if (i > 0) out += i + 1 == N ? " or " : ", ";
    out += table[i].text;
  }
  return out;
}

// Every fact a condition can test, under its German key; other keys are
// ignored, as before a fact could be tested. A word no consideration has
// would never match, so the file is refused.
void decodeCondition(const YAML::Node& node, Condition& condition) {
  for (const FactField& field : kFactFields) {
    const std::string key(field.german);
    if (const auto* choice = std::get_if<ChoiceFact>(&field.access)) {
      std::vector<Consideration>& accepted = condition.*choice->accepted;
      // A missing key gives an empty list and leaves accepted empty, which the evaluator reads as
      // accepting every word.
      for (const std::string& word : textList(node[key], key.c_str())) {
        std::optional<Consideration> value = core::parseConsideration(word);
        if (!value) {
          throw DecodeError{"unknown " + key + " \"" + word + "\" (" +
                            wordList(core::kConsiderations) + ")"};
        }
        accepted.push_back(*value);
      }
    } else if (const auto* flag = std::get_if<FlagFact>(&field.access)) {
      condition.*flag->wanted = optionalBool(node[key], key.c_str());
    }
  }
}

void refuseDuplicateKeys(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DuplicateKeyCheck check;
  parser.HandleNextDocument(check);  // only the first document counts
}

struct DecodedRule {
  Rule rule;
  std::string severity;  // schwere as written; Load checks it
};

core::Result<DecodedRule> decodeRule(const std::string& text) {
  DecodedRule decoded;
  Rule& rule = decoded.rule;
  try {
    // Must see the raw text: once loaded, a lookup would quietly return the first of two equal
    // keys. Syntax errors can surface here as well and are caught below.
    refuseDuplicateKeys(text);
    YAML::Node root = YAML::Load(text);
    // An empty document is no decoding error; the rule stays blank and LoadWithFingerprint then
    // refuses it for its missing id.
    if (!root || root.IsNull()) return decoded;
    if (!root.IsMap()) throw DecodeError{"cannot decode the document into a rule mapping"};
    rule.ID = scalarText(root["id"], "id");
    rule.Version = integer(root["version"], "version");
    rule.Jurisdiction = scalarText(root["land"], "land");
    rule.Title = scalarText(root["titel"], "titel");
    // Without bedingung the condition stays empty, and the rule matches all facts of its
    // jurisdiction that reach the rules.
    if (YAML::Node cond = root["bedingung"]; cond && !cond.IsNull()) {
      if (!cond.IsMap()) throw DecodeError{"cannot decode bedingung into a condition mapping"};
      decodeCondition(cond, rule.Condition);
    }
    decoded.severity = scalarText(root["schwere"], "schwere");
    rule.Sources = textList(root["fundstelle"], "fundstelle");
    rule.Fix = scalarText(root["korrektur"], "korrektur");
  } catch (const DecodeError& e) {
    return core::fail(e.message);
  } catch (const YAML::Exception& e) {
    return core::fail(e.what());
  }
  return decoded;
}

bool hasYamlExtension(const std::string& name) {
  auto dot = name.rfind('.');
  // Compares from the last dot and with case: "a.b.yaml" passes, "a.yml", "a.YAML" and
  // "a.yaml.bak" do not.
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".yaml") == 0;
}

}  // namespace

core::Result<std::vector<DirEntry>> OsDirView::list() const {
  std::error_code ec;
  std::vector<DirEntry> entries;
  std::filesystem::directory_iterator it(root_, ec);
  if (ec) return core::fail("open " + root_.string() + ": " + ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    entries.push_back({.name = it->path().filename().string(), .isDir = it->is_directory(ec)});
  }
  // A failed increment makes the iterator equal to the end, so the loop stops as if complete; only
  // ec tells the two apart.
  if (ec) return core::fail("readdir " + root_.string() + ": " + ec.message());
  // The file system lists entries in no fixed order, while both the rule order and the fingerprint
  // depend on it.
  std::ranges::sort(entries, {}, &DirEntry::name);
  return entries;
}

core::Result<std::string> OsDirView::read(const std::string& name) const {
  std::filesystem::path path = root_ / name;
  // Binary mode keeps line endings untouched, so the fingerprint covers the bytes as stored.
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail("open " + path.string() + ": " + std::strerror(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return core::fail("read " + path.string() + ": I/O error");
  return std::move(buffer).str();
}

core::Result<std::vector<Rule>> Load(const DirView& dir) {
  auto loaded = LoadWithFingerprint(dir);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(loaded->rules);
}

core::Result<LoadedRules> LoadWithFingerprint(const DirView& dir) {
  auto entries = dir.list();
  if (!entries) return core::wrapped("rules: read dir: ", std::move(entries.error()));
  std::vector<Rule> rules;
  std::string framed;
  std::set<std::string, std::less<>> seen;
  for (const DirEntry& entry : *entries) {
    // Subdirectories are not entered, even one whose name ends in ".yaml".
    if (entry.isDir || !hasYamlExtension(entry.name)) continue;
    const std::string& name = entry.name;
    auto text = dir.read(name);
    if (!text) return core::wrapped("rules: read " + name + ": ", std::move(text.error()));
    // The name and length mark where each file begins and ends, so bytes moved from one file to
    // the next change the hash. A file a.yaml holding "id: x" adds "a.yaml", NUL, "5", NUL and its
    // five bytes.
    framed.append(name).push_back('\0');
    framed.append(std::to_string(text->size())).push_back('\0');
    framed.append(*text);
    auto decoded = decodeRule(*text);
    if (!decoded) return core::wrapped("rules: parse " + name + ": ", std::move(decoded.error()));
    Rule& rule = decoded->rule;
    if (rule.ID.empty()) return core::fail("rules: " + name + ": missing id");
    if (rule.Version == 0) return core::fail("rules: " + name + ": missing version");
    if (rule.Jurisdiction.empty()) {
      return core::fail("rules: " + name + ": missing land (jurisdiction)");
    }
    // Checked here, not in decodeRule, so a missing schwere arrives as empty text and goes through
    // the same lookup as a misspelt one.
    std::optional<Severity> severity = core::parseSeverity(decoded->severity);
    if (!severity) {
      return core::fail("rules: " + name + ": unknown schwere \"" + decoded->severity + "\" (" +
                        wordList(core::kSeverities) + ")");
    }
    rule.Severity = *severity;
    // Files come in name order, so the error names the later of the two files that share an id.
    if (!seen.insert(rule.ID).second) {
      return core::fail("rules: " + name + ": duplicate rule id " + rule.ID);
    }
    rules.push_back(std::move(rule));
  }
  // A directory without rule files is no error: it gives an empty rule set and the hash of empty
  // text.
  return LoadedRules{.rules = std::move(rules), .sha256Hex = core::sha256Hex(framed)};
}

}  // namespace postwach::rules
