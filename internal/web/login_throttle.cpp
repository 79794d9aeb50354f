#include "web/login_throttle.h"

#include <algorithm>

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

LoginThrottle::LoginThrottle(LoginThrottlePolicy policy)
    : policy_(policy),
      byClient_(perClient(policy.address, policy.network), policy.tableSize),
      byEmail_(policy.email, policy.tableSize) {}

std::chrono::seconds LoginThrottle::wait(std::string_view email, std::string_view client,
                                         Clock::time_point now) {
  const std::string account = emailKey(email);
  std::lock_guard lock(mutex_);
  return waitLocked(account, client, now);
}

void LoginThrottle::failed(std::string_view email, std::string_view client, Clock::time_point now) {
  const std::string account = emailKey(email);
  std::lock_guard lock(mutex_);
  failedLocked(account, client, now);
}

std::chrono::seconds LoginThrottle::admit(std::string_view email, std::string_view client,
                                          Clock::time_point now) {
  const std::string account = emailKey(email);
  std::lock_guard lock(mutex_);
  if (auto wait = waitLocked(account, client, now); wait.count() > 0) return wait;
  return failedLocked(account, client, now);
}

void LoginThrottle::refund(std::string_view email, std::string_view client, Clock::time_point now) {
  const std::string account = emailKey(email);
  std::lock_guard lock(mutex_);
  byClient_.giveBack(client, now);
  if (auto* entry = byEmail_.find(account)) giveBackOne(entry->spent, policy_.email, now);
}

std::chrono::seconds LoginThrottle::waitLocked(const std::string& email, std::string_view client,
                                               Clock::time_point now) {
  auto longest = byClient_.wait(client, now);
  const auto* account = byEmail_.find(email);
  if (account && !isKnown(account->extra, throttleKey(client))) {
    longest = std::max(longest, waitFor(account->spent, policy_.email, now));
  }
  return longest;
}

std::chrono::seconds LoginThrottle::failedLocked(const std::string& email, std::string_view client,
                                                 Clock::time_point now) {
  // The e-mail entry is made first: when the client's tables are full, it
  // is left with nothing spent, and such an entry may be forgotten.
  auto* account = byEmail_.entry(email, now);
  if (!account) return byEmail_.untilRoom(now);
  if (auto full = byClient_.spend(client, now); full.count() > 0) return full;
  spendOne(account->spent, policy_.email, now);
  return std::chrono::seconds(0);
}

void LoginThrottle::succeeded(std::string_view email, std::string_view client,
                              Clock::time_point now) {
  const std::string address = throttleKey(client);
  const std::string key = emailKey(email);
  std::lock_guard lock(mutex_);
  // A full table cannot remember the address; the owner then meets the
  // e-mail budget like anybody else.
  auto* account = byEmail_.entry(key, now);
  if (!account) return;
  account->spent = {.uses = 0, .updated = now};
  KnownAddresses& known = account->extra;
  std::erase(known, address);
  known.insert(known.begin(), address);
  if (known.size() > policy_.knownAddresses) known.resize(policy_.knownAddresses);
}

std::size_t LoginThrottle::size() const {
  std::lock_guard lock(mutex_);
  return byClient_.size() + byEmail_.size();
}

}  // namespace postwach::web
