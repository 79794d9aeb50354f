#pragma once
// What operators read in the administration area, and the public law-firm
// directory. Changes (verification) are in accounts.h.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "store/operations.h"

namespace postwach::app {

// Verified accounts with a law-firm user, by name.
core::Result<std::vector<store::Account>> lawFirmDirectory(const core::Context& ctx,
                                                           store::Operations& store);

// The accounts the dashboard's tile counts and links to.
inline constexpr store::AccountFilter kUnverifiedLawFirms{.Role = core::Role::Kanzlei,
                                                          .Verified = false};

struct Dashboard {
  std::int64_t accounts = 0;
  std::int64_t unverified = 0;
  std::int64_t recentAuditEntries = 0;
};
core::Result<Dashboard> dashboard(const core::Context& ctx, store::Operations& store);

// The accounts with their users' roles, newest first.
core::Result<std::vector<store::AccountOverview>> allAccounts(const core::Context& ctx,
                                                              store::Operations& store,
                                                              const store::AccountFilter& filter);

struct AccountDetail {
  store::Account account;
  std::vector<store::User> users;
};
core::Result<AccountDetail> accountDetail(const core::Context& ctx, store::Operations& store,
                                          std::string_view accountID);

// A page of the audit log, newest first, with the actors' e-mails.
core::Result<std::vector<store::AuditEntry>> auditLog(const core::Context& ctx,
                                                      store::Operations& store,
                                                      const store::AuditPageRequest& page);

}  // namespace postwach::app
