#include "web/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/serving.h"
#include "web/router.h"

namespace postwach::web {
namespace {

using namespace std::chrono_literals;
using testing::HttpConnection;
using testing::httpRequest;

// One server for the whole suite, on a free port; it is never stopped, so
// its thread lives until the test process ends.
class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static Router router;
    router.handle("GET /health", {.handler = [](Request&, Response& res) {
                                    res.headers.set("Content-Type", "application/json");
                                    res.body = R"({"ok":true})";
                                  },
                                  .blocking = false});
    // Waits up to 5 s for its context to stop; /slow/watched counts stops.
    auto slow = [](std::atomic<int>* stops) {
      return [stops](Request& req, Response& res) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!req.context.stopped() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(5ms);
        }
        if (stops && req.context.stopped()) ++*stops;
        res.body = "langsam";
      };
    };
    router.handle("GET /slow", {.handler = slow(nullptr)});
    router.handle("GET /slow/watched", {.handler = slow(&stoppedHandlers)});
    router.handle("POST /echo", {.handler = [](Request& req, Response& res) {
                                   if (req.bodyTooLarge) return writeError(res, 413, "zu groß");
                                   res.body = req.method + ":" + req.body;
                                 },
                                 .bodyLimit = 1024});
    router.handle("GET /page", {.handler = [](Request&, Response& res) {
                                  res.body = "<!doctype html><html><body>Seite</body></html>";
                                }});
    router.handle("GET /fault", {.handler = [](Request&, Response&) {
                                   throw std::logic_error("kein Benutzer im Kontext");
                                 }});
    // A header value longer than the HTTP library can hold.
    router.handle("GET /huge-header", {.handler = [](Request&, Response& res) {
                                         res.headers.set("X-Huge", std::string(70000, 'h'));
                                         res.body = "nie gesendet";
                                       }});
    router.handle("GET /static/", {.handler = [](Request&, Response& res) { res.body = "statisch"; },
                                   .blocking = false});
    port = testing::freePort();
    std::thread([] {
      auto result = ListenAndServe(":" + std::to_string(port), router);
      ADD_FAILURE() << "server ended: " << result.error().message();
    }).detach();
    ASSERT_TRUE(testing::waitForPort(port, 5s));
  }

  static inline int port = 0;
  static inline std::atomic<int> stoppedHandlers{0};
};

TEST_F(TransportTest, KeepAliveHeadAndHealth) {
  HttpConnection conn(port);
  conn.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = conn.read();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"ok":true})");
  EXPECT_EQ(first.header("content-type"), "application/json");

  conn.send("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = conn.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "11");
  EXPECT_EQ(head.header("content-type"), "application/json");

  // Two pipelined requests on the same connection, answered in order.
  conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /health HTTP/1.1\r\n"
            "Host: x\r\n\r\n");
  EXPECT_EQ(conn.read().body, "POST:abc");
  EXPECT_EQ(conn.read().body, R"({"ok":true})");

  auto post = httpRequest(port, "POST", "/health");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET, HEAD");
}

TEST_F(TransportTest, HtmlIsRecognisedFromTheBody) {
  auto page = httpRequest(port, "GET", "/page");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
}

TEST_F(TransportTest, BlockingHandlerDoesNotStallOthers) {
  HttpConnection slow(port);
  slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  auto started = std::chrono::steady_clock::now();
  auto health = httpRequest(port, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(TransportTest, ClientDisconnectStopsTheRequestContext) {
  int before = stoppedHandlers;
  {
    HttpConnection conn(port);
    conn.send("GET /slow/watched HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(100ms);
  }
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (stoppedHandlers == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(stoppedHandlers, before + 1);
}

TEST_F(TransportTest, Limits) {
  auto tooLarge = httpRequest(port, "POST", "/echo", "", std::string(2000, 'x'));
  EXPECT_EQ(tooLarge.status, 413);

  auto exact = httpRequest(port, "POST", "/echo", "", std::string(1024, 'x'));
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body.size(), 5u + 1024u);

  auto hugeHeader = httpRequest(port, "GET", "/health", "X-Big: " + std::string(2 << 20, 'a') + "\r\n");
  EXPECT_EQ(hugeHeader.status, 431);
  // The transport's own answers carry the headers every answer carries.
  EXPECT_EQ(hugeHeader.header("cache-control"), "no-store");
  EXPECT_EQ(hugeHeader.header("x-frame-options"), "DENY");
  EXPECT_NE(hugeHeader.header("content-security-policy"), "");

  // A route that reads no body answers at once, whatever length is
  // declared, without waiting for (or buffering) the body.
  HttpConnection declared(port);
  declared.send("GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 10485759\r\n\r\nabc");
  EXPECT_EQ(declared.read(false, 2s).status, 200);

  HttpConnection garbage(port);
  garbage.send("NONSENSE\r\n\r\n");
  EXPECT_EQ(garbage.read().status, 400);
}

// Requests that once threw inside the HTTP library on an I/O thread and
// took the whole process down: a field over 64 KiB, and targets whose
// redirect address would be one.
TEST_F(TransportTest, OversizedFieldsAndTargetsAreAnsweredAndTheServerLives) {
  struct Case {
    std::string name, raw;
    int status;
  };
  const std::string a70k(70000, 'a');
  const Case cases[] = {
      {"header field", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + a70k + "\r\n\r\n", 431},
      {"static redirect", "GET /static?" + a70k + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"double slash", "GET //" + a70k + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"long target", "GET /" + std::string(9000, 'b') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(port);
    conn.send(c.raw);
    EXPECT_EQ(conn.read().status, c.status);
    EXPECT_EQ(httpRequest(port, "GET", "/health").status, 200);
  }
  HttpConnection conn(port);
  conn.send("GET /huge-header HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(conn.closedByPeer());
  EXPECT_EQ(httpRequest(port, "GET", "/health").status, 200);
}

// A body whose end the server cannot know is refused, so that none of it
// is read as the next request.
TEST_F(TransportTest, TransferCodingsOtherThanChunkedAreRefused) {
  for (const char* coding : {"gzip", "chunked, gzip", "xchunked"}) {
    SCOPED_TRACE(coding);
    HttpConnection conn(port);
    conn.send(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + coding +
              "\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(conn.read().status, 400);
    EXPECT_TRUE(conn.closedByPeer());
  }
  HttpConnection chunked(port);
  chunked.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.read().body, "POST:abc");
}

// After answering a request whose body it did not read, the server reads
// and discards for a short while; a client that keeps sending does not
// keep the connection open.
TEST_F(TransportTest, DrainingAfterAnUnreadBodyEnds) {
  HttpConnection conn(port);
  conn.send("GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n");
  EXPECT_EQ(conn.read().status, 200);
  // The server has already shut down its sending side; once it stops
  // reading too, our sends are answered with a reset.
  auto started = std::chrono::steady_clock::now();
  bool reset = false;
  while (!reset && std::chrono::steady_clock::now() - started < 8s) {
    try {
      conn.send(std::string(1024, 'x'));
    } catch (const std::exception&) {
      reset = true;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(reset);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
}

TEST_F(TransportTest, ExpectContinueIsAnswered) {
  HttpConnection conn(port);
  conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(conn.read(true, 2s).status, 100);
  conn.send("hi");
  EXPECT_EQ(conn.read().body, "POST:hi");
}

TEST_F(TransportTest, HandlerFaultClosesOnlyThatConnection) {
  HttpConnection conn(port);
  conn.send("GET /fault HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(conn.closedByPeer());
  EXPECT_EQ(httpRequest(port, "GET", "/health").status, 200);
}

}  // namespace
}  // namespace postwach::web

namespace postwach::web {
namespace {

// Whether condition holds within five seconds.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// A body may arrive slowly as long as it keeps coming; a stalled one ends
// the connection.
TEST(TransportBody, SlowButSteadyBodyIsReadAndAStalledOneIsDropped) {
  static Router router;
  router.handle("POST /upload", {.handler = [](Request& req, Response& res) {
                                   res.body = std::to_string(req.body.size());
                                 },
                                 .bodyLimit = 1 << 20});
  int port = testing::freePort();
  std::thread([port] {
    TransportOptions options;
    options.bodyIdleTimeout = std::chrono::seconds(2);  // checked once a second
    auto result = ListenAndServe(":" + std::to_string(port), router, options);
    ADD_FAILURE() << "server ended: " << result.error().message();
  }).detach();
  ASSERT_TRUE(testing::waitForPort(port, 5s));

  HttpConnection steady(port);
  steady.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n");
  for (int i = 0; i < 8; ++i) {  // four seconds in all, never a second of silence
    std::this_thread::sleep_for(500ms);
    steady.send("x");
  }
  auto reply = steady.read();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "8");

  HttpConnection stalled(port);
  stalled.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\nxx");
  EXPECT_TRUE(stalled.closedByPeer(6s));
}

// Bodies being read count against one limit for all connections: many
// clients uploading at once cannot make the process hold more than that.
TEST(TransportBody, BodiesOfAllConnectionsShareOneMemoryLimit) {
  static Router router;
  router.handle("POST /upload", {.handler = [](Request& req, Response& res) {
                                   res.body = std::to_string(req.body.size());
                                 },
                                 .bodyLimit = 1 << 20});
  int port = testing::freePort();
  std::thread([port] {
    TransportOptions options;
    options.bodyMemoryLimit = 1000;
    auto result = ListenAndServe(":" + std::to_string(port), router, options);
    ADD_FAILURE() << "server ended: " << result.error().message();
  }).detach();
  ASSERT_TRUE(testing::waitForPort(port, 5s));

  // 600 of 800 bytes arrive and are held while the rest is on its way;
  // 500 more would make 1100: refused, and the first upload goes on. The
  // 600 count only once the server has read them; a second upload that
  // comes before fits and makes the first one the refused one. On a loaded
  // machine that read can take a while, so the pause grows until it does.
  std::unique_ptr<HttpConnection> first;
  testing::HttpReply refused;
  for (auto pause = 50ms; pause <= 3200ms && refused.status != 503; pause *= 2) {
    if (first) {
      // The last try's first upload may still hold its bytes: start afresh
      // once the whole budget is free again.
      first.reset();
      EXPECT_TRUE(eventually([port] {
        return httpRequest(port, "POST", "/upload", "", std::string(900, 'c')).status == 200;
      }));
    }
    first = std::make_unique<HttpConnection>(port);
    first->send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n\r\n" +
                std::string(600, 'a'));
    std::this_thread::sleep_for(pause);
    refused = httpRequest(port, "POST", "/upload", "", std::string(500, 'b'));
  }
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("retry-after"), "5");

  first->send(std::string(200, 'a'));
  auto done = first->read();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "800");

  // Once the first request is answered its body no longer counts.
  int status = 0;
  for (int attempt = 0; attempt < 20 && status != 200; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(50ms);
    status = httpRequest(port, "POST", "/upload", "", std::string(500, 'c')).status;
  }
  EXPECT_EQ(status, 200);
}

TEST(TransportIdle, IdleKeepAliveConnectionsAreClosed) {
  static Router router;
  router.handle("GET /health", {.handler = [](Request&, Response& res) { res.body = "ok"; },
                                .blocking = false});
  int port = testing::freePort();
  std::thread([port] {
    TransportOptions options;
    options.idleTimeout = std::chrono::seconds(1);
    auto result = ListenAndServe(":" + std::to_string(port), router, options);
    ADD_FAILURE() << "server ended: " << result.error().message();
  }).detach();
  ASSERT_TRUE(testing::waitForPort(port, 5s));

  testing::HttpConnection conn(port);
  conn.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(conn.read().body, "ok");
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(conn.closedByPeer(5s));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 3500ms);
}

using testing::StoppableServer;
using testing::threadsOfThisProcess;

// Worker threads start when jobs find none idle: a quiet server holds a
// handful of threads, and a burst of blocking requests (here: ten that
// each wait until all ten are running) gets as many as it needs.
TEST(TransportWorkers, ThreadsStartWithTheLoadUpToTheLimit) {
  constexpr int kBurst = 10;
  std::mutex mutex;
  std::condition_variable allIn;
  int inside = 0;
  Router router;
  router.handle("GET /together", {.handler = [&](Request&, Response& res) {
                                    std::unique_lock lock(mutex);
                                    ++inside;
                                    allIn.notify_all();
                                    bool together =
                                        allIn.wait_for(lock, 5s, [&] { return inside >= kBurst; });
                                    res.body = together ? "zusammen" : "allein";
                                  }});
  TransportOptions options;
  options.ioThreads = 1;
  options.workerThreads = 32;
  options.outsideWorkerThreads = 256;
  std::size_t before = threadsOfThisProcess();
  StoppableServer server(router, options);
  ASSERT_TRUE(testing::waitForPort(server.port(), 5s));
  EXPECT_LE(threadsOfThisProcess(), before + 8) << "threads started before any request";

  std::vector<std::future<testing::HttpReply>> replies;
  for (int i = 0; i < kBurst; ++i) {
    replies.push_back(std::async(std::launch::async,
                                 [&] { return httpRequest(server.port(), "GET", "/together"); }));
  }
  for (auto& reply : replies) EXPECT_EQ(reply.get().body, "zusammen");
  replies.clear();
  // the clients' threads have ended; the server keeps the workers it started
  EXPECT_TRUE(eventually([&] { return threadsOfThisProcess() <= before + 8 + kBurst; }))
      << threadsOfThisProcess() - before << " threads more than before the server";
}

// No more threads than the limit: twelve blocking requests on three
// workers run three at a time, and all are answered.
TEST(TransportWorkers, NoMoreThreadsThanTheLimit) {
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  Router router;
  router.handle("GET /work", {.handler = [&](Request&, Response& res) {
                  int now = ++running;
                  int seen = most.load();
                  while (now > seen && !most.compare_exchange_weak(seen, now)) {
                  }
                  std::this_thread::sleep_for(100ms);
                  --running;
                  res.body = "erledigt";
                }});
  TransportOptions options;
  options.ioThreads = 1;
  options.workerThreads = 3;
  StoppableServer server(router, options);
  ASSERT_TRUE(testing::waitForPort(server.port(), 5s));

  std::vector<std::future<testing::HttpReply>> replies;
  for (int i = 0; i < 12; ++i) {
    replies.push_back(
        std::async(std::launch::async, [&] { return httpRequest(server.port(), "GET", "/work"); }));
  }
  for (auto& reply : replies) EXPECT_EQ(reply.get().body, "erledigt");
  EXPECT_EQ(most.load(), 3);
}

TEST(TransportStop, RequestsInFlightFinishIdleConnectionsCloseNewOnesAreRefused) {
  static Router router;
  router.handle("GET /health",
                {.handler = [](Request&, Response& res) { res.body = "ok"; }, .blocking = false});
  // Takes a second and does not look at its context: only waiting helps.
  static std::atomic<bool> running = false;
  router.handle("GET /slow", {.handler = [](Request&, Response& res) {
                  running = true;
                  std::this_thread::sleep_for(1s);
                  res.body = "fertig";
                }});
  TransportOptions options;
  options.drainTimeout = 10s;
  StoppableServer server(router, options);
  ASSERT_TRUE(testing::waitForPort(server.port(), 5s));

  HttpConnection idle(server.port());
  idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.read().body, "ok");
  HttpConnection busy(server.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([] { return running.load(); }));

  auto stopped = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_TRUE(idle.closedByPeer(2s));
  EXPECT_FALSE(testing::waitForPort(server.port(), 200ms));
  auto reply = busy.read();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "fertig");
  EXPECT_EQ(reply.header("connection"), "close");
  EXPECT_TRUE(busy.closedByPeer(2s));

  ASSERT_EQ(server.result().wait_for(2s), std::future_status::ready);
  auto result = server.result().get();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
}

// A client that sent only part of a request header does not hold a stop
// for the drain time: it gets a short grace, then its connection ends and
// the stop counts as orderly. One that completes its header in time is
// answered.
TEST(TransportStop, HalfSentHeadersGetAShortGrace) {
  static Router router;
  router.handle("GET /health",
                {.handler = [](Request&, Response& res) { res.body = "ok"; }, .blocking = false});
  TransportOptions options;
  options.drainTimeout = 20s;
  StoppableServer server(router, options);
  ASSERT_TRUE(testing::waitForPort(server.port(), 5s));

  HttpConnection stalled(server.port());
  stalled.send("GET /health HTTP/1.1\r\nHo");
  HttpConnection finishing(server.port());
  finishing.send("GET /health HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);  // both parts read before the stop

  auto stopped = std::chrono::steady_clock::now();
  server.stop();
  std::this_thread::sleep_for(300ms);
  finishing.send("Host: x\r\n\r\n");
  auto reply = finishing.read();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("connection"), "close");

  EXPECT_TRUE(stalled.closedByPeer(5s));
  ASSERT_EQ(server.result().wait_for(5s), std::future_status::ready);
  auto result = server.result().get();
  EXPECT_TRUE(result) << result.error().message();
  auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
}

TEST(TransportStop, DrainTimeStopsTheRequestsLeft) {
  static Router router;
  static std::atomic<bool> sawStop = false;
  static std::atomic<bool> running = false;
  router.handle("GET /endless", {.handler = [](Request& req, Response& res) {
                  running = true;
                  auto until = std::chrono::steady_clock::now() + 20s;
                  while (!req.context.stopped() && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(5ms);
                  }
                  sawStop = req.context.stopped();
                  res.body = "zu spät";
                }});
  TransportOptions options;
  options.drainTimeout = 300ms;
  StoppableServer server(router, options);
  ASSERT_TRUE(testing::waitForPort(server.port(), 5s));
  HttpConnection busy(server.port());
  busy.send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([] { return running.load(); }));

  auto stopped = std::chrono::steady_clock::now();
  server.stop();
  ASSERT_EQ(server.result().wait_for(5s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  auto result = server.result().get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "http: 1 connection(s) still busy when the drain time ran out; their requests were "
            "stopped");
  EXPECT_TRUE(sawStop);
  EXPECT_TRUE(busy.closedByPeer(1s));
}

// Route observers hear of every answer; the router's own answers go to the
// observer for "".
TEST(TransportObserve, EveryAnswerIsReportedToItsRoutesObserver) {
  static Router router;
  router.handle("GET /ok", {.handler = [](Request&, Response& res) { res.body = "ok"; }});
  router.handle("GET /fault",
                {.handler = [](Request&, Response&) { throw std::runtime_error("kaputt"); }});
  router.handle("GET /fast",
                {.handler = [](Request&, Response& res) { res.status = 204; }, .blocking = false});
  static std::mutex mutex;
  static std::vector<std::pair<std::string, int>> seen;
  router.observe([](std::string_view pattern) -> RouteObserver {
    return [name = std::string(pattern)](int status, std::chrono::steady_clock::duration elapsed) {
      EXPECT_GE(elapsed.count(), 0);
      std::lock_guard lock(mutex);
      seen.emplace_back(name, status);
    };
  });
  StoppableServer server(router, {});
  ASSERT_TRUE(testing::waitForPort(server.port(), 5s));

  struct Case {
    std::string target;
    std::string pattern;
    int status;
  };
  for (const Case& c :
       {Case{"/ok", "GET /ok", 200}, Case{"/fault", "GET /fault", 500},
        Case{"/fast", "GET /fast", 204}, Case{"/nirgends", "", 404}, Case{"/ok/../ok", "", 301}}) {
    {
      std::lock_guard lock(mutex);
      seen.clear();
    }
    try {
      httpRequest(server.port(), "GET", c.target);
    } catch (const std::exception&) {  // the fault ends the connection unanswered
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 1u) << c.target;
    EXPECT_EQ(seen[0].first, c.pattern) << c.target;
    EXPECT_EQ(seen[0].second, c.status) << c.target;
  }
}

}  // namespace
}  // namespace postwach::web
