#pragma once
// The 24-hour reminder to secure a published Story's insights while
// Instagram still shows them.
#include <chrono>
#include <string>
#include <string_view>

#include "core/time.h"

namespace postwach::web {

struct insightsReminder {
  bool Show = false;
  bool Urgent = false;   // the window is still open: a countdown
  bool Expired = false;  // the window has passed
  std::string Message;
};

// No reminder unless postType is exactly "story", no insights screenshot
// exists and a publication time is known (not the zero time). The
// publication time is when the newest evidence package was made; a time
// after now (clocks of database and service differ) counts as more time
// left, not as an error.
insightsReminder computeInsightsReminder(std::string_view postType, core::Timestamp publishedAt,
                                         std::chrono::system_clock::time_point now,
                                         bool hasInsights);

}  // namespace postwach::web
