// The settings read from a table of environments: one row per realistic
// case, the expectation beside the input.
#include "postwach/config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace postwach {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string, std::less<>>;

// Runs readConfig on a map in place of the process environment, so the cases cannot disturb each
// other and settings of the machine have no influence. The number of cores is passed in for the
// same reason; its default of 2 matters only to the thread and connection counts.
cmd::Config read(const Env& env, unsigned cores = 2) {
  return cmd::readConfig(
      [&](std::string_view name) -> std::optional<std::string> {
        // The name is a string_view. It can be looked up without building a string because Env
        // uses std::less<>, which compares the two types directly.
        auto found = env.find(name);
        // A missing name gives nullopt while a name set to nothing gives an empty string. The two
        // must stay apart here, because the table tests that readConfig treats them alike.
        if (found == env.end()) return std::nullopt;
        return found->second;
      },
      cores);
}

// One environment with its expected outcome. The expected message is compared in full, so a change
// of wording in readConfig has to be made here as well.
struct Case {
  std::string name;
  Env env;
  std::string malformed;  // empty: every value is well-formed
  // The default does nothing, which lets a row for a malformed value leave it out. Rows with a
  // message may still set it, to check what the configuration holds beside the fault.
  std::function<void(const cmd::Config&)> check = [](const cmd::Config&) {};
};

// 64 hexadecimal digits make the 32 bytes of a 256-bit key. The digits come in small and capital
// letters, so both spellings have to be accepted. The rows for bad keys are cut from it: without
// its first two characters it has 62, and with "xx" added it has the right length again but two
// characters that are not hexadecimal.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// Some rows use kKey while the table is built, so the key must stay defined above it: objects in
// one source file are initialised in the order of their definition. The rows at the limits sit as
// close as the units allow. 24h is accepted for a timeout and 1441m, one minute more, is refused;
// 720h is accepted for the cleanup and 721h is not. A number too long for the integer type must
// give the ordinary message and not wrap round to a small, valid value.
const Case kCases[] = {
    {"nothing set gives the defaults",
     {},
     "",
     [](const cmd::Config& c) {
       // These are the values a start without any setting runs with. A changed default has to be
       // changed here and in the next row, which repeats many of them for variables that are set
       // but empty.
       EXPECT_EQ(c.databaseURL, "");
       EXPECT_EQ(c.rulesDir, "rules");
       EXPECT_EQ(c.tsaURL, "");
       EXPECT_EQ(c.timeZone, "Europe/Berlin");
       EXPECT_EQ(c.tsaTimeout, 30s);
       EXPECT_EQ(c.dossierDir, "dossiers");
       EXPECT_EQ(c.assetDir, "assets");
       EXPECT_EQ(c.publicBaseURL, "");
       EXPECT_EQ(c.port, "8080");
       EXPECT_EQ(c.drainTimeout, 25s);
       EXPECT_EQ(c.sessionCleanupInterval, 1h);
       // An empty list means that no proxy is trusted unless the operator names it.
       EXPECT_TRUE(c.trustedProxies.empty());
       EXPECT_EQ(c.metricsAddress, "");
       // The cipher and the sealer are optional. Leaving out their settings gives no object and no
       // fault, so code that uses them has to test for their presence first.
       EXPECT_FALSE(c.tokenCipher.has_value());
       EXPECT_EQ(c.sealer, nullptr);
       EXPECT_EQ(c.testPlatformURL, "");
       // By default both platform addresses are the real ones. That is why a row that sets only
       // WATCH_INTERVAL falls under the lower bound of 15 minutes.
       EXPECT_EQ(c.instagramGraphURL, "https://graph.instagram.com");
       EXPECT_EQ(c.tiktokAPIURL, "https://open.tiktokapis.com");
       EXPECT_EQ(c.watchDuration, 720h);
       EXPECT_EQ(c.watchInterval, 6h);
       EXPECT_EQ(c.registrationsPerHour, 100);
       EXPECT_EQ(c.quotas.checksPerDay, 5000);
       EXPECT_EQ(c.quotas.archivesPerDay, 500);
       EXPECT_EQ(c.quotas.insightsPerDay, 500);
       EXPECT_EQ(c.quotas.proposalsPerDay, 1000);
     }},
    {"set but empty counts as unset",
     {{"DATABASE_URL", ""},
      {"RULES_DIR", ""},
      {"DOSSIER_DIR", ""},
      {"ASSET_DIR", ""},
      {"PORT", ""},
      {"TSA_TIMEOUT", ""},
      {"SHUTDOWN_DRAIN_TIMEOUT", ""},
      {"SESSION_CLEANUP_INTERVAL", ""},
      {"TRUSTED_PROXIES", ""},
      {"TOKEN_ENCRYPTION_KEY", ""},
      {"SEAL_KEY_FILE", ""},
      {"SEAL_CERT_FILE", ""},
      {"SEAL_CHAIN_FILE", ""},
      {"POSTWACH_TEST_PLATFORM_URL", ""},
      {"INSTAGRAM_CLIENT_ID", ""},
      {"REGISTRATIONS_PER_HOUR", ""},
      {"QUOTA_CHECKS_PER_DAY", ""},
      {"QUOTA_ARCHIVES_PER_DAY", ""},
      {"QUOTA_INSIGHTS_PER_DAY", ""},
      {"QUOTA_PROPOSALS_PER_DAY", ""}},
     "",
     [](const cmd::Config& c) {
       // An empty text would be no valid number, duration or key. These defaults can only come out
       // if emptiness is tested before the value is parsed.
       EXPECT_EQ(c.quotas.proposalsPerDay, 1000);
       EXPECT_EQ(c.registrationsPerHour, 100);
       EXPECT_EQ(c.quotas.checksPerDay, 5000);
       EXPECT_EQ(c.quotas.archivesPerDay, 500);
       EXPECT_EQ(c.quotas.insightsPerDay, 500);
       EXPECT_EQ(c.databaseURL, "");
       EXPECT_EQ(c.rulesDir, "rules");
       EXPECT_EQ(c.dossierDir, "dossiers");
       EXPECT_EQ(c.assetDir, "assets");
       EXPECT_EQ(c.port, "8080");
       EXPECT_EQ(c.tsaTimeout, 30s);
       EXPECT_EQ(c.drainTimeout, 25s);
       EXPECT_EQ(c.sessionCleanupInterval, 1h);
       // An empty key counts as no key. Were it parsed, it would fail the demand for 64 digits and
       // the row would report a malformed value.
       EXPECT_FALSE(c.tokenCipher.has_value());
       EXPECT_EQ(c.instagram.id, "");
     }},
    {"every plain value taken as given",
     {{"DATABASE_URL", "postgres://pw:geheim@db:5432/postwach"},
      {"RULES_DIR", "/etc/postwach/regeln"},
      {"TSA_URL", "https://tsa.example/tsr"},
      {"DOSSIER_DIR", "/var/lib/postwach/dossiers"},
      {"ASSET_DIR", "/var/lib/postwach/assets"},
      {"PUBLIC_BASE_URL", "https://postwach.example"},
      {"PORT", "9090"},
      {"METRICS_ADDR", "127.0.0.1:9464"},
      {"TIME_ZONE", "America/New_York"},
      {"POSTWACH_TEST_PLATFORM_URL", "http://localhost:4711"}},
     "",
     [](const cmd::Config& c) {
       EXPECT_EQ(c.timeZone, "America/New_York");
       // The address is kept as given, password included, and is neither parsed nor rewritten.
       // Code that prints a Config has to bear that in mind.
       EXPECT_EQ(c.databaseURL, "postgres://pw:geheim@db:5432/postwach");
       EXPECT_EQ(c.rulesDir, "/etc/postwach/regeln");
       EXPECT_EQ(c.tsaURL, "https://tsa.example/tsr");
       EXPECT_EQ(c.dossierDir, "/var/lib/postwach/dossiers");
       EXPECT_EQ(c.assetDir, "/var/lib/postwach/assets");
       EXPECT_EQ(c.publicBaseURL, "https://postwach.example");
       EXPECT_EQ(c.port, "9090");
       EXPECT_EQ(c.metricsAddress, "127.0.0.1:9464");
       EXPECT_EQ(c.testPlatformURL, "http://localhost:4711");
     }},
    // PORT is not checked here: a port that cannot be bound fails after the
    // starting line, with the listener's own message.
    {"port that is not a number is kept for the listener",
     {{"PORT", "kein-port"}},
     "",
     [](const cmd::Config& c) { EXPECT_EQ(c.port, "kein-port"); }},

    // Durations: a whole number with ms, s, m or h; a bare number is seconds.
    {"milliseconds",
     {{"TSA_TIMEOUT", "1500ms"}},
     "",
     [](const cmd::Config& c) { EXPECT_EQ(c.tsaTimeout, 1500ms); }},
    {"seconds",
     {{"SHUTDOWN_DRAIN_TIMEOUT", "10s"}},
     "",
     [](const cmd::Config& c) { EXPECT_EQ(c.drainTimeout, 10s); }},
    {"minutes",
     {{"SESSION_CLEANUP_INTERVAL", "15m"}},
     "",
     [](const cmd::Config& c) { EXPECT_EQ(c.sessionCleanupInterval, 15min); }},
    {"hours",
     {{"SESSION_CLEANUP_INTERVAL", "6h"}},
     "",
     [](const cmd::Config& c) { EXPECT_EQ(c.sessionCleanupInterval, 6h); }},
    {"bare number is seconds",
     {{"TSA_TIMEOUT", "45"}},
     "",
     [](const cmd::Config& c) { EXPECT_EQ(c.tsaTimeout, 45s); }},
    {"nine digits of milliseconds",
     {{"TSA_TIMEOUT", "599999ms"}},
     "",
     [](const cmd::Config& c) { EXPECT_EQ(c.tsaTimeout, 599999ms); }},
    // Each duration has its upper limit: a longer one is refused at start
    // instead of overflowing a deadline (steady_clock counts nanoseconds).
    {"time-stamp timeout at its limit",
     {{"TSA_TIMEOUT", "24h"}},
     "",
     [](const cmd::Config& c) { EXPECT_EQ(c.tsaTimeout, 24h); }},
    {"time-stamp timeout past its limit",
     {{"TSA_TIMEOUT", "3000000h"}},
     "TSA_TIMEOUT: höchstens 24h erlaubt: \"3000000h\""},
    {"drain timeout past its limit",
     {{"SHUTDOWN_DRAIN_TIMEOUT", "1441m"}},
     "SHUTDOWN_DRAIN_TIMEOUT: höchstens 24h erlaubt: \"1441m\""},
    {"cleanup interval past its limit",
     {{"SESSION_CLEANUP_INTERVAL", "721h"}},
     "SESSION_CLEANUP_INTERVAL: höchstens 720h erlaubt: \"721h\""},
    {"watch for a week, every quarter of an hour",
     {{"WATCH_DURATION", "168h"}, {"WATCH_INTERVAL", "15m"}},
     "",
     [](const cmd::Config& c) {
       EXPECT_EQ(c.watchDuration, 168h);
       // 15 minutes is exactly the least interval allowed while a platform address is the real
       // one, as both are here by default. The row with 14m is refused. The bound falls away only
       // when both addresses are replaced or the test platform is set; replacing one is not
       // enough, and writing the real host in capitals or with port 443 does not get round it.
       EXPECT_EQ(c.watchInterval, 15min);
     }},
    {"watch duration past its limit",
     {{"WATCH_DURATION", "8785h"}},
     "WATCH_DURATION: höchstens 8784h erlaubt: \"8785h\""},
    {"watch interval past its limit",
     {{"WATCH_INTERVAL", "721h"}},
     "WATCH_INTERVAL: höchstens 720h erlaubt: \"721h\""},
    {"watch interval of no time",
     {{"WATCH_INTERVAL", "0s"}},
     "WATCH_INTERVAL: keine gültige Dauer: \"0s\""},
    {"watch interval too short for the real platforms",
     {{"WATCH_INTERVAL", "14m"}},
     "WATCH_INTERVAL: mindestens 15m, solange INSTAGRAM_GRAPH_URL oder TIKTOK_API_URL die "
     "Plattform selbst ist: \"14m\""},
    {"watch interval too short while one platform is the real one",
     {{"WATCH_INTERVAL", "1s"}, {"INSTAGRAM_GRAPH_URL", "http://graph.test"}},
     "WATCH_INTERVAL: mindestens 15m, solange INSTAGRAM_GRAPH_URL oder TIKTOK_API_URL die "
     "Plattform selbst ist: \"1s\""},
    {"the real platforms written with their port and in capitals are still the real ones",
     {{"WATCH_INTERVAL", "1s"},
      {"INSTAGRAM_GRAPH_URL", "https://GRAPH.instagram.com:443"},
      {"TIKTOK_API_URL", "https://open.tiktokapis.com:443/"}},
     "WATCH_INTERVAL: mindestens 15m, solange INSTAGRAM_GRAPH_URL oder TIKTOK_API_URL die "
     "Plattform selbst ist: \"1s\""},
    {"a short watch interval against platforms of one's own",
     {{"WATCH_INTERVAL", "1s"},
      {"INSTAGRAM_GRAPH_URL", "http://graph.test"},
      {"TIKTOK_API_URL", "http://tt.test"}},
     "",
     [](const cmd::Config& c) { EXPECT_EQ(c.watchInterval, 1s); }},
    {"a short watch interval against the tests' fake platform",
     {{"WATCH_INTERVAL", "1s"}, {"POSTWACH_TEST_PLATFORM_URL", "http://127.0.0.1:4711"}},
     "",
     [](const cmd::Config& c) { EXPECT_EQ(c.watchInterval, 1s); }},
    {"platform API addresses",
     {{"INSTAGRAM_GRAPH_URL", "http://graph.test:8081/"}, {"TIKTOK_API_URL", "https://tt.test"}},
     "",
     [](const cmd::Config& c) {
       // The closing slash is taken off, so that a path beginning with a slash can be appended
       // without doubling it. PUBLIC_BASE_URL differs: its row further down expects the slash to
       // be kept.
       EXPECT_EQ(c.instagramGraphURL, "http://graph.test:8081");
       EXPECT_EQ(c.tiktokAPIURL, "https://tt.test");
     }},
    {"platform API address with a path",
     {{"TIKTOK_API_URL", "https://tt.test/v2"}},
     "TIKTOK_API_URL: http://Host[:Port] oder https://Host[:Port] ohne Pfad erwartet: "
     "\"https://tt.test/v2\""},
    {"platform API address with user information",
     {{"INSTAGRAM_GRAPH_URL", "https://user:pw@graph.test"}},
     "INSTAGRAM_GRAPH_URL: http://Host[:Port] oder https://Host[:Port] ohne Pfad erwartet: "
     "\"https://user:pw@graph.test\""},
    {"cleanup interval of thirty days",
     {{"SESSION_CLEANUP_INTERVAL", "720h"}},
     "",
     [](const cmd::Config& c) { EXPECT_EQ(c.sessionCleanupInterval, 720h); }},
    {"zero", {{"TSA_TIMEOUT", "0"}}, "TSA_TIMEOUT: keine gültige Dauer: \"0\""},
    {"zero with a unit",
     {{"SHUTDOWN_DRAIN_TIMEOUT", "0ms"}},
     "SHUTDOWN_DRAIN_TIMEOUT: keine gültige Dauer: \"0ms\""},
    {"negative", {{"TSA_TIMEOUT", "-5s"}}, "TSA_TIMEOUT: keine gültige Dauer: \"-5s\""},
    {"letters",
     {{"SESSION_CLEANUP_INTERVAL", "dreißig"}},
     "SESSION_CLEANUP_INTERVAL: keine gültige Dauer: \"dreißig\""},
    {"fraction", {{"TSA_TIMEOUT", "1.5s"}}, "TSA_TIMEOUT: keine gültige Dauer: \"1.5s\""},
    {"unknown unit", {{"TSA_TIMEOUT", "30d"}}, "TSA_TIMEOUT: keine gültige Dauer: \"30d\""},
    {"unknown zone",
     {{"TIME_ZONE", "Mars/Olympus"}},
     "TIME_ZONE: unbekannte Zeitzone \"Mars/Olympus\" (erwartet z. B. Europe/Berlin; Paket "
     "tzdata)"},
    {"a zone that is a path",
     {{"TIME_ZONE", "../../etc/passwd"}},
     "TIME_ZONE: unbekannte Zeitzone \"../../etc/passwd\" (erwartet z. B. Europe/Berlin; Paket "
     "tzdata)"},
    {"a zone directory",
     {{"TIME_ZONE", "Europe"}},
     "TIME_ZONE: unbekannte Zeitzone \"Europe\" (erwartet z. B. Europe/Berlin; Paket tzdata)"},
    {"space before the unit",
     {{"TSA_TIMEOUT", "30 s"}},
     "TSA_TIMEOUT: keine gültige Dauer: \"30 s\""},
    {"ten digits are far too long",
     {{"SHUTDOWN_DRAIN_TIMEOUT", "9999999999h"}},
     "SHUTDOWN_DRAIN_TIMEOUT: höchstens 24h erlaubt: \"9999999999h\""},
    {"control character quoted",
     {{"TSA_TIMEOUT", "30s\n"}},
     "TSA_TIMEOUT: keine gültige Dauer: \"30s\\n\""},

    // Limits: a whole number from 1 to 1,000,000, digits only.
    {"limits as given",
     {{"REGISTRATIONS_PER_HOUR", "50"},
      {"QUOTA_CHECKS_PER_DAY", "2"},
      {"QUOTA_ARCHIVES_PER_DAY", "1"},
      {"QUOTA_INSIGHTS_PER_DAY", "1000000"},
      {"QUOTA_PROPOSALS_PER_DAY", "3"}},
     "",
     [](const cmd::Config& c) {
       // The row covers both ends of the allowed range, 1 for the archives and 1,000,000 for the
       // insights. The rows with 0 and 1000001 lie just outside it.
       EXPECT_EQ(c.quotas.proposalsPerDay, 3);
       EXPECT_EQ(c.registrationsPerHour, 50);
       EXPECT_EQ(c.quotas.checksPerDay, 2);
       EXPECT_EQ(c.quotas.archivesPerDay, 1);
       EXPECT_EQ(c.quotas.insightsPerDay, 1000000);
     }},
    {"leading zeros",
     {{"QUOTA_CHECKS_PER_DAY", "0100"}},
     "",
     [](const cmd::Config& c) { EXPECT_EQ(c.quotas.checksPerDay, 100); }},
    {"limit of zero",
     {{"QUOTA_ARCHIVES_PER_DAY", "0"}},
     "QUOTA_ARCHIVES_PER_DAY: keine ganze Zahl von 1 bis 1000000: \"0\""},
    {"negative limit",
     {{"QUOTA_CHECKS_PER_DAY", "-5"}},
     "QUOTA_CHECKS_PER_DAY: keine ganze Zahl von 1 bis 1000000: \"-5\""},
    {"limit beyond the most",
     {{"QUOTA_INSIGHTS_PER_DAY", "1000001"}},
     "QUOTA_INSIGHTS_PER_DAY: keine ganze Zahl von 1 bis 1000000: \"1000001\""},
    {"limit that overflows",
     {{"REGISTRATIONS_PER_HOUR", "99999999999999999999"}},
     "REGISTRATIONS_PER_HOUR: keine ganze Zahl von 1 bis 1000000: \"99999999999999999999\""},
    {"limit with a unit",
     {{"QUOTA_CHECKS_PER_DAY", "500/d"}},
     "QUOTA_CHECKS_PER_DAY: keine ganze Zahl von 1 bis 1000000: \"500/d\""},
    {"limit with a sign",
     {{"QUOTA_CHECKS_PER_DAY", "+5"}},
     "QUOTA_CHECKS_PER_DAY: keine ganze Zahl von 1 bis 1000000: \"+5\""},
    {"limit with a fraction",
     {{"REGISTRATIONS_PER_HOUR", "2.5"}},
     "REGISTRATIONS_PER_HOUR: keine ganze Zahl von 1 bis 1000000: \"2.5\""},
    {"limit with a space",
     {{"QUOTA_ARCHIVES_PER_DAY", " 5"}},
     "QUOTA_ARCHIVES_PER_DAY: keine ganze Zahl von 1 bis 1000000: \" 5\""},

    // The public address is an origin: scheme, host, port, nothing else.
    {"public address with port and closing slash",
     {{"PUBLIC_BASE_URL", "https://postwach.example:8443/"}},
     "",
     [](const cmd::Config& c) { EXPECT_EQ(c.publicBaseURL, "https://postwach.example:8443/"); }},
    {"public address without scheme",
     {{"PUBLIC_BASE_URL", "postwach.example"}},
     "PUBLIC_BASE_URL: http://Host[:Port] oder https://Host[:Port] ohne Pfad erwartet: "
     "\"postwach.example\""},
    {"public address with a path",
     {{"PUBLIC_BASE_URL", "https://postwach.example/app/"}},
     "PUBLIC_BASE_URL: http://Host[:Port] oder https://Host[:Port] ohne Pfad erwartet: "
     "\"https://postwach.example/app/\""},
    {"public address without host",
     {{"PUBLIC_BASE_URL", "https://"}},
     "PUBLIC_BASE_URL: http://Host[:Port] oder https://Host[:Port] ohne Pfad erwartet: "
     "\"https://\""},
    {"public address with user information",
     {{"PUBLIC_BASE_URL", "https://evil@postwach.example"}},
     "PUBLIC_BASE_URL: http://Host[:Port] oder https://Host[:Port] ohne Pfad erwartet: "
     "\"https://evil@postwach.example\""},
    {"public address of another scheme",
     {{"PUBLIC_BASE_URL", "ftp://postwach.example"}},
     "PUBLIC_BASE_URL: http://Host[:Port] oder https://Host[:Port] ohne Pfad erwartet: "
     "\"ftp://postwach.example\""},

    {"trusted proxies",
     {{"TRUSTED_PROXIES", "127.0.0.1, 10.0.0.0/8, ::1"}},
     "",
     [](const cmd::Config& c) {
       EXPECT_TRUE(c.trustedProxies.contains("10.20.30.40"));
       EXPECT_TRUE(c.trustedProxies.contains("::1"));
       EXPECT_FALSE(c.trustedProxies.contains("192.168.0.1"));
     }},
    {"trusted proxy that is a host name",
     {{"TRUSTED_PROXIES", "127.0.0.1, proxy.local"}},
     "TRUSTED_PROXIES: keine IP-Adresse: \"proxy.local\""},
    {"trusted network with too long a prefix",
     {{"TRUSTED_PROXIES", "10.0.0.0/33"}},
     "TRUSTED_PROXIES: ungültige Präfixlänge: \"10.0.0.0/33\""},

    {"token key of 64 hex digits",
     {{"TOKEN_ENCRYPTION_KEY", kKey}},
     "",
     [](const cmd::Config& c) { EXPECT_TRUE(c.tokenCipher.has_value()); }},
    {"token key too short",
     {{"TOKEN_ENCRYPTION_KEY", kKey.substr(2)}},
     "TOKEN_ENCRYPTION_KEY muss aus 64 Hexadezimalziffern bestehen (256 Bit)"},
    {"token key with a non-hex digit",
     {{"TOKEN_ENCRYPTION_KEY", kKey.substr(2) + "xx"}},
     "TOKEN_ENCRYPTION_KEY muss aus 64 Hexadezimalziffern bestehen (256 Bit)"},

    {"platform credentials partly set",
     {{"PUBLIC_BASE_URL", "https://p.example"},
      {"INSTAGRAM_CLIENT_ID", "ig-id"},
      {"TIKTOK_CLIENT_SECRET", "tt-geheim"},
      {"TIKTOK_CLIENT_KEY", ""}},
     "",
     [](const cmd::Config& c) {
       // Half a pair of credentials is no malformed value: what is set is kept and the other half
       // stays empty. Code that offers a platform therefore has to look at both the id and the
       // secret.
       EXPECT_EQ(c.instagram.id, "ig-id");
       EXPECT_EQ(c.instagram.secret, "");
       EXPECT_EQ(c.tiktok.id, "");
       EXPECT_EQ(c.tiktok.secret, "tt-geheim");
       EXPECT_EQ(c.publicBaseURL, "https://p.example");
     }},
    {"both platforms complete",
     {{"INSTAGRAM_CLIENT_ID", "ig-id"},
      {"INSTAGRAM_CLIENT_SECRET", "ig-geheim"},
      {"TIKTOK_CLIENT_KEY", "tt-key"},
      {"TIKTOK_CLIENT_SECRET", "tt-geheim"}},
     "",
     [](const cmd::Config& c) {
       EXPECT_EQ(c.instagram.id, "ig-id");
       EXPECT_EQ(c.instagram.secret, "ig-geheim");
       // For TikTok the id is filled from TIKTOK_CLIENT_KEY; the variable's name differs from
       // Instagram's INSTAGRAM_CLIENT_ID, while the field is the same.
       EXPECT_EQ(c.tiktok.id, "tt-key");
       EXPECT_EQ(c.tiktok.secret, "tt-geheim");
     }},
    {"test platform address without a scheme",
     {{"POSTWACH_TEST_PLATFORM_URL", "localhost:4711"}},
     "POSTWACH_TEST_PLATFORM_URL: http:// oder https:// erwartet"},

    // Several malformed values: the one the start checks first is reported.
    {"first of several malformed values",
     {{"TOKEN_ENCRYPTION_KEY", "kurz"},
      {"TRUSTED_PROXIES", "x"},
      {"SESSION_CLEANUP_INTERVAL", "1d"},
      {"SHUTDOWN_DRAIN_TIMEOUT", "-1"},
      {"POSTWACH_TEST_PLATFORM_URL", "ftp://x"}},
     "SHUTDOWN_DRAIN_TIMEOUT: keine gültige Dauer: \"-1\""},
    {"limits after the proxies, before the key",
     {{"TOKEN_ENCRYPTION_KEY", "kurz"},
      {"QUOTA_INSIGHTS_PER_DAY", "viele"},
      {"QUOTA_CHECKS_PER_DAY", "0"},
      {"TRUSTED_PROXIES", "10.0.0.0/8"}},
     "QUOTA_CHECKS_PER_DAY: keine ganze Zahl von 1 bis 1000000: \"0\""},
    {"key before test platform address",
     {{"TOKEN_ENCRYPTION_KEY", "kurz"}, {"POSTWACH_TEST_PLATFORM_URL", "ftp://x"}},
     "TOKEN_ENCRYPTION_KEY muss aus 64 Hexadezimalziffern bestehen (256 Bit)"},
    // The operator commands need the database even when a value is malformed.
    {"database address kept beside a malformed value",
     {{"DATABASE_URL", "host=db dbname=postwach"}, {"TSA_TIMEOUT", "bald"}},
     "TSA_TIMEOUT: keine gültige Dauer: \"bald\"",
     [](const cmd::Config& c) {
       // readConfig does not return empty-handed at the first fault: the database address is still
       // filled in beside the message. Moving its reading behind the checks would break this row.
       EXPECT_EQ(c.databaseURL, "host=db dbname=postwach");
       EXPECT_EQ(c.rulesDir, "rules");
     }},
};

// Reads each row's environment afresh. Only one fault is reported for each configuration, so the
// order of the checks is part of what the table fixes: the drain timeout comes before the cleanup
// interval, the proxies before the limits, the limits before the token key, and the key before the
// test platform address.
TEST(Config, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    cmd::Config config = read(c.env);
    if (c.malformed.empty()) {
      // The message is streamed only when the expectation fails, that is when malformed holds a
      // value, so the access through the arrow never meets an empty optional.
      EXPECT_FALSE(config.malformed.has_value()) << config.malformed->message();
    } else {
      // ASSERT and not EXPECT, because the next line reads the value. A failure here leaves the
      // whole test, and the rows behind this one are not run.
      ASSERT_TRUE(config.malformed.has_value());
      EXPECT_EQ(config.malformed->message(), c.malformed);
    }
    // Runs for malformed rows too, where it is the default that does nothing unless the row sets
    // its own.
    c.check(config);
  }
}

// The seal's files, made with openssl in a directory of the test's own:
// two key pairs with self-signed certificates.
class SealConfig : public ::testing::Test {
 protected:
  // Runs once for the suite and needs the openssl program on the path. The tests only read the
  // files of the pairs a and b; the expired certificate is written beside them under names of its
  // own.
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes that run at the same time from writing into
    // each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("postwach-config-seal-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    for (const char* name : {"a", "b"}) {
      // The option -nodes leaves the key without a passphrase, which the seal requires of its key
      // file. The names a and b become part of the subject, so "Siegel a" in an expectation tells
      // which certificate was read.
      std::string command = "cd " + dir_.string() +
                            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                            "-nodes -days 2 -subj '/O=Postwach Test/CN=Siegel " +
                            name + "' -keyout " + name + "-key.pem -out " + name +
                            "-cert.pem >/dev/null 2>&1";
      // The parts are joined with &&, so a failed change of directory shows in the exit status as
      // well. The output of openssl is thrown away; the message therefore carries the command,
      // which can be run by hand.
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::string file(const std::string& name) { return (dir_ / name).string(); }
  // Returns the whole file, line ends included. A file that cannot be opened gives an empty
  // string, which the caller has to notice itself.
  static std::string text(const std::string& name) {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static inline std::filesystem::path dir_;
};

TEST_F(SealConfig, KeyAndCertificateMakeASealer) {
  cmd::Config config = read({{"SEAL_KEY_FILE", file("a-key.pem")}, {"SEAL_CERT_FILE", file("a-cert.pem")}});
  // The sealer may only be looked at once no fault is reported: with a fault it is a null pointer,
  // as the tests below expect.
  ASSERT_FALSE(config.malformed.has_value()) << config.malformed->message();
  ASSERT_NE(config.sealer, nullptr);
  // openssl was given the subject with slashes, as /O=.../CN=...; the sealer returns the same
  // parts separated by a comma and a blank, in the same order.
  EXPECT_EQ(config.sealer->subject(), "O=Postwach Test, CN=Siegel a");

  // A chain of one more certificate is accepted beside them.
  config = read({{"SEAL_KEY_FILE", file("a-key.pem")},
                 {"SEAL_CERT_FILE", file("a-cert.pem")},
                 {"SEAL_CHAIN_FILE", file("b-cert.pem")}});
  ASSERT_FALSE(config.malformed.has_value()) << config.malformed->message();
  ASSERT_NE(config.sealer, nullptr);
}

// Goes through the ways the three settings can fail: one of them missing, a file that cannot be
// read, a file with the wrong content, and a key that belongs to another certificate. In each case
// the message must name the setting and must not quote the key.
TEST_F(SealConfig, EveryFaultNamesItsSettingAndNoKeyMaterial) {
  struct Row {
    Env env;
    std::string malformed;  // the whole text, or its beginning when it ends in "…"
  };
  // Nothing creates this file, so opening it fails with the system's text for a missing file,
  // which stands at the end of the expected messages.
  const std::string missing = file("fehlt.pem");
  // Files of the wrong kind are made by swapping the good ones, a certificate in place of the key
  // and a key in place of the certificate or the chain. The mismatch takes the key of pair b with
  // the certificate of pair a: each is valid alone, so only a comparison of the two can find it.
  const Row rows[] = {
      {{{"SEAL_KEY_FILE", file("a-key.pem")}},
       "SEAL_CERT_FILE fehlt: SEAL_KEY_FILE ist gesetzt, das Siegel braucht beide"},
      {{{"SEAL_CERT_FILE", file("a-cert.pem")}},
       "SEAL_KEY_FILE fehlt: SEAL_CERT_FILE ist gesetzt, das Siegel braucht beide"},
      {{{"SEAL_CHAIN_FILE", file("b-cert.pem")}},
       "SEAL_CHAIN_FILE ist gesetzt, aber SEAL_KEY_FILE und SEAL_CERT_FILE fehlen"},
      {{{"SEAL_KEY_FILE", missing}, {"SEAL_CERT_FILE", file("a-cert.pem")}},
       "SEAL_KEY_FILE: Datei " + missing + " nicht lesbar: No such file or directory"},
      {{{"SEAL_KEY_FILE", file("a-key.pem")}, {"SEAL_CERT_FILE", missing}},
       "SEAL_CERT_FILE: Datei " + missing + " nicht lesbar: No such file or directory"},
      {{{"SEAL_KEY_FILE", file("a-key.pem")},
        {"SEAL_CERT_FILE", file("a-cert.pem")},
        {"SEAL_CHAIN_FILE", missing}},
       "SEAL_CHAIN_FILE: Datei " + missing + " nicht lesbar: No such file or directory"},
      {{{"SEAL_KEY_FILE", file("a-cert.pem")}, {"SEAL_CERT_FILE", file("a-cert.pem")}},
       "SEAL_KEY_FILE: " + file("a-cert.pem") +
           " enthält keinen unverschlüsselten privaten Schlüssel im PEM-Format"},
      {{{"SEAL_KEY_FILE", file("a-key.pem")}, {"SEAL_CERT_FILE", file("a-key.pem")}},
       "SEAL_CERT_FILE: " + file("a-key.pem") + " enthält kein Zertifikat im PEM-Format"},
      {{{"SEAL_KEY_FILE", file("b-key.pem")}, {"SEAL_CERT_FILE", file("a-cert.pem")}},
       "SEAL_KEY_FILE passt nicht zum Zertifikat in SEAL_CERT_FILE (" + file("a-cert.pem") + ")"},
      {{{"SEAL_KEY_FILE", file("a-key.pem")},
        {"SEAL_CERT_FILE", file("a-cert.pem")},
        {"SEAL_CHAIN_FILE", file("b-key.pem")}},
       "SEAL_CHAIN_FILE: " + file("b-key.pem") + " enthält kein Zertifikat im PEM-Format"},
  };
  std::string keyBody = text("a-key.pem");
  // Skips the first line, the PEM header, and takes the 40 characters behind it, which are the
  // beginning of the encoded key. The header is the same for every key and would prove nothing
  // about this one.
  keyBody = keyBody.substr(keyBody.find('\n') + 1, 40);
  // Guards the search below. With an unreadable file keyBody would be empty, and find reports an
  // empty text at position 0 of every message, so each row would seem to give the key away.
  ASSERT_EQ(keyBody.size(), 40u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.malformed);
    cmd::Config config = read(row.env);
    ASSERT_TRUE(config.malformed.has_value());
    // The texts are compared whole, so every row has to spell out its message to the last
    // character, paths included.
    EXPECT_EQ(config.malformed->message(), row.malformed);
    // A fault must leave no sealer behind, even where the key and the certificate are good and
    // only the chain is not.
    EXPECT_EQ(config.sealer, nullptr);
    // Two searches, because the header and the content of a PEM file could leak separately. They
    // matter most in the rows where a key file is given as the certificate or the chain, since
    // there the reader has the key's text in hand while it words its message.
    EXPECT_EQ(config.malformed->message().find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(config.malformed->message().find(keyBody), std::string::npos);
  }
}

// A certificate whose time is over is refused at start: a seal made with
// it would be invalid from the first dossier on.
TEST_F(SealConfig, ExpiredCertificateIsRefused) {
  // Key and certificate are made here with library calls, so that the period of validity can lie
  // wholly in the past. The two belong together and are well formed, which leaves the expired
  // period as the one fault to report.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  // X.509 counts its versions from zero, so the value 2 stands for version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 3);
  // The offsets are seconds from now. The certificate became valid two hours ago and ended one
  // hour ago, so it is expired whenever the test runs, and its start still lies before its end.
  X509_gmtime_adj(X509_getm_notBefore(cert), -7200);
  X509_gmtime_adj(X509_getm_notAfter(cert), -3600);
  X509_set_pubkey(cert, key);
  // The first -1 lets the library measure the text itself, the second appends the entry at the end
  // of the name, and the 0 puts it into a set of its own.
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Abgelaufen"), -1, -1, 0);
  // Issuer and subject are the same, which makes the certificate self-signed. The subject must be
  // filled before it is copied.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  // Signing comes last, since the signature covers the fields set above and a later change would
  // make it invalid. X509_sign returns the length of the signature, and 0 when it fails.
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* keyFile = std::fopen(file("old-key.pem").c_str(), "w");
  // No cipher and no passphrase are passed, so the key is written unencrypted. An encrypted one
  // would be refused for that reason before the period of the certificate mattered.
  PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(keyFile);
  FILE* certFile = std::fopen(file("old-cert.pem").c_str(), "w");
  PEM_write_X509(certFile, cert);
  // Closing writes out what is still buffered. The files must be complete before readConfig opens
  // them.
  std::fclose(certFile);
  // The library's objects are not freed by themselves. The certificate holds its own reference to
  // the key, so the order of these two calls does not matter.
  X509_free(cert);
  EVP_PKEY_free(key);

  cmd::Config config =
      read({{"SEAL_KEY_FILE", file("old-key.pem")}, {"SEAL_CERT_FILE", file("old-cert.pem")}});
  ASSERT_TRUE(config.malformed.has_value());
  // The message blames SEAL_CERT_FILE and gives the path, so the operator knows which file to
  // replace.
  EXPECT_EQ(config.malformed->message(),
            "SEAL_CERT_FILE: das Zertifikat in " + file("old-cert.pem") + " ist abgelaufen");
  EXPECT_EQ(config.sealer, nullptr);
}

// The pool follows the workers; archives waiting on the authority have a
// pool of their own that does not grow with the cores.
TEST(Config, ThreadAndConnectionCounts) {
  // One number of cores with the counts it must lead to. Zero is included because the standard
  // library reports 0 cores when it cannot tell the number.
  struct Row {
    unsigned cores;
    int workers, outsideWorkers, connections;
  };
  // The rows agree with eight workers for each core but at least 32, and half as many connections
  // as workers. With 4 cores, 4 * 8 = 32 just meets the lower bound; 8 cores give 64 workers and
  // 32 connections, 16 cores give 128 and 64. The outside workers stay at 256 throughout.
  for (const Row& row : {Row{0, 32, 256, 16}, Row{1, 32, 256, 16}, Row{2, 32, 256, 16},
                         Row{4, 32, 256, 16}, Row{8, 64, 256, 32}, Row{16, 128, 256, 64}}) {
    SCOPED_TRACE(row.cores);
    // The environment is empty, so the counts follow from the number of cores alone.
    cmd::Config config = read({}, row.cores);
    EXPECT_EQ(config.workerThreads, row.workers);
    EXPECT_EQ(config.outsideWorkerThreads, row.outsideWorkers);
    EXPECT_EQ(config.poolSize, row.connections);
  }
}

}  // namespace
}  // namespace postwach
