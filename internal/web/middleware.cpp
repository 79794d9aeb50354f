// Sessions and the three route guards.
#include <chrono>
#include <stdexcept>

#include "auth/auth.h"
#include "core/sha256.h"
#include "web/routes.h"

namespace postwach::web {
namespace {

constexpr std::string_view kSessionCookie = "postwach_session";
constexpr auto kSessionLifetime = std::chrono::hours(720);

// "Host:port" of an origin or Host value, lower case, without the scheme
// and without the scheme's default port.
std::string hostAndPort(std::string_view value, std::string_view scheme) {
  std::string out;
  for (char c : value) out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if ((scheme == "http" && out.ends_with(":80")) || (scheme == "https" && out.ends_with(":443"))) {
    out.resize(out.rfind(':'));
  }
  return out;
}

// True when the request names an origin other than the host it was sent
// to. Browsers send Origin with every POST; "null" comes from sandboxed
// and opaque documents, which are never our own pages.
bool crossOrigin(const Request& req) {
  if (req.headers.get("Sec-Fetch-Site") == "cross-site") return true;
  if (!req.headers.has("Origin")) return false;
  std::string_view origin = req.headers.get("Origin");
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return true;
  std::string_view scheme = origin.substr(0, sep);
  std::string_view host = req.headers.get("Host");
  return host.empty() || hostAndPort(origin.substr(sep + 3), scheme) != hostAndPort(host, scheme);
}

}  // namespace

HandlerFunc Guards::sameOriginOnly(HandlerFunc next) {
  return [next = std::move(next)](Request& req, Response& res) {
    if (crossOrigin(req)) return writeError(res, 403, "Anfrage einer fremden Seite abgelehnt");
    next(req, res);
  };
}

const store::User& currentUser(const Request& req) {
  if (!req.user) throw std::logic_error("web: currentUser aufgerufen ohne requirePage/requireAPI");
  return *req.user;
}

// The session row is keyed by the SHA-256 of the cookie's token, so the
// table holds nothing a client could present.
std::optional<store::User> Guards::authenticate(const Request& req) const {
  std::string token = cookieValue(req, kSessionCookie);
  if (token.empty()) return std::nullopt;
  auto session = store_->GetSession(req.context, core::sha256Hex(token));
  if (!session) return std::nullopt;
  if (std::chrono::system_clock::now() > session->ExpiresAt) return std::nullopt;
  auto user = store_->GetUser(req.context, session->UserID);
  if (!user) return std::nullopt;
  return std::move(*user);
}

HandlerFunc Guards::requirePage(HandlerFunc next) const {
  return [this, next = std::move(next)](Request& req, Response& res) {
    req.user = authenticate(req);
    if (!req.user) return redirect(res, "/login");
    next(req, res);
  };
}

HandlerFunc Guards::requireAPI(HandlerFunc next) const {
  return [this, next = std::move(next)](Request& req, Response& res) {
    req.user = authenticate(req);
    if (!req.user) return writeError(res, 401, "nicht angemeldet");
    next(req, res);
  };
}

HandlerFunc Guards::requireAdmin(HandlerFunc next) const {
  return [this, next = std::move(next)](Request& req, Response& res) {
    req.user = authenticate(req);
    if (!req.user) return redirect(res, "/login");
    if (req.user->Role != core::Role::Admin) return writeError(res, 404, "nicht gefunden");
    next(req, res);
  };
}

core::Status Guards::startSession(Response& res, const Request& req,
                                  std::string_view userID) const {
  auto token = auth::NewSessionToken();
  if (!token) return std::unexpected(std::move(token.error()));
  auto expires = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() +
                                                          kSessionLifetime);
  auto created = store_->CreateSession(req.context, core::sha256Hex(*token), userID,
                                       core::Timestamp(expires));
  if (!created) return std::unexpected(std::move(created.error()));
  std::string cookie = std::string(kSessionCookie) + "=" + *token +
                       "; Path=/; Expires=" + httpDate(expires) + "; HttpOnly";
  if (req.tls) cookie += "; Secure";
  cookie += "; SameSite=Strict";
  res.headers.add("Set-Cookie", std::move(cookie));
  return {};
}

void Guards::endSession(Response& res, const Request& req) const {
  if (std::string token = cookieValue(req, kSessionCookie); !token.empty()) {
    (void)store_->DeleteSession(req.context, core::sha256Hex(token));
  }
  res.headers.add("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0");
}

}  // namespace postwach::web
