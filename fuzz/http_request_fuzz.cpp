// libFuzzer target for the HTTP request path: the real transport (Beast's
// parser, header and target limits, body limits per route, 100-continue,
// pipelining) and the router, on a loopback port. Each input is written
// as raw bytes on a fresh connection, which is then half-closed; the reply
// is read until the server closes. Every 64 inputs, and whenever a reply
// is not HTTP, GET /health must still answer on a new connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "core/embedded.h"
#include "web/http.h"
#include "web/router.h"
#include "web/static_files.h"
#include "web/transport.h"

namespace postwach::web {
std::span<const core::EmbeddedFile> embeddedFiles();
}

namespace {

using namespace postwach::web;
using Clock = std::chrono::steady_clock;

// A connection that is not closed by the server within this time is a hang:
// after the client's half-close every request can be answered at once.
constexpr auto kReplyTimeout = std::chrono::seconds(10);

int port = 0;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "http_request_fuzz: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A connection to the server, or -1 when it refuses connections for a
// second. Every connection leaves a TIME_WAIT entry for a minute (on this
// side after the half-close, or on the server's); at several hundred a
// second one source address would run out of local ports, so the source
// address rotates through 127.0.0.2-254. The entries carry SO_REUSEADDR,
// so that they never keep another program's listener (which sets it too)
// from binding the same port on every address.
int connectLoopback() {
  static unsigned next = 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + next++ % 253);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      return fd;
    }
    error = errno;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "http_request_fuzz: connect: %s\n", std::strerror(error));
  return -1;
}

// A reset instead of an orderly close where the server has not closed yet
// (a hang), so nothing lingers.
void closeAbortively(int fd) {
  linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

// Writes everything (the server may close early: a short write is fine),
// half-closes and reads until end of stream or error. False on a hang.
bool exchange(int fd, std::string_view request, std::string& reply) {
  auto deadline = Clock::now() + kReplyTimeout;
  std::size_t sent = 0;
  bool writing = !request.empty();
  if (!writing) ::shutdown(fd, SHUT_WR);
  char buffer[16384];
  while (Clock::now() < deadline) {
    pollfd p{.fd = fd, .events = static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), .revents = 0};
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return true;
    if (ready <= 0) continue;
    if (p.revents & POLLIN || p.revents & (POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return true;  // reset: the server closed with input unread
      }
      if (reply.size() < (1 << 20)) reply.append(buffer, static_cast<std::size_t>(n));
    }
    if (writing && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        writing = false;  // the server stopped reading
      } else if (n > 0) {
        sent += static_cast<std::size_t>(n);
        if (sent == request.size()) {
          writing = false;
          ::shutdown(fd, SHUT_WR);
        }
      }
    }
  }
  return false;
}

std::string roundTrip(std::string_view request) {
  int fd = connectLoopback();
  if (fd < 0) fail("the server refuses connections");
  std::string reply;
  bool closed = exchange(fd, request, reply);
  closeAbortively(fd);  // after the server's close nothing is lost
  if (!closed) fail("the server kept a half-closed connection open");
  return reply;
}

void checkHealth() {
  std::string reply = roundTrip("GET /health HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 200 ") || !reply.ends_with(R"({"ok":true})")) {
    fail("GET /health does not answer");
  }
}

// Routes of every kind the service has: non-blocking, blocking with no,
// form and upload body limits, an outside-service route, wildcards, an
// anchored root, a prefix route serving the real static files, a handler
// that throws and one that redirects to an address built from the request.
const Router& fuzzRouter() {
  static StaticFiles staticFiles(embeddedFiles());
  static Router router = [] {
    Router r;
    r.handle("GET /health", {.handler = [](Request&, Response& res) {
                               res.headers.set("Content-Type", "application/json");
                               res.body = R"({"ok":true})";
                             },
                             .blocking = false});
    r.handle("GET /{$}", {.handler = [](Request&, Response& res) { res.body = "<p>Start</p>"; }});
    r.handle("POST /login", {.handler =
                                 [](Request& req, Response& res) {
                                   if (req.bodyTooLarge) return writeError(res, 400, "zu groß");
                                   redirect(res, "/?n=" + std::to_string(req.body.size()));
                                 },
                             .bodyLimit = kFormBodyLimit});
    r.handle("POST /pruefen", {.handler =
                                   [](Request& req, Response& res) {
                                     if (req.bodyTooLarge) {
                                       return writeError(res, 400, "ungültiges Formular");
                                     }
                                     res.body = std::to_string(req.body.size());
                                   },
                               .bodyLimit = kUploadBodyLimit});
    r.handle("POST /veroeffentlichen",
             {.handler = [](Request&, Response& res) { writeError(res, 401, "nicht angemeldet"); },
              .waitsOnOutside = true});
    r.handle("GET /beitraege/{id}", {.handler = [](Request& req, Response& res) {
                                       res.body = std::string(req.pathValue("id"));
                                     }});
    r.handle("POST /beitraege/{id}/beteiligte/{pid}/loeschen",
             {.handler =
                  [](Request& req, Response& res) {
                    redirect(res, "/beitraege/" + std::string(req.pathValue("id")));
                  },
              .bodyLimit = kFormBodyLimit});
    r.handle("GET /weiter", {.handler = [](Request& req, Response& res) {
                               redirect(res, "/ziel?" + req.rawQuery, 302);
                             }});
    r.handle("GET /fehler", {.handler = [](Request&, Response&) {
                               throw std::runtime_error("fault in a handler");
                             }});
    r.handle("GET /static/", {.handler = [](Request& req, Response& res) {
                                staticFiles.serve(req, res);
                              },
                              .blocking = false});
    return r;
  }();
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  port = freeLoopbackPort();
  const Router& router = fuzzRouter();
  TransportOptions options{.ioThreads = 1, .workerThreads = 2, .outsideWorkerThreads = 1};
  std::thread([&router, options] {
    auto result = ListenAndServe("127.0.0.1:" + std::to_string(port), router, options);
    std::fprintf(stderr, "http_request_fuzz: server ended: %s\n", result.error().message().c_str());
    std::fflush(stderr);
    std::abort();
  }).detach();
  for (int i = 0; i < 500; ++i) {
    if (int fd = connectLoopback(); fd >= 0) {
      closeAbortively(fd);
      checkHealth();
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fail("the server did not start");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::uint64_t runs = 0;
  std::string reply = roundTrip(std::string_view(reinterpret_cast<const char*>(data), size));
  // Whatever the server sends is HTTP/1.1: an interim 100, a response, or
  // nothing (a handler's fault, or a reset after an early answer).
  if (!reply.empty() && !reply.starts_with("HTTP/1.1 ")) fail("a reply that is not HTTP/1.1");
  if (++runs % 64 == 0) checkHealth();
  return 0;
}
