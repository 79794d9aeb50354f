#pragma once
#include <string>
#include <string_view>

namespace postwach::core {

// The SHA-256 digest of data: 32 raw bytes.
std::string sha256(std::string_view data);
// The same as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace postwach::core
