#pragma once
// The argument and environment vectors that posix_spawn takes, together
// with the strings they point into.
#include <map>
#include <string>
#include <vector>

namespace postwach::testing {

class SpawnArguments {
 public:
  // env is the child's whole environment.
  SpawnArguments(const std::string& path, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env)
      : args_(args) {
    args_.insert(args_.begin(), path);
    for (const auto& [key, value] : env) entries_.push_back(key + "=" + value);
    for (std::string& arg : args_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
    for (std::string& entry : entries_) envp_.push_back(entry.data());
    envp_.push_back(nullptr);
  }
  SpawnArguments(const SpawnArguments&) = delete;
  SpawnArguments& operator=(const SpawnArguments&) = delete;

  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> entries_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace postwach::testing
