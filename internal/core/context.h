#pragma once
// The context every blocking operation receives: its stop token fires when
// the request that caused the operation is abandoned.
#include <stop_token>

namespace postwach::core {

struct Context {
  std::stop_token stop;

  bool stopped() const { return stop.stop_requested(); }
  // A context that is never stopped (start-up, tools).
  static Context background() { return {}; }
};

}  // namespace postwach::core
