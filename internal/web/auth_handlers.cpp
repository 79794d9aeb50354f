// Registration, login and logout.
#include <kainjow/mustache.hpp>

#include "app/accounts.h"
#include "web/failure.h"
#include "web/routes.h"

namespace postwach::web {
namespace {

using kainjow::mustache::data;

// A client may register perHour accounts an hour, its IPv6 /48 network
// three times as many: a site's many /64 networks do not each get a
// budget of their own.
std::vector<BudgetSet::Rule> registrationRules(int perHour) {
  // With perHour at 5, a client gets 5 registrations an hour and its network 15.
  return perClient(perPeriod(perHour, std::chrono::hours(1)),
                   perPeriod(3 * perHour, std::chrono::hours(1)));
}

}  // namespace

// The throttle and the limiter sit behind pointers, which lets the const handlers change the
// counts inside them. They belong to this object, so the counts start afresh whenever it is built.
AccountRoutes::AccountRoutes(std::shared_ptr<Store> store, const Pages& pages,
                             const Guards& guards, TrustedProxies trustedProxies,
                             LoginThrottlePolicy throttle, int registrationsPerHour,
                             std::shared_ptr<metrics::Metrics> metrics)
    : store_(std::move(store)),
      pages_(pages),
      guards_(guards),
      trustedProxies_(std::move(trustedProxies)),
      throttle_(std::make_unique<LoginThrottle>(throttle)),
      registrations_(std::make_unique<RateLimiter>(registrationRules(registrationsPerHour))),
      metrics_(std::move(metrics)) {
  // Runs during construction, and so before any login can reach the handlers below.
  app::prepareLogIn();
}

// None of these routes is wrapped in a guard, since visitors come here without a session. Logging
// out takes a POST, so merely following a link does not end a session.
void AccountRoutes::registerRoutes(Routes& routes) const {
  routes.add("GET /register", bind(this, &AccountRoutes::registerForm));
  routes.add("POST /register", bind(this, &AccountRoutes::registerAccount));
  routes.add("GET /login", bind(this, &AccountRoutes::loginForm));
  routes.add("POST /login", bind(this, &AccountRoutes::logIn));
  routes.add("POST /logout", bind(this, &AccountRoutes::logOut));
}

// Serves both the fresh form and the refused one: an empty error turns HasError off. The values
// typed in are not put back into the page.
void AccountRoutes::renderAuthPage(Response& res, std::string_view name, std::string_view title,
                                   std::string_view error) const {
  data page;
  page.set("Title", std::string(title));
  page.set("Error", std::string(error));
  page.set("HasError", !error.empty());
  page.set("PublicNav", true);
  pages_.render(res, name, page);
}

void AccountRoutes::registerForm(Request&, Response& res) const {
  renderAuthPage(res, "register", "Registrieren", "");
}

void AccountRoutes::loginForm(Request&, Response& res) const {
  renderAuthPage(res, "login", "Anmelden", "");
}

void AccountRoutes::registerAccount(Request& req, Response& res) const {
  auto fail = [&](std::string_view message) {
    renderAuthPage(res, "register", "Registrieren", message);
  };
  auto form = parseForm(req);
  if (!form) return fail("ungültiges Formular");
  // Every attempt counts, a successful one too: each may cost a bcrypt hash
  // and leave an account behind.
  const std::string client = clientAddress(req, trustedProxies_);
  // admit both asks and charges: a wait of zero means the attempt was let in and counted. It has
  // to come before app::registerAccount, so that a refused attempt does not cost a password hash.
  // A form that cannot be read has already returned above and uses up nothing.
  if (auto wait = registrations_->admit(client, RateClock::now()); wait.count() > 0) {
    metrics_->rateLimited(metrics::Limit::Registration);
    return refuseForNow(res, "register", "Registrieren",
                        "Zu viele Registrierungen von dieser Adresse. Bitte in " + waitText(wait) +
                            " erneut versuchen.",
                        wait);
  }
  auto user = app::registerAccount(req.context, *store_,
                                   {.accountName = form->value("account_name"),
                                    .email = form->value("email"),
                                    .password = form->value("password"),
                                    .role = form->value("role")});
  if (!user) return fail(userMessage(user.error()));
  // The account exists by now. If no session can be started, the visitor sees an error but can
  // still log in with the new account.
  if (!guards_.startSession(res, req, user->ID)) return fail("Sitzung konnte nicht gestartet werden");
  redirect(res, "/");
}

void AccountRoutes::logIn(Request& req, Response& res) const {
  auto fail = [&](std::string_view message) { renderAuthPage(res, "login", "Anmelden", message); };
  auto form = parseForm(req);
  if (!form) return fail("ungültiges Formular");
  std::string_view email = form->value("email");
  const std::string client = clientAddress(req, trustedProxies_);
  // Taken once and used for admit, refund and succeeded alike, so that all three speak of the same
  // attempt however long the password check takes.
  const auto now = LoginThrottle::Clock::now();
  // The attempt counts as a failure from here on unless it turns out not to be one.
  if (auto wait = throttle_->admit(email, client, now); wait.count() > 0) {
    metrics_->rateLimited(metrics::Limit::Login);
    return refuseForNow(res, "login", "Anmelden",
                        "Zu viele fehlgeschlagene Anmeldeversuche. Bitte in " +
                            std::to_string(wait.count()) +
                            (wait.count() == 1 ? " Sekunde" : " Sekunden") + " erneut versuchen.",
                        wait);
  }
  auto user = app::logIn(req.context, *store_, email, form->value("password"));
  // Only a Forbidden error leaves the charge in place; any other kind is refunded.
  if (!user) {
    // A database failure is not the client's: it counts against nobody.
    if (user.error().kind() != core::ErrorKind::Forbidden) throttle_->refund(email, client, now);
    return fail(userMessage(user.error()));
  }
  // A login that succeeds first takes back its own charge and then reports the success. Both
  // happen before the session starts, so a failure to start one does not count as a wrong
  // password.
  throttle_->refund(email, client, now);
  throttle_->succeeded(email, client, now);
  if (!guards_.startSession(res, req, user->ID)) return fail("Sitzung konnte nicht gestartet werden");
  // Operators land in the administration area, everyone else on the start page.
  redirect(res, user->Role == core::Role::Admin ? "/admin" : "/");
}

// Shared by registration and login. The page has to be rendered first, because the status it
// leaves behind tells whether it worked; an error status is kept and not replaced by the refusal.
void AccountRoutes::refuseForNow(Response& res, std::string_view name, std::string_view title,
                                 const std::string& message, std::chrono::seconds wait) const {
  renderAuthPage(res, name, title, message);
  if (res.status == 200) tooManyRequests(res, wait);  // else the page could not be rendered
}

// There is no check for a session beforehand, so a request without one also ends at the login
// page.
void AccountRoutes::logOut(Request& req, Response& res) const {
  guards_.endSession(res, req);
  redirect(res, "/login");
}

}  // namespace postwach::web
