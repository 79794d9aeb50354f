#pragma once
// OAuth 2.0 authorization-code connectors for the platforms a customer can
// connect: the consent URL and the exchange of a code for a token.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/domain.h"
#include "core/error.h"
#include "core/time.h"
#include "socialconnect/client.h"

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
  virtual core::Platform Platform() const = 0;
};

// An exchange, all its requests together, ends after this at the latest,
// also when the browser that caused it keeps waiting.
inline constexpr std::chrono::milliseconds kExchangeTimeout = std::chrono::seconds(30);

class InstagramConnector final : public Connector {
 public:
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::string AuthorizeURL;
  std::string TokenURL;
  std::string LongLivedTokenURL;
  std::shared_ptr<const socialconnect::HTTPClient> HTTPClient;  // shared, not owned
  std::chrono::milliseconds Timeout = kExchangeTimeout;

  std::string AuthorizationURL(std::string_view state) const override;
  // The code for a short-lived token, that for a long-lived one.
  core::Result<Token> Exchange(const core::Context& ctx, std::string_view code) const override;
  core::Platform Platform() const override { return core::Platform::Instagram; }
};

class TikTokConnector final : public Connector {
 public:
  std::string ClientKey;
  std::string ClientSecret;
  std::string RedirectURL;
  std::string AuthorizeURL;
  std::string TokenURL;
  std::shared_ptr<const socialconnect::HTTPClient> HTTPClient;  // shared, not owned
  std::chrono::milliseconds Timeout = kExchangeTimeout;

  std::string AuthorizationURL(std::string_view state) const override;
  core::Result<Token> Exchange(const core::Context& ctx, std::string_view code) const override;
  core::Platform Platform() const override { return core::Platform::TikTok; }
};

// Scheme and host of the platforms' endpoints; the paths are fixed.
struct PlatformHosts {
  std::string InstagramAPI = "https://api.instagram.com";
  std::string InstagramGraph = "https://graph.instagram.com";
  std::string TikTokWeb = "https://www.tiktok.com";
  std::string TikTokOpenAPI = "https://open.tiktokapis.com";
};

// All four hosts replaced by one base such as "http://localhost:4711": a
// fake platform for tests.
PlatformHosts hostsAt(std::string_view base);

// The connectors as start-up builds them: the redirect address is the
// public base address joined verbatim with "/oauth/<platform>/callback".
std::shared_ptr<const InstagramConnector> NewInstagramConnector(
    std::string clientID, std::string clientSecret, std::string_view publicBaseURL,
    const PlatformHosts& hosts, std::shared_ptr<const socialconnect::HTTPClient> client);
std::shared_ptr<const TikTokConnector> NewTikTokConnector(
    std::string clientKey, std::string clientSecret, std::string_view publicBaseURL,
    const PlatformHosts& hosts, std::shared_ptr<const socialconnect::HTTPClient> client);

}  // namespace postwach::socialconnect
