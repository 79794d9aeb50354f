#pragma once
// The real HTTP transport on a free port for a test that stops it, and the
// count of this process's threads (for tests on how many a server starts).
// Header only: only tests that link the transport include it.
#include <filesystem>
#include <future>
#include <stop_token>
#include <string>

#include "web/router.h"
#include "web/transport.h"

namespace postwach::testing {

// A server that a test stops; result() is what ListenAndServe returned.
class StoppableServer {
 public:
  StoppableServer(const web::Router& router, web::TransportOptions options)
      : port_(freePort()),
        result_(std::async(std::launch::async, [this, &router, options] {
          return web::ListenAndServe(":" + std::to_string(port_), router, options,
                                     stop_.get_token());
        })) {}
  ~StoppableServer() {
    stop_.request_stop();
    if (result_.valid()) result_.wait();
  }
  int port() const { return port_; }
  void stop() { stop_.request_stop(); }
  std::future<core::Status>& result() { return result_; }

 private:
  int port_;
  std::stop_source stop_;
  std::future<core::Status> result_;
};

inline std::size_t threadsOfThisProcess() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

}  // namespace postwach::testing
