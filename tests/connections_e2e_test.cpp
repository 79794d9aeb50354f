// The connections page and the OAuth flow through the real service, with
// its platform endpoints pointed at the fake platform.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

#include "support/fakeoauth.h"
#include "support/service.h"
#include "support/text.h"

namespace postwach {
namespace {

using namespace std::chrono_literals;
using testing::contains;
using testing::cookieHeader;
using testing::FakeOAuthProvider;
using testing::HttpReply;
using testing::ProviderAnswer;
using testing::query;
using testing::queryValue;
using testing::Service;

// Shared by both suites below. The log test also searches for this text, so it has to stay
// distinctive enough not to turn up in a log line by chance.
constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kInstagramSecret = "ig-geheimnis-4711";
constexpr const char* kTikTokSecret = "tt-geheimnis-0815";
// Every rejected state gets this one body, whatever the reason: wrong, missing, foreign or already
// used. The trailing newline is part of the comparison.
const std::string kBadState = "ungültiger oder abgelaufener State-Parameter\n";
// Matched as the beginning of the header, so attributes after Max-Age are free to vary. The path
// has to equal the one the cookie was set with, because a browser treats a cookie of another path
// as a different one and would keep the old.
const std::string kStateCookieDeleted = "Set-Cookie: postwach_oauth_state=; Path=/oauth; Max-Age=0";

// How often a text occurs in a page, under this file's short name.
constexpr auto* count = &testing::occurrences;

// One service and one fake platform serve the whole suite, so the database, the log, the recorded
// requests and the scripted answers outlive a single test. Tests stay apart by working on a fresh
// account from newUser() and by filtering their SQL on that account.
class ConnectionsTest : public testing::ServiceSuite {
 protected:
  // The provider has to exist before the service starts, because its base URL is handed over as
  // part of the service's environment.
  static void SetUpTestSuite() {
    provider_ = new FakeOAuthProvider();
    startService("connections_e2e", {{"TOKEN_ENCRYPTION_KEY", kKey},
                                     {"PUBLIC_BASE_URL", "http://postwach.example"},
                                     {"INSTAGRAM_CLIENT_ID", "ig-client"},
                                     {"INSTAGRAM_CLIENT_SECRET", kInstagramSecret},
                                     {"TIKTOK_CLIENT_KEY", "tt-key"},
                                     {"TIKTOK_CLIENT_SECRET", kTikTokSecret},
                                     {"POSTWACH_TEST_PLATFORM_URL", provider_->baseURL()}});
  }
  // Reverse order of the setup: the service goes first, so it never runs with its platform
  // endpoints pointing at a provider that has been deleted.
  static void TearDownTestSuite() {
    ServiceSuite::TearDownTestSuite();
    delete provider_;
  }
  static FakeOAuthProvider& provider() { return *provider_; }

  // A new account, logged in; returns its session cookie.
  static std::string newUser() {
    static int n = 0;
    return cookieHeader(svc().registerUser("verbinden" + std::to_string(n++) + "@example.de"));
  }
  // The database holds the SHA-256 of a session token rather than the token, so the cookie's
  // value, the part after the first '=', is hashed for the lookup. The result is dereferenced
  // unchecked: call this while the session row still exists, before a test deletes it.
  static std::string accountOf(const std::string& session) {
    return *queryValue(svc().conninfo(),
                       "SELECT u.account_id FROM session s JOIN app_user u ON u.id = s.user_id "
                       "WHERE s.token = '" +
                           testing::sha256Hex(session.substr(session.find('=') + 1)) + "'");
  }
  // The count comes back as text, so callers compare it with "0" or "1".
  static std::string connectionCount(const std::string& account, const std::string& platform) {
    return testing::countRows(svc().conninfo(), "platform_connection",
                              "account_id = '" + account + "' AND platform = '" + platform + "'");
  }

  // The state of a start, as the cookie and the consent URL carry it.
  static std::string start(const std::string& platform, const std::string& session) {
    HttpReply reply = svc().get("/oauth/" + platform + "/start", session);
    EXPECT_EQ(reply.status, 303) << reply.body;
    std::smatch m;
    std::string cookie = reply.header("set-cookie");
    // The state is three parts joined by dots: digits, then twice 64 hex digits. The search is
    // anchored at the front only and ends at the first semicolon; the attributes are checked in
    // the start test. EXPECT is used because ASSERT cannot leave a function that returns a value.
    // Without a match the returned state is empty.
    EXPECT_TRUE(std::regex_search(cookie, m, std::regex(R"(^postwach_oauth_state=([0-9]+\.[0-9a-f]{64}\.[0-9a-f]{64});)")))
        << cookie;
    return m[1];
  }
  static HttpReply callback(const std::string& platform, const std::string& rawQuery,
                            const std::string& cookies) {
    return svc().get("/oauth/" + platform + "/callback?" + rawQuery, cookies);
  }
  static std::string stateCookie(const std::string& state) {
    return "postwach_oauth_state=" + state;
  }
  // Start and callback with a fresh code, as the browser does after consent.
  static HttpReply connect(const std::string& platform, const std::string& session) {
    // The code is built from the eight characters after the state's first dot: a state
    // 1700000000.0123abcd… gives code-0123abcd. Session and state cookie are sent together here;
    // the test of the return without a session covers the other case.
    std::string state = start(platform, session);
    return callback(platform, "code=code-" + state.substr(state.find('.') + 1, 8) + "&state=" + state,
                    session + "; " + stateCookie(state));
  }

  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite, so provider()
  // may be called only between the two.
  static inline FakeOAuthProvider* provider_ = nullptr;
};

TEST_F(ConnectionsTest, PageBeforeConnecting) {
  HttpReply page = svc().get("/verbindungen", newUser());
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  for (const char* text :
       {"<title>Verbindungen — Postwach</title>", "<h1>Verbindungen</h1>",
        "<p class=\"hinweis\">Verbinde deinen eigenen Instagram- oder TikTok-Account, damit die",
        "Screenshot-Upload.</p>", "<ul class=\"beteiligte\">", "<strong>instagram</strong>",
        "<a class=\"knopf\" href=\"/oauth/instagram/start\">Verbinden</a>",
        "<a class=\"knopf\" href=\"/oauth/tiktok/start\">Verbinden</a>"}) {
    EXPECT_TRUE(contains(page.body, text)) << text;
  }
  // The order of the entries is part of the page: instagram comes before tiktok. The two counts of
  // 2 below make sure that both have an entry and that both show as not connected.
  EXPECT_LT(page.body.find("<strong>instagram</strong>"),
            page.body.find("<strong>tiktok</strong>"));
  EXPECT_EQ(count(page.body, "<span class=\"status status-mittel\">nicht verbunden</span>"), 2u);
  EXPECT_EQ(count(page.body, "class=\"beteiligter\""), 2u);
  EXPECT_FALSE(contains(page.body, "Trennen"));
  EXPECT_EQ(svc().get("/verbindungen").header("location"), "/login");
}

TEST_F(ConnectionsTest, StartSetsTheStateCookieAndRedirectsToConsent) {
  std::string session = newUser();
  for (const std::string platform : {"instagram", "tiktok"}) {
    SCOPED_TRACE(platform);
    auto before = std::chrono::system_clock::now();
    HttpReply reply = svc().get("/oauth/" + platform + "/start", session);
    ASSERT_EQ(reply.status, 303);
    // Counting with the line break in front finds header lines only, not the same words inside a
    // value.
    EXPECT_EQ(count(reply.head, "\r\nSet-Cookie:"), 1u) << reply.head;
    std::smatch m;
    std::string cookie = reply.header("set-cookie");
    ASSERT_TRUE(std::regex_match(
        cookie, m,
        std::regex("postwach_oauth_state=([0-9]+\\.[0-9a-f]{64}\\.[0-9a-f]{64}); Path=/oauth; Expires=(.+ GMT); HttpOnly; "
                   "SameSite=Lax")))
        << cookie;
    // Zeroed first, because strptime sets only the fields its format names. The header is in GMT,
    // hence timegm; mktime would read the fields as local time and shift the result by the zone's
    // offset.
    std::tm tm{};
    ASSERT_TRUE(strptime(m[2].str().c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm));
    auto expires = std::chrono::system_clock::from_time_t(timegm(&tm));
    // The header has whole seconds, so the lower bound is rounded down as well. A start at
    // 12:00:00.7 may yield 12:10:00, which would fail against an unrounded 12:10:00.7. The upper
    // bound leaves one second of slack.
    EXPECT_GE(expires, std::chrono::floor<std::chrono::seconds>(before) + 600s);
    EXPECT_LE(expires, std::chrono::system_clock::now() + 601s);
    std::string location = reply.header("location");
    // The two platforms differ in path, in the name of the client parameter (client_id or
    // client_key) and in scope. The redirect address is PUBLIC_BASE_URL plus the callback path,
    // percent-encoded as a query value.
    std::string expected =
        platform == "instagram"
            ? provider().baseURL() +
                  "/oauth/authorize?client_id=ig-client&redirect_uri=http%3A%2F%2Fpostwach."
                  "example%2Foauth%2Finstagram%2Fcallback&response_type=code&scope=instagram_"
                  "business_basic&state="
            : provider().baseURL() +
                  "/v2/auth/authorize/?client_key=tt-key&redirect_uri=http%3A%2F%2Fpostwach."
                  "example%2Foauth%2Ftiktok%2Fcallback&response_type=code&scope=user.info.basic%"
                  "2Cvideo.list&state=";
    // The consent URL has to end in exactly the state that the cookie holds, since the callback
    // accepts a return only when both agree.
    EXPECT_EQ(location, expected + m[1].str());
  }
  HttpReply unknown = svc().get("/oauth/facebook/start", session);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Plattform nicht konfiguriert\n");
  // Without a session the start goes to the login and sets no state cookie: a state belongs to a
  // session, and here there is none to bind it to.
  HttpReply anonymous = svc().get("/oauth/instagram/start");
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_EQ(anonymous.header("location"), "/login");
  EXPECT_TRUE(anonymous.header("set-cookie").empty());
}

TEST_F(ConnectionsTest, CallbackStateHandling) {
  // One callback and what it must leave behind: the reply, the state cookie, the stored connection
  // and the requests that reached the platform.
  struct Case {
    std::string name;
    std::string platform;  // of the callback; the state is always started on instagram
    // Placeholders: {state} is the started state, {other} the same with its
    // last digit changed, {foreign} a state started by another user, {nonce}
    // 64 hex digits.
    std::string query;
    std::string cookie;  // "{state}", "" (none) or a literal value
    int status;
    std::string body;  // 303: the Location
    bool deletesCookie;
    bool stores;
  };
  const std::string kBroken = "ungültig";
  // The rows also fix the order of the checks. An unconfigured platform answers 404 even with a
  // good state, and a refusal by the platform redirects even with a wrong one. The cookie is
  // deleted once the state has been accepted, so also when the code is missing or empty; a
  // rejected state leaves it in place.
  const Case cases[] = {
      {"no state cookie", "instagram", "code=c&state={state}", "", 400, kBadState, false, false},
      {"empty state cookie", "instagram", "code=c&state=", "=", 400, kBadState, false, false},
      {"state differs in one character", "instagram", "code=c&state={other}", "{state}", 400,
       kBadState, false, false},
      {"state missing", "instagram", "code=c", "{state}", 400, kBadState, false, false},
      {"state longer", "instagram", "code=c&state={state}0", "{state}", 400, kBadState, false,
       false},
      {"consent refused, without any cookie", "instagram",
       "error=access_denied&error_description=nein", "", 303, "/verbindungen", false, false},
      {"consent refused, state wrong", "tiktok", "error=access_denied&state={other}", "{state}",
       303, "/verbindungen", false, false},
      {"empty error counts as none", "instagram", "error=&code=c&state={state}", "{state}", 303,
       "/verbindungen", true, true},
      {"no code", "instagram", "state={state}", "{state}", 400,
       "kein Autorisierungscode erhalten\n", true, false},
      {"empty code", "instagram", "code=&state={state}", "{state}", 400,
       "kein Autorisierungscode erhalten\n", true, false},
      // A state is bound to the platform and the session it was made for.
      {"state of an instagram start on tiktok's callback", "tiktok", "code=c&state={state}",
       "{state}", 400, kBadState, false, false},
      {"another session's state, planted as the cookie", "instagram", "code=c&state={foreign}",
       "{foreign}", 400, kBadState, false, false},
      {"a state of this service's form that it never made", "instagram",
       "code=c&state=1999999999.{nonce}.{nonce}", "1999999999.{nonce}.{nonce}", 400, kBadState,
       false, false},
      {"malformed query", "instagram", "code=%zz&state={state}", "{state}", 400, kBadState, false,
       false},
      {"platform without connector", "facebook", "code=c&state={state}", "{state}", 404,
       "Plattform nicht konfiguriert\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new user for each case, so the connection count starts at 0 and cannot be raised by an
    // earlier case.
    std::string session = newUser();
    std::string account = accountOf(session);
    std::string state = start("instagram", session);
    // Swaps the last digit for 0, or for 1 if it was 0 already. The length stays the same, so the
    // value differs from the real state in exactly one character.
    std::string other = state.substr(0, state.size() - 1) + (state.back() == '0' ? "1" : "0");
    // The second user and their start are made only for the case whose query asks for them.
    std::string foreign =
        c.query.find("{foreign}") != std::string::npos ? start("instagram", newUser()) : "";
    auto fill = [&](std::string text) {
      // The first pair is spelled out because it fixes the element type of the list; the bare
      // braces after it are converted to that type.
      for (auto [from, to] : {std::pair{std::string("{state}"), state},
                              {"{other}", other},
                              {"{foreign}", foreign},
                              {"{nonce}", std::string(64, 'a')}}) {
        // Repeats until no placeholder is left, so 1999999999.{nonce}.{nonce} has both filled and
        // takes the form of a real state. It ends because no replacement contains its own
        // placeholder.
        for (std::size_t at; (at = text.find(from)) != std::string::npos;) {
          text.replace(at, from.size(), to);
        }
      }
      return text;
    };
    std::string cookies = session;
    // An empty entry sends no state cookie at all, while "=" sends one with an empty value. That
    // tells a missing cookie apart from one that equals an empty state parameter.
    if (!c.cookie.empty()) {
      cookies += "; postwach_oauth_state" + (c.cookie == "=" ? "=" : "=" + fill(c.cookie));
    }
    // Cleared right before the callback, so that whatever is recorded afterwards belongs to this
    // callback.
    provider().clearRequests();
    HttpReply reply = callback(c.platform, fill(c.query), cookies);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.status == 303 ? reply.header("location") : reply.body, c.body);
    EXPECT_EQ(contains(reply.head, kStateCookieDeleted), c.deletesCookie) << reply.head;
    EXPECT_EQ(count(reply.head, "\r\nSet-Cookie:"), c.deletesCookie ? 1u : 0u);
    // No connector means no row to look for under facebook, so the count is taken for instagram,
    // where the state was started. It has to stay at 0.
    std::string platform = c.platform == "facebook" ? "instagram" : c.platform;
    EXPECT_EQ(connectionCount(account, platform), c.stores ? "1" : "0");
    // The platform is contacted exactly when a connection is stored: each rejected callback has to
    // fail before the code is exchanged.
    EXPECT_EQ(!provider().requests().empty(), c.stores);
  }
}

TEST_F(ConnectionsTest, ConnectShowsTheConnectionAndSealsTheTokens) {
  std::string session = newUser();
  std::string account = accountOf(session);
  auto before = std::chrono::system_clock::now();
  HttpReply ig = connect("instagram", session);
  ASSERT_EQ(ig.status, 303) << ig.body;
  EXPECT_EQ(ig.header("location"), "/verbindungen");
  HttpReply tt = connect("tiktok", session);
  ASSERT_EQ(tt.status, 303) << tt.body;

  // Sorted by platform, so row 0 is instagram and row 1 is tiktok. The last column is the
  // remaining lifetime in seconds, computed by the database against its own clock.
  auto rows = query(svc().conninfo(),
                    "SELECT platform, platform_user_id, access_token, refresh_token, "
                    "extract(epoch FROM expires_at - now())::bigint FROM platform_connection "
                    "WHERE account_id = '" +
                        account + "' ORDER BY platform");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], "17841400000000001");
  EXPECT_EQ(rows[1][1], "open-" + std::to_string(provider().port()));
  // 60 days are 5,184,000 seconds and one day is 86,400. The 30 seconds allow for the time between
  // storing the token and this query.
  EXPECT_NEAR(std::stoll(*rows[0][4]), 60 * 86400, 30);
  EXPECT_NEAR(std::stoll(*rows[1][4]), 86400, 30);
  for (const auto& row : rows) {
    EXPECT_TRUE(row[2]->starts_with("v1:")) << *row[2];
    // Both columns are searched together for every token the fake platform has handed out, so none
    // may be stored in the clear, not even inside a longer value.
    for (const std::string& secret : provider().issued()) {
      EXPECT_FALSE(contains(*row[2] + *row[3], secret));
    }
  }
  EXPECT_TRUE(rows[1][3]->starts_with("v1:"));
  // Instagram's connection has no refresh token here, and an empty one is stored as empty text
  // rather than sealed. Code that reads the column has to accept both forms.
  EXPECT_EQ(rows[0][3], "");

  HttpReply page = svc().get("/verbindungen", session);
  // The optional S accepts both CET and CEST, so the test passes in winter and in summer.
  std::regex badge(
      "<span class=\"status status-published\">verbunden seit (\\d{2})\\.(\\d{2})\\.(\\d{4}) "
      "(\\d{2}):(\\d{2}) CES?T</span>");
  EXPECT_EQ(std::distance(std::sregex_iterator(page.body.begin(), page.body.end(), badge),
                          std::sregex_iterator()),
            2);
  std::time_t t = std::chrono::system_clock::to_time_t(before);
  char today[16];
  // Formats the day in the time zone of the test process, so the comparison depends on that zone
  // giving the same date as the zone of the page.
  std::strftime(today, sizeof today, "%d.%m.%Y", std::localtime(&t));
  EXPECT_TRUE(contains(page.body, std::string("verbunden seit ") + today)) << page.body;
  for (const char* text :
       {"<form method=\"post\" action=\"/verbindungen/instagram/trennen\"><button type=\"submit\" "
        "class=\"entfernen\">Trennen</button></form>",
        "<form method=\"post\" action=\"/verbindungen/tiktok/trennen\">"}) {
    EXPECT_TRUE(contains(page.body, text)) << text;
  }
  EXPECT_FALSE(contains(page.body, "Verbinden</a>"));
  EXPECT_FALSE(contains(page.body, "nicht verbunden"));
}

TEST_F(ConnectionsTest, ReconnectingReplacesTokensAndResetsTheTime) {
  std::string session = newUser();
  std::string account = accountOf(session);
  ASSERT_EQ(connect("tiktok", session).status, 303);
  auto select =
      "SELECT id, access_token, refresh_token, connected_at, platform_user_id FROM "
      "platform_connection WHERE account_id = '" +
      account + "'";
  auto first = query(svc().conninfo(), select);
  // Makes the second connected_at measurably later, since the comparison below asks for strictly
  // greater.
  std::this_thread::sleep_for(20ms);
  // The scripted answer differs in everything that must be replaced: another access token, an
  // empty refresh token, another open_id and no lifetime. Anything left over from the first
  // connection would show up in the columns compared below.
  provider().script("/v2/oauth/token/",
                    {.body = R"({"access_token":"neu","refresh_token":"","open_id":"anderer"})"});
  ASSERT_EQ(connect("tiktok", session).status, 303);
  auto second = query(svc().conninfo(), select);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // The row keeps its id, so reconnecting updates the existing connection instead of adding a
  // second one.
  EXPECT_EQ(second[0][0], first[0][0]);
  EXPECT_NE(second[0][1], first[0][1]);
  EXPECT_EQ(second[0][2], "");
  // The values arrive as text, so the database compares them as timestamps and answers "t" for
  // true.
  EXPECT_EQ(queryValue(svc().conninfo(), "SELECT '" + *second[0][3] + "'::timestamptz > '" +
                                             *first[0][3] + "'::timestamptz"),
            "t");
  EXPECT_EQ(second[0][4], "anderer");
  // No lifetime in the answer: the token counts as expiring when it arrived.
  EXPECT_NEAR(std::stoll(*queryValue(svc().conninfo(),
                                     "SELECT extract(epoch FROM now() - expires_at)::bigint FROM "
                                     "platform_connection WHERE account_id = '" +
                                         account + "'")),
              0, 30);
}

TEST_F(ConnectionsTest, FailedExchangeAnswers502AndKeepsTheConnection) {
  std::string session = newUser();
  std::string account = accountOf(session);
  ASSERT_EQ(connect("instagram", session).status, 303);
  auto select =
      "SELECT access_token, connected_at, expires_at FROM platform_connection WHERE "
      "account_id = '" +
      account + "'";
  auto before = query(svc().conninfo(), select);
  struct Case {
    std::string path;
    ProviderAnswer answer;
    std::string body;
    std::string logged;  // the whole chain, for the operator
  };
  // The answers fall into three groups for the user: 400 means the login was refused, 503 that the
  // platform is unreachable, and an answer without a usable token that it was invalid. The status
  // and the platform's own words go to the log, not to the browser. The endless answer is cut off
  // at 1048576 bytes, which is 1 MiB.
  const Case cases[] = {
      {"/oauth/access_token",
       {.status = 400, .body = R"({"error_message":"code used"})"},
       "Verbindung fehlgeschlagen: die Plattform hat die Anmeldung abgelehnt\n",
       "socialconnect: instagram code exchange: unerwarteter Status 400: "
       "{\"error_message\":\"code used\"}"},
      {"/oauth/access_token",
       {.status = 503, .body = "gleich wieder da"},
       "Verbindung fehlgeschlagen: Plattform nicht erreichbar\n",
       "socialconnect: instagram code exchange: unerwarteter Status 503: gleich wieder da"},
      {"/oauth/access_token",
       {.body = "{}"},
       "Verbindung fehlgeschlagen: die Plattform hat keine gültige Antwort geliefert\n",
       "socialconnect: instagram code exchange: kein access_token in der Antwort"},
      {"/oauth/access_token",
       {.body = R"({"access_token":"x")", .mode = ProviderAnswer::Mode::Endless},
       "Verbindung fehlgeschlagen: die Plattform hat keine gültige Antwort geliefert\n",
       "socialconnect: instagram code exchange: antwort lesen: Antwort länger als 1048576 Bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Set before connect(), because the exchange runs inside the callback that connect() sends.
    provider().script(c.path, c.answer);
    HttpReply reply = connect("instagram", session);
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, c.body);
    // The log has to be drained before it is searched. It keeps growing over the cases, which is
    // why each one looks for its own distinct text.
    svc().drainLog();
    EXPECT_TRUE(contains(svc().log(), c.logged)) << svc().log();
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    // The state had been accepted before the exchange failed, so its cookie is deleted here too,
    // and another attempt begins with a new start.
    EXPECT_TRUE(contains(reply.head, kStateCookieDeleted));
    // Compares token, connection time and expiry with the snapshot taken before the loop: a failed
    // attempt leaves the working connection as it was.
    EXPECT_EQ(query(svc().conninfo(), select), before);
  }
}

TEST_F(ConnectionsTest, DisconnectAnswers303WhateverItNames) {
  std::string session = newUser();
  std::string account = accountOf(session);
  ASSERT_EQ(connect("instagram", session).status, 303);
  // The first instagram removes the connection and the second finds none. After that come a
  // platform never connected, one without a connector, and names holding an encoded space and an
  // encoded umlaut. All get the same redirect, so disconnecting may be repeated freely.
  for (const char* platform : {"instagram", "instagram", "tiktok", "facebook", "x%20y", "%C3%A4"}) {
    SCOPED_TRACE(platform);
    HttpReply reply =
        svc().postForm(std::string("/verbindungen/") + platform + "/trennen", "", session);
    EXPECT_EQ(reply.status, 303) << reply.body;
    EXPECT_EQ(reply.header("location"), "/verbindungen");
  }
  EXPECT_EQ(connectionCount(account, "instagram"), "0");
  HttpReply page = svc().get("/verbindungen", session);
  EXPECT_EQ(count(page.body, "nicht verbunden"), 2u);
  // A form post without a session is answered with 401, unlike the page itself, which redirects to
  // the login.
  HttpReply anonymous = svc().postForm("/verbindungen/instagram/trennen", "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "nicht angemeldet\n");
}

TEST_F(ConnectionsTest, UnreadableConnectionCanBeReconnectedAndDisconnected) {
  std::string session = newUser();
  std::string account = accountOf(session);
  ASSERT_EQ(connect("instagram", session).status, 303);
  ASSERT_EQ(connect("tiktok", session).status, 303);
  // Damages the stored token directly in the database: the prefix stays, but what follows is no
  // sealed text.
  query(svc().conninfo(),
        "UPDATE platform_connection SET access_token = 'v1:kaputt' WHERE "
        "account_id = '" +
            account + "' AND platform = 'instagram'");
  HttpReply page = svc().get("/verbindungen", session);
  ASSERT_EQ(page.status, 200) << page.body;
  // Cuts the page down to the instagram entry, from its heading to the end of its list item, so
  // that the intact tiktok entry cannot satisfy or spoil the checks.
  std::string instagram = page.body.substr(page.body.find("<strong>instagram</strong>"));
  instagram = instagram.substr(0, instagram.find("</li>"));
  EXPECT_TRUE(contains(instagram,
                       "<span class=\"status status-mittel\">Verbindung nicht mehr "
                       "lesbar — bitte neu verbinden</span>"))
      << instagram;
  EXPECT_TRUE(contains(instagram, "action=\"/verbindungen/instagram/trennen\""));
  // An unreadable connection offers both ways out, reconnecting and disconnecting, while a
  // readable one shows just the button to disconnect.
  EXPECT_TRUE(contains(instagram, "<a class=\"knopf\" href=\"/oauth/instagram/start\">Neu verbinden</a>"));
  EXPECT_FALSE(contains(instagram, "verbunden seit"));
  EXPECT_EQ(count(page.body, "verbunden seit"), 1u);

  ASSERT_EQ(connect("instagram", session).status, 303);
  page = svc().get("/verbindungen", session);
  EXPECT_EQ(count(page.body, "verbunden seit"), 2u);

  // This time the access token stays intact and the refresh token loses even its prefix. One
  // unreadable token is enough for the entry to count as unreadable, and it can still be deleted.
  query(svc().conninfo(),
        "UPDATE platform_connection SET refresh_token = 'Unsinn' WHERE "
        "account_id = '" +
            account + "' AND platform = 'tiktok'");
  EXPECT_EQ(count(svc().get("/verbindungen", session).body, "nicht mehr lesbar"), 1u);
  EXPECT_EQ(svc().postForm("/verbindungen/tiktok/trennen", "", session).status, 303);
  EXPECT_EQ(connectionCount(account, "tiktok"), "0");
}

// The platform sends the browser back from its own site, so a browser sends
// the state cookie but not the (SameSite=Strict) session cookie.
TEST_F(ConnectionsTest, ReturnWithoutSessionCookieIsRepeatedOnce) {
  std::string session = newUser();
  std::string account = accountOf(session);
  std::string state = start("instagram", session);
  std::string q = "code=c-1&state=" + state;
  provider().clearRequests();

  // With the state cookie alone the service answers with a page that reloads the same callback.
  // That reload comes from its own site, so the browser then adds the strict session cookie.
  HttpReply page = callback("instagram", q, stateCookie(state));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  // The address and the body of this page hold the code and the state, so it must be neither
  // cached nor passed on as a referrer.
  EXPECT_EQ(page.header("cache-control"), "no-store");
  EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
  // The state cookie has to survive this step, because the repeated request needs it again. For
  // the same reason the state is not used up yet, and no code is exchanged.
  EXPECT_FALSE(contains(page.head, "Set-Cookie"));
  std::string repeated =
      "/oauth/instagram/callback?code=c-1&amp;state=" + state + "&amp;rueckkehr=1";
  EXPECT_TRUE(
      contains(page.body, "<meta http-equiv=\"refresh\" content=\"0; url=" + repeated + "\">"))
      << page.body;
  EXPECT_TRUE(contains(page.body, "<a href=\"" + repeated + "\">weiter</a>"));
  EXPECT_TRUE(provider().requests().empty());
  EXPECT_EQ(connectionCount(account, "instagram"), "0");

  // Repeated from the service's own page, with the session: connected.
  HttpReply done = callback("instagram", q + "&rueckkehr=1", session + "; " + stateCookie(state));
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(done.header("location"), "/verbindungen");
  EXPECT_EQ(connectionCount(account, "instagram"), "1");

  struct Case {
    std::string name;
    std::string query;
    std::string cookies;
  };
  // The repeat page needs three things: a state cookie, no session cookie at all, and no rueckkehr
  // marker yet. If one is lacking, the way leads to the login. The marker is what keeps a browser
  // that never sends the session from reloading forever.
  const Case toLogin[] = {
      {"repeated and still without a session", q + "&rueckkehr=1", stateCookie(state)},
      {"without a state cookie", q, ""},
      {"a session cookie that no longer holds", q,
       "postwach_session=abgelaufen; " + stateCookie(state)},
      {"consent refused, without a state cookie", "error=access_denied", ""},
  };
  for (const Case& c : toLogin) {
    SCOPED_TRACE(c.name);
    HttpReply reply = callback("instagram", c.query, c.cookies);
    EXPECT_EQ(reply.status, 303);
    EXPECT_EQ(reply.header("location"), "/login");
  }

  // Whatever the query holds, the page quotes it escaped.
  HttpReply hostile =
      callback("tiktok", "code=%22%3E&x=\"><script>alert(1)</script>", stateCookie(state));
  ASSERT_EQ(hostile.status, 200);
  EXPECT_FALSE(contains(hostile.body, "<script>"));
  EXPECT_TRUE(contains(hostile.body,
                       "url=/oauth/tiktok/callback?code=%22%3E&amp;x=&quot;&gt;&lt;script&gt;"))
      << hostile.body;
}

// A state completes one connection only, even when its cookie is sent again.
TEST_F(ConnectionsTest, AStateWorksOnce) {
  std::string session = newUser();
  std::string state = start("instagram", session);
  const std::string q = "code=c-einmal&state=" + state;
  // The first use redirects to the connections page. The second sends the same session, state and
  // cookie again, so the refusal has to come from what the service remembers and not from the
  // browser's having dropped the cookie.
  EXPECT_EQ(callback("instagram", q, session + "; " + stateCookie(state)).status, 303);
  HttpReply again = callback("instagram", q, session + "; " + stateCookie(state));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, kBadState);
}

TEST_F(ConnectionsTest, LoginExpiredDuringConsent) {
  std::string session = newUser();
  std::string account = accountOf(session);
  std::string state = start("tiktok", session);
  // Ends the login between start and callback. The account was looked up earlier, since
  // accountOf() needs the session row that is deleted here.
  query(svc().conninfo(),
        "DELETE FROM session WHERE user_id IN (SELECT id FROM app_user WHERE "
        "account_id = '" +
            account + "')");
  // A session cookie is sent but no longer holds, so the reply is the login with the marker and
  // without it; repeating the request could not help.
  for (const std::string& extra : {std::string(), std::string("&rueckkehr=1")}) {
    HttpReply reply =
        callback("tiktok", "code=c&state=" + state + extra, session + "; " + stateCookie(state));
    EXPECT_EQ(reply.status, 303);
    EXPECT_EQ(reply.header("location"), "/login");
  }
  EXPECT_EQ(connectionCount(account, "tiktok"), "0");
}

TEST_F(ConnectionsTest, StartupLinesAndNoSecretInTheLog) {
  const std::string& log = svc().log();
  EXPECT_TRUE(contains(log,
                       " Plattform instagram konfiguriert, Rücksprungadresse "
                       "http://postwach.example/oauth/instagram/callback\n"))
      << log;
  EXPECT_TRUE(contains(log,
                       " Plattform tiktok konfiguriert, Rücksprungadresse "
                       "http://postwach.example/oauth/tiktok/callback\n"));
  EXPECT_TRUE(contains(log, " POSTWACH_TEST_PLATFORM_URL gesetzt: "));
  EXPECT_FALSE(contains(log, "keine Plattform-Verbindungen"));
  // The log belongs to the whole suite, so this check also covers the connections made by tests
  // that ran earlier in the same process. Run alone, it covers the startup.
  std::vector<std::string> secrets = provider().issued();
  secrets.insert(secrets.end(), {kInstagramSecret, kTikTokSecret, kKey});
  for (const std::string& secret : secrets) EXPECT_FALSE(contains(log, secret)) << secret;
}

// Without connectors the page still lists both platforms.
TEST(ConnectionsWithoutConnectors, PlatformsShowAsNotConfigured) {
  // A service of its own, given the encryption key but no platform settings, so neither platform
  // has a connector.
  Service svc("connections_none", POSTWACH_SOURCE_DIR "/rules", {{"TOKEN_ENCRYPTION_KEY", kKey}});
  std::string session = cookieHeader(svc.registerUser("ohne@example.de"));
  HttpReply page = svc.get("/verbindungen", session);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(count(page.body, "<span class=\"status\">noch nicht konfiguriert</span>"), 2u);
  // The title does not interfere: "Verbindungen" does not contain "Verbinden".
  EXPECT_FALSE(contains(page.body, "Verbinden"));
  EXPECT_FALSE(contains(page.body, "Trennen"));
  for (const char* target : {"/oauth/instagram/start", "/oauth/tiktok/callback?code=c&state=s"}) {
    // Session, state cookie and the state in the query are all supplied, so the 404 can be put
    // down to the lacking connector and not to an earlier check.
    HttpReply reply = svc.get(target, session + "; postwach_oauth_state=s");
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, "Plattform nicht konfiguriert\n");
  }
  // No connector: no repeat page either.
  HttpReply anonymous =
      svc.get("/oauth/instagram/callback?code=c&state=s", "postwach_oauth_state=s");
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_EQ(anonymous.header("location"), "/login");

  // A connection stored earlier still shows and can be removed.
  std::string account = *queryValue(svc.conninfo(), "SELECT account_id FROM app_user");
  // Written straight into the table, as there is no connector to connect through. Removing it
  // works without one as well.
  query(svc.conninfo(),
        "INSERT INTO platform_connection (account_id, platform, platform_user_id, "
        "access_token, refresh_token) VALUES ('" +
            account + "', 'tiktok', 'o', 'v1:alt', '')");
  page = svc.get("/verbindungen", session);
  EXPECT_TRUE(contains(page.body, "action=\"/verbindungen/tiktok/trennen\""));
  EXPECT_FALSE(contains(page.body, "Verbinden</a>"));
  EXPECT_EQ(svc.postForm("/verbindungen/tiktok/trennen", "", session).status, 303);
}

}  // namespace
}  // namespace postwach
