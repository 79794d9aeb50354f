#pragma once
// The process logger: one line per message on standard error, prefixed with
// the local date and time as "2026/08/28 14:05:09 ".
#include <string_view>

namespace postwach::core {

void logLine(std::string_view message);
// Logs the message and ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace postwach::core
