/*
 * Starts the time-stamping program on its own port and state directory, and counts it as ready
 * once the port accepts connections. Process id and counter together keep the directories of
 * parallel and successive instances apart.
 */
#include "support/devtsa.h"

#include <unistd.h>

#include <stdexcept>

#include "support/http_client.h"

namespace postwach::testing {

DevTSA::DevTSA(const std::string& binary) : port_(freePort()) {
  static int counter = 0;
  state_ = std::filesystem::temp_directory_path() /
           ("postwach-devtsa-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  process_ = std::make_unique<ChildProcess>(
      binary, environmentWith({}), "",
      std::vector<std::string>{state_.string(), std::to_string(port_)});
  if (!waitForPort(port_, std::chrono::seconds(10))) {
    throw std::runtime_error("devtsa did not start: " + process_->stderrText());
  }
}

DevTSA::~DevTSA() {
  // The process goes first, before its directory is deleted. The error code keeps a failed
  // deletion from throwing out of the destructor.
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(state_, ignored);
}

bool DevTSA::waitForRequest(const std::string& mode, std::chrono::milliseconds timeout) {
  return process_->waitForStderr("devtsa: " + mode + ": Anfrage erhalten\n", timeout);
}

std::string DevTSA::url(const std::string& mode) const {
  return "http://127.0.0.1:" + std::to_string(port_) + mode;
}

}  // namespace postwach::testing
