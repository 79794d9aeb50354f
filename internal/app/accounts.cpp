#include "app/accounts.h"

#include <algorithm>
#include <iterator>

#include "auth/auth.h"
#include "core/utf8.h"
#include "store/store.h"

namespace postwach::app {
namespace {

constexpr core::Role kSelfServiceRoles[] = {core::Role::Creator, core::Role::Agentur,
                                            core::Role::Marke, core::Role::Kanzlei};

// A hash no password of a stored user is checked against; made once, at
// start (prepareLogIn).
const std::string& unknownUserHash() {
  static const std::string hash = auth::HashPassword("kein Nutzer mit dieser Adresse").value_or("");
  return hash;
}

core::Error refused(std::string text) {
  return core::userError(std::move(text), core::ErrorKind::Invalid);
}

}  // namespace

void prepareLogIn() { (void)unknownUserHash(); }

core::Result<std::string> checkNewLogin(std::string_view email, std::string_view password) {
  if (email.empty() || password.empty()) return core::fail(ErrLoginFieldMissing);
  if (!core::storableText(email) || !core::storableText(password)) {
    return core::fail(ErrLoginNotStorable);
  }
  return auth::HashPassword(password);
}

core::Result<store::User> registerAccount(const core::Context& ctx, store::Operations& store,
                                          const Registration& r) {
  if (r.accountName.empty() || r.email.empty() || r.password.empty() || r.role.empty()) {
    return std::unexpected(refused("Alle Felder sind Pflicht"));
  }
  std::optional<core::Role> role = core::parseRole(r.role);
  if (!role || std::ranges::find(kSelfServiceRoles, *role) == std::end(kSelfServiceRoles) ||
      !core::storableText(r.accountName)) {
    return std::unexpected(refused("ungültiges Formular"));
  }
  auto hash = checkNewLogin(r.email, r.password);
  // The password rules' texts are written for the person registering.
  if (!hash) return std::unexpected(refused(hash.error().message()));
  auto user = store.CreateAccountWithUser(ctx, r.accountName, r.email, *hash, *role);
  if (!user) {
    // Account and user are one statement: a taken address leaves nothing.
    std::string text = user.error().kind() == core::ErrorKind::Conflict
                           ? "Nutzer konnte nicht angelegt werden — E-Mail evtl. schon vergeben"
                           : "Konto konnte nicht angelegt werden";
    return std::unexpected(core::Error::explain(std::move(text), std::move(user.error())));
  }
  return user;
}

core::Result<store::User> logIn(const core::Context& ctx, store::Operations& store,
                                std::string_view email, std::string_view password) {
  const std::string wrong = "E-Mail oder Passwort falsch";
  auto user = store.GetUserByEmail(ctx, email);
  if (!user) {
    if (core::isError(user.error(), store::ErrNotFound)) {
      // The same bcrypt work as for a known address, so that the answer's
      // time does not tell which addresses have an account.
      (void)auth::VerifyPassword(unknownUserHash(), password);
      return std::unexpected(core::userError(wrong, core::ErrorKind::Forbidden));
    }
    return std::unexpected(core::Error::explain(wrong, std::move(user.error())));
  }
  if (!auth::VerifyPassword(user->PasswordHash, password)) {
    return std::unexpected(core::userError(wrong, core::ErrorKind::Forbidden));
  }
  return user;
}

core::Result<store::Account> setAccountVerified(const core::Context& ctx, store::Operations& store,
                                                const store::User& operatorUser,
                                                std::string_view accountID, bool verified) {
  if (operatorUser.Role != core::Role::Admin) {
    return std::unexpected(core::Error::explain(
        "nicht erlaubt",
        core::Error("verification by a non-operator", core::ErrorKind::Forbidden)));
  }
  std::string_view action = verified ? "account.verified" : "account.unverified";
  std::string_view details =
      verified ? "Kanzlei-Verzeichnis: Freigabe erteilt" : "Kanzlei-Verzeichnis: Freigabe entzogen";
  auto account =
      store.SetAccountVerifiedAudited(ctx, accountID, verified, operatorUser.ID, action, details);
  if (!account) {
    if (core::isError(account.error(), store::ErrNotFound)) {
      return std::unexpected(
          core::Error::explain("Account nicht gefunden", std::move(account.error())));
    }
    return std::unexpected(
        core::failedStep("Freigabe konnte nicht gesetzt werden", std::move(account.error())));
  }
  return account;
}

core::Result<store::User> createOperator(const core::Context& ctx, store::Operations& store,
                                         std::string_view email, std::string_view passwordHash) {
  // The role, not the account, is what opens the administration area. All
  // operators share the first operator account; the first one makes it.
  auto operators = store.ListAccountOverview(ctx, {.Role = core::Role::Admin});
  if (!operators) return std::unexpected(std::move(operators.error()));
  for (auto it = operators->rbegin(); it != operators->rend(); ++it) {
    if (it->account.Name == kOperatorAccountName) {
      return store.CreateUser(ctx, it->account.ID, email, passwordHash, core::Role::Admin);
    }
  }
  return store.CreateAccountWithUser(ctx, kOperatorAccountName, email, passwordHash,
                                     core::Role::Admin);
}

core::Result<Grant> grantAdmin(const core::Context& ctx, store::Store& store,
                               std::string_view email) {
  auto user = store.GetUserByEmail(ctx, email);
  if (!user) return std::unexpected(std::move(user.error()));
  Grant grant{.user = std::move(*user), .previousRole = {}};
  grant.previousRole = grant.user.Role;
  if (grant.previousRole == core::Role::Admin) return grant;
  auto granted = store.SetUserRole(ctx, grant.user.ID, core::Role::Admin);
  if (!granted) return std::unexpected(std::move(granted.error()));
  grant.user = std::move(*granted);
  return grant;
}

}  // namespace postwach::app
