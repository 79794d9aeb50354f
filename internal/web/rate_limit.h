#pragma once
// Budgets that refill: how often something may happen per key (a client
// address, an e-mail address, an account), one use coming back per refill
// interval. The login throttle, the registration limit and the accounts'
// daily quotas all count with them. In memory only, per process.
//
// A table of keys stays near its size by forgetting the least recently
// used key, but only a key whose spent uses have all come back: forgetting
// any other would hand its budget back in full, and a flood of new keys
// (thousands of IPv6 /64 networks, thousands of made-up e-mail addresses)
// could then reset the one count an attacker cares about. When no key may
// be forgotten, the table grows beyond its size. That growth is bounded by
// what it takes to spend a use: a key holds spent uses for at most its
// budget's size times its refill interval after its last use, so the keys
// that cannot be forgotten are at most the uses spent in that time. For
// logins every counted attempt costs a bcrypt hash, some 15 a second per
// core, and no login table holds spent uses longer than ten minutes; the
// registration limit holds a key for at most an hour per client address
// that registered, the quotas one per account that worked that day. For
// safety a table never holds more than four times its size; there every
// key whose uses have come back is forgotten (at most one walk a second),
// and a new key that still finds no room is refused until one may be
// forgotten, and the caller refuses the attempt (a full table never
// restores anybody's budget).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace postwach::web {

using RateClock = std::chrono::steady_clock;

// Up to size uses at once; one comes back every refill interval.
struct Budget {
  int size = 1;
  std::chrono::milliseconds refill{1000};
};

// n uses per period, coming back evenly over the period.
Budget perPeriod(int n, std::chrono::milliseconds period);

// The spent part of one key's budget.
struct Spent {
  double uses = 0;  // not yet back, as of updated
  RateClock::time_point updated;
};

// The uses still spent at now.
double stillSpent(const Spent& spent, const Budget& budget, RateClock::time_point now);
// How long until one more use fits the budget; zero when it fits now.
std::chrono::seconds waitFor(const Spent& spent, const Budget& budget, RateClock::time_point now);
// Counts one use. A count never goes beyond the budget's size, so a lock
// never lasts longer than one refill interval, however many uses came.
void spendOne(Spent& spent, const Budget& budget, RateClock::time_point now);
// Takes one use back, if any is still spent.
void giveBackOne(Spent& spent, const Budget& budget, RateClock::time_point now);
// How long until every spent use has come back.
std::chrono::seconds untilAllBack(const Spent& spent, const Budget& budget,
                                  RateClock::time_point now);

inline constexpr std::size_t kDefaultTableSize = 65536;

// Keys with their spent budgets and what else the caller keeps per key
// (Extra), most recently used first. Not thread-safe.
template <class Extra = std::monostate>
class BudgetTable {
 public:
  struct Entry {
    Spent spent;
    Extra extra{};
  };

  // A table that keeps to size keys as long as it may forget one.
  BudgetTable(Budget budget, std::size_t size)
      : budget_(budget), size_(std::max<std::size_t>(size, 1)) {}
  // The index points into the entries, which a move keeps and a copy would not.
  BudgetTable(BudgetTable&&) = default;
  BudgetTable(const BudgetTable&) = delete;
  BudgetTable& operator=(const BudgetTable&) = delete;

  const Budget& budget() const { return budget_; }
  std::size_t size() const { return index_.size(); }
  std::size_t hardLimit() const { return 4 * size_; }

  // The key's entry, marked as used; null when the key is not held.
  Entry* find(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->second;
  }

  // The key's entry, made with nothing spent when missing; null when the
  // table is at its hard limit and may forget no key.
  Entry* entry(const std::string& key, RateClock::time_point now) {
    if (Entry* found = find(key)) return found;
    if (index_.size() >= size_ && !forgetOne(now) && index_.size() >= hardLimit() &&
        !sweep(now)) {
      return nullptr;
    }
    entries_.emplace_front(key, Entry{.spent = {.uses = 0, .updated = now}});
    index_.emplace(entries_.front().first, entries_.begin());
    return &entries_.front().second;
  }

  // How long the key has to wait for one more use; zero when it need not.
  std::chrono::seconds wait(const std::string& key, RateClock::time_point now) {
    const Entry* found = find(key);
    return found ? waitFor(found->spent, budget_, now) : std::chrono::seconds(0);
  }

  // How long until a table at its hard limit may forget a key: until the
  // least recently used key has all its uses back.
  std::chrono::seconds untilRoom(RateClock::time_point now) const {
    if (entries_.empty()) return std::chrono::seconds(0);
    return std::max(std::chrono::seconds(1),
                    untilAllBack(entries_.back().second.spent, budget_, now));
  }

 private:
  // Forgets the least recently used of the last few keys whose uses have
  // all come back. Keys are ordered by last use, and a key's uses are all
  // back at the latest one full budget after its last use, so the keys
  // that may be forgotten gather at the end; looking at a few keeps the
  // cost of a new key constant however large the table has grown.
  bool forgetOne(RateClock::time_point now) {
    constexpr std::size_t kLookAt = 32;
    auto it = entries_.end();
    for (std::size_t looked = 0; looked < kLookAt && it != entries_.begin(); ++looked) {
      --it;
      if (stillSpent(it->second.spent, budget_, now) > 0) continue;
      index_.erase(it->first);
      entries_.erase(it);
      return true;
    }
    return false;
  }

  // Forgets every key whose uses have all come back, wherever it stands:
  // a key used once long ago may sit behind keys still spent, out of
  // forgetOne's sight. Walks the whole table, so at most once a second.
  bool sweep(RateClock::time_point now) {
    if (swept_ && now - *swept_ < std::chrono::seconds(1)) return false;
    swept_ = now;
    std::size_t before = index_.size();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (stillSpent(it->second.spent, budget_, now) > 0) {
        ++it;
        continue;
      }
      index_.erase(it->first);
      it = entries_.erase(it);
    }
    return index_.size() < before;
  }

  using Entries = std::list<std::pair<std::string, Entry>>;
  std::optional<RateClock::time_point> swept_;
  Budget budget_;
  std::size_t size_;
  Entries entries_;
  std::unordered_map<std::string_view, typename Entries::iterator> index_;
};

// Budgets a subject spends from together, each under its own key made
// from the subject (a client address counted by its /64 and by its /48
// network). Not thread-safe.
class BudgetSet {
 public:
  // The key a subject is counted under; empty: the budget does not apply.
  using KeyOf = std::string (*)(std::string_view subject);
  struct Rule {
    Budget budget;
    KeyOf keyOf;
  };

  explicit BudgetSet(std::vector<Rule> rules, std::size_t tableSize = kDefaultTableSize);

  // The longest wait of the budgets; zero when every one has room.
  std::chrono::seconds wait(std::string_view subject, RateClock::time_point now);
  // Counts one use in every budget and returns zero. When a table is full
  // and may forget no key, counts nothing and returns how long until it may.
  std::chrono::seconds spend(std::string_view subject, RateClock::time_point now);
  // wait() and, when it is zero, spend() in one step.
  std::chrono::seconds admit(std::string_view subject, RateClock::time_point now);
  // Takes back one use from every budget.
  void giveBack(std::string_view subject, RateClock::time_point now);
  // Keys held in all tables together.
  std::size_t size() const;

 private:
  struct Keyed {
    KeyOf keyOf;
    BudgetTable<> table;
  };
  std::vector<Keyed> tables_;
};

// The rules for a client address (see clientAddress): one budget per IPv4
// address or IPv6 /64 network, one per IPv6 /48 network.
std::vector<BudgetSet::Rule> perClient(Budget address, Budget network);
// The rule for a key taken as it is (an account ID).
std::vector<BudgetSet::Rule> perKey(Budget budget);

// A BudgetSet that many threads may use.
class RateLimiter {
 public:
  explicit RateLimiter(std::vector<BudgetSet::Rule> rules,
                       std::size_t tableSize = kDefaultTableSize)
      : budgets_(std::move(rules), tableSize) {}

  // Counts one use and returns zero, or returns how long the subject has to
  // wait and counts nothing.
  std::chrono::seconds admit(std::string_view subject, RateClock::time_point now) {
    std::lock_guard lock(mutex_);
    return budgets_.admit(subject, now);
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return budgets_.size();
  }

 private:
  mutable std::mutex mutex_;
  BudgetSet budgets_;
};

// The key an address is counted under: an IPv4 address itself, an IPv6
// address its /64 network (one subscriber's usual share); anything else
// as it is.
std::string throttleKey(std::string_view address);
// The /48 network of an IPv6 address (a site's usual share); empty for
// anything else.
std::string networkKey(std::string_view address);

}  // namespace postwach::web
