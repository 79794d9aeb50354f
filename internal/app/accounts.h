#pragma once
// User actions around accounts: registering, logging in, the operators'
// verification of law firms, and the operator command's new and promoted
// admins.
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "store/operations.h"

namespace postwach::store {
class Store;
}

namespace postwach::app {

// Refusals of checkNewLogin, recognised with core::isError. Their texts are
// the ones the registration form shows.
inline constexpr core::Sentinel ErrLoginFieldMissing{"Alle Felder sind Pflicht",
                                                     core::ErrorKind::Invalid};
inline constexpr core::Sentinel ErrLoginNotStorable{"ungültiges Formular",
                                                    core::ErrorKind::Invalid};

// Checks the e-mail address and password of a new login and returns the
// password's bcrypt hash. Both must be non-empty text the database can hold
// as it is (well-formed UTF-8 without NUL bytes); the password must meet
// auth::HashPassword's rules (8 to 72 bytes), whose error comes back as it is.
core::Result<std::string> checkNewLogin(std::string_view email, std::string_view password);

struct Registration {
  std::string_view accountName;
  std::string_view email;
  std::string_view password;
  std::string_view role;  // as entered; one of the self-service roles
};

// A new account with its first user, both or neither. The error's user
// text is the one the registration form shows.
core::Result<store::User> registerAccount(const core::Context& ctx, store::Operations& store,
                                          const Registration& registration);

// Makes, once, what a login for an unknown address is checked against, so
// that not even the first such login answers faster than for a known one.
void prepareLogIn();

// The user with this address and password. ErrorKind::Forbidden for a
// wrong address or password alike; other kinds are the database's.
core::Result<store::User> logIn(const core::Context& ctx, store::Operations& store,
                                std::string_view email, std::string_view password);

// Sets or revokes an account's law-firm verification and records who did
// it, in one statement. ErrorKind::NotFound for an unknown account.
core::Result<store::Account> setAccountVerified(const core::Context& ctx, store::Operations& store,
                                                const store::User& operatorUser,
                                                std::string_view accountID, bool verified);

// The operator command's actions. A new operator gets an account of its
// own, named so; an existing user is promoted.
inline constexpr std::string_view kOperatorAccountName = "Postwach-Betrieb";
core::Result<store::User> createOperator(const core::Context& ctx, store::Operations& store,
                                         std::string_view email, std::string_view passwordHash);
struct Grant {
  store::User user;
  core::Role previousRole{};  // Admin when nothing changed
};
core::Result<Grant> grantAdmin(const core::Context& ctx, store::Store& store,
                               std::string_view email);

}  // namespace postwach::app
