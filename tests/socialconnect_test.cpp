// The OAuth connectors against the fake platform on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

#include "socialconnect/connector.h"
#include "socialconnect/exchange.h"
#include "socialconnect/media.h"
#include "support/fakeoauth.h"
#include "support/http_client.h"
#include "support/text.h"

namespace postwach::socialconnect {
namespace {

using namespace std::chrono_literals;
using testing::contains;
using testing::FakeOAuthProvider;
using testing::ProviderAnswer;
using Mode = ProviderAnswer::Mode;

// Connectors append "/oauth/instagram/callback" or "/oauth/tiktok/callback" to this base. Its
// percent-encoded form, "https%3A%2F%2Fpostwach.example%2F", is written out by hand in the
// expected URLs and bodies below, so a change here has to be repeated there.
constexpr const char* kBase = "https://postwach.example";
// Holds a space, umlauts and the form delimiters on purpose, so that the raw and the escaped form
// differ. Escaped it reads "geheim+%C3%A4%C3%B6%C3%BC+%2B%2F%3D%26x"; an unescaped "&" would cut
// the form field short, and a message could show either form.
const std::string kSecret = "geheim äöü +/=&x";
// Contains only characters that form encoding leaves as they are, which is why the expected bodies
// can join it in without encoding it.
const std::string kCode = "code-abc-42";

// Where the system clock ticks finer than microseconds, chrono offers no implicit conversion to
// the coarser type, so the rounding is spelled out. The tests read this before and after a call
// and expect an expiry between the two readings plus the lifetime.
core::Timestamp now() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Googletest builds a new fixture for each test, so scripted answers, recorded requests and issued
// tokens do not carry over from one test to the next. Within a test they do, which is why tables
// and multi-step tests clear the requests in between.
class ConnectorTest : public ::testing::Test {
 protected:
  // Returns the connector by value: a test may change Timeout or a URL on its own copy without
  // touching what the next call of this helper returns. hostsAt points the platform's endpoints at
  // the fake provider, while the redirect address still comes from kBase.
  InstagramConnector instagram() const {
    return *NewInstagramConnector("ig-client", kSecret, kBase, hostsAt(provider.baseURL()), client);
  }
  TikTokConnector tiktok() const {
    return *NewTikTokConnector("tt-key", kSecret, kBase, hostsAt(provider.baseURL()), client);
  }
  // Compares the whole path, with the query kept apart from it in the recorded request.
  // "/access_token" therefore does not count "/oauth/access_token", and Instagram's two steps can
  // be told apart. The comparison adds 0 or 1 for each request.
  std::size_t calls(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : provider.requests()) n += r.path == path;
    return n;
  }
  // No error text may carry the secret, the code or a token the platform
  // handed out, in any form.
  void expectNoSecret(const std::string& text) const {
    // Starts from the tokens issued up to this moment, so it has to run after the exchange whose
    // message it checks.
    std::vector<std::string> secrets = provider.issued();
    // An empty key makes encodeValues return "=" followed by the escaped value, and substr(1)
    // drops that "=". The secret is thus searched for both raw and escaped. The last entry is the
    // token text from the broken-JSON case in ExchangeAnswers, which comes from a scripted answer.
    secrets.insert(secrets.end(),
                   {kSecret, encodeValues({{"", kSecret}}).substr(1), kCode, "secret-in-body"});
    for (const std::string& secret : secrets) {
      EXPECT_FALSE(contains(text, secret)) << secret << " in: " << text;
    }
  }

  // Declared before the client, hence destroyed after it: the server outlives the client that
  // talks to it.
  FakeOAuthProvider provider;
  // Shared rather than owned by one connector; the Endpoints test checks that a connector keeps
  // the very pointer it was given.
  std::shared_ptr<const HTTPClient> client = std::make_shared<HTTPClient>();
};

// Keys are ordered by byte value, so "B" (0x42) comes before "a" (0x61), and "a" before "ab". A
// space becomes "+", the characters "-_.~" stay, and a UTF-8 letter is escaped byte by byte, "ä"
// as "%C3%A4". An empty value keeps its "=", while an empty list gives an empty string. The exact
// request bodies expected further down rest on this fixed order.
TEST(FormEncoding, KeysAscendingAndEveryByteEscaped) {
  struct Case {
    Values values;
    std::string encoded;
  };
  const Case cases[] = {
      {{{"b", "2"}, {"a", "1"}, {"B", "3"}}, "B=3&a=1&b=2"},
      {{{"k", "a b"}}, "k=a+b"},
      {{{"k", "AZaz09-_.~"}}, "k=AZaz09-_.~"},
      {{{"k", "+/:,?&=%*'!"}}, "k=%2B%2F%3A%2C%3F%26%3D%25%2A%27%21"},
      {{{"k", "ä\x01\x7f"}}, "k=%C3%A4%01%7F"},
      {{{"leer", ""}, {"ab", "x"}, {"a", "y"}}, "a=y&ab=x&leer="},
      {{{"schlüssel", "v"}}, "schl%C3%BCssel=v"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeValues(c.values), c.encoded);
}

TEST(Endpoints, FixedHostsPathsAndVerbatimBase) {
  auto client = std::make_shared<const HTTPClient>();
  auto ig = NewInstagramConnector("id", "s", "https://p.example/", PlatformHosts{}, client);
  EXPECT_EQ(ig->AuthorizeURL, "https://api.instagram.com/oauth/authorize");
  EXPECT_EQ(ig->TokenURL, "https://api.instagram.com/oauth/access_token");
  EXPECT_EQ(ig->LongLivedTokenURL, "https://graph.instagram.com/access_token");
  EXPECT_EQ(ig->RedirectURL, "https://p.example//oauth/instagram/callback");
  EXPECT_EQ(ig->Platform(), core::Platform::Instagram);
  // The default that the deadline tests replace by well under a second. It is also the yardstick
  // for their upper bounds: a call that ends within 3 s cannot have waited for this one.
  EXPECT_EQ(ig->Timeout, 30s);
  auto tt = NewTikTokConnector("key", "s", "https://p.example", PlatformHosts{}, client);
  EXPECT_EQ(tt->AuthorizeURL, "https://www.tiktok.com/v2/auth/authorize/");
  EXPECT_EQ(tt->TokenURL, "https://open.tiktokapis.com/v2/oauth/token/");
  EXPECT_EQ(tt->RedirectURL, "https://p.example/oauth/tiktok/callback");
  EXPECT_EQ(tt->Platform(), core::Platform::TikTok);
  EXPECT_EQ(tt->HTTPClient, client);
}

// The parameters follow encodeValues' key order, so the whole URL can be compared as one string.
// The platforms differ in the name of the client parameter, client_key against client_id, and the
// comma between TikTok's two scopes has to arrive as "%2C".
TEST_F(ConnectorTest, ConsentURLs) {
  const std::string redirect = "https%3A%2F%2Fpostwach.example%2Foauth%2F";
  EXPECT_EQ(
      tiktok().AuthorizationURL("abc"),
      provider.baseURL() + "/v2/auth/authorize/?client_key=tt-key&redirect_uri=" + redirect +
          "tiktok%2Fcallback&response_type=code&scope=user.info.basic%2Cvideo.list&state=abc");
  EXPECT_EQ(instagram().AuthorizationURL("abc"),
            provider.baseURL() + "/oauth/authorize?client_id=ig-client&redirect_uri=" + redirect +
                "instagram%2Fcallback&response_type=code&scope=instagram_business_basic&state=abc");
  // "state" sorts last among the parameters, which is what makes ends_with enough here. Its value
  // is escaped like the others: "+" turns into "%2B", "/" into "%2F" and the space into "+".
  EXPECT_TRUE(instagram().AuthorizationURL("a+b/c d").ends_with("&state=a%2Bb%2Fc+d"));
  // A state made of 64 hex digits needs no escaping and has to come through unchanged.
  const std::string hex(64, 'f');
  EXPECT_TRUE(tiktok().AuthorizationURL(hex).ends_with("&state=" + hex));
}

// Instagram's exchange runs in two steps: a POST trades the code for a short-lived token, then a
// GET trades that token for the long-lived one. The caller gets the second token together with the
// user id. The bodies are compared in full, so an additional, missing or reordered field fails the
// test.
TEST_F(ConnectorTest, InstagramSendsExactlyTheTwoRequests) {
  // The connector reads the clock somewhere inside the call, so the exact expiry is unknown.
  // Readings on both sides bound it: ExpiresAt must lie between before + 60 days and after + 60
  // days.
  core::Timestamp before = now();
  auto token = instagram().Exchange(core::Context::background(), kCode);
  core::Timestamp after = now();
  ASSERT_TRUE(token) << token.error().message();
  auto requests = provider.requests();
  // ASSERT rather than EXPECT, since the lines below index the vector and would run past its end
  // if a request were missing.
  ASSERT_EQ(requests.size(), 2u);
  const std::string secret = encodeValues({{"", kSecret}}).substr(1);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/oauth/access_token");
  EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body,
            "client_id=ig-client&client_secret=" + secret + "&code=" + kCode +
                "&grant_type=authorization_code&redirect_uri=https%3A%2F%2Fpostwach.example%2F"
                "oauth%2Finstagram%2Fcallback");
  // The fake lists tokens in the order it hands them out: index 0 is the short-lived token that
  // the second request must present, index 1 the long-lived one that the caller must receive.
  const std::string shortLived = provider.issued().at(0);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/access_token");
  EXPECT_EQ(requests[1].query, "access_token=" + shortLived + "&client_secret=" + secret +
                                   "&grant_type=ig_exchange_token");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(token->AccessToken, provider.issued().at(1));
  EXPECT_EQ(token->RefreshToken, "");
  EXPECT_EQ(token->PlatformUserID, "17841400000000001");
  EXPECT_GE(token->ExpiresAt, before + 24h * 60);
  EXPECT_LE(token->ExpiresAt, after + 24h * 60);
}

// TikTok answers the one request with both tokens, the access token issued first and the refresh
// token second, and a lifetime of 24 hours. The expected user id contains the fake's port, so it
// has to be built at run time.
TEST_F(ConnectorTest, TikTokSendsExactlyOneRequest) {
  core::Timestamp before = now();
  auto token = tiktok().Exchange(core::Context::background(), kCode);
  core::Timestamp after = now();
  ASSERT_TRUE(token) << token.error().message();
  auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v2/oauth/token/");
  EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body,
            "client_key=tt-key&client_secret=" + encodeValues({{"", kSecret}}).substr(1) +
                "&code=" + kCode +
                "&grant_type=authorization_code&redirect_uri=https%3A%2F%2Fpostwach.example%2F"
                "oauth%2Ftiktok%2Fcallback");
  EXPECT_EQ(token->AccessToken, provider.issued().at(0));
  EXPECT_EQ(token->RefreshToken, provider.issued().at(1));
  EXPECT_EQ(token->PlatformUserID, "open-" + std::to_string(provider.port()));
  EXPECT_GE(token->ExpiresAt, before + 24h);
  EXPECT_LE(token->ExpiresAt, after + 24h);
}

// One exchange against scripted answers.
struct ExchangeCase {
  // Shown through SCOPED_TRACE when a check fails, so that the failing row of the table can be
  // found.
  std::string name;
  // Chooses the connector. It also switches off the check of longLivedCalls, as TikTok has no
  // second request.
  bool tiktok = false;
  // Path and answer pairs, queued before the exchange. A path that is not listed gets the fake's
  // ordinary successful answer.
  std::vector<std::pair<std::string, ProviderAnswer>> script;
  std::string error;  // empty: the exchange succeeds
  // Set where the message goes on with parser wording that is not pinned down here; the part after
  // the prefix is still searched for secrets.
  bool errorIsPrefix = false;
  std::string userID;  // on success
  // Zero stands for an answer without expires_in: the expected expiry is then the moment of the
  // exchange itself.
  std::chrono::seconds lifetime{0};
  // Stays 0 in the rows whose first request fails, which proves that the exchange stops there and
  // does not go on with a missing or unusable token.
  std::size_t longLivedCalls = 0;  // Instagram's second request
};

// Sets only the status and the body; the other members of ProviderAnswer keep their defaults.
// Answers that need another mode are written out in the table.
ProviderAnswer json(std::string body, int status = 200) {
  return {.status = status, .body = std::move(body)};
}

// Each row queues answers, runs one exchange and compares either the token or the exact error
// text. The prefixes name the step that failed, so a row also fixes whether the first or the
// second request is blamed.
TEST_F(ConnectorTest, ExchangeAnswers) {
  const std::string ig = "socialconnect: instagram code exchange: ";
  const std::string igLong = "socialconnect: instagram long-lived token exchange: ";
  const std::string tt = "socialconnect: tiktok code exchange: ";
  // Only this first answer carries the user id; longOK has none. The rows that use both therefore
  // show that the id is kept from step one while the lifetime comes from step two.
  const std::string shortOK = R"({"access_token":"IG-kurz","user_id":17841400000000009})";
  const std::string longOK = R"({"access_token":"IG-lang","expires_in":5184000})";
  const std::string errorBody =
      R"({"error_type":"OAuthException","code":400,"error_message":"Invalid code"})";
  // Longer than the 512 bytes an error may quote. An HTTP error body is cut to 512 letters plus
  // "…". TikTok's "e: " takes 3 of the 512, which leaves 509 letters of the description.
  const std::string longBody(2000, 'a');
  // User ids must survive as exact digits, hence the rows with 25 digits and with 2^64, one more
  // than an unsigned 64-bit integer holds. Fractions and exponents are refused, even 1e17, which
  // is a whole number in value; null counts as missing. The broken JSON is 31 bytes long, so the
  // parser reports column 32, one past its end. The endless bodies run into a cap of 1048576
  // bytes, with an error status as well as with 200.
  const ExchangeCase cases[] = {
      {"instagram 400 with a body",
       false,
       {{"/oauth/access_token", json(errorBody, 400)}},
       ig + "unerwarteter Status 400: " + errorBody},
      {"instagram 200 with an empty object",
       false,
       {{"/oauth/access_token", json("{}")}},
       ig + "kein access_token in der Antwort"},
      {"instagram empty body",
       false,
       {{"/oauth/access_token", json("")}},
       ig + "antwort parsen: [json.exception.parse_error.101] parse error at line 1, column 1: "
            "syntax error while parsing value - unexpected end of input; expected '[', '{', or "
            "a literal"},
      {"instagram user_id as text",
       false,
       {{"/oauth/access_token", json(R"({"access_token":"k","user_id":"17841400000000002"})")}},
       "",
       false,
       "17841400000000002",
       5184000s,
       1},
      {"instagram user_id of 25 digits",
       false,
       {{"/oauth/access_token",
         json(R"({"user_id":1234567890123456789012345,"access_token":"k"})")}},
       "",
       false,
       "1234567890123456789012345",
       5184000s,
       1},
      {"instagram user_id of 2^64",
       false,
       {{"/oauth/access_token", json(R"({"access_token":"k","user_id":18446744073709551616})")}},
       "",
       false,
       "18446744073709551616",
       5184000s,
       1},
      {"instagram user_id with a fraction",
       false,
       {{"/oauth/access_token", json(R"({"access_token":"k","user_id":1.5})")}},
       ig + "antwort parsen: user_id: ganze Zahl oder Text erwartet"},
      {"instagram user_id with an exponent",
       false,
       {{"/oauth/access_token", json(R"({"access_token":"k","user_id":1e17})")}},
       ig + "antwort parsen: user_id: ganze Zahl oder Text erwartet"},
      {"instagram without user_id",
       false,
       {{"/oauth/access_token", json(R"({"access_token":"k","user_id":null})")}},
       ig + "kein user_id in der Antwort"},
      {"instagram access_token of the wrong type",
       false,
       {{"/oauth/access_token", json(R"({"access_token":42,"user_id":1})")}},
       ig + "antwort parsen: access_token: Text erwartet"},
      {"instagram answer that is no object",
       false,
       {{"/oauth/access_token", json(R"(["access_token"])")}},
       ig + "antwort parsen: JSON-Objekt erwartet"},
      {"instagram unlisted members of any shape are ignored",
       false,
       {{"/oauth/access_token",
         json(
             R"({"x":{"access_token":1},"y":[1,{"user_id":true}],"access_token":"k","user_id":7})")}},
       "",
       false,
       "7",
       5184000s,
       1},
      {"instagram long-lived without expires_in",
       false,
       {{"/oauth/access_token", json(shortOK)}, {"/access_token", json(R"({"access_token":"L"})")}},
       "",
       false,
       "17841400000000009",
       0s,
       1},
      {"instagram long-lived for 60 days",
       false,
       {{"/oauth/access_token", json(shortOK)}, {"/access_token", json(longOK)}},
       "",
       false,
       "17841400000000009",
       24h * 60,
       1},
      {"instagram long-lived 500",
       false,
       {{"/oauth/access_token", json(shortOK)}, {"/access_token", json("kaputt", 500)}},
       igLong + "unerwarteter Status 500: kaputt",
       false,
       "",
       0s,
       1},
      {"instagram long-lived without access_token",
       false,
       {{"/oauth/access_token", json(shortOK)}, {"/access_token", json(R"({"expires_in":5})")}},
       igLong + "kein access_token in der Antwort",
       false,
       "",
       0s,
       1},
      {"instagram expires_in as text",
       false,
       {{"/oauth/access_token", json(shortOK)},
        {"/access_token", json(R"({"access_token":"L","expires_in":"5"})")}},
       igLong + "antwort parsen: expires_in: ganze Zahl erwartet",
       false,
       "",
       0s,
       1},
      {"instagram negative expires_in",
       false,
       {{"/oauth/access_token", json(shortOK)},
        {"/access_token", json(R"({"access_token":"L","expires_in":-1})")}},
       igLong + "antwort parsen: expires_in: außerhalb des Wertebereichs",
       false,
       "",
       0s,
       1},
      {"instagram long error body is quoted only in part",
       false,
       {{"/oauth/access_token", json(longBody, 400)}},
       ig + "unerwarteter Status 400: " + std::string(512, 'a') + "…"},
      {"instagram error body echoing the secret and the code",
       false,
       {{"/oauth/access_token", json("client_secret=" + encodeValues({{"", kSecret}}).substr(1) +
                                         " " + kSecret + " code=" + kCode,
                                     401)}},
       ig + "unerwarteter Status 401: client_secret=*** *** code=***"},
      {"instagram broken JSON quoting a token",
       false,
       {{"/oauth/access_token", json(R"({"access_token":"secret-in-body)")}},
       ig + "antwort parsen: [json.exception.parse_error.101] parse error at line 1, column 32: "
            "syntax error while parsing value - invalid string: missing closing quote",
       true},
      {"instagram endless body",
       false,
       {{"/oauth/access_token", {.body = R"({"access_token":")", .mode = Mode::Endless}}},
       ig + "antwort lesen: Antwort länger als 1048576 Bytes"},
      {"instagram endless error body",
       false,
       {{"/oauth/access_token", {.status = 500, .mode = Mode::Endless}}},
       ig + "antwort lesen: Antwort länger als 1048576 Bytes"},
      {"tiktok 200 with error and access_token",
       true,
       {{"/v2/oauth/token/",
         json(
             R"({"access_token":"a","error":"invalid_grant","error_description":"Authorization code is expired."})")}},
       tt + "invalid_grant: Authorization code is expired."},
      {"tiktok 200 with an error echoing the secret and the code",
       true,
       {{"/v2/oauth/token/", json(R"({"error":"invalid_grant","error_description":"code )" + kCode +
                                  " secret " + kSecret + R"("})")}},
       tt + "invalid_grant: code *** secret ***"},
      {"tiktok 200 with a long error description is quoted only in part",
       true,
       {{"/v2/oauth/token/", json(R"({"error":"e","error_description":")" + longBody + R"("})")}},
       tt + "e: " + std::string(509, 'a') + "…"},
      {"tiktok 200 with an empty object",
       true,
       {{"/v2/oauth/token/", json("{}")}},
       tt + "kein access_token in der Antwort"},
      {"tiktok error with a status of 400",
       true,
       {{"/v2/oauth/token/", json(R"({"error":"invalid_request","error_description":"x"})", 400)}},
       tt + R"(unerwarteter Status 400: {"error":"invalid_request","error_description":"x"})"},
      {"tiktok empty body",
       true,
       {{"/v2/oauth/token/", json("")}},
       tt + "antwort parsen: [json.exception.parse_error.101]",
       true},
      {"tiktok without expires_in",
       true,
       {{"/v2/oauth/token/", json(R"({"access_token":"a","refresh_token":"r","open_id":"o"})")}},
       "",
       false,
       "o",
       0s},
      {"tiktok huge expires_in",
       true,
       {{"/v2/oauth/token/", json(R"({"access_token":"a","expires_in":99999999999999999999})")}},
       tt + "antwort parsen: expires_in: außerhalb des Wertebereichs"},
      {"tiktok open_id with a NUL",
       true,
       {{"/v2/oauth/token/", json(R"({"access_token":"a","open_id":"o\u0000"})")}},
       tt + "antwort parsen: open_id: Text enthält ein NUL-Zeichen"},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the previous row's requests, so that the counts at the end of the loop belong to
    // this row alone.
    provider.clearRequests();
    for (const auto& [path, answer] : c.script) provider.script(path, answer);
    core::Timestamp before = now();
    auto token = c.tiktok ? tiktok().Exchange(core::Context::background(), kCode)
                          : instagram().Exchange(core::Context::background(), kCode);
    core::Timestamp after = now();
    if (c.error.empty()) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run. It is needed all
      // the same, as the next lines read through the token.
      ASSERT_TRUE(token) << token.error().message();
      EXPECT_EQ(token->PlatformUserID, c.userID);
      EXPECT_GE(token->ExpiresAt, before + c.lifetime);
      EXPECT_LE(token->ExpiresAt, after + c.lifetime);
    } else {
      // Has to come before error(), which may only be called when the result holds no value.
      ASSERT_FALSE(token);
      const std::string& message = token.error().message();
      if (c.errorIsPrefix) {
        EXPECT_TRUE(message.starts_with(c.error)) << message;
      } else {
        EXPECT_EQ(message, c.error);
      }
      // Adds something even after an exact comparison: in rows with errorIsPrefix, the tail of the
      // message is checked only here.
      expectNoSecret(message);
    }
    if (!c.tiktok) {
      EXPECT_EQ(calls("/access_token"), c.longLivedCalls);
    }
    // A case that left a scripted answer unused would leak into the next one.
    for (const auto& [path, answer] : c.script) EXPECT_GE(calls(path), 1u) << path;
  }
}

// The fake accepts the request and sends no answer, so nothing but the connector's own deadline
// can end the call. The expected message names the method and the URL, followed by the reason.
TEST_F(ConnectorTest, SilentPlatformEndsAtTheExchangeDeadline) {
  provider.script("/oauth/access_token", {.mode = Mode::Silent});
  InstagramConnector ig = instagram();
  // Changes this copy alone; 700 ms keeps the test short, yet leaves room to tell a timeout from
  // an immediate failure.
  ig.Timeout = 700ms;
  auto start = std::chrono::steady_clock::now();
  auto token = ig.Exchange(core::Context::background(), kCode);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "socialconnect: instagram code exchange: POST " +
                                         provider.baseURL() +
                                         "/oauth/access_token: Zeitlimit überschritten");
  // The lower bound shows that the connector really waited instead of failing at once, with 50 ms
  // allowed for timer differences. The upper bound leaves ample time for a busy machine and still
  // lies far below the default of 30 s.
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 3s);

  // The deadline covers both requests of an exchange together.
  provider.script("/access_token", {.mode = Mode::Silent});
  // The silent answer for the first path has been used up, so that step now succeeds and the
  // second one hangs. The message names the GET without its query, which is where the token and
  // the secret travel.
  auto second = ig.Exchange(core::Context::background(), kCode);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "socialconnect: instagram long-lived token exchange: GET " +
                                          provider.baseURL() +
                                          "/access_token: Zeitlimit überschritten");
  expectNoSecret(second.error().message());
}

// Here the status and the start of the body do arrive, unlike with a silent platform. The failure
// therefore falls into the reading phase and is reported as "antwort lesen" instead of with the
// method and URL.
TEST_F(ConnectorTest, SlowBodyEndsAtTheDeadlineWhileReading) {
  provider.script("/v2/oauth/token/", {.status = 200, .body = "{", .mode = Mode::Endless});
  TikTokConnector tt = tiktok();
  tt.Timeout = 500ms;
  auto token = tt.Exchange(core::Context::background(), kCode);
  ASSERT_FALSE(token);
  // Either the cap or the deadline ends it, whichever comes first; both are
  // reading errors.
  EXPECT_TRUE(
      token.error().message().starts_with("socialconnect: tiktok code exchange: antwort lesen: "))
      << token.error().message();
}

// The silent platform keeps the exchange waiting until the stop token fires after 300 ms. The
// error has to be recognisable as ErrCanceled and not as a timeout, so that callers can tell a
// user who left from a platform that is slow.
TEST_F(ConnectorTest, GoneBrowserCancelsTheExchange) {
  provider.script("/v2/oauth/token/", {.mode = Mode::Silent});
  std::stop_source browser;
  core::Context ctx{.stop = browser.get_token()};
  // The thread refers to the stop source declared above it. Being declared later, the jthread is
  // destroyed and joined first, so the reference stays valid even if an ASSERT leaves the test
  // early.
  std::jthread leaves([&] {
    std::this_thread::sleep_for(300ms);
    browser.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto token = tiktok().Exchange(ctx, kCode);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(token);
  EXPECT_TRUE(core::isError(token.error(), core::ErrCanceled));
  EXPECT_EQ(token.error().message(), "socialconnect: tiktok code exchange: POST " +
                                         provider.baseURL() + "/v2/oauth/token/: context canceled");
  // Far below the 30 s default that this connector keeps, so it was the cancellation that ended
  // the wait.
  EXPECT_LT(took, 2500ms);

  // Already gone before the exchange starts: nothing is sent.
  provider.clearRequests();
  // A stop request cannot be withdrawn, so the same context is already cancelled when this second
  // exchange begins.
  auto again = tiktok().Exchange(ctx, kCode);
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::isError(again.error(), core::ErrCanceled));
  EXPECT_TRUE(provider.requests().empty());
}

// Three failures that happen before a usable answer exists: a refused connection in the first
// step, one in the second step, and a URL scheme the client does not accept. In each, the message
// may name the URL only up to its query.
TEST_F(ConnectorTest, UnreachablePlatformNamesTheURLWithoutItsQuery) {
  std::string closed = "http://127.0.0.1:" + std::to_string(testing::freePort());
  TikTokConnector tt = tiktok();
  // Redirects this copy only, to a port on which nothing is expected to listen.
  tt.TokenURL = closed + "/v2/oauth/token/";
  auto first = tt.Exchange(core::Context::background(), kCode);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with("socialconnect: tiktok code exchange: POST " +
                                                  closed + "/v2/oauth/token/: "))
      << first.error().message();
  expectNoSecret(first.error().message());

  // The long-lived request carries the token and the secret in its query.
  InstagramConnector ig = instagram();
  // TokenURL still points at the fake, so the first step succeeds and issues a token. Only then
  // does the second request fail, with that token in its query.
  ig.LongLivedTokenURL = closed + "/access_token";
  auto second = ig.Exchange(core::Context::background(), kCode);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with(
      "socialconnect: instagram long-lived token exchange: GET " + closed + "/access_token: "))
      << second.error().message();
  EXPECT_FALSE(contains(second.error().message(), "?"));
  expectNoSecret(second.error().message());

  // Puts the secret into the configured URL itself. The message must cut the address before the
  // "?", although here the query was not added by the connector.
  ig.TokenURL = "ftp://127.0.0.1/oauth/access_token?client_secret=" + kSecret;
  auto refused = ig.Exchange(core::Context::background(), kCode);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "socialconnect: instagram code exchange: POST ftp://127.0.0.1/oauth/access_token: "))
      << refused.error().message();
  expectNoSecret(refused.error().message());
}

}  // namespace
}  // namespace postwach::socialconnect

namespace postwach::socialconnect {
namespace {

// Reading posts with a token the fake platform handed out in an exchange.
class PlatformReaderTest : public ConnectorTest {
 protected:
  // Builds a new reader on each call. Pauses after a rate limit live in the reader, so tests that
  // watch a pause keep one instance for several calls, while tests that need a clean start ask for
  // another. The last argument is the time a call may take.
  PlatformReader reader() const {
    return PlatformReader(
        {.InstagramGraph = provider.baseURL(), .TikTokOpenAPI = provider.baseURL()},
        {.TikTokClientKey = "tt-key", .TikTokClientSecret = kSecret}, client, 5s);
  }
  // Runs a real exchange, so the token is one the fake knows. That exchange leaves requests
  // behind, which is why callers clear them before counting.
  Token tokenFor(core::Platform platform) const {
    auto token = platform == core::Platform::Instagram
                     ? instagram().Exchange(core::Context::background(), kCode)
                     : tiktok().Exchange(core::Context::background(), kCode);
    // ASSERT cannot be used here, since it returns without a value. The failure is recorded and
    // value_or supplies an empty token, which avoids reading a value that is not there.
    EXPECT_TRUE(token) << token.error().message();
    return token.value_or(Token{});
  }
  // What a read sends for the token: its account and the access token.
  static AccountToken as(const Token& token) {
    // Leaves the refresh token out; Refresh takes that as an argument of its own.
    return {.platformUserID = token.PlatformUserID, .accessToken = token.AccessToken};
  }
};

// Tells three outcomes apart: a post that exists, a post that is gone, which is a successful fetch
// with an empty Post, and an id that is refused before anything is sent. Treating "gone" as an
// error would blur it with a platform that failed.
TEST_F(PlatformReaderTest, FetchingOnePost) {
  provider.publish(
      {.platform = "instagram", .id = "1790", .caption = "Werbung: da", .created = 1765864800});
  provider.publish(
      {.platform = "tiktok", .id = "7301", .caption = "Anzeige: Tanz", .created = 1765864800});
  struct Case {
    std::string name;
    core::Platform platform;
    std::string id;
    bool ok;
    bool exists;
    std::string caption;
    std::string requestURL;  // its end
  };
  // The commas between the field names are escaped as "%2C", as in the consent URL's scope.
  const std::string fields =
      "?fields=id%2Ccaption%2Cmedia_type%2Cmedia_product_type%2Cpermalink%2Ctimestamp%2Cusername";
  // TikTok takes the id in a JSON body, so its RequestURL shows that body after the address. The
  // two refused ids would change the request's meaning: "1790/../me" walks to another path, and
  // "73\"]}" closes the string, the array and the object.
  const Case cases[] = {
      {"instagram post", core::Platform::Instagram, "1790", true, true, "Werbung: da",
       "/1790" + fields},
      {"instagram post gone", core::Platform::Instagram, "1791", true, false, "", "/1791" + fields},
      {"tiktok video", core::Platform::TikTok, "7301", true, true, "Anzeige: Tanz",
       R"( {"filters":{"video_ids":["7301"]}})"},
      {"tiktok video gone", core::Platform::TikTok, "7302", true, false, "",
       R"( {"filters":{"video_ids":["7302"]}})"},
      {"an id that would leave the path", core::Platform::Instagram, "1790/../me", false, false, "",
       ""},
      {"an id that would leave the JSON text", core::Platform::TikTok, "73\"]}", false, false, "",
       ""},
  };
  // Fetched once before the loop; each row then clears the requests, so the exchanges do not count
  // towards the single request expected per fetch.
  const Token ig = tokenFor(core::Platform::Instagram), tt = tokenFor(core::Platform::TikTok);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider.clearRequests();
    const Token& token = c.platform == core::Platform::Instagram ? ig : tt;
    auto fetched = reader().FetchPost(core::Context::background(), c.platform, as(token), c.id);
    ASSERT_EQ(fetched.has_value(), c.ok) << (fetched ? "" : fetched.error().message());
    if (!fetched) {
      // The refusal has to come from checking the id locally, not from the platform's answer.
      EXPECT_TRUE(provider.requests().empty());
      continue;
    }
    EXPECT_EQ(fetched->Post.has_value(), c.exists) << fetched->Answer;
    if (fetched->Post) {
      EXPECT_EQ(fetched->Post->Caption, c.caption);
    }
    EXPECT_TRUE(fetched->RequestURL.ends_with(c.requestURL)) << fetched->RequestURL;
    // RequestURL describes the call to the reader's user, so the access token must not appear in
    // it.
    EXPECT_FALSE(contains(fetched->RequestURL, token.AccessToken));
    EXPECT_FALSE(fetched->Answer.empty());
    ASSERT_EQ(provider.requests().size(), 1u);
  }
}

// The first call meets the 429, the second is turned down by the reader itself, and a later one
// goes through. The count of requests to "/me/media" tells them apart: 1 after the second call, 2
// at the end.
TEST_F(PlatformReaderTest, TooManyRequestsPausesThePlatformForItsRetryAfter) {
  const Token token = tokenFor(core::Platform::Instagram);
  // One instance for the whole test, because the pause is remembered by the reader and a fresh one
  // would know nothing of it.
  const PlatformReader platforms = reader();
  // The error text repeats the access token, so the check below also covers the masking of text
  // that comes from the platform. The Retry-After value "2" has to come back in the message as
  // "Pause 2 s".
  provider.script("/me/media", {.status = 429,
                                .body = R"({"error":{"message":"slow down, )" + token.AccessToken +
                                        R"(","code":4}})",
                                .retryAfter = "2"});
  provider.clearRequests();
  auto first =
      platforms.RecentPosts(core::Context::background(), core::Platform::Instagram, as(token));
  ASSERT_FALSE(first);
  EXPECT_TRUE(core::isError(first.error(), ErrRateLimited)) << first.error().message();
  EXPECT_TRUE(contains(first.error().message(), "Pause 2 s")) << first.error().message();
  expectNoSecret(first.error().message());
  auto second =
      platforms.RecentPosts(core::Context::background(), core::Platform::Instagram, as(token));
  ASSERT_FALSE(second);
  EXPECT_TRUE(core::isError(second.error(), ErrRateLimited));
  EXPECT_EQ(calls("/me/media"), 1u);
  // The other platform is not paused.
  const Token tt = tokenFor(core::Platform::TikTok);
  EXPECT_TRUE(platforms.RecentPosts(core::Context::background(), core::Platform::TikTok, as(tt)));
  // Slightly longer than the 2 s pause. The scripted 429 was used up by the first call, so the
  // fake now answers normally.
  std::this_thread::sleep_for(2100ms);
  auto later =
      platforms.RecentPosts(core::Context::background(), core::Platform::Instagram, as(token));
  EXPECT_TRUE(later) << later.error().message();
  EXPECT_EQ(calls("/me/media"), 2u);
}

// A rate limit of one platform account pauses only that account's calls;
// one of the application pauses every account's calls to that platform.
TEST_F(PlatformReaderTest, RateLimitsPauseTheAccountOrTheWholeApplication) {
  // Builds a Graph API error with status 400 instead of 429. The limit can then be recognised only
  // by the code in the body, not by the status.
  auto graphError = [](int code, const char* message) {
    return ProviderAnswer{.status = 400,
                          .body = R"({"error":{"message":")" + std::string(message) +
                                  R"(","type":"OAuthException","code":)" + std::to_string(code) +
                                  R"(,"fbtrace_id":"X"}})"};
  };
  struct Case {
    std::string name;
    core::Platform platform;
    std::string path;
    ProviderAnswer answer;
    // Whether a second account is held back too once the first has met the limit.
    bool othersPaused;
  };
  // Codes 17 and 32 and TikTok's "rate_limit_exceeded" concern one account. Codes 4 and 613 pause
  // the whole platform, and so does a plain-text 429: as it names no account, the reader takes the
  // wider pause.
  const Case cases[] = {
      {"instagram: the user's limit (17)", core::Platform::Instagram, "/me/media",
       graphError(17, "User request limit reached"), false},
      {"instagram: the page's limit (32)", core::Platform::Instagram, "/me/media",
       graphError(32, "Page request limit reached"), false},
      {"instagram: the application's limit (4)", core::Platform::Instagram, "/me/media",
       graphError(4, "Application request limit reached"), true},
      {"instagram: calls of this kind limited (613)", core::Platform::Instagram, "/me/media",
       graphError(613, "Calls to this api have exceeded the rate limit."), true},
      {"instagram: a 429 that names no account",
       core::Platform::Instagram,
       "/me/media",
       {.status = 429, .body = "Too Many Requests", .contentType = "text/plain"},
       true},
      {"tiktok: the user's rate limit",
       core::Platform::TikTok,
       "/v2/video/list/",
       {.status = 429,
        .body = R"({"data":{},"error":{"code":"rate_limit_exceeded","message":"Too many )"
                R"(requests","log_id":"X"}})"},
       false},
      {"tiktok: a 429 that names no account",
       core::Platform::TikTok,
       "/v2/video/list/",
       {.status = 429, .body = "Too Many Requests", .contentType = "text/plain"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A reader for each row, otherwise the platform-wide pause of one row would block the first
    // call of the next.
    const PlatformReader platforms = reader();
    const Token token = tokenFor(c.platform);
    // Both accounts use the same access token and differ only in platformUserID. When the second
    // one is still allowed to read, the pause must be tied to the id and not to the token.
    const AccountToken limited{.platformUserID = "konto-a", .accessToken = token.AccessToken};
    const AccountToken other{.platformUserID = "konto-b", .accessToken = token.AccessToken};
    // Queued after tokenFor and followed by clearing the requests, so the exchange is left out of
    // the counts.
    provider.script(c.path, c.answer);
    provider.clearRequests();
    auto first = platforms.RecentPosts(core::Context::background(), c.platform, limited);
    ASSERT_FALSE(first);
    EXPECT_TRUE(core::isError(first.error(), ErrRateLimited)) << first.error().message();
    // The limited account waits without asking the platform again.
    auto again = platforms.RecentPosts(core::Context::background(), c.platform, limited);
    ASSERT_FALSE(again);
    EXPECT_TRUE(core::isError(again.error(), ErrRateLimited));
    EXPECT_EQ(calls(c.path), 1u);
    auto others = platforms.RecentPosts(core::Context::background(), c.platform, other);
    EXPECT_EQ(!others.has_value(), c.othersPaused) << (others ? "read" : others.error().message());
    // A held-back account sends nothing, so the count stays at 1; an account that may read adds
    // its own request and makes it 2.
    EXPECT_EQ(calls(c.path), c.othersPaused ? 1u : 2u);
  }
}

// Three threads read at once while the platform stays silent. Two requests go out, and the third
// has to wait until one of them gives up its place.
TEST_F(PlatformReaderTest, AtMostTwoCallsToAPlatformAtOnce) {
  const Token token = tokenFor(core::Platform::Instagram);
  // The 1500 ms limit is longer than the 700 ms wait below, so the first two calls still hold
  // their places when the requests are counted.
  const PlatformReader platforms({.InstagramGraph = provider.baseURL()}, {}, client, 1500ms);
  for (int i = 0; i < 3; ++i) provider.script("/me/media", {.mode = Mode::Silent});
  provider.clearRequests();
  std::vector<std::jthread> readers;
  // Given its full size before the threads start. Each thread writes only its own element and the
  // vector does not grow, so no lock is needed.
  std::vector<core::Status> ended(3);
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&, i] {
      auto posts =
          platforms.RecentPosts(core::Context::background(), core::Platform::Instagram, as(token));
      ended[i] = posts ? core::Status{} : std::unexpected(posts.error());
    });
  }
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(calls("/me/media"), 2u);
  // Destroying the jthreads joins them. The results may be read only after this, and the threads
  // write into a vector that would otherwise be destroyed before them.
  readers.clear();
  // The reader that was held back must end with a deadline error as well, rather than wait without
  // limit or report success.
  for (const core::Status& s : ended) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), core::ErrorKind::Deadline) << s.error().message();
  }
}

// Covers three things in turn: a successful renewal on each platform, the error kind for each sort
// of refusal, and the lifetime assumed when the answer gives none.
TEST_F(PlatformReaderTest, Renewals) {
  const Token ig = tokenFor(core::Platform::Instagram), tt = tokenFor(core::Platform::TikTok);
  const core::Timestamp before = now();
  // Instagram renews with the access token itself, so the refresh token stays empty; TikTok below
  // needs the one it issued during the exchange.
  auto instagramRenewed =
      reader().Refresh(core::Context::background(), core::Platform::Instagram, as(ig), "");
  ASSERT_TRUE(instagramRenewed) << instagramRenewed.error().message();
  EXPECT_NE(instagramRenewed->AccessToken, ig.AccessToken);
  EXPECT_GE(instagramRenewed->ExpiresAt, before + std::chrono::seconds(5184000));
  auto tiktokRenewed = reader().Refresh(core::Context::background(), core::Platform::TikTok, as(tt),
                                        tt.RefreshToken);
  ASSERT_TRUE(tiktokRenewed) << tiktokRenewed.error().message();
  EXPECT_NE(tiktokRenewed->AccessToken, tt.AccessToken);
  // back() is the latest request, which is TikTok's renewal. It uses the same path as the code
  // exchange, so only grant_type in the body tells the two apart.
  const auto sent = provider.requests().back();
  EXPECT_EQ(sent.path, "/v2/oauth/token/");
  EXPECT_TRUE(contains(sent.body, "grant_type=refresh_token")) << sent.body;

  struct Case {
    std::string name;
    core::Platform platform;
    std::string path;
    ProviderAnswer answer;
    core::ErrorKind kind;
  };
  // The kind tells a caller what to do next. Forbidden means the grant is gone, whether it comes
  // as a 200 with an error member or as a 400 with code 190. Unavailable stands for a 503, and
  // Upstream for a 200 whose body lacks the token.
  const Case refused[] = {
      {"tiktok says invalid_grant",
       core::Platform::TikTok,
       "/v2/oauth/token/",
       {.body = R"({"error":"invalid_grant","error_description":"Refresh token is invalid"})"},
       core::ErrorKind::Forbidden},
      {"instagram refuses the expired token",
       core::Platform::Instagram,
       "/refresh_access_token",
       {.status = 400,
        .body = R"({"error":{"message":"expired","type":"OAuthException","code":190}})"},
       core::ErrorKind::Forbidden},
      {"platform down",
       core::Platform::TikTok,
       "/v2/oauth/token/",
       {.status = 503, .body = "busy"},
       core::ErrorKind::Unavailable},
      {"no token in the answer",
       core::Platform::Instagram,
       "/refresh_access_token",
       {.body = R"({"token_type":"bearer"})"},
       core::ErrorKind::Upstream},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    provider.script(c.path, c.answer);
    // The Instagram account is passed in the TikTok rows too; the scripted answer alone decides
    // how the call ends.
    auto renewed =
        reader().Refresh(core::Context::background(), c.platform, as(ig), tt.RefreshToken);
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().kind(), c.kind) << renewed.error().message();
    expectNoSecret(renewed.error().message());
  }

  // An answer that does not say how long the token lasts gives it the
  // platform's documented lifetime, not an end that has already come.
  struct Lifetime {
    core::Platform platform;
    std::string path, body;
    std::chrono::hours lasts;
  };
  const Lifetime lifetimes[] = {
      {core::Platform::Instagram, "/refresh_access_token",
       R"({"access_token":"IGohne-Laufzeit","token_type":"bearer"})", std::chrono::hours(60 * 24)},
      {core::Platform::TikTok, "/v2/oauth/token/",
       R"({"access_token":"act.ohne-Laufzeit","refresh_token":"rft.x","token_type":"Bearer"})",
       std::chrono::hours(24)},
  };
  for (const Lifetime& l : lifetimes) {
    SCOPED_TRACE(l.path);
    provider.script(l.path, {.body = l.body});
    // Read before the call, with now() read again after it, to bound the expiry as in the exchange
    // tests. For Instagram the assumed lifetime is 60 * 24 hours, the same 5184000 s that the
    // platform otherwise states.
    const core::Timestamp asked = now();
    auto renewed =
        reader().Refresh(core::Context::background(), l.platform, as(ig), tt.RefreshToken);
    ASSERT_TRUE(renewed) << renewed.error().message();
    EXPECT_GE(renewed->ExpiresAt, asked + l.lasts);
    EXPECT_LE(renewed->ExpiresAt, now() + l.lasts);
  }
}

}  // namespace
}  // namespace postwach::socialconnect

namespace postwach::socialconnect {
namespace {

// Cursors that come back after others, or pages without posts, end the
// list: a platform cannot keep a request reading for ever.
TEST_F(PlatformReaderTest, ListsEndAtACursorSeenBeforeOrAnEmptyPage) {
  const Token token = tokenFor(core::Platform::Instagram);
  // Every page claims through "next" that more follows, so the reader cannot rely on the platform
  // to end the list. "after" is the cursor the next request would use.
  auto page = [](int id, const char* after) {
    return ProviderAnswer{.status = 200,
                          .body = R"({"data":[{"id":")" + std::to_string(id) +
                                  R"(","caption":"x"}],"paging":{"next":"https://x","cursors":{"after":")" +
                                  after + R"("}}})"};
  };
  // The cursors run A, B, A. The third page repeats A, so reading stops there with posts 1, 2 and
  // 3. The fourth page is queued to expose a reader that only compares a cursor with the one
  // directly before it: that reader would make a fourth request.
  for (const ProviderAnswer& answer : {page(1, "A"), page(2, "B"), page(3, "A"), page(4, "B")}) {
    provider.script("/me/media", answer);
  }
  // The first stories page is empty, yet offers the new cursor C. Reading has to stop at once, so
  // the second page stays unused and the count is 1.
  provider.script("/me/stories", {.status = 200, .body = R"({"data":[],"paging":{"next":"https://x","cursors":{"after":"C"}}})"});
  provider.script("/me/stories", {.status = 200, .body = R"({"data":[],"paging":{"next":"https://x","cursors":{"after":"D"}}})"});
  provider.clearRequests();
  auto posts =
      reader().RecentPosts(core::Context::background(), core::Platform::Instagram, as(token));
  ASSERT_TRUE(posts) << posts.error().message();
  // Three posts from three pages; the empty stories page adds none.
  EXPECT_EQ(posts->size(), 3u);
  EXPECT_EQ(calls("/me/media"), 3u);
  EXPECT_EQ(calls("/me/stories"), 1u);
}

}  // namespace
}  // namespace postwach::socialconnect
