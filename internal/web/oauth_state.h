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
#include <map>
#include <mutex>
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

// The states already used, until they expire, so that each completes one
// connection only, even when its cookie is sent again. In memory, per
// process: an instance behind a load balancer knows only its own.
class UsedOAuthStates {
 public:
  // False when the (valid) state was used before.
  bool claim(std::string_view state, std::chrono::system_clock::time_point now);

 private:
  std::mutex mutex_;
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> used_;
};

}  // namespace postwach::web
