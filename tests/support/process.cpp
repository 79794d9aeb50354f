/*
 * Starts programs for tests and collects what they print. ChildProcess reads the child's standard
 * error through a pipe into stderr_, and only while one of its waiting or draining methods runs;
 * there is no reader thread. The waiting methods therefore keep emptying the pipe, and
 * stderrText() shows just what has been read so far. The free functions run shell commands and
 * build environments.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/spawn.h"

extern char** environ;

namespace postwach::testing {

ChildProcess::ChildProcess(const std::string& path, const std::map<std::string, std::string>& env,
                           const std::string& cwd, const std::vector<std::string>& args) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the new program. The copy that dup2 puts on descriptor 2
  // does not inherit the flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // Reading standard input gives end of file at once instead of taking the test's own input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  SpawnArguments spawnArgs(path, args, env);
  int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, spawnArgs.argv(), spawnArgs.envp());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end; otherwise the pipe would never report end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("posix_spawn " + path);
  }
  stderrFd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  kill();
  // Reaps the killed child so that it does not remain a zombie.
  waitExit(std::chrono::seconds(5));
  if (stderrFd_ >= 0) close(stderrFd_);
}

// Makes at most one read. False means nothing came in time, or the stream ended or failed; in the
// latter cases stderrFd_ becomes -1 and later calls return immediately.
bool ChildProcess::readSome(std::chrono::milliseconds timeout) {
  if (stderrFd_ < 0) return false;
  pollfd fd{.fd = stderrFd_, .events = POLLIN, .revents = 0};
  if (poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buffer[4096];
  ssize_t n = read(stderrFd_, buffer, sizeof buffer);
  if (n <= 0) {
    close(stderrFd_);
    stderrFd_ = -1;
    return false;
  }
  stderr_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool ChildProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (stderr_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A closed pipe ends the wait early, since no more text can come.
    if (left.count() <= 0 || stderrFd_ < 0) return stderr_.find(text) != std::string::npos;
    readSome(left);
  }
  return true;
}

int ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (exited_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Empty the pipe before checking: a child blocked on writing to a full pipe would never exit.
    while (readSome(std::chrono::milliseconds(0))) {
    }
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      // Output written just before the exit may still be in the pipe. A gap of 50 ms ends the loop
      // even if a descendant holds the write end open.
      while (readSome(std::chrono::milliseconds(50))) {
      }
      // Death by a signal is reported the way shells do it: SIGKILL gives 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    readSome(std::chrono::milliseconds(20));
  }
}

void ChildProcess::drainStderr() {
  while (readSome(std::chrono::milliseconds(0))) {
  }
}

void ChildProcess::kill() { signal(SIGKILL); }

void ChildProcess::signal(int signal) {
  // After reaping, the system may reuse the process id, so no signal goes out then. The check for
  // a positive id matters because kill treats -1 as all processes.
  if (!exited_ && pid_ > 0) ::kill(pid_, signal);
}

// The exit status is dropped and standard error is not captured, so a failed command shows only in
// missing output.
std::string runCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::map<std::string, std::string> environmentWith(
    const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Splitting at the first "=" keeps later ones in the value: "A=b=c" gives A the value "b=c".
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : overrides) {
    if (value == "<unset>") {
      env.erase(key);
    } else {
      env[key] = value;
    }
  }
  return env;
}

}  // namespace postwach::testing
