/*
 * Sends a user to TikTok's consent page and trades the code that comes back for a token. The code
 * reaches Exchange from outside. Client key and redirect address go into both requests from the
 * same members, since OAuth ties a code to the client and redirect address it was issued for.
 */
#include "socialconnect/connector.h"
#include "socialconnect/exchange.h"

namespace postwach::socialconnect {
namespace {

constexpr std::string_view kCodeExchange = "socialconnect: tiktok code exchange: ";

}  // namespace

std::string TikTokConnector::AuthorizationURL(std::string_view state) const {
  return AuthorizeURL + "?" +
         encodeValues({{"client_key", ClientKey},
                       {"redirect_uri", RedirectURL},
                       {"response_type", "code"},
                       {"scope", "user.info.basic,video.list"},
                       {"state", std::string(state)}});
}

core::Result<Token> TikTokConnector::Exchange(const core::Context& ctx,
                                              std::string_view code) const {
  core::Context limited = ctx.withTimeout(Timeout);
  Token token;
  std::optional<std::int64_t> expiresIn;
  std::string error, description;
  // Names the answer's members and where each lands. A text member that is absent leaves its
  // string empty, which the checks below rely on; expires_in goes to an optional instead.
  const Member answer[] = {{"access_token", Member::Type::Text, &token.AccessToken},
                           {"refresh_token", Member::Type::Text, &token.RefreshToken},
                           {"expires_in", Member::Type::Seconds, nullptr, &expiresIn},
                           {"open_id", Member::Type::Text, &token.PlatformUserID},
                           {"error", Member::Type::Text, &error},
                           {"error_description", Member::Type::Text, &description}};
  const Values form = {{"client_key", ClientKey},
                       {"client_secret", ClientSecret},
                       {"code", std::string(code)},
                       {"grant_type", "authorization_code"},
                       {"redirect_uri", RedirectURL}};
  if (auto ok = postForm(limited, *HTTPClient, TokenURL, form, answer); !ok) {
    return core::wrapped(kCodeExchange, std::move(ok.error()));
  }
  auto arrived = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  // The platform's own words may echo what was sent; they are quoted like
  // an error body.
  if (!error.empty()) {
    return core::fail(std::string(kCodeExchange) +
                      quotedAnswerText(error + ": " + description, form));
  }
  // Comes after the error check, because a refusal carries no token either and would otherwise
  // lose the platform's own explanation.
  if (token.AccessToken.empty()) {
    return core::fail(std::string(kCodeExchange) + "kein access_token in der Antwort");
  }
  // Counted from the answer's arrival, not from the request: 86400 gives a moment one day after
  // arrived. Without expires_in the expiry is arrived itself.
  token.ExpiresAt = arrived + std::chrono::seconds(expiresIn.value_or(0));
  return token;
}

}  // namespace postwach::socialconnect
