#include "web/login_throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

#include "core/sha256.h"

namespace postwach::web {
namespace {

// E-mail addresses are kept as digests: fixed size whatever was typed, and
// no addresses in the clear in memory.
std::string emailKey(std::string_view email) { return core::sha256(email); }

bool isKnown(const std::vector<std::string>& known, const std::string& key) {
  return std::ranges::find(known, key) != known.end();
}

}  // namespace

std::string throttleKey(std::string_view address) {
  std::string text(address);
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return text;
  std::fill(bytes + 8, bytes + 16, 0);
  char out[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, bytes, out, sizeof out)) return text;
  return std::string(out) + "/64";
}

LoginThrottle::Count* LoginThrottle::Table::find(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, it->second);
  return &it->second->second;
}

LoginThrottle::Count& LoginThrottle::Table::touch(const std::string& key) {
  if (Count* count = find(key)) return *count;
  if (!entries_.empty() && index_.size() >= maxEntries_) {
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  entries_.emplace_front(key, Count{});
  index_.emplace(entries_.front().first, entries_.begin());
  return entries_.front().second;
}

LoginThrottle::LoginThrottle(LoginThrottlePolicy policy)
    : policy_(policy), byEmail_(policy.maxEntries), byAddress_(policy.maxEntries) {}

namespace {

// Failures left after refilling one per `per` since `updated`.
double remaining(double failures, LoginThrottle::Clock::time_point updated,
                 std::chrono::seconds per, LoginThrottle::Clock::time_point now) {
  double refilled = std::chrono::duration<double>(now - updated) / per;
  return std::max(0.0, failures - std::max(0.0, refilled));
}

}  // namespace

void LoginThrottle::refill(Count& count, std::chrono::seconds per, Clock::time_point now) {
  count.failures = remaining(count.failures, count.updated, per, now);
  count.updated = now;
}

std::chrono::seconds LoginThrottle::waitFor(const Count* count, int budget,
                                            std::chrono::seconds per, Clock::time_point now) {
  if (!count) return std::chrono::seconds(0);
  double over = remaining(count->failures, count->updated, per, now) - (budget - 1);
  if (over <= 0) return std::chrono::seconds(0);
  return std::chrono::seconds(static_cast<long long>(std::ceil(over * per.count())));
}

std::chrono::seconds LoginThrottle::wait(std::string_view email, std::string_view client,
                                         Clock::time_point now) {
  const std::string address = throttleKey(client);
  std::lock_guard lock(mutex_);
  return waitLocked(email, address, now);
}

void LoginThrottle::failed(std::string_view email, std::string_view client, Clock::time_point now) {
  const std::string address = throttleKey(client);
  std::lock_guard lock(mutex_);
  failedLocked(email, address, now);
}

std::chrono::seconds LoginThrottle::admit(std::string_view email, std::string_view client,
                                          Clock::time_point now) {
  const std::string address = throttleKey(client);
  std::lock_guard lock(mutex_);
  auto wait = waitLocked(email, address, now);
  if (wait.count() == 0) failedLocked(email, address, now);
  return wait;
}

void LoginThrottle::refund(std::string_view email, std::string_view client, Clock::time_point now) {
  const std::string address = throttleKey(client);
  std::lock_guard lock(mutex_);
  auto giveBack = [now](Count* count, std::chrono::seconds per) {
    if (!count) return;
    refill(*count, per, now);
    count->failures = std::max(0.0, count->failures - 1);
  };
  giveBack(byAddress_.find(address), policy_.addressRefill);
  giveBack(byEmail_.find(emailKey(email)), policy_.emailRefill);
}

std::chrono::seconds LoginThrottle::waitLocked(std::string_view email, const std::string& address,
                                               Clock::time_point now) {
  auto longest =
      waitFor(byAddress_.find(address), policy_.addressBudget, policy_.addressRefill, now);
  const Count* account = byEmail_.find(emailKey(email));
  if (account && !isKnown(account->known, address)) {
    longest = std::max(longest, waitFor(account, policy_.emailBudget, policy_.emailRefill, now));
  }
  return longest;
}

void LoginThrottle::failedLocked(std::string_view email, const std::string& address,
                                 Clock::time_point now) {
  // A count never goes beyond its budget, so a lock never lasts longer
  // than one refill, however many failures come from exempt addresses.
  Count& byAddress = byAddress_.touch(address);
  refill(byAddress, policy_.addressRefill, now);
  byAddress.failures = std::min(byAddress.failures + 1, double(policy_.addressBudget));
  Count& account = byEmail_.touch(emailKey(email));
  refill(account, policy_.emailRefill, now);
  account.failures = std::min(account.failures + 1, double(policy_.emailBudget));
}

void LoginThrottle::succeeded(std::string_view email, std::string_view client,
                              Clock::time_point now) {
  const std::string address = throttleKey(client);
  std::lock_guard lock(mutex_);
  Count& account = byEmail_.touch(emailKey(email));
  account.failures = 0;
  account.updated = now;
  std::erase(account.known, address);
  account.known.insert(account.known.begin(), address);
  if (account.known.size() > policy_.knownAddresses) account.known.resize(policy_.knownAddresses);
}

std::size_t LoginThrottle::size() const {
  std::lock_guard lock(mutex_);
  return byEmail_.size() + byAddress_.size();
}

}  // namespace postwach::web
