// Running the real service: expired sessions go, failed logins are
// throttled, registrations and the accounts' work are limited, metrics are
// served on their own listener, and the settings for all of it are checked
// at start.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "support/devtsa.h"
#include "support/service.h"
#include "support/text.h"

namespace postwach {
namespace {

using namespace std::chrono_literals;
using testing::checkForm;
using testing::ChildProcess;
using testing::contains;
using testing::cookieHeader;
using testing::environmentWith;
using testing::HttpReply;
using testing::httpRequest;
using testing::Multipart;
using testing::query;
using testing::queryValue;
using testing::Service;
using testing::urlEncode;

// The session made by registerUser is the one live row; everything the test inserts beside it has
// expired or expires a second later. The cleanup has to remove the inserted rows and leave the
// live one usable.
TEST(SessionsE2E, ExpiredSessionsAreDeletedWhileTheServiceRuns) {
  // With the interval set to one second, several cleanup runs fit into the polling time below.
  Service svc("ops_sessions", POSTWACH_SOURCE_DIR "/rules", {{"SESSION_CLEANUP_INTERVAL", "1s"}});
  std::string token = svc.registerUser("sitzung@example.de");
  std::string userID = *queryValue(svc.conninfo(), "SELECT id FROM app_user");
  // More than one batch of expired rows, and one that expires in a moment.
  query(svc.conninfo(), "INSERT INTO session (token, user_id, expires_at) SELECT 'alt-' || g, '" +
                            userID + "', now() - interval '1 day' FROM generate_series(1, 2500) g");
  // This row is still valid when it is inserted, so one cleanup pass at start could not remove it.
  // It goes only if a later run comes back after it has expired.
  query(svc.conninfo(), "INSERT INTO session (token, user_id, expires_at) VALUES ('bald', '" +
                            userID + "', now() + interval '1 second')");
  std::string left;
  // Up to 100 polls with 100 ms between them give the cleanup about ten seconds. If that is not
  // enough, left keeps the last count and the expectation below reports it.
  for (int i = 0; i < 100; ++i) {
    left = *queryValue(svc.conninfo(),
                       "SELECT count(*) FROM session WHERE token LIKE 'alt-%' OR "
                       "token = 'bald'");
    if (left == "0") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "0");
  // The remaining row is the registered user's own session. A cleanup that emptied the whole table
  // would pass the check above but fail here.
  EXPECT_EQ(*queryValue(svc.conninfo(), "SELECT count(*) FROM session"), "1");
  EXPECT_EQ(svc.get("/", cookieHeader(token)).status, 200);
}

// Logins behind a reverse proxy on 127.0.0.1, so that each request can name
// its client.
class LoginThrottleE2E : public testing::ServiceSuite {
 protected:
  // One service runs for the whole suite, so failed logins counted in one test are still counted
  // in the next. The tests therefore guess at different accounts and from different address
  // ranges; a new test should do the same.
  static void SetUpTestSuite() {
    // The requests reach the service over loopback, so both loopback addresses must be listed for
    // X-Forwarded-For to be believed. Without them all the tests would share the budget of a
    // single client address.
    startService("ops_throttle", {{"TRUSTED_PROXIES", "127.0.0.1, ::1"}});
    svc().registerUser("inhaberin@example.de", "richtig123");
    svc().registerUser("andere@example.de", "richtig123");
    svc().registerUser("gleichzeitig@example.de", "richtig123");
  }

  // Sends one login as if the proxy had passed it on for client. The status tells the outcome: 303
  // for a login, 200 for the form shown again after a wrong password, 429 for a throttled attempt.
  static HttpReply login(const std::string& email, const std::string& password,
                         const std::string& client) {
    std::string body = urlEncode({{"email", email}, {"password", password}});
    return httpRequest(
        svc().port(), "POST", "/login",
        "Content-Type: application/x-www-form-urlencoded\r\nX-Forwarded-For: " + client + "\r\n",
        body);
  }
};

TEST_F(LoginThrottleE2E, AnAccountUnderAttackStaysOpenToItsOwnerAtHome) {
  // The owner logs in from home once.
  EXPECT_EQ(login("inhaberin@example.de", "richtig123", "192.0.2.10").status, 303);
  // Someone guesses from five addresses.
  for (int i = 1; i <= 5; ++i) {
    HttpReply wrong = login("inhaberin@example.de", "falsch" + std::to_string(i),
                            "198.51.100." + std::to_string(i));
    EXPECT_EQ(wrong.status, 200);
    EXPECT_TRUE(contains(wrong.body, "E-Mail oder Passwort falsch"));
  }
  // The next guess is refused without looking at the password, even the right one.
  HttpReply refused = login("inhaberin@example.de", "richtig123", "198.51.100.99");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("content-type"), "text/html; charset=utf-8");
  // The group captures the seconds shown on the page, so that they can be compared with the
  // Retry-After header.
  static const std::regex message(
      R"(Zu viele fehlgeschlagene Anmeldeversuche\. Bitte in (\d+) Sekunden erneut versuchen\.)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(refused.body, match, message)) << refused.body;
  // Page and header must name the same wait; a client that obeys one must not contradict the
  // other.
  EXPECT_EQ(refused.header("retry-after"), match[1].str());
  int seconds = std::stoi(match[1].str());
  EXPECT_GT(seconds, 0);
  EXPECT_LE(seconds, 60);
  // The password was right, so this also shows that no session was opened behind the refusal.
  EXPECT_TRUE(sessionToken(refused).empty());
  // At home the owner still gets in; another account is not affected.
  HttpReply home = login("inhaberin@example.de", "richtig123", "192.0.2.10");
  // This is the same account and password as in the refused request. The address differs, and it
  // had already logged in successfully before the guessing began.
  EXPECT_EQ(home.status, 303);
  EXPECT_FALSE(sessionToken(home).empty());
  // The address refused a moment ago gets in with another account, so the refusal hung on the
  // e-mail and not on the address.
  EXPECT_EQ(login("andere@example.de", "richtig123", "198.51.100.99").status, 303);
}

// Guesses sent all at once, from many addresses: only the e-mail budget's
// five get their password looked at, however many arrive together.
TEST_F(LoginThrottleE2E, GuessesSentTogetherGetNoMoreThanTheBudget) {
  // Holds one future per guess; the replies are collected after all thirty have been started.
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < 30; ++i) {
    // std::launch::async gives each request its own thread. Under the default policy a call may be
    // deferred until get(), which would send the guesses one after another and test nothing about
    // simultaneous ones.
    replies.push_back(std::async(std::launch::async, [i] {
      return login("gleichzeitig@example.de", "falsch" + std::to_string(i),
                   "198.18.0." + std::to_string(i + 1));
    }));
  }
  std::map<int, int> statuses;
  // get() blocks until that reply is in. The map is filled on this thread alone, so it needs no
  // lock.
  for (auto& reply : replies) ++statuses[reply.get().status];
  // The counts are exact: of 30 guesses 5 are checked and 30 - 5 = 25 are refused. If requests
  // could read the budget before the others had used it up, more than five would come back with
  // 200.
  EXPECT_EQ(statuses[200], 5);
  EXPECT_EQ(statuses[429], 25);
}

// The reverse of the guessing at one account: twenty e-mails fail once each, so no e-mail budget
// fills up, but all the failures count for 203.0.113.66.
TEST_F(LoginThrottleE2E, OneAddressTryingManyAccountsIsStopped) {
  for (int i = 0; i < 20; ++i) {
    // An unknown e-mail gets the same status 200 as a wrong password for a known account.
    EXPECT_EQ(
        login("niemand" + std::to_string(i) + "@example.de", "falsch123", "203.0.113.66").status,
        200);
  }
  // The twenty-first attempt from this address is refused although e-mail and password are right.
  // The next line shows that the account itself is open from a neighbouring address.
  EXPECT_EQ(login("andere@example.de", "richtig123", "203.0.113.66").status, 429);
  EXPECT_EQ(login("andere@example.de", "richtig123", "203.0.113.67").status, 303);
}

TEST(LoginThrottleWithoutProxies, ForwardedForIsIgnored) {
  Service plain("ops_throttle_plain", POSTWACH_SOURCE_DIR "/rules");
  plain.registerUser("a@example.de", "richtig123");
  // Every attempt comes from 127.0.0.1, whatever the header claims.
  for (int i = 0; i < 20; ++i) {
    // A different e-mail each time keeps the e-mail budget out of play, so the final refusal can
    // be put down to the address.
    std::string body =
        urlEncode({{"email", "x" + std::to_string(i) + "@example.de"}, {"password", "falsch123"}});
    httpRequest(plain.port(), "POST", "/login",
                "Content-Type: application/x-www-form-urlencoded\r\nX-Forwarded-For: 10.0.0." +
                    std::to_string(i) + "\r\n",
                body);
  }
  auto reply =
      plain.postForm("/login", urlEncode({{"email", "a@example.de"}, {"password", "richtig123"}}));
  // The password is right and this account has no failed login, so 429 comes from the twenty
  // failures booked on the connection's real address.
  EXPECT_EQ(reply.status, 429);
}

// The value of the first sample line that starts with prefix, or -1.
double sample(const std::string& text, const std::string& prefix) {
  // The added newline lets the first line of the text match too, and the trailing space keeps a
  // longer series name from matching. It also shifts positions by one, so at is the start of the
  // line in text itself: for "a 1\nb 2" and prefix "b", at is 4 and the value starts at 4 + 1 + 1
  // = 6.
  std::size_t at = ("\n" + text).find("\n" + prefix + " ");
  // A missing series gives -1, so an expectation of 0 also proves that the series is there.
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + prefix.size() + 1));
}

// The text of GET /metrics on the service's metrics listener.
std::string scrapeMetrics(int metricsPort) {
  HttpReply reply = httpRequest(metricsPort, "GET", "/metrics");
  EXPECT_EQ(reply.status, 200);
  return reply.body;
}

// Registrations behind a reverse proxy, with a limit of ten an hour per
// client address.
TEST(RegistrationLimitE2E, AnAddressRegistersTenAccountsAnHour) {
  // The port is picked before the start, because the test has to know the address it passes in
  // METRICS_ADDR.
  int metricsPort = testing::freePort();
  Service svc("ops_registrations", POSTWACH_SOURCE_DIR "/rules",
              {{"REGISTRATIONS_PER_HOUR", "10"},
               {"TRUSTED_PROXIES", "127.0.0.1"},
               {"METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}});
  // The metrics have a listener of their own, so the test waits for that port before it scrapes.
  ASSERT_TRUE(testing::waitForPort(metricsPort, 5s));
  // Sends one registration for client. The account name is built from the e-mail, so attempts
  // differ in both, and the default password is long enough to be accepted.
  auto attempt = [&](const std::string& email, const std::string& client,
                     const std::string& password = "geheim123") {
    return httpRequest(
        svc.port(), "POST", "/register",
        "Content-Type: application/x-www-form-urlencoded\r\nX-Forwarded-For: " + client + "\r\n",
        urlEncode({{"account_name", "Büro " + email},
                   {"email", email},
                   {"password", password},
                   {"role", "agentur"}}));
  };
  // An office registers nine accounts and mistypes a password once: all ten count.
  for (int i = 1; i <= 9; ++i) {
    EXPECT_EQ(attempt("buero" + std::to_string(i) + "@example.de", "198.51.100.20").status, 303);
  }
  // The form comes back with status 200 and no account is made, yet the attempt uses up the tenth
  // place.
  HttpReply mistyped = attempt("kurz@example.de", "198.51.100.20", "kurz");
  EXPECT_EQ(mistyped.status, 200);
  EXPECT_TRUE(contains(mistyped.body, "mindestens 8 Zeichen")) << mistyped.body;

  HttpReply refused = attempt("elf@example.de", "198.51.100.20");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("content-type"), "text/html; charset=utf-8");
  // Ten an hour means one place comes back every 60 / 10 = 6 minutes.
  EXPECT_TRUE(contains(refused.body,
                       "<p class=\"fehler\">Zu viele Registrierungen von dieser Adresse. Bitte in "
                       "6 Minuten erneut versuchen.</p>"))
      << refused.body;
  EXPECT_TRUE(contains(refused.body, "<h1>Registrieren</h1>"));
  int retryAfter = std::stoi(refused.header("retry-after"));
  // The header counts in seconds what the page gives in whole minutes. Between 301 and 360 seconds
  // the wait rounds up to the six minutes shown above.
  EXPECT_GT(retryAfter, 300);
  EXPECT_LE(retryAfter, 360);
  EXPECT_TRUE(sessionToken(refused).empty());
  // Nine accounts exist: neither the mistyped attempt nor the refused one left a row.
  EXPECT_EQ(*queryValue(svc.conninfo(), "SELECT count(*) FROM app_user"), "9");

  // Another address is not affected.
  EXPECT_EQ(attempt("nachbar@example.de", "198.51.100.21").status, 303);
  // One refusal is counted. The mistyped password was turned down by the form's own check and does
  // not belong to this limit.
  EXPECT_EQ(
      sample(scrapeMetrics(metricsPort), R"(postwach_rate_limited_total{limit="registration"})"),
      1);
}

// Each account has its own daily quota of checks, archives and insights
// uploads. The quota counts before the work is looked at, so even requests
// the handler refuses count, and a spent quota answers before the handler.
TEST(QuotaE2E, ASpentQuotaWaitsAndOtherAccountsGoOn) {
  int metricsPort = testing::freePort();
  Service svc("ops_quota", POSTWACH_SOURCE_DIR "/rules",
              {{"QUOTA_CHECKS_PER_DAY", "2"},
               {"QUOTA_ARCHIVES_PER_DAY", "1"},
               {"QUOTA_INSIGHTS_PER_DAY", "1"},
               {"QUOTA_PROPOSALS_PER_DAY", "1"},
               {"METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}});
  ASSERT_TRUE(testing::waitForPort(metricsPort, 5s));
  const std::string first = cookieHeader(svc.registerUser("erstes@example.de"));
  const std::string second = cookieHeader(svc.registerUser("zweites@example.de"));
  const Multipart check = checkForm("bezahlt", "Werbung | Neue Schuhe");

  // These two checks use up the first account's quota of two, so the third is the first to be
  // refused.
  EXPECT_EQ(svc.postCheck(check, first).status, 200);
  EXPECT_EQ(svc.postCheck(check, first).status, 200);
  HttpReply refused = svc.postCheck(check, first);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  // Two a day: one comes back every twelve hours.
  EXPECT_EQ(refused.body,
            "Kontingent für Prüfungen erreicht. Bitte in 12 Stunden erneut versuchen.\n");
  int retryAfter = std::stoi(refused.header("retry-after"));
  // 24 hours / 2 = 12 hours, or 43200 seconds. The lower bound allows a minute for the time the
  // test itself has taken since the first check.
  EXPECT_GT(retryAfter, 12 * 3600 - 60);
  EXPECT_LE(retryAfter, 12 * 3600);
  EXPECT_EQ(*queryValue(svc.conninfo(), "SELECT count(*) FROM submission"), "2");
  // This must be read before the second account's check below adds its own submission. Until then
  // both rows belong to the first account, and either will do.
  const std::string id = *queryValue(svc.conninfo(), "SELECT id FROM submission LIMIT 1");
  EXPECT_EQ(svc.postCheck(check, second).status, 200) << "another account has its own quota";

  // Archives, insights uploads and proposals of the published post of one
  // a day: the second account, which owns no submission, spends its quota
  // on requests the handlers refuse.
  struct Route {
    std::string method, target;
    int strangerStatus;  // the handler's answer to the second account
    int ownerStatus;     // and to the first, which owns the submission
    std::string work;
  };
  // The forms are empty and the GET names no post, so the handlers refuse even the owner with 400.
  // On the two routes with an id the second account gets 404, since the submission is not its own.
  for (const Route& r : {
           Route{"POST", "/veroeffentlichen", 400, 400, "Archivierungen"},
           Route{"POST", "/beitraege/" + id + "/insights", 404, 400, "Insights-Uploads"},
           Route{"GET", "/beitraege/" + id + "/veroeffentlichung", 404, 400,
                 "Zuordnungsvorschläge"},
       }) {
    SCOPED_TRACE(r.target);
    auto send = [&](const std::string& cookie) {
      return r.method == "GET" ? svc.get(r.target, cookie) : svc.postForm(r.target, "", cookie);
    };
    // The first request passes the quota and is refused by the handler; the same request again is
    // stopped by the quota. The change of status shows that the refused request was counted.
    EXPECT_EQ(send(second).status, r.strangerStatus);
    HttpReply spent = send(second);
    EXPECT_EQ(spent.status, 429);
    EXPECT_EQ(spent.body, "Kontingent für " + r.work +
                              " erreicht. Bitte in 24 Stunden erneut versuchen.\n");
    EXPECT_FALSE(spent.header("retry-after").empty());
    // The first account sends the same request after the second one's quota is spent, and still
    // reaches the handler.
    EXPECT_EQ(send(first).status, r.ownerStatus);
  }
  // Without a session the session guard answers before the quota is asked.
  EXPECT_EQ(svc.postCheck(check, "").status, 401);

  std::string metrics = scrapeMetrics(metricsPort);
  // Each of the four quotas refused once: the third check and the second request on each route.
  // The two limits that refused nothing must still be listed with 0, because sample gives -1 for a
  // missing series.
  for (const auto& [limit, count] :
       std::vector<std::pair<std::string, double>>{{"check", 1},
                                                   {"archive", 1},
                                                   {"insights", 1},
                                                   {"proposals", 1},
                                                   {"login", 0},
                                                   {"registration", 0}}) {
    EXPECT_EQ(sample(metrics, R"(postwach_rate_limited_total{limit=")" + limit + R"("})"), count)
        << limit;
  }
}

TEST(MetricsE2E, ServedOnlyOnTheirOwnListenerAndMoving) {
  // Declared before the service, so it is destroyed after it and the timestamp server outlives its
  // client.
  testing::DevTSA tsa(POSTWACH_DEVTSA);
  int metricsPort = testing::freePort();
  Service svc(
      "ops_metrics", POSTWACH_SOURCE_DIR "/rules",
      {{"TSA_URL", tsa.url("/tsr")}, {"METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}});
  ASSERT_TRUE(testing::waitForPort(metricsPort, 5s));
  auto scrape = [&] {
    HttpReply reply = httpRequest(metricsPort, "GET", "/metrics");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    return reply.body;
  };
  std::string before = scrape();
  // The 0 also requires that the series is exported before the first check.
  EXPECT_EQ(sample(before, "postwach_checks_total"), 0) << before;
  EXPECT_GT(sample(before, "postwach_db_connections_max"), 0) << before;
  EXPECT_GE(sample(before, "postwach_db_connections_open"), 1) << before;

  // Never on the public port; nothing else on the metrics port.
  EXPECT_EQ(svc.get("/metrics").status, 404);
  EXPECT_EQ(httpRequest(metricsPort, "GET", "/health").status, 404);

  std::string cookie = cookieHeader(svc.registerUser("metriken@example.de"));
  Multipart m = checkForm("bezahlt", "Neue Schuhe #werbung");
  // Fatal on failure, because the next line reads the id of the submission made here.
  ASSERT_EQ(svc.postMultipart("/pruefen", m.body(), m.boundary, cookie).status, 200);
  std::string id = *queryValue(svc.conninfo(), "SELECT id FROM submission");
  ASSERT_EQ(svc.postForm("/veroeffentlichen", urlEncode({{"submission_id", id}}), cookie).status,
            200);
  // This request and the next are sent for the error counts: one without a route, one that has a
  // route but no session.
  EXPECT_EQ(svc.get("/nirgendwo").status, 404);
  EXPECT_EQ(svc.postForm("/pruefen", "", "").status, 401);

  std::string after = scrape();
  struct Expectation {
    std::string series;
    double value;
  };
  // Each value can be traced to the requests above. The unmatched 4xx are /metrics on the public
  // port and /nirgendwo; /health on the metrics port is not among them. POST /pruefen has one 2xx
  // from the check and one 4xx from the call without a session.
  for (const Expectation& e : {
           Expectation{"postwach_checks_total", 1},
           Expectation{"postwach_archives_total", 1},
           Expectation{"postwach_tsa_request_duration_seconds_count", 1},
           Expectation{"postwach_tsa_failures_total", 0},
           Expectation{R"(postwach_http_requests_total{route="POST /pruefen",status="2xx"})", 1},
           Expectation{R"(postwach_http_requests_total{route="POST /pruefen",status="4xx"})", 1},
           Expectation{
               R"(postwach_http_requests_total{route="POST /veroeffentlichen",status="2xx"})", 1},
           Expectation{R"(postwach_http_requests_total{route="POST /register",status="3xx"})", 1},
           Expectation{R"(postwach_http_requests_total{route="unmatched",status="4xx"})", 2},
           Expectation{
               R"(postwach_http_request_duration_seconds_count{route="POST /veroeffentlichen"})",
               1},
           Expectation{"postwach_db_connections_in_use", 0},
           Expectation{"postwach_db_connection_waiters", 0},
       }) {
    EXPECT_EQ(sample(after, e.series), e.value) << e.series << "\n" << after;
  }
}

// Settings that are set but wrong stop the start before the starting line.
TEST(OperationsSettings, MalformedValuesStopTheStart) {
  struct Case {
    std::string variable;
    std::string value;
    std::string message;
  };
  // The cases differ in what is wrong: no duration at all, a duration of zero, the unit d, a host
  // name instead of an address, a prefix longer than the 32 bits of IPv4, and a word instead of a
  // number.
  for (const Case& c : {
           Case{"SHUTDOWN_DRAIN_TIMEOUT", "bald",
                "SHUTDOWN_DRAIN_TIMEOUT: keine gültige Dauer: \"bald\""},
           Case{"SHUTDOWN_DRAIN_TIMEOUT", "0s",
                "SHUTDOWN_DRAIN_TIMEOUT: keine gültige Dauer: \"0s\""},
           Case{"SESSION_CLEANUP_INTERVAL", "1d",
                "SESSION_CLEANUP_INTERVAL: keine gültige Dauer: \"1d\""},
           Case{"TRUSTED_PROXIES", "proxy.intern",
                "TRUSTED_PROXIES: keine IP-Adresse: \"proxy.intern\""},
           Case{"TRUSTED_PROXIES", "10.0.0.0/40",
                "TRUSTED_PROXIES: ungültige Präfixlänge: \"10.0.0.0/40\""},
           Case{"QUOTA_ARCHIVES_PER_DAY", "unbegrenzt",
                "QUOTA_ARCHIVES_PER_DAY: keine ganze Zahl von 1 bis 1000000: \"unbegrenzt\""},
       }) {
    testing::TestDatabase db("ops_settings");
    // The binary is run directly, because its exit code and its error output are what is checked.
    ChildProcess child(POSTWACH_BINARY,
                       environmentWith({{"DATABASE_URL", db.conninfo()},
                                        {"RULES_DIR", POSTWACH_SOURCE_DIR "/rules"},
                                        {c.variable, c.value}}));
    EXPECT_EQ(child.waitExit(20s), 1) << c.variable << "=" << c.value;
    // The leading space and the newline pin the message to the end of a log line, so nothing may
    // follow it.
    EXPECT_TRUE(contains(child.stderrText(), " " + c.message + "\n")) << child.stderrText();
    EXPECT_FALSE(contains(child.stderrText(), "Postwach server starting on")) << child.stderrText();
  }
}

// The defaults as the README writes them are valid values.
TEST(OperationsSettings, DurationsInHoursAreAccepted) {
  // The counterpart of the 1d case above: h is an accepted unit.
  Service svc("ops_hours", POSTWACH_SOURCE_DIR "/rules",
              {{"SESSION_CLEANUP_INTERVAL", "1h"}, {"TSA_TIMEOUT", "1h"}});
  EXPECT_EQ(svc.get("/health").status, 200);
}

TEST(OperationsSettings, AnOccupiedMetricsAddressEndsTheService) {
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the structure leaves the port at 0, so the kernel picks a free one; getsockname reads
  // it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket keeps listening until the child has exited. Closing it earlier would free the port
  // and let the metrics listener start.
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string metricsAddress = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  testing::TestDatabase db("ops_metrics_bind");
  ChildProcess child(POSTWACH_BINARY,
                     environmentWith({{"DATABASE_URL", db.conninfo()},
                                      {"RULES_DIR", POSTWACH_SOURCE_DIR "/rules"},
                                      {"PORT", std::to_string(testing::freePort())},
                                      {"METRICS_ADDR", metricsAddress}}));
  // A metrics listener that cannot start ends the whole process; the service does not go on
  // without metrics. The public port is a free one, so it is not what fails.
  EXPECT_EQ(child.waitExit(20s), 1);
  ::close(blocker);
  EXPECT_TRUE(contains(child.stderrText(), " metrics: listen tcp " + metricsAddress +
                                               ": bind: "
                                               "address already in use\n"))
      << child.stderrText();
}

}  // namespace
}  // namespace postwach
