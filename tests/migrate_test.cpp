/*
 * Runs the service's migrations on PostgreSQL databases and checks the schema, the recorded
 * version and the error messages they leave. Apart from the connection failures, each test creates
 * its own database, brings it to a starting state, calls Migrate and reads the outcome back with
 * SQL. The row in schema_migrations links the steps: its version tells Migrate where to go on, and
 * its dirty flag makes it refuse. A new migration therefore changes the final version expected in
 * several tests, and the column, index or trigger lists if it touches those.
 */
#include <gtest/gtest.h>

#include <thread>

#include "store/migrate.h"
#include "store/store.h"
#include "support/testdb.h"

namespace postwach::store {
namespace {

using testing::query;
using testing::queryValue;
using testing::TestDatabase;

// Returns version and flag in PostgreSQL's text form, so "29,f" means version 29, not dirty. With
// no row or several it returns their number instead, which fails the comparison and shows up in
// its message. The table must exist, because query throws on an SQL error.
std::string versionRow(const std::string& conninfo) {
  auto rows = query(conninfo, "SELECT version, dirty FROM schema_migrations");
  if (rows.size() != 1) return "rows: " + std::to_string(rows.size());
  return *rows[0][0] + "," + *rows[0][1];
}

// Applies the embedded up files up to version and records it, as an older
// release of the service would have left the database.
void migrateByHandTo(const std::string& conninfo, std::int64_t version) {
  auto files = migrationSource();
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(files);
  // The files run in the order the source lists them, so this relies on the list ascending by
  // version.
  for (const MigrationFile& f : *files) {
    if (f.version <= version) query(conninfo, std::string(f.up));
  }
  // The row is written as not dirty, so that Migrate goes on from it: after a call with 3, the
  // next file is the one with version 4.
  query(conninfo,
        "CREATE TABLE schema_migrations (version bigint not null primary key, dirty boolean not "
        "null); INSERT INTO schema_migrations VALUES (" +
            std::to_string(version) + ", false)");
}

TEST(Migrate, EmptyDatabaseReachesTheFinalSchema) {
  TestDatabase db("migrate_empty");
  auto ok = Migrate(db.conninfo());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(versionRow(db.conninfo()), "29,f");
  EXPECT_EQ(queryValue(db.conninfo(), "SELECT count(*) FROM pg_extension WHERE extname = 'pgcrypto'"),
            "1");

  // Columns in order, with the later migrations' columns last.
  auto columns = [&](const std::string& table) {
    // A table that does not exist gives no rows and so an empty string, which fails the comparison
    // without an exception.
    std::string out;
    for (auto& row : query(db.conninfo(),
                           "SELECT column_name FROM information_schema.columns WHERE table_name = '" +
                               table + "' ORDER BY ordinal_position")) {
      out += (out.empty() ? "" : ",") + *row[0];
    }
    return out;
  };
  // The lists are compared whole, so an added, missing or moved column fails the test.
  EXPECT_EQ(columns("account"), "id,name,created_at,verified");
  EXPECT_EQ(columns("app_user"), "id,account_id,email,password_hash,role,created_at");
  EXPECT_EQ(columns("session"), "token,user_id,expires_at,created_at");
  EXPECT_EQ(columns("submission"),
            "id,platform,post_type,status,caption,created_at,updated_at,account_id,derived_from");
  EXPECT_EQ(columns("asset"),
            "id,submission_id,kind,path,sha256,created_at,purpose,timestamp_token,timestamped_at");
  EXPECT_EQ(columns("extraction"), "id,submission_id,payload,model_version,prompt_version,created_at");
  EXPECT_EQ(columns("finding"),
            "id,submission_id,extraction_id,rule_id,rule_version,severity,supersedes,created_at,"
            "title,fix,sources");
  EXPECT_EQ(columns("evidence_package"),
            "id,submission_id,dossier_path,sha256,timestamp_token,created_at,dossier_sha256,record_version");
  EXPECT_EQ(columns("participant"),
            "id,submission_id,role,name,vorgegeben,freigegeben,approved_at,created_at");
  EXPECT_EQ(columns("audit_log"),
            "id,actor_user_id,action,target_type,target_id,details,created_at");
  EXPECT_EQ(columns("platform_connection"),
            "id,account_id,platform,platform_user_id,access_token,refresh_token,expires_at,"
            "connected_at,needs_reconnect,renewal_taken_until");
  EXPECT_EQ(columns("publication_link"),
            "submission_id,account_id,platform,platform_post_id,story,published_at,confirmed_by,"
            "confirmed_at,watch_until,next_check_at,label_removed_at,deleted_at,platform_user_id");
  EXPECT_EQ(columns("publication_capture"),
            "id,submission_id,reason,platform_post_id,request_url,fetched_at,answer,answer_sha256,"
            "timestamp_token,timestamped_at,caption,permalink,published_at,account_name,"
            "disclosure_present,disclosure_wording,disclosure_before_cut,created_at");

  // Besides primary keys and unique constraints, exactly the indexes that
  // the store's WHERE and ORDER BY clauses need, each of them valid.
  EXPECT_EQ(
      queryValue(db.conninfo(),
                 "SELECT string_agg(indexname || ':' || indexdef, E'\\n' ORDER BY indexname) "
                 "FROM pg_indexes WHERE schemaname = 'public' AND indexname NOT LIKE '%_pkey' "
                 "AND indexname NOT LIKE '%_key'"),
      "account_verified_name_idx:CREATE INDEX account_verified_name_idx ON public.account "
      "USING btree (name) INCLUDE (id, created_at, verified) WHERE verified\n"
      "app_user_account_created_idx:CREATE INDEX app_user_account_created_idx ON "
      "public.app_user USING btree (account_id, created_at)\n"
      "app_user_kanzlei_account_idx:CREATE INDEX app_user_kanzlei_account_idx ON "
      "public.app_user USING btree (account_id) WHERE (role = 'kanzlei'::text)\n"
      "asset_submission_created_idx:CREATE INDEX asset_submission_created_idx ON "
      "public.asset USING btree (submission_id, created_at)\n"
      "audit_log_created_idx:CREATE INDEX audit_log_created_idx ON public.audit_log USING "
      "btree (created_at DESC)\n"
      "evidence_package_submission_created_idx:CREATE INDEX "
      "evidence_package_submission_created_idx ON public.evidence_package USING btree "
      "(submission_id, created_at)\n"
      "extraction_submission_created_idx:CREATE INDEX extraction_submission_created_idx ON "
      "public.extraction USING btree (submission_id, created_at)\n"
      "finding_submission_created_idx:CREATE INDEX finding_submission_created_idx ON "
      "public.finding USING btree (submission_id, created_at)\n"
      "finding_supersedes_idx:CREATE INDEX finding_supersedes_idx ON public.finding USING "
      "btree (supersedes) WHERE (supersedes IS NOT NULL)\n"
      "participant_submission_created_idx:CREATE INDEX participant_submission_created_idx ON "
      "public.participant USING btree (submission_id, created_at)\n"
      "platform_connection_expires_idx:CREATE INDEX platform_connection_expires_idx ON "
      "public.platform_connection USING btree (expires_at) WHERE (NOT needs_reconnect)\n"
      "publication_capture_submission_idx:CREATE INDEX publication_capture_submission_idx "
      "ON public.publication_capture USING btree (submission_id, created_at)\n"
      "publication_link_due_idx:CREATE INDEX publication_link_due_idx ON public.publication_link "
      "USING btree (next_check_at) WHERE (deleted_at IS NULL)\n"
      "session_expires_idx:CREATE INDEX session_expires_idx ON public.session USING btree "
      "(expires_at)\n"
      "submission_account_caption_trgm_idx:CREATE INDEX submission_account_caption_trgm_idx "
      "ON public.submission USING gin (account_id, caption gin_trgm_ops)\n"
      "submission_account_created_idx:CREATE INDEX submission_account_created_idx ON "
      "public.submission USING btree (account_id, created_at DESC)\n"
      "submission_derived_from_idx:CREATE INDEX submission_derived_from_idx ON "
      "public.submission USING btree (derived_from) WHERE (derived_from IS NOT NULL)");
  // A concurrent index build that fails leaves an invalid index behind under its name. pg_indexes
  // still lists it, so the comparison above would not notice.
  EXPECT_EQ(queryValue(db.conninfo(), "SELECT count(*) FROM pg_index WHERE NOT indisvalid"), "0");
  // PostgreSQL implements foreign keys with internal triggers of its own; without the filter they
  // would appear in this list.
  EXPECT_EQ(queryValue(db.conninfo(),
                       "SELECT string_agg(tgname, ',' ORDER BY tgname) FROM pg_trigger WHERE NOT "
                       "tgisinternal"),
            "asset_append_only,audit_log_append_only,evidence_package_append_only,"
            "extraction_append_only,finding_append_only,publication_capture_append_only");

  // A second start finds nothing to do.
  auto again = Migrate(db.conninfo());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(versionRow(db.conninfo()), "29,f");
}

TEST(Migrate, ContinuesFromAnOlderVersion) {
  TestDatabase db("migrate_v3");
  // Stops before the file that creates audit_log, so that finding the table afterwards proves that
  // Migrate ran the later files.
  migrateByHandTo(db.conninfo(), 3);
  // to_regclass returns null for an unknown name, where a cast to regclass would raise an error.
  EXPECT_EQ(queryValue(db.conninfo(), "SELECT to_regclass('audit_log') IS NULL"), "t");
  auto ok = Migrate(db.conninfo());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(versionRow(db.conninfo()), "29,f");
  EXPECT_EQ(queryValue(db.conninfo(), "SELECT to_regclass('audit_log') IS NOT NULL"), "t");
  EXPECT_EQ(queryValue(db.conninfo(), "SELECT to_regclass('platform_connection') IS NOT NULL"), "t");
}

TEST(Migrate, RefusesDirtyAndUnknownVersions) {
  // Both rows stand in a database without any other tables. The first is refused for its dirty
  // flag. The second claims a clean version 8, so the index migrations that follow find no tables
  // to work on and Migrate must fail. Its expected text is only the common prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"5, true", "store: migrate up: Dirty database version 5. Fix and force version."},
      {"8, false", "store: migrate up: "},
  };
  for (const auto& [row, message] : cases) {
    TestDatabase db("migrate_refuse");
    query(db.conninfo(),
          "CREATE TABLE schema_migrations (version bigint not null primary key, dirty boolean not "
          "null); INSERT INTO schema_migrations VALUES (" + row + ")");
    auto result = Migrate(db.conninfo());
    ASSERT_FALSE(result) << row;
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(result.error().message().rfind(message, 0), 0u) << result.error().message();
    // No submission table means that Migrate did not start over from the first file when the
    // recorded version was of no use.
    EXPECT_EQ(queryValue(db.conninfo(), "SELECT to_regclass('submission') IS NULL"), "t");
  }
}

TEST(Migrate, FailingFileRollsBackAndLeavesItsVersionDirty) {
  TestDatabase db("migrate_dirty");
  migrateByHandTo(db.conninfo(), 2);
  // This row makes the third file fail. At version 2 a submission has no account_id, and the file
  // cannot bring in that column while a row without a value for it exists. On an empty table the
  // same file succeeds, as the first test shows.
  query(db.conninfo(), "INSERT INTO submission (platform, post_type) VALUES ('instagram', 'post')");
  auto result = Migrate(db.conninfo());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message().rfind("store: migrate up: ", 0), 0u);
  EXPECT_NE(result.error().message().find("account_id"), std::string::npos)
      << result.error().message();
  // The recorded version is that of the failed file, 3, and not the last good one, 2. The mark
  // survives although the file's own changes are rolled back, so it must not be written in the
  // file's transaction.
  EXPECT_EQ(versionRow(db.conninfo()), "3,t");
  // The file ran as one transaction: its tables were rolled back too.
  EXPECT_EQ(queryValue(db.conninfo(), "SELECT to_regclass('account') IS NULL"), "t");
  // The second call stops at the dirty mark and does not try the file again, so its message names
  // the version and no longer the column.
  auto next = Migrate(db.conninfo());
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(),
            "store: migrate up: Dirty database version 3. Fix and force version.");
}

// The index migrations run outside a transaction (one statement each), so
// they can be taken back and applied again on a database that holds rows.
TEST(Migrate, IndexMigrationsGoDownAndUpOnAFilledDatabase) {
  TestDatabase db("migrate_indexes");
  // Version 7 is the last one before the index migrations, so the rows below are in place when
  // Migrate builds the indexes.
  migrateByHandTo(db.conninfo(), 7);
  // The cross join pairs each of the 20 accounts with 50 numbers, which gives 1000 submissions.
  query(db.conninfo(), R"(
    INSERT INTO account (name) SELECT 'Konto ' || g FROM generate_series(1, 20) g;
    INSERT INTO submission (account_id, platform, post_type, caption)
      SELECT a.id, 'instagram', 'feed', 'Caption' FROM account a, generate_series(1, 50);
  )");
  auto ok = Migrate(db.conninfo());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(versionRow(db.conninfo()), "29,f");
  auto files = migrationSource();
  ASSERT_TRUE(files);
  int indexFiles = 0;
  for (const MigrationFile& f : *files) {
    if (f.version < 8 || f.version > 18) continue;  // the index migrations
    ++indexFiles;
    EXPECT_NE(std::string(f.up).find("CREATE INDEX CONCURRENTLY IF NOT EXISTS"), std::string::npos)
        << f.name;
    // Down, up and up again leave each index in place for the next file. PostgreSQL treats several
    // statements sent in one string as one transaction and refuses to build an index concurrently
    // inside one, so a second statement in such a file would fail here.
    query(db.conninfo(), std::string(f.down));
    query(db.conninfo(), std::string(f.up));
    query(db.conninfo(), std::string(f.up));  // IF NOT EXISTS: a repeat is harmless
  }
  // Versions 8 to 18 are 18 - 8 + 1 = 11 files. Without this count, a loop that skipped everything
  // would pass.
  EXPECT_EQ(indexFiles, 11);
  EXPECT_EQ(queryValue(db.conninfo(), "SELECT count(*) FROM pg_index WHERE NOT indisvalid"), "0");
  // Eight names in the first test's list end this way, from app_user_account_created_idx to
  // submission_account_created_idx. All of them must stand again after the round trips.
  EXPECT_EQ(queryValue(db.conninfo(),
                       "SELECT count(*) FROM pg_indexes WHERE indexname LIKE '%_created_idx'"),
            "8");
}

TEST(Migrate, ConcurrentStartsApplyEveryFileOnce) {
  TestDatabase db("migrate_concurrent");
  core::Status first, second;
  // Each thread writes only its own status, and both are read after the joins, so the results need
  // no lock.
  std::thread a([&] { first = Migrate(db.conninfo()); });
  std::thread b([&] { second = Migrate(db.conninfo()); });
  a.join();
  b.join();
  // Both calls must succeed: the one that comes second has to find the work done or wait for it,
  // since running a file that creates a table twice would give an error.
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(versionRow(db.conninfo()), "29,f");
}

TEST(Migrate, ConnectionFailures) {
  // The bracket of the IPv6 host is never closed, so the address cannot be parsed. This error has
  // another prefix than a server that does not answer.
  auto badURL = Migrate("postgres://[::1");
  ASSERT_FALSE(badURL);
  EXPECT_EQ(badURL.error().message().rfind("store: open db for migration: ", 0), 0u)
      << badURL.error().message();
  // The test counts on nothing listening on port 1; the timeout keeps the attempt short if no
  // refusal comes back.
  auto unreachable = Migrate("host=127.0.0.1 port=1 dbname=x user=x connect_timeout=2");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message().rfind("store: migration driver: ", 0), 0u)
      << unreachable.error().message();
}

TEST(Migrate, AppendOnlyTablesRefuseUpdateAndDelete) {
  TestDatabase db("migrate_append_only");
  ASSERT_TRUE(Migrate(db.conninfo()));
  const std::string c = db.conninfo();
  // Fixed ids let the later rows name the account, user and submission inserted before them. Each
  // append-only table gets exactly one row, because a row trigger has nothing to fire on in an
  // empty table.
  query(c, R"(
    INSERT INTO account (id, name) VALUES ('00000000-0000-0000-0000-000000000001', 'A');
    INSERT INTO app_user (id, account_id, email, password_hash, role)
      VALUES ('00000000-0000-0000-0000-000000000002', '00000000-0000-0000-0000-000000000001', 'a@b', 'h', 'admin');
    INSERT INTO submission (id, platform, post_type, account_id)
      VALUES ('00000000-0000-0000-0000-000000000003', 'instagram', 'post', '00000000-0000-0000-0000-000000000001');
    INSERT INTO extraction (submission_id, payload, model_version, prompt_version)
      VALUES ('00000000-0000-0000-0000-000000000003', '{}', 'm', 'p');
    INSERT INTO finding (submission_id, rule_id, rule_version, severity, title, fix, sources)
      VALUES ('00000000-0000-0000-0000-000000000003', 'r', 1, 'hoch', 't', 'f', '{}');
    INSERT INTO evidence_package (submission_id, dossier_path, sha256, timestamp_token)
      VALUES ('00000000-0000-0000-0000-000000000003', 'd', 's', '\x00');
    INSERT INTO audit_log (actor_user_id, action, target_type, target_id)
      VALUES ('00000000-0000-0000-0000-000000000002', 'a', 'account', 'x');
    INSERT INTO asset (submission_id, kind, path, sha256)
      VALUES ('00000000-0000-0000-0000-000000000003', 'image', 'p', 's');
    INSERT INTO publication_capture (submission_id, reason, platform_post_id, request_url,
      fetched_at, answer, answer_sha256, timestamp_token, timestamped_at)
      VALUES ('00000000-0000-0000-0000-000000000003', 'zuordnung', '1', 'u', now(), '\x7b7d',
              's', '\x00', now());
  )");
  // Each SET clause must be valid for its table. With a wrong column name the statement would fail
  // before it reached the trigger, and with another message.
  const std::pair<std::string, std::string> tables[] = {{"extraction", "model_version = 'x'"},
                                                        {"finding", "title = 'x'"},
                                                        {"evidence_package", "sha256 = 'x'"},
                                                        {"audit_log", "details = 'x'"},
                                                        {"asset", "path = 'x'"},
                                                        {"publication_capture", "caption = 'x'"}};
  for (const auto& [table, set] : tables) {
    SCOPED_TRACE(table);
    // Written out instead of EXPECT_THROW because the message counts too: it must name the
    // operation and the table.
    try {
      query(c, "UPDATE " + table + " SET " + set);
      // Reached only if the statement went through. It records the failure and lets the loop go on
      // to the DELETE and the other tables.
      ADD_FAILURE() << "UPDATE succeeded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("append-only table: UPDATE on " + table +
                                           " is not allowed"),
                std::string::npos)
          << e.what();
    }
    try {
      query(c, "DELETE FROM " + table);
      ADD_FAILURE() << "DELETE succeeded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("append-only table: DELETE on " + table +
                                           " is not allowed"),
                std::string::npos)
          << e.what();
    }
    // The trigger fires per row: a statement that matches nothing succeeds.
    EXPECT_NO_THROW(query(c, "UPDATE " + table + " SET " + set + " WHERE false"));
    // The row is still there, so the refused DELETE removed nothing.
    EXPECT_EQ(queryValue(c, "SELECT count(*) FROM " + table), "1");
  }
  // Evidence-free tables can be changed.
  EXPECT_NO_THROW(query(c, "UPDATE submission SET status = 'checked'"));
  // Constraints of the final schema.
  for (const char* bad : {
           "INSERT INTO finding (submission_id, rule_id, rule_version, severity, fix, sources) "
           "VALUES ('00000000-0000-0000-0000-000000000003', 'r', 1, 'hoch', 'f', '{}')",
           "INSERT INTO submission (platform, post_type, account_id) VALUES ('facebook', 'post', "
           "'00000000-0000-0000-0000-000000000001')",
           "INSERT INTO asset (submission_id, kind, path, sha256, purpose) VALUES "
           "('00000000-0000-0000-0000-000000000003', 'image', 'p', 's', 'other')",
           "INSERT INTO app_user (account_id, email, password_hash, role) VALUES "
           "('00000000-0000-0000-0000-000000000001', 'x@y', 'h', 'boss')",
       }) {
    // Each statement breaks one rule: a finding without a title, an unknown platform, an unknown
    // purpose, an unknown role. The ids they use exist, so a missing parent row cannot be what
    // raises the error.
    EXPECT_THROW(query(c, bad), std::runtime_error) << bad;
  }
}

}  // namespace
}  // namespace postwach::store
