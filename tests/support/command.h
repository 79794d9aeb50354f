#pragma once
// Running the binary as a one-shot command with given standard input.
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace postwach::testing {

struct CommandResult {
  int status = -1;  // exit status; -1 when it did not end in time (it is then killed)
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs path with args and exactly env as its environment, feeds it input on
// standard input (then end of file) and collects both outputs.
CommandResult runCommand(const std::string& path, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& input,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace postwach::testing
