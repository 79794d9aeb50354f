#pragma once
#include <chrono>
#include <string>

namespace postwach::core {

// An instant with the database's precision.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

}  // namespace postwach::core
