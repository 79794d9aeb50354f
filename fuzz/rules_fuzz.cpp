// libFuzzer target for the rule loader: the input is one rule file of a
// directory that also holds a fixed, valid rule, so that duplicate ids and
// the order of files are reached too. A loaded rule set is evaluated.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rules/loader.h"

namespace {

using namespace postwach;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "rules_fuzz: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

constexpr std::string_view kFixedRule =
    "id: fest\nversion: 1\nland: DE\nschwere: niedrig\n"
    "bedingung:\n  gegenleistung: [bezahlt]\n";

// Two rule files, a file of another type and a subdirectory named like a
// rule, all in memory.
class MemoryDir final : public rules::DirView {
 public:
  explicit MemoryDir(std::string_view text) : text_(text) {}
  core::Result<std::vector<rules::DirEntry>> list() const override {
    return std::vector<rules::DirEntry>{{.name = "00-fest.yaml"},
                                        {.name = "50-eingabe.yaml"},
                                        {.name = "60-unterordner.yaml", .isDir = true},
                                        {.name = "70-notiz.yml"}};
  }
  core::Result<std::string> read(const std::string& name) const override {
    if (name == "00-fest.yaml") return std::string(kFixedRule);
    if (name == "50-eingabe.yaml") return std::string(text_);
    fail("the loader read a file it must skip");
  }

 private:
  std::string_view text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryDir dir(std::string_view(reinterpret_cast<const char*>(data), size));
  auto loaded = rules::Load(dir);
  if (!loaded) {
    if (loaded.error().message().find("50-eingabe.yaml") == std::string::npos) {
      fail("a refused rule set whose message does not name the file");
    }
    return 0;
  }
  if (loaded->size() != 2 || (*loaded)[0].ID != "fest") fail("a rule set without both rules");
  std::set<std::string> ids;
  for (const rules::Rule& rule : *loaded) {
    if (rule.ID.empty() || rule.Version == 0 || rule.Jurisdiction.empty()) {
      fail("a loaded rule without id, version or land");
    }
    if (core::toText(rule.Severity).empty()) fail("a loaded rule with an unknown severity");
    if (!ids.insert(rule.ID).second) fail("two loaded rules with one id");
  }
  for (const auto& consideration : core::kConsiderations) {
    for (bool present : {false, true}) {
      rules::Facts facts{.Platform = core::Platform::Instagram,
                         .Jurisdiction = "DE",
                         .Consideration = consideration.value,
                         .DisclosurePresent = present,
                         .DisclosureBeforeCut = present};
      auto evaluation = rules::Evaluate(*loaded, facts);
      if (evaluation.findings.size() > loaded->size()) fail("more findings than rules");
    }
  }
  return 0;
}
