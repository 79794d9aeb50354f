/*
 * Tests the removal of expired sessions at three levels: the batched removal that clears them all,
 * the single bounded delete in the store, and the background task that repeats the work on an
 * interval. The fixture migrates a database, opens a store on it and creates one user whose id the
 * session rows carry. The tests then write rows directly by SQL, mark each group with a token
 * prefix, run one of the three levels and count what is left per prefix.
 */
#include "store/session_cleanup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "store/store.h"
#include "support/testdb.h"

namespace postwach::store {
namespace {

using namespace std::chrono_literals;
using testing::query;
using testing::queryValue;
using testing::TestDatabase;

const core::Context bg = core::Context::background();

class SessionCleanupTest : public ::testing::Test {
 protected:
  // Each step needs the one before it: the schema, the open store, the account, then the user. A
  // failed ASSERT here also keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(Migrate(db_.conninfo()));
    auto opened = Open(bg, db_.conninfo());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    auto account = store_->CreateAccount(bg, "Konto");
    ASSERT_TRUE(account);
    auto user =
        store_->CreateUser(bg, account->ID, "sitzung@example.de", "hash", core::Role::Creator);
    ASSERT_TRUE(user);
    userID_ = user->ID;
  }

  // count sessions that expire at now() + offset (an SQL interval).
  void addSessions(const std::string& prefix, int count, const std::string& offset) {
    // Tokens are the prefix plus 1 to count, so a count of 0 inserts nothing. A negative offset
    // makes rows that have already expired.
    query(db_.conninfo(), "INSERT INTO session (token, user_id, expires_at) SELECT '" + prefix +
                              "' || g, '" + userID_ + "', now() + interval '" + offset +
                              "' FROM generate_series(1, " + std::to_string(count) + ") g");
  }
  std::string countWhere(const std::string& condition) {
    return testing::countRows(db_.conninfo(), "session", condition);
  }

  // Declared before the store so that it is destroyed after it.
  TestDatabase db_{"session_cleanup"};
  std::unique_ptr<Store> store_;
  std::string userID_;
};

TEST_F(SessionCleanupTest, ExpiredSessionsGoInBatchesAndValidOnesStay) {
  struct Case {
    int expired;
    std::int64_t batch;
  };
  // 5 by 2 ends on a short batch (2+2+1), 6 by 2 on a full one, and 2500 by 1000 takes
  // 1000+1000+500.
  for (const Case& c : {Case{0, 1000}, Case{1, 1000}, Case{5, 2}, Case{6, 2}, Case{2500, 1000}}) {
    addSessions("alt-", c.expired, "-1 hour");
    addSessions("jung-", 3, "1 hour");
    auto deleted = deleteExpiredSessions(*store_, bg, c.batch);
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_EQ(*deleted, c.expired) << c.expired << " in batches of " << c.batch;
    EXPECT_EQ(countWhere("token LIKE 'alt-%'"), "0");
    EXPECT_EQ(countWhere("token LIKE 'jung-%'"), "3");
    // The next case inserts jung-1 to jung-3 again, so leftovers would spoil its count of 3.
    query(db_.conninfo(), "DELETE FROM session");
  }
}

TEST_F(SessionCleanupTest, OneBatchIsOneBoundedStatementServedByTheIndex) {
  addSessions("alt-", 30, "-1 minute");
  auto deleted = store_->DeleteExpiredSessions(bg, 10);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 10);
  EXPECT_EQ(countWhere("true"), "20");
  // With sequential scans priced out, the planner reaches the expired rows
  // through the index (on a small table it would rightly scan).
  auto plan = query(db_.conninfo(),
                    "SET enable_seqscan = off; EXPLAIN DELETE FROM session WHERE token IN "
                    "(SELECT token FROM session WHERE expires_at < now() ORDER BY expires_at "
                    "LIMIT 10 FOR UPDATE SKIP LOCKED)");
  std::string text;
  for (const auto& row : plan) text += row[0].value_or("") + "\n";
  EXPECT_NE(text.find("session_expires_idx"), std::string::npos) << text;
}

TEST_F(SessionCleanupTest, BackgroundTaskDeletesAtStartAndEveryInterval) {
  addSessions("alt-", 4, "-1 second");
  addSessions("bald-", 2, "1 second");
  addSessions("jung-", 2, "1 hour");
  // A local, so it is destroyed before the fixture's store that it works on.
  SessionCleanup cleanup(*store_, 300ms);
  auto waitFor = [&](const std::string& condition) {
    // Gives up after 100 waits of 50ms, about 5 seconds; the count returned then shows in the
    // failed comparison.
    for (int i = 0; i < 100 && countWhere(condition) != "0"; ++i) std::this_thread::sleep_for(50ms);
    return countWhere(condition);
  };
  EXPECT_EQ(waitFor("token LIKE 'alt-%'"), "0");
  // The two that expire a second later go in a later round.
  EXPECT_EQ(waitFor("token LIKE 'bald-%'"), "0");
  EXPECT_EQ(countWhere("token LIKE 'jung-%'"), "2");
}

}  // namespace
}  // namespace postwach::store
