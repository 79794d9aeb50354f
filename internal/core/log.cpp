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
  // One message, one line: line breaks and tabs inside it (libpq's
  // messages carry them) become single spaces.
  bool lastWasSpace = false;
  for (char c : message) {
    bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    if (control && lastWasSpace) continue;
    line.push_back(control ? ' ' : c);
    lastWasSpace = control || c == ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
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
