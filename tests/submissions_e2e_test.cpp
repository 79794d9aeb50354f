// The submission pages, the insights upload, the responsibility matrix and
// the tenant check of every per-submission route, through the real service.
#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "support/devtsa.h"
#include "support/images.h"
#include "support/process.h"
#include "support/service.h"
#include "support/text.h"

namespace postwach {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::checkForm;
using testing::sha256Hex;
using testing::contains;
using testing::cookieHeader;
using testing::HttpReply;
using testing::Multipart;
using testing::query;
using testing::queryValue;
using testing::Service;
using testing::upper;
using testing::urlEncode;

// The explicit length takes the eight signature bytes as they are, and plain text follows them. No
// decoder could read this as a picture, so the uploads that succeed with it show that the insights
// route stores the bytes without needing a decodable image. Its SHA-256 is what the tests expect
// in the database, on the page and in the time-stamp.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "insights";

// Shares one service, one database and two accounts among the tests of the suite. Submissions of
// cookie_ pile up from test to test, so a test that counts or orders a whole list registers an
// account of its own, while the others look only at the identifiers they created. The helpers
// create state through the HTTP routes where they can and write SQL where a state or an age cannot
// be reached that way.
class SubmissionsTest : public testing::ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    // The authority has to exist before the service starts, because its address is handed over as
    // the TSA_URL setting.
    tsa_ = new testing::DevTSA(POSTWACH_DEVTSA);
    startService("submissions_e2e", {{"TSA_URL", tsa_->url("/tsr")}});
    // Two separate accounts: cookie_ is the default actor of the helpers, otherCookie_ owns
    // whatever must stay hidden from it.
    cookie_ = cookieHeader(svc().registerUser("eigen@example.de"));
    otherCookie_ = cookieHeader(svc().registerUser("andere@example.de"));
  }
  static void TearDownTestSuite() {
    // The base class goes first, so the authority outlives the service that was configured with
    // its address.
    ServiceSuite::TearDownTestSuite();
    delete tsa_;
  }

  // Returns the submission's identifier, which callers put into paths and SQL. With "unklar" as
  // consideration the result is an unassessed draft; with "bezahlt" or "keine" it has the status
  // checked.
  static std::string check(const std::string& cookie, const std::string& consideration,
                           const std::string& caption, const std::string& postType = "feed",
                           const std::string& platform = "instagram") {
    return svc().recordCheck(checkForm(consideration, caption, postType, platform), cookie);
  }
  // The default argument is evaluated at each call, so it picks up the cookie set in
  // SetUpTestSuite and not the empty string the member starts with.
  static HttpReply post(const std::string& target, const std::string& body,
                        const std::string& cookie = cookie_) {
    return svc().postForm(target, body, cookie);
  }
  // Both fields are URL-encoded, so names with spaces or angle brackets reach the service
  // unchanged. An empty role or name is still sent as an empty field, which the input rules test
  // relies on.
  static HttpReply addParticipant(const std::string& id, const std::string& role,
                                  const std::string& name) {
    return post("/beitraege/" + id + "/beteiligte", urlEncode({{"role", role}, {"name", name}}));
  }
  // Leaves the reply to the caller, since the status is what differs between the tests. The field
  // name must be insights_standbild; a form without it is refused with 400.
  static HttpReply uploadInsights(const std::string& id, const std::string& cookie = cookie_) {
    Multipart m;
    m.file("insights_standbild", "insights.png", "image/png", kPng);
    return svc().postMultipart("/beitraege/" + id + "/insights", m.body(), m.boundary, cookie);
  }
  // A published submission whose newest package was made `ago` before now.
  static std::string publishedAgo(const std::string& postType, const std::string& ago,
                                  const std::string& platform = "instagram") {
    // The package row is written directly because the archive route gives no way to choose its
    // age. Path, hash and token are placeholders that the detail page does not need to be real. A
    // negative interval moves the package into the future: '-2 hours' gives now() plus two hours.
    std::string id = check(cookie_, "bezahlt", "Story", postType, platform);
    sql("INSERT INTO evidence_package (submission_id, dossier_path, sha256, timestamp_token, "
        "created_at) VALUES ('" +
        id + "', '/nirgends.pdf', 'x', '\\x00', now() - interval '" + ago + "')");
    // The status is set separately, as inserting a package alone does not publish the submission.
    sql("UPDATE submission SET status = 'published' WHERE id = '" + id + "'");
    return id;
  }

  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite. Tests also use it
  // for the CA file, the certificate and the address that answers with an error.
  static inline testing::DevTSA* tsa_ = nullptr;
  static inline std::string cookie_, otherCookie_;
};

TEST_F(SubmissionsTest, EmptyListAndLoginGuards) {
  // A fresh account is needed here, since the shared one may already have submissions from other
  // tests.
  std::string cookie = cookieHeader(svc().registerUser("leer@example.de"));
  auto page = svc().get("/beitraege", cookie);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  for (const char* text : {"<title>Beiträge — Postwach</title>", "<nav>", "<h1>Beiträge</h1>",
                           "<p class=\"hinweis\">Noch keine Beiträge geprüft.</p>",
                           "<a href=\"/\">Neuen Beitrag prüfen</a>"}) {
    EXPECT_TRUE(contains(page.body, text)) << text;
  }
  // The empty page leaves out the list element altogether and does not render it without entries.
  EXPECT_FALSE(contains(page.body, "beitraege-liste"));
  // The second address is well formed but names no submission of this test. The redirect is
  // expected all the same, so the login check comes before any lookup.
  for (const char* target : {"/beitraege", "/beitraege/00000000-0000-0000-0000-000000000000"}) {
    auto anonymous = svc().get(target);
    EXPECT_EQ(anonymous.status, 303);
    EXPECT_EQ(anonymous.header("location"), "/login");
  }
}

TEST_F(SubmissionsTest, ListShowsOwnSubmissionsNewestFirst) {
  std::string cookie = cookieHeader(svc().registerUser("liste@example.de"));
  // Created in the order clear, risky, paid, so a list with the newest first must show them the
  // other way round.
  std::string clear = check(cookie, "keine", "Nur ein Urlaubsfoto");
  std::string risky =
      check(cookie, "keine", "Werbung: neuer Rucksack");  // marker without consideration
  std::string paid = check(cookie, "bezahlt", "Bezahlt ohne Hinweis", "reel", "tiktok");
  // Belongs to the other account and is the newest of all, so it would stand at the top if the
  // list were not limited to its owner.
  check(otherCookie_, "bezahlt", "Fremder Beitrag");
  auto page = svc().get("/beitraege", cookie);
  ASSERT_EQ(page.status, 200);
  std::size_t first = page.body.find(paid), second = page.body.find(risky),
              third = page.body.find(clear);
  // Checking the last position is enough: npos is the largest size_t, so a missing first or second
  // entry makes one of the two comparisons below fail.
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // Pins the whole entry in one expression, so the parts must also follow each other in this
  // order. The time is matched by shape only, and CES?T accepts winter and summer time, which
  // keeps the test independent of the day it runs.
  EXPECT_TRUE(std::regex_search(
      page.body,
      std::regex("<li><a href=\"/beitraege/" + paid +
                 "\"><span><strong>tiktok</strong> · reel · "
                 "\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d CES?T</span> <span class=\"status "
                 "status-checked\">Geprüft</span> <span class=\"finding-hoch\">2 Finding\\(s\\), "
                 "höchste: hoch</span><span class=\"caption-auszug\">Bezahlt ohne Hinweis</span>"
                 "</a></li>")))
      << page.body;
  EXPECT_TRUE(contains(page.body, "<span class=\"finding-niedrig\">"));
  EXPECT_FALSE(contains(page.body, "Fremder"));
  // Counts the entries by searching again from one character after the last hit. Three means that
  // the foreign submission is not listed even under another caption.
  std::size_t entries = 0;
  for (std::size_t at = page.body.find("<li><a href"); at != std::string::npos;
       at = page.body.find("<li><a href", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 3u);

  EXPECT_TRUE(contains(page.body, "<p class=\"anzahl\" role=\"status\">3 Beiträge</p>"));

  // A check without an assessment says so, never "keine Findings".
  std::string none = check(cookie, "unklar", "Unklar");
  page = svc().get("/beitraege", cookie);
  EXPECT_TRUE(contains(page.body, "/beitraege/" + none));
  EXPECT_TRUE(contains(page.body, "<span class=\"status status-draft\">Nicht bewertet</span> "
                                  "<span class=\"nicht-bewertet\">nicht bewertet – Gegenleistung "
                                  "klären</span>"));
  // Cuts out this one entry, from its link to the next closing tag, because the phrase may rightly
  // appear in another entry of the same page.
  std::size_t entry = page.body.find("/beitraege/" + none);
  EXPECT_FALSE(contains(page.body.substr(entry, page.body.find("</li>", entry) - entry),
                        "keine Findings"));
}

// The list filters by status and platform, searches captions and pages by
// 50 entries, newest first, keeping the filters across pages.
TEST_F(SubmissionsTest, ListFiltersSearchesAndPages) {
  std::string cookie = cookieHeader(svc().registerUser("viele@example.de"));
  // Writes 120 rows in one statement instead of running 120 checks. Row n is n minutes old, so n =
  // 1 is the newest. Even n are TikTok (60 rows), multiples of 3 are published (40), and multiples
  // of 10 carry the discount text (12). For example n = 30 is a published TikTok post with the
  // caption "Beitrag Nummer 30 mit Rabatt 50%", while n = 7 is a checked Instagram post without
  // the suffix.
  sql("INSERT INTO submission (account_id, platform, post_type, caption, status, created_at) "
      "SELECT u.account_id, CASE WHEN n % 2 = 0 THEN 'tiktok' ELSE 'instagram' END, 'feed', "
      "'Beitrag Nummer ' || n || CASE WHEN n % 10 = 0 THEN ' mit Rabatt 50%' ELSE '' END, "
      "CASE WHEN n % 3 = 0 THEN 'published' ELSE 'checked' END, "
      "now() - n * interval '1 minute' FROM app_user u, generate_series(1, 120) n "
      "WHERE u.email = 'viele@example.de'");
  // One request to the list and what its first page must show. The count covers all matches, the
  // entries only those on the page, so 60 matches still give 50 entries and a link to older ones.
  struct Case {
    std::string query;
    std::string count;      // the count line
    std::size_t entries;    // on the first page
    bool more;
  };
  // The counts follow from the row numbers. "Nummer 7" on Instagram matches the odd ones among 7
  // and 70 to 79: 7, 71, 73, 75, 77 and 79. The encoded %25 is a literal percent sign: as a
  // wildcard it would match 120 rows, not 12. "50" also finds 12, as row 50 already has the
  // discount text. "R" matches the small r in "Beitrag", so case is ignored. Unknown filter values
  // and a broken page marker are dropped, hence the plain "120 Beiträge" without "gefunden".
  const Case cases[] = {
      {"", "120 Beiträge", 50, true},
      {"?plattform=tiktok", "60 Beiträge gefunden", 50, true},
      {"?status=archiviert", "40 Beiträge gefunden", 40, false},
      {"?q=rabatt+50%25", "12 Beiträge gefunden", 12, false},
      {"?q=Nummer+7&plattform=instagram", "6 Beiträge gefunden", 6, false},
      {"?q=gibt+es+nicht", "0 Beiträge gefunden", 0, false},
      {"?status=unsinn&plattform=facebook&nach=kaputt", "120 Beiträge", 50, true},
      {"?plattform=youtube", "120 Beiträge", 50, true},
      // Without three letters in a row there is no trigram to look up; the
      // account's rows are searched as they are.
      {"?q=50", "12 Beiträge gefunden", 12, false},
      {"?q=%25", "12 Beiträge gefunden", 12, false},
      {"?q=R", "120 Beiträge gefunden", 50, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = svc().get("/beitraege" + c.query, cookie);
    ASSERT_EQ(page.status, 200);
    // The text before and after the count is part of the match. Without it, "0 Beiträge gefunden"
    // would also be found inside "120 Beiträge gefunden".
    EXPECT_TRUE(contains(page.body, "role=\"status\">" + c.count + "</p>")) << page.body.substr(0, 3000);
    std::size_t entries = 0;
    for (std::size_t at = page.body.find("<li><a href"); at != std::string::npos;
         at = page.body.find("<li><a href", at + 1)) {
      ++entries;
    }
    EXPECT_EQ(entries, c.entries);
    // Compares two booleans, so a link that should be absent fails the case just as a missing one
    // does.
    EXPECT_EQ(contains(page.body, "rel=\"next\">Ältere Beiträge</a>"), c.more);
  }

  // Following "Ältere Beiträge" walks through all 60 TikTok entries once.
  std::set<std::string> seen;
  // Starts at a filtered list, so the walk also shows that the filter survives in the link to the
  // next page.
  std::string address = "/beitraege?plattform=tiktok";
  // The 60 entries need two pages, 50 and then 10. The limit of five ends the loop even if a link
  // led back to an earlier page.
  for (int pages = 0; pages < 5 && !address.empty(); ++pages) {
    auto page = svc().get(address, cookie);
    ASSERT_EQ(page.status, 200);
    std::smatch link;
    const std::regex entry("<li><a href=\"/beitraege/([0-9a-f-]{36})\">");
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), entry);
         it != std::sregex_iterator(); ++it) {
      // insert reports false in its second member when the identifier is already in the set, which
      // would mean that two pages overlap.
      EXPECT_TRUE(seen.insert((*it)[1]).second) << "twice: " << (*it)[1];
    }
    EXPECT_FALSE(contains(page.body, "<strong>instagram</strong>"));
    // Cleared before the search for the next link, so a page without one ends the loop.
    address.clear();
    if (std::regex_search(page.body, link, std::regex("<a href=\"([^\"]+)\" rel=\"next\">"))) {
      address = link[1];
      // The link is taken from HTML, where each ampersand is written as an entity. It has to be
      // turned back into a plain one, or the parameters after the first would arrive under wrong
      // names.
      for (std::size_t at = address.find("&amp;"); at != std::string::npos; at = address.find("&amp;")) {
        address.replace(at, 5, "&");
      }
      EXPECT_TRUE(contains(address, "plattform=tiktok")) << address;
    }
  }
  // Together with the check for repeats this shows that no entry is lost between two pages.
  EXPECT_EQ(seen.size(), 60u);
}

TEST_F(SubmissionsTest, DetailPageInEachStatus) {
  // The angle brackets in the caption are there to see it escaped on the page.
  std::string checked = check(cookie_, "bezahlt", "Bezahlter <Beitrag>");
  auto page = svc().get("/beitraege/" + checked, cookie_);
  ASSERT_EQ(page.status, 200);
  // Covers the parts of an assessed, unpublished submission: status, findings, the archive form
  // with its hidden identifier, the empty matrix and the form to add a participant. The list holds
  // std::string because some of the texts contain the identifier.
  for (const std::string& text :
       {std::string("<title>Beitrag — Postwach</title>"),
        std::string("<a href=\"/beitraege\">&larr; Alle Beiträge</a>"),
        std::string("<h1>instagram · feed</h1>"),
        std::string("— Status: <span class=\"status status-checked\">Geprüft</span>"),
        std::string("Bezahlter &lt;Beitrag&gt;"),
        std::string("<h2>Findings</h2>"),
        std::string("<li class=\"finding finding-hoch\">"),
        std::string("<strong>bezahlt-ohne-kennzeichnung v"),
        std::string(
            "hx-post=\"/veroeffentlichen\" hx-target=\"#archiv-ergebnis\" hx-swap=\"innerHTML\""),
        std::string("<input type=\"hidden\" name=\"submission_id\" value=\"" + checked + "\">"),
        std::string("Als veröffentlicht markieren &amp; archivieren"),
        std::string("<div id=\"archiv-ergebnis\"></div>"),
        std::string("<h2>Verantwortungsmatrix</h2>"),
        std::string("<div id=\"beteiligte\">"),
        std::string("Noch keine Beteiligten erfasst."),
        std::string("hx-post=\"/beitraege/" + checked +
                    "/beteiligte\" hx-target=\"#beteiligte\" hx-swap=\"outerHTML\""),
        std::string("<select id=\"role\" name=\"role\" required>"),
        std::string("<option value=\"kanzlei\">Kanzlei</option>"),
        std::string("<input type=\"text\" id=\"name\" name=\"name\" required>"),
        std::string("Beteiligten hinzufügen"),
        std::string("<p class=\"disclaimer\">Diese Prüfung ist keine Rechtsberatung und ersetzt "
                    "keine anwaltliche\nPrüfung im Einzelfall.</p>")}) {
    EXPECT_TRUE(contains(page.body, text)) << text;
  }
  // The version is matched as any number, so raising the rule's version does not break the test.
  EXPECT_TRUE(std::regex_search(
      page.body, std::regex("<strong>bezahlt-ohne-kennzeichnung v\\d+</strong> \\(hoch\\) — ")));
  EXPECT_FALSE(contains(page.body, "Nachweis-Dossier"));

  // An unassessed draft has to be told apart from one without risks: the page says that nothing
  // was assessed, gives no all-clear and offers no archive form.
  std::string draft = check(cookie_, "unklar", "Unklar");
  page = svc().get("/beitraege/" + draft, cookie_);
  EXPECT_TRUE(contains(page.body, "<span class=\"status status-draft\">Nicht bewertet</span>"));
  EXPECT_TRUE(contains(page.body, "<strong>Nicht bewertet:</strong>"));
  EXPECT_FALSE(contains(page.body, "Keine Kennzeichnungsrisiken"));
  EXPECT_FALSE(contains(page.body, "/veroeffentlichen"));
  EXPECT_FALSE(contains(page.body, "Nachweis-Dossier"));

  // Archiving goes through the real route, since the dossier link tested next depends on what that
  // route produces. The archive form disappears with the same step.
  ASSERT_EQ(post("/veroeffentlichen", "submission_id=" + checked).status, 200);
  page = svc().get("/beitraege/" + checked, cookie_);
  EXPECT_TRUE(contains(page.body, "status-published"));
  EXPECT_TRUE(contains(
      page.body, "<a href=\"/dossier/" + checked + "\">Nachweis-Dossier (PDF) herunterladen</a>"));
  EXPECT_FALSE(contains(page.body, "/veroeffentlichen"));
  EXPECT_FALSE(contains(page.body, "rueckfrage"));  // a feed post gets no reminder

  // The status is written by SQL here. This draft never went through the archive route and so has
  // no package, which is why the page must show the status without a dossier link.
  sql("UPDATE submission SET status = 'archived' WHERE id = '" + draft + "'");
  page = svc().get("/beitraege/" + draft, cookie_);
  EXPECT_TRUE(contains(page.body, "status-archived"));
  EXPECT_FALSE(contains(page.body, "/veroeffentlichen"));
  EXPECT_FALSE(contains(page.body, "Nachweis-Dossier"));
}

// An unassessed draft is checked again from its page with the
// consideration given: a new submission with the draft's caption and
// image, linked both ways; the draft stays as it was.
TEST_F(SubmissionsTest, UnassessedDraftIsCheckedAgain) {
  // A real PNG this time, sent along with the draft, so that its SHA-256 can be compared with the
  // image of the submission derived from it.
  const std::string photo = testing::makePng({.width = 12, .height = 8});
  Multipart form = checkForm("unklar", "Neue Jacke von @marke, Link in Bio", "feed", "instagram");
  form.file("standbild", "jacke.png", "image/png", photo);
  const std::string draft = svc().recordCheck(form, cookie_);
  auto page = svc().get("/beitraege/" + draft, cookie_);
  EXPECT_TRUE(contains(page.body, "action=\"/beitraege/" + draft + "/erneut-pruefen\""));
  EXPECT_TRUE(contains(page.body, "<select id=\"erneut-gegenleistung\" name=\"consideration\" required>"));

  // An empty message means that only the status is compared.
  struct Refusal {
    std::string id, body, cookie;
    int status;
    std::string message;
  };
  const std::string checked = check(cookie_, "bezahlt", "Schon bewertet");
  // The checks a request must pass before a new submission is made: the consideration has to be
  // one of the three definite answers, where "unklar" counts as no answer just like a missing
  // field; the submission must be unassessed, otherwise 409; and it must belong to the caller,
  // otherwise 404, the same as for one that does not exist.
  const Refusal refusals[] = {
      {draft, "consideration=unklar", cookie_, 400,
       "Bitte angeben, ob es eine Gegenleistung gab (bezahlt, Sachbezug oder keine)\n"},
      {draft, "", cookie_, 400,
       "Bitte angeben, ob es eine Gegenleistung gab (bezahlt, Sachbezug oder keine)\n"},
      {checked, "consideration=bezahlt", cookie_, 409,
       "Nur ein nicht bewerteter Beitrag kann mit Gegenleistung erneut geprüft werden\n"},
      {draft, "consideration=bezahlt", otherCookie_, 404, ""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.body);
    auto reply = post("/beitraege/" + r.id + "/erneut-pruefen", r.body, r.cookie);
    EXPECT_EQ(reply.status, r.status) << reply.body;
    if (!r.message.empty()) {
      EXPECT_EQ(reply.body, r.message);
    }
  }
  // Counts over the whole database, not just this draft, so it shows that none of the refusals
  // left a row behind. It holds only as long as no test that runs earlier derives a submission.
  EXPECT_EQ(sql("SELECT count(*) FROM submission WHERE derived_from IS NOT NULL"), "0");

  auto again = post("/beitraege/" + draft + "/erneut-pruefen", "consideration=bezahlt");
  ASSERT_EQ(again.status, 303) << again.body;
  // The new identifier is known only from the redirect: for "/beitraege/" plus an identifier,
  // cutting off the prefix leaves the identifier itself.
  const std::string next = again.header("location").substr(std::string("/beitraege/").size());
  ASSERT_NE(next, draft);
  // Joins link, status and caption into one string, so a single comparison covers all three. The
  // status is checked and no longer draft because a consideration was given.
  EXPECT_EQ(sql("SELECT derived_from::text || ' ' || status || ' ' || caption FROM submission "
                "WHERE id = '" + next + "'"),
            draft + " checked Neue Jacke von @marke, Link in Bio");
  // Equal hashes show that the image was taken over byte for byte. The query expects exactly one
  // asset on the new submission.
  EXPECT_EQ(sql("SELECT sha256 FROM asset WHERE submission_id = '" + next + "'"), sha256Hex(photo));
  EXPECT_EQ(sql("SELECT status FROM submission WHERE id = '" + draft + "'"), "draft");
  page = svc().get("/beitraege/" + next, cookie_);
  EXPECT_TRUE(contains(page.body, "Erneute Prüfung des nicht bewerteten Entwurfs <a href=\"/beitraege/" +
                                      draft + "\">"));
  // The new submission is assessed like any other: paid and without a marking, it gets the finding
  // that the draft could not have.
  EXPECT_TRUE(contains(page.body, "<li class=\"finding finding-hoch\">"));
  page = svc().get("/beitraege/" + draft, cookie_);
  EXPECT_TRUE(contains(page.body, "Erneut geprüft: <a href=\"/beitraege/" + next + "\">"));

  // Archived as it was (by posting its ID), the check still made no
  // assessment: its page says so, shows no all-clear, and it can still be
  // checked again.
  const std::string archivedDraft = check(cookie_, "unklar", "Archiviert ohne Angabe");
  ASSERT_EQ(post("/veroeffentlichen", "submission_id=" + archivedDraft).status, 200);
  page = svc().get("/beitraege/" + archivedDraft, cookie_);
  EXPECT_TRUE(contains(page.body, "<span class=\"status status-published\">Archiviert</span>"));
  EXPECT_TRUE(contains(page.body, "<strong>Nicht bewertet:</strong>"));
  EXPECT_FALSE(contains(page.body, "Keine Kennzeichnungsrisiken"));
  EXPECT_TRUE(contains(page.body, "action=\"/beitraege/" + archivedDraft + "/erneut-pruefen\""));
  // An archived but unassessed submission belongs to two filters at once, by its status and by its
  // missing assessment. It must not turn up under "geprueft", which would suggest that an
  // assessment took place.
  for (const char* filter : {"archiviert", "nicht-bewertet"}) {
    auto list = svc().get(std::string("/beitraege?status=") + filter, cookie_);
    EXPECT_TRUE(contains(list.body, "<a href=\"/beitraege/" + archivedDraft + "\">")) << filter;
  }
  EXPECT_FALSE(contains(svc().get("/beitraege?status=geprueft", cookie_).body,
                        "<a href=\"/beitraege/" + archivedDraft + "\">"));
  again = post("/beitraege/" + archivedDraft + "/erneut-pruefen", "consideration=keine");
  ASSERT_EQ(again.status, 303) << again.body;
  // Checking again creates another submission and leaves the archived one with its status, as it
  // did with the draft.
  EXPECT_EQ(sql("SELECT status FROM submission WHERE id = '" + archivedDraft + "'"), "published");
}

TEST_F(SubmissionsTest, StoryInsightsReminder) {
  // One published post by type, platform and age of its package, with the box its detail page must
  // show.
  struct Case {
    std::string postType, platform, ago;
    std::string box;  // class of the box, empty for none
    std::string message;
  };
  const std::string expired =
      "Das Zeitfenster für Story-Insights ist bei Instagram nach eigener Aussage abgelaufen (24 "
      "Stunden) — die Kennzahlen sind wahrscheinlich nicht mehr abrufbar.";
  // Builds the expected sentence for a number of full hours; the cases below pass the remaining
  // time rounded up.
  auto countdown = [](int hours) {
    return "Noch ca. " + std::to_string(hours) +
           " Stunde(n), um die Story-Insights zu sichern, bevor sie bei Instagram verschwinden.";
  };
  // The window is 24 hours from the newest package. After 30 minutes 23.5 hours remain, shown as
  // 24; after 23:59 one minute remains, shown as 1. At exactly 24 hours the window has closed, so
  // the boundary belongs to the expired side. A package two hours in the future gives 26, not
  // capped at 24. Rounding up also absorbs the moments between insert and request: one hour ago
  // leaves slightly under 23 hours and still shows 23. Platform makes no difference to the
  // countdown, the post type does.
  for (const Case& c : std::vector<Case>{
           {"story", "instagram", "30 minutes", "rueckfrage", countdown(24)},
           {"story", "instagram", "23 hours 59 minutes", "rueckfrage", countdown(1)},
           {"story", "instagram", "24 hours", "fehler", expired},
           {"story", "instagram", "3 days", "fehler", expired},
           {"story", "instagram", "-2 hours", "rueckfrage", countdown(26)},
           {"story", "tiktok", "1 hour", "rueckfrage", countdown(23)},
           {"feed", "instagram", "1 hour", "", ""},
           {"reel", "instagram", "1 hour", "", ""},
       }) {
    std::string id = publishedAgo(c.postType, c.ago, c.platform);
    auto page = svc().get("/beitraege/" + id, cookie_);
    ASSERT_EQ(page.status, 200);
    SCOPED_TRACE(c.postType + " " + c.platform + " " + c.ago);
    // Feed posts and reels must not show the upload field at all, and the markup checks below
    // would not apply to them.
    if (c.box.empty()) {
      EXPECT_FALSE(contains(page.body, "insights_standbild"));
      continue;
    }
    // The class and the message are matched as one piece, so the right text in the wrong kind of
    // box fails.
    EXPECT_TRUE(contains(page.body, "<div class=\"" + c.box + "\">\n    <p>" + c.message + "</p>"))
        << page.body;
    EXPECT_TRUE(contains(page.body, "<form method=\"post\" action=\"/beitraege/" + id +
                                        "/insights\" enctype=\"multipart/form-data\" hx-post=\"/beitraege/" +
                                        id + "/insights\""));
    EXPECT_TRUE(contains(page.body,
                         "<input type=\"file\" id=\"insights_standbild\" "
                         "name=\"insights_standbild\" accept=\"image/*\" required>"));
    EXPECT_TRUE(contains(page.body, "Insights jetzt sichern"));
  }

  // Once a screenshot exists there is no reminder, and it is listed.
  std::string id = publishedAgo("story", "1 hour");
  // Goes through the real route and authority, because the page is expected to show the time of
  // the token as well as the hash.
  auto upload = uploadInsights(id);
  EXPECT_EQ(upload.status, 303);
  EXPECT_EQ(upload.header("location"), "/beitraege/" + id);
  auto page = svc().get("/beitraege/" + id, cookie_);
  EXPECT_FALSE(contains(page.body, "rueckfrage"));
  EXPECT_TRUE(contains(page.body, "<h2>Gesicherte Insights-Nachweise</h2>"));
  // The upload time is shown to the minute, the time of the token to the second. The hash can go
  // into the expression unescaped, as it consists of hex digits only.
  EXPECT_TRUE(std::regex_search(
      page.body,
      std::regex("\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d CES?T — SHA-256: <span class=\"hash\">" +
                 testing::sha256Hex(kPng) +
                 "</span> — RFC-3161-Zeitstempel: \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d")));
  // A proof stored before proofs were time-stamped says it has none.
  sql("INSERT INTO asset (submission_id, kind, purpose, path, sha256) VALUES ('" + id +
      "', 'image', 'insights', '/alt.png', 'abc')");
  EXPECT_TRUE(contains(svc().get("/beitraege/" + id, cookie_).body,
                       "<span class=\"hash\">abc</span> — ohne Zeitstempel"));

  // A published post without any package shows no reminder.
  std::string bare = check(cookie_, "bezahlt", "Ohne Paket", "story");
  // Published by SQL, so there is no package whose age could start the countdown. The page must
  // still load.
  sql("UPDATE submission SET status = 'published' WHERE id = '" + bare + "'");
  page = svc().get("/beitraege/" + bare, cookie_);
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(contains(page.body, "insights_standbild"));
}

TEST_F(SubmissionsTest, InsightsUpload) {
  // The submission is only checked, not published: the upload is accepted at this stage too, and
  // the proof is merely kept off the page until publication.
  std::string id = check(cookie_, "bezahlt", "Noch nicht veröffentlicht", "story");
  auto stored = uploadInsights(id);
  EXPECT_EQ(stored.status, 303);
  // Reads several columns at once, with each cell an optional that is dereferenced below. The
  // assertion on the row count must come first, or rows[0] would be read from an empty result.
  auto rows =
      query(svc().conninfo(),
            "SELECT kind, purpose, path, sha256 FROM asset WHERE submission_id = '" + id + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], "image");
  EXPECT_EQ(*rows[0][1], "insights");
  // The stored path has to lead to a file on disk; the row alone would be no proof.
  EXPECT_TRUE(fs::exists(*rows[0][2]));
  EXPECT_EQ(*rows[0][3], testing::sha256Hex(kPng));

  // The proof carries the authority's token over the image's SHA-256, and
  // openssl verifies it against the authority's CA.
  std::string hex = sql("SELECT encode(timestamp_token, 'hex') FROM asset WHERE submission_id = '" +
                        id + "'");
  ASSERT_FALSE(hex.empty());
  // The window of one minute assumes that the authority and the database have nearly the same
  // clock.
  EXPECT_EQ(sql("SELECT timestamped_at BETWEEN now() - interval '1 minute' AND now() "
                "FROM asset WHERE submission_id = '" + id + "'"),
            "t");
  std::string token;
  // Turns each pair of hex digits into one byte, so "0a" becomes 10. The condition i + 1 <
  // hex.size() keeps substr from starting a pair that has no second digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    token.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  const fs::path tokenFile = svc().workDir() / "insights.tsr";
  {
    // The stream lives in its own block, so it is flushed and closed before openssl opens the
    // file.
    std::ofstream out(tokenFile, std::ios::binary);
    out << token;
  }
  // The digest is computed here from the uploaded bytes, so the check does not depend on the hash
  // in the database. -token_in says that the file holds a bare token and not a whole response, and
  // -untrusted supplies the authority's certificate for building the chain to the CA. Error output
  // is merged in, so the result line is found on either stream.
  EXPECT_TRUE(contains(testing::runCommand("openssl ts -verify -digest " + testing::sha256Hex(kPng) +
                                           " -in " + tokenFile.string() + " -token_in -CAfile " +
                                           tsa_->caFile().string() + " -untrusted " +
                                           tsa_->certificateFile().string() + " 2>&1"),
                       "Verification: OK"));
  // Not shown before the post is published.
  EXPECT_FALSE(
      contains(svc().get("/beitraege/" + id, cookie_).body, "Gesicherte Insights-Nachweise"));

  // A file in the right field but of a text type gets its own message, different from that for a
  // missing file.
  Multipart text;
  text.file("insights_standbild", "notiz.txt", "text/plain", "kein Bild");
  auto notImage =
      svc().postMultipart("/beitraege/" + id + "/insights", text.body(), text.boundary, cookie_);
  EXPECT_EQ(notImage.status, 400);
  EXPECT_EQ(notImage.body, "nur Bilddateien sind als Standbild erlaubt\n");
  Multipart nothing;
  nothing.field("andere", "x");
  auto none = svc().postMultipart("/beitraege/" + id + "/insights", nothing.body(),
                                  nothing.boundary, cookie_);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "kein Standbild hochgeladen\n");
  // A URL-encoded body where multipart is expected is reported as an invalid form, not as a
  // missing file.
  auto plain = post("/beitraege/" + id + "/insights", "insights_standbild=x");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "ungültiges Formular (evtl. zu groß)\n");
  Multipart big;
  // The file alone has 10 × 1,048,576 = 10,485,760 bytes, and the multipart headers come on top.
  // Exceeding the limit gives the same message as a form that cannot be parsed.
  big.file("insights_standbild", "gross.png", "image/png", std::string(10 << 20, 'x'));
  auto tooLarge =
      svc().postMultipart("/beitraege/" + id + "/insights", big.body(), big.boundary, cookie_);
  EXPECT_EQ(tooLarge.status, 400);
  EXPECT_EQ(tooLarge.body, "ungültiges Formular (evtl. zu groß)\n");
  // Still the one row from the first upload, so none of the refused forms stored anything.
  EXPECT_EQ(sql("SELECT count(*) FROM asset WHERE submission_id = '" + id + "'"), "1");
  // The body is empty and would be refused as a form, yet the answer is 401: the login is checked
  // first. Unlike the pages, this route does not redirect to the login.
  auto anonymous = svc().postMultipart("/beitraege/" + id + "/insights", "", "x");
  EXPECT_EQ(anonymous.status, 401);
}

// Without a time-stamp there is no proof: when the authority fails, the
// upload is refused and nothing is stored.
TEST_F(SubmissionsTest, InsightsUploadWithoutAuthorityStoresNothing) {
  // A second service of its own, since the authority's address is fixed at the start and the
  // shared service must keep the working one. The devtsa address used here answers with an HTTP
  // error.
  Service failing("insights_tsa_fails", POSTWACH_SOURCE_DIR "/rules",
                  {{"TSA_URL", tsa_->url("/http500")}});
  std::string cookie = cookieHeader(failing.registerUser("ohne-tsa@example.de"));
  // Checking a submission needs no time-stamp, so it succeeds even with this authority.
  std::string id = failing.recordCheck(checkForm("bezahlt", "Story", "story"), cookie);
  Multipart m;
  m.file("insights_standbild", "insights.png", "image/png", kPng);
  auto refused = failing.postMultipart("/beitraege/" + id + "/insights", m.body(), m.boundary, cookie);
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "Zeitstempel fehlgeschlagen: TSA hat keine gültige Antwort geliefert\n");
  EXPECT_EQ(*queryValue(failing.conninfo(),
                        "SELECT count(*) FROM asset WHERE submission_id = '" + id + "'"),
            "0");
  // A missing directory and an empty one are both fine; what must not remain is an image without a
  // row. The existence test comes first because is_empty throws on a path that does not exist.
  EXPECT_FALSE(fs::exists(failing.assetDir()) && !fs::is_empty(failing.assetDir()));
}

TEST_F(SubmissionsTest, MatrixApprovalTimes) {
  std::string id = check(cookie_, "bezahlt", "Matrix");
  // The angle brackets in the name are expected back in escaped form.
  auto added = addParticipant(id, "marke", "Marke <AG>");
  ASSERT_EQ(added.status, 200) << added.body;
  // The submission has exactly one participant, so the query needs no further condition.
  std::string pid = sql("SELECT id FROM participant WHERE submission_id = '" + id + "'");
  // The reply is the matrix fragment alone and starts with the element the forms target. As they
  // swap outerHTML, the fragment must bring that element along, or the next change would find no
  // target.
  EXPECT_TRUE(added.body.starts_with("<div id=\"beteiligte\">")) << added.body;
  for (const std::string& text :
       {std::string("<ul class=\"beteiligte\">"), std::string("<li class=\"beteiligter\">"),
        std::string("<div class=\"beteiligter-kopf\"><strong>Marke &lt;AG&gt;</strong> <span "
                    "class=\"rolle\">(marke)</span></div>"),
        std::string("<form class=\"beteiligter-form\" hx-post=\"/beitraege/" + id + "/beteiligte/" +
                    pid +
                    "/aktualisieren\" hx-target=\"#beteiligte\" hx-swap=\"outerHTML\" "
                    "hx-trigger=\"change\">"),
        std::string("<label><input type=\"checkbox\" name=\"vorgegeben\"> Vorgegeben</label>"),
        std::string("<label><input type=\"checkbox\" name=\"freigegeben\"> Freigegeben</label>"),
        std::string("hx-post=\"/beitraege/" + id + "/beteiligte/" + pid +
                    "/loeschen\" hx-target=\"#beteiligte\" "
                    "hx-swap=\"outerHTML\" hx-confirm=\"Beteiligten wirklich entfernen?\""),
        std::string("<button type=\"submit\" class=\"entfernen\">Entfernen</button>")}) {
    EXPECT_TRUE(contains(added.body, text)) << text;
  }
  EXPECT_FALSE(contains(added.body, "freigegeben am"));
  EXPECT_EQ(sql("SELECT approved_at IS NULL FROM participant WHERE id = '" + pid + "'"), "t");

  std::string update = "/beitraege/" + id + "/beteiligte/" + pid + "/aktualisieren";
  // Reads the time as text; NULL comes back as an empty string, which the loop below compares
  // against.
  auto approvedAt = [&] {
    return sql("SELECT approved_at FROM participant WHERE id = '" + pid + "'");
  };
  // Only the exact value "on", which browsers send for a ticked checkbox without a value, counts
  // as approval. Other spellings are accepted with 200 but leave the approval unset.
  for (const char* notOn : {"freigegeben=true", "freigegeben=1", "freigegeben=ON", ""}) {
    auto reply = post(update, notOn);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(approvedAt(), "") << notOn;
  }
  auto approved = post(update, "freigegeben=on");
  ASSERT_EQ(approved.status, 200);
  std::string first = approvedAt();
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(contains(approved.body,
                       "<input type=\"checkbox\" name=\"freigegeben\" checked> Freigegeben"));
  EXPECT_TRUE(std::regex_search(
      approved.body,
      std::regex(
          "<span class=\"hinweis\">freigegeben am \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d CES?T</span>")));

  // Makes sure that a newly written approval time would differ from the first one. Without the
  // pause, equal values would say less about whether the time was kept.
  std::this_thread::sleep_for(20ms);
  // Browsers leave unticked checkboxes out of the form, so a missing freigegeben withdraws the
  // approval. The time of the first approval is kept.
  auto withdrawn = post(update, "vorgegeben=on");
  EXPECT_EQ(approvedAt(), first);
  // Both booleans are joined as text: "truefalse" means specified but not approved.
  EXPECT_EQ(
      sql("SELECT vorgegeben::text || freigegeben::text FROM participant WHERE id = '" + pid + "'"),
      "truefalse");
  EXPECT_TRUE(
      contains(withdrawn.body, "<input type=\"checkbox\" name=\"freigegeben\"> Freigegeben"));
  // The page goes on showing the first approval time although the box is no longer ticked.
  EXPECT_TRUE(contains(withdrawn.body, "freigegeben am "));
  // Approving again restores the flag but does not move the time: approved_at records the first
  // approval only.
  post(update, "vorgegeben=on&freigegeben=on");
  EXPECT_EQ(approvedAt(), first);
  EXPECT_EQ(
      sql("SELECT vorgegeben::text || freigegeben::text FROM participant WHERE id = '" + pid + "'"),
      "truetrue");

  // Removing the last participant leaves the empty note.
  auto removed = post("/beitraege/" + id + "/beteiligte/" + pid + "/loeschen", "");
  EXPECT_EQ(removed.status, 200);
  EXPECT_TRUE(contains(removed.body, "<p class=\"hinweis\">Noch keine Beteiligten erfasst.</p>"));
  EXPECT_EQ(sql("SELECT count(*) FROM participant WHERE id = '" + pid + "'"), "0");
}

TEST_F(SubmissionsTest, MatrixInputRules) {
  std::string id = check(cookie_, "keine", "Eingaben");
  // Role and name are both required, and an empty value counts as missing.
  EXPECT_EQ(addParticipant(id, "", "Name").body, "Rolle und Name sind Pflichtfelder\n");
  EXPECT_EQ(addParticipant(id, "creator", "").status, 400);
  // A name of spaces is not empty and is accepted, so the check does not trim.
  auto spaces = addParticipant(id, "creator", "   ");
  EXPECT_EQ(spaces.status, 200);
  // An unknown role passes the check for empty fields and is refused later, which is why the
  // message is a different one.
  auto badRole = addParticipant(id, "influencer", "X");
  EXPECT_EQ(badRole.status, 400);
  EXPECT_EQ(badRole.body, "Beteiligter konnte nicht angelegt werden: ungültige Eingabe\n");
  // "%zz" is no valid percent escape, so the form fails to parse before any field is looked at.
  EXPECT_EQ(post("/beitraege/" + id + "/beteiligte", "role=%zz").body, "ungültiges Formular\n");

  // The path's identifier must match the stored one letter for letter.
  auto viaUpper = addParticipant(upper(id), "kanzlei", "Kanzlei Recht");
  ASSERT_EQ(viaUpper.status, 200) << viaUpper.body;
  // Adding does find the submission by its uppercase identifier, and the links in the reply use
  // the stored lowercase spelling, so the forms on the page keep working.
  EXPECT_TRUE(contains(viaUpper.body, "/beitraege/" + id + "/beteiligte/"));
  std::string pid =
      sql("SELECT id FROM participant WHERE submission_id = '" + id + "' AND role = 'kanzlei'");
  // Updating, and deleting below, compare the submission's identifier as text: the same uppercase
  // path that worked for adding is answered with 404 here.
  auto updateUpper =
      post("/beitraege/" + upper(id) + "/beteiligte/" + pid + "/aktualisieren", "vorgegeben=on");
  EXPECT_EQ(updateUpper.status, 404);
  EXPECT_EQ(updateUpper.body, "Beteiligter nicht gefunden\n");
  EXPECT_EQ(post("/beitraege/" + upper(id) + "/beteiligte/" + pid + "/loeschen", "").status, 404);

  // Participants can change after archiving too.
  ASSERT_EQ(post("/veroeffentlichen", "submission_id=" + id).status, 200);
  // Archiving does not freeze the matrix: approving and adding still succeed on a published
  // submission.
  EXPECT_EQ(
      post("/beitraege/" + id + "/beteiligte/" + pid + "/aktualisieren", "freigegeben=on").status,
      200);
  EXPECT_EQ(addParticipant(id, "marke", "Nachher").status, 200);
}

// Every per-submission route, with a submission of another account, an
// unknown identifier and one that is no identifier: 404 and nothing written.
TEST_F(SubmissionsTest, TenantIsolation) {
  std::string own = check(cookie_, "bezahlt", "Eigener Beitrag");
  ASSERT_EQ(addParticipant(own, "creator", "Ich").status, 200);
  std::string ownPid = sql("SELECT id FROM participant WHERE submission_id = '" + own + "'");
  // A second submission of the same account, for the case where both identifiers are the caller's
  // own but do not belong together.
  std::string ownOther = check(cookie_, "bezahlt", "Zweiter eigener Beitrag");
  std::string foreign = check(otherCookie_, "bezahlt", "Fremder Beitrag");
  // The other account's submission gets a participant and, below, a dossier. Only then do the 404
  // answers mean something, as there is really something to change and to download.
  ASSERT_EQ(
      svc()
          .postForm("/beitraege/" + foreign + "/beteiligte", "role=marke&name=Fremd", otherCookie_)
          .status,
      200);
  std::string foreignPid =
      sql("SELECT id FROM participant WHERE submission_id = '" + foreign + "'");
  ASSERT_EQ(svc().postForm("/veroeffentlichen", "submission_id=" + foreign, otherCookie_).status,
            200);
  const std::string unknown = "6f1c1f4e-8f1e-4e7a-9d55-0c9a3b1e2f00";
  const std::string notAnID = "kein-bezeichner";

  // Condenses what the routes could write into one string: the counts of packages and assets, each
  // participant with its flags, and each submission's status. Ordering by identifier makes two
  // snapshots of the same state equal. The participants must not be empty, because string_agg
  // would give NULL and with it a NULL for the whole string.
  auto snapshot = [&] {
    return sql(
        "SELECT (SELECT count(*) FROM evidence_package) || '/' || (SELECT count(*) FROM asset) || "
        "'/' || "
        "(SELECT string_agg(id || name || vorgegeben || freigegeben, ',' ORDER BY id) FROM "
        "participant) || '/' || "
        "(SELECT string_agg(id || status, ',' ORDER BY id) FROM submission)");
  };
  auto insights = [&](const std::string& id) {
    Multipart m;
    m.file("insights_standbild", "i.png", "image/png", kPng);
    return svc().postMultipart("/beitraege/" + id + "/insights", m.body(), m.boundary, cookie_);
  };
  // Requests are stored as functions and sent later, so that all cases run between the same two
  // snapshots.
  struct Case {
    std::string what;
    std::function<HttpReply()> request;
    std::string message;
  };
  std::vector<Case> cases;
  for (const auto& [label, id] : std::vector<std::pair<std::string, std::string>>{
           {"foreign", foreign}, {"unknown", unknown}, {"not an id", notAnID},
           // Bytes no text column can hold name nothing either.
           {"nul byte", "%00"}, {"not utf-8", "%FF"}}) {
    // The identifier is captured by value: the request runs after this loop, when the loop's own
    // variables are gone. The rest may be captured by reference, since it lives until the end of
    // the test.
    cases.push_back({"archive " + label,
                     [&, id] { return post("/veroeffentlichen", "submission_id=" + id); },
                     "Beitrag nicht gefunden\n"});
    cases.push_back({"download " + label, [&, id] { return svc().get("/dossier/" + id, cookie_); },
                     "Kein Dossier für diesen Beitrag gefunden\n"});
    cases.push_back({"detail " + label, [&, id] { return svc().get("/beitraege/" + id, cookie_); },
                     "Beitrag nicht gefunden\n"});
    cases.push_back(
        {"insights " + label, [&, id] { return insights(id); }, "Beitrag nicht gefunden\n"});
    cases.push_back({"add " + label,
                     [&, id] {
                       return post("/beitraege/" + id + "/beteiligte",
                                   "role=creator&name=Eindringling");
                     },
                     "Beitrag nicht gefunden\n"});
    // The submission is checked before the fields are.
    cases.push_back({"add without fields " + label,
                     [&, id] { return post("/beitraege/" + id + "/beteiligte", "role=&name="); },
                     "Beitrag nicht gefunden\n"});
  }
  // Update and delete: the participant of another account (with its own
  // submission or with ours in the path), unknown, malformed, and our own
  // participant under our other submission.
  for (const auto& [label, path] : std::vector<std::pair<std::string, std::string>>{
           {"foreign participant", foreign + "/beteiligte/" + foreignPid},
           {"foreign participant under own submission", own + "/beteiligte/" + foreignPid},
           {"unknown participant", own + "/beteiligte/" + unknown},
           {"malformed participant", own + "/beteiligte/" + notAnID},
           {"nul byte participant", own + "/beteiligte/%00"},
           {"own participant under other own submission", ownOther + "/beteiligte/" + ownPid},
           {"own participant under unknown submission", unknown + "/beteiligte/" + ownPid}}) {
    // The path is copied into the function for the same reason as the identifier above. Both flags
    // are set, so a wrongly accepted update would show in the snapshot.
    cases.push_back({"update " + label,
                     [&, path] {
                       return post("/beitraege/" + path + "/aktualisieren",
                                   "vorgegeben=on&freigegeben=on");
                     },
                     "Beteiligter nicht gefunden\n"});
    cases.push_back({"delete " + label,
                     [&, path] { return post("/beitraege/" + path + "/loeschen", ""); },
                     "Beteiligter nicht gefunden\n"});
  }

  // Taken after all the preparation, so any difference afterwards comes from the cases alone.
  std::string before = snapshot();
  // Dossiers are files and do not appear in the snapshot, so they are counted separately. The
  // directory exists by now because the other account's submission was archived above.
  std::size_t dossiers =
      std::distance(fs::directory_iterator(svc().workDir() / "dossiers"), fs::directory_iterator());
  for (const Case& c : cases) {
    HttpReply reply = c.request();
    // A foreign submission is answered like an unknown one, with 404 and the same message, so the
    // reply does not reveal that the identifier exists.
    EXPECT_EQ(reply.status, 404) << c.what << ": " << reply.body;
    EXPECT_TRUE(reply.body.starts_with(c.message)) << c.what << ": " << reply.body;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.what;
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << c.what;
  }
  // No case may have written anything, not even one that was answered with 404.
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(
      std::distance(fs::directory_iterator(svc().workDir() / "dossiers"), fs::directory_iterator()),
      static_cast<std::ptrdiff_t>(dossiers));
  // The foreign submission must not show up in the caller's list either, whatever the requests
  // above tried to do with it.
  EXPECT_FALSE(contains(svc().get("/beitraege", cookie_).body, foreign));
}

}  // namespace
}  // namespace postwach
