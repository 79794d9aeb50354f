#pragma once
// The rules a new login must meet, shared by the registration form and the
// operator command (`postwach admin create`), so that both refuse the same
// e-mail addresses and passwords.
#include <string>
#include <string_view>

#include "core/error.h"

namespace postwach::web {

// Refusals of checkNewLogin, recognised with core::isError. Their texts are
// the ones the registration form shows.
inline constexpr core::ErrorKind ErrLoginFieldMissing{"Alle Felder sind Pflicht"};
inline constexpr core::ErrorKind ErrLoginNotStorable{"ungültiges Formular"};

// Checks the e-mail address and password of a new login and returns the
// password's bcrypt hash. Both must be non-empty text the database can hold
// as it is (well-formed UTF-8 without NUL bytes); the password must meet
// auth::HashPassword's rules (8 to 72 bytes), whose error comes back as it is.
core::Result<std::string> checkNewLogin(std::string_view email, std::string_view password);

}  // namespace postwach::web
