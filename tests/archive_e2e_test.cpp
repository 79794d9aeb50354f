// Archiving and dossier download through the real service, against the
// local development time-stamping authority.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/devtsa.h"
#include "support/files.h"
#include "support/images.h"
#include "support/readback.h"
#include "support/service.h"
#include "support/story_pictures.h"
#include "support/text.h"

namespace postwach {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::checkForm;
using testing::contains;
using testing::cookieHeader;
using testing::countRows;
using testing::formRequest;
using testing::HttpReply;
using testing::Multipart;
using testing::query;
using testing::queryValue;
using testing::readFile;
using testing::Service;
using testing::sha256Hex;
using testing::urlEncode;
using Json = nlohmann::ordered_json;

// A PNG signature followed by bytes that are no PNG: an image nobody can read.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "archivbild";

// The loop variable is an unsigned char so that a byte such as 0xE2 gives indexes 14 and 2, hence
// "e2"; a plain char may be negative there and would index before the table. The result goes into
// SQL text, where decode(..., 'hex') turns it back into the same bytes.
std::string hexOf(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The error_code overload makes a folder that does not exist yield an empty set and not an
// exception, so the failure tests can ask whether or not the service has created its dossier
// folder. The iterator leaves out just "." and "..", so files with a leading dot are reported too.
std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename());
  return names;
}

// One service with its own authority; each test suite makes its own so
// that TSA address and deadline can differ. The service runs in a zone
// other than UTC, so that the dossier's one zone is visible.
// Its tokens are checked against the authority's own CA unless `anchors`
// says "none" or names another authority's ("foreign").
struct ServiceWithTSA {
  // Starts the authority first, since the service's settings need its address and the path of its
  // CA file. The mode is either a path on the development authority, such as "/tsr" or "/hang", or
  // the word "unreachable".
  ServiceWithTSA(const std::string& name, const std::string& mode,
                 const std::string& tsaTimeout = "5s", const std::string& anchors = "own")
      : tsa(POSTWACH_DEVTSA), service(name, POSTWACH_SOURCE_DIR "/rules", settings(mode, tsaTimeout, anchors)) {}

  std::map<std::string, std::string> settings(const std::string& mode, const std::string& tsaTimeout,
                                              const std::string& anchors) {
    // "unreachable" is no path of the authority: it points the service at port 1 of the loopback
    // address, where a connection is expected to be refused at once. The time zone is fixed, so
    // the times printed in dossiers read CET or CEST, whatever zone the test machine has.
    std::map<std::string, std::string> env = {
        {"TSA_URL", mode == "unreachable" ? "http://127.0.0.1:1/tsr" : tsa.url(mode)},
        {"TSA_TIMEOUT", tsaTimeout},
        {"TZ", "Europe/Berlin"}};
    // With "none" neither branch applies and the variable stays out of the map, which is the case
    // the ArchiveWithoutAnchors test relies on.
    if (anchors == "own") env["TSA_TRUST_ANCHORS_FILE"] = tsa.caFile().string();
    if (anchors == "foreign") {
      // A second authority is started just for its CA file. Tokens still come from the first one,
      // so they are well formed but lead to no anchor the service has been given.
      foreign.emplace(POSTWACH_DEVTSA);
      env["TSA_TRUST_ANCHORS_FILE"] = foreign->caFile().string();
    }
    return env;
  }

  // The order of these members matters. They are built from top to bottom, and the initialiser of
  // the service calls settings(), which reads tsa and may fill foreign; with the service declared
  // first it would use members not yet built. Destruction runs the other way, so the service goes
  // before the authorities it talks to.
  testing::DevTSA tsa;
  std::optional<testing::DevTSA> foreign;
  Service service;
};

// A check through the service; returns the new submission's ID.
std::string check(const Service& svc, const std::string& cookie, const std::string& consideration,
                  const std::string& caption, const std::string& image = "",
                  const std::string& postType = "feed") {
  Multipart m = checkForm(consideration, caption, postType);
  // The part carries the name foto.png and the type image/png whatever its bytes are, so kPng
  // arrives claiming to be a picture. An empty string leaves the part out altogether, which makes
  // a check of the caption alone.
  if (!image.empty()) m.file("standbild", "foto.png", "image/png", image);
  return svc.recordCheck(m, cookie);
}

HttpReply archive(const Service& svc, const std::string& cookie, const std::string& id) {
  // The reply is handed back unchecked, because the failure tests expect a 502 here and the others
  // assert 200 themselves.
  return svc.postForm("/veroeffentlichen", urlEncode({{"submission_id", id}}), cookie);
}

std::string count(const Service& svc, const std::string& table, const std::string& id) {
  // The count comes back as text, so callers compare it with "0" and not with a number.
  return countRows(svc.conninfo(), table, "submission_id = '" + id + "'");
}

std::string statusOf(const Service& svc, const std::string& id) {
  // The ID must belong to a stored submission, since the result is dereferenced without a test for
  // a missing row.
  return *queryValue(svc.conninfo(), "SELECT status FROM submission WHERE id = '" + id + "'");
}

// The fingerprint of the shipped rule files as the service loads them:
// name, NUL, length, NUL, bytes, for every .yaml file in name order.
std::string rulesFingerprint() {
  // A directory iterator gives names in no fixed order. The set sorts them, so the fingerprint
  // does not depend on the file system.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(POSTWACH_SOURCE_DIR "/rules")) {
    if (entry.path().extension() == ".yaml") names.insert(entry.path().filename());
  }
  std::string framed;
  for (const std::string& name : names) {
    std::string bytes = readFile(fs::path(POSTWACH_SOURCE_DIR "/rules") / name);
    // The NUL is added as a char; as the literal "\0" it would add nothing. A file a.yaml holding
    // "x:1" contributes a.yaml, NUL, 3, NUL, x:1, twelve bytes in all. With name and length in
    // front, moving text from the end of one file to the start of the next changes the hash.
    framed += name + '\0' + std::to_string(bytes.size()) + '\0' + bytes;
  }
  return sha256Hex(framed);
}

// The version the service logged at start ("…, Postwach 1.0.0+…").
std::string loggedVersion(Service& svc) {
  svc.drainLog();
  std::smatch found;
  // The log is kept in a named variable because the match holds iterators into it; they must stay
  // valid until the capture is copied out below.
  std::string log = svc.log();
  // The version is whatever follows "Postwach " up to the next white space. Without such a line
  // the function returns an empty string, which then fails the comparisons with the archived
  // record and the version pattern.
  if (!std::regex_search(log, found, std::regex(R"(geladen \(SHA-256 [0-9a-f]{64}\), Postwach (\S+))"))) {
    return "";
  }
  return found[1];
}

// The metadata record rebuilt from the stored rows alone, archived by the
// user with the given e-mail; the software version is the one the service
// logged.
Json metadataFromRows(Service& svc, const std::string& id, const std::string& archivedBy) {
  // Builds the expected record without asking the service for it, so that a field filled wrongly
  // at archiving shows up as a difference. Both sides are ordered_json, whose objects compare as
  // sequences: the keys below must stand in the order in which the service writes them, not merely
  // be the same set.
  auto sub =
      query(svc.conninfo(),
            "SELECT id, platform, post_type, caption FROM submission WHERE id = '" + id + "'");
  // A submission may have several extractions; the latest one counts. The cast to text lets the
  // payload be parsed here as plain JSON.
  auto payload = Json::parse(
      *queryValue(svc.conninfo(), "SELECT payload::text FROM extraction WHERE submission_id = '" +
                                      id + "' ORDER BY created_at DESC LIMIT 1"));
  Json findings = Json::array();
  // Findings are compared as an array, so their order matters as well. array_to_json turns the SQL
  // array of sources into JSON text that parses straight into the expected list, and the rule
  // version is converted because the record holds it as a number while the query returns text.
  for (auto& row :
       query(svc.conninfo(),
             "SELECT rule_id, rule_version, severity, title, fix, array_to_json(sources) "
             "FROM finding WHERE submission_id = '" +
                 id + "' ORDER BY created_at")) {
    findings.push_back(Json{{"RuleID", *row[0]},
                            {"RuleVersion", std::stoi(*row[1])},
                            {"Severity", *row[2]},
                            {"Title", *row[3]},
                            {"Fix", *row[4]},
                            {"Sources", Json::parse(*row[5])}});
  }
  // A check without a picture has no asset row, and the record then carries an empty string and
  // not null. UnclearCheckWithoutImageArchivesWithEmptyFindings looks for exactly that in the raw
  // text.
  std::string asset =
      queryValue(svc.conninfo(), "SELECT sha256 FROM asset WHERE submission_id = '" + id +
                                     "' AND purpose = 'initial' ORDER BY created_at DESC LIMIT 1")
          .value_or("");
  // The record keeps its times in UTC with six fractional digits and a trailing Z, although the
  // service runs in Berlin time and the dossier prints that zone. The format string has to
  // reproduce the stored text character by character, as the two are compared as strings.
  auto owner = query(svc.conninfo(),
                     "SELECT a.id, a.name, to_char(s.created_at AT TIME ZONE 'UTC', "
                     "'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') FROM submission s JOIN account a ON "
                     "a.id = s.account_id WHERE s.id = '" + id + "'");
  // The account that owns the post and the user who archived it are separate entries in the
  // record, so they are read from separate tables.
  auto archiver = query(svc.conninfo(), "SELECT id, email FROM app_user WHERE email = '" + archivedBy + "'");
  Json participants = Json::array();
  // The approval time is selected only for an approved participant. Otherwise the column is NULL
  // and becomes a JSON null below, which is what TheMatrixIsInTheHash expects before the approval
  // is given.
  for (auto& row : query(svc.conninfo(),
                         "SELECT role, name, vorgegeben, freigegeben, CASE WHEN freigegeben THEN "
                         "to_char(approved_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') "
                         "END FROM participant WHERE submission_id = '" + id + "' ORDER BY created_at")) {
    // Booleans arrive from the database as the texts "t" and "f", hence the comparisons; the
    // record holds real JSON booleans.
    participants.push_back(Json{{"Role", *row[0]},
                                {"Name", *row[1]},
                                {"Vorgegeben", *row[2] == "t"},
                                {"Freigegeben", *row[3] == "t"},
                                {"FreigegebenAt", row[4] ? Json(*row[4]) : Json(nullptr)}});
  }
  // The record version and the jurisdiction are fixed here and not read from anywhere, so a change
  // to the layout of the record has to be repeated in this function. Facts read with value() may
  // be absent from the payload and then take the given default; the ones read with [] are expected
  // to be there.
  return Json{{"SubmissionID", *sub[0][0]},
              {"Platform", *sub[0][1]},
              {"PostType", *sub[0][2]},
              {"Caption", *sub[0][3]},
              {"Facts", Json{{"platform", *sub[0][1]},
                             {"jurisdiction", "DE"},
                             {"consideration", payload["gegenleistung"]},
                             {"disclosure_present", payload["kennzeichnung_vorhanden"]},
                             {"disclosure_wording", payload["kennzeichnung_wortlaut"]},
                             {"disclosure_before_cut", payload["kennzeichnung_vor_kuerzung"]},
                    {"disclosure_negated", payload.value("kennzeichnung_verneint", false)},
                    {"disclosure_english_only", payload.value("kennzeichnung_nur_englisch", false)},
                    {"disclosure_in_hashtags", payload.value("kennzeichnung_in_hashtags", false)},
                    {"consideration_hint", payload.value("hinweis_rabatt_affiliate", false)},
                    {"story", payload.value("beitrag_story", false)},
                    {"image_read", payload.value("bild_gelesen", false)},
                    {"image_disclosure_present", payload.value("kennzeichnung_im_bild", false)},
                    {"image_disclosure_wording", payload.value("kennzeichnung_bild_wortlaut", "")},
                    {"image_disclosure_confidence", payload.value("kennzeichnung_bild_konfidenz", 0)},
                    {"image_disclosure_region", payload.value("kennzeichnung_bild_ausschnitt", "")},
                    {"image_disclosure_english_only", payload.value("kennzeichnung_bild_nur_englisch", false)},
                    {"image_disclosure_in_hashtags", payload.value("kennzeichnung_bild_in_hashtags", false)}}},
              {"Findings", findings},
              {"AssetSHA256Hex", asset},
              {"RecordVersion", 3},
              {"Account", Json{{"ID", *owner[0][0]}, {"Name", *owner[0][1]}}},
              {"ArchivedBy", Json{{"UserID", *archiver[0][0]}, {"Email", *archiver[0][1]}}},
              {"CheckedAt", *owner[0][2]},
              {"Participants", participants},
              {"RulesSHA256", rulesFingerprint()},
              {"SoftwareVersion", loggedVersion(svc)}};
}

// Starting a service and an authority is costly, so the tests of this suite share one pair and one
// logged-in user. Each test makes its own submission and filters its queries by that ID; counts
// over a whole table or folder would see what earlier tests left behind.
class ArchiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setup_ = new ServiceWithTSA("archive_e2e", "/tsr");
    cookie_ = cookieHeader(svc().registerUser("archiv@example.de"));
    otherCookie_ = cookieHeader(svc().registerUser("fremd@example.de"));
  }
  static void TearDownTestSuite() { delete setup_; }
  static Service& svc() { return setup_->service; }
  static fs::path dossierDir() { return svc().workDir() / "dossiers"; }
  // These are set in SetUpTestSuite and are valid until TearDownTestSuite. svc() dereferences the
  // pointer, so neither it nor dossierDir() may be called outside that span, for example from a
  // static initialiser.
  static inline ServiceWithTSA* setup_ = nullptr;
  static inline std::string cookie_, otherCookie_;
};

// Follows one post from check to archive and then compares four views of the same evidence: the
// database row, the file on disk, the download and the attachments. qpdf, openssl, pdftotext and
// pdfsig do the reading, so the result does not rest on the service's own code.
TEST_F(ArchiveTest, ArchiveWritesAVerifiableDossier) {
  const std::string photo = testing::makePng({.width = 320, .height = 240});
  // The caption is chosen for its characters. The angle bracket, ampersand and quotes test the
  // escaping in the JSON, and the a followed by a combining diaeresis tests that the record keeps
  // the two code points while the printed page shows the single letter ä.
  std::string id = check(svc(), cookie_, "bezahlt",
                         "Neuer Rucksack <3 & \"mehr\" — Link in Bio vom Ma\u0308rchensee", photo);
  auto added = svc().postForm("/beitraege/" + id + "/beteiligte",
                              urlEncode({{"role", "agentur"}, {"name", "Agentur Nord"}}), cookie_);
  ASSERT_EQ(added.status, 200) << added.body;
  std::string pid = *queryValue(svc().conninfo(),
                                "SELECT id FROM participant WHERE submission_id = '" + id + "'");
  // Only vorgegeben is sent. The missing freigegeben field counts as not approved, which the
  // printed matrix confirms further down with "freigegeben: nein".
  ASSERT_EQ(svc()
                .postForm("/beitraege/" + id + "/beteiligte/" + pid + "/aktualisieren",
                          "vorgegeben=on", cookie_)
                .status,
            200);

  auto reply = archive(svc(), cookie_, id);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The time varies from run to run, so only its shape is matched. CES?T accepts both CET and
  // CEST, which keeps the test independent of the season.
  EXPECT_TRUE(std::regex_search(
      reply.body,
      std::regex("<p class=\"archiviert\">Beitrag archiviert und mit RFC-3161-Zeitstempel "
                 "versehen \\(\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d CES?T\\)\\.</p>")))
      << reply.body;
  EXPECT_TRUE(contains(reply.body,
                       "<a href=\"/dossier/" + id + "\">Nachweis-Dossier (PDF) herunterladen</a>"));
  EXPECT_TRUE(
      contains(reply.body,
               "<p class=\"disclaimer\">Dieses Dossier dokumentiert die durchgeführte Prüfung."));
  EXPECT_EQ(statusOf(svc(), id), "published");

  auto package = query(svc().conninfo(),
                       "SELECT dossier_path, sha256 FROM evidence_package "
                       "WHERE submission_id = '" +
                           id + "'");
  ASSERT_EQ(package.size(), 1u);
  fs::path file = *package[0][0];
  EXPECT_EQ(file.parent_path(), dossierDir());
  EXPECT_TRUE(file.filename().string().starts_with(id + "-")) << file;
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask leaves just the permission bits. 0640 lets the owner write and the group read and
  // gives others nothing; the folder's 0750 follows the same scheme, with the execute bit needed
  // to enter it.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(dossierDir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750u);
  // This comparison is exact, so no other test may have archived through the shared service
  // before. It holds because googletest runs the tests of a suite in the order of their
  // declaration unless told to shuffle; a test that archives must not be placed above this one.
  EXPECT_EQ(filesIn(dossierDir()), std::set<std::string>{file.filename()});

  // The download is the file; its attachments verify with standard tools.
  auto pdf = svc().get("/dossier/" + id, cookie_);
  ASSERT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.header("content-type"), "application/pdf");
  EXPECT_EQ(pdf.header("content-disposition"), "");
  // Evidence of one account: kept by no cache, never sniffed into a page.
  EXPECT_EQ(pdf.header("cache-control"), "no-store");
  EXPECT_EQ(pdf.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(pdf.body, readFile(file));
  fs::path work = svc().workDir() / "verify";
  fs::create_directories(work);
  std::string dir = work.string();
  // The commands are chained with &&, so a failure of either extraction makes the status non-zero.
  // The redirections are relative and land in the work folder because of the cd in front.
  ASSERT_EQ(
      std::system(("cd " + dir + " && qpdf --show-attachment=metadatum.json " + file.string() +
                   " > metadatum.json && qpdf --show-attachment=zeitstempel.tsr " + file.string() +
                   " > zeitstempel.tsr")
                      .c_str()),
      0);
  std::string json = readFile(work / "metadatum.json");
  // The stored hash is over the attached bytes as they are. It is compared before any parsing,
  // since writing a parsed record out again could change escapes and so the hash.
  EXPECT_EQ(sha256Hex(json), *package[0][1]);
  // The attachment is the bare token and not a complete time-stamp response, which is why
  // -token_in is needed. Error output is merged in so that a failure shows its cause in the test
  // message.
  std::string verify = testing::runCommand(
      "openssl ts -verify -data " + dir + "/metadatum.json -in " + dir +
      "/zeitstempel.tsr -token_in -CAfile " + setup_->tsa.caFile().string() + " 2>&1");
  EXPECT_TRUE(contains(verify, "Verification: OK")) << verify;
  // The database hashes the binary token itself, so just 64 hex digits have to travel through the
  // text result for the comparison with the attachment.
  EXPECT_EQ(*queryValue(svc().conninfo(),
                        "SELECT encode(sha256(timestamp_token), 'hex') FROM "
                        "evidence_package WHERE submission_id = '" +
                            id + "'"),
            sha256Hex(readFile(work / "zeitstempel.tsr")));

  // The attached record is exactly what the stored rows say, in order, and
  // the canonical writer escaped what HTML would read as markup.
  EXPECT_EQ(Json::parse(json), metadataFromRows(svc(), id, "archiv@example.de"));
  EXPECT_TRUE(contains(json, "\\u003c3 \\u0026 \\\"mehr\\\""));
  EXPECT_TRUE(contains(json, "\"AssetSHA256Hex\":\"" + sha256Hex(photo) + "\""));
  EXPECT_TRUE(contains(json, "Ma\u0308rchensee"));

  std::string text = testing::runCommand("pdftotext " + file.string() + " -");
  EXPECT_TRUE(contains(text, "agentur: Agentur Nord (vorgegeben: ja, freigegeben: nein)")) << text;
  EXPECT_TRUE(contains(text, "Asset-Hash (SHA-256): " + sha256Hex(photo)));
  EXPECT_TRUE(contains(testing::flatText(text), "Metadaten-Hash (SHA-256): " + *package[0][1]));

  // Filed by a law firm: the caption as written, the image that was
  // checked, every page tied to the case, one time zone.
  EXPECT_TRUE(contains(text, "Link in Bio vom Märchensee")) << text;
  auto images = testing::pdfImages(file);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].width, 320);
  EXPECT_EQ(images[0].height, 240);
  EXPECT_TRUE(contains(text, "SHA-256: " + sha256Hex(photo)));
  const int pages = testing::pdfPageCount(file);
  // With a single page the loop below would not show that the ID and the page number are repeated
  // on later pages.
  ASSERT_GE(pages, 2);
  for (int page = 1; page <= pages; ++page) {
    std::string onPage = testing::pdfPageText(file, page);
    // The post's ID is in the record, and marked so on every page.
    EXPECT_TRUE(contains(onPage, "Beitrag " + id + " [H] · Beweispaket vom ")) << onPage;
    EXPECT_TRUE(contains(onPage, "Seite " + std::to_string(page) + " von " + std::to_string(pages)));
  }
  std::smatch zone;
  EXPECT_TRUE(std::regex_search(text, zone, std::regex(R"(RFC-3161-Zeitstempel: \S+ \S+ (CES?T)\n)")))
      << text;
  EXPECT_TRUE(contains(text, "Eingereicht am: "));
  for (const char* label : {"Erzeugt am ", "Eingereicht am: ", "Beweispaket vom "}) {
    EXPECT_TRUE(std::regex_search(text, std::regex(std::string(label) + R"(\S+ \S+ CES?T)"))) << label;
  }

  // The authority's details are those of the stored token.
  auto token = testing::tokenText(work / "zeitstempel.tsr");
  EXPECT_TRUE(contains(text, "Seriennummer des Zeitstempels: " + token["Serial number"]));
  EXPECT_TRUE(contains(text, "Richtlinie (Policy-OID): " + token["Policy OID"]));
  EXPECT_TRUE(contains(testing::flatText(text),
                       "Zeitstempeldienst (Aussteller): " + testing::dirNameAsPrinted(token["TSA"])));
  EXPECT_TRUE(contains(text, "Achtung: Dieser Zeitstempel stammt vom Entwicklungs-Zeitstempeldienst."));
  EXPECT_TRUE(contains(text, "Bei der Archivierung vollständig geprüft")) << text;

  // What the hash covers is marked, and the record names whose it is.
  EXPECT_EQ(*queryValue(svc().conninfo(), "SELECT record_version FROM evidence_package "
                                          "WHERE submission_id = '" + id + "'"),
            "3");
  const Json record = Json::parse(json);
  const std::string flat = testing::flatText(text);
  // The bare labels are wrapped in std::string because a braced list in a range-for needs one
  // element type, and the other entries are already strings.
  for (const std::string& marked :
       {"Konto: Konto archiv@example.de (ID " + record["Account"]["ID"].get<std::string>() + ") [H]",
        "Archiviert von: archiv@example.de (Nutzer-ID " +
            record["ArchivedBy"]["UserID"].get<std::string>() + ") [H]",
        std::string("Verantwortungsmatrix [H]"), std::string("Findings [H]"),
        std::string("Datensatz-Version: 3 [H]"),
        "Regelwerk (SHA-256 der Regeldateien): " + rulesFingerprint() + " [H]",
        "Software: Postwach " + loggedVersion(svc()) + " [H]"}) {
    EXPECT_TRUE(contains(flat, marked)) << marked << "\n" << flat;
  }
  // The metadata hash cannot be part of the data it is computed over, so its line must not bear
  // the mark for hashed content.
  EXPECT_FALSE(contains(flat, "Metadaten-Hash (SHA-256): " + *package[0][1] + " [H]"));
  EXPECT_EQ(record["SubmissionID"], id);
  // Accepts for example 1.0.0+0123456789ab, the same with -dirty behind it, and 1.0.0+unknown. An
  // empty result, meaning no version line was found in the log, fails here as well.
  EXPECT_TRUE(std::regex_match(loggedVersion(svc()),
                               std::regex(R"(1\.0\.0\+([0-9a-f]{12}(-dirty)?|unknown))")))
      << loggedVersion(svc());

  // The printed commands, typed in the folder of the saved attachments
  // with the authority's root certificate, verify them.
  std::filesystem::copy_file(setup_->tsa.caFile(), work / "tsa-ca.pem",
                             std::filesystem::copy_options::overwrite_existing);
  auto commands = testing::printedCommands(text);
  ASSERT_EQ(commands.size(), 4u) << text;
  // Only the end of the line is compared, the part after the equals sign, because the label that
  // openssl prints in front of a digest is not the same in every release.
  EXPECT_TRUE(testing::runCommand("cd " + dir + " && " + commands[0] + " 2>&1")
                  .ends_with("= " + *package[0][1] + "\n"));
  std::string verified = testing::runCommand("cd " + dir + " && " + commands[1] + " 2>&1");
  EXPECT_TRUE(contains(verified, "Verification: OK")) << commands[1] << "\n" << verified;

  // This service has no seal: the dossier says so and carries no signature.
  EXPECT_TRUE(contains(testing::flatText(text),
                       "Kein Siegel: Dieses Dossier ist NICHT elektronisch versiegelt. Änderungen "
                       "an seinen Seiten lassen sich an der Datei allein nicht erkennen"))
      << text;
  EXPECT_TRUE(contains(testing::runCommand("pdfsig " + file.string() + " 2>&1"),
                       "does not contain any signatures"));
  EXPECT_EQ(testing::occurrences(svc().log(), "Dossiers werden nicht versiegelt"), 1u);
}

// An image that cannot be shown, or whose file is gone, is named in the
// dossier with its hash and a reason; the archive succeeds all the same.
TEST_F(ArchiveTest, UnreadableOrMissingImageStillGivesADossier) {
  // The two cases fail at different points: the first file is there but cannot be decoded, while
  // the second was a good picture at the time of the check and is deleted before archiving.
  struct Case {
    std::string name, image;
    bool removeFile;
    std::string reason;
  };
  for (const Case& c : {Case{"unreadable", kPng, false, "Nicht eingebettet: PNG nicht lesbar: "},
                        Case{"file gone", testing::makePng({.width = 8, .height = 8}), true,
                             "Nicht eingebettet: Bilddatei nicht lesbar: No such file or directory."}}) {
    SCOPED_TRACE(c.name);
    std::string id = check(svc(), cookie_, "bezahlt", "Bild " + c.name, c.image);
    if (c.removeFile) {
      fs::remove(*queryValue(svc().conninfo(),
                             "SELECT path FROM asset WHERE submission_id = '" + id + "'"));
    }
    auto reply = archive(svc(), cookie_, id);
    ASSERT_EQ(reply.status, 200) << reply.body;
    fs::path file = *queryValue(svc().conninfo(),
                                "SELECT dossier_path FROM evidence_package WHERE submission_id = '" +
                                    id + "'");
    EXPECT_EQ(std::system(("qpdf --check " + file.string() + " >/dev/null 2>&1").c_str()), 0);
    std::string text = testing::flatText(testing::runCommand("pdftotext " + file.string() + " -"));
    EXPECT_TRUE(contains(text, c.reason)) << text;
    // The printed hash must be that of the uploaded bytes in both cases. For the deleted file it
    // can no longer be computed from disk, so it has to come from what was stored at the check.
    EXPECT_TRUE(contains(text, "SHA-256: " + sha256Hex(c.image)));
    EXPECT_TRUE(testing::pdfImages(file).empty());
  }
}

// A Story labelled in its picture: the dossier shows the part of the
// picture where the label was read, with the wording, under the image.
TEST_F(ArchiveTest, ALabelReadInThePictureIsShownInTheDossier) {
  // The picture carries two texts, and only the first is a label. The dossier must therefore
  // single out the right one for its excerpt; the caption says nothing that could serve as a
  // label.
  const std::string story = testing::drawStoryPng(
      {testing::Backdrop::Photo, {{"WERBUNG", 130, 240, 140}, {"Sommer im Garten", 64, 200, 1500}}});
  const std::string id = check(svc(), cookie_, "bezahlt", "Neue Story", story, "story");
  ASSERT_EQ(archive(svc(), cookie_, id).status, 200);
  fs::path file = *queryValue(svc().conninfo(),
                              "SELECT dossier_path FROM evidence_package WHERE submission_id = '" + id + "'");
  const std::string text = testing::flatText(testing::pdfText(file));
  // The confidence is matched as any whole number, since it depends on the text recognition and
  // may shift without the dossier being wrong.
  EXPECT_TRUE(std::regex_search(
      text, std::regex("Im Standbild erkannte Kennzeichnung „WERBUNG“ \\(Erkennungssicherheit [0-9]+ "
                       "%\\), Ausschnitt:")))
      << text;
  auto images = testing::pdfImages(file);
  // The order is part of the check: first the whole picture at its full size, then the excerpt.
  // The excerpt has to be narrower than 1080 and lower than 640 pixels, a third of the height, so
  // a second copy of the full picture would not pass.
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].width, 1080);
  EXPECT_EQ(images[0].height, 1920);
  EXPECT_LT(images[1].width, 1080);
  EXPECT_LT(images[1].height, 1920 / 3);
}

TEST_F(ArchiveTest, UnclearCheckWithoutImageArchivesWithEmptyFindings) {
  // An unclear consideration leaves the post a draft, where the paid posts in the failure tests
  // end up "checked". Archiving has to work from that state too.
  std::string id = check(svc(), cookie_, "unklar", "Ein Beitrag ohne klare Gegenleistung");
  EXPECT_EQ(statusOf(svc(), id), "draft");
  auto reply = archive(svc(), cookie_, id);
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::string file = *queryValue(svc().conninfo(),
                                 "SELECT dossier_path FROM evidence_package "
                                 "WHERE submission_id = '" +
                                     id + "'");
  std::string json = testing::runCommand("qpdf --show-attachment=metadatum.json " + file);
  EXPECT_TRUE(contains(json, "\"Findings\":[]")) << json;
  EXPECT_TRUE(contains(json, "\"AssetSHA256Hex\":\"\",")) << json;
  EXPECT_EQ(Json::parse(json), metadataFromRows(svc(), id, "archiv@example.de"));
  const std::string text = testing::runCommand("pdftotext " + file + " -");
  EXPECT_TRUE(contains(text, "Asset-Hash: kein Asset hinterlegt (reine Caption-Prüfung)"));
  // Without an assessment the dossier says so before anything else.
  EXPECT_LT(text.find("Keine rechtliche Bewertung"), text.find("Caption:")) << text;
}

// The responsibility matrix is part of the hashed record: an approval given
// between two archives changes the hash, and the record says when.
TEST_F(ArchiveTest, TheMatrixIsInTheHash) {
  std::string id = check(svc(), cookie_, "bezahlt", "Freigabe zwischen zwei Archiven #anzeige");
  ASSERT_EQ(svc()
                .postForm("/beitraege/" + id + "/beteiligte",
                          urlEncode({{"role", "marke"}, {"name", "Marke Süd"}}), cookie_)
                .status,
            200);
  std::string pid = *queryValue(svc().conninfo(),
                                "SELECT id FROM participant WHERE submission_id = '" + id + "'");
  // The first archive is made before the participant is updated at all, so its record shows the
  // untouched row.
  ASSERT_EQ(archive(svc(), cookie_, id).status, 200);
  ASSERT_EQ(svc()
                .postForm("/beitraege/" + id + "/beteiligte/" + pid + "/aktualisieren",
                          "vorgegeben=on&freigegeben=on", cookie_)
                .status,
            200);
  ASSERT_EQ(archive(svc(), cookie_, id).status, 200);
  auto packages = query(svc().conninfo(), "SELECT sha256, dossier_path FROM evidence_package "
                                          "WHERE submission_id = '" + id + "' ORDER BY created_at");
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_NE(*packages[0][0], *packages[1][0]);
  auto before = Json::parse(
      testing::runCommand("qpdf --show-attachment=metadatum.json " + *packages[0][1]));
  auto after = Json::parse(
      testing::runCommand("qpdf --show-attachment=metadatum.json " + *packages[1][1]));
  EXPECT_EQ(before["Participants"][0]["Freigegeben"], false);
  EXPECT_TRUE(before["Participants"][0]["FreigegebenAt"].is_null());
  EXPECT_EQ(after["Participants"][0]["Freigegeben"], true);
  // Only the later record can be rebuilt from the database, because the participant's row has
  // changed since the first archive. The earlier state now lives in the first dossier alone, which
  // is why that one is checked field by field.
  EXPECT_EQ(after, metadataFromRows(svc(), id, "archiv@example.de"));
  EXPECT_TRUE(contains(testing::flatText(testing::runCommand("pdftotext " + *packages[1][1] + " -")),
                       "marke: Marke Süd (vorgegeben: ja, freigegeben: ja am "));
}

// A package archived before the record had versions (version 1, no dossier
// hash kept) still downloads as it was written and verifies with its own
// authority's CA.
TEST_F(ArchiveTest, ARecordVersionOnePackageStillDownloadsAndVerifies) {
  // The fixture brings a finished dossier and the CA certificate of the authority that stamped it.
  // The test puts the file and a matching row in place by hand, as the running service writes
  // version 3 records.
  const fs::path fixture = POSTWACH_SOURCE_DIR "/tests/fixtures/record-v1";
  std::string id = check(svc(), cookie_, "bezahlt", "Alter Datensatz");
  const fs::path file = dossierDir() / ("v1-" + id + ".pdf");
  fs::copy_file(fixture / "dossier.pdf", file);
  const std::string token =
      testing::runCommand("qpdf --show-attachment=zeitstempel.tsr " + file.string());
  const std::string json =
      testing::runCommand("qpdf --show-attachment=metadatum.json " + file.string());
  EXPECT_FALSE(contains(json, "RecordVersion"));
  // The insert names neither record_version nor dossier_sha256, so both take what the schema gives
  // them. The query below confirms that the version then reads 1. The token is binary and passes
  // through the statement as hex.
  query(svc().conninfo(), "INSERT INTO evidence_package (submission_id, dossier_path, sha256, "
                          "timestamp_token) VALUES ('" + id + "', '" + file.string() + "', '" +
                              sha256Hex(json) + "', decode('" + hexOf(token) + "', 'hex'))");
  EXPECT_EQ(*queryValue(svc().conninfo(), "SELECT record_version FROM evidence_package "
                                          "WHERE submission_id = '" + id + "'"),
            "1");
  auto download = svc().get("/dossier/" + id, cookie_);
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.body, readFile(fixture / "dossier.pdf"));
  EXPECT_EQ(svc().get("/beitraege/" + id, cookie_).status, 200);

  const fs::path work = svc().workDir() / ("v1-" + id);
  fs::create_directories(work);
  // The stream is a temporary and is closed at the end of this statement, so the file is complete
  // before qpdf opens it.
  std::ofstream(work / "dossier.pdf", std::ios::binary) << download.body;
  // The fixture's own certificate is used here and not the one of the shared setup: the token was
  // issued by a different authority and would not verify against the running one.
  fs::copy_file(fixture / "tsa-ca.pem", work / "tsa-ca.pem");
  std::string verified = testing::runCommand(
      "cd " + work.string() + " && qpdf --show-attachment=metadatum.json dossier.pdf > metadatum.json"
      " && qpdf --show-attachment=zeitstempel.tsr dossier.pdf > zeitstempel.tsr && openssl ts "
      "-verify -data metadatum.json -in zeitstempel.tsr -token_in -CAfile tsa-ca.pem 2>&1");
  EXPECT_TRUE(contains(verified, "Verification: OK")) << verified;
}

TEST_F(ArchiveTest, TwoArchivesKeepTwoIntactFilesAndServeTheNewer) {
  std::string id = check(svc(), cookie_, "bezahlt", "Zweimal archiviert");
  ASSERT_EQ(archive(svc(), cookie_, id).status, 200);
  std::this_thread::sleep_for(1100ms);  // a later second for Last-Modified
  ASSERT_EQ(archive(svc(), cookie_, id).status, 200);

  // Two at the same moment as well.
  HttpReply a, b;
  // Each thread writes just its own reply, and both are joined before the replies are read. The
  // assertions stay in the main thread, where a failing ASSERT can end the test.
  std::thread first([&] { a = archive(svc(), cookie_, id); });
  std::thread second([&] { b = archive(svc(), cookie_, id); });
  first.join();
  second.join();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.status, 200) << b.body;

  auto packages = query(svc().conninfo(),
                        "SELECT dossier_path, sha256 FROM evidence_package WHERE "
                        "submission_id = '" +
                            id + "' ORDER BY created_at");
  // One archive, a second one and the two simultaneous ones make four rows. The set of paths below
  // has to have four members too, so no archive may have reused or replaced another's file.
  ASSERT_EQ(packages.size(), 4u);
  std::set<std::string> paths;
  for (auto& row : packages) {
    paths.insert(*row[0]);
    EXPECT_EQ(std::system(("qpdf --check " + *row[0] + " >/dev/null 2>&1").c_str()), 0) << *row[0];
    // Each row's hash is compared with the record inside its own file, which would reveal two
    // simultaneous archives that had mixed up their rows and files.
    EXPECT_EQ(sha256Hex(testing::runCommand("qpdf --show-attachment=metadatum.json " + *row[0])),
              *row[1]);
  }
  EXPECT_EQ(paths.size(), 4u);
  for (const std::string& name : filesIn(dossierDir())) EXPECT_FALSE(name.starts_with(".")) << name;

  // Newest is decided by created_at in the database. Of the two simultaneous archives either may
  // be the later one, so the expected path is looked up and not assumed.
  std::string newest = *queryValue(svc().conninfo(),
                                   "SELECT dossier_path FROM evidence_package WHERE "
                                   "submission_id = '" +
                                       id + "' ORDER BY created_at DESC LIMIT 1");
  auto download = svc().get("/dossier/" + id, cookie_);
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.body, readFile(newest));
}

// The dossier file's own SHA-256 is kept with the package, shown on the post
// page and checked before every download: a file changed on disk is not
// handed out. A package archived before the hash was kept is served as ever.
TEST_F(ArchiveTest, ADossierChangedOnDiskIsNotServed) {
  std::string id = check(svc(), cookie_, "bezahlt", "Neue Kollektion #anzeige");
  ASSERT_EQ(archive(svc(), cookie_, id).status, 200);
  auto row = query(svc().conninfo(),
                   "SELECT dossier_path, dossier_sha256 FROM evidence_package WHERE submission_id = '" +
                       id + "'");
  ASSERT_EQ(row.size(), 1u);
  // dossier_sha256 covers the whole PDF file, unlike the column sha256, which covers the attached
  // metadata record.
  const std::string path = *row[0][0], hash = *row[0][1];
  EXPECT_EQ(sha256Hex(readFile(path)), hash);
  EXPECT_TRUE(contains(svc().get("/beitraege/" + id, cookie_).body,
                       "SHA-256 der Dossier-Datei: <span class=\"pruefsumme\">" + hash + "</span>"));
  auto intact = svc().get("/dossier/" + id, cookie_);
  ASSERT_EQ(intact.status, 200);
  EXPECT_EQ(sha256Hex(intact.body), hash);

  // One byte changed in place, size and name kept.
  std::string bytes = readFile(path);
  // Flipping the lowest bit is certain to change the byte, for example 0x41 to 0x40. Length and
  // name stay as they were, so only a comparison of the content can notice it.
  bytes[bytes.size() / 2] ^= 1;
  {
    // The inner block closes the stream, so the altered bytes are on disk before the next request
    // reads them.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  auto changed = svc().get("/dossier/" + id, cookie_);
  EXPECT_EQ(changed.status, 500);
  EXPECT_EQ(changed.body,
            "Dossier-Datei wurde nach der Archivierung verändert und wird nicht ausgeliefert\n");
  svc().drainLog();
  EXPECT_TRUE(contains(svc().log(), path + ": Inhalt weicht vom archivierten SHA-256 " + hash))
      << svc().log();

  // A package from before (packages are append-only: a newer row as an
  // older version wrote it): no hash kept, the file is served as it is.
  query(svc().conninfo(),
        "INSERT INTO evidence_package (submission_id, dossier_path, sha256, timestamp_token) "
        "SELECT submission_id, dossier_path, sha256, timestamp_token FROM evidence_package "
        "WHERE submission_id = '" + id + "'");
  auto old = svc().get("/dossier/" + id, cookie_);
  EXPECT_EQ(old.status, 200);
  EXPECT_EQ(old.body, bytes);
  EXPECT_FALSE(contains(svc().get("/beitraege/" + id, cookie_).body, "SHA-256 der Dossier-Datei"));
}

TEST_F(ArchiveTest, DownloadAnswersConditionalAndRangeRequests) {
  std::string id = check(svc(), cookie_, "keine", "Ohne Gegenleistung");
  // Before any archive the answer is the service's own German 404. It differs from the plain text
  // expected at the end of this test, where the package exists but its file is gone.
  auto never = svc().get("/dossier/" + id, cookie_);
  EXPECT_EQ(never.status, 404);
  EXPECT_EQ(never.body, "Kein Dossier für diesen Beitrag gefunden\n");
  ASSERT_EQ(archive(svc(), cookie_, id).status, 200);

  auto full = svc().get("/dossier/" + id, cookie_);
  ASSERT_EQ(full.status, 200);
  // This value is sent back unchanged in the conditional requests below, so it has to be a full
  // HTTP date. Such dates have whole seconds only.
  std::string modified = full.header("last-modified");
  ASSERT_TRUE(std::regex_match(modified,
                               std::regex("\\w{3}, \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT")))
      << modified;
  EXPECT_EQ(full.header("accept-ranges"), "bytes");
  // Each extra header has to bring its own line end, since the string is appended as it stands
  // behind the cookie line.
  auto get = [&](const std::string& headers) {
    return testing::httpRequest(svc().port(), "GET", "/dossier/" + id,
                                "Cookie: " + cookie_ + "\r\n" + headers);
  };
  auto notModified = get("If-Modified-Since: " + modified + "\r\n");
  EXPECT_EQ(notModified.status, 304);
  // A length of zero would misstate the dossier the 304 stands for.
  EXPECT_EQ(notModified.header("content-length"), "");
  EXPECT_EQ(get("If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n").status, 200);
  EXPECT_EQ(get("If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n").status, 412);
  // Both ends of a byte range are included, so 0-7 is eight bytes. The reply names the full size
  // behind the slash, by which a client knows how much is left.
  auto range = get("Range: bytes=0-7\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, full.body.substr(0, 8));
  EXPECT_EQ(range.header("content-range"), "bytes 0-7/" + std::to_string(full.body.size()));
  // If-Range with the current date still gives the part. With an older date the client's first
  // part may come from another file, so the whole dossier is sent with status 200.
  EXPECT_EQ(get("Range: bytes=0-7\r\nIf-Range: " + modified + "\r\n").status, 206);
  EXPECT_EQ(get("Range: bytes=0-7\r\nIf-Range: Mon, 01 Jan 2001 00:00:00 GMT\r\n").status, 200);
  // The start lies far beyond the end of a dossier, so nothing can be sent. The 416 reply puts a
  // star in place of the range and still tells the size.
  auto beyond = get("Range: bytes=999999999-\r\n");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("content-range"), "bytes */" + std::to_string(full.body.size()));
  auto head =
      testing::httpRequest(svc().port(), "HEAD", "/dossier/" + id, "Cookie: " + cookie_ + "\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // A dossier file that is gone is the file server's 404.
  std::string file = *queryValue(svc().conninfo(),
                                 "SELECT dossier_path FROM evidence_package "
                                 "WHERE submission_id = '" +
                                     id + "'");
  fs::remove(file);
  auto gone = svc().get("/dossier/" + id, cookie_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "404 page not found\n");
}

TEST_F(ArchiveTest, FormErrors) {
  auto empty = svc().postForm("/veroeffentlichen", "", cookie_);
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "submission_id ist Pflicht\n");
  // %zz is not a valid percent escape, so the form fails to parse. That gives another message than
  // the empty form above, which parses but lacks the field.
  auto bad = svc().postForm("/veroeffentlichen", "submission_id=%zz", cookie_);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "ungültiges Formular\n");
  // The missing login is reported first: the ID x names no submission, yet the answer is 401 and
  // not a complaint about the ID.
  auto anonymous = svc().postForm("/veroeffentlichen", "submission_id=x");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "nicht angemeldet\n");
  EXPECT_EQ(svc().get("/dossier/x").status, 401);

  // A multipart form is read as well.
  std::string id = check(svc(), cookie_, "keine", "Per Multipart archiviert");
  Multipart m;
  m.field("submission_id", id);
  EXPECT_EQ(svc().postMultipart("/veroeffentlichen", m.body(), m.boundary, cookie_).status, 200);

  // An upper-case ID passes the store; the record carries the stored form.
  std::string upper = check(svc(), cookie_, "keine", "Grossbuchstaben");
  std::string upperID = upper;
  // The cast to unsigned char is required, because toupper is undefined for negative values.
  // Digits and hyphens pass through unchanged.
  for (char& c : upperID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto reply = archive(svc(), cookie_, upperID);
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::string file = *queryValue(svc().conninfo(),
                                 "SELECT dossier_path FROM evidence_package "
                                 "WHERE submission_id = '" +
                                     upper + "'");
  // The opening brace is part of the text searched for, so this also pins SubmissionID as the
  // first key of the record.
  EXPECT_TRUE(contains(testing::runCommand("qpdf --show-attachment=metadatum.json " + file),
                       "{\"SubmissionID\":\"" + upper + "\""));
}

// Without trust anchors the archive works, and its dossier says that the
// token was not checked against one.
TEST(ArchiveWithoutAnchors, DossierSaysTheTokenWasNotChecked) {
  ServiceWithTSA setup("archive_no_anchors", "/tsr", "5s", "none");
  Service& svc = setup.service;
  std::string cookie = cookieHeader(svc.registerUser("ohne-anker@example.de"));
  std::string id = check(svc, cookie, "bezahlt", "Ohne Vertrauensanker");
  ASSERT_EQ(archive(svc, cookie, id).status, 200);
  svc.drainLog();
  // The missing setting is noted in the log, yet the archive above has already succeeded with 200;
  // the lack of an anchor is reported and does not stop the service.
  EXPECT_TRUE(contains(svc.log(), "TSA_TRUST_ANCHORS_FILE nicht gesetzt")) << svc.log();
  std::string file = *queryValue(svc.conninfo(), "SELECT dossier_path FROM evidence_package "
                                                 "WHERE submission_id = '" + id + "'");
  std::string text = testing::runCommand("pdftotext " + file + " -");
  EXPECT_TRUE(contains(text, "Bei der Archivierung NICHT gegen einen Vertrauensanker geprüft"))
      << text;
}

// Every failure of the authority ends in 502 and leaves no file, no package
// and the status as it was.
struct TSAFailure {
  std::string mode;
  std::string timeout;
  std::string message;  // prefix of the answer
  std::string logged;   // the client's own text, in the service's log only
  // Rows that end before this field trust the authority's own CA, so their failure has to come
  // from the mode itself.
  std::string anchors = "own";
};

// Each parameter row gets its own service and authority inside the test body, so nothing has to be
// shared or reset between the modes.
class TSAFailureTest : public ::testing::TestWithParam<TSAFailure> {};

TEST_P(TSAFailureTest, AnswersBadGatewayAndWritesNothing) {
  const TSAFailure& failure = GetParam();
  ServiceWithTSA setup("archive_tsa_fail", failure.mode, failure.timeout, failure.anchors);
  Service& svc = setup.service;
  std::string cookie = cookieHeader(svc.registerUser("tsa@example.de"));
  // The unreadable picture does not prevent the check; the post still reaches "checked", the state
  // that has to survive the failed archive.
  std::string id = check(svc, cookie, "bezahlt", "Zeitstempel scheitert", kPng);
  auto started = std::chrono::steady_clock::now();
  auto reply = archive(svc, cookie, id);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply.status, 502) << reply.body;
  EXPECT_TRUE(reply.body.starts_with(failure.message)) << reply.body;
  svc.drainLog();
  EXPECT_TRUE(contains(svc.log(), failure.logged)) << svc.log();
  EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  // Only a hanging authority uses up the two-second deadline. The lower bound leaves 100 ms of
  // tolerance for timers, and the upper one shows that the request was neither repeated for long
  // nor left waiting.
  if (failure.mode == "/hang") {
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 5s);
  }
  EXPECT_EQ(count(svc, "evidence_package", id), "0");
  EXPECT_EQ(statusOf(svc, id), "checked");
  EXPECT_TRUE(filesIn(svc.workDir() / "dossiers").empty());
}

// Messages that end in a line break are the complete answer up to that point. The two rejections
// stop earlier, since only their beginning is fixed here. The foreign case uses the working "/tsr"
// path: the token arrives intact and fails on its issuer alone.
INSTANTIATE_TEST_SUITE_P(
    Modes, TSAFailureTest,
    ::testing::Values(
        TSAFailure{"/http500", "5s", "Zeitstempel fehlgeschlagen: TSA hat keine gültige Antwort geliefert\n",
                   "evidence: TSA-Status 500: "},
        TSAFailure{"unreachable", "5s",
                   "Zeitstempel fehlgeschlagen: TSA nicht erreichbar\n",
                   "evidence: TSA-Request fehlgeschlagen: "},
        TSAFailure{"/hang", "2s",
                   "Zeitstempel fehlgeschlagen: TSA hat nicht innerhalb von 2 s geantwortet\n"},
        TSAFailure{"/tsr", "5s",
                   "Zeitstempel abgelehnt: das Zertifikat des Zeitstempeldienstes führt zu keinem "
                   "Vertrauensanker aus TSA_TRUST_ANCHORS_FILE (",
                   "evidence: TSA-Token: ", "foreign"},
        TSAFailure{"/nocerts", "5s",
                   "Zeitstempel abgelehnt: das Token enthält das Zertifikat des Zeitstempeldienstes "
                   "nicht",
                   "evidence: TSA-Token: "}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores and must differ from one another.
      // substr(1) drops the slash, so "/http500" becomes "http500"; the foreign row is caught
      // first and gets a name that says more than its path.
      if (info.param.anchors == "foreign") return std::string("ForeignAuthority");
      return info.param.mode == "unreachable" ? std::string("Unreachable") : info.param.mode.substr(1);
    });

// Established TCP connections (IPv4) whose remote end is the given port.
int connectionsTo(int port) {
  // Reads the kernel's own table on Linux, so the test sees the service's connections without its
  // help. The authority's end of a connection has this port as its local one and is not matched,
  // so one exchange counts once and not twice.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 01 is an established connection. The addresses are written in hex, with the port
    // behind the colon: a remote end finishing in :1F90 is port 8080, hence the base 16.
    if (state == "01" && std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) == port)
      ++count;
  }
  return count;
}

int portOf(const std::string& url) {
  std::size_t colon = url.rfind(':');
  return std::stoi(url.substr(colon + 1));
}

// A client that gives up while the authority hangs ends the archive at
// once: the exchange with the authority is dropped long before the
// deadline, and nothing is written.
TEST(TSAHang, ClientGoneEndsTheArchive) {
  // The deadline of 60 seconds is far longer than the test waits. If the connection to the
  // authority ends within the three seconds allowed below, the deadline cannot have been the
  // reason.
  ServiceWithTSA setup("archive_tsa_gone", "/hang", "60s");
  Service& svc = setup.service;
  int tsaPort = portOf(setup.tsa.url(""));
  std::string cookie = cookieHeader(svc.registerUser("weg@example.de"));
  std::string id = check(svc, cookie, "bezahlt", "Client geht", kPng);
  {
    // The connection lives in this block. Its closing brace destroys it while the archive is still
    // waiting, and that is the client going away.
    testing::HttpConnection conn(svc.port());
    std::string body = urlEncode({{"submission_id", id}});
    conn.send(formRequest("/veroeffentlichen", body, cookie));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(connectionsTo(tsaPort), 1);  // the service waits on the authority
  }
  // The service needs a moment to notice, so the table is polled every 50 ms for at most three
  // seconds. The test moves on as soon as the connection is gone.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (connectionsTo(tsaPort) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(connectionsTo(tsaPort), 0);
  EXPECT_EQ(count(svc, "evidence_package", id), "0");
  EXPECT_EQ(statusOf(svc, id), "checked");
  EXPECT_TRUE(filesIn(svc.workDir() / "dossiers").empty());
  EXPECT_EQ(svc.get("/health").status, 200);
}

// With the authority hanging and a hundred archives waiting on it, the
// rest of the service answers at once; each archive ends at the deadline.
TEST(TSAHang, PendingArchivesLeaveTheRestResponsive) {
  ServiceWithTSA setup("archive_tsa_load", "/hang", "6s");
  Service& svc = setup.service;
  std::string cookie = cookieHeader(svc.registerUser("last@example.de"));
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(check(svc, cookie, "bezahlt", "Last " + std::to_string(i)));

  constexpr int kPending = 100;
  std::vector<std::unique_ptr<testing::HttpConnection>> pending;
  auto sent = std::chrono::steady_clock::now();
  for (int i = 0; i < kPending; ++i) {
    auto conn = std::make_unique<testing::HttpConnection>(svc.port());
    // The hundred requests are spread over five submissions, twenty for each, so archives of the
    // same post are waiting side by side as well.
    std::string body = urlEncode({{"submission_id", ids[i % ids.size()]}});
    conn->send(formRequest("/veroeffentlichen", body, cookie));
    pending.push_back(std::move(conn));
  }
  std::this_thread::sleep_for(1s);  // every archive is waiting on the authority now

  // Takes any callable that returns a reply and measures just that call with the steady clock,
  // which is not affected by changes to the system time.
  auto timed = [](auto request) {
    auto start = std::chrono::steady_clock::now();
    HttpReply reply = request();
    return std::pair{reply, std::chrono::steady_clock::now() - start};
  };
  auto [health, healthTook] = timed([&] { return svc.get("/health"); });
  EXPECT_EQ(health.status, 200);
  EXPECT_LT(healthTook, 1s);
  auto [login, loginTook] = timed([&] { return svc.get("/login"); });
  EXPECT_EQ(login.status, 200);
  EXPECT_LT(loginTook, 1s);
  // Health and login need little from the service; this request runs a full check for a logged-in
  // user while the hundred archives are still waiting.
  auto [checked, checkTook] =
      timed([&] { return svc.postCheck(checkForm("bezahlt", "Während die TSA hängt"), cookie); });
  EXPECT_EQ(checked.status, 200) << checked.body;
  EXPECT_LT(checkTook, 1s);
  auto [page, pageTook] = timed([&] { return svc.get("/beitraege", cookie); });
  EXPECT_EQ(page.status, 200);
  EXPECT_LT(pageTook, 1s);

  int gatewayErrors = 0;
  for (auto& conn : pending) {
    // The answers are collected one after another, but the waiting in the service runs at the same
    // time. Later replies are usually there already when their turn comes.
    HttpReply reply = conn->read(false, 20s);
    if (reply.status == 502 &&
        reply.body == "Zeitstempel fehlgeschlagen: TSA hat nicht innerhalb von 6 s geantwortet\n") {
      ++gatewayErrors;
    }
  }
  auto allDone = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(gatewayErrors, kPending);
  // The first archive cannot end before its six-second deadline. The upper bound shows that they
  // waited together: one after another, a hundred of them would take 600 seconds.
  EXPECT_GE(allDone, 6s);
  EXPECT_LT(allDone, 15s);
  // Counting whole tables is possible here because this service was set up for this test alone and
  // no archive in it is meant to succeed.
  EXPECT_EQ(*queryValue(svc.conninfo(), "SELECT count(*) FROM evidence_package"), "0");
  EXPECT_EQ(
      *queryValue(svc.conninfo(), "SELECT count(*) FROM submission WHERE status = 'published'"),
      "0");
  EXPECT_TRUE(filesIn(svc.workDir() / "dossiers").empty());
}

}  // namespace
}  // namespace postwach

namespace postwach {
namespace {

// A service with a seal (a key and a self-signed certificate made here):
// the dossier it hands out is sealed, its signature time-stamped by the
// same authority, and pdfsig reports it valid.
TEST(SealedArchive, DownloadedDossierCarriesAValidSeal) {
  // The service is set up by hand because ServiceWithTSA has no way to pass the seal's key and
  // certificate. The authority is again declared before the service, so it is there first and
  // outlives it.
  testing::DevTSA tsa(POSTWACH_DEVTSA);
  const fs::path keys = testing::makeTempDir("postwach-seal-e2e");
  // The word erzeugt is printed only if openssl ends with success, so finding it proves that both
  // files were made. -nodes leaves the key without a passphrase, as none is configured for the
  // service.
  const std::string made = testing::runCommand(
      "cd " + keys.string() +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-days 2 -subj '/O=Postwach Test/CN=E2E-Siegel' -keyout key.pem "
      "-out cert.pem 2>&1 && echo erzeugt");
  ASSERT_TRUE(contains(made, "erzeugt")) << made;
  Service service("archive_sealed", POSTWACH_SOURCE_DIR "/rules",
                  {{"TSA_URL", tsa.url("/tsr")},
                   {"TSA_TRUST_ANCHORS_FILE", tsa.caFile().string()},
                   {"SEAL_KEY_FILE", (keys / "key.pem").string()},
                   {"SEAL_CERT_FILE", (keys / "cert.pem").string()}});
  // The subject given to openssl as /O=.../CN=... has to come back in the same order in the log,
  // and the line may appear once only.
  EXPECT_EQ(testing::occurrences(service.log(), "Dossiers werden elektronisch versiegelt: "
                                                "O=Postwach Test, CN=E2E-Siegel\n"),
            1u)
      << service.log();
  EXPECT_FALSE(contains(service.log(), "nicht versiegelt"));
  const std::string cookie = cookieHeader(service.registerUser("siegel@example.de"));
  const std::string id = check(service, cookie, "bezahlt", "Neue Schuhe #werbung");
  auto reply = archive(service, cookie, id);
  ASSERT_EQ(reply.status, 200) << reply.body;

  auto pdf = service.get("/dossier/" + id, cookie);
  ASSERT_EQ(pdf.status, 200);
  const fs::path file = keys / "dossier.pdf";
  {
    // The block closes the file, so that pdfsig sees all of it; a cut-off copy would be reported
    // as badly signed.
    std::ofstream out(file, std::ios::binary);
    out << pdf.body;
  }
  const std::string report = testing::runCommand("pdfsig " + file.string() + " 2>&1");
  // The certificate is self-signed, so what is checked here is that the signature matches the
  // content and covers the entire document, not that anyone vouches for the signer.
  EXPECT_TRUE(contains(report, "  - Signature Validation: Signature is Valid.")) << report;
  EXPECT_TRUE(contains(report, "  - Signer Certificate Common Name: E2E-Siegel")) << report;
  EXPECT_TRUE(contains(report, "  - Signature Type: ETSI.CAdES.detached")) << report;
  EXPECT_TRUE(contains(report, "  - Total document signed")) << report;

  // The stored SHA-256 is that of the sealed file as handed out.
  EXPECT_EQ(*queryValue(service.conninfo(),
                        "SELECT dossier_sha256 FROM evidence_package WHERE submission_id = '" +
                            id + "'"),
            sha256Hex(pdf.body));
  // The page says how to check the seal, and the attachments still verify.
  const std::string text = testing::flatText(testing::pdfText(file));
  EXPECT_TRUE(contains(text, "Elektronisches Siegel: Diese Datei trägt ein elektronisches Siegel "
                             "(PDF-Signatur, ETSI.CAdES.detached) von O=Postwach Test, "
                             "CN=E2E-Siegel;"))
      << text;
  EXPECT_TRUE(contains(text, "pdfsig dossier.pdf"));
  EXPECT_FALSE(contains(text, "NICHT elektronisch versiegelt"));
  EXPECT_TRUE(contains(text, "Bei der Archivierung vollständig geprüft")) << text;
  // Writes the attachments into the same folder as the downloaded dossier, where the openssl
  // command here and the printed commands further down look for them.
  ASSERT_TRUE(testing::extractAttachments(file, keys));
  std::string verified = testing::runCommand(
      "openssl ts -verify -data " + (keys / "metadatum.json").string() + " -in " +
      (keys / "zeitstempel.tsr").string() + " -token_in -CAfile " + tsa.caFile().string() +
      " 2>&1");
  EXPECT_TRUE(contains(verified, "Verification: OK")) << verified;
  // The commands as the dossier prints them, run where its attachments are.
  fs::copy_file(tsa.caFile(), keys / "tsa-ca.pem");
  std::vector<std::string> verifications;
  // The other printed commands are left out; only the time-stamp verifications are run again, with
  // the certificate copied under the name they expect.
  for (const std::string& command : testing::printedCommands(testing::pdfText(file))) {
    if (command.starts_with("openssl ts -verify")) verifications.push_back(command);
  }
  ASSERT_EQ(verifications.size(), 2u) << text;  // as of now, and as of the token's time
  for (const std::string& command : verifications) {
    const std::string out = testing::runCommand("cd " + keys.string() + " && " + command + " 2>&1");
    EXPECT_TRUE(contains(out, "Verification: OK")) << command << "\n" << out;
  }
  fs::remove_all(keys);
}

}  // namespace
}  // namespace postwach
