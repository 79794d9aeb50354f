// A checked and archived post tied to its published counterpart on the
// fake platform, through the real service, database and development
// time-stamping authority: proposal, confirmation, capture, the new
// dossier, the watch with a short interval, token renewal and back-off.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/devtsa.h"
#include "support/fakeoauth.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/service.h"
#include "support/testdb.h"
#include "support/text.h"

namespace postwach {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::checkForm;
using testing::contains;
using testing::cookieHeader;
using testing::FakeOAuthProvider;
using testing::FakePost;
using testing::HttpReply;
using testing::ProviderAnswer;
using testing::queryValue;
using testing::Service;
using testing::urlEncode;

constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Caption that is checked with its label. Edits in the tests later put a text without the word
// "Werbung" on the platform, which is what makes the watch report a removed label.
const std::string kLabelled = "Werbung: Mein neuer Rucksack von Marke Nord, perfekt für Touren.";

// Posting times on the fake platform are given as offsets from this value, for example now + 60 or
// now - 86400 * 40 for a post forty days old.
std::int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Turns the text PostgreSQL's encode(..., 'hex') gives back into raw bytes, two digits at a time:
// "7b22" becomes the bytes 0x7b and 0x22. The input must be hex digits only. An empty string gives
// an empty result, and a single digit left at the end is dropped.
std::string bytesOfHex(const std::string& hex) {
  std::string out;
  // Written as i + 1 < size() because size() - 1 would wrap around to a huge number for an empty
  // string.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Reads the addresses of the authority and the platform, so both must be running before this is
// called. The map is returned by value, so a caller can add to it, as the suite does with
// METRICS_ADDR. The one-second WATCH_INTERVAL sets the time scale for the fixed sleeps in the
// tests: 2.5 seconds cover at least two rounds of the watch.
std::map<std::string, std::string> settings(const testing::DevTSA& tsa,
                                            const FakeOAuthProvider& provider) {
  return {{"TSA_URL", tsa.url("/tsr")},
          {"TSA_TRUST_ANCHORS_FILE", tsa.caFile().string()},
          {"TOKEN_ENCRYPTION_KEY", kKey},
          {"PUBLIC_BASE_URL", "http://postwach.example"},
          {"INSTAGRAM_CLIENT_ID", "ig-client"},
          {"INSTAGRAM_CLIENT_SECRET", "ig-geheimnis"},
          {"TIKTOK_CLIENT_KEY", "tt-key"},
          {"TIKTOK_CLIENT_SECRET", "tt-geheimnis"},
          {"POSTWACH_TEST_PLATFORM_URL", provider.baseURL()},
          {"WATCH_INTERVAL", "1s"}};
}

// Connects the session's account to the platform, as the browser does.
void connect(const Service& svc, const std::string& cookie, const std::string& platform) {
  HttpReply started = svc.get("/oauth/" + platform + "/start", cookie);
  std::smatch m;
  // Kept in a named string because the match results point into it and are read after the search.
  std::string setCookie = started.header("set-cookie");
  EXPECT_TRUE(std::regex_search(setCookie, m, std::regex("^postwach_oauth_state=([^;]+);")))
      << setCookie;
  // If the cookie was missing, the group is unmatched and this is an empty string. The flow then
  // goes on, with the failure already recorded above.
  std::string state = m[1];
  // The same state is sent twice, in the query and in the cookie set by the start page, next to
  // the session cookie.
  HttpReply back = svc.get("/oauth/" + platform + "/callback?code=code-4711&state=" + state,
                           cookie + "; postwach_oauth_state=" + state);
  EXPECT_EQ(back.status, 303) << back.body;
}

// A new user whose account is connected to the platform.
std::string connectedUser(const Service& svc, const std::string& email,
                          const std::string& platform) {
  // The tests of the suite share one database, so each passes an address of its own and works on
  // an account of its own.
  std::string cookie = cookieHeader(svc.registerUser(email));
  connect(svc, cookie, platform);
  return cookie;
}

// Checked and archived; returns the submission's ID.
std::string archivedCheck(const Service& svc, const std::string& cookie, const std::string& caption,
                          const std::string& platform = "instagram") {
  // The post type is fixed to "feed" here. A test that needs another type has to do the check and
  // the archiving itself, as HowLongAPostIsWatched does.
  std::string id = svc.recordCheck(checkForm("bezahlt", caption, "feed", platform), cookie);
  HttpReply archived =
      svc.postForm("/veroeffentlichen", urlEncode({{"submission_id", id}}), cookie);
  // A non-fatal check, because GoogleTest's ASSERT macros can only return from a void function.
  // The ID is returned even when archiving failed, so later failures in a test may stem from this
  // one.
  EXPECT_EQ(archived.status, 200) << archived.body;
  return id;
}

// Hands the reply back unjudged, since the tests use it both for confirmations that succeed with
// 303 and for refusals with 400, 404 or 409.
HttpReply confirm(const Service& svc, const std::string& cookie, const std::string& id,
                  const std::string& postID) {
  return svc.postForm("/beitraege/" + id + "/veroeffentlichung", urlEncode({{"post_id", postID}}),
                      cookie);
}

// Answers are compared as text, so counts read "0" or "1", a bare boolean "t" and one cast with
// ::text "true". A missing value becomes "<null>", which lets a test check that a time has been
// set by comparing against that word. It also serves to run updates whose result is ignored.
std::string value(const Service& svc, const std::string& sql) {
  return queryValue(svc.conninfo(), sql).value_or("<null>");
}

// The reasons the tests look for are "zuordnung" for the capture made on confirmation, "aenderung"
// for a changed post and "geloescht" for a deleted one.
std::string captures(const Service& svc, const std::string& id, const std::string& reason) {
  return value(svc, "SELECT count(*) FROM publication_capture WHERE submission_id = '" + id +
                        "' AND reason = '" + reason + "'");
}

// Waits until the statement answers `expected`, at most `limit`.
bool eventually(const Service& svc, const std::string& sql, const std::string& expected,
                std::chrono::seconds limit = 20s) {
  // The steady clock keeps the limit right even if the system time is changed while waiting.
  auto until = std::chrono::steady_clock::now() + limit;
  // Returns at the first match, so success means the value was reached, not that it stays. Where a
  // count must not grow any further, the tests sleep afterwards and read it again.
  while (std::chrono::steady_clock::now() < until) {
    if (value(svc, sql) == expected) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// Holds one service, one platform and one authority for the whole suite. Rows, connections and
// posts left by one test are still there for the next, so queries are normally narrowed to a
// submission or an account, and the test that leaves Instagram paused has to run last.
class PublicationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The authority and the platform come first, because settings() asks them for their addresses
    // before the service is started with these.
    tsa_ = new testing::DevTSA(POSTWACH_DEVTSA);
    provider_ = new FakeOAuthProvider();
    // The port is chosen here rather than by the service, so that the test knows where to read the
    // metrics.
    metricsPort_ = testing::freePort();
    auto env = settings(*tsa_, *provider_);
    env["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metricsPort_);
    service_ = new Service("publication_e2e", POSTWACH_SOURCE_DIR "/rules", env);
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the service goes first, since its background work still calls the
    // platform and the authority.
    delete service_;
    delete provider_;
    delete tsa_;
  }
  // The accessors dereference the pointers unchecked and may only be used between the set-up and
  // the tear-down of the suite.
  static const Service& svc() { return *service_; }
  static FakeOAuthProvider& provider() { return *provider_; }
  static const testing::DevTSA& tsa() { return *tsa_; }

  // Static because GoogleTest creates a new fixture object for each test, while these must outlive
  // them all.
  static inline testing::DevTSA* tsa_ = nullptr;
  static inline FakeOAuthProvider* provider_ = nullptr;
  static inline Service* service_ = nullptr;
  static inline int metricsPort_ = 0;
};

// Follows one post through its whole life, each stage building on the state the previous one left.
// Evidence packages grow from 1 after archiving to 2 on confirmation, 3 when the label is removed
// and 4 on deletion, while captures grow from 0 to 1, 2 and 3.
TEST_F(PublicationTest, MatchConfirmCaptureWatchAndDelete) {
  std::string cookie = connectedUser(svc(), "veroeffentlicht@example.de", "instagram");
  std::string id = archivedCheck(svc(), cookie, kLabelled);
  // Taken once, so that the offsets of all the posts below refer to the same moment.
  const std::int64_t now = secondsNow();
  // The published caption differs only in white space and composition.
  const std::string published =
      "Werbung:  Mein neuer Rucksack von Marke Nord,\nperfekt für Touren.";
  // Here the "ü" is a plain u followed by the combining diaeresis U+0308, bytes CC 88, instead of
  // the single character in the checked caption. The escape ends at the "r" because that is no hex
  // digit; a following digit or a letter from a to f would be read as part of it.
  const std::string decomposed =
      "Werbung: Mein neuer Rucksack von Marke Nord, perfekt fu\xCC\x88r Touren.";
  // If the two texts were equal, the exact match found below would say nothing about how differing
  // white space is treated.
  ASSERT_NE(published, kLabelled);
  provider().publish({.platform = "instagram",
                      .id = "17900000000000001",
                      .caption = published,
                      .created = now + 60});
  provider().publish({.platform = "instagram",
                      .id = "17900000000000002",
                      .caption = "Sonnenuntergang am See",
                      .created = now + 30});
  // Forty days old, yet expected in the list below: age alone does not keep a post from being
  // proposed.
  provider().publish({.platform = "instagram",
                      .id = "17900000000000003",
                      .caption = "Ganz alter Beitrag",
                      .created = now - 86400 * 40});
  provider().publish({.platform = "instagram",
                      .id = "17900000000000004",
                      .caption = decomposed,
                      .created = now + 90,
                      .story = true});

  // Nothing is linked before the user confirms.
  HttpReply page = svc().get("/beitraege/" + id, cookie);
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "Veröffentlichten Beitrag zuordnen"));
  // Drops what was recorded so far, so that the page count below covers just the request for the
  // proposals.
  provider().clearRequests();
  HttpReply proposals = svc().get("/beitraege/" + id + "/veroeffentlichung", cookie);
  ASSERT_EQ(proposals.status, 200) << proposals.body;
  EXPECT_TRUE(contains(proposals.body, "gleiche Caption wie geprüft")) << proposals.body;
  // Both spellings of the checked caption are exact matches, proposed
  // before the others; every post of both pages and the Stories is listed.
  auto exact1 = proposals.body.find("value=\"17900000000000001\"");
  // The position of each post in the HTML stands for its place on the page, to be compared with
  // the heading that separates exact matches from the rest.
  auto exact2 = proposals.body.find("value=\"17900000000000004\"");
  auto other = proposals.body.find("value=\"17900000000000002\"");
  ASSERT_NE(exact1, std::string::npos);
  ASSERT_NE(exact2, std::string::npos);
  ASSERT_NE(other, std::string::npos);
  // The later of the two exact matches must still come before the heading. If the heading were
  // missing, find() would give npos and this check would pass, but the next one would fail, as no
  // position is greater than npos.
  EXPECT_LT(std::max(exact1, exact2), proposals.body.find("Einen anderen der letzten Beiträge"));
  EXPECT_GT(other, proposals.body.find("Einen anderen der letzten Beiträge"));
  EXPECT_TRUE(contains(proposals.body, "value=\"17900000000000003\""));
  // Three of the four posts are no Stories; at two a page they fill one page and half of the next,
  // which makes two list requests.
  int pages = 0;
  for (const auto& r : provider().requests()) {
    if (r.path == "/me/media") ++pages;
  }
  EXPECT_EQ(pages, 2) << "two posts a page: the second page is read through its cursor";
  // Opening the proposals must write nothing, even though exact matches were found.
  EXPECT_EQ(
      value(svc(), "SELECT count(*) FROM publication_link WHERE submission_id = '" + id + "'"),
      "0");

  // Confirmed: the platform's answer as received, its hash and token.
  HttpReply confirmed = confirm(svc(), cookie, id, "17900000000000001");
  ASSERT_EQ(confirmed.status, 303) << confirmed.body;
  EXPECT_EQ(confirmed.header("location"), "/beitraege/" + id);
  // The columns are read by position below, from row[0][0] for the answer to row[0][7] for the
  // wording of the label, so a change in their order must be made in both places. The binary
  // columns come as hex to pass through as text.
  auto row = testing::query(svc().conninfo(),
                            "SELECT encode(answer, 'hex'), answer_sha256, request_url, "
                            "encode(timestamp_token, 'hex'), caption, disclosure_present::text, "
                            "disclosure_before_cut::text, disclosure_wording FROM "
                            "publication_capture WHERE submission_id = '" +
                                id + "'");
  // Fatal, because the lines below index into the first row and dereference its values.
  ASSERT_EQ(row.size(), 1u);
  const std::string answer = bytesOfHex(*row[0][0]);
  EXPECT_TRUE(contains(answer, "\"id\":\"17900000000000001\"")) << answer;
  // Hashed over the stored bytes themselves, not over JSON parsed and written anew, where a change
  // in spacing or key order would give another hash.
  EXPECT_EQ(*row[0][1], testing::sha256Hex(answer));
  // The stored URL must still show which post and fields were asked for, but without the access
  // token used for the call.
  EXPECT_FALSE(contains(*row[0][2], "access_token")) << *row[0][2];
  EXPECT_TRUE(contains(*row[0][2], "/17900000000000001?fields=")) << *row[0][2];
  // The caption is stored as the platform gave it, with the double space and the line break. White
  // space is evened out for the comparison only.
  EXPECT_EQ(*row[0][4], published);
  EXPECT_EQ(*row[0][5], "true");
  EXPECT_EQ(*row[0][6], "true");
  EXPECT_EQ(*row[0][7], "Werbung");
  const fs::path work = svc().workDir() / "capture";
  fs::create_directories(work);
  // Both streams are temporaries that are closed at the end of their statement, so the files are
  // complete when openssl reads them. Binary mode matters, since any changed byte would break the
  // verification.
  std::ofstream(work / "antwort.json", std::ios::binary) << answer;
  std::ofstream(work / "antwort.tsr", std::ios::binary) << bytesOfHex(*row[0][3]);
  // The option -token_in tells openssl that the file holds a bare time-stamp token and not a whole
  // response. Errors are merged into the output so that they show up in the failure message.
  std::string verified =
      testing::runCommand("cd " + work.string() +
                          " && openssl ts -verify -data antwort.json -in antwort.tsr "
                          "-token_in -CAfile " +
                          tsa().caFile().string() + " 2>&1");
  EXPECT_TRUE(contains(verified, "Verification: OK")) << verified;

  // A new package of record version 4 whose dossier shows the publication.
  EXPECT_EQ(value(svc(),
                  "SELECT string_agg(record_version::text, ',' ORDER BY created_at) FROM "
                  "evidence_package WHERE submission_id = '" +
                      id + "'"),
            "3,4");
  // At this stage just one package has version 4, as checked above. Once further packages exist,
  // the queries below order by creation time and take the newest.
  const std::string dossier = value(svc(),
                                    "SELECT dossier_path FROM evidence_package WHERE "
                                    "submission_id = '" +
                                        id + "' AND record_version = 4");
  auto metadata = nlohmann::json::parse(
      testing::runCommand("qpdf --show-attachment=metadatum.json " + dossier));
  EXPECT_EQ(metadata["RecordVersion"], 4);
  EXPECT_EQ(metadata["Publication"]["PlatformPostID"], "17900000000000001");
  EXPECT_EQ(metadata["Publication"]["Captures"][0]["AnswerSHA256"], *row[0][1]);
  EXPECT_EQ(metadata["Publication"]["Captures"][0]["CaptionEqualsChecked"], true);
  // The attachment must equal the database bytes exactly. Attachments are numbered from 1 while
  // the array in the metadata starts at 0, so Captures[0] belongs to plattform-antwort-1.json.
  EXPECT_EQ(testing::runCommand("qpdf --show-attachment=plattform-antwort-1.json " + dossier),
            answer);
  // Line breaks become spaces, so that an expected phrase is still found where the PDF wraps it.
  std::string text = testing::runCommand("pdftotext " + dossier + " - | tr '\\n' ' '");
  for (const char* expected :
       {"Veröffentlichung", "Plattform-ID: 17900000000000001",
        "https://www.instagram.com/p/17900000000000001/", "Entspricht der geprüften Caption: ja",
        "fake_creator", "Kennzeichnung vorhanden: ja"}) {
    EXPECT_TRUE(contains(text, expected)) << expected;
  }
  page = svc().get("/beitraege/" + id, cookie);
  EXPECT_TRUE(contains(page.body, "Plattform-ID 17900000000000001"));
  // The notice and the offer are checked as absent first, which gives their later appearance or
  // absence a known starting point.
  EXPECT_FALSE(contains(page.body, "Kennzeichnung nach Veröffentlichung entfernt"));
  EXPECT_FALSE(contains(page.body, "Neues Dossier mit den späteren Abrufen erzeugen"));
  // A second confirmation is refused.
  EXPECT_EQ(confirm(svc(), cookie, id, "17900000000000002").status, 409);

  // The label disappears on the platform: the watch captures the change and
  // flags the post on its page and in the list.
  provider().editCaption("17900000000000001",
                         "Mein neuer Rucksack von Marke Nord, perfekt für Touren.");
  ASSERT_TRUE(eventually(svc(),
                         "SELECT count(*) FROM publication_capture WHERE submission_id = '" + id +
                             "' AND reason = 'aenderung'",
                         "1"));
  // Read without waiting, so the time of the removal must be stored by the moment the capture can
  // be seen.
  EXPECT_NE(value(svc(), "SELECT label_removed_at FROM publication_link WHERE submission_id = '" +
                             id + "'"),
            "<null>");
  page = svc().get("/beitraege/" + id, cookie);
  EXPECT_TRUE(contains(page.body, "Kennzeichnung nach Veröffentlichung entfernt"));
  EXPECT_TRUE(contains(svc().get("/beitraege", cookie).body,
                       "Kennzeichnung nach Veröffentlichung entfernt"));
  // The line breaks at both ends make this match a whole line, so a value such as 10 would not
  // pass for 1. The counter covers the whole service, hence no other post may have lost its label
  // on it before this point.
  EXPECT_TRUE(contains(testing::httpRequest(metricsPort_, "GET", "/metrics").body,
                       "\npostwach_label_removed_total 1\n"));
  // The watch archived anew at once: a third package, whose dossier carries
  // both captures; the page has nothing left to offer.
  const std::string packages =
      "SELECT count(*) FROM evidence_package WHERE submission_id = '" + id + "'";
  // Waited for separately from the capture, because the package may become visible later than the
  // row that caused it.
  ASSERT_TRUE(eventually(svc(), packages, "3"));
  const std::string offer = "Neues Dossier mit den späteren Abrufen erzeugen";
  EXPECT_FALSE(contains(svc().get("/beitraege/" + id, cookie).body, offer));
  // An unchanged post leaves no further row, and asks the authority for no
  // further time-stamp.
  auto stampsSoFar = [&] {
    // The match points into this string, so it needs a name, and the digits are copied out before
    // the function returns.
    const std::string metrics = testing::httpRequest(metricsPort_, "GET", "/metrics").body;
    std::smatch count;
    std::regex_search(metrics, count, std::regex("\npostwach_tsa_request_duration_seconds_count (\\d+)\n"));
    return count.size() > 1 ? count[1].str() : std::string("?");
  };
  const std::string stampsBefore = stampsSoFar();
  // Long enough for at least two rounds of the watch, each of which sees the post unchanged since
  // the last capture.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(captures(svc(), id, "aenderung"), "1");
  EXPECT_EQ(stampsSoFar(), stampsBefore);
  // Without the metric, both readings would be "?" and would compare as equal; this check rules
  // that out.
  EXPECT_NE(stampsBefore, "?");
  EXPECT_EQ(value(svc(), packages), "3");
  const std::string newest = value(svc(),
                                   "SELECT dossier_path FROM evidence_package WHERE "
                                   "submission_id = '" +
                                       id +
                                       "' ORDER BY created_at DESC "
                                       "LIMIT 1");
  auto later =
      nlohmann::json::parse(testing::runCommand("qpdf --show-attachment=metadatum.json " + newest));
  // Fatal, because the second capture is indexed below.
  ASSERT_EQ(later["Publication"]["Captures"].size(), 2u);
  EXPECT_EQ(later["Publication"]["Captures"][1]["Reason"], "aenderung");
  EXPECT_EQ(later["Publication"]["Captures"][1]["CaptionEqualsChecked"], false);
  EXPECT_EQ(later["Publication"]["Captures"][1]["LabelPresent"], false);
  std::string laterText = testing::runCommand("pdftotext " + newest + " - | tr '\\n' ' '");
  EXPECT_TRUE(contains(laterText, "Entspricht der geprüften Caption: nein")) << laterText;
  EXPECT_TRUE(contains(laterText, "Kennzeichnung vorhanden: nein")) << laterText;
  // The caption as published, with its label, stays on the pages beside
  // the later one, and the removal is said in words.
  EXPECT_TRUE(contains(laterText, "Kennzeichnung vorhanden: ja")) << laterText;
  EXPECT_TRUE(contains(laterText, "Kennzeichnung nach Veröffentlichung entfernt")) << laterText;
  EXPECT_TRUE(contains(testing::runCommand("qpdf --list-attachments " + newest),
                       "plattform-antwort-2.tsr"));

  // Connected meanwhile to another platform account: that account's
  // answers say nothing about the post, so the watch fetches nothing, and
  // a post it cannot see is not taken for deleted.
  const std::string connectedTo = value(svc(), "SELECT platform_user_id FROM platform_connection "
                                               "WHERE platform = 'instagram'");
  // Not narrowed to an account: it relies on this being the only Instagram connection in the
  // database at this point.
  value(svc(), "UPDATE platform_connection SET platform_user_id = 'ein-anderes-konto' "
               "WHERE platform = 'instagram'");
  // The order matters: with the connection still on the right account, a round of the watch could
  // record the deletion before the update.
  provider().remove("17900000000000001");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(captures(svc(), id, "geloescht"), "0");
  // With the original account back, the same missing post now has to be recorded as deleted. The
  // connection is thus the one thing that differs between the two outcomes.
  value(svc(), "UPDATE platform_connection SET platform_user_id = '" + connectedTo +
                   "' WHERE platform = 'instagram'");

  // Deleted on the platform: recorded as deleted, and no longer watched.
  ASSERT_TRUE(eventually(svc(),
                         "SELECT count(*) FROM publication_capture WHERE submission_id = '" + id +
                             "' AND reason = 'geloescht'",
                         "1"));
  EXPECT_NE(
      value(svc(), "SELECT deleted_at FROM publication_link WHERE submission_id = '" + id + "'"),
      "<null>");
  EXPECT_TRUE(
      contains(svc().get("/beitraege/" + id, cookie).body, "Beitrag auf der Plattform gelöscht"));
  // The dossier the watch made at once says so, and still shows the
  // caption last seen.
  ASSERT_TRUE(eventually(svc(), packages, "4"));
  const std::string last = value(svc(),
                                 "SELECT dossier_path FROM evidence_package WHERE "
                                 "submission_id = '" +
                                     id +
                                     "' ORDER BY created_at DESC "
                                     "LIMIT 1");
  std::string lastText = testing::runCommand("pdftotext " + last + " - | tr '\\n' ' '");
  EXPECT_TRUE(contains(lastText, "nicht mehr vorhanden (gelöscht)")) << lastText;
  EXPECT_TRUE(contains(lastText, "Caption beim letzten Abruf")) << lastText;
  // The deletion is the third capture, after the confirmation and the changed caption, and
  // therefore has the number 3.
  EXPECT_TRUE(
      contains(testing::runCommand("qpdf --list-attachments " + last), "plattform-antwort-3.json"));
}

// Each case gives one reason to refuse a confirmation and checks the status, the message and that
// no capture was written for its submission.
TEST_F(PublicationTest, RefusalsBeforeAnythingIsStored) {
  std::string cookie = connectedUser(svc(), "abgelehnt@example.de", "instagram");
  std::string stranger = cookieHeader(svc().registerUser("fremd@example.de"));
  std::string archived = archivedCheck(svc(), cookie, "Anzeige: Fremde Sache #werbung");
  std::string checkedOnly =
      svc().recordCheck(checkForm("bezahlt", "Nur geprüft, nie archiviert"), cookie);
  // The session and the submission are set per case, so that a case can pair one user with another
  // user's post.
  struct Case {
    std::string name, session, id, postID;
    int status;
    std::string message;
  };
  // The stranger's own archived check is created while this table is built, before the first case
  // runs. Using the stranger's own post is what leads to the missing connection with 400, rather
  // than to 404 as in the first case. The post ID ending in 9 is not published on the platform by
  // this suite.
  const Case cases[] = {
      {"another account's post", stranger, archived, "17900000000000009", 404,
       "Beitrag nicht gefunden"},
      {"not archived yet", cookie, checkedOnly, "17900000000000009", 400, "noch nicht archiviert"},
      {"no connection", stranger, archivedCheck(svc(), stranger, "Anzeige: ohne Verbindung"),
       "17900000000000009", 400, "Keine Verbindung zu instagram"},
      {"a post the platform does not have", cookie, archived, "17900000000000009", 404,
       "Beitrag auf der Plattform nicht gefunden"},
      {"an ID that is no ID", cookie, archived, "../me?x=1", 400, "ungültige Beitrags-ID"},
      {"no post_id", cookie, archived, "", 400, "post_id ist Pflicht"},
  };
  for (const Case& c : cases) {
    // Adds the name of the case to each failure, as all cases share the same lines.
    SCOPED_TRACE(c.name);
    HttpReply reply = confirm(svc(), c.session, c.id, c.postID);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_TRUE(contains(reply.body, c.message)) << reply.body;
    EXPECT_EQ(value(svc(), "SELECT count(*) FROM publication_capture WHERE submission_id = '" +
                               c.id + "'"),
              "0");
  }
  // Without a session cookie the proposals answer 401, even for a post that exists.
  EXPECT_EQ(svc().get("/beitraege/" + archived + "/veroeffentlichung").status, 401);
}

TEST_F(PublicationTest, AnExpiredTikTokTokenIsRenewedAndAFailedRenewalAsksForANewConnection) {
  std::string cookie = connectedUser(svc(), "tiktok@example.de", "tiktok");
  std::string id = archivedCheck(svc(), cookie, "Werbung: Tanz mit Marke Süd", "tiktok");
  provider().publish({.platform = "tiktok",
                      .id = "7300000000000000001",
                      .caption = "Werbung: Tanz mit Marke Süd",
                      .created = secondsNow() + 10});
  // Found through the submission, to limit the updates below to this account; other tests leave
  // connections of their own in the table.
  const std::string account =
      value(svc(), "SELECT account_id FROM submission WHERE id = '" + id + "'");
  // The platform no longer takes the token, and the service knows it has
  // expired: it is renewed (by this read, or by the background renewal
  // that the read then waits for) before anything is read with it.
  provider().expireAccessTokens();
  const std::string sealedBefore = value(
      svc(), "SELECT access_token FROM platform_connection WHERE account_id = '" + account + "'");
  // Cleared before the expiry is moved, because the background renewal may start as soon as the
  // row is due and its request must stay in the record.
  provider().clearRequests();
  testing::query(svc().conninfo(),
                 "UPDATE platform_connection SET expires_at = now() - interval '1 minute' "
                 "WHERE account_id = '" +
                     account + "'");
  HttpReply proposals = svc().get("/beitraege/" + id + "/veroeffentlichung", cookie);
  ASSERT_EQ(proposals.status, 200) << proposals.body;
  EXPECT_TRUE(contains(proposals.body, "value=\"7300000000000000001\""));
  // Copied once, so that both searches work on the same list and the iterators they return can be
  // compared.
  auto requests = provider().requests();
  auto renewal = std::ranges::find_if(requests, [](const auto& r) {
    return r.path == "/v2/oauth/token/" && contains(r.body, "grant_type=refresh_token");
  });
  auto list =
      std::ranges::find_if(requests, [](const auto& r) { return r.path == "/v2/video/list/"; });
  // Both requests must exist before their order means anything: a missing list request would give
  // end(), and any renewal would count as earlier.
  ASSERT_NE(renewal, requests.end());
  ASSERT_NE(list, requests.end());
  EXPECT_LT(renewal, list);
  EXPECT_NE(value(svc(), "SELECT access_token FROM platform_connection WHERE account_id = '" +
                             account + "'"),
            sealedBefore);
  EXPECT_EQ(value(svc(), "SELECT expires_at > now() FROM platform_connection WHERE account_id = '" +
                             account + "'"),
            "t");

  // A renewal the platform refuses: the connection needs a new connection
  // and nothing is read with the expired token.
  // (The refusal is in place before the token is due, for whichever
  // renewal comes first.)
  provider().script(
      "/v2/oauth/token/",
      {.status = 200,
       .body =
           R"({"error":"invalid_grant","error_description":"Refresh token is invalid or expired.","log_id":"X"})"});
  // The scripted refusal comes with status 200 and the error in the body only, so the service has
  // to recognise it from the content of the answer.
  testing::query(svc().conninfo(),
                 "UPDATE platform_connection SET expires_at = now() - interval '1 minute' "
                 "WHERE account_id = '" +
                     account + "'");
  provider().clearRequests();
  HttpReply refused = svc().get("/beitraege/" + id + "/veroeffentlichung", cookie);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_TRUE(contains(refused.body, "neu verbinden")) << refused.body;
  EXPECT_EQ(value(svc(),
                  "SELECT needs_reconnect::text FROM platform_connection WHERE "
                  "account_id = '" +
                      account + "'"),
            "true");
  // Going by the path leaves room for renewal attempts, which are allowed here; only reading the
  // videos is not.
  for (const auto& r : provider().requests()) EXPECT_NE(r.path, "/v2/video/list/");
  EXPECT_TRUE(contains(svc().get("/verbindungen", cookie).body,
                       "Verbindung abgelaufen — bitte neu verbinden"));
  // Connecting again clears it.
  connect(svc(), cookie, "tiktok");
  EXPECT_EQ(value(svc(),
                  "SELECT needs_reconnect::text FROM platform_connection WHERE "
                  "account_id = '" +
                      account + "'"),
            "false");
  EXPECT_EQ(svc().get("/beitraege/" + id + "/veroeffentlichung", cookie).status, 200);

  // TikTok's answer names no account: the capture names the connection's,
  // in the record and on the page, as Instagram's user name would be.
  ASSERT_EQ(confirm(svc(), cookie, id, "7300000000000000001").status, 303);
  const std::string openID =
      value(svc(), "SELECT platform_user_id FROM platform_connection WHERE account_id = '" +
                       account + "'");
  // With an empty ID the last check would just look for " von " and could match unrelated text.
  ASSERT_NE(openID, "");
  EXPECT_EQ(value(svc(), "SELECT account_name FROM publication_capture WHERE submission_id = '" +
                             id + "'"),
            openID);
  EXPECT_TRUE(contains(svc().get("/beitraege/" + id, cookie).body, " von " + openID));
}

// A token about to expire is renewed in the background, though nothing reads
// with it.
TEST_F(PublicationTest, ATokenAboutToExpireIsRenewedInTheBackground) {
  std::string cookie = connectedUser(svc(), "hintergrund@example.de", "tiktok");
  const std::string account = value(svc(),
                                    "SELECT account_id FROM app_user WHERE email = "
                                    "'hintergrund@example.de'");
  // Holds the FROM part and the condition together, so the queries below only put their column in
  // front.
  const std::string where = " FROM platform_connection WHERE account_id = '" + account + "'";
  const std::string sealedBefore = value(svc(), "SELECT access_token" + where);
  // A day left: nothing to do yet.
  std::this_thread::sleep_for(1500ms);
  // Checked before the expiry is moved closer, to show that the token is replaced because of the
  // short time left and not on every round.
  EXPECT_EQ(value(svc(), "SELECT access_token" + where), sealedBefore);
  // An UPDATE has no FROM part here, so only the condition is cut out of the shared text. The
  // search includes the leading space, which keeps it apart from the interval before it.
  testing::query(svc().conninfo(),
                 "UPDATE platform_connection SET expires_at = now() + "
                 "interval '30 minutes'" +
                     where.substr(where.find(" WHERE")));
  ASSERT_TRUE(eventually(svc(), "SELECT access_token <> '" + sealedBefore + "'" + where, "t"));
  // Well above the 30 minutes set before, so the expiry must have been renewed together with the
  // token.
  EXPECT_EQ(value(svc(), "SELECT expires_at > now() + interval '20 hours'" + where), "t");
  EXPECT_EQ(value(svc(), "SELECT needs_reconnect::text" + where), "false");
}

// A post is watched for WATCH_DURATION after its publication, a Story only
// for the day the platform keeps it. What counts is what the platform says
// the post is, not what the check was told.
TEST_F(PublicationTest, HowLongAPostIsWatched) {
  std::string cookie = connectedUser(svc(), "dauer@example.de", "instagram");
  // The type told to the check and the type on the platform are separate fields, so that they can
  // contradict each other.
  struct Case {
    std::string postType, postID;
    bool story;  // on the platform
    std::string hours;
  };
  // The first two cases agree, the last two do not. The expected hours follow the platform's side
  // alone: 720 hours, or 30 days, for a feed post and 24 for a Story.
  const Case cases[] = {
      {"feed", "17933333333333331", false, "720"},
      {"story", "17933333333333332", true, "24"},
      {"feed", "17933333333333333", true, "24"},
      {"story", "17933333333333334", false, "720"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.postType + " checked, " + (c.story ? "Story" : "feed") + " published");
    // Includes the post ID, so the caption of one case does not match the posts that earlier cases
    // left on the platform.
    const std::string caption = "Werbung: Dauer für " + c.postType + " " + c.postID;
    std::string id = svc().recordCheck(checkForm("bezahlt", caption, c.postType), cookie);
    ASSERT_EQ(
        svc().postForm("/veroeffentlichen", urlEncode({{"submission_id", id}}), cookie).status,
        200);
    // Published an hour before the confirmation, to tell the two starting points apart. Counted
    // from publication, a feed post gives 2592000 / 3600 = 720; counted from the confirmation it
    // would give 721.
    provider().publish({.platform = "instagram",
                        .id = c.postID,
                        .caption = caption,
                        .created = secondsNow() - 3600,
                        .story = c.story});
    ASSERT_EQ(confirm(svc(), cookie, id, c.postID).status, 303);
    EXPECT_EQ(value(svc(),
                    "SELECT extract(epoch FROM watch_until - published_at)::bigint / 3600 "
                    "FROM publication_link WHERE submission_id = '" +
                        id + "'"),
              c.hours);
    EXPECT_EQ(
        value(svc(), "SELECT story::text FROM publication_link WHERE submission_id = '" + id + "'"),
        c.story ? "true" : "false");
  }
}

// Last of the suite: Instagram stays paused for this service afterwards.
TEST_F(PublicationTest, TooManyRequestsPausesCallsToThatPlatform) {
  std::string cookie = connectedUser(svc(), "gedrosselt@example.de", "instagram");
  std::string id = archivedCheck(svc(), cookie, "Anzeige: gedrosselt");
  provider().script(
      "/me/media",
      {.status = 400,
       .body =
           R"({"error":{"message":"Application request limit reached","type":"OAuthException","code":4,"fbtrace_id":"X"}})"});
  // Only requests from here on count, so the total below covers exactly the two page views that
  // follow.
  provider().clearRequests();
  HttpReply first = svc().get("/beitraege/" + id + "/veroeffentlichung", cookie);
  EXPECT_EQ(first.status, 502) << first.body;
  EXPECT_TRUE(contains(first.body, "drosselt")) << first.body;
  // The next call does not reach the platform during the pause.
  HttpReply second = svc().get("/beitraege/" + id + "/veroeffentlichung", cookie);
  EXPECT_EQ(second.status, 502) << second.body;
  EXPECT_TRUE(contains(second.body, "drosselt")) << second.body;
  int calls = 0;
  // Calls of the watch for single posts use other paths and do not disturb this count.
  for (const auto& r : provider().requests()) calls += r.path == "/me/media" ? 1 : 0;
  EXPECT_EQ(calls, 1);
}

// Three instances on one database: each change is captured once, and the
// post is fetched about once per interval, not once per instance.
TEST(PublicationInstancesTest, ThreeInstancesCaptureEachChangeOnce) {
  // The order of the declarations matters: locals are destroyed in reverse, so the instances stop
  // before the storage, the platform and the authority they use.
  testing::DevTSA tsa(POSTWACH_DEVTSA);
  FakeOAuthProvider provider;
  testing::SharedStorage shared("publication_instances_e2e");
  std::vector<std::unique_ptr<Service>> instances;
  for (int i = 0; i < 3; ++i) {
    instances.push_back(std::make_unique<Service>(shared.storage(), POSTWACH_SOURCE_DIR "/rules",
                                                  settings(tsa, provider)));
  }
  // The reference stays valid because the vector does not grow after the loop above.
  const Service& first = *instances[0];
  std::string cookie = connectedUser(first, "drei@example.de", "instagram");
  std::string id = archivedCheck(first, cookie, kLabelled);
  provider.publish({.platform = "instagram",
                    .id = "17911111111111111",
                    .caption = kLabelled,
                    .created = secondsNow() + 5});
  // Confirmed through the second instance with a session from the first, so both the session and
  // the archived post must be known across instances.
  ASSERT_EQ(confirm(*instances[1], cookie, id, "17911111111111111").status, 303);

  // Drops the requests made for the confirmation, leaving only those of the watch to be counted.
  provider.clearRequests();
  std::this_thread::sleep_for(4s);
  int fetches = 0;
  for (const auto& r : provider.requests()) fetches += r.path == "/17911111111111111" ? 1 : 0;
  // One instance per interval of a second: about four; three uncoordinated
  // instances would make about twelve.
  EXPECT_GE(fetches, 2);
  EXPECT_LE(fetches, 6);

  provider.editCaption("17911111111111111", "Mein neuer Rucksack, ohne Hinweis.");
  ASSERT_TRUE(eventually(first,
                         "SELECT count(*) FROM publication_capture WHERE submission_id = '" + id +
                             "' AND reason = 'aenderung'",
                         "1"));
  // One new package for the change, however many instances watch.
  const std::string packages =
      "SELECT count(*) FROM evidence_package WHERE submission_id = '" + id + "'";
  // One package from archiving, one from the confirmation and one from the change make three.
  EXPECT_TRUE(eventually(first, packages, "3"));
  // Reaching three does not rule out a fourth. Three more seconds give each instance about three
  // further rounds in which a second capture or package could appear.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(captures(first, id, "aenderung"), "1");
  EXPECT_EQ(captures(first, id, "zuordnung"), "1");
  EXPECT_EQ(value(first, packages), "3");
}

}  // namespace
}  // namespace postwach
