/*
 * Starts the server binary as a child process with a chosen environment and judges the start by
 * its exit code and its stderr log. The order of the log lines stands for the order of the steps:
 * migrating, loading the rules, reading settings, the starting line, then listening. In several
 * tests the unusable PORT "kein-port" ends an otherwise good start with exit code 1, so that a
 * complete log can be read after waitExit. Databases and work directories are declared before the
 * child that uses them, so they outlive the child object.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <regex>
#include <vector>

#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/testdb.h"

namespace postwach {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::environmentWith;
namespace fs = std::filesystem;

// Ends in a space on purpose: tests append the address to get a full line such as "Postwach server
// starting on :8080", or search for the prefix alone to show how far a start got.
constexpr const char* kStartingLine = "Postwach server starting on ";
// Compared as a whole, so a changed word in the server's message must be changed here too. The
// adjacent literals join without a break into one log line.
const std::string kConnectorLine =
    "keine Plattform-Verbindungen konfiguriert (INSTAGRAM_CLIENT_ID/TIKTOK_CLIENT_KEY/"
    "PUBLIC_BASE_URL fehlen) — /verbindungen zeigt nur manuelle Beweissicherung an";

// Every line: "2026/08/28 14:05:09 message".
void expectLogFormat(const std::string& log) {
  // Static, so the pattern is compiled once. It checks the shape and not the values: a month of 99
  // would pass, while an empty message fails because at least one character must follow the
  // timestamp.
  static const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]+)");
  std::size_t start = 0;
  // An empty log never enters the loop and passes, which is why the tests also look for particular
  // lines.
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // Must be an ASSERT: npos + 1 wraps to 0, and the loop would begin again at the start of the
    // log without end. It returns from this helper only; the calling test goes on.
    ASSERT_NE(end, std::string::npos) << "unterminated line";
    EXPECT_TRUE(std::regex_match(log.substr(start, end - start), line)) << log.substr(start, end - start);
    start = end + 1;
  }
}

// A working directory with a rule directory "rules" holding one rule.
class WorkDir {
 public:
  // The directory is called "rules" because that is the name the server logs when RULES_DIR is
  // empty or not given. A child finds it only if path() is passed as its working directory.
  WorkDir() {
    path_ = testing::makeTempDir("postwach-start");
    fs::create_directories(path_ / "rules");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so a child started afterwards reads it whole. This single file is the "1" in the
    // expected "1 Regeln aus rules geladen".
    std::ofstream(path_ / "rules" / "a.yaml") << "id: a\nversion: 1\nland: DE\nschwere: niedrig\n";
  }
  // Removes the whole tree, including whatever a child has written below its working directory.
  ~WorkDir() { fs::remove_all(path_); }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

// The marker "<unset>" and an empty value must end the start in the same way. No database is
// created, because the start has to end before it would need one.
TEST(Startup, DatabaseURLIsRequired) {
  for (const char* value : {"<unset>", ""}) {
    ChildProcess child(POSTWACH_BINARY, environmentWith({{"DATABASE_URL", value}}));
    EXPECT_EQ(child.waitExit(10s), 1);
    // regex_match covers the entire text, so this one line must be all that was written: a second
    // line or a missing final newline fails the test.
    EXPECT_TRUE(std::regex_match(child.stderrText(),
                                 std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} DATABASE_URL is required\n)")))
        << child.stderrText();
  }
}

TEST(Startup, UnreachableDatabaseStopsBeforeAnythingElse) {
  // Port 1 on the loopback address is not expected to have a listener, so the connection is
  // refused at once and no name has to be looked up.
  ChildProcess child(POSTWACH_BINARY,
                     environmentWith({{"DATABASE_URL", "host=127.0.0.1 port=1 dbname=x user=x"}}));
  EXPECT_EQ(child.waitExit(20s), 1);
  EXPECT_NE(child.stderrText().find(" migrate: store: migration driver: "), std::string::npos)
      << child.stderrText();
  // "Regeln" is part of the line that reports the loaded rules; its absence shows that the start
  // ended before that step.
  EXPECT_EQ(child.stderrText().find("Regeln"), std::string::npos);
  // libpq's message spans lines ("...refused\n\tIs the server running..."):
  // the log keeps it on one.
  expectLogFormat(child.stderrText());
  // Together with the format check this allows exactly one line: the format alone would also
  // accept several well-formed ones.
  EXPECT_EQ(std::ranges::count(child.stderrText(), '\n'), 1) << child.stderrText();
}

TEST(Startup, FaultyRuleDirectoryStopsAfterMigrating) {
  testing::TestDatabase db("startup_rules");
  // An absolute path that does not exist makes the outcome independent of the child's working
  // directory, so no WorkDir is needed.
  ChildProcess child(POSTWACH_BINARY, environmentWith({{"DATABASE_URL", db.conninfo()},
                                                       {"RULES_DIR", "/nonexistent/regeln"}}));
  EXPECT_EQ(child.waitExit(20s), 1);
  EXPECT_NE(child.stderrText().find(" load rules from /nonexistent/regeln: rules: read dir: "),
            std::string::npos)
      << child.stderrText();
  expectLogFormat(child.stderrText());
  // The failed start leaves a migrated database behind. The version is compared as text, and a
  // migration that raises it means raising this number as well.
  EXPECT_EQ(testing::queryValue(db.conninfo(), "SELECT version FROM schema_migrations"), "29");
}

// Which values are malformed is config_test's table; here one shows that
// such a value ends the start, after migrating and loading the rules.
TEST(Startup, MalformedDurationStopsTheStart) {
  testing::TestDatabase db("startup_tsa_timeout");
  WorkDir dir;
  // RULES_DIR is not given here, so the rule in the work directory is loaded first and the faulty
  // duration is the only thing left to stop the start.
  ChildProcess child(POSTWACH_BINARY,
                     environmentWith({{"DATABASE_URL", db.conninfo()}, {"TSA_TIMEOUT", "30d"}}),
                     dir.path());
  EXPECT_EQ(child.waitExit(20s), 1);
  const std::string& log = child.stderrText();
  // The text stops just before the hash, whose value is not checked. The position found is where
  // the next search begins, so the error has to come after the rules line.
  std::size_t rules = log.find(" 1 Regeln aus rules geladen (SHA-256 ");
  ASSERT_NE(rules, std::string::npos) << log;
  EXPECT_NE(log.find(" TSA_TIMEOUT: keine gültige Dauer: \"30d\"\n", rules), std::string::npos)
      << log;
  // A faulty setting must end the start before the address is announced.
  EXPECT_EQ(log.find(kStartingLine), std::string::npos) << log;
  expectLogFormat(log);
}

TEST(Startup, EmptyVariablesTakeTheirDefaults) {
  testing::TestDatabase db("startup_defaults");
  WorkDir dir;
  // PORT empty means 8080, which another process may hold; the starting line
  // is written before binding either way.
  ChildProcess child(POSTWACH_BINARY,
                     environmentWith({{"DATABASE_URL", db.conninfo()}, {"RULES_DIR", ""},
                                      {"PORT", ""}, {"DOSSIER_DIR", ""}, {"ASSET_DIR", ""},
                                      {"PUBLIC_BASE_URL", ""}}),
                     dir.path());
  // The newline belongs to the searched text: without it ":8080" would also match a longer port
  // such as ":80801".
  ASSERT_TRUE(child.waitForStderr(std::string(kStartingLine) + ":8080\n", 20s)) << child.stderrText();
  // The child may be serving or may already have failed to bind, so it is ended either way and its
  // exit code is not checked. Waiting for the exit makes the log final before it is read.
  child.kill();
  child.waitExit(5s);
  const std::string& log = child.stderrText();
  EXPECT_NE(log.find(" 1 Regeln aus rules geladen (SHA-256 "), std::string::npos) << log;
  EXPECT_NE(log.find(" " + kConnectorLine + "\n"), std::string::npos) << log;
  // A text that is not found yields npos, the largest value, so these comparisons would accept a
  // missing right-hand side. The checks above have already shown that the three texts are there.
  EXPECT_LT(log.find("Regeln aus"), log.find(kConnectorLine));
  EXPECT_LT(log.find(kConnectorLine), log.find(kStartingLine));
  expectLogFormat(log);
}

// Shows what other tests here build on: with PORT "kein-port" the start runs up to the starting
// line, fails at listening and exits with 1.
TEST(Startup, InvalidPortFailsAfterTheStartingLine) {
  testing::TestDatabase db("startup_port");
  WorkDir dir;
  ChildProcess child(POSTWACH_BINARY,
                     environmentWith({{"DATABASE_URL", db.conninfo()}, {"PORT", "kein-port"}}),
                     dir.path());
  EXPECT_EQ(child.waitExit(20s), 1);
  const std::string& log = child.stderrText();
  std::size_t starting = log.find(std::string(kStartingLine) + ":kein-port\n");
  ASSERT_NE(starting, std::string::npos) << log;
  EXPECT_NE(log.find("listen tcp :kein-port", starting), std::string::npos) << log;
}

TEST(Startup, OccupiedPortFailsAfterTheStartingLine) {
  testing::TestDatabase db("startup_bind");
  WorkDir dir;
  // The address is zeroed, so its port is 0 and the system picks a free one at bind. No fixed port
  // number is needed that could collide with other processes.
  int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  // Overwrites addr with the bound address, which now holds the chosen port. The length is both
  // input and output and must hold the buffer size before the call.
  socklen_t len = sizeof addr;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port is stored in network byte order. 8080 is 0x1F90; read without ntohs on a
  // little-endian machine it would come out as 0x901F, which is 36895.
  std::string port = std::to_string(ntohs(addr.sin6_port));

  ChildProcess child(POSTWACH_BINARY,
                     environmentWith({{"DATABASE_URL", db.conninfo()}, {"PORT", port}}), dir.path());
  // The blocker is closed only after this wait. Closed earlier, the port would be free, and the
  // child could start serving instead of failing.
  EXPECT_EQ(child.waitExit(20s), 1);
  ::close(blocker);
  const std::string& log = child.stderrText();
  std::size_t starting = log.find(std::string(kStartingLine) + ":" + port + "\n");
  ASSERT_NE(starting, std::string::npos) << log;
  EXPECT_NE(log.find("address already in use", starting), std::string::npos) << log;
}

TEST(Startup, TokenEncryptionKey) {
  testing::TestDatabase db("startup_key");
  WorkDir dir;
  // Breaks the rule twice: it has 56 characters where 64 are needed, and the last two are no
  // hexadecimal digits. The test does not tell which of the two the server noticed.
  const std::string secretKey = "00112233445566778899aabbccddeeff0011223344556677889900xx";
  ChildProcess bad(POSTWACH_BINARY,
                   environmentWith({{"DATABASE_URL", db.conninfo()},
                                    {"TOKEN_ENCRYPTION_KEY", secretKey}}),
                   dir.path());
  EXPECT_EQ(bad.waitExit(20s), 1);
  EXPECT_NE(bad.stderrText().find(
                " TOKEN_ENCRYPTION_KEY muss aus 64 Hexadezimalziffern bestehen (256 Bit)\n"),
            std::string::npos)
      << bad.stderrText();
  // The log must not repeat the refused value, unlike TSA_TIMEOUT, whose message quotes it,
  // because this one is a secret.
  EXPECT_EQ(bad.stderrText().find(secretKey), std::string::npos);

  // Platform credentials without a key: one line says why nothing connects.
  ChildProcess keyless(POSTWACH_BINARY,
                       environmentWith({{"DATABASE_URL", db.conninfo()},
                                        {"TOKEN_ENCRYPTION_KEY", "<unset>"},
                                        {"PUBLIC_BASE_URL", "https://postwach.example"},
                                        {"TIKTOK_CLIENT_KEY", "k"},
                                        {"TIKTOK_CLIENT_SECRET", "s"},
                                        {"PORT", "kein-port"}}),
                       dir.path());
  // The exit code comes from "kein-port": a missing key is only reported and does not end the
  // start, whereas a malformed one does.
  EXPECT_EQ(keyless.waitExit(20s), 1);
  EXPECT_NE(keyless.stderrText().find(" TOKEN_ENCRYPTION_KEY fehlt — "), std::string::npos)
      << keyless.stderrText();
}

// A seal whose files cannot be read stops the start, naming the setting;
// without a seal one line says that dossiers are not sealed.
TEST(Startup, Seal) {
  testing::TestDatabase db("startup_seal");
  WorkDir dir;
  // Lies inside the fresh work directory, so it is certain not to exist. The certificate is
  // missing as well, but the expected message names the key file.
  const std::string missing = dir.path() + "/fehlt-key.pem";
  ChildProcess bad(POSTWACH_BINARY,
                   environmentWith({{"DATABASE_URL", db.conninfo()},
                                    {"SEAL_KEY_FILE", missing},
                                    {"SEAL_CERT_FILE", dir.path() + "/fehlt-cert.pem"}}),
                   dir.path());
  EXPECT_EQ(bad.waitExit(20s), 1);
  EXPECT_NE(bad.stderrText().find(" SEAL_KEY_FILE: Datei " + missing +
                                  " nicht lesbar: No such file or directory\n"),
            std::string::npos)
      << bad.stderrText();
  EXPECT_EQ(bad.stderrText().find(kStartingLine), std::string::npos) << bad.stderrText();

  ChildProcess unsealed(POSTWACH_BINARY,
                        environmentWith({{"DATABASE_URL", db.conninfo()}, {"PORT", "kein-port"}}),
                        dir.path());
  EXPECT_EQ(unsealed.waitExit(20s), 1);
  const std::string& log = unsealed.stderrText();
  const std::string line =
      " SEAL_KEY_FILE/SEAL_CERT_FILE nicht gesetzt — Dossiers werden nicht versiegelt\n";
  const std::size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  // The expected line contains "versiegelt" itself, so the search begins behind its end; a hit
  // there would be a second message about sealing.
  EXPECT_EQ(log.find("versiegelt", at + line.size()), std::string::npos) << "one line only";
  EXPECT_LT(at, log.find(kStartingLine));
  expectLogFormat(log);
}

// Each platform for which anything is set says whether it is configured and,
// if not, what is missing; the general line only where it is true.
TEST(Startup, PlatformLines) {
  testing::TestDatabase db("startup_platforms");
  WorkDir dir;
  // 64 hexadecimal digits, so the key is accepted. It is also a text distinct enough to be
  // searched for in the log below.
  const std::string key(64, 'a');
  const std::string keyLine = "TOKEN_ENCRYPTION_KEY fehlt — OAuth-Tokens könnten nicht";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> lines;  // in this order
    std::vector<std::string> absent;
  };
  // The complete configuration. Each case is described by what it changes from here, so a case
  // only names what matters to it.
  const std::map<std::string, std::string> all = {
      {"TOKEN_ENCRYPTION_KEY", key},    {"PUBLIC_BASE_URL", "https://p.example"},
      {"INSTAGRAM_CLIENT_ID", "ig-id"}, {"INSTAGRAM_CLIENT_SECRET", "ig-geheim"},
      {"TIKTOK_CLIENT_KEY", "tt-key"},  {"TIKTOK_CLIENT_SECRET", "tt-geheim"}};
  // Assigning through env[k] replaces an entry that is already there; insert would keep the old
  // value. The work is done on a copy, and `all` stays complete for the next case.
  auto with = [&](std::map<std::string, std::string> changes) {
    std::map<std::string, std::string> env = all;
    for (auto& [k, v] : changes) env[k] = v;
    return env;
  };
  const std::string igOK =
      "Plattform instagram konfiguriert, Rücksprungadresse "
      "https://p.example/oauth/instagram/callback";
  const std::string ttOK =
      "Plattform tiktok konfiguriert, Rücksprungadresse "
      "https://p.example/oauth/tiktok/callback";
  // The wording follows the number of missing settings: one name takes "fehlt", two take "fehlen".
  // The general line is expected where no platform can be used, but not where the missing key has
  // its own line. In the first case the key alone brings up no "Plattform " line; the general line
  // does not collide with that text, since it has "Plattform-" with a hyphen. A closing slash in
  // the base address is kept, which gives the double slash in the last case.
  const Case cases[] = {
      {"nothing set",
       with({{"PUBLIC_BASE_URL", ""},
             {"INSTAGRAM_CLIENT_ID", ""},
             {"INSTAGRAM_CLIENT_SECRET", ""},
             {"TIKTOK_CLIENT_KEY", ""},
             {"TIKTOK_CLIENT_SECRET", ""}}),
       {kConnectorLine},
       {"Plattform "}},
      {"both", all, {igOK, ttOK}, {kConnectorLine, "nicht konfiguriert"}},
      {"instagram only",
       with({{"TIKTOK_CLIENT_KEY", ""}, {"TIKTOK_CLIENT_SECRET", "<unset>"}}),
       {igOK,
        "Plattform tiktok nicht konfiguriert: TIKTOK_CLIENT_KEY, TIKTOK_CLIENT_SECRET fehlen"},
       {kConnectorLine}},
      {"no public address",
       with({{"PUBLIC_BASE_URL", ""}}),
       {"Plattform instagram nicht konfiguriert: PUBLIC_BASE_URL fehlt",
        "Plattform tiktok nicht konfiguriert: PUBLIC_BASE_URL fehlt", kConnectorLine},
       {"Plattform instagram konfiguriert"}},
      {"secret missing",
       with({{"INSTAGRAM_CLIENT_SECRET", ""}, {"TIKTOK_CLIENT_KEY", ""}}),
       {"Plattform instagram nicht konfiguriert: INSTAGRAM_CLIENT_SECRET fehlt",
        "Plattform tiktok nicht konfiguriert: TIKTOK_CLIENT_KEY fehlt", kConnectorLine},
       {}},
      {"no key",
       with({{"TOKEN_ENCRYPTION_KEY", "<unset>"}, {"INSTAGRAM_CLIENT_ID", ""}}),
       {"Plattform instagram nicht konfiguriert: INSTAGRAM_CLIENT_ID, TOKEN_ENCRYPTION_KEY fehlen",
        "Plattform tiktok nicht konfiguriert: TOKEN_ENCRYPTION_KEY fehlt", keyLine},
       {kConnectorLine}},
      {"public address with a closing slash",
       with({{"PUBLIC_BASE_URL", "https://p.example/"}}),
       {"Plattform instagram konfiguriert, Rücksprungadresse "
        "https://p.example//oauth/instagram/callback"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = c.env;
    env["DATABASE_URL"] = db.conninfo();
    env["PORT"] = "kein-port";
    ChildProcess child(POSTWACH_BINARY, environmentWith(env), dir.path());
    EXPECT_EQ(child.waitExit(20s), 1);
    const std::string& log = child.stderrText();
    // Each search begins where the previous line was found, which enforces the order. A line that
    // is missing leaves the position unchanged, so the remaining lines are still checked and
    // reported.
    std::size_t last = 0;
    for (const std::string& line : c.lines) {
      std::size_t at = log.find(" " + line, last);
      EXPECT_NE(at, std::string::npos) << line << "\n" << log;
      if (at != std::string::npos) last = at;
    }
    EXPECT_LT(last, log.find(kStartingLine));
    for (const std::string& text : c.absent) EXPECT_EQ(log.find(text), std::string::npos) << text;
    // Client secrets and the encryption key must not appear in the log of any case, whether the
    // platform is configured or not.
    for (const char* secret : {"ig-geheim", "tt-geheim"})
      EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(log.find(key), std::string::npos);
    expectLogFormat(log);
  }
}

TEST(Startup, ServesHealthWithoutTouchingTheDatabaseAgain) {
  testing::TestDatabase db("startup_serve");
  WorkDir dir;
  int port = testing::freePort();
  ChildProcess child(POSTWACH_BINARY,
                     environmentWith({{"DATABASE_URL", db.conninfo()}, {"PORT", std::to_string(port)}}),
                     dir.path());
  // The starting line is written before the port is bound, so seeing it is not enough; the port is
  // waited for separately before the first request.
  ASSERT_TRUE(child.waitForStderr(kStartingLine, 20s)) << child.stderrText();
  ASSERT_TRUE(testing::waitForPort(port, 10s));
  auto health = testing::httpRequest(port, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true})");
  // The database going away does not touch /health.
  testing::query(testing::adminConninfo(),
                 "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                     db.name() + "'");
  // The statement above ended the sessions connected to this test's database, picked by its name.
  // A health answer that depended on one of them would fail now; the static file below must not
  // need the database either.
  EXPECT_EQ(testing::httpRequest(port, "GET", "/health").status, 200);
  auto css = testing::httpRequest(port, "GET", "/static/app.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
}

}  // namespace
}  // namespace postwach
