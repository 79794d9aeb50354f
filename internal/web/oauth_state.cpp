#include "web/oauth_state.h"

#include <charconv>

#include "auth/auth.h"
#include "core/hex.h"
#include "core/sha256.h"

namespace postwach::web {
namespace {

std::string mac(std::string_view key, std::string_view platform, std::string_view sessionToken,
                std::string_view expiryAndNonce) {
  std::string message = "oauth-state\n";
  message.append(platform).append("\n");
  message.append(core::sha256Hex(sessionToken)).append("\n");
  message.append(expiryAndNonce);
  return core::hexLower(core::hmacSha256(key, message));
}

}  // namespace

core::Result<std::string> issueOAuthState(std::string_view key, std::string_view platform,
                                          std::string_view sessionToken,
                                          std::chrono::system_clock::time_point now) {
  auto nonce = auth::NewSessionToken();
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  auto expiry = std::chrono::floor<std::chrono::seconds>(now + kOAuthStateLifetime);
  std::string state = std::to_string(expiry.time_since_epoch().count()) + "." + *nonce;
  return state + "." + mac(key, platform, sessionToken, state);
}

bool validOAuthState(std::string_view key, std::string_view state, std::string_view platform,
                     std::string_view sessionToken, std::chrono::system_clock::time_point now) {
  std::size_t lastDot = state.rfind('.');
  if (lastDot == std::string_view::npos || sessionToken.empty()) return false;
  std::string_view signedPart = state.substr(0, lastDot);
  if (!core::equalConstantTime(state.substr(lastDot + 1),
                               mac(key, platform, sessionToken, signedPart))) {
    return false;
  }
  std::int64_t expiry = 0;
  std::string_view expiryText = signedPart.substr(0, signedPart.find('.'));
  auto [end, ec] = std::from_chars(expiryText.data(), expiryText.data() + expiryText.size(), expiry);
  if (ec != std::errc() || end != expiryText.data() + expiryText.size()) return false;
  return std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count() <= expiry;
}

}  // namespace postwach::web
