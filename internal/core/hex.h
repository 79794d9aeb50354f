#pragma once
#include <string>
#include <string_view>

namespace postwach::core {

// Bytes as lower-case hexadecimal digits, two per byte.
std::string hexLower(std::string_view bytes);

}  // namespace postwach::core
