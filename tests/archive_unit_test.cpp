// The pieces of archiving that need no server: the hashed metadata record,
// the insights reminder, dossier files and conditional file serving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/hex.h"
#include "app/archive_metadata.h"
#include "core/files.h"
#include "support/files.h"
#include "web/forms.h"
#include "web/insights_reminder.h"
#include "web/static_files.h"

namespace postwach::web {
namespace {

using namespace std::chrono_literals;
using app::ArchiveMetadata;
using app::encodeArchiveMetadata;
using core::NewFile;
namespace fs = std::filesystem;

// Compares the whole encoding byte for byte, so a moved key, a different escape or a changed
// number format fails here. The fields are filled to reach the awkward cases: escaping, empty
// lists, unset values and fractions of a second.
TEST(ArchiveMetadata, CanonicalBytes) {
  ArchiveMetadata m;
  m.SubmissionID = "0b7e2c9a-1111-4222-8333-444455556666";
  m.Platform = core::Platform::Instagram;
  m.PostType = "story";
  m.Caption = "Neu <3 & \"mehr\"\n\u2028";
  // The nested facts use lower-case keys with underscores, unlike the outer record. Facts that are
  // not set below still appear in the output, as false, 0 or an empty string.
  m.Facts.Platform = core::Platform::Instagram;
  m.Facts.Jurisdiction = "DE";
  m.Facts.Consideration = core::Consideration::Bezahlt;
  m.Facts.DisclosurePresent = true;
  m.Facts.DisclosureWording = "#ad";
  m.Facts.DisclosureBeforeCut = false;
  m.Facts.DisclosureEnglishOnly = true;
  m.Facts.ConsiderationHint = true;
  // An empty source list has to come out as [] and not as null or a missing key; the second
  // finding covers the filled list.
  m.Findings.push_back({.RuleID = "r1",
                        .RuleVersion = 3,
                        .Severity = core::Severity::Mittel,
                        .Title = "T",
                        .Fix = "F",
                        .Sources = {}});
  m.Findings.push_back({.RuleID = "r2",
                        .RuleVersion = 1,
                        .Severity = core::Severity::Niedrig,
                        .Title = "T2",
                        .Fix = "F2",
                        .Sources = {"§ 5a UWG", "MStV"}});
  m.AccountID = "acc-1";
  m.AccountName = "Agentur \"Nord\"";
  m.ArchivedByUserID = "user-1";
  m.ArchivedByEmail = "a@example.de";
  // The 42 microseconds check the zero padding: the fraction has six digits, so they print as
  // .000042 before the Z. A whole second, as in the approval time below, still prints .000000.
  m.CheckedAt = core::Timestamp(std::chrono::sys_days(std::chrono::year{2026} / 12 / 15) + 18h +
                                13min + 5s + 42us);
  // The second participant sets only role and name, which pins the defaults: both flags are
  // written as false and the missing approval time as null.
  m.Participants = {{.Role = core::Role::Agentur,
                     .Name = "Nord",
                     .Vorgegeben = true,
                     .Freigegeben = true,
                     .FreigegebenAt = core::Timestamp(std::chrono::sys_days(
                                          std::chrono::year{2026} / 12 / 16)) + 1s},
                    {.Role = core::Role::Marke, .Name = "Süd"}};
  m.RulesSHA256Hex = "00ff";
  m.SoftwareVersion = "1.0.0+abc";
  // The adjacent raw strings join into one line without any whitespace between tokens. Output keys
  // do not always follow the field names: AccountID and AccountName become a nested Account
  // object, and RulesSHA256Hex is written as RulesSHA256. RecordVersion appears as 3 although the
  // test never assigns it.
  EXPECT_EQ(
      encodeArchiveMetadata(m),
      R"({"SubmissionID":"0b7e2c9a-1111-4222-8333-444455556666","Platform":"instagram",)"
      R"("PostType":"story","Caption":"Neu \u003c3 \u0026 \"mehr\"\n\u2028",)"
      R"("Facts":{"platform":"instagram","jurisdiction":"DE","consideration":"bezahlt",)"
      R"("disclosure_present":true,"disclosure_wording":"#ad","disclosure_before_cut":false,)"
      R"("disclosure_negated":false,"disclosure_english_only":true,"disclosure_in_hashtags":false,)"
      R"("consideration_hint":true,"story":false,"image_read":false,"image_disclosure_present":false,)"
      R"("image_disclosure_wording":"","image_disclosure_confidence":0,"image_disclosure_region":"",)"
      R"("image_disclosure_english_only":false,"image_disclosure_in_hashtags":false},)"
      R"("Findings":[{"RuleID":"r1","RuleVersion":3,"Severity":"mittel","Title":"T","Fix":"F",)"
      R"("Sources":[]},{"RuleID":"r2","RuleVersion":1,"Severity":"niedrig","Title":"T2",)"
      R"("Fix":"F2","Sources":["§ 5a UWG","MStV"]}],"AssetSHA256Hex":"",)"
      R"("RecordVersion":3,"Account":{"ID":"acc-1","Name":"Agentur \"Nord\""},)"
      R"("ArchivedBy":{"UserID":"user-1","Email":"a@example.de"},)"
      R"("CheckedAt":"2026-12-15T18:13:05.000042Z",)"
      R"("Participants":[{"Role":"agentur","Name":"Nord","Vorgegeben":true,"Freigegeben":true,)"
      R"("FreigegebenAt":"2026-12-16T00:00:01.000000Z"},)"
      R"({"Role":"marke","Name":"Süd","Vorgegeben":false,"Freigegeben":false,"FreigegebenAt":null}],)"
      R"("RulesSHA256":"00ff","SoftwareVersion":"1.0.0+abc"})");
  // With no findings at all the key must stay, holding [], and the asset hash must follow it
  // directly.
  m.Findings.clear();
  m.AssetSHA256Hex = "ab";
  std::string empty = encodeArchiveMetadata(m);
  EXPECT_NE(empty.find(R"("Findings":[],"AssetSHA256Hex":"ab",)"), std::string::npos) << empty;
}

TEST(InsightsReminder, Table) {
  using Clock = std::chrono::system_clock;
  // A fixed current time is passed into the function under test, so the expected hours do not
  // depend on when the test runs.
  const auto now = std::chrono::time_point_cast<Clock::duration>(
      std::chrono::sys_days(std::chrono::year{2026} / 8 / 28) + 14h);
  // Turns an age into a publication time. A negative duration gives a time in the future, which
  // one case uses.
  auto before = [&](Clock::duration d) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(now - d);
  };
  const std::string expired =
      "Das Zeitfenster für Story-Insights ist bei Instagram nach eigener Aussage abgelaufen (24 "
      "Stunden) — die Kennzahlen sind wahrscheinlich nicht mehr abrufbar.";
  auto countdown = [](int hours) {
    return "Noch ca. " + std::to_string(hours) +
           " Stunde(n), um die Story-Insights zu sichern, bevor sie bei Instagram verschwinden.";
  };
  struct Case {
    std::string name;
    std::string postType;
    core::Timestamp publishedAt;
    bool hasInsights;
    insightsReminder want;
  };
  const insightsReminder none{};
  // The countdown is the number of whole hours left of the 24, plus one. At 30 minutes old, 23.5
  // hours remain, giving 23 + 1 = 24; at 12h30m, 11.5 remain, giving 12; one hour in the future
  // gives 25 + 1 = 26. One microsecond before the limit still shows 1, while exactly 24 hours
  // already counts as expired. Stored insights suppress the reminder even after expiry, the post
  // type must match "story" exactly, and a zero publication time yields no reminder instead of an
  // expired one.
  for (const Case& c : std::vector<Case>{
           {"30 minutes ago", "story", before(30min), false, {true, true, false, countdown(24)}},
           {"just now", "story", before(0s), false, {true, true, false, countdown(25)}},
           {"one hour in the future",
            "story",
            before(-1h),
            false,
            {true, true, false, countdown(26)}},
           {"23h59m ago", "story", before(23h + 59min), false, {true, true, false, countdown(1)}},
           {"a microsecond short of 24h",
            "story",
            before(24h - 1us),
            false,
            {true, true, false, countdown(1)}},
           {"exactly 24h ago", "story", before(24h), false, {true, false, true, expired}},
           {"a week ago", "story", before(168h), false, {true, false, true, expired}},
           {"12h30m ago", "story", before(12h + 30min), false, {true, true, false, countdown(12)}},
           {"insights stored", "story", before(1h), true, none},
           {"expired but insights stored", "story", before(48h), true, none},
           {"feed", "feed", before(1h), false, none},
           {"reel", "reel", before(1h), false, none},
           {"video", "video", before(1h), false, none},
           {"Story in capitals", "Story", before(1h), false, none},
           {"zero publication time", "story", core::Timestamp{}, false, none},
       }) {
    insightsReminder got = computeInsightsReminder(c.postType, c.publishedAt, now, c.hasInsights);
    EXPECT_EQ(got.Show, c.want.Show) << c.name;
    EXPECT_EQ(got.Urgent, c.want.Urgent) << c.name;
    EXPECT_EQ(got.Expired, c.want.Expired) << c.name;
    EXPECT_EQ(got.Message, c.want.Message) << c.name;
  }
}

TEST(HexDecode, DigitsBothCasesAndFailures) {
  // The explicit length is needed because the first decoded byte is zero; without it the expected
  // string would end there and be empty.
  EXPECT_EQ(core::hexDecode("00ffA1").value(), std::string("\x00\xff\xa1", 3));
  // Empty input is a success with an empty result, not an error.
  EXPECT_EQ(core::hexDecode("").value(), "");
  EXPECT_EQ(core::hexDecode("abc").error().message(), "hex: ungerade Anzahl Ziffern");
  // The reported position counts characters from zero, so the g in "0g" is at 1.
  EXPECT_EQ(core::hexDecode("0g").error().message(), "hex: ungültiges Zeichen an Stelle 1");
}

// Every test gets its own directory, so the listings below contain only what that test created.
class NewFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::makeTempDir("postwach-newfile");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Hidden files are listed too, which is how the tests notice a leftover temporary file. Sorting
  // is needed because directory iteration has no defined order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string read(const fs::path& p) { return testing::readFile(p); }
  fs::path dir_;
};

TEST_F(NewFileTest, AppearsOnlyWhenCommitted) {
  auto file = NewFile::create(dir_, "a.pdf", 0640);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->write("%PDF-inhalt"));
  // Until the commit, the content sits under a dotted temporary name in the same directory, and
  // the final name does not exist yet.
  EXPECT_EQ(names(), std::vector<std::string>{".a.pdf.tmp"});
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(names(), std::vector<std::string>{"a.pdf"});
  EXPECT_EQ(read(dir_ / "a.pdf"), "%PDF-inhalt");
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "a.pdf").c_str(), &info), 0);
  // The mask strips the file type bits from st_mode, leaving the permissions to compare with those
  // given to create.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(file->path(), (dir_ / "a.pdf").string());
}

TEST_F(NewFileTest, AbandonedFileLeavesNothing) {
  {
    // The inner block ends the object's life without a commit; its destruction must remove the
    // temporary file before the directory is listed.
    auto file = NewFile::create(dir_, "b.pdf", 0640);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("halb"));
  }
  EXPECT_TRUE(names().empty());
}

TEST_F(NewFileTest, NeverReplacesAnExistingFile) {
  // The unnamed stream closes at the end of this statement, so the content is on disk before the
  // rival file is created.
  std::ofstream(dir_ / "c.pdf") << "erstes Dossier";
  // Creation succeeds although the final name is taken; the conflict only surfaces at commit.
  auto file = NewFile::create(dir_, "c.pdf", 0640);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("zweites"));
  auto committed = file->commit();
  ASSERT_FALSE(committed);
  // This is the system's text for EEXIST, so the commit has to fail on an existing target. A plain
  // rename would silently replace it.
  EXPECT_NE(committed.error().message().find("File exists"), std::string::npos);
  EXPECT_EQ(read(dir_ / "c.pdf"), "erstes Dossier");
  // A second writer of the same temporary name is refused as well.
  auto first = NewFile::create(dir_, "d.pdf", 0640);
  // This object must stay alive through the next check, since destroying it would remove the
  // temporary file and free the name again.
  ASSERT_TRUE(first);
  EXPECT_FALSE(NewFile::create(dir_, "d.pdf", 0640));
}

TEST(ServeContent, ConditionalAndRangeRequests) {
  const std::string body = "0123456789";
  // HTTP dates carry whole seconds only. The extra 300 ms check that the fraction is dropped
  // before comparing; otherwise a client sending back the very date it received would get 200
  // instead of 304.
  const auto modified =
      std::chrono::sys_days(std::chrono::year{2026} / 8 / 28) + 12h + 5min + 9s + 300ms;
  const std::string lastModified = "Fri, 28 Aug 2026 12:05:09 GMT";
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string contentRange;
  };
  // The response has no entity tag, so a quoted If-Match fails with 412 and a quoted If-Range
  // falls back to the full body, while a star matches. If-Range also needs the exact modification
  // date, not an older one. The suffix range -3 of ten bytes means 7 to 9, and a request for
  // several ranges gets the whole body with 200.
  for (const Case& c : std::vector<Case>{
           {"plain", "GET", {}, 200, body, ""},
           {"not modified", "GET", {{"If-Modified-Since", lastModified}}, 304, "", ""},
           {"modified since",
            "GET",
            {{"If-Modified-Since", "Thu, 27 Aug 2026 12:05:09 GMT"}},
            200,
            body,
            ""},
           {"RFC 850 date",
            "GET",
            {{"If-Modified-Since", "Friday, 28-Aug-26 12:05:09 GMT"}},
            304,
            "",
            ""},
           {"asctime date",
            "GET",
            {{"If-Modified-Since", "Fri Aug 28 12:05:09 2026"}},
            304,
            "",
            ""},
           {"garbage date ignored", "GET", {{"If-Modified-Since", "gestern"}}, 200, body, ""},
           {"unmodified since earlier",
            "GET",
            {{"If-Unmodified-Since", "Thu, 27 Aug 2026 00:00:00 GMT"}},
            412,
            "",
            ""},
           {"unmodified since", "GET", {{"If-Unmodified-Since", lastModified}}, 200, body, ""},
           {"if-match without tag", "GET", {{"If-Match", "\"abc\""}}, 412, "", ""},
           {"if-match star", "GET", {{"If-Match", "*"}}, 200, body, ""},
           {"if-none-match star", "GET", {{"If-None-Match", "*"}}, 304, "", ""},
           {"range", "GET", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
           {"suffix range", "GET", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
           {"if-range matches",
            "GET",
            {{"Range", "bytes=2-4"}, {"If-Range", lastModified}},
            206,
            "234",
            "bytes 2-4/10"},
           {"if-range older",
            "GET",
            {{"Range", "bytes=2-4"}, {"If-Range", "Thu, 27 Aug 2026 12:05:09 GMT"}},
            200,
            body,
            ""},
           {"if-range tag",
            "GET",
            {{"Range", "bytes=2-4"}, {"If-Range", "\"abc\""}},
            200,
            body,
            ""},
           {"unsatisfiable",
            "GET",
            {{"Range", "bytes=20-"}},
            416,
            "invalid range: failed to overlap\n",
            "bytes */10"},
           {"several ranges", "GET", {{"Range", "bytes=0-1,4-5"}}, 200, body, ""},
       }) {
    Request req;
    req.method = c.method;
    for (const auto& [name, value] : c.headers) req.headers.add(name, value);
    Response res;
    // Set beforehand so that the 304 check below can show that serveContent removes it.
    res.headers.set("Content-Type", "application/pdf");
    serveContent(req, res, modified, body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    EXPECT_EQ(std::string(res.headers.get("Content-Range")), c.contentRange) << c.name;
    // Expected for every case, including the 304, 412 and 416 answers.
    EXPECT_EQ(std::string(res.headers.get("Last-Modified")), lastModified) << c.name;
    if (c.status == 304) {
      EXPECT_FALSE(res.headers.has("Content-Type")) << c.name;
    }
  }
}

}  // namespace
}  // namespace postwach::web
