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

struct Dashboard {
  std::int64_t accounts = 0;
  std::int64_t unverified = 0;
  std::int64_t recentAuditEntries = 0;
};
core::Result<Dashboard> dashboard(const core::Context& ctx, store::Operations& store);

core::Result<std::vector<store::Account>> allAccounts(const core::Context& ctx,
                                                      store::Operations& store);

struct AccountDetail {
  store::Account account;
  std::vector<store::User> users;
};
core::Result<AccountDetail> accountDetail(const core::Context& ctx, store::Operations& store,
                                          std::string_view accountID);

core::Result<std::vector<store::AuditEntry>> auditLog(const core::Context& ctx,
                                                      store::Operations& store,
                                                      std::int64_t limit);

}  // namespace postwach::app
