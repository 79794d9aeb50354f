#pragma once
// Failed logins, counted per e-mail address and per client address, so that
// guessing passwords is slow while the owner of an account keeps getting in.
//
// Each key has a budget of failures that refills one failure per interval.
// An attempt whose budget is used up is refused before the password is
// looked at. The client address's budget is large (one address trying many
// accounts is caught there); the e-mail address's budget is small but
// refills quickly, and it does not apply at all from an address the account
// logged in from successfully before, so failures elsewhere cannot lock
// the owner out at home. A success clears the e-mail address's count.
//
// In memory only, per process; each table keeps at most maxEntries keys and
// forgets the least recently used one first.
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace postwach::web {

struct LoginThrottlePolicy {
  int addressBudget = 20;
  std::chrono::seconds addressRefill{30};
  int emailBudget = 5;
  std::chrono::seconds emailRefill{60};
  std::size_t knownAddresses = 4;  // remembered successful addresses per e-mail
  std::size_t maxEntries = 65536;  // per table
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginThrottle(LoginThrottlePolicy policy = {});

  // How long the client has to wait before this attempt is looked at; zero
  // lets it through. client is an IP address (see clientAddress).
  std::chrono::seconds wait(std::string_view email, std::string_view client, Clock::time_point now);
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

  // Keys held in both tables together.
  std::size_t size() const;

 private:
  // Failures not yet refilled, as of `updated`.
  struct Count {
    double failures = 0;
    Clock::time_point updated;
    std::vector<std::string> known;  // e-mail entries only
  };

  // Keys and their counts, least recently used last.
  class Table {
   public:
    explicit Table(std::size_t maxEntries) : maxEntries_(maxEntries) {}
    Count* find(const std::string& key);
    Count& touch(const std::string& key);
    std::size_t size() const { return index_.size(); }

   private:
    using Entries = std::list<std::pair<std::string, Count>>;
    std::size_t maxEntries_;
    Entries entries_;
    std::unordered_map<std::string_view, Entries::iterator> index_;
  };

  static void refill(Count& count, std::chrono::seconds per, Clock::time_point now);
  static std::chrono::seconds waitFor(const Count* count, int budget, std::chrono::seconds per,
                                      Clock::time_point now);
  // wait() and failed() with mutex_ held; address is the throttle key.
  std::chrono::seconds waitLocked(std::string_view email, const std::string& address,
                                  Clock::time_point now);
  void failedLocked(std::string_view email, const std::string& address, Clock::time_point now);

  LoginThrottlePolicy policy_;
  mutable std::mutex mutex_;
  Table byEmail_;
  Table byAddress_;
};

// The key an address is counted under: an IPv4 address itself, an IPv6
// address its /64 network (one subscriber's usual share); anything else
// as it is.
std::string throttleKey(std::string_view address);

}  // namespace postwach::web
