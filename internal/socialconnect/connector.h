#pragma once
// OAuth 2.0 authorization-code connectors for the platforms a customer can
// connect: the consent URL and the exchange of a code for a token.
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"

namespace postwach::socialconnect {

struct Token {
  std::string AccessToken;
  std::string RefreshToken;  // empty where the platform gives none
  core::Timestamp ExpiresAt;
  std::string PlatformUserID;
};

class Connector {
 public:
  virtual ~Connector() = default;
  // The full consent URL for the browser.
  virtual std::string AuthorizationURL(std::string_view state) const = 0;
  // Redeems an authorization code.
  virtual core::Result<Token> Exchange(const core::Context& ctx, std::string_view code) const = 0;
  // "instagram" or "tiktok".
  virtual std::string Platform() const = 0;
};

}  // namespace postwach::socialconnect
