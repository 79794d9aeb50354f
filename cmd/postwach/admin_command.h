#pragma once
// The operator commands of the binary: no page creates an admin, so the
// first operator comes from here.
//
//   postwach admin create EMAIL   a new operator account with an admin user;
//                                 the password is read from standard input
//   postwach admin grant EMAIL    makes an existing user an admin
#include <span>
#include <string>

namespace postwach::cmd {

// Runs the command that args (the arguments after the program's name) name,
// against the database at databaseURL, and returns the exit status: 0 done,
// 1 failed, 2 not a valid command line. Results go to standard output,
// failures to standard error.
int runAdminCommand(std::span<char* const> args, const std::string& databaseURL);

}  // namespace postwach::cmd
