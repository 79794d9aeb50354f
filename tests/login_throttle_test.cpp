#include "web/login_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "web/client_address.h"

namespace postwach::web {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

// One step of a story: a failed or successful login, or the question how
// long an attempt would have to wait.
struct Step {
  enum Kind { Fail, Succeed, Wait } kind;
  std::string email;
  std::string client;
  int at = 0;      // seconds after the story's start
  int expect = 0;  // for Wait: seconds
  int times = 1;   // Fail repeated, each from client with ".i" appended when it ends in "."
};

struct Story {
  std::string name;
  std::vector<Step> steps;
};

// With the default policy: 20 failures per client address, one back every
// 30 s; 5 per e-mail address, one back every 60 s.
const std::vector<Story> kStories = {
    {"four failures lock nothing",
     {{Step::Fail, "a@x.de", "10.0.0.1", 0, 0, 4}, {Step::Wait, "a@x.de", "10.0.0.1", 0, 0}}},
    {"the fifth failure locks the e-mail address from every address",
     {{Step::Fail, "a@x.de", "10.0.0.1", 0, 0, 5},
      {Step::Wait, "a@x.de", "10.0.0.1", 0, 60},
      {Step::Wait, "a@x.de", "10.0.0.2", 0, 60},
      {Step::Wait, "b@x.de", "10.0.0.1", 0, 0}}},
    {"the e-mail lock wears off one failure a minute",
     {{Step::Fail, "a@x.de", "10.0.0.1", 0, 0, 5},
      {Step::Wait, "a@x.de", "10.0.0.1", 30, 30},
      {Step::Wait, "a@x.de", "10.0.0.1", 60, 0},
      {Step::Fail, "a@x.de", "10.0.0.1", 60},
      {Step::Wait, "a@x.de", "10.0.0.1", 60, 60}}},
    {"the owner's earlier address is not locked by failures elsewhere",
     {{Step::Succeed, "a@x.de", "192.0.2.7", 0},
      {Step::Fail, "a@x.de", "10.0.0.", 1, 0, 8},
      {Step::Wait, "a@x.de", "192.0.2.7", 2, 0},
      {Step::Wait, "a@x.de", "10.0.0.99", 2, 59}}},
    {"an address trying many accounts is stopped",
     {{Step::Fail, "opfer@x.de", "203.0.113.66", 0, 0, 1},
      {Step::Fail, "opfer2@x.de", "203.0.113.66", 0, 0, 1},
      {Step::Fail, "opfer3@x.de", "203.0.113.66", 0, 0, 18},
      {Step::Wait, "frisch@x.de", "203.0.113.66", 0, 30},
      {Step::Wait, "frisch@x.de", "203.0.113.67", 0, 0},
      {Step::Wait, "frisch@x.de", "203.0.113.66", 30, 0}}},
    {"the known address keeps its own address limit",
     {{Step::Succeed, "a@x.de", "192.0.2.7", 0},
      {Step::Fail, "b@x.de", "192.0.2.7", 0, 0, 20},
      {Step::Wait, "a@x.de", "192.0.2.7", 0, 30}}},
    {"a lock lasts one refill however many failures came",
     {{Step::Succeed, "a@x.de", "192.0.2.7", 0},
      {Step::Fail, "a@x.de", "192.0.2.7", 0, 0, 15},
      {Step::Wait, "a@x.de", "10.0.0.1", 0, 60},
      {Step::Fail, "b@x.de", "10.9.0.1", 0, 0, 20},
      {Step::Fail, "c@x.de", "10.9.0.1", 0, 0, 20},
      {Step::Wait, "d@x.de", "10.9.0.1", 0, 30}}},
    {"a success clears the e-mail address's count",
     {{Step::Fail, "a@x.de", "10.0.0.1", 0, 0, 4},
      {Step::Succeed, "a@x.de", "10.0.0.1", 0},
      {Step::Fail, "a@x.de", "10.0.0.2", 0, 0, 4},
      {Step::Wait, "a@x.de", "10.0.0.3", 0, 0}}},
    {"an IPv6 client is counted by its /64 network",
     {{Step::Fail, "a@x.de", "2001:db8:1:2::", 0, 0, 20},
      {Step::Wait, "neu@x.de", "2001:db8:1:2:ffff::1", 0, 30},
      {Step::Wait, "neu@x.de", "2001:db8:1:3::1", 0, 0}}},
    {"e-mail addresses are counted exactly as typed",
     {{Step::Fail, "A@x.de", "10.0.0.1", 0, 0, 5}, {Step::Wait, "a@x.de", "10.0.0.2", 0, 0}}},
};

TEST(LoginThrottle, Stories) {
  const Clock::time_point start = Clock::now();
  for (const Story& story : kStories) {
    LoginThrottle throttle;
    for (const Step& step : story.steps) {
      Clock::time_point at = start + std::chrono::seconds(step.at);
      for (int i = 0; i < step.times; ++i) {
        std::string client = step.client;
        if (client.ends_with('.') || client.ends_with(':')) client += std::to_string(i + 1);
        switch (step.kind) {
          case Step::Fail:
            throttle.failed(step.email, client, at);
            break;
          case Step::Succeed:
            throttle.succeeded(step.email, client, at);
            break;
          case Step::Wait:
            EXPECT_EQ(throttle.wait(step.email, client, at).count(), step.expect)
                << story.name << ": " << step.email << " from " << client << " at " << step.at;
            break;
        }
      }
    }
  }
}

// A key is forgotten only when its failures have come back; until then the
// tables grow, up to four times their size (rate_limit.h).
TEST(LoginThrottle, TablesForgetOnlyKeysWhoseFailuresHaveComeBack) {
  LoginThrottle throttle({.tableSize = 3});
  const Clock::time_point now = Clock::now();
  for (int i = 0; i < 5; ++i) throttle.failed("a@x.de", "10.0.0.1", now);
  int admitted = 0;
  for (int i = 0; i < 100; ++i) {
    std::string email = "b" + std::to_string(i) + "@x.de";
    admitted += throttle.admit(email, "10.1.0." + std::to_string(i), now).count() == 0;
    EXPECT_LE(throttle.size(), 24u);
  }
  EXPECT_EQ(admitted, 11);  // room for eleven more keys in each table
  EXPECT_EQ(throttle.wait("a@x.de", "10.0.0.2", now).count(), 60);
  // Ten minutes on, every count has come back and new keys take the old
  // ones' places; one a minute, each finds the one before it a minute old.
  for (int i = 0; i < 100; ++i) {
    std::string email = "c" + std::to_string(i) + "@x.de";
    auto at = now + 10min + std::chrono::minutes(i);
    EXPECT_EQ(throttle.admit(email, "10.2.0." + std::to_string(i), at).count(), 0) << i;
    EXPECT_LE(throttle.size(), 24u);
  }
}

TEST(LoginThrottle, ConcurrentUseIsSafe) {
  LoginThrottle throttle({.tableSize = 50});
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&throttle, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string email = std::to_string((t * 7 + i) % 80) + "@x.de";
        std::string client = "10.0." + std::to_string(t) + "." + std::to_string(i % 90);
        auto now = Clock::now();
        if (throttle.wait(email, client, now).count() == 0) throttle.failed(email, client, now);
        if (i % 13 == 0) throttle.succeeded(email, client, now);
      }
    });
  }
  threads.clear();
  EXPECT_LE(throttle.size(), 2 * 4 * 50u);  // two tables for IPv4 clients, at their hard limit
}

// Attempts that arrive together, each from its own address: each counts
// as it is let through, so no more pass than the e-mail budget allows.
TEST(LoginThrottle, AttemptsArrivingTogetherPassOnlyWithinTheBudget) {
  LoginThrottle throttle;
  const Clock::time_point now = Clock::now();
  std::atomic<int> admitted = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 64; ++t) {
      threads.emplace_back([&, t] {
        if (throttle.admit("a@x.de", "10.0." + std::to_string(t) + ".1", now).count() == 0) {
          ++admitted;
        }
      });
    }
  }
  EXPECT_EQ(admitted.load(), 5);
  EXPECT_EQ(throttle.wait("a@x.de", "10.9.9.9", now).count(), 60);
}

// An admitted attempt that succeeds or meets a database failure is taken
// back; one that fails stays counted.
TEST(LoginThrottle, RefundedAttemptsDoNotCount) {
  LoginThrottle throttle;
  const Clock::time_point now = Clock::now();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(throttle.admit("a@x.de", "10.0.0.1", now).count(), 0);
  EXPECT_EQ(throttle.admit("a@x.de", "10.0.0.1", now).count(), 0);
  throttle.refund("a@x.de", "10.0.0.1", now);
  EXPECT_EQ(throttle.wait("a@x.de", "10.0.0.2", now).count(), 0);
  EXPECT_EQ(throttle.admit("a@x.de", "10.0.0.1", now).count(), 0);
  EXPECT_EQ(throttle.wait("a@x.de", "10.0.0.2", now).count(), 60);
  // The address's count is given back too: 19 more failures fill its budget.
  for (int i = 0; i < 14; ++i) throttle.failed("b" + std::to_string(i) + "@x.de", "10.0.0.1", now);
  EXPECT_EQ(throttle.wait("c@x.de", "10.0.0.1", now).count(), 0);
  throttle.failed("c@x.de", "10.0.0.1", now);
  EXPECT_EQ(throttle.wait("c@x.de", "10.0.0.1", now).count(), 30);
  // Nothing to give back is no fault.
  throttle.refund("nie@x.de", "10.7.7.7", now);
  EXPECT_EQ(throttle.wait("nie@x.de", "10.7.7.7", now).count(), 0);
}

TEST(ClientAddress, TrustedProxyLists) {
  struct Case {
    std::string list;
    bool valid;
  };
  for (const Case& c : {Case{"", true}, Case{" , ", true}, Case{"127.0.0.1", true},
                        Case{"127.0.0.1, 10.0.0.0/8,::1", true}, Case{"2001:db8::/32", true},
                        Case{"0.0.0.0/0", true}, Case{"10.0.0.0/33", false},
                        Case{"10.0.0.0/", false}, Case{"::1/129", false}, Case{"1.2.3.4/x", false},
                        Case{"proxy.intern", false}, Case{"10.0.0.1 10.0.0.2", false}}) {
    auto parsed = TrustedProxies::parse(c.list);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.list;
  }
  auto trusted = TrustedProxies::parse("10.0.0.0/8, 2001:db8::/32, 192.0.2.1");
  ASSERT_TRUE(trusted);
  struct Member {
    std::string address;
    bool in;
  };
  for (const Member& m :
       {Member{"10.255.1.1", true}, Member{"11.0.0.1", false}, Member{"::ffff:10.0.0.1", true},
        Member{"192.0.2.1", true}, Member{"192.0.2.2", false}, Member{"2001:db8:ffff::1", true},
        Member{"2001:db9::1", false}, Member{"kein", false}}) {
    EXPECT_EQ(trusted->contains(m.address), m.in) << m.address;
  }
}

TEST(ClientAddress, ForwardedForIsBelievedOnlyFromTrustedProxies) {
  auto trusted = TrustedProxies::parse("127.0.0.1, 10.0.0.0/8");
  ASSERT_TRUE(trusted);
  struct Case {
    std::string peer;
    std::vector<std::string> forwarded;  // one X-Forwarded-For field each
    std::string client;
  };
  for (const Case& c : {
           Case{"192.0.2.5", {"198.51.100.7"}, "192.0.2.5"},
           Case{"127.0.0.1", {}, "127.0.0.1"},
           Case{"127.0.0.1", {"198.51.100.7"}, "198.51.100.7"},
           Case{"127.0.0.1", {"6.6.6.6, 198.51.100.7"}, "198.51.100.7"},
           Case{"127.0.0.1", {"198.51.100.7, 10.1.2.3"}, "198.51.100.7"},
           Case{"127.0.0.1", {"6.6.6.6", "198.51.100.7"}, "198.51.100.7"},
           Case{"127.0.0.1", {"unknown"}, "127.0.0.1"},
           Case{"127.0.0.1", {"198.51.100.7, kaputt"}, "127.0.0.1"},
           Case{"127.0.0.1", {" ::ffff:198.51.100.7 "}, "198.51.100.7"},
           Case{"127.0.0.1", {"10.0.0.5, 10.0.0.6"}, "10.0.0.5"},
       }) {
    Request req;
    req.peerAddress = c.peer;
    for (const std::string& value : c.forwarded) req.headers.add("X-Forwarded-For", value);
    EXPECT_EQ(clientAddress(req, *trusted), c.client) << c.peer;
  }
  Request req;
  req.peerAddress = "127.0.0.1";
  req.headers.add("x-forwarded-for", "198.51.100.7");
  EXPECT_EQ(clientAddress(req, TrustedProxies()), "127.0.0.1");
}

}  // namespace
}  // namespace postwach::web
