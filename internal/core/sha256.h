#pragma once
#include <string>
#include <string_view>

namespace postwach::core {

// The SHA-256 digest of data: 32 raw bytes.
std::string sha256(std::string_view data);
// The same as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);
// HMAC-SHA256 of data under key: 32 raw bytes.
std::string hmacSha256(std::string_view key, std::string_view data);
// True when both are equal, in time that does not depend on where they differ.
bool equalConstantTime(std::string_view a, std::string_view b);

}  // namespace postwach::core
