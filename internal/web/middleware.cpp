// Sessions and the three route guards.
#include <chrono>
#include <stdexcept>

#include "auth/auth.h"
#include "core/sha256.h"
#include "web/routes.h"
#include "web/site_security.h"

namespace postwach::web {
namespace {

// On HTTPS the cookie carries the __Host- prefix: the browser then accepts
// it only from this host, with Secure and Path=/, so a sibling subdomain or
// a plain-HTTP response cannot plant or overwrite it.
constexpr std::string_view kSessionCookie = "postwach_session";
constexpr std::string_view kSecureSessionCookie = "__Host-postwach_session";
constexpr auto kSessionLifetime = std::chrono::hours(720);

std::string_view sessionCookie(const Request& req) {
  return req.secure ? kSecureSessionCookie : kSessionCookie;
}

}  // namespace

HandlerFunc Guards::sameOriginOnly(HandlerFunc next) const {
  return [this, next = std::move(next)](Request& req, Response& res) {
    if (site_.foreign(req)) return writeError(res, 403, kForeignRequest);
    next(req, res);
  };
}

std::string Guards::sessionToken(const Request& req) { return cookieValue(req, sessionCookie(req)); }

const store::User& currentUser(const Request& req) {
  if (!req.user) throw std::logic_error("web: currentUser aufgerufen ohne requirePage/requireAPI");
  return *req.user;
}

// The session row is keyed by the SHA-256 of the cookie's token, so the
// table holds nothing a client could present.
std::optional<store::User> Guards::authenticate(const Request& req) const {
  std::string token = sessionToken(req);
  if (token.empty()) return std::nullopt;
  auto session = store_->GetSessionUser(req.context, core::sha256Hex(token));
  if (!session) return std::nullopt;
  if (std::chrono::system_clock::now() > session->ExpiresAt) return std::nullopt;
  return std::move(session->user);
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
  std::string cookie = std::string(sessionCookie(req)) + "=" + *token +
                       "; Path=/; Expires=" + httpDate(expires) + "; HttpOnly" +
                       std::string(secureAttribute(req)) + "; SameSite=Strict";
  res.headers.add("Set-Cookie", std::move(cookie));
  return {};
}

void Guards::endSession(Response& res, const Request& req) const {
  if (std::string token = sessionToken(req); !token.empty()) {
    (void)store_->DeleteSession(req.context, core::sha256Hex(token));
  }
  res.headers.add("Set-Cookie", std::string(sessionCookie(req)) + "=; Path=/; Max-Age=0" +
                                    std::string(secureAttribute(req)));
}

}  // namespace postwach::web
