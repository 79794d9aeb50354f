#pragma once
// Failed logins, counted per e-mail address and per client address, so that
// guessing passwords is slow while the owner of an account keeps getting in.
//
// Each key has a budget of failures that refills one failure per interval
// (rate_limit.h). An attempt whose budget is used up is refused before the
// password is looked at. The client address's budget is large (one address
// trying many accounts is caught there), and an IPv6 client's /48 network
// has a larger one still, so that the many /64 networks of one site cannot
// each spend a budget of their own; the e-mail address's budget is small
// but refills quickly, and it does not apply at all from an address the
// account logged in from successfully before, so failures elsewhere cannot
// lock the owner out at home. A success clears the e-mail address's count.
//
// In memory only, per process. The e-mail addresses have a table of their
// own, apart from the client addresses, and no table forgets a key whose
// failures have not all come back: however many addresses and made-up
// e-mail addresses an attacker sends, an account's count stays.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "web/rate_limit.h"

namespace postwach::web {

struct LoginThrottlePolicy {
  Budget address{.size = 20, .refill = std::chrono::seconds(30)};  // IPv4 address, IPv6 /64
  Budget network{.size = 100, .refill = std::chrono::seconds(6)};  // IPv6 /48
  Budget email{.size = 5, .refill = std::chrono::seconds(60)};
  std::size_t knownAddresses = 4;  // remembered successful addresses per e-mail
  std::size_t tableSize = kDefaultTableSize;
};

class LoginThrottle {
 public:
  using Clock = RateClock;

  explicit LoginThrottle(LoginThrottlePolicy policy = {});

  // How long the client has to wait before this attempt is looked at; zero
  // lets it through. client is an IP address (see clientAddress).
  std::chrono::seconds wait(std::string_view email, std::string_view client, Clock::time_point now);
  // Counts a failure, up to the budgets; not when a table is full (admit
  // refuses such an attempt before it is made).
  void failed(std::string_view email, std::string_view client, Clock::time_point now);
  void succeeded(std::string_view email, std::string_view client, Clock::time_point now);

  // wait() and, when it lets the attempt through, failed() in one step: an
  // attempt counts before its password is looked at, so that attempts sent
  // together cannot all pass before the first of them has failed.
  std::chrono::seconds admit(std::string_view email, std::string_view client,
                             Clock::time_point now);
  // Takes back the failure admit() counted, for an attempt that turned out
  // not to be one (a success, or a database failure).
  void refund(std::string_view email, std::string_view client, Clock::time_point now);

  // Keys held in all tables together.
  std::size_t size() const;

 private:
  // The addresses an account logged in from, as throttle keys, newest first.
  using KnownAddresses = std::vector<std::string>;

  // wait() and failed() with mutex_ held; failedLocked returns zero when it
  // counted, otherwise how long until a full table has room.
  std::chrono::seconds waitLocked(const std::string& email, std::string_view client,
                                  Clock::time_point now);
  std::chrono::seconds failedLocked(const std::string& email, std::string_view client,
                                    Clock::time_point now);

  LoginThrottlePolicy policy_;
  mutable std::mutex mutex_;
  BudgetSet byClient_;
  BudgetTable<KnownAddresses> byEmail_;
};

}  // namespace postwach::web
