// The connections page and the OAuth flow with the platforms.
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <kainjow/mustache.hpp>

#include "app/connections.h"
#include "auth/auth.h"
#include "web/failure.h"
#include "web/oauth_state.h"
#include "web/routes.h"
#include "web/views.h"

namespace postwach::web {
namespace {

using kainjow::mustache::data;

// Over HTTPS with the __Host- prefix (and so Path=/): a sibling subdomain
// cannot plant one that would spoil the victim's callback.
std::string_view stateCookie(const Request& req) {
  return req.secure ? "__Host-postwach_oauth_state" : "postwach_oauth_state";
}
std::string_view stateCookiePath(const Request& req) { return req.secure ? "/" : "/oauth"; }
// The platforms a customer can connect, in the order the page lists them.
constexpr std::array<core::Platform, 2> kPlatforms = {core::Platform::Instagram,
                                                      core::Platform::TikTok};
constexpr std::string_view kBadState = "ungültiger oder abgelaufener State-Parameter";
// Marks the callback that the return page repeated, so it is repeated once.
constexpr std::string_view kRepeatMarker = "rueckkehr";

struct connectionView {
  std::string Platform;
  bool Configured = false;
  bool Connected = false;
  std::string ConnectedAt;
  // Stored, but its tokens no longer open or could not be renewed: it has
  // to be made again.
  bool NeedsReconnect = false;
  std::string ReconnectReason;
};

data toData(const connectionView& view) {
  data d;
  d.set("Platform", view.Platform);
  d.set("Configured", view.Configured);
  d.set("Connected", view.Connected);
  d.set("ConnectedAt", view.ConnectedAt);
  d.set("NeedsReconnect", view.NeedsReconnect);
  d.set("ReconnectReason", view.ReconnectReason);
  d.set("ShowConnectLink", view.Configured && (!view.Connected || view.NeedsReconnect));
  return d;
}

// Without a configured key the process makes one: states then end with it.
std::string randomKey() {
  auto token = auth::NewSessionToken();
  if (!token) throw std::runtime_error("OAuth-State-Schlüssel: " + token.error().message());
  return *token;
}

}  // namespace

ConnectionRoutes::ConnectionRoutes(std::shared_ptr<Store> store, ConnectorMap connectors,
                                   const Pages& pages, const Guards& guards, std::string stateKey)
    : store_(std::move(store)),
      connectors_(std::move(connectors)),
      pages_(pages),
      guards_(guards),
      stateKey_(stateKey.empty() ? randomKey() : std::move(stateKey)),
      usedStates_(std::make_unique<UsedOAuthStates>()) {}

void ConnectionRoutes::registerRoutes(Routes& routes) const {
  routes.add("GET /verbindungen", guards_.requirePage(bind(this, &ConnectionRoutes::list)));
  routes.add("GET /oauth/{platform}/start", guards_.requirePage(bind(this, &ConnectionRoutes::start)));
  // The callback waits on the platform's token endpoint.
  routes.add("GET /oauth/{platform}/callback",
             requireSessionOnReturn(bind(this, &ConnectionRoutes::callback)), kNoBody, RouteWork::Outside);
  routes.add("POST /verbindungen/{platform}/trennen",
             guards_.requireAPI(bind(this, &ConnectionRoutes::disconnect)));
}

const Connector* ConnectionRoutes::connectorFor(std::string_view platform) const {
  std::optional<core::Platform> known = core::parsePlatform(platform);
  if (!known) return nullptr;
  auto it = connectors_.find(*known);
  return it == connectors_.end() ? nullptr : it->second.get();
}

// The platform sends the browser back from its own site. The session cookie
// is SameSite=Strict, so the browser leaves it out of that request while it
// sends the (Lax) state cookie. Such a request is answered with a page that
// repeats it from this site, where the session cookie goes along; the state
// is still checked and used up only by the repeated request. The repeat
// carries a marker, so a browser without a session ends at the login page.
HandlerFunc ConnectionRoutes::requireSessionOnReturn(HandlerFunc next) const {
  return [this, next = std::move(next)](Request& req, Response& res) {
    req.user = guards_.authenticate(req);
    if (req.user) return next(req, res);
    const Connector* connector = connectorFor(req.pathValue("platform"));
    auto form = parseForm(req);
    bool repeatable = connector && form && Guards::sessionToken(req).empty() &&
                      !cookieValue(req, stateCookie(req)).empty() &&
                      std::ranges::none_of(form->queryValues, [](const auto& field) {
                        return field.first == kRepeatMarker;
                      });
    if (!repeatable) return redirect(res, "/login");
    std::string url =
        "/oauth/" + std::string(core::toText(connector->Platform())) + "/callback?" + req.rawQuery;
    if (!req.rawQuery.empty()) url += "&";
    url += std::string(kRepeatMarker) + "=1";
    data page;
    page.set("Title", "Weiterleitung");
    page.set("RedirectURL", url);
    pages_.render(res, "rueckkehr", page);
    res.headers.set("Cache-Control", "no-store");
    res.headers.set("Referrer-Policy", "no-referrer");
  };
}

void ConnectionRoutes::list(Request& req, Response& res) const {
  const store::User& user = currentUser(req);
  auto stored = app::listConnections(req.context, *store_, user);
  if (!stored) return writeFailure(res, stored.error());
  data list{data::type::list};
  for (core::Platform platform : kPlatforms) {
    connectionView view{.Platform = std::string(core::toText(platform)),
                        .Configured = connectors_.contains(platform)};
    for (const store::PlatformConnection& c : *stored) {
      if (c.Platform != platform) continue;
      view.Connected = true;
      view.ConnectedAt = localMinute(c.ConnectedAt);
      view.NeedsReconnect = c.TokensUnreadable || c.NeedsReconnect;
      view.ReconnectReason = c.TokensUnreadable
                                 ? "Verbindung nicht mehr lesbar — bitte neu verbinden"
                                 : "Verbindung abgelaufen — bitte neu verbinden";
    }
    list.push_back(toData(view));
  }
  data page;
  page.set("Title", "Verbindungen");
  page.set("Nav", navFor(user));
  page.set("Connections", list);
  pages_.render(res, "verbindungen", page);
}

void ConnectionRoutes::start(Request& req, Response& res) const {
  const Connector* connector = connectorFor(req.pathValue("platform"));
  if (!connector) return writeError(res, 404, "Plattform nicht konfiguriert");
  const auto now = std::chrono::system_clock::now();
  auto state = issueOAuthState(stateKey_, core::toText(connector->Platform()),
                               Guards::sessionToken(req), now);
  if (!state) {
    return writeFailure(res, core::failedStep("Anfrage konnte nicht vorbereitet werden",
                                              std::move(state.error())));
  }
  auto expires = std::chrono::floor<std::chrono::seconds>(now + kOAuthStateLifetime);
  std::string cookie = std::string(stateCookie(req)) + "=" + *state + "; Path=" +
                       std::string(stateCookiePath(req)) + "; Expires=" + httpDate(expires) +
                       "; HttpOnly" + std::string(secureAttribute(req)) + "; SameSite=Lax";
  res.headers.add("Set-Cookie", std::move(cookie));
  redirect(res, connector->AuthorizationURL(*state));
}

void ConnectionRoutes::callback(Request& req, Response& res) const {
  const Connector* connector = connectorFor(req.pathValue("platform"));
  if (!connector) return writeError(res, 404, "Plattform nicht konfiguriert");
  auto form = parseForm(req);
  if (!form) return writeError(res, 400, kBadState);
  if (!form->value("error").empty()) return redirect(res, "/verbindungen");

  // The state must be the one this browser was given (the cookie) and one
  // this service made for this platform and this session.
  // Each state completes one connection only.
  std::string_view state = form->value("state");
  const auto now = std::chrono::system_clock::now();
  if (state.empty() || state != cookieValue(req, stateCookie(req)) ||
      !validOAuthState(stateKey_, state, core::toText(connector->Platform()),
                       Guards::sessionToken(req), now) ||
      !usedStates_->claim(state, now)) {
    return writeError(res, 400, kBadState);
  }
  // From here on the state is used up.
  res.headers.add("Set-Cookie", std::string(stateCookie(req)) + "=; Path=" +
                                    std::string(stateCookiePath(req)) + "; Max-Age=0" +
                                    std::string(secureAttribute(req)));

  std::string_view code = form->value("code");
  if (code.empty()) return writeError(res, 400, "kein Autorisierungscode erhalten");
  if (auto connected = app::completeConnection(req.context, *store_, *connector, currentUser(req), code);
      !connected) {
    return writeFailure(res, connected.error());
  }
  redirect(res, "/verbindungen");
}

void ConnectionRoutes::disconnect(Request& req, Response& res) const {
  if (auto done = app::disconnect(req.context, *store_, currentUser(req), req.pathValue("platform"));
      !done) {
    return writeFailure(res, done.error());
  }
  redirect(res, "/verbindungen");
}

}  // namespace postwach::web
