#include "app/admin.h"

#include <algorithm>

#include "store/store.h"

namespace postwach::app {
namespace {

// Entries counted on the dashboard's tile.
constexpr std::int64_t kDashboardAuditEntries = 5;

core::Error loadFailed(std::string_view what, core::Error cause) {
  return core::failedStep(std::string(what) + " konnte nicht geladen werden", std::move(cause));
}

}  // namespace

core::Result<std::vector<store::Account>> lawFirmDirectory(const core::Context& ctx,
                                                           store::Operations& store) {
  auto accounts = store.ListVerifiedKanzleien(ctx);
  if (!accounts) return std::unexpected(loadFailed("Verzeichnis", std::move(accounts.error())));
  return accounts;
}

core::Result<Dashboard> dashboard(const core::Context& ctx, store::Operations& store) {
  auto accounts = store.ListAccounts(ctx);
  if (!accounts) return std::unexpected(loadFailed("Accounts", std::move(accounts.error())));
  auto recent = store.ListAuditLog(ctx, kDashboardAuditEntries);
  if (!recent) return std::unexpected(loadFailed("Audit-Log", std::move(recent.error())));
  // Only law firms wait for verification: the directory lists nothing else.
  auto waiting = store.ListAccountOverview(ctx, kUnverifiedLawFirms);
  if (!waiting) return std::unexpected(loadFailed("Accounts", std::move(waiting.error())));
  return Dashboard{.accounts = static_cast<std::int64_t>(accounts->size()),
                   .unverified = static_cast<std::int64_t>(waiting->size()),
                   .recentAuditEntries = static_cast<std::int64_t>(recent->size())};
}

core::Result<std::vector<store::AccountOverview>> allAccounts(const core::Context& ctx,
                                                              store::Operations& store,
                                                              const store::AccountFilter& filter) {
  auto accounts = store.ListAccountOverview(ctx, filter);
  if (!accounts) return std::unexpected(loadFailed("Accounts", std::move(accounts.error())));
  return accounts;
}

core::Result<AccountDetail> accountDetail(const core::Context& ctx, store::Operations& store,
                                          std::string_view accountID) {
  auto account = store.GetAccount(ctx, accountID);
  if (!account) {
    if (account.error().kind() == core::ErrorKind::NotFound) {
      return std::unexpected(core::Error::explain("Account nicht gefunden", std::move(account.error())));
    }
    return std::unexpected(loadFailed("Account", std::move(account.error())));
  }
  auto users = store.ListUsersForAccount(ctx, account->ID);
  if (!users) return std::unexpected(loadFailed("Nutzer", std::move(users.error())));
  return AccountDetail{.account = std::move(*account), .users = std::move(*users)};
}

core::Result<std::vector<store::AuditEntry>> auditLog(const core::Context& ctx,
                                                      store::Operations& store,
                                                      const store::AuditPageRequest& page) {
  auto entries = store.ListAuditPage(ctx, page);
  if (!entries) return std::unexpected(loadFailed("Audit-Log", std::move(entries.error())));
  return entries;
}

}  // namespace postwach::app
