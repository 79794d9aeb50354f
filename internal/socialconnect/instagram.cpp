/*
 * Connects an Instagram account by OAuth: one method builds the URL that asks the user for
 * consent, the other trades the returned code for a token. The trade takes two calls in a fixed
 * order. The first gives a short-lived token and the account's ID, the second swaps that
 * short-lived token for the long-lived one that is returned with its expiry.
 */
#include "socialconnect/connector.h"
#include "socialconnect/exchange.h"

namespace postwach::socialconnect {
namespace {

constexpr std::string_view kCodeExchange = "socialconnect: instagram code exchange: ";
constexpr std::string_view kLongLivedExchange =
    "socialconnect: instagram long-lived token exchange: ";

core::Timestamp now() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace

// Exchange sends the same RedirectURL again. OAuth requires the two to match, so a change to one
// of them alone would have the code refused.
std::string InstagramConnector::AuthorizationURL(std::string_view state) const {
  return AuthorizeURL + "?" +
         encodeValues({{"client_id", ClientID},
                       {"redirect_uri", RedirectURL},
                       {"response_type", "code"},
                       {"scope", "instagram_business_basic"},
                       {"state", std::string(state)}});
}

core::Result<Token> InstagramConnector::Exchange(const core::Context& ctx,
                                                 std::string_view code) const {
  // Both calls run under this one context, so Timeout bounds the whole exchange and not each call.
  core::Context limited = ctx.withTimeout(Timeout);

  std::string shortLived, userID;
  // NumberOrText keeps the digits of a numeric user_id, where a double would lose some beyond
  // 2^53.
  const Member first[] = {{"access_token", Member::Type::Text, &shortLived},
                          {"user_id", Member::Type::NumberOrText, &userID}};
  if (auto ok = postForm(limited, *HTTPClient, TokenURL,
                         {{"client_id", ClientID},
                          {"client_secret", ClientSecret},
                          {"code", std::string(code)},
                          {"grant_type", "authorization_code"},
                          {"redirect_uri", RedirectURL}},
                         first);
      !ok) {
    return core::wrapped(kCodeExchange, std::move(ok.error()));
  }
  if (shortLived.empty())
    return core::fail(std::string(kCodeExchange) + "kein access_token in der Antwort");
  // A connection that does not say which account it is cannot be shown or
  // used later.
  if (userID.empty()) return core::fail(std::string(kCodeExchange) + "kein user_id in der Antwort");

  Token token{.PlatformUserID = std::move(userID)};
  std::optional<std::int64_t> expiresIn;
  // Read straight into token. A missing or null access_token leaves AccessToken empty, which the
  // check after the call turns into an error.
  const Member second[] = {{"access_token", Member::Type::Text, &token.AccessToken},
                           {"expires_in", Member::Type::Seconds, nullptr, &expiresIn}};
  if (auto ok = getJSON(limited, *HTTPClient, LongLivedTokenURL,
                        {{"access_token", shortLived},
                         {"client_secret", ClientSecret},
                         {"grant_type", "ig_exchange_token"}},
                        second);
      !ok) {
    return core::wrapped(kLongLivedExchange, std::move(ok.error()));
  }
  token.ExpiresAt = now() + std::chrono::seconds(expiresIn.value_or(0));
  // Stored as "connected", an empty token would fail only much later.
  if (token.AccessToken.empty()) {
    return core::fail(std::string(kLongLivedExchange) + "kein access_token in der Antwort");
  }
  return token;
}

}  // namespace postwach::socialconnect
