// Budgets that refill, the tables that keep them per key, and the limits
// built on them: what they let through, and that no flood of new keys can
// hand a spent budget back.
#include "web/rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <string>
#include <thread>
#include <vector>

#include "web/login_throttle.h"

namespace postwach::web {
namespace {

using namespace std::chrono_literals;
using Clock = RateClock;

std::string hex(int n) {
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, n, 16).ptr;
  return std::string(digits, end);
}

TEST(Budget, PerPeriodSpreadsTheRefillOverThePeriod) {
  struct Case {
    int n;
    std::chrono::milliseconds period;
    int size;
    std::chrono::milliseconds refill;
  };
  for (const Case& c :
       {Case{10, 1h, 10, 6min}, Case{30, 1h, 30, 2min}, Case{5000, 24h, 5000, 17280ms},
        Case{500, 24h, 500, 172800ms}, Case{1, 24h, 1, 24h}, Case{1'000'000, 24h, 1'000'000, 86ms},
        Case{3'000'000, 1h, 3'000'000, 1ms}, Case{0, 1h, 1, 1h}}) {
    Budget budget = perPeriod(c.n, c.period);
    EXPECT_EQ(budget.size, c.size) << c.n;
    EXPECT_EQ(budget.refill, c.refill) << c.n;
  }
}

// One key of a limit of 3 uses, one back every 10 s: what each attempt at
// a given second gets (0: let through and counted).
TEST(RateLimiter, OneKeyStory) {
  struct Attempt {
    int at;    // seconds after the start
    int wait;  // expected
  };
  const std::vector<Attempt> story = {
      {0, 0},   {0, 0},  {0, 0},  {0, 10},  // the fourth at once waits for the first to come back
      {4, 6},   {10, 0},                    // one came back
      {10, 10}, {25, 0},                    // 15 s: one and a half back, one spent
      {25, 5},  {60, 0}, {60, 0}, {60, 0}, {60, 10},  // all back, not more than the budget
  };
  RateLimiter limiter(perKey({.size = 3, .refill = 10s}));
  const Clock::time_point start = Clock::now();
  for (const Attempt& a : story) {
    EXPECT_EQ(limiter.admit("konto-1", start + std::chrono::seconds(a.at)).count(), a.wait)
        << "at " << a.at;
  }
  EXPECT_EQ(limiter.admit("konto-2", start).count(), 0) << "another key has its own budget";
}

// The registration's rules: 10 an hour per IPv4 address or IPv6 /64, 30 per
// IPv6 /48.
TEST(RateLimiter, ClientsAreCountedByAddressAndNetwork) {
  RateLimiter limiter(perClient(perPeriod(10, 1h), perPeriod(30, 1h)));
  const Clock::time_point now = Clock::now();
  auto admitted = [&](const std::string& client, int times) {
    int n = 0;
    for (int i = 0; i < times; ++i) n += limiter.admit(client, now).count() == 0;
    return n;
  };
  EXPECT_EQ(admitted("2001:db8:1:1::1", 12), 10);
  EXPECT_EQ(limiter.admit("2001:db8:1:1::ffff", now).count(), 360) << "same /64";
  EXPECT_EQ(admitted("2001:db8:1:2::1", 12), 10);
  // The /48 has 10 left, whichever of its /64 networks spends them.
  EXPECT_EQ(admitted("2001:db8:1:3::1", 5) + admitted("2001:db8:1:4::1", 12), 10);
  EXPECT_EQ(limiter.admit("2001:db8:1:99::1", now).count(), 120) << "/48 spent";
  EXPECT_EQ(admitted("2001:db8:2:1::1", 10), 10) << "another /48";
  // IPv4 addresses have no network budget: each its own.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(admitted("192.0.2." + std::to_string(i), 11), 10);
}

TEST(BudgetTable, DrainedKeysAreForgottenFirst) {
  BudgetTable<> table({.size = 2, .refill = 10s}, 3);
  const Clock::time_point t0 = Clock::now();
  for (const char* key : {"a", "b"}) spendOne(table.entry(key, t0)->spent, table.budget(), t0);
  ASSERT_NE(table.entry("leer", t0), nullptr);  // held with nothing spent
  ASSERT_NE(table.entry("c", t0), nullptr);     // the table is full: "leer" goes
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.find("leer"), nullptr);
  for (const char* key : {"a", "b"}) EXPECT_NE(table.find(key), nullptr) << key;

  // No key may be forgotten: the table grows beyond its size.
  spendOne(table.find("c")->spent, table.budget(), t0);
  ASSERT_NE(table.entry("d", t0 + 5s), nullptr);
  EXPECT_EQ(table.size(), 4u);
  // Once a's and b's uses are back, the least recently used of them goes.
  table.find("a");
  ASSERT_NE(table.entry("e", t0 + 10s), nullptr);
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.find("b"), nullptr);
  for (const char* key : {"a", "c", "d", "e"}) EXPECT_NE(table.find(key), nullptr) << key;
}

TEST(BudgetTable, AtItsHardLimitANewKeyWaitsForRoom) {
  BudgetTable<> table({.size = 3, .refill = 10s}, 2);
  const Clock::time_point t0 = Clock::now();
  for (std::size_t i = 0; i < table.hardLimit(); ++i) {
    auto* entry = table.entry("k" + std::to_string(i), t0);
    ASSERT_NE(entry, nullptr) << i;
    spendOne(entry->spent, table.budget(), t0);
    spendOne(entry->spent, table.budget(), t0);
  }
  EXPECT_EQ(table.size(), 8u);
  EXPECT_EQ(table.entry("neu", t0), nullptr);
  EXPECT_EQ(table.untilRoom(t0 + 5s).count(), 15);  // k0's two uses come back at 20 s
  EXPECT_NE(table.entry("k3", t0), nullptr) << "a key held is always found";
  EXPECT_EQ(table.entry("neu", t0 + 19s), nullptr);
  ASSERT_NE(table.entry("neu", t0 + 20s), nullptr);
  EXPECT_EQ(table.find("k0"), nullptr);
  EXPECT_EQ(table.size(), 8u);
}

// Keys used once and long since back can sit behind keys still spent,
// beyond the few a new key looks at; at the hard limit a walk of the whole
// table finds them, so a new client is not refused for an hour.
TEST(BudgetTable, AtItsHardLimitEveryKeyWhoseUsesAreBackMayGo) {
  BudgetTable<> table({.size = 10, .refill = 10s}, 20);
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 40; ++i) {  // spent in full: back after 100 s
    auto* entry = table.entry("voll" + std::to_string(i), t0);
    ASSERT_NE(entry, nullptr);
    for (int use = 0; use < 10; ++use) spendOne(entry->spent, table.budget(), t0);
  }
  for (int i = 0; i < 40; ++i) {  // one use each: back after 10 s
    auto* entry = table.entry("einmal" + std::to_string(i), t0 + 1s);
    ASSERT_NE(entry, nullptr);
    spendOne(entry->spent, table.budget(), t0 + 1s);
  }
  ASSERT_EQ(table.size(), table.hardLimit());
  EXPECT_EQ(table.entry("neu", t0 + 5s), nullptr);  // nothing is back yet
  ASSERT_NE(table.entry("neu", t0 + 12s), nullptr);
  EXPECT_EQ(table.size(), 41u);  // the 40 spent keys and the new one
  for (int i = 0; i < 40; ++i) EXPECT_NE(table.find("voll" + std::to_string(i)), nullptr) << i;
}

TEST(RateLimiter, AFullTableCountsNothingAndTellsTheWait) {
  RateLimiter limiter(perClient({.size = 2, .refill = 30s}, {.size = 50, .refill = 1s}), 1);
  const Clock::time_point t0 = Clock::now();
  // Four IPv4 addresses fill the address table to its hard limit (4).
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(limiter.admit("192.0.2." + std::to_string(i), t0).count(), 0);
  }
  EXPECT_EQ(limiter.admit("192.0.2.5", t0).count(), 30);
  // An IPv6 client whose /64 finds no room spends nothing from its /48 either.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(limiter.admit("2001:db8:1:1::1", t0).count(), 30);
  EXPECT_EQ(limiter.size(), 4u);
  EXPECT_EQ(limiter.admit("192.0.2.5", t0 + 30s).count(), 0);
}

// The attack that once reset an account's count: thousands of IPv6 clients,
// each from its own /64 but all in one /48, each spending its own failure
// budget on made-up e-mail addresses, so that the victim's entry is pushed
// out of the table. Tables of 64 keys make the flood large against them.
TEST(LoginThrottle, AFloodOfAddressesCannotResetAnAccountsCount) {
  LoginThrottle throttle({.tableSize = 64});
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 5; ++i) throttle.failed("opfer@x.de", "198.51.100.7", t0);
  ASSERT_EQ(throttle.wait("opfer@x.de", "192.0.2.1", t0).count(), 60);

  const Clock::time_point t1 = t0 + 15s;
  int admitted = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string client = "2001:db8:77:" + hex(i) + "::1";
    for (int j = 0; j < 3; ++j) {
      std::string email = "flut" + std::to_string(i) + "-" + std::to_string(j) + "@x.de";
      admitted += throttle.admit(email, client, t1).count() == 0;
    }
  }
  // The /48 stops the flood at its budget ...
  EXPECT_EQ(admitted, 100);
  EXPECT_EQ(throttle.wait("neu@x.de", "2001:db8:77:ffff::1", t1).count(), 6);
  EXPECT_EQ(throttle.wait("neu@x.de", "2001:db8:78::1", t1).count(), 0);
  // ... and the victim's count is still spent.
  EXPECT_EQ(throttle.wait("opfer@x.de", "192.0.2.1", t1).count(), 45);

  // An attacker with thousands of /48 networks fills the tables up to their
  // hard limit; the victim's count stays all the same.
  int refused = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string client = "2001:db8:" + hex(0x1000 + i) + "::1";
    refused += throttle.admit("netz" + std::to_string(i) + "@x.de", client, t1).count() > 0;
  }
  EXPECT_GT(refused, 4000);
  EXPECT_LE(throttle.size(), 3 * 4 * 64u);
  EXPECT_EQ(throttle.wait("opfer@x.de", "192.0.2.1", t1).count(), 45);
  // The victim's first address kept its five failures: fifteen more use up
  // its budget of twenty.
  for (int i = 0; i < 15; ++i) throttle.failed("flut0-0@x.de", "198.51.100.7", t1);
  EXPECT_GT(throttle.wait("neu@x.de", "198.51.100.7", t1).count(), 0);

  EXPECT_EQ(throttle.wait("opfer@x.de", "192.0.2.1", t0 + 60s).count(), 0);
  // Once the failures have come back, the tables take new keys again.
  EXPECT_EQ(throttle.admit("spaeter@x.de", "2001:db8:ffff::1", t0 + 20min).count(), 0);
}

TEST(RateLimiter, ConcurrentUseCountsEveryUseOnce) {
  RateLimiter limiter(perKey({.size = 1000, .refill = 24h}));
  const Clock::time_point now = Clock::now();
  std::atomic<int> admitted = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) admitted += limiter.admit("konto", now).count() == 0;
      });
    }
  }
  EXPECT_EQ(admitted.load(), 1000);
}

TEST(RateLimiter, Keys) {
  struct Case {
    std::string address;
    std::string address64;  // throttleKey
    std::string network48;  // networkKey
  };
  for (const Case& c : {
           Case{"192.0.2.1", "192.0.2.1", ""},
           Case{"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8:1::/48"},
           Case{"2001:db8:ffff:ffff::1", "2001:db8:ffff:ffff::/64", "2001:db8:ffff::/48"},
           Case{"2001:db8::1", "2001:db8::/64", "2001:db8::/48"},
           Case{"::1", "::/64", "::/48"},
           Case{"kein", "kein", ""},
           Case{"", "", ""},
       }) {
    EXPECT_EQ(throttleKey(c.address), c.address64) << c.address;
    EXPECT_EQ(networkKey(c.address), c.network48) << c.address;
  }
}

}  // namespace
}  // namespace postwach::web
