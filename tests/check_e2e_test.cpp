#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/service.h"

namespace postwach {
namespace {

using testing::cookieHeader;
using testing::Multipart;
using testing::query;
using testing::queryValue;
using testing::Service;
using testing::sha256Hex;


std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "bilddaten";

class CheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new Service("check_e2e", POSTWACH_SOURCE_DIR "/rules");
    cookie_ = cookieHeader(service_->registerUser("pruefer@example.de"));
  }
  static void TearDownTestSuite() { delete service_; }
  static Service& svc() { return *service_; }

  static Multipart post(const std::string& consideration, const std::string& caption,
                        const std::string& platform = "instagram") {
    Multipart m;
    m.field("platform", platform).field("post_type", "feed").field("consideration", consideration);
    m.field("caption", caption);
    return m;
  }
  static testing::HttpReply send(const Multipart& m) {
    return svc().postMultipart("/pruefen", m.body(), m.boundary, cookie_);
  }
  static std::string latest(const std::string& column) {
    return queryValue(svc().conninfo(),
                      "SELECT " + column + " FROM submission ORDER BY created_at DESC LIMIT 1")
        .value_or("");
  }
  static std::string countFor(const std::string& table, const std::string& submission) {
    return *queryValue(svc().conninfo(),
                       "SELECT count(*) FROM " + table + " WHERE submission_id = '" + submission + "'");
  }
  static std::string total(const std::string& table) {
    return *queryValue(svc().conninfo(), "SELECT count(*) FROM " + table);
  }

  static inline Service* service_ = nullptr;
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
    EXPECT_TRUE(contains(page.body, text)) << text;
  }
}

TEST_F(CheckTest, CheckWithoutImage) {
  auto reply = send(post("bezahlt", "Mein neuer Rucksack, Link in Bio <script>alert(1)</script>"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::string id = latest("id");
  EXPECT_EQ(latest("status"), "checked");
  EXPECT_EQ(latest("caption"), "Mein neuer Rucksack, Link in Bio <script>alert(1)</script>");
  EXPECT_EQ(countFor("asset", id), "0");
  EXPECT_EQ(countFor("extraction", id), "1");
  EXPECT_EQ(countFor("finding", id), "2");  // payment without marker, platform reminder
  EXPECT_EQ(queryValue(svc().conninfo(), "SELECT model_version || '/' || prompt_version FROM "
                                         "extraction WHERE submission_id = '" + id + "'"),
            "regelbasiert-v1/v1");
  EXPECT_FALSE(contains(reply.body, "<script>"));
  EXPECT_TRUE(contains(reply.body, "<li class=\"finding finding-hoch\">"));
  // The shipped rule is at version 2 since its sources were corrected.
  EXPECT_TRUE(contains(reply.body, "<strong>bezahlt-ohne-kennzeichnung v2</strong> (hoch) — "));
  EXPECT_TRUE(contains(reply.body, "<p>Fundstellen: § 5a Abs. 4 Satz 1 UWG"));
  EXPECT_TRUE(contains(reply.body, "<input type=\"hidden\" name=\"submission_id\" value=\"" + id + "\">"));
  EXPECT_TRUE(contains(reply.body, "Als veröffentlicht markieren &amp; archivieren"));
  EXPECT_TRUE(contains(reply.body, "<p class=\"disclaimer\">Diese Prüfung ist keine Rechtsberatung"));
}

TEST_F(CheckTest, CheckWithImageStoresFileAndHash) {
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
  EXPECT_EQ(*rows[0][3], sha256Hex(kPng));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(svc().assetDir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750u);

  ASSERT_EQ(send(post("keine", "Nur ein Foto").file("standbild", "foto", "image/jpeg", kPng)).status, 200);
  EXPECT_TRUE(std::filesystem::exists(svc().assetDir() / (latest("id") + ".bin")));
}

TEST_F(CheckTest, ImageEdges) {
  struct Case {
    std::string name;
    Multipart form;
    int status;
    std::string body;  // exact for errors
    std::string assets;
  };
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
    std::string submissions = total("submission"), assets = total("asset");
    auto reply = send(c.form);
    EXPECT_EQ(reply.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(std::stoi(total("asset")) - std::stoi(assets), std::stoi(c.assets));
    if (c.status != 200) {
      EXPECT_EQ(total("submission"), submissions);
    }
  }
}

TEST_F(CheckTest, FieldAndValueEdges) {
  std::string submissions = total("submission");
  auto missing = svc().postMultipart("/pruefen", post("", "Caption").body(), Multipart().boundary, cookie_);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Plattform, Beitragstyp, Gegenleistung und Caption sind Pflichtfelder\n");
  auto unknown = send(post("gratis", "Caption"));
  EXPECT_EQ(unknown.status, 502);
  EXPECT_EQ(unknown.body,
            "Extraktion fehlgeschlagen: extract: ungültiger gegenleistung-Wert \"gratis\" — muss vom "
            "Einreichenden angegeben werden\n");
  EXPECT_EQ(total("submission"), submissions);

  auto wrongPlatform = send(post("bezahlt", "Caption", "facebook"));
  EXPECT_EQ(wrongPlatform.status, 500);
  EXPECT_EQ(wrongPlatform.body.rfind("Beitrag konnte nicht gespeichert werden: store: create submission: ", 0), 0u)
      << wrongPlatform.body;

  auto spaces = send(post("keine", "   "));
  EXPECT_EQ(spaces.status, 200);
  EXPECT_EQ(latest("caption"), "   ");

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
  EXPECT_EQ(latest("platform"), "tiktok");
}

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
  EXPECT_FALSE(contains(reply.body, "keine-findings"));
}

TEST(CheckWithoutFindings, RuleSetWithoutMatches) {
  std::filesystem::path rules = std::filesystem::temp_directory_path() /
                                ("postwach-leer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(rules);
  std::ofstream(rules / "at.yaml") << "id: oesterreich\nversion: 1\nland: AT\nschwere: hoch\n";
  {
    Service service("check_nofindings", rules.string());
    std::string cookie = cookieHeader(service.registerUser("leer@example.de"));
    Multipart m;
    m.field("platform", "instagram").field("post_type", "reel").field("consideration", "bezahlt");
    m.field("caption", "Ohne alles");
    auto reply = service.postMultipart("/pruefen", m.body(), m.boundary, cookie);
    ASSERT_EQ(reply.status, 200);
    EXPECT_TRUE(contains(reply.body, "<p class=\"keine-findings\">Keine Kennzeichnungsrisiken nach aktuellem Regelwerk gefunden.</p>"));
    EXPECT_TRUE(contains(reply.body, "hx-post=\"/veroeffentlichen\""));
    EXPECT_EQ(queryValue(service.conninfo(), "SELECT status FROM submission"), "checked");
  }
  std::filesystem::remove_all(rules);
}

}  // namespace
}  // namespace postwach
