// The operators' administration area (accounts, law-firm verification,
// audit log) and the public law-firm directory.
#include <algorithm>
#include <kainjow/mustache.hpp>

#include "web/server.h"
#include "web/views.h"

namespace postwach::web {
namespace {

using kainjow::mustache::data;

constexpr std::string_view kPageError = "Seite konnte nicht gerendert werden";
constexpr std::string_view kAccountNotFound = "Account nicht gefunden";
// Entries on the dashboard tile and on the audit-log page.
constexpr std::int64_t kDashboardAuditEntries = 5;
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

// The audit entry of a verification change, chosen by the flag the update
// returned.
struct verificationAudit {
  std::string_view action;
  std::string_view details;
};

verificationAudit auditFor(bool verified) {
  if (verified) return {"account.verified", "Kanzlei-Verzeichnis: Freigabe erteilt"};
  return {"account.unverified", "Kanzlei-Verzeichnis: Freigabe entzogen"};
}

}  // namespace

void Server::handlePublicKanzleiList(Request& req, Response& res) const {
  auto accounts = store_->ListVerifiedKanzleien(req.context);
  if (!accounts) {
    return writeError(res, 500,
                      "Verzeichnis konnte nicht geladen werden: " + accounts.error().message());
  }
  // Names only: the directory shows nothing else of an account.
  std::vector<kanzleiListItem> items;
  items.reserve(accounts->size());
  for (const store::Account& a : *accounts) items.push_back({.Name = a.Name});
  data page;
  page.set("Title", "Kanzlei-Verzeichnis");
  page.set("HasKanzleien", !items.empty());
  page.set("Kanzleien", listOf(items));
  render(res, "kanzleien", page, kPageError);
}

void Server::handleAdminDashboard(Request& req, Response& res) const {
  auto accounts = store_->ListAccounts(req.context);
  if (!accounts) {
    return writeError(res, 500,
                      "Accounts konnten nicht geladen werden: " + accounts.error().message());
  }
  // Every unverified account counts, whatever its users' roles.
  auto unverified = std::ranges::count(*accounts, false, &store::Account::Verified);
  auto recent = store_->ListAuditLog(req.context, kDashboardAuditEntries);
  if (!recent) {
    return writeError(res, 500,
                      "Audit-Log konnte nicht geladen werden: " + recent.error().message());
  }
  data page;
  page.set("Title", "Admin");
  page.set("Nav", navFor(currentUser(req)));
  page.set("AccountCount", std::to_string(accounts->size()));
  page.set("UnverifiedCount", std::to_string(unverified));
  page.set("RecentAuditCount", std::to_string(recent->size()));
  render(res, "admin-dashboard", page, kPageError);
}

void Server::handleAdminAccountList(Request& req, Response& res) const {
  auto accounts = store_->ListAccounts(req.context);
  if (!accounts) {
    return writeError(res, 500,
                      "Accounts konnten nicht geladen werden: " + accounts.error().message());
  }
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
  render(res, "admin-accounts", page, kPageError);
}

void Server::handleAdminAccountDetail(Request& req, Response& res) const {
  // A missing account and an id that is no UUID read the same.
  auto account = store_->GetAccount(req.context, req.pathValue("id"));
  if (!account) return writeError(res, 404, kAccountNotFound);
  auto users = store_->ListUsersForAccount(req.context, account->ID);
  if (!users) {
    return writeError(res, 500, "Nutzer konnten nicht geladen werden: " + users.error().message());
  }
  std::vector<adminUserView> views;
  views.reserve(users->size());
  for (const store::User& u : *users) views.push_back({.Email = u.Email, .Role = u.Role});
  bool hasKanzlei =
      std::ranges::any_of(*users, [](const store::User& u) { return u.Role == "kanzlei"; });
  data page;
  page.set("Title", "Account");
  page.set("Nav", navFor(currentUser(req)));
  page.set("AccountID", account->ID);
  page.set("Name", account->Name);
  page.set("Verified", account->Verified);
  page.set("HasKanzlei", hasKanzlei);
  page.set("Users", listOf(views));
  page.set("CreatedAt", localMinute(account->CreatedAt));
  render(res, "admin-account-detail", page, kPageError);
}

void Server::handleAdminSetVerified(Request& req, Response& res) const {
  auto form = parseForm(req);
  if (!form) return writeError(res, 400, "ungültiges Formular");
  std::string_view id = req.pathValue("id");
  if (auto account = store_->GetAccount(req.context, id); !account) {
    return writeError(res, 404, kAccountNotFound);
  }
  // Only the exact text "true" verifies; anything else, or nothing, revokes.
  bool verified = form->value("verified") == "true";
  auto updated = store_->SetAccountVerified(req.context, id, verified);
  if (!updated) {
    return writeError(res, 500,
                      "Freigabe konnte nicht gesetzt werden: " + updated.error().message());
  }
  verificationAudit audit = auditFor(updated->Verified);
  auto entry = store_->CreateAuditEntry(req.context, currentUser(req).ID, audit.action, "account",
                                        id, audit.details);
  if (!entry) {
    return writeError(res, 500,
                      "Audit-Log konnte nicht geschrieben werden: " + entry.error().message());
  }
  redirect(res, "/admin/accounts/" + std::string(id));
}

void Server::handleAdminAuditLog(Request& req, Response& res) const {
  auto entries = store_->ListAuditLog(req.context, kAuditLogPageEntries);
  if (!entries) {
    return writeError(res, 500,
                      "Audit-Log konnte nicht geladen werden: " + entries.error().message());
  }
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
  render(res, "admin-audit-log", page, kPageError);
}

}  // namespace postwach::web
