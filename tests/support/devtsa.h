#pragma once
// The local development time-stamping authority (tools/devtsa) for tests:
// its own state directory and port; the path of a URL picks its behaviour
// ("/tsr" answers properly, "/slow" after three seconds, "/hang" never
// answers, "/http500" fails).
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/process.h"

namespace postwach::testing {

class DevTSA {
 public:
  explicit DevTSA(const std::string& binary);
  ~DevTSA();
  std::string url(const std::string& mode) const;
  // Waits until a request for "/slow" or "/hang" has arrived.
  bool waitForRequest(const std::string& mode, std::chrono::milliseconds timeout);
  // The CA certificate that signed the authority's certificate.
  std::filesystem::path caFile() const { return state_ / "ca.pem"; }
  // The authority's own certificate, which signs its tokens.
  std::filesystem::path certificateFile() const { return state_ / "tsa.pem"; }

 private:
  std::filesystem::path state_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace postwach::testing
