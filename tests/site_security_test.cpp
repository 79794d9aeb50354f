// How requests are admitted (HTTPS, origin), the headers every answer
// carries, safe redirect targets and the OAuth state.
#include <gtest/gtest.h>

#include <regex>

#include "extract/engine.h"
#include "web/oauth_state.h"
#include "web/server.h"
#include "web/site_security.h"

namespace postwach::web {
namespace {

// Uses EXPECT because ASSERT can't be used in a function that returns a value. A list that doesn't
// parse is reported, and the test goes on with a default object.
TrustedProxies proxies(std::string_view list) {
  auto parsed = TrustedProxies::parse(list);
  EXPECT_TRUE(parsed) << list;
  return parsed ? std::move(*parsed) : TrustedProxies();
}

Request request(std::string method, std::string target,
                std::vector<std::pair<std::string, std::string>> headers = {},
                std::string peer = "203.0.113.7") {
  Request req;
  req.method = std::move(method);
  // Splits at the first question mark: "/beitraege?seite=2" gives the path "/beitraege" and the
  // query "seite=2". Without one, substr takes the whole target and the query stays empty.
  std::size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
  for (auto& [name, value] : headers) req.headers.add(name, value);
  req.peerAddress = std::move(peer);
  return req;
}

TEST(SiteSecurity, AdmitTable) {
  // The trailing slash is intended: the expected locations have a single slash between host and
  // path.
  const SiteSecurity httpsSite("https://postwach.example/", proxies("10.0.0.0/8"));
  const SiteSecurity httpSite("http://localhost:8080", proxies("10.0.0.0/8"));
  const SiteSecurity unset("", proxies(""));
  struct Case {
    std::string name;
    // A reference, so the sites above must outlive the table.
    const SiteSecurity& site;
    Request req;
    bool admitted;
    // The value that admit is expected to leave in the request's secure flag, separate from
    // whether the request may pass: a plain HTTP deployment admits requests that are not secure.
    bool secure;
    std::string location;  // of the redirect when not admitted
  };
  const Case cases[] = {
      {"plain HTTP to an HTTPS deployment is sent there", httpsSite,
       request("GET", "/beitraege?seite=2"), false, false,
       "https://postwach.example/beitraege?seite=2"},
      {"a post too, with its method kept", httpsSite, request("POST", "/login"), false, false,
       "https://postwach.example/login"},
      {"the redirect keeps a backslash from reaching the browser", httpsSite,
       request("GET", "/\\evil.example"), false, false, "https://postwach.example/%5Cevil.example"},
      {"a trusted proxy says HTTPS", httpsSite,
       request("GET", "/", {{"X-Forwarded-Proto", "https"}}, "10.1.2.3"), true, true, ""},
      {"its last entry counts", httpsSite,
       request("GET", "/", {{"X-Forwarded-Proto", "http, HTTPS"}}, "10.1.2.3"), true, true, ""},
      {"of its last field: the one a proxy appended", httpsSite,
       request("GET", "/", {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Proto", "http"}},
               "10.1.2.3"),
       false, false, "https://postwach.example/"},
      {"a trusted proxy says plain HTTP", httpsSite,
       request("GET", "/", {{"X-Forwarded-Proto", "http"}}, "10.1.2.3"), false, false,
       "https://postwach.example/"},
      {"a stranger's X-Forwarded-Proto is ignored", httpsSite,
       request("GET", "/", {{"X-Forwarded-Proto", "https"}}), false, false,
       "https://postwach.example/"},
      {"health checks stay reachable", httpsSite, request("GET", "/health"), true, true, ""},
      {"plain HTTP deployment", httpSite, request("GET", "/"), true, false, ""},
      {"plain HTTP deployment behind an HTTPS proxy", httpSite,
       request("GET", "/", {{"X-Forwarded-Proto", "https"}}, "10.9.9.9"), true, true, ""},
      {"no public address", unset, request("GET", "/", {{"X-Forwarded-Proto", "https"}}), true,
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // admit writes to the request, and the table is const, so each case works on a copy.
    Request req = c.req;
    Response res;
    EXPECT_EQ(c.site.admit(req, res), c.admitted);
    EXPECT_EQ(req.secure, c.secure);
    if (c.admitted) continue;
    // 308 makes the browser repeat the same method and body, where 301 or 302 may turn a POST into
    // a GET.
    EXPECT_EQ(res.status, 308);
    EXPECT_EQ(res.headers.get("Location"), c.location);
    // This answer travels over plain HTTP, where a cookie could be read on the way.
    EXPECT_FALSE(res.headers.has("Set-Cookie"));
  }
}

TEST(SiteSecurity, ForeignTable) {
  const SiteSecurity site("https://postwach.example", proxies(""));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool foreign;
  };
  const Case cases[] = {
      {"no browser headers (a script of the owner's)", {{"Host", "intern:8080"}}, false},
      {"same origin", {{"Host", "intern:8080"}, {"Origin", "http://intern:8080"}}, false},
      {"same origin, default port spelled out",
       {{"Host", "intern"}, {"Origin", "http://INTERN:80"}}, false},
      {"the public origin behind a proxy",
       {{"Host", "10.0.0.5:8080"}, {"Origin", "https://postwach.example"}}, false},
      {"typed into the address bar", {{"Host", "intern"}, {"Sec-Fetch-Site", "none"}}, false},
      {"own page by fetch metadata",
       {{"Host", "intern"}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://intern"}}, false},
      {"another site", {{"Host", "intern"}, {"Origin", "https://evil.example"}}, true},
      {"a sibling subdomain",
       {{"Host", "postwach.example"},
        {"Sec-Fetch-Site", "same-site"},
        {"Origin", "https://evil.postwach.example"}},
       true},
      {"same-site even with a matching origin",
       {{"Host", "intern"}, {"Sec-Fetch-Site", "same-site"}, {"Origin", "http://intern"}}, true},
      {"cross-site", {{"Host", "intern"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"an opaque origin", {{"Host", "intern"}, {"Origin", "null"}}, true},
      {"an origin without a host header", {{"Origin", "http://intern"}}, true},
      {"the public host with another port",
       {{"Host", "intern"}, {"Origin", "https://postwach.example:8443"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(site.foreign(request("POST", "/pruefen", c.headers)), c.foreign);
  }

  // The scheme counts where the service knows it.
  const Case schemes[] = {
      {"the public origin over plain HTTP",
       {{"Host", "intern"}, {"Origin", "http://postwach.example"}}, true},
      {"another scheme", {{"Host", "intern"}, {"Origin", "ws://intern"}}, true},
      {"an HTTPS request from a plain-HTTP page",
       {{"Host", "intern"}, {"Origin", "http://intern"}, {"X-Secure", ""}}, true},
      {"an HTTPS request from its own page",
       {{"Host", "intern"}, {"Origin", "https://intern"}, {"X-Secure", ""}}, false},
      {"a plain request from a page behind an untrusted TLS proxy",
       {{"Host", "intern"}, {"Origin", "https://intern"}}, false},
  };
  for (const Case& c : schemes) {
    SCOPED_TRACE(c.name);
    Request req = request("POST", "/pruefen", c.headers);
    // X-Secure is only this table's marker. It stands in for the flag that admit would set, as
    // foreign is called directly here; has looks at presence, so an empty value is enough. The
    // cases are not symmetric: a request known to be secure refuses an http origin, but one not
    // known to be secure accepts an https origin, because a TLS proxy that isn't trusted may stand
    // in front.
    req.secure = req.headers.has("X-Secure");
    EXPECT_EQ(site.foreign(req), c.foreign);
  }
}

TEST(SiteSecurity, HeadersEveryAnswerCarries) {
  Response page;
  SiteSecurity::addHeaders(page);
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(page.headers.get("Content-Security-Policy"),
            "default-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'");
  EXPECT_EQ(page.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page.headers.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.headers.get("Referrer-Policy"), "same-origin");

  // What a handler chose stays.
  Response own;
  // Two headers are set beforehand, with values unlike the defaults, so that overwriting them
  // would show.
  own.headers.set("Cache-Control", "public, max-age=3600");
  own.headers.set("Referrer-Policy", "no-referrer");
  SiteSecurity::addHeaders(own);
  EXPECT_EQ(own.headers.get("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(own.headers.get("Referrer-Policy"), "no-referrer");
}

TEST(SafeLocation, Table) {
  // Browsers read "//host" and "/\host" as another site, so leading slashes shrink to one and a
  // backslash is encoded. Other unsuitable bytes are encoded one at a time, which turns the two
  // UTF-8 bytes of an umlaut into "%C3%A4". Existing escapes such as "%2F" stay as they are and
  // are not encoded twice.
  const std::pair<std::string, std::string> cases[] = {
      {"/beitraege?seite=2", "/beitraege?seite=2"},
      {"/\\evil.example", "/%5Cevil.example"},
      {"//evil.example", "/evil.example"},
      {"///evil.example", "/evil.example"},
      {"/a b\t\x7f\xc3\xa4", "/a%20b%09%7F%C3%A4"},
      {"/%2F%2Fevil", "/%2F%2Fevil"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safeLocation(in), out) << in;
}

// Every route that changes state refuses another site's page, whatever it
// is and whoever is logged in: the table is the server's own route table,
// so a route added later is in it too.
TEST(ServerRoutes, EveryWriteRefusesForeignPages) {
  // Two of the arguments are null, so the refusals and the login guard below have to answer
  // without them.
  auto server = Server::NewServer(std::make_shared<extract::Engine>(), {}, nullptr, nullptr,
                                  "dossiers", "assets", {});
  ASSERT_TRUE(server) << server.error().message();
  const std::string id = "0b0e7c7e-4c3f-4b9e-9a53-3c1d2b6a9f10";
  int writes = 0;
  for (std::string_view pattern : (*server)->router().patterns()) {
    std::string_view method = pattern.substr(0, pattern.find(' '));
    // Every method other than GET counts as a write, so a GET route that changed state would not
    // be covered here.
    if (method == "GET") continue;
    ++writes;
    // A pattern is a method, a space and a path. Placeholders in braces become an id in UUID form
    // so that the path matches its route; the expression knows only lower-case names.
    std::string path = std::regex_replace(std::string(pattern.substr(pattern.find(' ') + 1)),
                                          std::regex(R"(\{[a-z]+\})"), id);
    // The first set is refused for its origin. The second has the service's own origin, so only
    // the fetch metadata can give it away. The origin must stay the second entry, because the
    // trace message reads headers[1].
    for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"Host", "postwach.example"}, {"Origin", "https://evil.example"}},
             {{"Host", "postwach.example"},
              {"Origin", "https://postwach.example"},
              {"Sec-Fetch-Site", "same-site"}}}) {
      SCOPED_TRACE(std::string(pattern) + " from " + headers[1].second);
      Request req = request(std::string(method), path, headers);
      // A browser may attach the session cookie to a forged request, so having one must not help
      // it past the check.
      req.headers.add("Cookie", "postwach_session=irgendein-token");
      Response res;
      (*server)->ServeHTTP(req, res);
      EXPECT_EQ(res.status, 403);
      // The exact text ties the 403 to the origin check and not to some other refusal.
      EXPECT_EQ(res.body, "Anfrage einer fremden Seite abgelehnt\n");
    }
  }
  // Without a lower bound the test would also pass if the route table came back empty and the loop
  // never ran.
  EXPECT_GE(writes, 10);

  // The same request from the service's own page gets past the check (to
  // the login guard here, as nobody is logged in).
  Request own = request("POST", "/pruefen",
                        {{"Host", "postwach.example"},
                         {"Origin", "http://postwach.example"},
                         {"Sec-Fetch-Site", "same-origin"}});
  Response res;
  (*server)->ServeHTTP(own, res);
  // 401 instead of 403 shows that the origin check let the request through, and the header below
  // that refusals carry the common headers too.
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
}

TEST(OAuthState, BoundToPlatformSessionAndTime) {
  const std::string key = "schluessel-fuer-tests";
  // One fixed time serves for issuing and checking, so the expiry cases don't depend on how fast
  // the test runs.
  const auto now = std::chrono::system_clock::now();
  auto issued = issueOAuthState(key, "instagram", "sitzung-a", now);
  ASSERT_TRUE(issued);
  const std::string& state = *issued;
  // The digits before the first dot are the expiry and the last 64 hex digits the signature, which
  // is why the edits below touch the first and the last character.
  EXPECT_TRUE(std::regex_match(state, std::regex(R"([0-9]+\.[0-9a-f]{64}\.[0-9a-f]{64})")))
      << state;
  std::string tampered = state;
  // Picks a digit that differs from the present one and is still hex, so the form stays valid and
  // only the signature is wrong.
  tampered[tampered.size() - 1] = tampered.back() == '0' ? '1' : '0';
  // Made with the key, but for a time far ahead: still refused.
  auto farAhead = issueOAuthState(key, "instagram", "sitzung-a", now + std::chrono::hours(24 * 365));
  ASSERT_TRUE(farAhead);
  std::string laterExpiry = state;
  // Stays a single digit, so the length and form are kept: a leading 1 becomes 2, and 9 goes down
  // to 8 because adding one would leave the digits.
  laterExpiry[0] = laterExpiry[0] == '9' ? '8' : static_cast<char>(laterExpiry[0] + 1);
  struct Case {
    std::string name, key, state, platform, session;
    std::chrono::system_clock::time_point at;
    bool valid;
  };
  // The two expiry cases lie one second either side of the lifetime. The state made for next year
  // has a correct signature and has not expired at now, so only an upper limit on the remaining
  // time can refuse it.
  const Case cases[] = {
      {"as issued", key, state, "instagram", "sitzung-a", now, true},
      {"just before it expires", key, state, "instagram", "sitzung-a",
       now + kOAuthStateLifetime - std::chrono::seconds(1), true},
      {"expired", key, state, "instagram", "sitzung-a",
       now + kOAuthStateLifetime + std::chrono::seconds(1), false},
      {"another platform's callback", key, state, "tiktok", "sitzung-a", now, false},
      {"another session", key, state, "instagram", "sitzung-b", now, false},
      {"no session", key, state, "instagram", "", now, false},
      {"another key", "anderer-schluessel", state, "instagram", "sitzung-a", now, false},
      {"changed signature", key, tampered, "instagram", "sitzung-a", now, false},
      {"changed expiry", key, laterExpiry, "instagram", "sitzung-a", now, false},
      {"a bare random value", key, std::string(64, 'a'), "instagram", "sitzung-a", now, false},
      {"signed, but valid for longer than a state lives", key, *farAhead, "instagram",
       "sitzung-a", now, false},
      {"empty", key, "", "instagram", "sitzung-a", now, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checking does not use a state up: the same one passes in the first two cases. Single use is
    // the job of UsedOAuthStates below.
    EXPECT_EQ(validOAuthState(c.key, c.state, c.platform, c.session, c.at), c.valid);
  }
  // All inputs equal those of the first state, including the time, so only the random part can
  // make the two differ.
  auto other = issueOAuthState(key, "instagram", "sitzung-a", now);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, state);  // a fresh nonce each time

  // Each state is claimed once; a claim is forgotten once it has expired.
  UsedOAuthStates used;
  EXPECT_TRUE(used.claim(state, now));
  // Five seconds later the state has not expired, so the first claim still blocks it.
  EXPECT_FALSE(used.claim(state, now + std::chrono::seconds(5)));
  EXPECT_TRUE(used.claim(*other, now));
  // Refused although nobody claimed it before: text without the form of a state can't be claimed
  // at all.
  EXPECT_FALSE(used.claim("kein.state", now));
}

}  // namespace
}  // namespace postwach::web
