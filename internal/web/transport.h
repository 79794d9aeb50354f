#pragma once
// The HTTP/1.1 server: asynchronous connections with keep-alive, handlers
// that may block run on a worker pool, and every request's context stops
// when its client goes away.
#include <chrono>
#include <cstddef>
#include <string>

#include "core/error.h"

namespace postwach::web {

class Router;

struct TransportOptions {
  std::size_t headerLimit = 1 << 20;  // bytes of request line and header fields
  std::chrono::seconds idleTimeout{120};  // keep-alive connection without a request
  std::chrono::seconds readTimeout{60};   // for a request once it has begun
  std::chrono::seconds writeTimeout{60};
  int ioThreads = 0;      // 0: one per core
  int workerThreads = 0;  // 0: a default suited for blocking handlers
};

// Listens on address (":8080" for every interface) and serves until
// accepting fails; only then does it return, with the error.
core::Status ListenAndServe(const std::string& address, const Router& router,
                            TransportOptions options = {});

}  // namespace postwach::web
