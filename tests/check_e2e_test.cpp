/*
 * Posts captions and pictures to a running service over HTTP and compares the reply with the rows
 * in the database and the files in the asset directory. Most tests share one service and one
 * logged-in user, set up once by the fixture, so rows pile up from test to test; they read the
 * newest submission or compare totals taken before and after. Tests that need other rules or
 * settings start a service of their own, where counts over whole tables are enough. Rule files for
 * such a service are written before it starts and removed after it has ended.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/service.h"
#include "support/story_pictures.h"
#include "support/text.h"

namespace postwach {
namespace {

using testing::checkForm;
using testing::contains;
using testing::cookieHeader;
using testing::countRows;
using testing::Multipart;
using testing::query;
using testing::queryValue;
using testing::readFile;
using testing::Service;
using testing::sha256Hex;

// Only the eight signature bytes are real PNG; the nine letters behind them are no image data.
// Checks with this picture therefore also show that one which cannot be decoded is still accepted
// and stored byte for byte.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "bilddaten";

// The helpers all work on the suite's shared service. latest() finds a test's own row only while
// nothing else posts in between, so the tests must run one after another, and each must read its
// rows before it sends the next post.
class CheckTest : public testing::ServiceSuite {
 protected:
  // Runs once before the first test of the suite. The service has to be up before the user is
  // registered, because the registration goes through svc().
  static void SetUpTestSuite() {
    startService("check_e2e");
    cookie_ = cookieHeader(svc().registerUser("pruefer@example.de"));
  }

  // Fixes the post type at "feed". Tests that need a story or a reel call checkForm directly,
  // where the type comes before the platform.
  static Multipart post(const std::string& consideration, const std::string& caption,
                        const std::string& platform = "instagram") {
    return checkForm(consideration, caption, "feed", platform);
  }
  static testing::HttpReply send(const Multipart& m) { return svc().postCheck(m, cookie_); }
  // Reads one column of the newest submission by creation time. No row and a NULL both come back
  // as an empty string, so a comparison fails instead of the access. The column name is pasted
  // into the SQL and must be a plain name from the test.
  static std::string latest(const std::string& column) {
    return queryValue(svc().conninfo(),
                      "SELECT " + column + " FROM submission ORDER BY created_at DESC LIMIT 1")
        .value_or("");
  }
  // Counts come back as text, which is why the expectations compare with "0" or "2" and arithmetic
  // needs std::stoi first.
  static std::string countFor(const std::string& table, const std::string& submission) {
    return countRows(svc().conninfo(), table, "submission_id = '" + submission + "'");
  }
  static std::string total(const std::string& table) { return countRows(svc().conninfo(), table); }

  // Static because SetUpTestSuite fills it once for the whole suite, before any test object
  // exists.
  static inline std::string cookie_;
};

TEST_F(CheckTest, StartPage) {
  auto page = svc().get("/", cookie_);
  EXPECT_EQ(page.status, 200);
  for (const char* text : {"<title>Pre-Publish-Prüfung — Postwach</title>", "<nav>",
                           "hx-post=\"/pruefen\"", "hx-encoding=\"multipart/form-data\"",
                           "<option value=\"\">— bitte wählen —</option>",
                           "<option value=\"sachbezug\">Sachbezug (Produkt, Einladung, ...)</option>",
                           "accept=\"image/*\"", "<div id=\"ergebnis\"></div>"}) {
    // The fragment is streamed into the message, so a failure names the one that is missing from
    // the page.
    EXPECT_TRUE(contains(page.body, text)) << text;
  }
}

TEST_F(CheckTest, CheckWithoutImage) {
  // The script tag in the caption serves two checks below: the database must hold it unchanged,
  // and the reply must not contain it as markup.
  auto reply = send(post("bezahlt", "Mein neuer Rucksack, Link in Bio <script>alert(1)</script>"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::string id = latest("id");
  EXPECT_EQ(latest("status"), "checked");
  EXPECT_EQ(latest("caption"), "Mein neuer Rucksack, Link in Bio <script>alert(1)</script>");
  EXPECT_EQ(countFor("asset", id), "0");
  EXPECT_EQ(countFor("extraction", id), "1");
  EXPECT_EQ(countFor("finding", id), "2");  // payment without marker, platform reminder
  // Both versions are joined in SQL into one value, "regelbasiert-v1" and "v1" giving
  // "regelbasiert-v1/v1", so one comparison covers the two columns.
  EXPECT_EQ(queryValue(svc().conninfo(), "SELECT model_version || '/' || prompt_version FROM "
                                         "extraction WHERE submission_id = '" + id + "'"),
            "regelbasiert-v1/v1");
  // The caption was stored raw, so the protection has to happen when the HTML is written. Escaping
  // on the way into the database would break the caption comparison above.
  EXPECT_FALSE(contains(reply.body, "<script>"));
  EXPECT_TRUE(contains(reply.body, "<li class=\"finding finding-hoch\">"));
  // The shipped rule is at version 3 since a label in the picture counts.
  EXPECT_TRUE(contains(reply.body, "<strong>bezahlt-ohne-kennzeichnung v3</strong> (hoch) — "));
  EXPECT_TRUE(contains(reply.body, "<p>Fundstellen: § 5a Abs. 4 Satz 1 UWG"));
  // The id in the hidden field ties the form for publishing to the submission just checked.
  // Without it the next request could not say which post is meant.
  EXPECT_TRUE(contains(reply.body, "<input type=\"hidden\" name=\"submission_id\" value=\"" + id + "\">"));
  EXPECT_TRUE(contains(reply.body, "Als veröffentlicht markieren &amp; archivieren"));
  EXPECT_TRUE(contains(reply.body, "<p class=\"disclaimer\">Diese Prüfung ist keine Rechtsberatung"));
}

TEST_F(CheckTest, CheckWithImageStoresFileAndHash) {
  // The file name and the content type disagree on purpose of the case: the stored file must take
  // its extension from the name, with its capitals kept, and not from "image/png".
  auto reply = send(post("sachbezug", "Danke für das Paket! #werbung").file("standbild", "foto.JPEG", "image/png", kPng));
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::string id = latest("id");
  auto rows = query(svc().conninfo(), "SELECT kind, purpose, path, sha256 FROM asset WHERE "
                                      "submission_id = '" + id + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], "image");
  EXPECT_EQ(*rows[0][1], "initial");
  std::filesystem::path file = svc().assetDir() / (id + ".JPEG");
  EXPECT_EQ(*rows[0][2], file.string());
  EXPECT_EQ(readFile(file), kPng);
  // The hash in the row is that of the bytes sent, and the file was just found equal to them, so
  // row and file agree.
  EXPECT_EQ(*rows[0][3], sha256Hex(kPng));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: 0640 lets the owner
  // write, the group read and others do nothing. The directory's 0750 below shuts others out in
  // the same way.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(svc().assetDir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750u);

  // A name without any extension falls back to ".bin", although the content type would suggest
  // one.
  ASSERT_EQ(send(post("keine", "Nur ein Foto").file("standbild", "foto", "image/jpeg", kPng)).status, 200);
  EXPECT_TRUE(std::filesystem::exists(svc().assetDir() / (latest("id") + ".bin")));
}

TEST_F(CheckTest, ImageEdges) {
  // One upload and what it must lead to. An empty body means that the reply text is not compared,
  // and assets is the number of asset rows the upload adds, not the total.
  struct Case {
    std::string name;
    Multipart form;
    int status;
    std::string body;  // exact for errors
    std::string assets;
  };
  // 8 << 20 is 8,388,608 bytes. The limit itself is still accepted and 8,388,609 bytes are refused
  // with the picture's own message. A picture of (9 << 20) + 1 = 9,437,185 bytes makes the whole
  // form too large, so the reply speaks of the form instead.
  const std::size_t eightMiB = 8 << 20;
  const Case cases[] = {
      {"octet-stream refused", post("bezahlt", "x").file("standbild", "a.png", "application/octet-stream", kPng),
       400, "nur Bilddateien sind als Standbild erlaubt\n", "0"},
      {"no content type refused", post("bezahlt", "x").file("standbild", "a.png", "", kPng), 400,
       "nur Bilddateien sind als Standbild erlaubt\n", "0"},
      {"exactly 8 MiB accepted", post("bezahlt", "x").file("standbild", "a.png", "image/png", std::string(eightMiB, 'x')),
       200, "", "1"},
      {"one byte more refused", post("bezahlt", "x").file("standbild", "a.png", "image/png", std::string(eightMiB + 1, 'x')),
       400, "Standbild ist zu groß (max. 8 MB)\n", "0"},
      {"body over 9 MiB", post("bezahlt", "x").file("standbild", "a.png", "image/png", std::string((9 << 20) + 1, 'x')),
       400, "ungültiges Formular (evtl. zu groß)\n", "0"},
      {"empty file field is no image", post("bezahlt", "x").file("standbild", "", "application/octet-stream", ""),
       200, "", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The totals are taken anew for each case, since accepted cases before it have already added
    // rows to the shared database.
    std::string submissions = total("submission"), assets = total("asset");
    auto reply = send(c.form);
    EXPECT_EQ(reply.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(std::stoi(total("asset")) - std::stoi(assets), std::stoi(c.assets));
    // A refusal must leave no submission either. For accepted cases the growth in submissions is
    // not compared.
    if (c.status != 200) {
      EXPECT_EQ(total("submission"), submissions);
    }
  }
}

TEST_F(CheckTest, FieldAndValueEdges) {
  std::string submissions = total("submission");
  // The body is built by one Multipart and the boundary taken from another, so this works only
  // while every Multipart starts with the same boundary. Otherwise the form could not be parsed
  // and the reply would carry the message for an invalid form.
  auto missing = svc().postMultipart("/pruefen", post("", "Caption").body(), Multipart().boundary, cookie_);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Plattform, Beitragstyp, Gegenleistung und Caption sind Pflichtfelder\n");
  auto unknown = send(post("gratis", "Caption"));
  // A value outside the known ones gets past the check for required fields and fails in the
  // extraction, hence 502 and not 400.
  EXPECT_EQ(unknown.status, 502);
  EXPECT_EQ(unknown.body,
            "Extraktion fehlgeschlagen: extract: ungültiger gegenleistung-Wert \"gratis\" — muss vom "
            "Einreichenden angegeben werden\n");
  // Neither the empty nor the unknown consideration may have left a row, so the total still equals
  // the one taken at the start.
  EXPECT_EQ(total("submission"), submissions);

  auto wrongPlatform = send(post("bezahlt", "Caption", "facebook"));
  // The store refuses the platform: bad input, told in the action's words only.
  EXPECT_EQ(wrongPlatform.status, 400);
  EXPECT_EQ(wrongPlatform.body, "Beitrag konnte nicht gespeichert werden: ungültige Eingabe\n");

  auto spaces = send(post("keine", "   "));
  EXPECT_EQ(spaces.status, 200);
  // Three blanks count as a filled field and are stored as sent. Trimming the caption would make
  // it empty and turn this into a missing field.
  EXPECT_EQ(latest("caption"), "   ");

  // The body never contains the announced boundary "grenze", so no part can be found in it.
  auto garbage = svc().postMultipart("/pruefen", "kein multipart", "grenze", cookie_);
  EXPECT_EQ(garbage.status, 400);
  EXPECT_EQ(garbage.body, "ungültiges Formular (evtl. zu groß)\n");

  // A URL-encoded form is accepted and carries no image.
  auto plain = svc().postForm("/pruefen",
                              testing::urlEncode({{"platform", "tiktok"},
                                                  {"post_type", "video"},
                                                  {"consideration", "bezahlt"},
                                                  {"caption", "Anzeige | Mein Setup"}}),
                              cookie_);
  EXPECT_EQ(plain.status, 200) << plain.body;
  // The newest row must be the one from the URL-encoded form: "tiktok" appears in no earlier post
  // of this test.
  EXPECT_EQ(latest("platform"), "tiktok");
}

// A NUL byte cannot be stored in text: such a post is refused before it is
// checked, so that the findings never speak of a caption other than the
// stored one.
TEST_F(CheckTest, TextThatCannotBeStoredIsNotChecked) {
  std::string before = total("submission");
  // The length has to be given. Built from the literal alone, the string would end at the NUL and
  // be empty, and the caption would hold nothing to refuse.
  const std::string nul("\0", 1);
  auto multipart = send(post("bezahlt", "Neues Produkt" + nul + " Werbung"));
  EXPECT_EQ(multipart.status, 400);
  EXPECT_EQ(multipart.body, "ungültiges Formular (evtl. zu groß)\n");
  // Here the NUL arrives as %00 and appears only once the form is decoded, so the test has to be
  // made on the decoded value.
  auto encoded = svc().postForm("/pruefen",
                                "platform=instagram&post_type=feed&consideration=bezahlt&"
                                "caption=Neues%20Produkt%00%20Werbung",
                                cookie_);
  EXPECT_EQ(encoded.status, 400);
  // Malformed UTF-8 would be refused by the database after the check.
  auto malformed = send(post("bezahlt", "Neues Produkt \xff\xc3 Werbung"));
  // The byte 0xFF never occurs in UTF-8, and 0xC3 opens a two-byte sequence that the blank behind
  // it does not continue.
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body, "ungültiges Formular (evtl. zu groß)\n");
  EXPECT_EQ(total("submission"), before);
}

// A declared length over the upload limit: the guard answers first, and a
// logged-in client gets the form's message, without the body being read.
TEST_F(CheckTest, DeclaredBodyOverTheLimit) {
  for (const std::string& cookie : {std::string(), cookie_}) {
    // A raw connection is needed because the header announces 9,437,185 bytes of which none is
    // sent. A service that waited for the body would give no answer within the five seconds
    // allowed below.
    testing::HttpConnection conn(svc().port());
    conn.send("POST /pruefen HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=g\r\n" +
              (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
              "Content-Length: " + std::to_string((9 << 20) + 1) + "\r\n\r\n");
    auto reply = conn.read(false, std::chrono::seconds(5));
    if (cookie.empty()) {
      // Without a cookie the size is not mentioned: the login is checked before the declared
      // length.
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(reply.body, "nicht angemeldet\n");
    } else {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, "ungültiges Formular (evtl. zu groß)\n");
    }
  }
}

// File names whose extension is not a short run of ASCII letters and
// digits are stored as ".bin" instead of failing after the post was stored.
TEST_F(CheckTest, OddFileNamesAreStoredAsBin) {
  // Each name breaks the rule in its own way: a byte that is not ASCII, 300 letters, a slash that
  // would lead into another directory, and nothing behind the dot.
  for (const std::string& name : {std::string("a.\xff"), "x." + std::string(300, 'e'), std::string("a.p/ng"),
                                  std::string("bild.")}) {
    SCOPED_TRACE(name);
    auto reply = send(post("bezahlt", "Werbung | Foto").file("standbild", name, "image/png", kPng));
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::filesystem::path file = svc().assetDir() / (latest("id") + ".bin");
    EXPECT_EQ(readFile(file), kPng);
    // The path in the row has to carry the replaced extension too, or the picture could not be
    // found again through its row.
    EXPECT_EQ(queryValue(svc().conninfo(), "SELECT path FROM asset WHERE submission_id = '" +
                                               latest("id") + "'"),
              file.string());
  }
}

// Counts the entries directly in the directory. A missing directory counts as empty, because a
// failed check may end before anything creates it; the error_code overload keeps that query from
// throwing.
std::size_t filesIn(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return 0;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                std::filesystem::directory_iterator()));
}

// A check is stored completely or not at all: a failure after the first
// rows (a finding the database refuses, an image that cannot be written)
// leaves no submission, extraction, asset row or file behind.
TEST(CheckAtomicity, AFailedCheckLeavesNothing) {
  std::filesystem::path rules = testing::makeTempDir("postwach-nul");
  // The stream is a temporary that is closed at the end of the statement, so the file is complete
  // before the service reads its rules.
  std::ofstream(rules / "a.yaml") << "id: erste\nversion: 1\nland: DE\nschwere: hoch\nkorrektur: gut\n";
  // YAML's "\0" escape: a text the database cannot store.
  std::ofstream(rules / "b.yaml") << "id: zweite\nversion: 1\nland: DE\nschwere: mittel\n"
                                     "korrektur: \"a\\0b\"\n";
  {
    // The block ends the service before its rule directory is removed below.
    Service service("check_atomic", rules.string());
    std::string cookie = cookieHeader(service.registerUser("atom@example.de"));
    auto reply = service.postCheck(
        checkForm("bezahlt", "Mit Bild").file("standbild", "a.png", "image/png", kPng), cookie);
    EXPECT_EQ(reply.status, 500);
    // rfind with position 0 matches only at the start, so this tests the beginning. What follows
    // the colon is left open.
    EXPECT_EQ(reply.body.rfind("Beitrag konnte nicht gespeichert werden: ", 0), 0u) << reply.body;
    for (const char* table : {"submission", "extraction", "finding", "asset"}) {
      EXPECT_EQ(queryValue(service.conninfo(), std::string("SELECT count(*) FROM ") + table), "0") << table;
    }
    // The rows alone would not show a leftover picture: rolling back the database does not remove
    // a file.
    EXPECT_EQ(filesIn(service.assetDir()), 0u);
  }
  std::filesystem::remove_all(rules);

  // The asset directory is a file: the image cannot be written.
  Service service("check_noassets", POSTWACH_SOURCE_DIR "/rules",
                  {{"ASSET_DIR", "/dev/null/assets"}});
  std::string cookie = cookieHeader(service.registerUser("ohne@example.de"));
  auto reply = service.postCheck(
      checkForm("bezahlt", "Mit Bild").file("standbild", "a.png", "image/png", kPng), cookie);
  EXPECT_EQ(reply.status, 500);
  // Nothing can be created below /dev/null, so this failure comes from the file system and carries
  // another message than the refused finding above.
  EXPECT_EQ(reply.body.rfind("Asset-Verzeichnis konnte nicht angelegt werden: ", 0), 0u) << reply.body;
  for (const char* table : {"submission", "extraction", "finding", "asset"}) {
    EXPECT_EQ(queryValue(service.conninfo(), std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
}

TEST_F(CheckTest, ResultIsHtmlInUtf8) {
  auto reply = send(post("bezahlt", "Werbung | Neues Produkt"));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
}

// "unklar" is an accepted value, unlike "gratis": the post, its extraction and its picture are
// kept, but no rule is applied and the submission stays a draft.
TEST_F(CheckTest, UnclearConsiderationStoresNoFindings) {
  auto reply = send(post("unklar", "Danke an @marke").file("standbild", "a.png", "image/png", kPng));
  ASSERT_EQ(reply.status, 200);
  std::string id = latest("id");
  EXPECT_EQ(latest("status"), "draft");
  EXPECT_EQ(countFor("finding", id), "0");
  EXPECT_EQ(countFor("extraction", id), "1");
  EXPECT_EQ(countFor("asset", id), "1");
  EXPECT_TRUE(contains(reply.body, "<p class=\"rueckfrage\">Die Gegenleistung konnte nicht sicher bestimmt werden."));
  EXPECT_FALSE(contains(reply.body, "/veroeffentlichen"));
  // Zero findings here mean that nothing was judged. The sentence saying no risks were found must
  // therefore not appear, nor the form for publishing.
  EXPECT_FALSE(contains(reply.body, "keine-findings"));
}

// A Story labelled only in its picture, and one labelled nowhere, through
// the service with the real recogniser.
TEST_F(CheckTest, StoryPictureIsRead) {
  const std::string labelled = testing::drawStoryPng(
      {testing::Backdrop::Photo, {{"WERBUNG", 130, 240, 140}, {"Sommer im Garten", 64, 200, 1500}}});
  auto reply = send(checkForm("bezahlt", "Neue Story", "story")
                        .file("standbild", "story.png", "image/png", labelled));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string id = latest("id");
  EXPECT_TRUE(contains(reply.body, "<figure class=\"bild-kennzeichnung\">"));
  EXPECT_TRUE(contains(reply.body, "<img src=\"/beitraege/" + id + "/kennzeichnung-im-bild\""));
  EXPECT_TRUE(contains(reply.body, "Im Standbild erkannt: „WERBUNG“ (Erkennungssicherheit "));
  // The caption "Neue Story" has no label, so the serious finding can be absent only because the
  // word in the picture counted. The platform's reminder below stays all the same.
  EXPECT_FALSE(contains(reply.body, "finding-hoch"));
  EXPECT_TRUE(contains(reply.body, "<strong>plattform-kennzeichnung v2</strong>"));
  // The operator ->> returns text, hence the comparison with "true" as a string.
  EXPECT_EQ(queryValue(svc().conninfo(),
                       "SELECT payload::jsonb->>'kennzeichnung_im_bild' FROM extraction "
                       "WHERE submission_id = '" + id + "'"),
            "true");

  auto crop = svc().get("/beitraege/" + id + "/kennzeichnung-im-bild", cookie_);
  ASSERT_EQ(crop.status, 200) << crop.body;
  EXPECT_EQ(crop.header("content-type"), "image/png");
  EXPECT_TRUE(crop.body.starts_with("\x89PNG\r\n\x1a\n"));
  // The crop must be a small part of the picture. Serving the whole image would pass the signature
  // test above but not this bound of a quarter of its bytes.
  EXPECT_LT(crop.body.size(), labelled.size() / 4);
  // A region in the stored facts (here of a later extraction) is cut to
  // the picture; one outside it has no crop.
  for (const auto& [region, status] : std::vector<std::pair<std::string, int>>{
           {"0,0,2147483647,2147483647", 200}, {"5000,5000,10,10", 404}}) {
    SCOPED_TRACE(region);
    // Copies the newest extraction with only the region replaced. The route has to read the newest
    // one for the change to show, and the second round copies the row of the first. 2147483647 is
    // the largest 32-bit signed number, so a careless sum with a width could overflow.
    sql("INSERT INTO extraction (submission_id, payload, model_version, prompt_version) "
        "SELECT submission_id, jsonb_set(payload, '{kennzeichnung_bild_ausschnitt}', to_jsonb('" +
        region + "'::text)), model_version, prompt_version FROM extraction WHERE submission_id = '" +
        id + "' ORDER BY created_at DESC LIMIT 1");
    EXPECT_EQ(svc().get("/beitraege/" + id + "/kennzeichnung-im-bild", cookie_).status, status);
  }
  auto page = svc().get("/beitraege/" + id, cookie_);
  EXPECT_TRUE(contains(page.body, "Im Standbild erkannt: „WERBUNG“"));
  const std::string other = cookieHeader(svc().registerUser("fremd-bild@example.de"));
  // Another user's request gets 404, the same answer as for a post without a crop, so the reply
  // does not tell that the submission exists.
  EXPECT_EQ(svc().get("/beitraege/" + id + "/kennzeichnung-im-bild", other).status, 404);

  // The same backdrop without any text: the difference in the result can only come from the label.
  const std::string unlabelled = testing::drawStoryPng({testing::Backdrop::Photo, {}});
  auto plain = send(checkForm("bezahlt", "Neue Story", "story")
                        .file("standbild", "story.png", "image/png", unlabelled));
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_TRUE(contains(plain.body, "Im Standbild wurde keine Werbekennzeichnung erkannt."));
  EXPECT_TRUE(contains(plain.body, "<strong>bezahlt-ohne-kennzeichnung v3</strong> (hoch)"));
  EXPECT_EQ(svc().get("/beitraege/" + latest("id") + "/kennzeichnung-im-bild", cookie_).status, 404);
}

// When the picture cannot be read in time, the check rests on the caption
// and says so.
TEST(CheckImageText, TimeLimitLeavesTheCaptionAlone) {
  // The limit is a setting of the service, so this case needs its own. One millisecond is meant to
  // run out before the picture is read.
  Service service("check_ocr_timeout", POSTWACH_SOURCE_DIR "/rules", {{"IMAGE_TEXT_TIMEOUT", "1ms"}});
  const std::string cookie = cookieHeader(service.registerUser("zeitlimit@example.de"));
  const std::string labelled = testing::drawStoryPng(
      {testing::Backdrop::Photo, {{"WERBUNG", 130, 240, 140}}});
  auto reply = service.postCheck(checkForm("bezahlt", "Neue Story", "story")
                                     .file("standbild", "story.png", "image/png", labelled),
                                 cookie);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(contains(reply.body, "<p class=\"hinweis bild-nicht-gelesen\">Der Text im Standbild "
                                   "konnte nicht gelesen werden (Texterkennung nach 1 ms "
                                   "abgebrochen); die Prüfung beruht nur auf der Caption.</p>"));
  // The picture does carry the label, yet the finding stands, because a picture that was not read
  // must not count as labelled.
  EXPECT_TRUE(contains(reply.body, "<strong>bezahlt-ohne-kennzeichnung v3</strong> (hoch)"));
  // No condition is needed: this service has its own database, and only one check has been posted
  // so far.
  EXPECT_EQ(queryValue(service.conninfo(), "SELECT payload::jsonb->>'bild_gelesen' FROM extraction"),
            "false");
  // Without an image nothing is read and nothing is said about a picture.
  auto plain = service.postCheck(checkForm("bezahlt", "Werbung | Neue Story"), cookie);
  ASSERT_EQ(plain.status, 200);
  EXPECT_FALSE(contains(plain.body, "Standbild"));
}

TEST(CheckWithoutFindings, RuleSetWithoutMatches) {
  std::filesystem::path rules = testing::makeTempDir("postwach-leer");
  // The only rule is for AT, so it loads but matches nothing in this check.
  std::ofstream(rules / "at.yaml") << "id: oesterreich\nversion: 1\nland: AT\nschwere: hoch\n";
  {
    Service service("check_nofindings", rules.string());
    std::string cookie = cookieHeader(service.registerUser("leer@example.de"));
    auto reply = service.postCheck(checkForm("bezahlt", "Ohne alles", "reel"), cookie);
    ASSERT_EQ(reply.status, 200);
    EXPECT_TRUE(contains(reply.body, "<p class=\"keine-findings\">Keine Kennzeichnungsrisiken nach aktuellem Regelwerk gefunden.</p>"));
    EXPECT_TRUE(contains(reply.body, "hx-post=\"/veroeffentlichen\""));
    // Unlike an unclear consideration, a check without findings is finished: the status is
    // "checked" and the form for publishing is offered.
    EXPECT_EQ(queryValue(service.conninfo(), "SELECT status FROM submission"), "checked");
  }
  std::filesystem::remove_all(rules);
}

}  // namespace
}  // namespace postwach
