#pragma once
// Loading the rule set from a directory of YAML files.
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "rules/rule.h"

namespace postwach::rules {

struct DirEntry {
  std::string name;
  bool isDir = false;
};

// A read-only view of one directory: its entries and the files in it.
class DirView {
 public:
  virtual ~DirView() = default;
  // The entries of the root, sorted by name in byte order.
  virtual core::Result<std::vector<DirEntry>> list() const = 0;
  virtual core::Result<std::string> read(const std::string& name) const = 0;
};

// A view of a directory of the operating system's file system.
class OsDirView final : public DirView {
 public:
  explicit OsDirView(std::filesystem::path root) : root_(std::move(root)) {}
  core::Result<std::vector<DirEntry>> list() const override;
  core::Result<std::string> read(const std::string& name) const override;

 private:
  std::filesystem::path root_;
};

// Reads every ".yaml" file of the view's root, in name order, one rule each.
// The first problem ends the load and no rules are returned.
core::Result<std::vector<Rule>> Load(const DirView& dir);

// The rules with a fingerprint of the files they came from.
struct LoadedRules {
  std::vector<Rule> rules;
  // SHA-256 (hex) over the files as loaded, in load order, each as its
  // name, a NUL byte, its length in decimal digits, a NUL byte and its
  // bytes. A change to any rule file, a file added, removed or renamed
  // changes it.
  std::string sha256Hex;
};
core::Result<LoadedRules> LoadWithFingerprint(const DirView& dir);

}  // namespace postwach::rules
