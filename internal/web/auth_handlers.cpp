// Registration, login and logout.
#include <kainjow/mustache.hpp>

#include <algorithm>
#include <array>

#include "auth/auth.h"
#include "core/sha256.h"
#include "store/store.h"
#include "web/registration.h"
#include "web/server.h"

namespace postwach::web {
namespace {

using kainjow::mustache::data;

constexpr std::array<std::string_view, 4> kSelfServiceRoles = {"creator", "agentur", "marke",
                                                               "kanzlei"};

}  // namespace

core::Result<std::string> checkNewLogin(std::string_view email, std::string_view password) {
  if (email.empty() || password.empty()) return core::fail(ErrLoginFieldMissing);
  // Checked before anything is stored: an address the database refuses
  // would otherwise leave an account without a user.
  if (!storableText(email) || !storableText(password)) return core::fail(ErrLoginNotStorable);
  return auth::HashPassword(password);
}

void Server::renderAuthPage(Response& res, std::string_view name, std::string_view title,
                            std::string_view error) const {
  data page;
  page.set("Title", std::string(title));
  page.set("Error", std::string(error));
  page.set("HasError", !error.empty());
  render(res, name, page, "Seite konnte nicht gerendert werden");
}

void Server::handleRegisterForm(Request&, Response& res) const {
  renderAuthPage(res, "register", "Registrieren", "");
}

void Server::handleLoginForm(Request&, Response& res) const {
  renderAuthPage(res, "login", "Anmelden", "");
}

void Server::handleRegister(Request& req, Response& res) const {
  auto fail = [&](std::string_view message) {
    renderAuthPage(res, "register", "Registrieren", message);
  };
  auto form = parseForm(req);
  if (!form) return fail("ungültiges Formular");
  std::string_view accountName = form->value("account_name");
  std::string_view email = form->value("email");
  std::string_view password = form->value("password");
  std::string_view role = form->value("role");
  if (accountName.empty() || email.empty() || password.empty() || role.empty()) {
    return fail("Alle Felder sind Pflicht");
  }
  if (std::ranges::find(kSelfServiceRoles, role) == kSelfServiceRoles.end() ||
      !storableText(accountName)) {
    return fail("ungültiges Formular");
  }
  auto hash = checkNewLogin(email, password);
  if (!hash) return fail(hash.error().message());
  auto account = store_->CreateAccount(req.context, accountName);
  if (!account) return fail("Konto konnte nicht angelegt werden");
  auto user = store_->CreateUser(req.context, account->ID, email, *hash, role);
  if (!user) return fail("Nutzer konnte nicht angelegt werden — E-Mail evtl. schon vergeben");
  if (!startSession(res, req, user->ID)) return fail("Sitzung konnte nicht gestartet werden");
  redirect(res, "/");
}

void Server::handleLogin(Request& req, Response& res) const {
  auto fail = [&](std::string_view message) { renderAuthPage(res, "login", "Anmelden", message); };
  auto form = parseForm(req);
  if (!form) return fail("ungültiges Formular");
  std::string_view email = form->value("email");
  const std::string client = clientAddress(req, trustedProxies_);
  const auto now = LoginThrottle::Clock::now();
  // The attempt counts as a failure from here on unless it turns out not to be one.
  if (auto wait = loginThrottle_->admit(email, client, now); wait.count() > 0) {
    return refuseThrottledLogin(res, wait);
  }
  auto user = store_->GetUserByEmail(req.context, email);
  if (!user) {
    // A database failure is not the client's: it counts against nobody.
    if (!core::isError(user.error(), store::ErrNotFound)) {
      loginThrottle_->refund(email, client, now);
    }
    return fail("E-Mail oder Passwort falsch");
  }
  if (!auth::VerifyPassword(user->PasswordHash, form->value("password"))) {
    return fail("E-Mail oder Passwort falsch");
  }
  loginThrottle_->refund(email, client, now);
  loginThrottle_->succeeded(email, client, now);
  if (!startSession(res, req, user->ID)) return fail("Sitzung konnte nicht gestartet werden");
  redirect(res, user->Role == "admin" ? "/admin" : "/");
}

void Server::refuseThrottledLogin(Response& res, std::chrono::seconds wait) const {
  std::string seconds = std::to_string(wait.count());
  renderAuthPage(res, "login", "Anmelden",
                 "Zu viele fehlgeschlagene Anmeldeversuche. Bitte in " + seconds +
                     (wait.count() == 1 ? " Sekunde" : " Sekunden") + " erneut versuchen.");
  if (res.status != 200) return;  // the page could not be rendered
  res.status = 429;
  res.headers.set("Retry-After", seconds);
}

void Server::handleLogout(Request& req, Response& res) const {
  if (std::string token = cookieValue(req, "postwach_session"); !token.empty()) {
    (void)store_->DeleteSession(req.context, core::sha256Hex(token));
  }
  res.headers.add("Set-Cookie", "postwach_session=; Path=/; Max-Age=0");
  redirect(res, "/login");
}

}  // namespace postwach::web
