/*
 * Keeps a fractional count of spent uses per key. No timer runs: the free functions work out from
 * the last count and its time what is still spent at now. BudgetSet applies them to one table per
 * rule and skips a rule whose key is empty. Admission takes two passes, wait over the tables and
 * then spend, so no other thread may come in between; RateLimiter holds its mutex for that.
 */
#include "web/rate_limit.h"

#include <arpa/inet.h>

namespace postwach::web {
namespace {

// Refill intervals as a double number of seconds.
double seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

// Whole seconds, rounded up from the nearest millisecond, so that the
// rounding errors of the arithmetic never add a second.
std::chrono::seconds secondsUp(double value) {
  // Rounding to milliseconds first drops floating-point noise: 2.0000001 s gives 2000 ms and 2 s,
  // while 2.001 s gives 2001 ms and 3 s.
  long long ms = std::llround(value * 1000);
  return std::chrono::seconds((ms + 999) / 1000);
}

// The address with all but its first prefix bits cleared, followed by
// "/prefix"; empty when it is no IPv6 address.
std::string ipv6Network(std::string_view address, int prefixBytes) {
  std::string text(address);
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return "";
  // Clearing the rest gives the hosts of one network the same key; 8 of the 16 bytes kept end in
  // "/64", 6 in "/48".
  std::fill(bytes + prefixBytes, bytes + 16, 0);
  char out[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, bytes, out, sizeof out)) return "";
  return std::string(out) + "/" + std::to_string(prefixBytes * 8);
}

}  // namespace

Budget perPeriod(int n, std::chrono::milliseconds period) {
  n = std::max(n, 1);
  // 3 uses an hour give 20 minutes each. The floor of 1 ms is needed because the division can
  // yield zero, and stillSpent divides by refill.
  return {.size = n, .refill = std::max(std::chrono::milliseconds(1), period / n)};
}

double stillSpent(const Spent& spent, const Budget& budget, RateClock::time_point now) {
  double back = std::chrono::duration<double>(now - spent.updated).count() / seconds(budget.refill);
  // Threads may read the clock before they get the lock, so now can lie before updated; that gives
  // nothing back and adds no uses.
  return std::max(0.0, spent.uses - std::max(0.0, back));
}

std::chrono::seconds waitFor(const Spent& spent, const Budget& budget, RateClock::time_point now) {
  // One more use fits while at most size - 1 are spent. With size 5, a 10 s refill and 4.6 spent,
  // 0.6 is over and the wait is 6 s.
  double over = stillSpent(spent, budget, now) - (budget.size - 1);
  if (over <= 0) return std::chrono::seconds(0);
  return std::max(std::chrono::seconds(1), secondsUp(over * seconds(budget.refill)));
}

std::chrono::seconds untilAllBack(const Spent& spent, const Budget& budget,
                                  RateClock::time_point now) {
  return secondsUp(stillSpent(spent, budget, now) * seconds(budget.refill));
}

void spendOne(Spent& spent, const Budget& budget, RateClock::time_point now) {
  // uses must be brought up to now before updated moves, or the refill since the last count would
  // be lost.
  spent.uses = std::min(stillSpent(spent, budget, now) + 1, double(budget.size));
  spent.updated = now;
}

void giveBackOne(Spent& spent, const Budget& budget, RateClock::time_point now) {
  spent.uses = std::max(0.0, stillSpent(spent, budget, now) - 1);
  spent.updated = now;
}

BudgetSet::BudgetSet(std::vector<Rule> rules, std::size_t tableSize) {
  tables_.reserve(rules.size());
  for (const Rule& rule : rules) {
    tables_.push_back({.keyOf = rule.keyOf, .table = BudgetTable<>(rule.budget, tableSize)});
  }
}

std::chrono::seconds BudgetSet::wait(std::string_view subject, RateClock::time_point now) {
  std::chrono::seconds longest(0);
  for (Keyed& t : tables_) {
    if (std::string key = t.keyOf(subject); !key.empty()) {
      longest = std::max(longest, t.table.wait(key, now));
    }
  }
  return longest;
}

std::chrono::seconds BudgetSet::spend(std::string_view subject, RateClock::time_point now) {
  // Every table makes its entry first, so that a full one leaves nothing
  // counted in the others (an entry with nothing spent may be forgotten).
  struct Count {
    Spent* spent;
    const Budget* budget;
  };
  std::vector<Count> counts;
  counts.reserve(tables_.size());
  for (Keyed& t : tables_) {
    std::string key = t.keyOf(subject);
    if (key.empty()) continue;
    auto* entry = t.table.entry(key, now);
    if (!entry) return t.table.untilRoom(now);
    // The pointers hold until the counting below: list nodes do not move, and each table is asked
    // for just one entry.
    counts.push_back({&entry->spent, &t.table.budget()});
  }
  for (const Count& c : counts) spendOne(*c.spent, *c.budget, now);
  return std::chrono::seconds(0);
}

std::chrono::seconds BudgetSet::admit(std::string_view subject, RateClock::time_point now) {
  // A refused subject is not charged, so asking again does not lengthen its wait.
  if (auto wait = this->wait(subject, now); wait.count() > 0) return wait;
  return spend(subject, now);
}

void BudgetSet::giveBack(std::string_view subject, RateClock::time_point now) {
  for (Keyed& t : tables_) {
    std::string key = t.keyOf(subject);
    if (key.empty()) continue;
    // find makes no entry: a key already forgotten has nothing spent to give back.
    if (auto* entry = t.table.find(key)) giveBackOne(entry->spent, t.table.budget(), now);
  }
}

std::size_t BudgetSet::size() const {
  std::size_t total = 0;
  for (const Keyed& t : tables_) total += t.table.size();
  return total;
}

std::vector<BudgetSet::Rule> perClient(Budget address, Budget network) {
  // An IPv4 address has an empty networkKey, so only the first budget counts it.
  return {{.budget = address, .keyOf = throttleKey}, {.budget = network, .keyOf = networkKey}};
}

std::vector<BudgetSet::Rule> perKey(Budget budget) {
  return {{.budget = budget, .keyOf = [](std::string_view key) { return std::string(key); }}};
}

std::string throttleKey(std::string_view address) {
  std::string network = ipv6Network(address, 8);
  return network.empty() ? std::string(address) : network;
}

std::string networkKey(std::string_view address) { return ipv6Network(address, 6); }

}  // namespace postwach::web
