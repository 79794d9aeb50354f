#pragma once
#include <chrono>
#include <string>

namespace postwach::core {

// strftime of an instant, in UTC or in the process's local time zone.
std::string formatTime(std::chrono::system_clock::time_point t, const char* format, bool utc);

}  // namespace postwach::core
