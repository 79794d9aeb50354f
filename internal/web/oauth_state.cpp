#include "web/oauth_state.h"

#include <charconv>
#include <optional>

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

// The expiry of a state, nullopt when it is not one of our form.
std::optional<std::int64_t> expiryOf(std::string_view state) {
  std::size_t first = state.find('.');
  std::size_t last = state.rfind('.');
  if (first == std::string_view::npos || last - first != 65) return std::nullopt;
  std::string_view expiryText = state.substr(0, first);
  if (expiryText.empty() || expiryText.front() == '0') return std::nullopt;
  std::int64_t expiry = 0;
  auto [end, ec] = std::from_chars(expiryText.data(), expiryText.data() + expiryText.size(), expiry);
  if (ec != std::errc() || end != expiryText.data() + expiryText.size()) return std::nullopt;
  return expiry;
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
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
  std::optional<std::int64_t> expiry = expiryOf(state);
  if (!expiry || sessionToken.empty()) return false;
  std::size_t lastDot = state.rfind('.');
  if (!core::equalConstantTime(state.substr(lastDot + 1),
                               mac(key, platform, sessionToken, state.substr(0, lastDot)))) {
    return false;
  }
  // Never valid for longer than a state is made for, whoever made it.
  std::int64_t at = unixSeconds(now);
  return at <= *expiry && *expiry <= unixSeconds(now + kOAuthStateLifetime);
}

bool UsedOAuthStates::claim(std::string_view state, std::chrono::system_clock::time_point now) {
  std::optional<std::int64_t> expiry = expiryOf(state);
  if (!expiry) return false;
  std::lock_guard lock(mutex_);
  std::erase_if(used_, [&](const auto& entry) { return entry.second < now; });
  auto until = std::chrono::system_clock::time_point(std::chrono::seconds(*expiry + 1));
  return used_.emplace(std::string(state), until).second;
}

}  // namespace postwach::web
