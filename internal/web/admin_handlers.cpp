// The operators' administration area (accounts, law-firm verification,
// audit log) and the public law-firm directory.
#include <algorithm>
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

struct adminAccountListItem {
  std::string ID;
  std::string Name;
  bool Verified = false;
  std::string CreatedAt;
};

struct adminUserView {
  std::string Email;
  std::string Role;
};

struct adminAuditEntryView {
  std::string CreatedAt;
  std::string Action;
  std::string TargetType;
  std::string TargetID;
  std::string Details;
};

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
  d.set("Action", view.Action);
  d.set("TargetType", view.TargetType);
  d.set("TargetID", view.TargetID);
  d.set("HasDetails", !view.Details.empty());
  d.set("Details", view.Details);
  return d;
}

}  // namespace

AdminRoutes::AdminRoutes(std::shared_ptr<Store> store, const Pages& pages)
    : store_(std::move(store)), pages_(pages) {}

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
  page.set("AccountCount", std::to_string(figures->accounts));
  page.set("UnverifiedCount", std::to_string(figures->unverified));
  page.set("RecentAuditCount", std::to_string(figures->recentAuditEntries));
  pages_.render(res, "admin-dashboard", page);
}

void AdminRoutes::accounts(Request& req, Response& res) const {
  auto accounts = app::allAccounts(req.context, *store_);
  if (!accounts) return writeFailure(res, accounts.error());
  std::vector<adminAccountListItem> items;
  items.reserve(accounts->size());
  for (const store::Account& a : *accounts) {
    items.push_back({.ID = a.ID,
                     .Name = a.Name,
                     .Verified = a.Verified,
                     .CreatedAt = localMinute(a.CreatedAt)});
  }
  data page;
  page.set("Title", "Accounts");
  page.set("Nav", navFor(currentUser(req)));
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
  bool hasKanzlei = std::ranges::any_of(
      detail->users, [](const store::User& u) { return u.Role == core::Role::Kanzlei; });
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
  auto entries = app::auditLog(req.context, *store_, kAuditLogPageEntries);
  if (!entries) return writeFailure(res, entries.error());
  // The actor is not shown.
  std::vector<adminAuditEntryView> views;
  views.reserve(entries->size());
  for (const store::AuditEntry& e : *entries) {
    views.push_back({.CreatedAt = localSecond(e.CreatedAt),
                     .Action = e.Action,
                     .TargetType = e.TargetType,
                     .TargetID = e.TargetID,
                     .Details = e.Details});
  }
  data page;
  page.set("Title", "Audit-Log");
  page.set("Nav", navFor(currentUser(req)));
  page.set("HasEntries", !views.empty());
  page.set("Entries", listOf(views));
  pages_.render(res, "admin-audit-log", page);
}

}  // namespace postwach::web
