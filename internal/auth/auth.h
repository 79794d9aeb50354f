#pragma once
// Password hashing (bcrypt, cost 10) and random tokens.
#include <string>
#include <string_view>

#include "core/error.h"

namespace postwach::auth {

inline constexpr std::size_t kMinPasswordBytes = 8;
// bcrypt reads at most this many bytes; longer passwords are refused
// instead of being cut silently.
inline constexpr std::size_t kMaxPasswordBytes = 72;

core::Result<std::string> HashPassword(std::string_view password);
core::Status VerifyPassword(std::string_view hash, std::string_view password);
// 32 random bytes as 64 lower-case hexadecimal digits.
core::Result<std::string> NewSessionToken();

}  // namespace postwach::auth
