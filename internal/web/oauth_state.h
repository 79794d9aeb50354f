#pragma once
// The state parameter of an OAuth flow: a value that only this service can
// make, for one platform and one session, valid for a few minutes. A state
// taken from another platform's start, from another browser's session or
// planted as a cookie by someone else does not complete a connection.
//
// Form: "<expiry, Unix seconds>.<random nonce, hex>.<HMAC-SHA256, hex>",
// the HMAC over platform, session and both other parts, under a key of its
// own (derived from TOKEN_ENCRYPTION_KEY).
#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace postwach::web {

inline constexpr auto kOAuthStateLifetime = std::chrono::minutes(10);

core::Result<std::string> issueOAuthState(std::string_view key, std::string_view platform,
                                          std::string_view sessionToken,
                                          std::chrono::system_clock::time_point now);

// True when state was issued under key for this platform and session and
// has not expired at now.
bool validOAuthState(std::string_view key, std::string_view state, std::string_view platform,
                     std::string_view sessionToken, std::chrono::system_clock::time_point now);

}  // namespace postwach::web
