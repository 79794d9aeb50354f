#pragma once
// Running the service binary from tests.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace postwach::testing {

// A child process with its standard error captured.
class ChildProcess {
 public:
  // env replaces the whole environment; cwd empty keeps the test's.
  ChildProcess(const std::string& path, const std::map<std::string, std::string>& env,
               const std::string& cwd = "", const std::vector<std::string>& args = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads standard error until it contains text or the time is up; returns
  // whether the text appeared.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the exit and returns the exit status (-1 on time-out, the
  // child is then killed).
  int waitExit(std::chrono::milliseconds timeout);
  void kill();
  // Reads whatever standard error holds right now, without waiting.
  void drainStderr();
  // Sends a signal (SIGTERM, SIGINT) unless the child has exited.
  void signal(int signal);
  const std::string& stderrText() const { return stderr_; }

 private:
  bool readSome(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int stderrFd_ = -1;
  std::string stderr_;
  bool exited_ = false;
  int status_ = -1;
};

// Runs a shell command and returns its standard output.
std::string runCommand(const std::string& command);

// The environment of the test process plus overrides; an override with the
// value "<unset>" removes the variable.
std::map<std::string, std::string> environmentWith(
    const std::map<std::string, std::string>& overrides);

}  // namespace postwach::testing
