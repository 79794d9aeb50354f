/*
 * Runs the web service over HTTP and checks registration, login, logout and the access guards from
 * outside, then queries its database to see what was stored. The AuthTest tests share one service
 * and one database, so they use their own e-mail addresses and mostly compare row counts from
 * before and after a request. A registration or login yields a cookie token, which later requests
 * send back, while the session table is searched by the token's SHA-256. HttpsDeployment starts a
 * second service with other settings, because cookie name and redirects differ there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "support/service.h"
#include "support/text.h"

namespace postwach {
namespace {

using testing::contains;
using testing::cookieHeader;
using testing::query;
using testing::queryValue;
using testing::sha256Hex;
using testing::urlEncode;


// GoogleTest calls SetUpTestSuite once for the suite, not before each test, so rows written by one
// test are still there for the next. A new test needs an e-mail address of its own and cannot
// expect an empty table.
class AuthTest : public testing::ServiceSuite {
 protected:
  static void SetUpTestSuite() { startService("auth_e2e"); }
  // The count is text, so it is fit for a test of equality but not of order: as text, "10" sorts
  // before "9".
  static std::string count(const std::string& table) {
    return testing::countRows(svc().conninfo(), table);
  }
};

TEST_F(AuthTest, FormPages) {
  auto login = svc().get("/login");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.header("content-type"), "text/html; charset=utf-8");
  // Checking fragments leaves the rest of the page free to change; the streamed text names the
  // fragment that is missing.
  for (const char* text :
       {"<html lang=\"de\">", "<title>Anmelden — Postwach</title>", "<h1>Anmelden</h1>",
        "action=\"/login\"", "name=\"email\"", "type=\"password\"",
        "<a href=\"/register\">Noch kein Konto? Registrieren</a>"}) {
    EXPECT_TRUE(contains(login.body, text)) << text;
  }
  // This class marks the error paragraph that refused forms must show in the tests below, so a
  // form opened for the first time has to be without it.
  EXPECT_FALSE(contains(login.body, "class=\"fehler\""));
  // The public header: a visitor can reach the directory and the other form.
  EXPECT_TRUE(contains(login.body, "<nav>\n  <a href=\"/login\">Anmelden</a>\n  <a href=\"/register\">"
                                   "Registrieren</a>\n  <a href=\"/kanzleien\">Kanzlei-Verzeichnis</a>"));
  auto reg = svc().get("/register");
  // The minlength attribute repeats in the browser the lower bound that RegistrationFailures tests
  // on the server, so the two have to change together.
  for (const char* text : {"<title>Registrieren — Postwach</title>",
                           "Name (Creator, Agentur, Marke oder Kanzlei)",
                           "<option value=\"creator\" selected>Creator</option>",
                           "<option value=\"kanzlei\">Kanzlei</option>", "minlength=\"8\"",
                           "Passwort (mind. 8 Zeichen)", "Konto anlegen",
                           "<a href=\"/login\">Schon ein Konto? Anmelden</a>"}) {
    EXPECT_TRUE(contains(reg.body, text)) << text;
  }
}

TEST_F(AuthTest, RegistrationFailures) {
  struct Case {
    std::string email, password, role, accountName;
    std::string message;  // empty: accepted
  };
  const std::string umlauts = "äöüß";  // 4 characters, 8 bytes
  // The password rows sit on both sides of each limit: 7 bytes are refused and 8 accepted, 72
  // accepted and 73 refused. Length is counted in bytes, since four letters of two bytes each
  // pass. The role admin gets the same general form error as a role that does not exist, so the
  // form cannot be used to become an administrator.
  const Case cases[] = {
      {"acht@example.de", "12345678", "creator", "A", ""},
      {"sieben@example.de", "1234567", "creator", "A",
       "auth: passwort muss mindestens 8 Zeichen haben"},
      {"umlaut@example.de", umlauts, "marke", "A", ""},
      {"lang@example.de", std::string(73, 'x'), "creator", "A",
       "auth: passwort hashen: bcrypt: password length exceeds 72 bytes"},
      {"zweiundsiebzig@example.de", std::string(72, 'x'), "agentur", "A", ""},
      {"admin@example.de", "12345678", "admin", "A", "ungültiges Formular"},
      {"boss@example.de", "12345678", "chef", "A", "ungültiges Formular"},
      {"", "12345678", "creator", "A", "Alle Felder sind Pflicht"},
      {"leer@example.de", "12345678", "creator", "", "Alle Felder sind Pflicht"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email + " / " + c.role);
    // Taken anew for each case, because accepted cases add rows; counts from before the loop would
    // be out of date after the first case.
    std::string accounts = count("account"), users = count("app_user");
    auto reply = svc().postForm("/register", urlEncode({{"account_name", c.accountName},
                                                        {"email", c.email},
                                                        {"password", c.password},
                                                        {"role", c.role}}));
    if (c.message.empty()) {
      EXPECT_EQ(reply.status, 303);
      EXPECT_EQ(reply.header("location"), "/");
      EXPECT_FALSE(testing::sessionToken(reply).empty());
      continue;
    }
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(contains(reply.body, "<p class=\"fehler\">" + c.message + "</p>")) << reply.body;
    EXPECT_EQ(reply.header("set-cookie"), "");
    EXPECT_EQ(count("account"), accounts);
    EXPECT_EQ(count("app_user"), users);
  }
  // This counts the whole shared table, so it relies on running before
  // AdminLandingAndRoleChangeOnTheNextRequest, which turns a user into an admin. GoogleTest keeps
  // the order of definition unless told to shuffle.
  EXPECT_EQ(queryValue(svc().conninfo(),
                       "SELECT count(*) FROM app_user WHERE role = 'admin' OR role = 'chef'"),
            "0");
}

// Name, password and role differ from the first registration, so only the address can cause the
// refusal. One registration writes both an account and a user; when the user is refused, the
// account must not remain.
TEST_F(AuthTest, DuplicateEmailLeavesNoAccountBehind) {
  svc().registerUser("doppelt@example.de");
  // Counted after the first registration, which adds an account of its own.
  std::string accounts = count("account");
  auto again = svc().postForm("/register", urlEncode({{"account_name", "Zweites Konto"},
                                                      {"email", "doppelt@example.de"},
                                                      {"password", "anderes123"},
                                                      {"role", "kanzlei"}}));
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(contains(again.body,
                       "Nutzer konnte nicht angelegt werden — E-Mail evtl. schon vergeben"));
  EXPECT_EQ(count("account"), accounts);
  EXPECT_EQ(queryValue(svc().conninfo(), "SELECT count(*) FROM account WHERE name = 'Zweites Konto'"),
            "0");
}

TEST_F(AuthTest, SessionCookieAndStoredHash) {
  auto reply = svc().postForm("/register", urlEncode({{"account_name", "Keks GmbH"},
                                                      {"email", "keks@example.de"},
                                                      {"password", "geheim123"},
                                                      {"role", "agentur"}}));
  ASSERT_EQ(reply.status, 303);
  std::string cookie = reply.header("set-cookie");
  std::smatch m;
  // regex_match has to cover the whole header, so an additional attribute such as Secure fails
  // here. The match results point into the string they were made from, which is why the header is
  // kept in a named variable and not passed as a temporary.
  ASSERT_TRUE(std::regex_match(
      cookie, m,
      std::regex("postwach_session=([0-9a-f]{64}); Path=/; Expires=([A-Z][a-z]{2}, \\d{2} "
                 "[A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT); HttpOnly; SameSite=Strict")))
      << cookie;
  std::string token = m[1];
  // The row is keyed by the token's hash; the token itself is nowhere stored.
  EXPECT_EQ(queryValue(svc().conninfo(), "SELECT count(*) FROM session WHERE token = '" + token + "'"),
            "0");
  // 720 hours are 30 days. Rounding absorbs the time since the registration: two seconds later
  // 719.9994 hours are left, which still gives 720.
  EXPECT_EQ(queryValue(svc().conninfo(),
                       "SELECT round(extract(epoch FROM expires_at - now()) / 3600) FROM session "
                       "WHERE token = '" + sha256Hex(token) + "'"),
            "720");
  EXPECT_EQ(svc().get("/", cookieHeader(token)).status, 200);
}

// Text with a NUL byte cannot be stored as it is; it must not be cut short
// into another account's name or another user's address either.
TEST_F(AuthTest, NulBytesAreRefused) {
  std::string accounts = count("account"), users = count("app_user");
  // The body is written by hand because the escapes are the point: %00 is a NUL byte and %40 the @
  // sign. Cut at the NUL, the name would be stored as Acme.
  auto reg = svc().postForm("/register", "account_name=Acme%00X&email=nul%40example.de&"
                                         "password=geheim123&role=creator");
  EXPECT_EQ(reg.status, 200);
  EXPECT_TRUE(contains(reg.body, "<p class=\"fehler\">")) << reg.body;
  EXPECT_EQ(reg.header("set-cookie"), "");
  EXPECT_EQ(count("account"), accounts);
  EXPECT_EQ(count("app_user"), users);

  // Neither does an address the database would refuse leave an account
  // without a user behind.
  for (const char* email : {"n2%40x.de%00y", "n4%ff%40x.de"}) {
    // The first address holds a NUL byte, the second the byte ff, which occurs nowhere in valid
    // UTF-8.
    auto refused = svc().postForm("/register", std::string("account_name=Acme&email=") + email +
                                                    "&password=geheim123&role=creator");
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(contains(refused.body, "<p class=\"fehler\">ungültiges Formular</p>")) << refused.body;
  }
  EXPECT_EQ(count("account"), accounts);

  svc().registerUser("a@x.de", "geheim123");
  // The password is right, and up to the NUL the address is that of the user just registered. If
  // the address were cut there, this login would succeed and set a cookie.
  auto login = svc().postForm("/login", "email=a%40x.de%00y&password=geheim123");
  EXPECT_EQ(login.status, 200);
  EXPECT_TRUE(contains(login.body, "<p class=\"fehler\">E-Mail oder Passwort falsch</p>"));
  EXPECT_EQ(login.header("set-cookie"), "");
}

// Login, registration and logout carry no session that SameSite could
// protect: another site's page must not be able to post them.
TEST_F(AuthTest, CrossSitePostsAreRefused) {
  svc().registerUser("quer@example.de", "geheim123");
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string login = urlEncode({{"email", "quer@example.de"}, {"password", "geheim123"}});
  struct Case {
    std::string name, headers;
    int status;
  };
  // Either header alone is enough for a refusal. The port is part of an origin, so localhost:9999
  // is foreign although the host matches. A request with neither header passes, which keeps
  // clients working that send none.
  const Case cases[] = {
      {"fetch metadata", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"other origin", "Origin: http://angreifer.example\r\n", 403},
      {"other port", "Origin: http://localhost:9999\r\n", 403},
      {"opaque origin", "Origin: null\r\n", 403},
      {"same origin", "Origin: http://localhost\r\nSec-Fetch-Site: same-origin\r\n", 303},
      {"no origin (older clients)", "", 303},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string users = count("app_user");
    for (const char* target : {"/login", "/register", "/logout"}) {
      // The address is built from the case name so that the two accepted cases do not collide with
      // each other; a duplicate would answer 200 instead of 303.
      std::string body = std::string(target) == "/register"
                             ? urlEncode({{"account_name", "Quer"},
                                          {"email", c.name + "@quer.example"},
                                          {"password", "geheim123"},
                                          {"role", "creator"}})
                             : login;
      auto reply = testing::httpRequest(svc().port(), "POST", target, form + c.headers, body);
      EXPECT_EQ(reply.status, c.status) << target;
      if (c.status == 403) {
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply.header("set-cookie"), "") << target;
      }
    }
    // Only refused cases can be compared, since an accepted pass through the loop registers a
    // user.
    if (c.status == 403) {
      EXPECT_EQ(count("app_user"), users);
    }
  }
}

// A logged-in write from another site's page changes nothing, whichever
// route it is (the table over all routes is in site_security_test).
TEST_F(AuthTest, CrossSiteWritesWithASessionAreRefused) {
  std::string cookie = cookieHeader(svc().registerUser("fremd@example.de"));
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\nCookie: " + cookie + "\r\n";
  std::string checks = count("submission");
  // The first set has a matching Origin and is refused for same-site alone: a sibling subdomain
  // counts as the same site but not as the same origin. The second set is refused for its Origin
  // alone.
  for (const char* headers : {"Sec-Fetch-Site: same-site\r\nOrigin: http://localhost\r\n",
                              "Origin: https://evil.example\r\n"}) {
    auto reply = testing::httpRequest(svc().port(), "POST", "/pruefen", form + headers,
                                      "platform=instagram&post_type=feed&caption=Hallo");
    EXPECT_EQ(reply.status, 403) << headers;
    EXPECT_EQ(reply.body, "Anfrage einer fremden Seite abgelehnt\n");
  }
  // The status alone would not show whether the submission was stored before the refusal went out.
  EXPECT_EQ(count("submission"), checks);
}

// Pages that depend on the session are kept by no cache, framed by no
// other site, and run no inline code.
TEST_F(AuthTest, PagesCarryTheSecurityHeaders) {
  std::string cookie = cookieHeader(svc().registerUser("kopf@example.de"));
  for (const auto& [target, session] : std::vector<std::pair<std::string, std::string>>{
           {"/", cookie}, {"/beitraege", cookie}, {"/login", ""}, {"/kanzleien", ""}}) {
    SCOPED_TRACE(target);
    auto page = svc().get(target, session);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("cache-control"), "no-store");
    EXPECT_EQ(page.header("content-security-policy"),
              "default-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'");
    EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(page.header("x-frame-options"), "DENY");
    EXPECT_EQ(page.header("referrer-policy"), "same-origin");
    // The policy above allows no inline styles or handlers, so a browser would ignore such
    // attributes and the page would break without an error from the server.
    EXPECT_FALSE(contains(page.body, "style=\"")) << "inline style";
    EXPECT_FALSE(contains(page.body, "hx-on")) << "inline handler";
  }
  // The stylesheet is the same for all visitors, so unlike the pages it may be kept by shared
  // caches, here for one hour.
  auto css = svc().get("/static/app.css");
  EXPECT_EQ(css.header("cache-control"), "public, max-age=3600");
  EXPECT_EQ(css.header("x-content-type-options"), "nosniff");
}

// Behind an HTTPS proxy: the session cookie is Secure with the __Host-
// prefix, and a plain-HTTP request is sent to the HTTPS address before it
// can set or read any cookie.
TEST(HttpsDeployment, CookiesNeverTravelInClear) {
  // A service of its own also brings a database without users, which is what lets the check below
  // expect exactly 0. The proxy list names loopback in its IPv4 and IPv6 form, so the
  // X-Forwarded-Proto header sent by this test is taken into account.
  testing::Service svc("auth_https", POSTWACH_SOURCE_DIR "/rules",
                       {{"PUBLIC_BASE_URL", "https://postwach.example"},
                        {"TRUSTED_PROXIES", "127.0.0.1, ::1"}});
  const std::string viaProxy = "X-Forwarded-Proto: https\r\n";
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string registration = urlEncode({{"account_name", "Sicher GmbH"},
                                              {"email", "sicher@example.de"},
                                              {"password", "geheim123"},
                                              {"role", "agentur"}});

  // Plain HTTP: redirected, method kept, no cookie, nothing stored.
  auto plain = testing::httpRequest(svc.port(), "POST", "/register?x=1", form, registration);
  EXPECT_EQ(plain.status, 308);
  // Path and query are kept, while scheme and host come from the configured public address.
  EXPECT_EQ(plain.header("location"), "https://postwach.example/register?x=1");
  EXPECT_EQ(plain.header("set-cookie"), "");
  EXPECT_EQ(queryValue(svc.conninfo(), "SELECT count(*) FROM app_user"), "0");
  // The health check is exempt from the redirect and answers over plain HTTP.
  EXPECT_EQ(testing::httpRequest(svc.port(), "GET", "/health").status, 200);

  // The same form as before is accepted now, which also shows that the redirected attempt did not
  // take the address.
  auto reg = testing::httpRequest(svc.port(), "POST", "/register", form + viaProxy, registration);
  ASSERT_EQ(reg.status, 303) << reg.body;
  std::smatch m;
  std::string cookie = reg.header("set-cookie");
  // Browsers accept a cookie with the __Host- prefix only if it is Secure, has Path=/ and names no
  // Domain, so these attributes cannot be changed one by one.
  ASSERT_TRUE(std::regex_match(cookie, m,
                               std::regex("__Host-postwach_session=([0-9a-f]{64}); Path=/; "
                                          "Expires=[^;]+; HttpOnly; Secure; SameSite=Strict")))
      << cookie;
  const std::string token = m[1];
  auto page = [&](const std::string& headers) {
    return testing::httpRequest(svc.port(), "GET", "/beitraege", headers).status;
  };
  EXPECT_EQ(page(viaProxy + "Cookie: __Host-postwach_session=" + token + "\r\n"), 200);
  // The name without the prefix is what a sibling subdomain could plant.
  EXPECT_EQ(page(viaProxy + "Cookie: postwach_session=" + token + "\r\n"), 303);
  // The cookie sent over plain HTTP is never looked at.
  EXPECT_EQ(page("Cookie: __Host-postwach_session=" + token + "\r\n"), 308);

  auto logout = testing::httpRequest(
      svc.port(), "POST", "/logout", viaProxy + "Cookie: __Host-postwach_session=" + token + "\r\n");
  EXPECT_EQ(logout.status, 303);
  // The deleting cookie needs Secure and Path=/ as well, or browsers would reject it because of
  // the prefix and keep the old one.
  EXPECT_EQ(logout.header("set-cookie"), "__Host-postwach_session=; Path=/; Max-Age=0; Secure");
  // Sending the old token again shows that logout ends the session on the server, not just in the
  // browser.
  EXPECT_EQ(page(viaProxy + "Cookie: __Host-postwach_session=" + token + "\r\n"), 303);
}

TEST_F(AuthTest, LoginLogoutAndDeadTokens) {
  svc().registerUser("Gross@Example.de", "richtig123");
  // The first pair differs from the registered address only in upper and lower case, so addresses
  // are compared exactly. A wrong password and an unknown address get the same answer, which does
  // not tell whether the address is registered.
  const std::pair<std::string, std::string> wrong[] = {
      {"gross@example.de", "richtig123"}, {"Gross@Example.de", "falsch123"},
      {"niemand@example.de", "richtig123"}, {"", ""}};
  for (const auto& [email, password] : wrong) {
    auto reply = svc().postForm("/login", urlEncode({{"email", email}, {"password", password}}));
    EXPECT_EQ(reply.status, 200) << email;
    EXPECT_TRUE(contains(reply.body, "<p class=\"fehler\">E-Mail oder Passwort falsch</p>"));
  }
  std::string token = svc().login("Gross@Example.de", "richtig123");
  ASSERT_FALSE(token.empty());
  // A second login of the same user gives an independent session, needed below to show that logout
  // ends just the one whose cookie was sent.
  std::string other = svc().login("Gross@Example.de", "richtig123");
  EXPECT_EQ(svc().get("/", cookieHeader(token)).status, 200);

  auto logout = testing::httpRequest(svc().port(), "POST", "/logout",
                                     "Cookie: " + cookieHeader(token) + "\r\n");
  EXPECT_EQ(logout.status, 303);
  EXPECT_EQ(logout.header("location"), "/login");
  EXPECT_EQ(logout.header("set-cookie"), "postwach_session=; Path=/; Max-Age=0");
  // The old token admits nothing any more; the other session lives on.
  EXPECT_EQ(svc().get("/", cookieHeader(token)).status, 303);
  // A page sends visitors without a session to the login by redirect, whereas this route answers a
  // write with 401 and plain text.
  auto api = svc().postForm("/pruefen", "", cookieHeader(token));
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(api.body, "nicht angemeldet\n");
  EXPECT_EQ(svc().get("/", cookieHeader(other)).status, 200);

  // Logout without a cookie is no error and gives the same answer, so it can be repeated.
  auto bare = testing::httpRequest(svc().port(), "POST", "/logout");
  EXPECT_EQ(bare.status, 303);
  EXPECT_EQ(bare.header("set-cookie"), "postwach_session=; Path=/; Max-Age=0");
}

TEST_F(AuthTest, GuardsRefuseMissingUnknownAndExpiredSessions) {
  std::string expired = svc().registerUser("abgelaufen@example.de");
  // Moving the expiry into the past spares the test a wait; the row is found by the hash because
  // the plain token is not in the table.
  query(svc().conninfo(), "UPDATE session SET expires_at = now() - interval '1 second' WHERE token = '" +
                              sha256Hex(expired) + "'");
  // The cases are no cookie, an empty value, an unknown token and an expired one. 64 times the
  // letter a has the form of a real token, so it can fail only because no session belongs to it.
  for (const std::string& cookie :
       {std::string(), std::string("postwach_session="), cookieHeader(std::string(64, 'a')),
        cookieHeader(expired)}) {
    SCOPED_TRACE(cookie);
    auto page = svc().get("/", cookie);
    EXPECT_EQ(page.status, 303);
    EXPECT_EQ(page.header("location"), "/login");
    auto api = svc().postForm("/pruefen", "platform=instagram", cookie);
    EXPECT_EQ(api.status, 401);
    EXPECT_EQ(api.body, "nicht angemeldet\n");
    // The missing session is noticed before the role: visitors get the redirect here, while a
    // logged-in user who is no admin gets 404.
    auto admin = svc().get("/admin", cookie);
    EXPECT_EQ(admin.status, 303);
  }
  // The expired row stays; nothing deletes it.
  EXPECT_EQ(queryValue(svc().conninfo(), "SELECT count(*) FROM session WHERE token = '" +
                                             sha256Hex(expired) + "'"),
            "1");
}

TEST_F(AuthTest, AdminLandingAndRoleChangeOnTheNextRequest) {
  std::string token = svc().registerUser("bald-admin@example.de");
  auto refused = svc().get("/admin", cookieHeader(token));
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, "nicht gefunden\n");
  EXPECT_FALSE(contains(svc().get("/", cookieHeader(token)).body, "<a href=\"/admin\">Admin</a>"));

  // The role is set in the database because the registration form refuses admin. The same token is
  // used before and after, so the role must be read anew on each request and not be fixed at
  // login.
  query(svc().conninfo(), "UPDATE app_user SET role = 'admin' WHERE email = 'bald-admin@example.de'");
  EXPECT_NE(svc().get("/admin", cookieHeader(token)).status, 404);
  EXPECT_TRUE(contains(svc().get("/", cookieHeader(token)).body, "<a href=\"/admin\">Admin</a>"));
  // This relies on geheim123 being the password that registerUser uses when none is given.
  auto login = svc().postForm("/login", urlEncode({{"email", "bald-admin@example.de"},
                                                   {"password", "geheim123"}}));
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(login.header("location"), "/admin");
}

}  // namespace
}  // namespace postwach
