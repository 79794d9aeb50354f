#include "core/timefmt.h"

#include <ctime>

namespace postwach::core {

std::string formatTime(std::chrono::system_clock::time_point t, const char* format, bool utc) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm parts{};
  if (utc) {
    gmtime_r(&seconds, &parts);
  } else {
    localtime_r(&seconds, &parts);
  }
  char buffer[128];
  std::size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, n);
}

}  // namespace postwach::core
