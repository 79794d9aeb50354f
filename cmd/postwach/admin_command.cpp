#include "admin_command.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string_view>

#include "core/log.h"
#include "core/quote.h"
#include "store/store.h"
#include "app/accounts.h"

namespace postwach::cmd {
namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Far above what bcrypt takes (72 bytes), so that an overlong password gets
// the password rules' own refusal; beyond it the line is not read.
constexpr std::size_t kMaxPasswordLine = 1024;

constexpr std::string_view kUsageText =
    "Aufruf:\n"
    "  postwach admin create EMAIL   legt einen Operator-Account mit einem Admin-Nutzer an;\n"
    "                                das Passwort wird von der Standardeingabe gelesen\n"
    "  postwach admin grant EMAIL    macht einen bestehenden Nutzer zum Admin\n"
    "DATABASE_URL nennt die Datenbank, wie beim Start des Dienstes.\n";

int fail(std::string_view command, std::string_view message) {
  core::logLine("postwach admin " + std::string(command) + ": " + std::string(message));
  return kFailed;
}

// Turns terminal echo off for as long as it lives, when standard input is
// a terminal.
class HiddenInput {
 public:
  HiddenInput() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~HiddenInput() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// One line of standard input without its line end ("\n" or "\r\n"); on a
// terminal after a prompt and without echo. False when the line is longer
// than kMaxPasswordLine.
bool readSecretLine(std::string_view prompt, std::string& line) {
  bool terminal = isatty(STDIN_FILENO);
  if (terminal) std::cerr << prompt << std::flush;
  line.clear();
  bool fits = true;
  {
    HiddenInput hidden;
    char c;
    while (std::cin.get(c) && c != '\n') {
      if (line.size() == kMaxPasswordLine) {
        fits = false;
        break;
      }
      line.push_back(c);
    }
  }
  if (terminal) std::cerr << '\n';
  if (line.ends_with('\r')) line.pop_back();
  return fits;
}

// The password for a new operator, as a bcrypt hash, or a message saying
// why it is refused. On a terminal it is asked for twice.
core::Result<std::string> readNewPassword(std::string_view email) {
  std::string password;
  if (!readSecretLine("Passwort: ", password)) {
    return core::fail("Passwort länger als " + std::to_string(kMaxPasswordLine) + " Bytes");
  }
  if (isatty(STDIN_FILENO)) {
    std::string repeated;
    if (!readSecretLine("Passwort wiederholen: ", repeated) || repeated != password) {
      return core::fail("die beiden Eingaben stimmen nicht überein");
    }
  }
  auto hash = app::checkNewLogin(email, password);
  if (hash) return hash;
  if (core::isError(hash.error(), app::ErrLoginFieldMissing)) {
    return core::fail("kein Passwort auf der Standardeingabe");
  }
  if (core::isError(hash.error(), app::ErrLoginNotStorable)) {
    return core::fail("E-Mail-Adresse und Passwort müssen UTF-8-Text ohne NUL-Byte sein");
  }
  return hash;
}

// Brings the schema up to date and opens the store.
core::Result<std::unique_ptr<store::Store>> openStore(const std::string& databaseURL) {
  if (databaseURL.empty()) return core::fail("DATABASE_URL is required");
  if (auto migrated = store::Migrate(databaseURL); !migrated) {
    return core::wrapped("migrate: ", std::move(migrated.error()));
  }
  auto opened = store::Open(core::Context::background(), databaseURL);
  if (!opened) return core::wrapped("open store: ", std::move(opened.error()));
  return std::move(*opened);
}

int create(store::Store& db, const std::string& email) {
  const auto ctx = core::Context::background();
  auto existing = db.GetUserByEmail(ctx, email);
  if (existing) {
    return fail("create", "E-Mail-Adresse " + core::quote(email) +
                              " ist schon vergeben (postwach admin grant macht einen "
                              "bestehenden Nutzer zum Admin)");
  }
  if (!core::isError(existing.error(), store::ErrNotFound)) {
    return fail("create", existing.error().message());
  }
  auto hash = readNewPassword(email);
  if (!hash) return fail("create", hash.error().message());
  auto user = app::createOperator(ctx, db, email, *hash);
  if (!user) return fail("create", user.error().message());
  std::cout << "Admin " << core::quote(email) << " angelegt (Nutzer " << user->ID
            << ", Operator-Account " << core::quote(app::kOperatorAccountName) << " " << user->AccountID
            << ")\n";
  return kDone;
}

int grant(store::Store& db, const std::string& email) {
  auto grant = app::grantAdmin(core::Context::background(), db, email);
  if (!grant) {
    if (core::isError(grant.error(), store::ErrNotFound)) {
      return fail("grant", "kein Nutzer mit der E-Mail-Adresse " + core::quote(email));
    }
    return fail("grant", grant.error().message());
  }
  if (grant->previousRole == core::Role::Admin) {
    std::cout << core::quote(email) << " ist bereits Admin\n";
    return kDone;
  }
  std::cout << core::quote(email) << " ist jetzt Admin (vorher "
            << core::quote(core::toText(grant->previousRole)) << ", Nutzer " << grant->user.ID
            << ")\n";
  return kDone;
}

}  // namespace

int runAdminCommand(std::span<char* const> args, const std::string& databaseURL) {
  // Exactly "admin", a subcommand and one non-empty e-mail address: a
  // password never comes from the command line.
  if (args.size() != 3 || std::string_view(args[0]) != "admin" || *args[2] == '\0') {
    std::cerr << kUsageText;
    return kUsage;
  }
  std::string_view command = args[1];
  std::string email = args[2];
  if (command != "create" && command != "grant") {
    std::cerr << kUsageText;
    return kUsage;
  }
  auto db = openStore(databaseURL);
  if (!db) return fail(command, db.error().message());
  return command == "create" ? create(**db, email) : grant(**db, email);
}

}  // namespace postwach::cmd
