#pragma once
// The context every blocking operation receives: its stop token fires when
// the request that caused the operation is abandoned, and an optional
// deadline ends the operation the same way once it has passed. Blocking
// operations look at stopped() while they wait.
#include <chrono>
#include <optional>
#include <stop_token>

namespace postwach::core {

struct Context {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  bool stopped() const { return stop.stop_requested() || deadlineExceeded(); }
  bool deadlineExceeded() const {
    return deadline && std::chrono::steady_clock::now() >= *deadline;
  }
  // The same context, ending at the latest after timeout from now.
  Context withTimeout(std::chrono::steady_clock::duration timeout) const {
    Context limited = *this;
    auto end = std::chrono::steady_clock::now() + timeout;
    if (!limited.deadline || end < *limited.deadline) limited.deadline = end;
    return limited;
  }
  // A context that is never stopped (start-up, tools).
  static Context background() { return {}; }
};

}  // namespace postwach::core
