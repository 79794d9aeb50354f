// The publication actions against a real database, the fake platform and
// the development time-stamping authority, without HTTP: token renewals
// that meet other renewals and new connections, and what the watch makes
// of a post the platform will not hand out.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/accounts.h"
#include "app/archive.h"
#include "app/check.h"
#include "app/publication.h"
#include "evidence/evidence.h"
#include "extract/engine.h"
#include "socialconnect/connector.h"
#include "socialconnect/media.h"
#include "store/store.h"
#include "support/devtsa.h"
#include "support/fakeoauth.h"
#include "support/files.h"
#include "support/process.h"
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
    tsa_ = new testing::DevTSA(POSTWACH_DEVTSA);
    timestamper_ = evidence::NewHTTPTimestamper(tsa_->url("/tsr")).release();
    dossierDir_ = testing::makeTempDir("postwach-publication-app").string();
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(dossierDir_);
    delete timestamper_;
    delete tsa_;
    delete store_;
    delete db_;
  }

  std::string sql(const std::string& text) {
    return testing::queryValue(db_->conninfo(), text).value_or("<null>");
  }

  struct Tenant {
    store::User user;
    store::PlatformConnection connection;
  };

  // A new account connected to the platform with tokens the fake platform
  // handed out, ending at expiresAt.
  Tenant tenant(core::Platform platform, core::Timestamp expiresAt) {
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
    return {.user = *user, .connection = *c};
  }

  store::PlatformConnection connected(core::Platform platform, core::Timestamp expiresAt) {
    return tenant(platform, expiresAt).connection;
  }

  ArchiveDeps archiveDeps() const {
    return {.store = *store_,
            .timestamper = *timestamper_,
            .dossierDir = dossierDir_,
            .tsaTimeout = 10s,
            .metrics = metrics_};
  }

  // Watched every hour, so that only the links a test makes due are looked at.
  PublicationDeps publicationDeps(const ArchiveDeps& archive) const {
    return {.store = *store_,
            .platforms = reader_,
            .archive = archive,
            .watchDuration = 720h,
            .watchInterval = 1h};
  }

  // Checked, archived and tied to the platform's post postID.
  // One round of the watch with the submission's link due now.
  core::Result<WatchRound> watchOnceDue(const std::string& submissionID) {
    sql("UPDATE publication_link SET next_check_at = now() - interval '1 second' "
        "WHERE submission_id = '" + submissionID + "'");
    const ArchiveDeps archive = archiveDeps();
    return watchPublications(bg, publicationDeps(archive));
  }

  // A check of the caption, archived, published on the fake platform
  // `age` ago (as a Story if asked) and confirmed.
  std::string linked(const store::User& user, const std::string& caption,
                     const std::string& postID, bool story = false,
                     std::chrono::seconds age = std::chrono::seconds(60)) {
    const std::string assets = "unused-assets";
    auto checked = recordCheck(bg,
                               {.extractor = engine_,
                                .ruleSet = rules_,
                                .store = *store_,
                                .assetDir = assets,
                                .metrics = metrics_},
                               user,
                               {.platform = "instagram",
                                .postType = "feed",
                                .caption = caption,
                                .consideration = "bezahlt",
                                .image = std::nullopt});
    EXPECT_TRUE(checked) << checked.error().message();
    const ArchiveDeps archive = archiveDeps();
    auto archived = app::archive(bg, archive, user, checked->submissionID);
    EXPECT_TRUE(archived) << archived.error().message();
    provider_.publish({.platform = "instagram",
                       .id = postID,
                       .caption = caption,
                       .created = std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count() -
                                  age.count(),
                       .story = story});
    auto link =
        confirmPublication(bg, publicationDeps(archive), user, checked->submissionID, postID);
    EXPECT_TRUE(link) << link.error().message();
    return checked->submissionID;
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
  static inline testing::DevTSA* tsa_ = nullptr;
  static inline evidence::Timestamper* timestamper_ = nullptr;
  static inline std::string dossierDir_;
  extract::Engine engine_;
  std::vector<rules::Rule> rules_;
  mutable metrics::Metrics metrics_;
  FakeOAuthProvider provider_;
  std::shared_ptr<const socialconnect::HTTPClient> client_ =
      std::make_shared<const socialconnect::HTTPClient>();
  socialconnect::PlatformReader reader_{
      {.InstagramGraph = provider_.baseURL(), .TikTokOpenAPI = provider_.baseURL()},
      {.TikTokClientKey = "tt", .TikTokClientSecret = "geheim"},
      client_,
      5s};
  static inline int accounts_ = 0;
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
      {"an answer without a token is no refusal: the working token is used", Meanwhile::Nothing,
       false, ProviderAnswer{.body = "{}"}, Outcome::TokenRead, 1, false, true},
      {"a missing page is no refusal either", Meanwhile::Nothing, false,
       ProviderAnswer{.status = 404, .body = "<html>nicht hier</html>", .contentType = "text/html"},
       Outcome::TokenRead, 1, false, true},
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

// Instagram answers error 100/33 alike for a deleted post, one the token
// may not see and one that does not support the request: the watch records
// a deletion only when the same token still speaks for the linked account
// and that account's lists no longer show the post. Otherwise the look
// failed, nothing is stored, and the next interval looks again.
TEST_F(PublicationAppTest, ADeletionIsRecordedOnlyWhenConfirmed) {
  const ProviderAnswer newerPage{
      .body = R"({"data":[{"id":"17977777777777777","caption":"neuer",)"
              R"("timestamp":"2099-01-01T00:00:00+0000"}],)"
              R"("paging":{"cursors":{"after":"A"},"next":"https://x/?after=A"}})"};
  struct Case {
    std::string name;
    std::string postID;
    bool removed;  // from the fake platform, else only its answer says so
    std::vector<std::pair<std::string, ProviderAnswer>> scripts;
    bool recorded;
  };
  const Case cases[] = {
      {"gone, and not in the account's lists", "17960000000000001", true, {}, true},
      {"gone, the account named by its app-scoped id",
       "17960000000000006",
       true,
       {{"/me", {.body = R"({"id":"17841400000000001","user_id":"17841488888888888"})"}}},
       true},
      {"the token speaks for another account",
       "17960000000000002",
       true,
       {{"/me", {.body = R"({"id":"1","user_id":"17841499999999999","username":"jemand"})"}}},
       false},
      {"still in the account's lists",
       "17960000000000003",
       false,
       {{"/17960000000000003",
         {.status = 400,
          .body = R"({"error":{"message":"Unsupported get request. Object with ID )"
                  R"('17960000000000003' does not exist, cannot be loaded due to missing )"
                  R"(permissions, or does not support this operation.",)"
                  R"("type":"GraphMethodException","code":100,"error_subcode":33}})"}}},
       false},
      {"the lists end before reaching its publication",
       "17960000000000004",
       true,
       {{"/me/media", newerPage}, {"/me/media", newerPage}},
       false},
      {"the account cannot be asked",
       "17960000000000005",
       true,
       {{"/me", {.status = 500, .body = "kaputt", .contentType = "text/plain"}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tenant t = tenant(core::Platform::Instagram, now() + 50 * 24h);
    const std::string id = linked(t.user, "Werbung: Rucksack " + c.postID, c.postID);
    const std::string where = " WHERE submission_id = '" + id + "'";
    if (c.removed) provider_.remove(c.postID);
    for (const auto& [path, answer] : c.scripts) provider_.script(path, answer);
    auto round = watchOnceDue(id);
    ASSERT_TRUE(round) << round.error().message();
    EXPECT_EQ(round->looked, 1);
    EXPECT_EQ(round->deleted, c.recorded ? 1 : 0);
    EXPECT_EQ(round->failed, c.recorded ? 0 : 1);
    EXPECT_EQ(sql("SELECT count(*) FROM publication_capture" + where + " AND reason = 'geloescht'"),
              c.recorded ? "1" : "0");
    EXPECT_EQ(sql("SELECT deleted_at IS NOT NULL FROM publication_link" + where),
              c.recorded ? "t" : "f");
    // A recorded deletion is archived at once; a failed look archives nothing.
    EXPECT_EQ(round->archived, c.recorded ? 1 : 0);
    EXPECT_EQ(sql("SELECT count(*) FROM evidence_package" + where), c.recorded ? "3" : "2");
  }
}

// A change the watch captures is archived anew at once, like the
// confirmation: the newest package's record holds every capture, and its
// dossier carries each answer.
TEST_F(PublicationAppTest, AWatchCaptureIsArchivedAnewWithEveryCapture) {
  const Tenant t = tenant(core::Platform::Instagram, now() + 50 * 24h);
  const std::string postID = "17970000000000001";
  const std::string id = linked(t.user, "Werbung: Zelt von Marke Ost", postID);
  const std::string where = " WHERE submission_id = '" + id + "'";
  EXPECT_EQ(sql("SELECT count(*) FROM evidence_package" + where), "2");
  provider_.editCaption(postID, "Zelt von Marke Ost");
  auto round = watchOnceDue(id);
  ASSERT_TRUE(round) << round.error().message();
  EXPECT_EQ(round->changed, 1);
  EXPECT_EQ(round->flagged, 1);
  EXPECT_EQ(round->archived, 1);
  EXPECT_EQ(sql("SELECT count(*) FROM evidence_package" + where), "3");
  const std::string newest = sql("SELECT dossier_path FROM evidence_package" + where +
                                 " ORDER BY created_at DESC LIMIT 1");
  const std::string attachments = testing::runCommand("qpdf --list-attachments " + newest);
  for (const char* name :
       {"plattform-antwort-1.json", "plattform-antwort-2.json", "plattform-antwort-2.tsr"}) {
    EXPECT_NE(attachments.find(name), std::string::npos) << name << "\n" << attachments;
  }
  const std::string record = testing::runCommand("qpdf --show-attachment=metadatum.json " + newest);
  EXPECT_NE(record.find(R"("Reason":"aenderung")"), std::string::npos) << record;
  // Archived as the user who confirmed the link.
  EXPECT_NE(record.find(t.user.Email), std::string::npos) << record;
  // An unchanged post on the next look: no capture, no package.
  auto quiet = watchOnceDue(id);
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(quiet->looked, 1);
  EXPECT_EQ(quiet->archived, 0);
  EXPECT_EQ(sql("SELECT count(*) FROM evidence_package" + where), "3");
}

// A label pushed below the cut by line breaks alone is a change: it is
// captured and flagged, although the words stay the same.
TEST_F(PublicationAppTest, LineBreaksThatHideTheLabelAreAChange) {
  const Tenant t = tenant(core::Platform::Instagram, now() + 50 * 24h);
  const std::string postID = "17970000000000002";
  const std::string id = linked(t.user, "Rucksack von Marke Nord #werbung", postID);
  const std::string where = " WHERE submission_id = '" + id + "'";
  provider_.editCaption(postID, "Rucksack von Marke Nord\n.\n.\n.\n.\n.\n#werbung");
  auto round = watchOnceDue(id);
  ASSERT_TRUE(round) << round.error().message();
  EXPECT_EQ(round->changed, 1);
  EXPECT_EQ(round->flagged, 1);
  EXPECT_EQ(sql("SELECT count(*) FROM publication_capture" + where), "2");
  EXPECT_EQ(sql("SELECT label_removed_at IS NOT NULL FROM publication_link" + where), "t");
}

// A Story gone in the hour before the platform's 24 hours are over has
// expired: nothing is recorded as deleted.
TEST_F(PublicationAppTest, AStoryAtTheEndOfItsDayIsNotTakenForDeleted) {
  const Tenant t = tenant(core::Platform::Instagram, now() + 50 * 24h);
  const std::string postID = "17970000000000004";
  const std::string id = linked(t.user, "Werbung: Story von Marke West", postID, true,
                                std::chrono::minutes(23 * 60 + 30));
  const std::string where = " WHERE submission_id = '" + id + "'";
  ASSERT_EQ(sql("SELECT story FROM publication_link" + where), "t");
  provider_.remove(postID);
  auto round = watchOnceDue(id);
  ASSERT_TRUE(round) << round.error().message();
  EXPECT_EQ(round->looked, 1);
  EXPECT_EQ(round->deleted, 0);
  EXPECT_EQ(sql("SELECT count(*) FROM publication_capture" + where + " AND reason = 'geloescht'"),
            "0");
  EXPECT_EQ(sql("SELECT deleted_at IS NULL FROM publication_link" + where), "t");
}

// Two instances that saw the same change: the second recording adds
// nothing, so one change is one capture.
TEST_F(PublicationAppTest, TheSameChangeIsRecordedOnce) {
  const Tenant t = tenant(core::Platform::Instagram, now() + 50 * 24h);
  const std::string postID = "17970000000000003";
  const std::string id = linked(t.user, "Werbung: Lampe von Marke Süd", postID);
  const std::string where = " WHERE submission_id = '" + id + "'";
  auto captures = store_->ListPublicationCaptures(bg, id);
  ASSERT_TRUE(captures);
  ASSERT_EQ(captures->size(), 1u);
  store::PublicationCapture later = captures->front();
  later.Reason = std::string(store::kCaptureChanged);
  later.Caption = "Lampe von Marke Süd";
  for (bool expected : {true, false}) {
    auto stored = store_->RecordLaterCapture(bg, later, true, false, 1);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, expected);
  }
  EXPECT_EQ(sql("SELECT count(*) FROM publication_capture" + where), "2");
}

}  // namespace
}  // namespace postwach::app
