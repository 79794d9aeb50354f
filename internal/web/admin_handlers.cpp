// The operators' administration area (accounts, law-firm verification,
// audit log) and the public law-firm directory.
#include <algorithm>
#include <charconv>
#include <kainjow/mustache.hpp>

#include "app/accounts.h"
#include "app/admin.h"
#include "web/failure.h"
#include "web/routes.h"
#include "web/views.h"

namespace postwach::web {
namespace {

using kainjow::mustache::data;

// Entries on the audit-log page.
constexpr std::int64_t kAuditLogPageEntries = 200;

struct kanzleiListItem {
  std::string Name;
};

// Times and roles are already display text here, so that toData only has to copy them.
struct adminAccountListItem {
  std::string ID;
  std::string Name;
  bool Verified = false;
  std::string CreatedAt;
  std::string Roles;  // "Kanzlei, Creator"; empty for an account without users
};

// The role filter's values in the address: the roles' own words.
constexpr core::Role kFilterRoles[] = {core::Role::Kanzlei, core::Role::Agentur, core::Role::Marke,
                                       core::Role::Creator, core::Role::Admin};

// These labels are for display alone; the filter's address values come from core::toText. The
// switch has no default, which lets a compiler warn when a new role is left out.
std::string_view roleLabel(core::Role role) {
  switch (role) {
    case core::Role::Creator: return "Creator";
    case core::Role::Agentur: return "Agentur";
    case core::Role::Marke: return "Marke";
    case core::Role::Kanzlei: return "Kanzlei";
    case core::Role::Admin: return "Betrieb";
  }
  // Reached only by a value outside the cases above.
  return "unbekannt";
}

// What an audit action means, in the operators' words; an action without
// words is shown as it is stored.
std::string actionLabel(std::string_view action) {
  if (action == "account.verified") return "Kanzlei fürs Verzeichnis freigegeben";
  if (action == "account.unverified") return "Freigabe fürs Verzeichnis entzogen";
  return std::string(action);
}

// Role holds the word from core::toText, not the label from roleLabel.
struct adminUserView {
  std::string Email;
  std::string Role;
};

struct adminAuditEntryView {
  std::string CreatedAt;
  std::string Actor;
  std::string Action;
  std::string TargetType;
  std::string TargetID;
  std::string Details;
};

// The strings given to set are the names the mustache templates look up, so renaming one here
// means renaming it there; mustache treats an unknown name as empty and does not complain.
data toData(const kanzleiListItem& item) {
  data d;
  d.set("Name", item.Name);
  return d;
}

data toData(const adminAccountListItem& item) {
  data d;
  d.set("ID", item.ID);
  d.set("Name", item.Name);
  d.set("Verified", item.Verified);
  d.set("CreatedAt", item.CreatedAt);
  // Derived from the joined text, so it is false exactly when the account has no roles to show.
  d.set("HasRoles", !item.Roles.empty());
  d.set("Roles", item.Roles);
  return d;
}

data toData(const adminUserView& view) {
  data d;
  d.set("Email", view.Email);
  d.set("Role", view.Role);
  return d;
}

data toData(const adminAuditEntryView& view) {
  data d;
  d.set("CreatedAt", view.CreatedAt);
  d.set("Actor", view.Actor);
  d.set("Action", view.Action);
  d.set("TargetType", view.TargetType);
  d.set("TargetID", view.TargetID);
  // Lets the template leave out the details for an entry that has none.
  d.set("HasDetails", !view.Details.empty());
  d.set("Details", view.Details);
  return d;
}

}  // namespace

AdminRoutes::AdminRoutes(std::shared_ptr<Store> store, const Pages& pages)
    : store_(std::move(store)), pages_(pages) {}

// The directory is the one route here that is not wrapped in requireAdmin. Its lambda keeps a
// reference to guards and the this pointer, so both objects have to outlive the routes. A new
// administration route needs the wrapper, since the handlers do no check of their own and rely on
// currentUser.
void AdminRoutes::registerRoutes(Routes& routes, const Guards& guards) const {
  routes.add("GET /kanzleien",
             [this, &guards](Request& req, Response& res) { directory(req, res, guards); });
  routes.add("GET /admin", guards.requireAdmin(bind(this, &AdminRoutes::dashboard)));
  routes.add("GET /admin/accounts", guards.requireAdmin(bind(this, &AdminRoutes::accounts)));
  routes.add("GET /admin/accounts/{id}", guards.requireAdmin(bind(this, &AdminRoutes::accountDetail)));
  routes.add("POST /admin/accounts/{id}/verifizieren",
             guards.requireAdmin(bind(this, &AdminRoutes::setVerified)));
  routes.add("GET /admin/audit-log", guards.requireAdmin(bind(this, &AdminRoutes::auditLog)));
}

void AdminRoutes::directory(Request& req, Response& res, const Guards& guards) const {
  auto accounts = app::lawFirmDirectory(req.context, *store_);
  if (!accounts) return writeFailure(res, accounts.error());
  // Names only: the directory shows nothing else of an account.
  std::vector<kanzleiListItem> items;
  items.reserve(accounts->size());
  for (const store::Account& a : *accounts) items.push_back({.Name = a.Name});
  data page;
  page.set("Title", "Kanzlei-Verzeichnis");
  // Being signed in is optional on this page: it decides which navigation is shown, and a visitor
  // without a session is not turned away.
  if (auto user = guards.authenticate(req)) {
    page.set("Nav", navFor(*user));
  } else {
    page.set("PublicNav", true);
  }
  page.set("HasKanzleien", !items.empty());
  page.set("Kanzleien", listOf(items));
  pages_.render(res, "kanzleien", page);
}

void AdminRoutes::dashboard(Request& req, Response& res) const {
  auto figures = app::dashboard(req.context, *store_);
  if (!figures) return writeFailure(res, figures.error());
  data page;
  page.set("Title", "Admin");
  page.set("Nav", navFor(currentUser(req)));
  // The template data type holds text, flags, lists and objects but no numbers, hence the
  // conversion.
  page.set("AccountCount", std::to_string(figures->accounts));
  page.set("UnverifiedCount", std::to_string(figures->unverified));
  page.set("RecentAuditCount", std::to_string(figures->recentAuditEntries));
  pages_.render(res, "admin-dashboard", page);
}

void AdminRoutes::accounts(Request& req, Response& res) const {
  auto form = parseForm(req);
  if (!form) return writeError(res, 400, "ungültige Adresse");
  store::AccountFilter filter;
  // A missing or unknown role word gives an empty optional, which means no restriction and is not
  // an error.
  filter.Role = core::parseRole(form->value("rolle"));
  // Verified has three states: "ja" asks for verified accounts, "nein" for unverified ones, and
  // anything else leaves the filter open.
  if (form->value("verifiziert") == "ja") filter.Verified = true;
  if (form->value("verifiziert") == "nein") filter.Verified = false;
  auto accounts = app::allAccounts(req.context, *store_, filter);
  if (!accounts) return writeFailure(res, accounts.error());
  std::vector<adminAccountListItem> items;
  items.reserve(accounts->size());
  for (const store::AccountOverview& o : *accounts) {
    std::string roles;
    for (core::Role role : o.Roles) {
      // The separator depends on what is already there: "Kanzlei" is added to an empty text
      // without one, and "Creator" then arrives as ", Creator". An account without roles keeps the
      // empty text.
      roles += (roles.empty() ? "" : ", ") + std::string(roleLabel(role));
    }
    items.push_back({.ID = o.account.ID,
                     .Name = o.account.Name,
                     .Verified = o.account.Verified,
                     .CreatedAt = localMinute(o.account.CreatedAt),
                     .Roles = std::move(roles)});
  }
  data page;
  page.set("Title", "Accounts");
  page.set("Nav", navFor(currentUser(req)));
  // The list type has to be given at construction, because push_back works only on a list.
  TemplateData roleOptions{TemplateData::type::list};
  for (core::Role role : kFilterRoles) {
    data option;
    option.set("Value", std::string(core::toText(role)));
    option.set("Label", std::string(roleLabel(role)));
    // An empty optional equals no role, so without a role filter no option is marked.
    option.set("Selected", filter.Role == role);
    roleOptions.push_back(option);
  }
  page.set("RoleOptions", roleOptions);
  // Both comparisons are false for an empty optional. Writing !filter.Verified for the second
  // would be true when no filter is set and false for "nein", the reverse of what is wanted.
  page.set("VerifiedYes", filter.Verified == true);
  page.set("VerifiedNo", filter.Verified == false);
  page.set("Filtered", filter.Role.has_value() || filter.Verified.has_value());
  page.set("Count", std::to_string(items.size()));
  page.set("HasAccounts", !items.empty());
  page.set("Accounts", listOf(items));
  pages_.render(res, "admin-accounts", page);
}

void AdminRoutes::accountDetail(Request& req, Response& res) const {
  auto detail = app::accountDetail(req.context, *store_, req.pathValue("id"));
  if (!detail) return writeFailure(res, detail.error());
  std::vector<adminUserView> views;
  views.reserve(detail->users.size());
  for (const store::User& u : detail->users) {
    views.push_back({.Email = u.Email, .Role = std::string(core::toText(u.Role))});
  }
  // One user with the Kanzlei role is enough; an account without users gives false.
  bool hasKanzlei = std::ranges::any_of(
      detail->users, [](const store::User& u) { return u.Role == core::Role::Kanzlei; });
  // A reference into detail, which has to stay alive until the page is rendered.
  const store::Account& account = detail->account;
  data page;
  page.set("Title", "Account");
  page.set("Nav", navFor(currentUser(req)));
  page.set("AccountID", account.ID);
  page.set("Name", account.Name);
  page.set("Verified", account.Verified);
  page.set("HasKanzlei", hasKanzlei);
  page.set("Users", listOf(views));
  page.set("CreatedAt", localMinute(account.CreatedAt));
  pages_.render(res, "admin-account-detail", page);
}

// Answers with a redirect to the account page, so that reloading the browser afterwards does not
// send the form again. The signed-in operator is passed along with the account id and the new
// state.
void AdminRoutes::setVerified(Request& req, Response& res) const {
  auto form = parseForm(req);
  if (!form) return writeError(res, 400, "ungültiges Formular");
  // Only the exact text "true" verifies; anything else, or nothing, revokes.
  bool verified = form->value("verified") == "true";
  auto account = app::setAccountVerified(req.context, *store_, currentUser(req),
                                         req.pathValue("id"), verified);
  if (!account) return writeFailure(res, account.error());
  redirect(res, "/admin/accounts/" + account->ID);  // as stored, however it was typed
}

void AdminRoutes::auditLog(Request& req, Response& res) const {
  auto form = parseForm(req);
  if (!form) return writeError(res, 400, "ungültige Adresse");
  // One more than a page tells whether another follows.
  store::AuditPageRequest request{.Limit = kAuditLogPageEntries + 1};
  const std::string before(form->value("vor"));
  // The cursor names the last entry already seen, by time and by id, since the time alone would
  // not tell apart entries that share it. Without a usable cursor both bounds stay unset and the
  // request starts at the first page.
  if (auto cursor = parsePageCursor(before)) {
    request.BeforeCreatedAt = cursor->createdAt;
    request.BeforeID = cursor->id;
  }
  auto entries = app::auditLog(req.context, *store_, request);
  if (!entries) return writeFailure(res, entries.error());
  // With 201 entries fetched another page follows; with exactly 200 this is the last one.
  const bool more = entries->size() > static_cast<std::size_t>(kAuditLogPageEntries);
  // The extra entry served only as a sign and must go before the views are built and before back()
  // is read below. Otherwise the next page would start after it and it would never be shown.
  if (more) entries->resize(static_cast<std::size_t>(kAuditLogPageEntries));
  std::vector<adminAuditEntryView> views;
  views.reserve(entries->size());
  for (const store::AuditEntry& e : *entries) {
    // An entry without an actor's address is still listed, with "unbekannt" in its place.
    views.push_back({.CreatedAt = localSecond(e.CreatedAt),
                     .Actor = e.ActorEmail.empty() ? "unbekannt" : e.ActorEmail,
                     .Action = actionLabel(e.Action),
                     .TargetType = e.TargetType,
                     .TargetID = e.TargetID,
                     .Details = e.Details});
  }
  data page;
  page.set("Title", "Audit-Log");
  page.set("Nav", navFor(currentUser(req)));
  // True whenever a cursor was accepted, that is, on any page reached by way of an older-entries
  // link.
  page.set("LaterPage", request.BeforeCreatedAt.has_value());
  page.set("More", more);
  if (more) {
    // Safe to read, because more implies a full page of 200 entries.
    const store::AuditEntry& last = entries->back();
    // The time goes in as its raw tick count, because the displayed text stops at the second and
    // would lose the exact position. A count of 1700 and the id ab give "vor=1700_ab", the form
    // parsePageCursor has to be able to read.
    page.set("OlderURL", "/admin/audit-log?vor=" +
                             std::to_string(last.CreatedAt.time_since_epoch().count()) + "_" +
                             last.ID);
  }
  page.set("HasEntries", !views.empty());
  page.set("Entries", listOf(views));
  pages_.render(res, "admin-audit-log", page);
}

}  // namespace postwach::web
