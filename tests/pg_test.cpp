/*
 * Exercises the PostgreSQL connection pool, its transactions and the helpers that turn result rows
 * into values or errors. The helpers take a pool, a context, SQL with parameters, a reader for the
 * row and a prefix for error messages. The PoolTest cases share one database and one store, so a
 * table made by one case is still there for the next. Cases that install a hook on sending or have
 * connections terminated build a database and a pool of their own. Failing connections and error
 * wrapping are tested without any database.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "store/pg.h"
#include "store/query.h"
#include "store/store.h"
#include "support/testdb.h"

namespace postwach::store {
namespace {

using namespace std::chrono_literals;
using testing::TestDatabase;

// Holds the database and the store as static pointers, made once before the first case and freed
// after the last. A case must not leave the shared pool stopped or altered, since the others go on
// using it.
class PoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new TestDatabase("pool");
    auto opened = Open(core::Context::background(), db_->conninfo());
    // A fatal failure leaves this function at once and store_ stays null, which the delete in
    // TearDownTestSuite tolerates.
    ASSERT_TRUE(opened) << opened.error().message();
    // Ownership passes from the smart pointer to store_, so TearDownTestSuite has to delete it.
    store_ = std::move(*opened).release();
  }
  static void TearDownTestSuite() {
    // The store goes first, because its pool is connected to the database that is removed after
    // it.
    delete store_;
    delete db_;
  }
  Pool& pool() { return *store_->Pool; }

  static TestDatabase* db_;
  static Store* store_;
};
TestDatabase* PoolTest::db_;
Store* PoolTest::store_;

TEST_F(PoolTest, TypeMappings) {
  // One field for each column of the SELECT below, in the same order, because the reader fills
  // them by position.
  struct Values {
    std::string uuid, text;
    bool flag;
    std::int64_t number;
    core::Timestamp at;
    std::string bytes, json;
    std::vector<std::string> list;
    std::optional<std::string> absent;
    std::optional<core::Timestamp> absentTime;
  };
  // The length is given because the first byte is NUL; built from the literal alone, the string
  // would be empty. Three escaped bytes and the six of " bytes" make 9.
  const std::string binary("\x00\xff\x01 bytes", 9);
  // The UUID goes out in capitals and is expected back in small letters. The doubled quote must
  // come back doubled, since a parameter is a value and not part of the SQL text.
  Param params[] = {text("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"), text("Grüße, ''"),
                    bytes(binary)};
  auto values = detail::one<Values>(
      pool(), core::Context::background(),
      "SELECT $1::uuid, $2::text, true, 42::integer, "
      "'2026-08-28 12:05:09.123456+00'::timestamptz, $3::bytea, '{\"b\": 1, \"a\": [1]}'::jsonb, "
      "ARRAY['eins', '', 'drei ä']::text[], NULL::text, NULL::timestamptz",
      params, [](const Row& r) {
        // Columns are counted from 0. The jsonb column is read with bytes too, which hands over
        // the server's text without parsing it.
        return Values{r.uuid(0),      r.text(1),     r.boolean(2),      r.integer(3),
                      r.timestamp(4), r.bytes(5),    r.bytes(6),        r.textArray(7),
                      r.optionalText(8), r.optionalTimestamp(9)};
      },
      "store: read values: ", false);
  ASSERT_TRUE(values) << values.error().message();
  EXPECT_EQ(values->uuid, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
  EXPECT_EQ(values->text, "Grüße, ''");
  EXPECT_TRUE(values->flag);
  EXPECT_EQ(values->number, 42);
  // Microseconds since 1970. The last six digits, 123456, are the fraction of the second, so
  // nothing was rounded away.
  EXPECT_EQ(values->at.time_since_epoch().count(), 1787918709123456LL);
  EXPECT_EQ(values->bytes, binary);
  // The server does not keep the text of a jsonb value: the keys come back in its own order and
  // with its own spacing. Code that needs the exact bytes sent cannot get them from such a column.
  EXPECT_EQ(values->json, R"({"a": [1], "b": 1})");
  // An empty element in the middle remains an element and does not shorten the list.
  EXPECT_EQ(values->list, (std::vector<std::string>{"eins", "", "drei ä"}));
  // SQL NULL arrives as an empty optional, not as an empty string or a zero time.
  EXPECT_FALSE(values->absent);
  EXPECT_FALSE(values->absentTime);

  // An instant sent back as a parameter arrives unchanged.
  std::string sent = timestampParam(values->at);
  Param again[] = {text(sent)};
  auto echoed = detail::one<core::Timestamp>(pool(), core::Context::background(),
                                             "SELECT $1::timestamptz", again,
                                             [](const Row& r) { return r.timestamp(0); },
                                             "store: echo timestamp: ", false);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, values->at);
}

// Pins down which error each helper gives for which failure, and where the caller's prefix
// appears. The last argument of detail::one decides whether a lookup without a result is an
// ordinary error or ErrNotFound.
TEST_F(PoolTest, RowPatterns) {
  auto bg = core::Context::background();
  auto readText = [](const Row& r) { return r.text(0); };
  auto readUuid = [](const Row& r) { return r.uuid(0); };

  // With false, no row gives ErrNoRows behind the caller's prefix. The same query with true,
  // below, gives ErrNotFound, and its message leaves the prefix out.
  auto none = detail::one<std::string>(pool(), bg, "SELECT 'x' WHERE false", {}, readText,
                                       "store: get zeile: ", false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::isError(none.error(), ErrNoRows));
  EXPECT_EQ(none.error().message(), "store: get zeile: no rows in result set");
  auto noneNotFound = detail::one<std::string>(pool(), bg, "SELECT 'x' WHERE false", {}, readText,
                                               "store: get zeile: ", true);
  ASSERT_FALSE(noneNotFound);
  EXPECT_TRUE(core::isError(noneNotFound.error(), ErrNotFound));
  EXPECT_EQ(noneNotFound.error().message(), "store: nicht gefunden");

  auto invalidUuid = detail::one<std::string>(pool(), bg, "SELECT 'keine-uuid'::uuid", {},
                                              readUuid, "store: get zeile: ", false);
  ASSERT_FALSE(invalidUuid);
  // 22P02 is PostgreSQL's code for text that is no valid value of the type. It comes from the
  // server, before any row reaches the reader.
  EXPECT_NE(invalidUuid.error().message().find("SQLSTATE 22P02"), std::string::npos)
      << invalidUuid.error().message();
  // rfind with position 0 can match nowhere but at the start, so this checks how the message
  // begins.
  EXPECT_EQ(invalidUuid.error().message().rfind("store: get zeile: ungültiger Wert: ERROR: ", 0),
            0u)
      << invalidUuid.error().message();
  EXPECT_TRUE(core::isError(invalidUuid.error(), ErrMalformedValue));
  // A key that is no valid value of its column names no row.
  auto invalidKey = detail::one<std::string>(pool(), bg, "SELECT 'keine-uuid'::uuid", {},
                                             readUuid, "store: get zeile: ", true);
  ASSERT_FALSE(invalidKey);
  EXPECT_TRUE(core::isError(invalidKey.error(), ErrNotFound));
  // Here the server is content and the reader fails, because it gets an integer where it wants a
  // UUID. That is a mismatch between query and code, so it must not pass for a missing row even
  // with true.
  auto unreadable = detail::one<std::string>(pool(), bg, "SELECT 1", {}, readUuid,
                                             "store: get zeile: ", true);
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(core::isError(unreadable.error(), ErrNotFound));
  EXPECT_EQ(unreadable.error().message().rfind("store: get zeile: can't scan column ", 0), 0u)
      << unreadable.error().message();

  testing::query(db_->conninfo(), "CREATE TABLE IF NOT EXISTS t (n integer)");
  // command gives the number of rows the statement touched, here the three numbers 1 to 3.
  auto inserted = detail::command(pool(), bg, "INSERT INTO t SELECT generate_series(1, 3)", {},
                                  "store: insert zahlen: ");
  ASSERT_TRUE(inserted);
  EXPECT_EQ(*inserted, 3);
  // No row matches n > 5. Deleting nothing is a success with count 0, not an error.
  auto deleted =
      detail::command(pool(), bg, "DELETE FROM t WHERE n > 5", {}, "store: delete zahlen: ");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 0);
  auto commandFailure =
      detail::command(pool(), bg, "DELETE FROM fehlt", {}, "store: delete zahlen: ");
  ASSERT_FALSE(commandFailure);
  EXPECT_EQ(commandFailure.error().message().rfind("store: delete zahlen: ERROR: ", 0), 0u)
      << commandFailure.error().message();

  // list takes two prefixes: the first for a row that cannot be read, the second for a query that
  // fails as a whole. The two failures below show one each.
  auto list = detail::list<std::int64_t>(pool(), bg, "SELECT n FROM t ORDER BY n", {},
                                         [](const Row& r) { return r.integer(0); },
                                         "store: scan zahl: ", "store: list zahlen: ");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::int64_t>{1, 2, 3}));
  auto scanFailure = detail::list<std::string>(pool(), bg, "SELECT n FROM t", {}, readUuid,
                                               "store: scan zahl: ", "store: list zahlen: ");
  ASSERT_FALSE(scanFailure);
  EXPECT_EQ(scanFailure.error().message().rfind("store: scan zahl: ", 0), 0u);
  auto queryFailure = detail::list<std::string>(pool(), bg, "SELECT * FROM fehlt", {}, readText,
                                                "store: scan zahl: ", "store: list zahlen: ");
  ASSERT_FALSE(queryFailure);
  EXPECT_EQ(queryFailure.error().message().rfind("store: list zahlen: ERROR: ", 0), 0u);
}

TEST_F(PoolTest, StoppedContextCancelsTheStatementOnTheServer) {
  // Declared before the thread that refers to it, so the jthread is joined before the stop source
  // is destroyed.
  std::stop_source stop;
  core::Context ctx{.stop = stop.get_token()};
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto result = pool().exec(ctx, "SELECT pg_sleep(30)", {});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_TRUE(core::isError(result.error(), core::ErrCanceled));
  // The stop comes after 200 ms. The limit leaves more than a second for the cancel to take effect
  // and is still far below the 30 seconds of the statement.
  EXPECT_LT(took, 1500ms);
  // No statement of ours is left running, and the pool still works.
  auto running = detail::one<std::int64_t>(
      pool(), core::Context::background(),
      "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' AND state = "
      "'active'",
      {}, [](const Row& r) { return r.integer(0); }, "store: count running: ", false);
  ASSERT_TRUE(running);
  // The count compares the whole query text, so it does not find itself. Zero shows that the
  // server really ended the sleep and that the client did not merely stop waiting.
  EXPECT_EQ(*running, 0);

  // A context stopped before the call never reaches the server.
  auto early = pool().exec(ctx, "SELECT 1", {});
  // ctx is the context stopped above and stays stopped for good.
  ASSERT_FALSE(early);
  EXPECT_TRUE(core::isError(early.error(), core::ErrCanceled));
}

// libpq takes text parameters as C strings: a NUL byte would cut the value
// short without a word. Such a statement fails and changes nothing.
TEST_F(PoolTest, TextParameterWithNulFails) {
  ASSERT_TRUE(pool().exec(core::Context::background(),
                          "CREATE TABLE IF NOT EXISTS nul_probe (t text)", {}));
  // The length is given so that the string goes on past the NUL: 13 bytes before it, the NUL
  // itself and 8 after it make 22.
  const std::string withNul("Neues Produkt\0 Werbung", 22);
  Param params[] = {text(withNul)};
  auto inserted = pool().exec(core::Context::background(),
                              "INSERT INTO nul_probe (t) VALUES ($1)", params);
  ASSERT_FALSE(inserted);
  // The parameter is numbered as in the SQL, starting at 1. The message has no prefix, because
  // exec is called here without one of the helpers.
  EXPECT_EQ(inserted.error().message(), "parameter $1 contains a NUL byte");
  EXPECT_TRUE(core::isError(inserted.error(), ErrNulParameter));

  auto tx = pool().begin(core::Context::background());
  ASSERT_TRUE(tx);
  Statement statements[] = {{.sql = "INSERT INTO nul_probe (t) VALUES ($1)", .params = params}};
  // A transaction makes the same check. The third argument asks for a commit, and still nothing
  // may be stored.
  EXPECT_FALSE(tx->run(core::Context::background(), statements, true));

  auto rows = detail::one<std::int64_t>(pool(), core::Context::background(),
                                        "SELECT count(*) FROM nul_probe", {},
                                        [](const Row& r) { return r.integer(0); },
                                        "store: count rows: ", false);
  ASSERT_TRUE(rows);
  // Counts for both attempts: a value cut off at the NUL would have shown up here as a row.
  EXPECT_EQ(*rows, 0);
}

// A client that leaves while a statement is being prepared: the server may
// finish the prepare before the cancel arrives. The connection must not
// come back to the pool believing the name is free.
TEST(PoolPrepare, CancelledPrepareLeavesThePoolUsable) {
  TestDatabase db("pool_prepare");
  // With a single connection, the statements after the cancelled one cannot slip past it on
  // another connection.
  auto pool = Pool::create(db.conninfo(), 1);
  ASSERT_TRUE(pool);
  std::stop_source stop;
  core::Context ctx{.stop = stop.get_token()};
  // The prepare has reached the server and finished there; only then does
  // the client go away.
  (*pool)->setSentHookForTests([&](int) {
    // The hook may run again after the stop; it then returns without waiting a second time.
    if (stop.stop_requested()) return;
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto cancelled = (*pool)->exec(ctx, "SELECT 1 AS erste", {});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(core::isError(cancelled.error(), core::ErrCanceled));

  (*pool)->setSentHookForTests(nullptr);
  // The second statement repeats the text whose prepare was cancelled, the other two are new. So
  // both a new name and a repeated text are tried after the cancel.
  for (const char* sql : {"SELECT 2 AS zweite", "SELECT 1 AS erste", "SELECT 3 AS dritte"}) {
    auto later = (*pool)->exec(core::Context::background(), sql, {});
    EXPECT_TRUE(later) << sql << ": " << later.error().message();
  }
}

// A transaction's batches are all or nothing; a failing statement rolls
// back what the earlier batches wrote, and the pool stays usable.
TEST_F(PoolTest, TransactionIsAllOrNothing) {
  auto bg = core::Context::background();
  ASSERT_TRUE(pool().exec(bg, "CREATE TABLE IF NOT EXISTS tx_probe (n int PRIMARY KEY)", {}));
  // A failed count gives -1, which cannot be taken for an empty table.
  auto count = [&] {
    return detail::one<std::int64_t>(pool(), bg, "SELECT count(*) FROM tx_probe", {},
                                     [](const Row& r) { return r.integer(0); },
                                     "store: count rows: ", false)
        .value_or(-1);
  };
  Param one[] = {text("1")}, two[] = {text("2")};
  Statement insertOne[] = {{.sql = "INSERT INTO tx_probe (n) VALUES ($1) RETURNING n", .params = one}};
  // Both statements insert the key 2, so the second one violates the primary key.
  Statement insertTwoTwice[] = {{.sql = "INSERT INTO tx_probe (n) VALUES ($1) RETURNING n", .params = two},
                                {.sql = "INSERT INTO tx_probe (n) VALUES ($1) RETURNING n", .params = two}};
  {
    auto tx = pool().begin(bg);
    ASSERT_TRUE(tx);
    // Without the third argument the batch runs and the transaction stays open for the next one.
    auto first = tx->run(bg, insertOne);
    ASSERT_TRUE(first) << first.error().message();
    // run gives one result per statement; this reads row 0 of the first one, the value from
    // RETURNING.
    EXPECT_EQ(Row((*first)[0], 0).integer(0), 1);
    // A commit is requested with this batch, but the duplicate key prevents it.
    auto second = tx->run(bg, insertTwoTwice, true);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message().find("duplicate key"), std::string::npos)
        << second.error().message();
  }
  // Gone are both the 2 from the failed batch and the 1 from the batch before it, which had
  // succeeded.
  EXPECT_EQ(count(), 0);
  {
    auto tx = pool().begin(bg);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->run(bg, insertOne));
  }  // dropped without commit
  EXPECT_EQ(count(), 0);
  {
    auto tx = pool().begin(bg);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->run(bg, insertOne));
    // first(1) takes just one of the two equal inserts, so there is no duplicate this time, and
    // true commits with the batch.
    auto committed = tx->run(bg, std::span<const Statement>(insertTwoTwice).first(1), true);
    ASSERT_TRUE(committed) << committed.error().message();
    // The results are those of this run alone; the earlier batch is not included.
    ASSERT_EQ(committed->size(), 1u);
  }
  // The 1 from the first batch and the 2 from the second. The 1 could be inserted again because
  // both earlier transactions were rolled back.
  EXPECT_EQ(count(), 2);
}

// A client that leaves once the commit is on its way: the transaction is
// committed, and the caller must hear so, not undo what it did beside it.
TEST(PoolCommit, StopAfterTheCommitWasSentReportsTheCommit) {
  TestDatabase db("pool_commit");
  auto pool = Pool::create(db.conninfo(), 1);
  ASSERT_TRUE(pool);
  auto bg = core::Context::background();
  ASSERT_TRUE((*pool)->exec(bg, "CREATE TABLE commit_probe (n int)", {}));
  std::stop_source stop;
  core::Context ctx{.stop = stop.get_token()};
  // The transaction is opened before the hook is set, so the stop falls into the run below and not
  // into begin.
  auto tx = (*pool)->begin(ctx);
  ASSERT_TRUE(tx);
  (*pool)->setSentHookForTests([&](int) {
    // The pause gives the server time to carry out the insert and the commit before the context is
    // stopped.
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  Param one[] = {text("1")};
  Statement insert[] = {{.sql = "INSERT INTO commit_probe (n) VALUES ($1)", .params = one}};
  auto committed = tx->run(ctx, insert, true);
  (*pool)->setSentHookForTests(nullptr);
  // The context has been stopped by now, yet the result must be a success, since the row is
  // stored.
  EXPECT_TRUE(committed) << committed.error().message();
  // The count uses bg, because ctx is stopped and would make the query itself fail.
  auto rows = detail::one<std::int64_t>(**pool, bg, "SELECT count(*) FROM commit_probe", {},
                                        [](const Row& r) { return r.integer(0); },
                                        "store: count rows: ", false);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 1);
}

// Connections the server ended while they waited in the pool are noticed
// when borrowed; no request fails on them.
TEST(PoolIdle, ConnectionsEndedByTheServerAreReplaced) {
  TestDatabase db("pool_idle");
  auto pool = Pool::create(db.conninfo(), 4);
  ASSERT_TRUE(pool);
  auto bg = core::Context::background();
  std::vector<std::jthread> warm;
  for (int i = 0; i < 4; ++i) {
    // Each thread keeps a connection busy for 0.2 seconds, so the four overlap and the pool opens
    // several connections instead of using one four times.
    warm.emplace_back([&] { (void)(*pool)->exec(bg, "SELECT pg_sleep(0.2)", {}); });
  }
  // Destroying the jthreads joins them, so all the statements have ended and the connections lie
  // idle in the pool.
  warm.clear();
  // A second pool does the terminating. The pid condition spares its own connection, and the
  // connections of the first pool are the ones that end.
  auto admin = Pool::create(db.conninfo(), 1);
  ASSERT_TRUE(admin);
  ASSERT_TRUE((*admin)->exec(bg,
                          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                          "WHERE datname = current_database() AND pid <> pg_backend_pid()",
                          {}));
  // Gives the terminated connections time to close before they are borrowed again.
  std::this_thread::sleep_for(200ms);
  // Six calls for at most four dead connections. Each has to succeed at once, because the test
  // does not repeat a failed one.
  for (int i = 0; i < 6; ++i) {
    auto r = (*pool)->exec(bg, "SELECT 1", {});
    EXPECT_TRUE(r) << i << ": " << r.error().message();
  }
}

TEST_F(PoolTest, ManyThreadsShareThePool) {
  std::vector<std::jthread> threads;
  // The threads only count; the counter is atomic because all 24 of them may raise it.
  std::atomic<int> failures{0};
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = pool().exec(core::Context::background(), "SELECT pg_sleep(0.001)", {});
        if (!r) ++failures;
      }
    });
  }
  // Joins the threads before the counter is read, after 24 * 20 = 480 statements.
  threads.clear();
  EXPECT_EQ(failures, 0);
}

TEST(Open, Failures) {
  // The bracket is not closed, so the string itself is rejected and the error carries the prefix
  // for opening the pool.
  auto badURL = Open(core::Context::background(), "postgres://[::1");
  ASSERT_FALSE(badURL);
  EXPECT_EQ(badURL.error().message().rfind("store: open pool: ", 0), 0u);
  // This string is well formed, so the pool can be made; the first real connection fails, and the
  // error carries the ping prefix instead.
  auto unreachable =
      Open(core::Context::background(), "host=127.0.0.1 port=1 dbname=x connect_timeout=2");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message().rfind("store: ping: ", 0), 0u);
}

// A server that accepts connections and never answers (a wedged database,
// a stuck proxy) must not hold a request for longer than the connection
// string's connect_timeout, nor for ever when it gives none.
TEST(PoolConnect, SilentServerTimesOut) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);  // never accepted: the kernel completes the handshake
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string conninfo = "host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) +
                         " dbname=x user=x sslmode=disable";

  // One connection string ending and the longest time exec may take with it. The shortest follows
  // from it as three seconds less.
  struct Case {
    std::string options;
    std::chrono::seconds atMost;
  };
  // With connect_timeout=2 the call must take between 1 and 4 seconds. Without the option it must
  // take between 10 and 13, so the pool has a limit of its own.
  for (const Case& c : {Case{" connect_timeout=2", 4s}, Case{"", 13s}}) {
    auto pool = Pool::create(conninfo + c.options, 1);
    // Making the pool succeeds although the server stays silent; the timeout shows in exec.
    ASSERT_TRUE(pool);
    // The context's own deadline only keeps a failing test from hanging.
    auto ctx = core::Context::background().withTimeout(30s);
    auto started = std::chrono::steady_clock::now();
    auto r = (*pool)->exec(ctx, "SELECT 1", {});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r) << c.options;
    // The error must come from the connection's time limit and not look like a client that went
    // away.
    EXPECT_FALSE(core::isError(r.error(), core::ErrCanceled))
        << c.options << ": " << r.error().message();
    EXPECT_NE(r.error().message().find("timeout"), std::string::npos) << r.error().message();
    EXPECT_LT(took, c.atMost) << c.options;
    // The lower bound shows that the call really waited; a refused connection would fail at once.
    EXPECT_GT(took, c.atMost - 3s) << c.options;
  }
  ::close(listener);
}

TEST(Errors, NotFoundIsRecognisedThroughWrapping) {
  // Two layers of wrapping around the error. Each puts its prefix in front, so the outermost one
  // comes first in the message.
  core::Error wrapped = core::Error::wrap("web: x: ", core::Error::wrap("store: get user: ",
                                                                        core::Error(ErrNotFound)));
  EXPECT_TRUE(core::isError(wrapped, ErrNotFound));
  EXPECT_EQ(wrapped.message(), "web: x: store: get user: store: nicht gefunden");
  // The same text without the code behind it is not recognised: isError goes by the wrapped code
  // and not by the message.
  EXPECT_FALSE(core::isError(core::Error("store: nicht gefunden"), ErrNotFound));
}

}  // namespace
}  // namespace postwach::store
