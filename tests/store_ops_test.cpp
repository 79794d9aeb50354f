/*
 * Runs the store against a real PostgreSQL database and checks the returned rows, their order and
 * the exact error texts. StoreTest shares one migrated database and one open store, and its
 * helpers create the account, user and submission a test starts from. Failures come in two kinds
 * that callers tell apart: ErrNotFound for a missing row, and an error whose message begins with
 * the failed operation. Raw SQL is used beside the store to inspect what is really stored and to
 * create states that its methods do not write. StoreWords uses a database of its own, because it
 * removes constraints.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "store/store.h"
#include "support/testdb.h"

namespace postwach::store {
namespace {

using namespace std::chrono_literals;
using testing::query;
using testing::queryValue;
using testing::TestDatabase;

using core::AssetPurpose;
using core::Platform;
using core::Role;
using core::Severity;
using core::SubmissionStatus;

const core::Context bg = core::Context::background();
// 64 hexadecimal digits, the form that TokenCipher::fromHex accepts.
constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// A well-formed UUID that belongs to no row, so a call fails because the row is missing and not
// because the identifier cannot be parsed.
constexpr const char* kMissingID = "00000000-0000-0000-0000-00000000abcd";

// A value outside its enumeration has no word; the database's constraint
// refuses the statement, the last guard behind the type.
template <class E>
constexpr E unnamed() {
  // The cast gives a value that matches none of the named ones, which a caller could not write
  // without a cast.
  return static_cast<E>(-1);
}

// One migrated database for the suite; every test makes its own accounts so
// that tests do not see each other's rows.
class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new TestDatabase("store_ops");
    // The schema has to exist before the store is opened and used.
    ASSERT_TRUE(Migrate(db_->conninfo()));
    auto opened = Open(bg, db_->conninfo());
    ASSERT_TRUE(opened) << opened.error().message();
    // Takes the store out of its smart pointer; from here the static pointer owns it, until
    // TearDownTestSuite deletes it.
    store_ = opened->release();
    // Tokens can be written and read only by a store with a cipher; TokensNeedTheKey opens a
    // second store without this step.
    store_->SetTokenCipher(*TokenCipher::fromHex(kKey));
  }
  static void TearDownTestSuite() {
    // The store goes before the database, so that it does not outlive the database it is connected
    // to. If the setup failed early, the pointers are still null and deleting them does nothing.
    delete store_;
    delete db_;
  }

  Store& s() { return *store_; }
  // Uses EXPECT because ASSERT can only stand in functions that return void. The same holds for
  // the two helpers below.
  Account account(const std::string& name = "Konto") {
    auto a = s().CreateAccount(bg, name);
    EXPECT_TRUE(a) << a.error().message();
    return *a;
  }
  User user(const Account& a, Role role = Role::Creator) {
    // Counts across all tests of the process, since the address must be unique in the shared
    // database and not merely within one account.
    static int n = 0;
    auto u = s().CreateUser(bg, a.ID, "u" + std::to_string(n++) + "@example.de", "hash", role);
    EXPECT_TRUE(u) << u.error().message();
    return *u;
  }
  Submission submission(const Account& a) {
    auto sub = s().CreateSubmission(bg, a.ID, Platform::Instagram, "post", "Caption #werbung");
    EXPECT_TRUE(sub) << sub.error().message();
    return *sub;
  }

  static TestDatabase* db_;
  static Store* store_;
};
TestDatabase* StoreTest::db_;
Store* StoreTest::store_;

// For failures that are not a missing row. The second check matters as much as the prefix: a
// refused statement reported as ErrNotFound would look to callers like an absent row.
void expectPrefix(const core::Error& err, const std::string& prefix) {
  EXPECT_EQ(err.message().rfind(prefix, 0), 0u) << err.message();
  EXPECT_FALSE(core::isError(err, ErrNotFound)) << err.message();
}

TEST_F(StoreTest, Accounts) {
  Account a = account("Zeta Kanzlei");
  EXPECT_FALSE(a.Verified);
  // The text form of a UUID: 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(a.ID.size(), 36u);
  auto verified = s().SetAccountVerified(bg, a.ID, true);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->Verified);
  EXPECT_TRUE(s().SetAccountVerified(bg, a.ID, true));  // same value: still the row

  auto fetched = s().GetAccount(bg, a.ID);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->Name, "Zeta Kanzlei");
  // The time returned on creation is the stored one, without a difference from rounding.
  EXPECT_EQ(fetched->CreatedAt, a.CreatedAt);

  auto missing = s().SetAccountVerified(bg, kMissingID, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::isError(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().message(), "store: nicht gefunden");
  // An identifier that is no UUID names no row either.
  auto notUuid = s().GetAccount(bg, "keine-uuid");
  ASSERT_FALSE(notUuid);
  EXPECT_TRUE(core::isError(notUuid.error(), ErrNotFound)) << notUuid.error().message();

  // Tests run one after another, so this account is the newest in the whole database although
  // other tests have left theirs behind.
  Account newer = account("Neuer");
  auto all = s().ListAccounts(bg);
  ASSERT_TRUE(all);
  ASSERT_GE(all->size(), 2u);
  EXPECT_EQ(all->front().ID, newer.ID);  // newest first
}

// Each account covers one condition: "Beta Recht" has two matching users and must still appear
// once, "Alpha Anwälte" is created later but sorts first by name, "Creator GmbH" is verified
// without a Kanzlei user, and "Unverifiziert" has such a user without being verified.
TEST_F(StoreTest, VerifiedKanzleien) {
  Account both = account("Beta Recht");
  user(both, Role::Kanzlei);
  user(both, Role::Kanzlei);
  Account alpha = account("Alpha Anwälte");
  user(alpha, Role::Kanzlei);
  Account creators = account("Creator GmbH");
  user(creators, Role::Creator);
  Account unverified = account("Unverifiziert");
  user(unverified, Role::Kanzlei);
  // The unverified account is left out on purpose. Pointers are used so that the list does not
  // copy the accounts.
  for (const Account* a : {&both, &alpha, &creators}) ASSERT_TRUE(s().SetAccountVerified(bg, a->ID, true));

  auto listed = s().ListVerifiedKanzleien(bg);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> ids;
  // The list may hold accounts of other tests, so only these four are picked out. Their order is
  // kept, which makes the comparison below check the sorting too.
  for (const Account& a : *listed) {
    if (a.ID == both.ID || a.ID == alpha.ID || a.ID == creators.ID || a.ID == unverified.ID) {
      ids.push_back(a.Name);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"Alpha Anwälte", "Beta Recht"}));
}

TEST_F(StoreTest, UsersAndSessions) {
  Account a = account();
  auto created = s().CreateUser(bg, a.ID, "Anna@Example.de", "$2a$10$hash", Role::Agentur);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->AccountID, a.ID);
  EXPECT_EQ(created->PasswordHash, "$2a$10$hash");

  // Addresses are stored and compared as written: the lookup with the same capitals finds the
  // user, the one in lower case does not.
  auto byEmail = s().GetUserByEmail(bg, "Anna@Example.de");
  ASSERT_TRUE(byEmail);
  EXPECT_EQ(byEmail->ID, created->ID);
  auto otherCase = s().GetUserByEmail(bg, "anna@example.de");
  ASSERT_FALSE(otherCase);
  EXPECT_TRUE(core::isError(otherCase.error(), ErrNotFound));
  EXPECT_TRUE(s().GetUser(bg, created->ID));
  EXPECT_TRUE(core::isError(s().GetUser(bg, kMissingID).error(), ErrNotFound));

  auto duplicate = s().CreateUser(bg, a.ID, "Anna@Example.de", "h", Role::Creator);
  ASSERT_FALSE(duplicate);
  expectPrefix(duplicate.error(), "store: create user: ");
  // 23505 is PostgreSQL's code for a violated unique constraint. It stays in the message, so a
  // duplicate can be told from other failures.
  EXPECT_NE(duplicate.error().message().find("23505"), std::string::npos);
  auto badRole = s().CreateUser(bg, a.ID, "x@example.de", "h", unnamed<Role>());
  ASSERT_FALSE(badRole);
  expectPrefix(badRole.error(), "store: create user: ");
  auto noAccount = s().CreateUser(bg, kMissingID, "y@example.de", "h", Role::Creator);
  ASSERT_FALSE(noAccount);
  expectPrefix(noAccount.error(), "store: create user: ");

  User second = user(a);
  auto users = s().ListUsersForAccount(bg, a.ID);
  ASSERT_TRUE(users);
  // Exactly two: the refused attempts above must have left no rows behind.
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].ID, created->ID);  // oldest first
  EXPECT_EQ((*users)[1].ID, second.ID);
  EXPECT_TRUE(s().ListUsersForAccount(bg, kMissingID)->empty());

  // PostgreSQL keeps timestamps to the microsecond. A finer clock value would be changed by
  // storing it, for example .123456789 to .123457, and the equality checks below would fail.
  auto expired = core::Timestamp(std::chrono::floor<std::chrono::microseconds>(
      std::chrono::system_clock::now() - std::chrono::hours(1)));
  auto session = s().CreateSession(bg, "token-hash-1", created->ID, expired);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->ExpiresAt, expired);
  auto withUser = s().GetSessionUser(bg, "token-hash-1");
  ASSERT_TRUE(withUser) << withUser.error().message();  // expiry is the caller's business
  EXPECT_EQ(withUser->user.ID, created->ID);
  EXPECT_EQ(withUser->user.Email, created->Email);
  EXPECT_EQ(withUser->ExpiresAt, expired);
  // Deleting a session that is already gone succeeds as well, so a repeated logout is no error.
  // Deleting a platform connection or a participant twice is treated differently and reports
  // ErrNotFound.
  EXPECT_TRUE(s().DeleteSession(bg, "token-hash-1"));
  EXPECT_TRUE(s().DeleteSession(bg, "token-hash-1"));
  EXPECT_TRUE(core::isError(s().GetSessionUser(bg, "token-hash-1").error(), ErrNotFound));
  auto orphan = s().CreateSession(bg, "t2", kMissingID, expired);
  ASSERT_FALSE(orphan);
  expectPrefix(orphan.error(), "store: create session: ");
}

// A role change returns the complete updated row, and the other columns must come through
// unchanged.
TEST_F(StoreTest, SetUserRole) {
  Account a = account();
  User u = user(a, Role::Kanzlei);
  auto granted = s().SetUserRole(bg, u.ID, Role::Admin);
  ASSERT_TRUE(granted) << granted.error().message();
  EXPECT_EQ(granted->Role, Role::Admin);
  EXPECT_EQ(granted->Email, u.Email);
  EXPECT_EQ(granted->PasswordHash, u.PasswordHash);
  EXPECT_EQ(s().GetUser(bg, u.ID)->Role, Role::Admin);

  auto missing = s().SetUserRole(bg, kMissingID, Role::Admin);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::isError(missing.error(), ErrNotFound));
  auto badRole = s().SetUserRole(bg, u.ID, unnamed<Role>());
  ASSERT_FALSE(badRole);
  expectPrefix(badRole.error(), "store: set user role: ");
  // The refused statement has to leave the earlier role in place.
  EXPECT_EQ(s().GetUser(bg, u.ID)->Role, Role::Admin);
}

// Seven entries against a limit of five show that the list is cut at its old end. A limit of 0
// means no entries and not "unlimited".
TEST_F(StoreTest, AuditLog) {
  Account a = account();
  User admin = user(a, Role::Admin);
  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) {
    // The first entry has empty details, which must be accepted.
    auto entry = s().CreateAuditEntry(bg, admin.ID, "account.verify", "account",
                                      "ziel-" + std::to_string(i), i == 0 ? "" : "details");
    ASSERT_TRUE(entry) << entry.error().message();
    ids.push_back(entry->ID);
  }
  EXPECT_TRUE(s().ListAuditLog(bg, 0)->empty());
  auto five = s().ListAuditLog(bg, 5);
  ASSERT_TRUE(five);
  ASSERT_EQ(five->size(), 5u);
  EXPECT_EQ(five->front().ID, ids.back());  // newest first
  EXPECT_EQ(five->front().ActorUserID, admin.ID);
  auto orphan = s().CreateAuditEntry(bg, kMissingID, "a", "b", "c", "");
  ASSERT_FALSE(orphan);
  expectPrefix(orphan.error(), "store: create audit entry: ");
}

TEST_F(StoreTest, PlatformConnectionsAreSealedAtRest) {
  Account a = account();
  // Cut to microseconds, the resolution of the database, so that the stored time compares equal.
  // 24 * 60 hours are 60 days.
  auto expiry = core::Timestamp(std::chrono::floor<std::chrono::microseconds>(
      std::chrono::system_clock::now() + std::chrono::hours(24 * 60)));
  // Umlauts and a control byte show that arbitrary bytes survive sealing and opening. The hyphen
  // after \x01 ends the escape; the word "geheim" is what the stored text is searched for below.
  const std::string access = "IGQVJ-zugriff-äöü-\x01-geheim";
  auto first = s().UpsertPlatformConnection(bg, a.ID, Platform::TikTok, "open-1", access,
                                            "refresh-1", expiry);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->AccessToken, access);
  EXPECT_EQ(first->ExpiresAt, expiry);

  // The table holds ciphertext, never the tokens.
  auto stored = query(db_->conninfo(), "SELECT access_token, refresh_token FROM platform_connection "
                                       "WHERE account_id = '" + a.ID + "'");
  ASSERT_EQ(stored.size(), 1u);
  // Stored tokens begin with the marker "v1:". The raw columns are read past the store, since its
  // own methods return the opened tokens.
  EXPECT_EQ(stored[0][0]->rfind("v1:", 0), 0u);
  EXPECT_EQ(stored[0][0]->find("geheim"), std::string::npos);
  EXPECT_EQ(stored[0][1]->find("refresh-1"), std::string::npos);

  // Guarantees that the second connection time is measurably later than the first.
  std::this_thread::sleep_for(5ms);
  // A second upsert for the same account and platform replaces the values in the existing row, so
  // the ID stays. A missing expiry and an empty refresh token clear what was stored; they do not
  // mean "keep the old one".
  auto second =
      s().UpsertPlatformConnection(bg, a.ID, Platform::TikTok, "open-2", "neu", "", std::nullopt);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_GT(second->ConnectedAt, first->ConnectedAt);
  EXPECT_FALSE(second->ExpiresAt);
  EXPECT_EQ(second->RefreshToken, "");
  ASSERT_TRUE(s().UpsertPlatformConnection(bg, a.ID, Platform::Instagram, "ig-1", access, "",
                                           std::nullopt));

  auto listed = s().ListPlatformConnectionsForAccount(bg, a.ID);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  // Instagram comes first although TikTok was connected earlier: the list is not in order of
  // connection.
  EXPECT_EQ((*listed)[0].Platform, Platform::Instagram);
  EXPECT_EQ((*listed)[0].AccessToken, access);
  EXPECT_EQ((*listed)[1].PlatformUserID, "open-2");
  EXPECT_EQ((*listed)[1].AccessToken, "neu");
  EXPECT_EQ((*listed)[1].RefreshToken, "");
  auto one = s().GetPlatformConnection(bg, a.ID, Platform::Instagram);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->AccessToken, access);
  EXPECT_TRUE(core::isError(s().GetPlatformConnection(bg, kMissingID, Platform::TikTok).error(),
                            ErrNotFound));

  // A sealed value moved to another row does not open.
  Account other = account();
  ASSERT_TRUE(s().UpsertPlatformConnection(bg, other.ID, Platform::TikTok, "x", "eigener", "",
                                           std::nullopt));
  // Copies the sealed TikTok token of the first account into the row of the second. Both were
  // sealed with the same key, so only a binding of the value to its own row can make the opening
  // fail.
  query(db_->conninfo(), "UPDATE platform_connection SET access_token = (SELECT access_token FROM "
                         "platform_connection WHERE account_id = '" + a.ID + "' AND platform = "
                         "'tiktok') WHERE account_id = '" + other.ID + "'");
  // It lists as unreadable, without tokens, and hides no other row.
  ASSERT_TRUE(s().UpsertPlatformConnection(bg, other.ID, Platform::Instagram, "y", "lesbar", "",
                                           std::nullopt));
  auto swapped = s().ListPlatformConnectionsForAccount(bg, other.ID);
  ASSERT_TRUE(swapped) << swapped.error().message();
  ASSERT_EQ(swapped->size(), 2u);
  EXPECT_FALSE((*swapped)[0].TokensUnreadable);
  EXPECT_EQ((*swapped)[0].AccessToken, "lesbar");
  EXPECT_TRUE((*swapped)[1].TokensUnreadable);
  EXPECT_EQ((*swapped)[1].Platform, Platform::TikTok);
  EXPECT_EQ((*swapped)[1].PlatformUserID, "x");
  EXPECT_EQ((*swapped)[1].AccessToken, "");
  // Asking for the single connection fails outright where the list merely marks the row, because
  // here there is nothing else left to return.
  auto single = s().GetPlatformConnection(bg, other.ID, Platform::TikTok);
  ASSERT_FALSE(single);
  expectPrefix(single.error(), "store: get platform connection: ");

  ASSERT_TRUE(s().DeletePlatformConnection(bg, a.ID, Platform::TikTok));
  auto again = s().DeletePlatformConnection(bg, a.ID, Platform::TikTok);
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::isError(again.error(), ErrNotFound));
  // A malformed identifier is an ordinary failure here and not ErrNotFound, unlike in GetAccount.
  auto notUuid = s().DeletePlatformConnection(bg, "kaputt", Platform::TikTok);
  ASSERT_FALSE(notUuid);
  expectPrefix(notUuid.error(), "store: delete platform connection: ");
}

TEST_F(StoreTest, TokensNeedTheKey) {
  Account a = account();
  ASSERT_TRUE(
      s().UpsertPlatformConnection(bg, a.ID, Platform::Instagram, "u", "tok", "", std::nullopt));
  // A second store on the same database, without SetTokenCipher: it sees the same rows but can
  // neither seal nor open tokens.
  auto keyless = Open(bg, db_->conninfo());
  ASSERT_TRUE(keyless);
  // Writing without a key must fail instead of storing the token in the clear. The count below
  // stays at 1, so nothing was written.
  auto write = (*keyless)->UpsertPlatformConnection(bg, a.ID, Platform::TikTok, "u", "tok", "",
                                                    std::nullopt);
  ASSERT_FALSE(write);
  expectPrefix(write.error(), "store: upsert platform connection: ");
  EXPECT_NE(write.error().message().find("TOKEN_ENCRYPTION_KEY"), std::string::npos);
  // Reading the list still succeeds, so the connections remain visible; the tokens come back empty
  // and marked as unreadable.
  auto read = (*keyless)->ListPlatformConnectionsForAccount(bg, a.ID);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_TRUE(read->front().TokensUnreadable);
  EXPECT_EQ(read->front().AccessToken, "");
  auto one = (*keyless)->GetPlatformConnection(bg, a.ID, Platform::Instagram);
  ASSERT_FALSE(one);
  EXPECT_NE(one.error().message().find("TOKEN_ENCRYPTION_KEY"), std::string::npos);
  EXPECT_EQ(queryValue(db_->conninfo(), "SELECT count(*) FROM platform_connection WHERE account_id "
                                        "= '" + a.ID + "'"), "1");
  // An account without connections lists fine without a key.
  EXPECT_TRUE((*keyless)->ListPlatformConnectionsForAccount(bg, account().ID)->empty());

  // The refused keys are an empty one, one that is too short, and one of the right length of 64
  // whose first two characters are no hexadecimal digits.
  for (const char* bad : {"", "abc", "zz0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"}) {
    EXPECT_FALSE(TokenCipher::fromHex(bad)) << bad;
  }
}

TEST_F(StoreTest, Submissions) {
  Account a = account();
  Account other = account();
  auto created = s().CreateSubmission(bg, a.ID, Platform::TikTok, "video", "");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->Status, SubmissionStatus::Draft);
  EXPECT_EQ(created->Caption, "");
  // Both times are equal on creation. The pause that follows makes the later update time strictly
  // greater and not merely equal.
  EXPECT_EQ(created->CreatedAt, created->UpdatedAt);
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(s().SetSubmissionStatus(bg, created->ID, SubmissionStatus::Checked));
  auto checked = s().GetSubmission(bg, created->ID);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->Status, SubmissionStatus::Checked);
  EXPECT_GT(checked->UpdatedAt, checked->CreatedAt);

  // This method words its own message with the identifier and does not return ErrNotFound, so
  // callers cannot test for a missing submission that way here.
  auto missing = s().SetSubmissionStatus(bg, kMissingID, SubmissionStatus::Checked);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            std::string("store: set submission status: submission ") + kMissingID + " nicht gefunden");
  EXPECT_FALSE(core::isError(missing.error(), ErrNotFound));
  auto badStatus = s().SetSubmissionStatus(bg, created->ID, unnamed<SubmissionStatus>());
  ASSERT_FALSE(badStatus);
  expectPrefix(badStatus.error(), "store: set submission status: ");
  auto badPlatform = s().CreateSubmission(bg, a.ID, unnamed<Platform>(), "post", "x");
  ASSERT_FALSE(badPlatform);
  expectPrefix(badPlatform.error(), "store: create submission: ");
  EXPECT_TRUE(core::isError(s().GetSubmission(bg, kMissingID).error(), ErrNotFound));

  EXPECT_TRUE(s().ListSubmissions(bg, {.AccountID = account().ID})->Items.empty());
  // Given findings of "mittel", "niedrig" and "hoch", of which the last is then corrected to
  // "niedrig". Current are r1, r2 and version 2 of r3: the count stays 3, and the highest severity
  // falls from "hoch" to "mittel".
  Submission ranked = submission(a);
  ASSERT_TRUE(
      s().CreateFinding(bg, ranked.ID, std::nullopt, "r1", 1, Severity::Mittel, "t", "f", {}));
  ASSERT_TRUE(
      s().CreateFinding(bg, ranked.ID, std::nullopt, "r2", 1, Severity::Niedrig, "t", "f", {}));
  auto high = s().CreateFinding(bg, ranked.ID, std::nullopt, "r3", 1, Severity::Hoch, "t", "f", {});
  ASSERT_TRUE(high);
  // A correction supersedes the "hoch" finding: only current findings count.
  query(db_->conninfo(), "INSERT INTO finding (submission_id, rule_id, rule_version, severity, title, "
                         "fix, sources, supersedes) VALUES ('" + ranked.ID + "', 'r3', 2, "
                         "'niedrig', 't', 'f', '{}', '" + high->ID + "')");
  // Belongs to another account and must appear neither in the list nor in the total.
  submission(other);

  auto listed = s().ListSubmissions(bg, {.AccountID = a.ID});
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->Total, 2);
  EXPECT_FALSE(listed->More);
  auto* summaries = &listed->Items;
  ASSERT_EQ(summaries->size(), 2u);
  EXPECT_EQ((*summaries)[0].ID, ranked.ID);  // newest first
  EXPECT_EQ((*summaries)[0].FindingCount, 3);
  EXPECT_EQ((*summaries)[0].HighestSeverity, Severity::Mittel);
  EXPECT_EQ((*summaries)[1].ID, created->ID);
  EXPECT_EQ((*summaries)[1].FindingCount, 0);
  // Without findings there is no highest severity, which is kept apart from the lowest one.
  EXPECT_EQ((*summaries)[1].HighestSeverity, std::nullopt);
  for (const auto& summary : *summaries) EXPECT_EQ(summary.AccountID, a.ID);

  auto current = s().ListCurrentFindings(bg, ranked.ID);
  ASSERT_TRUE(current);
  ASSERT_EQ(current->size(), 3u);
  EXPECT_EQ((*current)[2].RuleVersion, 2);  // the correction replaced the original
}

// The list's pages follow each other without gaps or repeats, also where
// entries share their creation time; filters and the caption search count
// and find only the account's own matching entries, and a search text is
// matched literally.
TEST_F(StoreTest, SubmissionListPagesFiltersAndSearches) {
  Account a = account(), other = account("Andere");
  // The captions come in near pairs: "50%" and "500", "snake_case" and "snakeXcase". If the search
  // text reached LIKE unescaped, % and _ would act as wildcards and match both of a pair; the
  // backslash is LIKE's escape character.
  const std::string captions[] = {"Rabatt 50% auf alles", "Rabatt 500 Euro", "snake_case #WERBUNG",
                                  "snakeXcase", "Pfad C:\\temp", "Ohne alles"};
  std::vector<std::string> ids;
  for (const std::string& caption : captions) {
    auto created = s().CreateSubmission(bg, a.ID, Platform::Instagram, "feed", caption);
    ASSERT_TRUE(created);
    ids.push_back(created->ID);
  }
  // Matches the search for "50%" but belongs to another account, so it would show up if a filter
  // lost its account condition.
  ASSERT_TRUE(s().CreateSubmission(bg, other.ID, Platform::Instagram, "feed", "Rabatt 50% fremd"));
  // Four share one moment, so the ID alone orders them.
  query(db_->conninfo(), "UPDATE submission SET created_at = '2026-12-01 10:00:00+00' WHERE id IN ('" +
                             ids[1] + "','" + ids[2] + "','" + ids[3] + "','" + ids[4] + "')");
  // Makes the last entry the only one with this platform and this status, which the filter cases
  // below rely on.
  query(db_->conninfo(), "UPDATE submission SET platform = 'tiktok', status = 'checked' WHERE id = '" +
                             ids[5] + "'");

  std::vector<std::string> seen;
  // Six entries at two a page fill three pages, and the four with the same time are spread over
  // more than one page, so a cursor made of the time alone would skip or repeat some.
  SubmissionFilter filter{.AccountID = a.ID, .Limit = 2};
  std::string after;
  // Ten passes are more than the three needed; the bound keeps the loop from running forever if
  // More never became false.
  for (int page = 0; page < 10; ++page) {
    auto listed = s().ListSubmissions(bg, filter);
    ASSERT_TRUE(listed) << listed.error().message();
    // The total counts all matching entries on each page, not only those after the cursor.
    EXPECT_EQ(listed->Total, 6);
    for (const SubmissionSummary& item : listed->Items) seen.push_back(item.ID);
    if (!listed->More) break;
    // The string is declared outside the loop, because `listed` is destroyed at the end of each
    // pass while the filter is used again in the next one.
    after = listed->Items.back().ID;
    filter.AfterCreatedAt = listed->Items.back().CreatedAt;
    filter.AfterID = after;
  }
  std::vector<std::string> expected;
  // The expected order comes straight from the database: newest first and, for equal times, by
  // descending ID. It has to match the order in which the cursor moves.
  for (auto& row : query(db_->conninfo(), "SELECT id FROM submission WHERE account_id = '" + a.ID +
                                              "' ORDER BY created_at DESC, id DESC")) {
    expected.push_back(*row[0]);
  }
  EXPECT_EQ(seen, expected);

  struct Case {
    SubmissionFilter filter;
    std::vector<std::size_t> found;  // indexes into captions, any order
  };
  // "50%" and "%" find only the first caption, since the sign is taken literally, and "rabatt"
  // finds two regardless of case. "alles" stands in captions 0 and 5, but together with the status
  // only 5 remains, so the conditions are combined with "and".
  const Case cases[] = {
      {{.Search = "50%"}, {0}},
      {{.Search = "rabatt"}, {0, 1}},
      {{.Search = "werbung"}, {2}},
      {{.Search = "snake_case"}, {2}},
      {{.Search = "C:\\temp"}, {4}},
      {{.Search = "%"}, {0}},
      {{.Search = "gibt es nicht"}, {}},
      {{.Platform = Platform::TikTok}, {5}},
      {{.Status = SubmissionStatus::Checked, .Search = "alles"}, {5}},
      {{.Status = SubmissionStatus::Published}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter.Search));
    SubmissionFilter f = c.filter;
    f.AccountID = a.ID;
    auto listed = s().ListSubmissions(bg, f);
    ASSERT_TRUE(listed) << listed.error().message();
    // Sets, because these cases check which entries are found and not their order.
    std::set<std::string> got, want;
    for (const SubmissionSummary& item : listed->Items) got.insert(item.ID);
    for (std::size_t i : c.found) want.insert(ids[i]);
    EXPECT_EQ(got, want);
    EXPECT_EQ(listed->Total, static_cast<std::int64_t>(want.size()));
  }
}

TEST_F(StoreTest, AssetsExtractionsFindingsEvidence) {
  Account a = account();
  Submission sub = submission(a);
  auto none = s().GetLatestAssetForSubmission(bg, sub.ID);
  EXPECT_TRUE(core::isError(none.error(), ErrNotFound));
  // An asset for insights does not count as the submission's asset: with only this one present,
  // the lookup still reports ErrNotFound.
  ASSERT_TRUE(
      s().CreateAsset(bg, sub.ID, "image", AssetPurpose::Insights, "assets/x-insights.png", "ab"));
  auto onlyInsights = s().GetLatestAssetForSubmission(bg, sub.ID);
  EXPECT_TRUE(core::isError(onlyInsights.error(), ErrNotFound));
  auto initial = s().CreateAsset(bg, sub.ID, "image", AssetPurpose::Initial, "assets/x.png", "cd");
  ASSERT_TRUE(initial);
  // Newer than the initial asset, and yet the lookup below must keep returning the initial one.
  ASSERT_TRUE(s().CreateAsset(bg, sub.ID, "image", AssetPurpose::Insights, "assets/y.png", "ef"));
  auto latest = s().GetLatestAssetForSubmission(bg, sub.ID);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->ID, initial->ID);
  EXPECT_EQ(latest->Purpose, AssetPurpose::Initial);
  auto assets = s().ListAssetsForSubmission(bg, sub.ID);
  ASSERT_TRUE(assets);
  EXPECT_EQ(assets->size(), 3u);
  EXPECT_EQ((*assets)[0].Purpose, AssetPurpose::Insights);
  auto badPurpose = s().CreateAsset(bg, sub.ID, "image", unnamed<AssetPurpose>(), "p", "s");
  expectPrefix(badPurpose.error(), "store: create asset: ");

  auto noExtraction = s().GetLatestExtraction(bg, sub.ID);
  ASSERT_FALSE(noExtraction);
  // Unlike the asset lookup, this one passes on a plain "no rows" error that is not ErrNotFound;
  // the lookup of the evidence package gives the same text.
  EXPECT_EQ(noExtraction.error().message(), "store: get latest extraction: no rows in result set");
  EXPECT_FALSE(core::isError(noExtraction.error(), ErrNotFound));
  const std::string payload =
      R"({"gegenleistung":"bezahlt","kennzeichnung_vorhanden":true,"kennzeichnung_wortlaut":"#Werbung","kennzeichnung_vor_kuerzung":true})";
  auto extraction = s().CreateExtraction(bg, sub.ID, payload, "regelbasiert-v1", "v1");
  ASSERT_TRUE(extraction) << extraction.error().message();
  // The payload comes back reformatted: a space stands after the colon although the text sent has
  // none. Payloads therefore cannot be compared byte for byte with what was written.
  EXPECT_NE(extraction->Payload.find("\"kennzeichnung_wortlaut\": \"#Werbung\""), std::string::npos)
      << extraction->Payload;
  auto badJson = s().CreateExtraction(bg, sub.ID, "{kaputt", "m", "p");
  expectPrefix(badJson.error(), "store: create extraction: ");
  auto latestExtraction = s().GetLatestExtraction(bg, sub.ID);
  ASSERT_TRUE(latestExtraction);
  EXPECT_EQ(latestExtraction->ID, extraction->ID);

  // Each entry is awkward inside a PostgreSQL array literal: spaces, quotation marks, a backslash,
  // braces with a comma, and an empty string. All must return unchanged and in the same order.
  const std::vector<std::string> sources = {"§ 5a Abs. 4 UWG", "BGH \"Influencer\" I ZR 90/20",
                                            "a\\b", "{,}", ""};
  auto finding = s().CreateFinding(bg, sub.ID, extraction->ID, "r", 3, Severity::Hoch, "Titel",
                                   "Fix", sources);
  ASSERT_TRUE(finding) << finding.error().message();
  EXPECT_EQ(finding->ExtractionID, extraction->ID);
  EXPECT_EQ(finding->Sources, sources);
  auto bare = s().CreateFinding(bg, sub.ID, std::nullopt, "r", 1, Severity::Niedrig, "T", "F", {});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->ExtractionID);
  EXPECT_TRUE(bare->Sources.empty());
  // Asks the database itself how the absent values are stored: an empty array for the sources and
  // NULL for the extraction. Were the sources NULL, the comparison would not yield true, which
  // PostgreSQL prints as "t".
  EXPECT_EQ(queryValue(db_->conninfo(), "SELECT sources = '{}' AND extraction_id IS NULL FROM finding "
                                        "WHERE id = '" + bare->ID + "'"), "t");
  auto badSeverity =
      s().CreateFinding(bg, sub.ID, std::nullopt, "r", 1, unnamed<Severity>(), "T", "F", {});
  expectPrefix(badSeverity.error(), "store: create finding: ");

  auto noPackage = s().GetLatestEvidencePackage(bg, sub.ID);
  EXPECT_EQ(noPackage.error().message(), "store: get latest evidence package: no rows in result set");
  // Contains each byte value once, including zero and the quotation mark, so a token treated as
  // text would be cut off or changed.
  std::string token;
  for (int i = 0; i < 256; ++i) token.push_back(static_cast<char>(i));
  ASSERT_TRUE(s().CreateEvidencePackage(bg, sub.ID, "dossiers/a.pdf", "00ff", token));
  auto package = s().GetLatestEvidencePackage(bg, sub.ID);
  ASSERT_TRUE(package);
  EXPECT_EQ(package->TimestampToken, token);
  EXPECT_EQ(package->DossierPath, "dossiers/a.pdf");
}

// The approval time is set with the first approval and then kept. Here the participant starts
// without one, receives it with (true, true), keeps it through (false, true), and still has it
// after the approval is withdrawn with (false, false).
TEST_F(StoreTest, ParticipantsApprovalTime) {
  Account a = account();
  Submission sub = submission(a);
  auto approved = s().CreateParticipant(bg, sub.ID, Role::Marke, "Marke AG", true, true);
  ASSERT_TRUE(approved) << approved.error().message();
  EXPECT_TRUE(approved->ApprovedAt);
  auto pending = s().CreateParticipant(bg, sub.ID, Role::Kanzlei, "Kanzlei", false, false);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->ApprovedAt);

  auto first = s().UpdateParticipant(bg, pending->ID, true, true);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->ApprovedAt);
  // A time taken anew by the second update would now differ, so the equality below proves that the
  // old one was kept.
  std::this_thread::sleep_for(2ms);
  auto twice = s().UpdateParticipant(bg, pending->ID, false, true);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->ApprovedAt, first->ApprovedAt);
  EXPECT_FALSE(twice->Vorgegeben);
  auto withdrawn = s().UpdateParticipant(bg, pending->ID, false, false);
  ASSERT_TRUE(withdrawn);
  EXPECT_FALSE(withdrawn->Freigegeben);
  // Withdrawing clears the flag but not the time, so ApprovedAt alone does not say that an
  // approval is in force; callers must look at Freigegeben.
  EXPECT_EQ(withdrawn->ApprovedAt, first->ApprovedAt);

  auto list = s().ListParticipants(bg, sub.ID);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, approved->ID);
  EXPECT_TRUE(s().GetParticipant(bg, pending->ID));
  EXPECT_TRUE(core::isError(s().UpdateParticipant(bg, kMissingID, true, true).error(), ErrNotFound));
  // Admin is a proper role for users but not for participants, so the refusal has to come from the
  // participant's own rule.
  expectPrefix(s().CreateParticipant(bg, sub.ID, Role::Admin, "X", false, false).error(),
               "store: create participant: ");

  ASSERT_TRUE(s().DeleteParticipant(bg, pending->ID));
  auto again = s().DeleteParticipant(bg, pending->ID);
  EXPECT_TRUE(core::isError(again.error(), ErrNotFound));
  EXPECT_TRUE(core::isError(s().GetParticipant(bg, pending->ID).error(), ErrNotFound));
  // As with platform connections, a malformed identifier is reported as a failed statement and not
  // as a missing row.
  expectPrefix(s().DeleteParticipant(bg, "nicht-uuid").error(), "store: delete participant: ");
}

TEST_F(StoreTest, ConcurrentWrites) {
  Account a = account();
  // Atomic, because both threads may increment at the same moment.
  std::atomic<int> created{0}, failed{0};
  {
    // A jthread joins when it is destroyed, so the end of this block waits for both threads before
    // the counters are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        // Both threads insert the same address. Whichever comes second must receive an error,
        // without a crash and without a second row.
        auto u = s().CreateUser(bg, a.ID, "gleich@example.de", "h", Role::Creator);
        (u ? created : failed)++;
      });
    }
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(failed, 1);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      // The loop variable is captured by value, since it changes while the threads run; everything
      // else outlives them and is captured by reference.
      threads.emplace_back([&, i] {
        EXPECT_TRUE(s().UpsertPlatformConnection(bg, a.ID, Platform::Instagram,
                                                 "u" + std::to_string(i), "t", "", std::nullopt));
      });
    }
  }
  // All four calls succeed, unlike the competing inserts above, and leave one row. Which of the
  // four values remains is not determined, so it is not checked.
  EXPECT_EQ(queryValue(db_->conninfo(), "SELECT count(*) FROM platform_connection WHERE account_id "
                                        "= '" + a.ID + "'"), "1");
}

TEST_F(StoreTest, StoppedContextEndsAStatementWaitingOnALock) {
  Account a = account();
  Submission sub = submission(a);
  // Another session holds the row lock, so the update has to wait.
  std::atomic<bool> release{false}, locked{false};
  // Uses a connection of its own, because a lock does not hinder the session that holds it. If an
  // ASSERT in here fails, only this function returns; `locked` then stays false and the wait below
  // runs into its limit.
  std::jthread holder([&] {
    auto conn = Connection::open(bg, db_->conninfo());
    ASSERT_TRUE(conn);
    // The open transaction keeps the row lock until the ROLLBACK; outside of one the lock would
    // end with the statement.
    ASSERT_TRUE(conn->execScript(bg, "BEGIN; SELECT 1 FROM submission WHERE id = '" + sub.ID +
                                         "' FOR UPDATE;"));
    locked = true;
    while (!release) std::this_thread::sleep_for(5ms);
    conn->execScript(bg, "ROLLBACK");
  });
  // The lock is held before the update starts, however busy the machine.
  for (int i = 0; i < 1000 && !locked; ++i) std::this_thread::sleep_for(10ms);
  if (!locked) {
    // Has to come before FAIL, which returns from the test: the destructor of `holder` joins the
    // thread, and its loop ends only once `release` is set.
    release = true;
    FAIL() << "the lock was not taken within 10 s";
  }
  std::stop_source stop;
  // The pause gives the update time to reach the lock, so that the stop meets a statement that is
  // already waiting.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto result = s().SetSubmissionStatus(core::Context{.stop = stop.get_token()}, sub.ID,
                                        SubmissionStatus::Checked);
  auto took = std::chrono::steady_clock::now() - started;
  // Set before the first ASSERT for the same reason: an early return would otherwise wait forever
  // for the holder. It also comes after the time was taken, so the update cannot have ended
  // because the lock was freed.
  release = true;
  ASSERT_FALSE(result);
  EXPECT_TRUE(core::isError(result.error(), core::ErrCanceled));
  EXPECT_EQ(result.error().message(), "store: set submission status: context canceled");
  // The stop comes after about 200 ms, which leaves some 600 ms for the cancellation to take
  // effect.
  EXPECT_LT(took, 800ms);
  // The cancelled update must have changed nothing, even though the lock is being released by now.
  EXPECT_EQ(s().GetSubmission(bg, sub.ID)->Status, SubmissionStatus::Draft);
}

// The database allows two platforms and a status that the service never
// writes; the program knows them, so such rows read. Any other word,
// written past the constraints, makes its row unreadable instead of being
// misread as some value.
TEST(StoreWords, OnlyKnownWordsRead) {
  // A separate database, because the check constraints are dropped below and the tests of
  // StoreTest depend on them.
  TestDatabase db("store_words");
  ASSERT_TRUE(Migrate(db.conninfo()));
  auto opened = Open(bg, db.conninfo());
  ASSERT_TRUE(opened) << opened.error().message();
  Store& s = **opened;
  auto a = s.CreateAccount(bg, "Konto");
  ASSERT_TRUE(a);
  auto u = s.CreateUser(bg, a->ID, "w@example.de", "h", Role::Creator);
  ASSERT_TRUE(u);
  auto sub = s.CreateSubmission(bg, a->ID, Platform::LinkedIn, "post", "x");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(sub->Platform, Platform::LinkedIn);
  ASSERT_TRUE(s.SetSubmissionStatus(bg, sub->ID, SubmissionStatus::Archived));
  // Written by SQL while the constraints are still in place, which shows that the database itself
  // allows this word.
  query(db.conninfo(), "UPDATE submission SET platform = 'youtube' WHERE id = '" + sub->ID + "'");
  auto archived = s.GetSubmission(bg, sub->ID);
  ASSERT_TRUE(archived) << archived.error().message();
  EXPECT_EQ(archived->Platform, Platform::YouTube);
  EXPECT_EQ(archived->Status, SubmissionStatus::Archived);

  // Drops the check constraints of the listed tables, type 'c' in the catalogue; unique and
  // foreign keys stay. Their names are looked up and quoted with %I, so the test does not depend
  // on what they are called.
  query(db.conninfo(),
        "DO $$ DECLARE c record; BEGIN FOR c IN SELECT conrelid::regclass AS t, conname "
        "FROM pg_constraint WHERE contype = 'c' AND conrelid::regclass::text IN ('app_user', "
        "'submission', 'finding', 'participant', 'asset', 'platform_connection') LOOP "
        "EXECUTE format('ALTER TABLE %s DROP CONSTRAINT %I', c.t, c.conname); END LOOP; END $$");
  const std::string subID = "'" + sub->ID + "'";
  // Generic, since the calls return results of different types. A row that reads after all yields
  // "gelesen", so the failed comparison shows what happened.
  auto failure = [](const auto& result) {
    return result ? std::string("gelesen") : result.error().message();
  };
  struct Case {
    std::string sql;  // writes the word
    std::function<std::string()> read;
    std::string message;
  };
  // The order matters, because changes stay in the database from case to case: the second has no
  // statement and reads the role 'chef' written by the first, and the fourth puts the status back
  // to 'draft' so that only the platform is unknown. 'Draft' is refused although 'draft' is known,
  // so case counts. Updates need no WHERE, as there is just one user and one submission. Reading
  // one row reports "get", reading a list reports "scan", and one unknown word makes the whole
  // list fail.
  const Case cases[] = {
      {"UPDATE app_user SET role = 'chef'", [&] { return failure(s.GetUser(bg, u->ID)); },
       "store: get user: unknown role \"chef\""},
      {"", [&] { return failure(s.ListUsersForAccount(bg, a->ID)); },
       "store: scan user: unknown role \"chef\""},
      {"UPDATE submission SET status = 'Draft'",
       [&] { return failure(s.GetSubmission(bg, sub->ID)); },
       "store: get submission: unknown status \"Draft\""},
      {"UPDATE submission SET status = 'draft', platform = 'facebook'",
       [&] { return failure(s.ListSubmissions(bg, {.AccountID = a->ID})); },
       "store: scan submission summary: unknown platform \"facebook\""},
      {"INSERT INTO finding (submission_id, rule_id, rule_version, severity, title, fix, sources) "
       "VALUES (" +
           subID + ", 'r', 1, 'kritisch', 't', 'f', '{}')",
       [&] { return failure(s.ListCurrentFindings(bg, sub->ID)); },
       "store: scan finding: unknown severity \"kritisch\""},
      {"INSERT INTO participant (submission_id, role, name) VALUES (" + subID + ", '', 'n')",
       [&] { return failure(s.ListParticipants(bg, sub->ID)); },
       "store: scan participant: unknown role \"\""},
      {"INSERT INTO asset (submission_id, kind, purpose, path, sha256) VALUES (" + subID +
           ", 'image', 'sonstiges', 'p', 's')",
       [&] { return failure(s.ListAssetsForSubmission(bg, sub->ID)); },
       "store: scan asset: unknown purpose \"sonstiges\""},
      {"INSERT INTO platform_connection (account_id, platform, platform_user_id, access_token) "
       "VALUES ('" +
           a->ID + "', 'facebook', 'u', '')",
       [&] { return failure(s.ListPlatformConnectionsForAccount(bg, a->ID)); },
       "store: scan platform connection: unknown platform \"facebook\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Runs right before the read of the same case; the statements were only assembled when the
    // table was built.
    if (!c.sql.empty()) query(db.conninfo(), c.sql);
    EXPECT_EQ(c.read(), c.message);
  }
}

}  // namespace
}  // namespace postwach::store
