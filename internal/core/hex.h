#pragma once
#include <string>
#include <string_view>

#include "core/error.h"

namespace postwach::core {

// Bytes as lower-case hexadecimal digits, two per byte.
std::string hexLower(std::string_view bytes);

// Hexadecimal digits (either case) back to bytes; fails on an odd length
// or a character that is not a digit.
Result<std::string> hexDecode(std::string_view text);

}  // namespace postwach::core
