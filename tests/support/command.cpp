/*
 * Runs a program to its end on given input and gathers what it prints and how it ended. Three
 * pipes become the child's standard streams, one poll loop serves them, and the child is reaped
 * after they are closed. A single deadline covers both the loop and the wait for exit. Failing to
 * make a pipe or to spawn throws, whereas a timeout kills the child and returns the output
 * gathered so far.
 */
#include "support/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/spawn.h"

namespace postwach::testing {
namespace {

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read = fds[0];
    write = fds[1];
  }
};

// The -1 turns a second call into a no-op and tells the poll loop that this stream is finished.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

CommandResult runCommand(const std::string& path, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& input,
                         std::chrono::milliseconds timeout) {
  // A child that exits without reading its input must not end the test
  // with SIGPIPE; the write then fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates survive the exec while the close-on-exec originals vanish. A child still
  // holding in.write would never see the end of its own input.
  posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  SpawnArguments spawnArgs(path, args, env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, spawnArgs.argv(), spawnArgs.envp());
  posix_spawn_file_actions_destroy(&actions);
  // As long as the parent holds a write end too, reading out or err cannot reach end of file.
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);
  if (rc != 0) {
    closeFd(in.write);
    closeFd(out.read);
    closeFd(err.read);
    throw std::runtime_error("posix_spawn " + path);
  }

  // Input, output and error all at once, so that no pipe fills up while
  // the child waits on another.
  CommandResult result;
  std::size_t written = 0;
  if (input.empty()) closeFd(in.write);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (in.write >= 0 || out.read >= 0 || err.read >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // poll skips a negative descriptor and leaves its revents at 0, so finished streams drop out
    // by themselves.
    pollfd fds[3] = {{.fd = in.write, .events = POLLOUT, .revents = 0},
                     {.fd = out.read, .events = POLLIN, .revents = 0},
                     {.fd = err.read, .events = POLLIN, .revents = 0}};
    if (poll(fds, 3, static_cast<int>(left.count())) <= 0) continue;
    if (fds[0].revents != 0) {
      ssize_t n = write(in.write, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n <= 0 || written == input.size()) closeFd(in.write);  // also when the child closed it
    }
    for (auto [fd, text] : {std::pair{&out.read, &result.out}, std::pair{&err.read, &result.err}}) {
      pollfd& p = fds[fd == &out.read ? 1 : 2];
      if (p.revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(*fd, buffer, sizeof buffer);
      if (n <= 0) {
        closeFd(*fd);
      } else {
        text->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  closeFd(in.write);
  closeFd(out.read);
  closeFd(err.read);
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    usleep(10'000);
  }
  if (done != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return result;
  }
  // A child ended by signal 6 is reported as 134, the way a shell does it.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace postwach::testing
