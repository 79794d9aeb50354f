// Requests whose handlers wait on the database run as fibers on the I/O
// thread: what that path can newly get wrong, against a real PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "store/pg.h"
#include "store/query.h"
#include "support/http_client.h"
#include "support/serving.h"
#include "support/testdb.h"
#include "web/router.h"
#include "web/transport.h"

namespace postwach::web {
namespace {

using namespace std::chrono_literals;
using testing::HttpConnection;
using testing::httpRequest;

using testing::StoppableServer;
using testing::threadsOfThisProcess;

// A server that accepts connections before the test goes on.
struct Server : StoppableServer {
  Server(const Router& router, TransportOptions options) : StoppableServer(router, options) {
    EXPECT_TRUE(testing::waitForPort(port(), 5s));
  }
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within = 5s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

class FiberTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new testing::TestDatabase("fiber");
    auto pool = store::Pool::create(db_->conninfo(), 64);
    ASSERT_TRUE(pool) << pool.error().message();
    pool_ = pool->release();
  }
  static void TearDownTestSuite() {
    delete pool_;
    delete db_;
  }

  // A route run as a fiber, the way the service registers its pages.
  static Route inFiber(HandlerFunc handler) {
    return {.handler = std::move(handler), .blocking = true, .inFiber = true};
  }

  static std::int64_t running(std::string_view query) {
    store::Param p[] = {store::text(query)};
    auto n = store::detail::one<std::int64_t>(
        *pool_, core::Context::background(),
        "SELECT count(*) FROM pg_stat_activity WHERE query = $1 AND state = 'active'", p,
        [](const store::Row& r) { return r.integer(0); }, "count: ", false);
    EXPECT_TRUE(n) << n.error().message();
    return n.value_or(-1);
  }

  static testing::TestDatabase* db_;
  static store::Pool* pool_;
};
testing::TestDatabase* FiberTest::db_;
store::Pool* FiberTest::pool_;

// Two thousand idle keep-alive connections and forty requests that each
// wait 300 ms on the database, on one I/O thread with one worker: the
// waits overlap (one after the other they would take twelve seconds), no
// thread is started per request, and every idle connection still works.
TEST_F(FiberTest, DatabaseWaitsHoldNoThread) {
  Router router;
  router.handle("GET /warten", inFiber([](Request& req, Response& res) {
                  auto slept = pool_->exec(req.context, "SELECT pg_sleep(0.3)", {});
                  res.body = slept ? "gewartet" : slept.error().message();
                }));
  TransportOptions options;
  options.ioThreads = 1;
  options.workerThreads = 1;
  options.outsideWorkerThreads = 1;
  Server server(router, options);

  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 2000; ++i) idle.push_back(std::make_unique<HttpConnection>(server.port()));
  std::size_t threadsBefore = threadsOfThisProcess();

  constexpr int kRequests = 40;
  std::vector<std::future<testing::HttpReply>> replies;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    replies.push_back(std::async(std::launch::async,
                                 [&] { return httpRequest(server.port(), "GET", "/warten"); }));
  }
  for (auto& reply : replies) {
    auto answer = reply.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "gewartet");
  }
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 4s) << "the database waits did not overlap";
  replies.clear();
  EXPECT_LE(threadsOfThisProcess(), threadsBefore + 2) << "threads were started for the requests";

  for (int i : {0, 999, 1999}) {
    idle[static_cast<std::size_t>(i)]->send("GET /warten HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answer = idle[static_cast<std::size_t>(i)]->read();
    EXPECT_EQ(answer.status, 200) << "idle connection " << i;
    EXPECT_EQ(answer.body, "gewartet");
  }
}

// A client that goes away while its statement runs: the statement is
// cancelled on the server, and the fiber's I/O thread goes on serving.
TEST_F(FiberTest, ClientGoneWhileItsQueryRuns) {
  std::promise<core::Result<store::PgResult>> outcome;
  Router router;
  router.handle("GET /lang", inFiber([&](Request& req, Response& res) {
                  auto slept = pool_->exec(req.context, "SELECT pg_sleep(30)", {});
                  res.body = slept ? "fertig" : "abgebrochen";
                  outcome.set_value(std::move(slept));
                }));
  router.handle("GET /kurz", inFiber([](Request& req, Response& res) {
                  auto one = pool_->exec(req.context, "SELECT 1", {});
                  res.body = one ? "eins" : one.error().message();
                }));
  TransportOptions options;
  options.ioThreads = 1;
  Server server(router, options);

  {
    HttpConnection client(server.port());
    client.send("GET /lang HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([] { return running("SELECT pg_sleep(30)") == 1; }));
    EXPECT_EQ(httpRequest(server.port(), "GET", "/kurz").body, "eins");
  }  // the client goes away

  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  auto slept = result.get();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(core::isError(slept.error(), core::ErrCanceled)) << slept.error().message();
  EXPECT_TRUE(eventually([] { return running("SELECT pg_sleep(30)") == 0; }));
  EXPECT_EQ(httpRequest(server.port(), "GET", "/kurz").body, "eins");
}

// The database connection dies in the middle of a transaction's pipeline:
// the request gets an error, nothing hangs, and the next request gets a
// fresh connection.
TEST_F(FiberTest, ConnectionLostMidPipeline) {
  constexpr std::string_view kSleep = "SELECT pg_sleep(2)";
  Router router;
  router.handle("POST /buchen", inFiber([&](Request& req, Response& res) {
                  auto tx = pool_->begin(req.context);
                  if (!tx) return writeError(res, 503, tx.error().message());
                  store::Statement steps[] = {{.sql = "SELECT 1"}, {.sql = kSleep},
                                              {.sql = "SELECT 2"}};
                  auto ran = tx->run(req.context, steps, true);
                  if (!ran) return writeError(res, 503, ran.error().message());
                  res.body = "gebucht";
                }));
  TransportOptions options;
  options.ioThreads = 1;
  Server server(router, options);

  auto reply = std::async(std::launch::async, [&] {
    return httpRequest(server.port(), "POST", "/buchen");
  });
  ASSERT_TRUE(eventually([&] { return running(kSleep) == 1; }));
  store::Param p[] = {store::text(kSleep)};
  auto ended = store::detail::command(
      *pool_, core::Context::background(),
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query = $1", p, "kill: ");
  ASSERT_TRUE(ended) << ended.error().message();

  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready) << "the request hangs";
  EXPECT_EQ(reply.get().status, 503);

  auto again = std::async(std::launch::async, [&] {
    return httpRequest(server.port(), "POST", "/buchen");
  });
  ASSERT_TRUE(eventually([&] { return running(kSleep) == 1; }));
  // This time the statement runs out: the transaction completes.
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(again.get().body, "gebucht");
}

// A fiber holds the pool's only connection and needs its cancel request
// put aside, while a handler on the one worker waits for that connection:
// the work put aside does not queue behind the worker, so both finish.
TEST_F(FiberTest, WorkPutAsideNeverWaitsBehindHandlersWaitingForTheDatabase) {
  auto created = store::Pool::create(db_->conninfo(), 1);
  ASSERT_TRUE(created) << created.error().message();
  std::unique_ptr<store::Pool> pool = std::move(*created);
  std::promise<std::string> fiberDone;
  Router router;
  router.handle("GET /lang", inFiber([&](Request& req, Response& res) {
                  auto slept = pool->exec(req.context, "SELECT pg_sleep(1)", {});
                  res.body = slept ? "fertig" : "abgebrochen";
                  fiberDone.set_value(res.body);
                }));
  router.handle("GET /arbeiter", {.handler = [&](Request& req, Response& res) {
                                    auto one = pool->exec(req.context, "SELECT 1", {});
                                    res.body = one ? "eins" : one.error().message();
                                  }});
  TransportOptions options;
  options.ioThreads = 1;
  options.workerThreads = 1;
  Server server(router, options);

  auto gone = std::make_unique<HttpConnection>(server.port());
  gone->send("GET /lang HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([] { return running("SELECT pg_sleep(1)") == 1; }));
  HttpConnection waiting(server.port());
  waiting.send("GET /arbeiter HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return pool->usage().waiting == 1; }));
  gone.reset();  // the fiber now sends its cancel request, aside

  auto done = fiberDone.get_future();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the fiber never gave its connection back";
  auto answer = waiting.read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "eins");
}

}  // namespace
}  // namespace postwach::web
