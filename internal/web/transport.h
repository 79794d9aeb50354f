#pragma once
// The HTTP/1.1 server: asynchronous connections with keep-alive, handlers
// that may block run on a worker pool, and every request's context stops
// when its client goes away.
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

#include "core/error.h"

namespace postwach::web {

class Router;

// Workers block on bcrypt, PDFs, images and statements, so there are many
// per core. Handlers that wait on outside services get a pool of their own,
// so that a slow authority never takes the workers pages need.
inline int defaultWorkerThreads(int cores) { return cores * 8 > 32 ? cores * 8 : 32; }
inline constexpr int kDefaultOutsideWorkerThreads = 256;

struct TransportOptions {
  // Bytes of request line and header fields together (431 beyond). Kept
  // well below the 64 KiB that one field may hold in the HTTP library.
  std::size_t headerLimit = 32 << 10;
  std::size_t targetLimit = 8 << 10;  // bytes of the request target (414 beyond)
  std::chrono::seconds idleTimeout{120};  // keep-alive connection without a request
  // A body may arrive slowly, but not stall: no byte for bodyIdleTimeout,
  // or the whole body taking longer than bodyTimeout, ends the connection.
  std::chrono::seconds bodyIdleTimeout{30};
  std::chrono::seconds bodyTimeout{600};
  std::chrono::seconds writeTimeout{60};
  // Bytes of request bodies that all connections together may hold while
  // they are read and handled. A body that would go beyond is dropped and
  // answered 503 with Retry-After, so that however many clients upload at
  // once, memory stays bounded (each route's own limit bounds one body).
  std::size_t bodyMemoryLimit = 256 << 20;
  int ioThreads = 0;      // 0: one per core
  int workerThreads = 0;  // 0: defaultWorkerThreads
  int outsideWorkerThreads = 0;  // for routes that wait on outside services; 0: the default
  // After a stop, how long requests in flight may take to finish.
  std::chrono::milliseconds drainTimeout{25000};
};

// Listens on address (":8080" for every interface) and serves until
// accepting fails, which it returns as an error, or until stop is
// requested. A stop closes the listening socket, so new connections are
// refused, and closes every connection that waits for a request; a request
// in flight still gets its answer, with "Connection: close". Once the last
// connection has ended it returns success. When drainTimeout passes first,
// the remaining requests' contexts are stopped and their connections
// closed, and it returns an error saying how many there were.
core::Status ListenAndServe(const std::string& address, const Router& router,
                            TransportOptions options = {}, std::stop_token stop = {});

}  // namespace postwach::web
