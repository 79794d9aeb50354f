/*
 * Builds the two platform connectors from credentials, hosts and a shared HTTP client. Each
 * builder fills a mutable object and returns it as a pointer to const, so callers share one
 * finished configuration. Timeout is not set here and keeps its default, kExchangeTimeout.
 */
#include "socialconnect/connector.h"

namespace postwach::socialconnect {

PlatformHosts hostsAt(std::string_view base) {
  std::string b(base);
  return {.InstagramAPI = b, .InstagramGraph = b, .TikTokWeb = b, .TikTokOpenAPI = b};
}

std::shared_ptr<const InstagramConnector> NewInstagramConnector(
    std::string clientID, std::string clientSecret, std::string_view publicBaseURL,
    const PlatformHosts& hosts, std::shared_ptr<const socialconnect::HTTPClient> client) {
  auto c = std::make_shared<InstagramConnector>();
  c->ClientID = std::move(clientID);
  c->ClientSecret = std::move(clientSecret);
  // Plain joining: a base address ending in "/" would give "//oauth/instagram/callback".
  c->RedirectURL = std::string(publicBaseURL) + "/oauth/instagram/callback";
  c->AuthorizeURL = hosts.InstagramAPI + "/oauth/authorize";
  c->TokenURL = hosts.InstagramAPI + "/oauth/access_token";
  // The second step of the exchange goes to the Graph host, not to the one that redeems the code.
  c->LongLivedTokenURL = hosts.InstagramGraph + "/access_token";
  c->HTTPClient = std::move(client);
  return c;
}

std::shared_ptr<const TikTokConnector> NewTikTokConnector(
    std::string clientKey, std::string clientSecret, std::string_view publicBaseURL,
    const PlatformHosts& hosts, std::shared_ptr<const socialconnect::HTTPClient> client) {
  auto c = std::make_shared<TikTokConnector>();
  c->ClientKey = std::move(clientKey);
  c->ClientSecret = std::move(clientSecret);
  c->RedirectURL = std::string(publicBaseURL) + "/oauth/tiktok/callback";
  c->AuthorizeURL = hosts.TikTokWeb + "/v2/auth/authorize/";
  c->TokenURL = hosts.TikTokOpenAPI + "/v2/oauth/token/";
  c->HTTPClient = std::move(client);
  return c;
}

}  // namespace postwach::socialconnect
