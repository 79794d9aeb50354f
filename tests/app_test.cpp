// The user actions against a real database, without HTTP: the tenant check,
// and the writes of several rows that must happen together or not at all,
// also when the connection breaks at the worst moment.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/accounts.h"
#include "app/archive.h"
#include "app/check.h"
#include "app/submissions.h"
#include "core/sha256.h"
#include "evidence/evidence.h"
#include "extract/engine.h"
#include "store/pg.h"
#include "store/store.h"
#include "support/devtsa.h"
#include "support/process.h"
#include "support/testdb.h"

namespace postwach::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::queryValue;

const core::Context bg = core::Context::background();

// Cuts the client's side of a database connection: the socket is closed
// and its descriptor now reads as an empty file, so whatever the server
// answers afterwards never reaches the client.
void cutConnection(int socket) {
  int empty = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(empty, 0);
  ASSERT_GE(::dup2(empty, socket), 0);
  ::close(empty);
}

// Counts what the time-stamping authority was asked, so that a test can act
// on the statements that follow it.
class CountingTimestamper final : public evidence::Timestamper {
 public:
  explicit CountingTimestamper(std::unique_ptr<evidence::Timestamper> inner)
      : inner_(std::move(inner)) {}
  core::Result<std::string> Timestamp(const core::Context& ctx,
                                      std::string_view digest) const override {
    auto token = inner_->Timestamp(ctx, digest);
    ++calls;
    return token;
  }
  mutable std::atomic<int> calls = 0;

 private:
  std::unique_ptr<evidence::Timestamper> inner_;
};

class AppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new testing::TestDatabase("app_actions");
    ASSERT_TRUE(store::Migrate(db_->conninfo()));
    auto opened = store::Open(bg, db_->conninfo());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = opened->release();
    tsa_ = new testing::DevTSA(POSTWACH_DEVTSA);
  }
  static void TearDownTestSuite() {
    delete tsa_;
    delete store_;
    delete db_;
  }
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("postwach-app-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    timestamper_ = std::make_unique<CountingTimestamper>(evidence::NewHTTPTimestamper(tsa_->url("/tsr")));
  }
  void TearDown() override {
    store_->Pool->setSentHookForTests(nullptr);
    fs::remove_all(dir_);
  }

  std::string sql(const std::string& text) { return queryValue(db_->conninfo(), text).value_or(""); }

  store::User newUser(const std::string& email) {
    auto user = registerAccount(bg, *store_, {.accountName = "Konto " + email,
                                              .email = email,
                                              .password = "geheim123",
                                              .role = "agentur"});
    EXPECT_TRUE(user) << user.error().message();
    return *user;
  }

  std::string checked(const store::User& user, std::string_view caption) {
    auto outcome = recordCheck(bg,
                               {.extractor = engine_,
                                .ruleSet = rules_,
                                .store = *store_,
                                .assetDir = assetDir_,
                                .metrics = metrics_},
                               user,
                               {.platform = "instagram",
                                .postType = "feed",
                                .caption = caption,
                                .consideration = "bezahlt",
                                .image = std::nullopt});
    EXPECT_TRUE(outcome) << outcome.error().message();
    return outcome ? outcome->submissionID : "";
  }

  ArchiveDeps archiveDeps() {
    dossierDir_ = (dir_ / "dossiers").string();
    return {.store = *store_,
            .timestamper = *timestamper_,
            .dossierDir = dossierDir_,
            .tsaTimeout = 10s,
            .metrics = metrics_};
  }

  std::size_t dossierFiles() {
    if (!fs::exists(dossierDir_)) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dossierDir_), fs::directory_iterator()));
  }

  static testing::TestDatabase* db_;
  static store::Store* store_;
  static testing::DevTSA* tsa_;
  fs::path dir_;
  std::string assetDir_ = "unused-assets";
  std::string dossierDir_;
  extract::Engine engine_;
  std::vector<rules::Rule> rules_;
  metrics::Metrics metrics_;
  std::unique_ptr<CountingTimestamper> timestamper_;
};
testing::TestDatabase* AppTest::db_;
store::Store* AppTest::store_;
testing::DevTSA* AppTest::tsa_;

// The connection breaks after the commit reached the server and before its
// answer came back: the rows are stored, the action cannot know it, and the
// dossier file they name must stay.
TEST_F(AppTest, ArchiveWhoseCommitOutcomeIsUnknownKeepsFileRowAndStatusTogether) {
  store::User user = newUser("unbekannt@example.de");
  std::string id = checked(user, "Unbekannter Ausgang #werbung");
  // The commit takes a second on the server; the client's side of the
  // connection goes away while it runs.
  sql("CREATE FUNCTION slow_commit() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN PERFORM pg_sleep(1); RETURN NULL; END$$");
  sql("CREATE CONSTRAINT TRIGGER slow_commit AFTER INSERT ON evidence_package "
      "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION slow_commit()");
  store_->Pool->setSentHookForTests([&](int socket) {
    if (timestamper_->calls == 0) return;  // only the archive's own write
    std::this_thread::sleep_for(300ms);
    cutConnection(socket);
  });
  auto archived = archive(bg, archiveDeps(), user, id);
  store_->Pool->setSentHookForTests(nullptr);
  ASSERT_FALSE(archived);
  EXPECT_TRUE(core::isError(archived.error(), store::ErrOutcomeUnknown)) << archived.error().message();
  for (int i = 0; i < 100 && sql("SELECT status FROM submission WHERE id = '" + id + "'") != "published"; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  sql("DROP TRIGGER slow_commit ON evidence_package");
  sql("DROP FUNCTION slow_commit()");

  EXPECT_EQ(sql("SELECT status FROM submission WHERE id = '" + id + "'"), "published");
  std::string path = sql("SELECT dossier_path FROM evidence_package WHERE submission_id = '" + id + "'");
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(fs::exists(path)) << path;
  auto served = dossierFile(bg, *store_, user, id);
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_TRUE(served->bytes.starts_with("%PDF-"));
}

// A write the server refused rolled everything back: no row, the status
// unchanged, and the file that nothing names is gone.
TEST_F(AppTest, ArchiveThatCertainlyRolledBackRemovesItsFile) {
  store::User user = newUser("zurueck@example.de");
  std::string id = checked(user, "Zurückgerollt #werbung");
  sql("CREATE FUNCTION refuse_publish() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'nicht jetzt'; END$$");
  sql("CREATE TRIGGER refuse_publish BEFORE UPDATE ON submission FOR EACH ROW "
      "EXECUTE FUNCTION refuse_publish()");
  auto archived = archive(bg, archiveDeps(), user, id);
  sql("DROP TRIGGER refuse_publish ON submission");
  sql("DROP FUNCTION refuse_publish()");
  ASSERT_FALSE(archived);
  EXPECT_FALSE(core::isError(archived.error(), store::ErrOutcomeUnknown));
  EXPECT_EQ(archived.error().userText(), "Evidence-Package konnte nicht gespeichert werden: interner Fehler");
  EXPECT_EQ(sql("SELECT count(*) FROM evidence_package WHERE submission_id = '" + id + "'"), "0");
  EXPECT_EQ(sql("SELECT status FROM submission WHERE id = '" + id + "'"), "checked");
  EXPECT_EQ(dossierFiles(), 0u);

  // Without the fault the same submission archives, with one file.
  auto again = archive(bg, archiveDeps(), user, id);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(sql("SELECT status FROM submission WHERE id = '" + id + "'"), "published");
  EXPECT_EQ(dossierFiles(), 1u);
}

// The seal's own time-stamp goes to the same authority after the record's;
// when it fails, the archive fails as the record's would, and nothing is
// stored: no row, no file. With the authority answering, the stored
// SHA-256 is that of the sealed file.
TEST_F(AppTest, ArchiveWhoseSealCannotBeTimeStampedStoresNothing) {
  const std::string made =
      testing::runCommand("mkdir -p " + dir_.string() + " && cd " + dir_.string() +
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                          "-nodes -days 2 -subj '/CN=App-Siegel' -keyout seal-key.pem "
                          "-out seal-cert.pem 2>&1 && echo erzeugt");
  ASSERT_NE(made.find("erzeugt"), std::string::npos) << made;
  auto sealer = seal::Sealer::load({.keyFile = (dir_ / "seal-key.pem").string(),
                                    .certFile = (dir_ / "seal-cert.pem").string()});
  ASSERT_TRUE(sealer) << sealer.error().message();

  // Answers the record's request, and refuses every one after it.
  class FirstOnly final : public evidence::Timestamper {
   public:
    explicit FirstOnly(const evidence::Timestamper& inner) : inner_(inner) {}
    core::Result<std::string> Timestamp(const core::Context& ctx,
                                        std::string_view digest) const override {
      if (calls++ == 0) return inner_.Timestamp(ctx, digest);
      return core::fail("connection refused", core::ErrorKind::Unavailable);
    }
    mutable std::atomic<int> calls = 0;

   private:
    const evidence::Timestamper& inner_;
  };
  store::User user = newUser("siegel@example.de");
  std::string id = checked(user, "Versiegelt #werbung");
  FirstOnly firstOnly(*timestamper_);
  ArchiveDeps deps = archiveDeps();
  ArchiveDeps failing{.store = deps.store,
                      .timestamper = firstOnly,
                      .dossierDir = deps.dossierDir,
                      .tsaTimeout = deps.tsaTimeout,
                      .metrics = deps.metrics,
                      .sealer = sealer->get()};
  auto archived = archive(bg, failing, user, id);
  ASSERT_FALSE(archived);
  EXPECT_EQ(firstOnly.calls, 2);
  EXPECT_EQ(archived.error().kind(), core::ErrorKind::Upstream);
  EXPECT_EQ(archived.error().userText(), "Zeitstempel fehlgeschlagen: TSA nicht erreichbar");
  EXPECT_EQ(sql("SELECT count(*) FROM evidence_package WHERE submission_id = '" + id + "'"), "0");
  EXPECT_EQ(sql("SELECT status FROM submission WHERE id = '" + id + "'"), "checked");
  EXPECT_EQ(dossierFiles(), 0u);

  const int before = timestamper_->calls;
  ArchiveDeps sealing = archiveDeps();
  sealing.sealer = sealer->get();
  auto again = archive(bg, sealing, user, id);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(timestamper_->calls - before, 2) << "the record and the seal";
  ASSERT_EQ(dossierFiles(), 1u);
  const std::string path =
      sql("SELECT dossier_path FROM evidence_package WHERE submission_id = '" + id + "'");
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(sql("SELECT dossier_sha256 FROM evidence_package WHERE submission_id = '" + id + "'"),
            core::sha256Hex(bytes));
  const std::string report = testing::runCommand("pdfsig " + path + " 2>&1");
  EXPECT_NE(report.find("Signature Validation: Signature is Valid."), std::string::npos) << report;
  EXPECT_NE(report.find("Signer Certificate Common Name: App-Siegel"), std::string::npos) << report;
}

// Flag and audit entry are one statement: a failing audit insert leaves the
// flag as it was, and a connection cut while the change is under way leaves
// both or neither.
TEST_F(AppTest, VerificationAndItsAuditEntryHappenTogether) {
  store::User firm = newUser("kanzlei-verif@example.de");
  store::User op = newUser("operator-verif@example.de");
  ASSERT_TRUE(store_->SetUserRole(bg, op.ID, core::Role::Admin));
  op.Role = core::Role::Admin;
  auto notOperator = setAccountVerified(bg, *store_, firm, firm.AccountID, true);
  ASSERT_FALSE(notOperator);
  EXPECT_EQ(notOperator.error().kind(), core::ErrorKind::Forbidden);
  auto audits = [&] {
    return sql("SELECT count(*) FROM audit_log WHERE target_id = '" + firm.AccountID + "'");
  };
  auto flag = [&] { return sql("SELECT verified FROM account WHERE id = '" + firm.AccountID + "'"); };

  store::User ghost = op;
  ghost.ID = "00000000-0000-4000-8000-000000000000";  // no such user: the audit insert fails
  auto refused = setAccountVerified(bg, *store_, ghost, firm.AccountID, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(flag(), "f");
  EXPECT_EQ(audits(), "0");

  for (bool verified : {true, false, true}) {
    SCOPED_TRACE(verified);
    int before = std::stoi(audits());
    store_->Pool->setSentHookForTests([](int socket) { cutConnection(socket); });
    auto cut = setAccountVerified(bg, *store_, op, firm.AccountID, verified);
    store_->Pool->setSentHookForTests(nullptr);
    EXPECT_FALSE(cut);
    // Each of these is a change: the flag moved exactly when its entry was written.
    bool moved = flag() == (verified ? "t" : "f");
    EXPECT_EQ(std::stoi(audits()), before + (moved ? 1 : 0));
    auto done = setAccountVerified(bg, *store_, op, firm.AccountID, verified);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(flag(), verified ? "t" : "f");
  }
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log a WHERE target_id = '" + firm.AccountID +
                "' AND NOT EXISTS (SELECT 1 FROM app_user u WHERE u.id = a.actor_user_id)"),
            "0");
}

TEST_F(AppTest, RegistrationWithATakenAddressLeavesNoAccount) {
  newUser("vergeben@example.de");
  std::string accounts = sql("SELECT count(*) FROM account");
  auto again = registerAccount(bg, *store_, {.accountName = "Zweites Konto",
                                             .email = "vergeben@example.de",
                                             .password = "anderes123",
                                             .role = "kanzlei"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), core::ErrorKind::Conflict);
  EXPECT_EQ(again.error().userText(), "Nutzer konnte nicht angelegt werden — E-Mail evtl. schon vergeben");
  EXPECT_EQ(sql("SELECT count(*) FROM account"), accounts);

  struct Refusal {
    Registration registration;
    std::string text;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {{.accountName = "A", .email = "a@example.de", .password = "geheim123", .role = "admin"},
            "ungültiges Formular"},
           {{.accountName = "A", .email = "", .password = "geheim123", .role = "creator"},
            "Alle Felder sind Pflicht"},
           {{.accountName = "A", .email = "a@example.de", .password = "kurz", .role = "creator"},
            "auth: passwort muss mindestens 8 Zeichen haben"}}) {
    auto refused = registerAccount(bg, *store_, r.registration);
    ASSERT_FALSE(refused) << r.text;
    EXPECT_EQ(refused.error().kind(), core::ErrorKind::Invalid) << r.text;
    EXPECT_EQ(refused.error().userText(), r.text);
  }
  EXPECT_EQ(sql("SELECT count(*) FROM account"), accounts);
}

// Another account's submission, its participants and its dossier read
// exactly like missing ones, and so does an ID that is no ID at all.
TEST_F(AppTest, AnotherAccountsRecordsAreNotFound) {
  store::User owner = newUser("eigen@example.de");
  store::User stranger = newUser("fremd@example.de");
  std::string id = checked(owner, "Fremder Blick #werbung");
  auto matrix = addParticipant(bg, *store_, owner, id, "creator", "Mia");
  ASSERT_TRUE(matrix) << matrix.error().message();
  std::string pid = matrix->participants.at(0).ID;

  struct Attempt {
    std::string what;
    core::Status outcome;
    std::string text;
  };
  auto status = [](auto result) -> core::Status {
    if (result) return {};
    return std::unexpected(result.error());
  };
  std::vector<Attempt> attempts = {
      {"read", status(submissionDetail(bg, *store_, stranger, id)), "Beitrag nicht gefunden"},
      {"no id", status(submissionDetail(bg, *store_, owner, "kein-uuid")), "Beitrag nicht gefunden"},
      {"add", status(addParticipant(bg, *store_, stranger, id, "creator", "X")), "Beitrag nicht gefunden"},
      {"approve", status(setApproval(bg, *store_, stranger, id, pid, true, true)),
       "Beteiligter nicht gefunden"},
      {"remove", status(removeParticipant(bg, *store_, stranger, id, pid)), "Beteiligter nicht gefunden"},
      {"dossier", status(dossierFile(bg, *store_, stranger, id)), "Kein Dossier für diesen Beitrag gefunden"},
      {"archive", status(archive(bg, archiveDeps(), stranger, id)), "Beitrag nicht gefunden"},
  };
  for (const Attempt& a : attempts) {
    ASSERT_FALSE(a.outcome) << a.what;
    EXPECT_EQ(a.outcome.error().kind(), core::ErrorKind::NotFound) << a.what;
    EXPECT_EQ(a.outcome.error().userText(), a.text) << a.what;
  }
  EXPECT_EQ(timestamper_->calls, 0);
  EXPECT_EQ(sql("SELECT count(*) FROM participant WHERE submission_id = '" + id + "'"), "1");
  EXPECT_EQ(sql("SELECT freigegeben FROM participant WHERE id = '" + pid + "'"), "f");
}

// Words from a form that name no value are refused as the database refused
// them, in the same words; nothing is stored.
TEST_F(AppTest, UnknownWordsFromFormsAreRefusedAsBefore) {
  store::User owner = newUser("woerter@example.de");
  std::string id = checked(owner, "Wörter #werbung");
  for (std::string_view role : {"chef", "admin", "Creator"}) {
    auto added = addParticipant(bg, *store_, owner, id, role, "X");
    ASSERT_FALSE(added) << role;
    EXPECT_EQ(added.error().kind(), core::ErrorKind::Invalid) << role;
    EXPECT_EQ(added.error().userText(),
              "Beteiligter konnte nicht angelegt werden: ungültige Eingabe");
  }
  EXPECT_EQ(sql("SELECT count(*) FROM participant WHERE submission_id = '" + id + "'"), "0");

  std::string submissions = sql("SELECT count(*) FROM submission");
  auto deps = CheckDeps{.extractor = engine_,
                        .ruleSet = rules_,
                        .store = *store_,
                        .assetDir = assetDir_,
                        .metrics = metrics_};
  CheckInput input{.platform = "facebook",
                   .postType = "feed",
                   .caption = "Neu #werbung",
                   .consideration = "bezahlt",
                   .image = std::nullopt};
  auto refused = recordCheck(bg, deps, owner, input);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::ErrorKind::Invalid);
  EXPECT_EQ(refused.error().userText(),
            "Beitrag konnte nicht gespeichert werden: ungültige Eingabe");
  // The extractor's refusal still comes first.
  input.consideration = "gratis";
  refused = recordCheck(bg, deps, owner, input);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::ErrorKind::Upstream);
  EXPECT_EQ(refused.error().userText().rfind("Extraktion fehlgeschlagen: ", 0), 0u)
      << refused.error().userText();
  EXPECT_EQ(sql("SELECT count(*) FROM submission"), submissions);
}

// A failed login takes as long for an unknown address as for a known one:
// its time must not tell which addresses have an account.
TEST_F(AppTest, UnknownAddressesCostTheSameWorkAtLogin) {
  newUser("bekannt@example.de");
  (void)logIn(bg, *store_, "warm@example.de", "falsch123");
  // Known and unknown addresses are timed in turns and the fastest of each
  // is compared: load from other processes only ever adds time, so the
  // minimum is the work itself. An unknown address that skips the password
  // hash costs a database round trip, a small fraction of the hash.
  using Duration = std::chrono::steady_clock::duration;
  auto timedRefusal = [&](std::string_view email) {
    auto started = std::chrono::steady_clock::now();
    auto refused = logIn(bg, *store_, email, "falsch123");
    Duration took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().kind(), core::ErrorKind::Forbidden);
    }
    return took;
  };
  Duration known = Duration::max();
  Duration unknown = Duration::max();
  for (int round = 0; round < 7; ++round) {
    known = std::min(known, timedRefusal("bekannt@example.de"));
    unknown = std::min(unknown, timedRefusal("unbekannt-niemand@example.de"));
  }
  EXPECT_GT(unknown * 3, known) << "unknown " << std::chrono::duration<double, std::milli>(unknown).count()
                                << " ms, known " << std::chrono::duration<double, std::milli>(known).count()
                                << " ms";
}

// Images are written like dossiers: a file or link already under the name
// is never replaced or followed, and nothing half-written stays behind.
TEST(Images, NewFilesNeverReplaceOrFollowALink) {
  fs::path dir = fs::temp_directory_path() / ("postwach-images-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    std::ofstream(dir / "opfer.txt") << "bleibt";
  }
  fs::create_symlink(dir / "opfer.txt", dir / "sub.png");
  Image image{.data = "neue Bytes", .extension = ".png", .sha256Hex = ""};
  auto planted = writeImageFile(dir.string(), "sub", core::AssetPurpose::Initial, image);
  EXPECT_FALSE(planted);
  std::ifstream victim(dir / "opfer.txt");
  std::string kept((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "bleibt");

  auto written = writeImageFile(dir.string(), "anderer", core::AssetPurpose::Initial, image);
  ASSERT_TRUE(written) << written.error().message();
  std::ifstream in(*written);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "neue Bytes");
  EXPECT_EQ(fs::status(*written).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(writeImageFile(dir.string(), "anderer", core::AssetPurpose::Initial, image));
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, 3u);  // the victim, the planted link, the new image
  fs::remove_all(dir);
}

}  // namespace
}  // namespace postwach::app
