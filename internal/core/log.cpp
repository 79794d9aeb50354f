#include "core/log.h"

#include "core/timefmt.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace postwach::core {

void logLine(std::string_view message) {
  static std::mutex mutex;
  std::string line =
      formatTime(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S ", false);
  line.append(message);
  line.push_back('\n');
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void logFatal(std::string_view message) {
  logLine(message);
  std::exit(1);
}

}  // namespace postwach::core
