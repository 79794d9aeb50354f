// The publication actions against a real database and the fake platform,
// without HTTP: token renewals that meet other renewals and new
// connections.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/accounts.h"
#include "app/publication.h"
#include "socialconnect/connector.h"
#include "socialconnect/media.h"
#include "store/store.h"
#include "support/fakeoauth.h"
#include "support/testdb.h"

namespace postwach::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeOAuthProvider;
using testing::ProviderAnswer;

const core::Context bg = core::Context::background();
constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

core::Timestamp now() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

class PublicationAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new testing::TestDatabase("publication_app");
    ASSERT_TRUE(store::Migrate(db_->conninfo()));
    auto opened = store::Open(bg, db_->conninfo());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = opened->release();
    store_->SetTokenCipher(*store::TokenCipher::fromHex(kKey));
  }
  static void TearDownTestSuite() {
    delete store_;
    delete db_;
  }

  std::string sql(const std::string& text) {
    return testing::queryValue(db_->conninfo(), text).value_or("<null>");
  }

  // A new account connected to the platform with tokens the fake platform
  // handed out, ending at expiresAt.
  store::PlatformConnection connected(core::Platform platform, core::Timestamp expiresAt) {
    auto user = registerAccount(bg, *store_,
                                {.accountName = "Konto " + std::to_string(++accounts_),
                                 .email = "konto" + std::to_string(accounts_) + "@example.de",
                                 .password = "geheim123",
                                 .role = "agentur"});
    EXPECT_TRUE(user) << user.error().message();
    const socialconnect::Token token = exchanged(platform);
    auto c = store_->UpsertPlatformConnection(bg, user->AccountID, platform, token.PlatformUserID,
                                              token.AccessToken, token.RefreshToken, expiresAt);
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }

  socialconnect::Token exchanged(core::Platform platform) {
    const auto hosts = socialconnect::hostsAt(provider_.baseURL());
    auto token =
        platform == core::Platform::Instagram
            ? socialconnect::NewInstagramConnector("ig", "geheim", "https://p.example", hosts,
                                                   client_)
                  ->Exchange(bg, "code")
            : socialconnect::NewTikTokConnector("tt", "geheim", "https://p.example", hosts, client_)
                  ->Exchange(bg, "code");
    EXPECT_TRUE(token) << token.error().message();
    return token.value_or(socialconnect::Token{});
  }

  store::PlatformConnection stored(const store::PlatformConnection& c) {
    auto current = store_->GetPlatformConnection(bg, c.AccountID, c.Platform);
    EXPECT_TRUE(current) << current.error().message();
    return current.value_or(store::PlatformConnection{});
  }

  int refreshCalls() const {
    int n = 0;
    for (const auto& r : provider_.requests()) {
      n += r.path == "/v2/oauth/token/" || r.path == "/refresh_access_token";
    }
    return n;
  }

  static inline testing::TestDatabase* db_ = nullptr;
  static inline store::Store* store_ = nullptr;
  FakeOAuthProvider provider_;
  std::shared_ptr<const socialconnect::HTTPClient> client_ =
      std::make_shared<const socialconnect::HTTPClient>();
  socialconnect::PlatformReader reader_{
      {.InstagramGraph = provider_.baseURL(), .TikTokOpenAPI = provider_.baseURL()},
      {.TikTokClientKey = "tt", .TikTokClientSecret = "geheim"},
      client_,
      5s};
  int accounts_ = 0;
};

// A read renews a token that is due, unless another renewal holds the
// connection; what it stores, and whether a refusal marks the connection,
// depends on the tokens being still those it read before asking the
// platform.
TEST_F(PublicationAppTest, RenewalsMeetingOtherRenewalsAndNewConnections) {
  enum class Meanwhile {
    Nothing,
    AnotherHoldsTheClaim,           // and stores nothing
    AnotherHoldsTheClaimAndRenews,  // storing its tokens after 300 ms
    ConnectedAgain,                 // after the connection was read
  };
  enum class Outcome {
    Renewed,       // the token this read got from the platform, stored
    TokenRead,     // the token it read, unchanged
    TokenStored,   // the newer token someone else stored
    TryLater,      // Unavailable: no token yet
    NewConnection  // Forbidden: connect again
  };
  struct Case {
    std::string name;
    Meanwhile meanwhile;
    bool expired;  // else within its renewal margin
    std::optional<ProviderAnswer> refresh;
    Outcome outcome;
    int refreshCalls;
    bool markedAfter;
    bool claimLeft;  // a renewal that neither stored nor marked leaves its claim to lapse
  };
  const ProviderAnswer refused{
      .body = R"({"error":"invalid_grant","error_description":"Refresh token is invalid."})"};
  const Case cases[] = {
      {"due and nobody else renewing: renewed and stored",
       Meanwhile::Nothing,
       false,
       {},
       Outcome::Renewed,
       1,
       false,
       false},
      {"another renewal under way, the token still works: used, nothing asked",
       Meanwhile::AnotherHoldsTheClaim,
       false,
       {},
       Outcome::TokenRead,
       0,
       false,
       true},
      {"another renewal under way, the token expired: its result is awaited",
       Meanwhile::AnotherHoldsTheClaimAndRenews,
       true,
       {},
       Outcome::TokenStored,
       0,
       false,
       false},
      {"another renewal under way that stores nothing: never the expired token",
       Meanwhile::AnotherHoldsTheClaim,
       true,
       {},
       Outcome::TryLater,
       0,
       false,
       true},
      {"connected again while renewing: the new tokens stay and are used",
       Meanwhile::ConnectedAgain,
       false,
       {},
       Outcome::TokenStored,
       1,
       false,
       true},
      {"a refusal that arrives after a new connection does not mark it", Meanwhile::ConnectedAgain,
       true, refused, Outcome::TokenStored, 1, false, true},
      {"a refusal of the tokens still stored marks the connection", Meanwhile::Nothing, true,
       refused, Outcome::NewConnection, 1, true, false},
      {"the platform down, the token still works: used meanwhile", Meanwhile::Nothing, false,
       ProviderAnswer{.status = 503, .body = "busy"}, Outcome::TokenRead, 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const store::PlatformConnection read =
        connected(core::Platform::TikTok, c.expired ? now() - 1min : now() + 30min);
    const std::string where = " FROM platform_connection WHERE id = '" + read.ID + "'";
    std::jthread other;
    std::string storedMeanwhile;
    if (c.meanwhile == Meanwhile::AnotherHoldsTheClaim ||
        c.meanwhile == Meanwhile::AnotherHoldsTheClaimAndRenews) {
      sql("UPDATE platform_connection SET renewal_taken_until = now() + interval '1 hour'" +
          where.substr(where.find(" WHERE")));
    }
    if (c.meanwhile == Meanwhile::AnotherHoldsTheClaimAndRenews) {
      storedMeanwhile = "act.der-andere";
      other = std::jthread([&] {
        std::this_thread::sleep_for(300ms);
        auto applied = store_->UpdatePlatformTokens(bg, read.ID, read.TokenRevision,
                                                    storedMeanwhile, "rft.der-andere", now() + 24h);
        EXPECT_TRUE(applied && *applied);
      });
    }
    if (c.meanwhile == Meanwhile::ConnectedAgain) {
      const socialconnect::Token again = exchanged(core::Platform::TikTok);
      storedMeanwhile = again.AccessToken;
      ASSERT_TRUE(store_->UpsertPlatformConnection(bg, read.AccountID, read.Platform,
                                                   read.PlatformUserID, again.AccessToken,
                                                   again.RefreshToken, now() + 24h));
    }
    if (c.refresh) provider_.script("/v2/oauth/token/", *c.refresh);
    provider_.clearRequests();

    auto token = usableAccessToken(bg.withTimeout(2s), *store_, reader_, read);
    other = {};
    const store::PlatformConnection after = stored(read);
    switch (c.outcome) {
      case Outcome::Renewed:
        ASSERT_TRUE(token) << token.error().message();
        EXPECT_NE(*token, read.AccessToken);
        EXPECT_EQ(after.AccessToken, *token);
        EXPECT_GT(*after.ExpiresAt, now() + 23h);
        break;
      case Outcome::TokenRead:
        ASSERT_TRUE(token) << token.error().message();
        EXPECT_EQ(*token, read.AccessToken);
        break;
      case Outcome::TokenStored:
        ASSERT_TRUE(token) << token.error().message();
        EXPECT_EQ(*token, storedMeanwhile);
        EXPECT_EQ(after.AccessToken, storedMeanwhile);
        break;
      case Outcome::TryLater:
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error().kind(), core::ErrorKind::Unavailable) << token.error().message();
        EXPECT_EQ(after.AccessToken, read.AccessToken);
        break;
      case Outcome::NewConnection:
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error().kind(), core::ErrorKind::Forbidden) << token.error().message();
        break;
    }
    EXPECT_EQ(refreshCalls(), c.refreshCalls);
    EXPECT_EQ(after.NeedsReconnect, c.markedAfter);
    EXPECT_EQ(sql("SELECT renewal_taken_until IS NOT NULL" + where), c.claimLeft ? "t" : "f");
  }
}

}  // namespace
}  // namespace postwach::app
