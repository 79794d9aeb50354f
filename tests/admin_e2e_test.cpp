// The administration area, the public law-firm directory and the operator
// commands, against the real binary.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/process.h"
#include "support/service.h"
#include "support/text.h"

namespace postwach {
namespace {

using testing::CommandResult;
using testing::contains;
using testing::cookieHeader;
using testing::countRows;
using testing::environmentWith;
using testing::occurrences;
using testing::query;
using testing::queryValue;
using testing::Service;
using testing::upper;
using testing::urlEncode;

// Both the service's TZ and the SQL that computes expected times use this zone, so page and
// expectation move together between winter and summer time.
constexpr const char* kZone = "Europe/Berlin";
// Has the form of a UUID but belongs to no account, so it stands for a lookup that finds no row;
// "keine-uuid" covers the malformed case beside it.
constexpr const char* kMissingID = "00000000-0000-0000-0000-00000000abcd";

// Text as an SQL string literal.
std::string sqlText(const std::string& text) {
  // Encloses the text in quotes and doubles each quote inside: O'Hara becomes 'O''Hara'. Going
  // byte by byte is fine for UTF-8, since no byte of a multi-byte character equals the quote.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Every match of the pattern's first group, in order.
std::vector<std::string> captures(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  // The regex iterator keeps a pointer to the regex, so re must be a named object that outlives
  // the loop.
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    // Index 0 would be the whole match. A pattern without a group would add an empty string for
    // each match.
    out.push_back((*it)[1]);
  }
  return out;
}

// A service of its own per suite, in a zone other than UTC so that times
// are seen to be local.
class AdminSuite : public testing::ServiceSuite {
 protected:
  // `postwach admin ARGS` against the suite's database.
  static CommandResult admin(const std::vector<std::string>& args, const std::string& input,
                             const std::map<std::string, std::string>& env = {}) {
    // Defaults for each run of the command: the suite's database and the same zone as the service.
    std::map<std::string, std::string> overrides = {{"DATABASE_URL", svc().conninfo()},
                                                    {"TZ", kZone}};
    // Applied after the defaults so that a test's own value wins; this is how a test points
    // DATABASE_URL at another database or leaves it empty.
    for (const auto& [k, v] : env) overrides[k] = v;
    std::vector<std::string> argv = {"admin"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The password travels in input, as standard input, and not in argv.
    return testing::runCommand(POSTWACH_BINARY, argv, environmentWith(overrides), input);
  }

  // An operator made with the command, logged in; returns its cookie.
  static std::string createOperator(const std::string& email) {
    // The line end belongs to the input, not to the password, so the login below leaves it out.
    // EXPECT is used because a failing ASSERT returns without a value, which a function returning
    // a string cannot do; after a failed creation the helper therefore still tries the login.
    CommandResult made = admin({"create", email}, "operator-geheim\n");
    EXPECT_EQ(made.status, 0) << made.err;
    return cookieHeader(svc().login(email, "operator-geheim"));
  }

  // An account with users of the given roles, written straight into the
  // database (registration makes one user per account); returns its id.
  static std::string account(const std::string& name, const std::vector<std::string>& roles,
                             bool verified = false) {
    // RETURNING hands back the generated id from the same statement. Writing the flag directly
    // leaves no audit entry, unlike a post to the verification route, so tests can set up verified
    // accounts without disturbing audit counts.
    std::string id = sql("INSERT INTO account (name, verified) VALUES (" + sqlText(name) + ", " +
                         (verified ? "true" : "false") + ") RETURNING id");
    // Static, so that addresses stay distinct across calls: an account with two roles followed by
    // one with a single role gives nutzer0, nutzer1 and nutzer2. No test logs these users in, so
    // 'x' is enough as their password hash.
    static int n = 0;
    for (const std::string& role : roles) {
      query(svc().conninfo(),
            "INSERT INTO app_user (account_id, email, password_hash, role) "
            "VALUES ('" +
                id + "', 'nutzer" + std::to_string(n++) + "@example.de', 'x', '" + role + "')");
    }
    return id;
  }

  // The count as text: tests compare it directly when nothing may change, and convert it with
  // std::stoi when they expect an increase.
  static std::string auditCount() { return countRows(svc().conninfo(), "audit_log"); }
};

// All tests of this suite share one service and database, and rows left by one test are still
// there for the next. Tests therefore compare counts before and after, look up their own ids, or
// filter by a name prefix instead of assuming an empty table.
class AdminTest : public AdminSuite {
 protected:
  static void SetUpTestSuite() {
    // The service must run first: createOperator needs its database for the command and its login
    // route for the cookie, and the id can be read only once the user exists.
    startService("admin_e2e", {{"TZ", kZone}});
    adminCookie_ = createOperator("betrieb@example.de");
    adminID_ = sql("SELECT id FROM app_user WHERE email = 'betrieb@example.de'");
  }
  // Set once and used by every test that follows. A test that logged this session out or took the
  // operator's role away would break the others.
  static inline std::string adminCookie_, adminID_;
};

// The admin area is not revealed to anyone but admins: the anonymous are
// sent to the login, other roles see a plain 404.
TEST_F(AdminTest, EveryAdminRouteIsGuarded) {
  // A real account, so that the 404 other roles get for its page cannot come from a missing id. It
  // starts unverified, which the last check relies on.
  std::string target = account("Geschützt", {"kanzlei"});
  // Two real sessions without the admin role. They show that being logged in is not enough.
  std::string creator = cookieHeader(svc().registerUser("creator-guard@example.de"));
  std::string kanzlei =
      cookieHeader(svc().registerUser("kanzlei-guard@example.de", "geheim123", "kanzlei"));
  struct Route {
    std::string method, path;
  };
  // Both methods are covered: four pages that are read and the one route that changes data.
  const Route routes[] = {{"GET", "/admin"},
                          {"GET", "/admin/accounts"},
                          {"GET", "/admin/accounts/" + target},
                          {"POST", "/admin/accounts/" + target + "/verifizieren"},
                          {"GET", "/admin/audit-log"}};
  struct Who {
    std::string name, cookie;
    int status;
    std::string location, body;
  };
  // An empty body means that the body is not compared, as for the redirects. The last visitor
  // sends a cookie whose token belongs to no session and must be treated like one without a
  // cookie.
  const Who visitors[] = {{"anonym", "", 303, "/login", ""},
                          {"creator", creator, 404, "", "nicht gefunden\n"},
                          {"kanzlei", kanzlei, 404, "", "nicht gefunden\n"},
                          {"abgelaufen", cookieHeader(std::string(64, 'f')), 303, "/login", ""}};
  // Taken after the accounts above are made, so that the difference at the end comes from the loop
  // alone.
  std::string audits = auditCount();
  for (const Route& route : routes) {
    for (const Who& who : visitors) {
      SCOPED_TRACE(route.method + " " + route.path + " as " + who.name);
      // Visitors post "true" and the admin afterwards posts "false". Since the admin's post would
      // reset the flag, it is the audit count below that shows whether a visitor's post had an
      // effect.
      auto reply = route.method == "GET" ? svc().get(route.path, who.cookie)
                                         : svc().postForm(route.path, "verified=true", who.cookie);
      EXPECT_EQ(reply.status, who.status);
      EXPECT_EQ(reply.header("location"), who.location);
      if (!who.body.empty()) {
        EXPECT_EQ(reply.body, who.body);
      }
    }
    // The admin comes last on each route and shows that the route exists and works: a page answers
    // 200, the post redirects with 303.
    auto asAdmin = route.method == "GET"
                       ? svc().get(route.path, adminCookie_)
                       : svc().postForm(route.path, "verified=false", adminCookie_);
    EXPECT_EQ(asAdmin.status, route.method == "GET" ? 200 : 303) << route.path;
  }
  // Only the admin's post went through.
  EXPECT_EQ(std::stoi(auditCount()), std::stoi(audits) + 1);
  EXPECT_EQ(sql("SELECT verified FROM account WHERE id = '" + target + "'"), "f");
}

// Only the exact text "true" verifies; every post writes its audit entry,
// also when nothing changes, and leads back to the {id} as posted.
TEST_F(AdminTest, VerificationChangesAreAudited) {
  std::string id = account("Prüf & Partner", {"kanzlei"});
  struct Case {
    std::string pathID;                   // as posted
    std::optional<std::string> verified;  // nullopt: field absent
    bool expected;
  };
  // The cases run in order on one account, and "true" keeps coming back between the refused texts
  // so that each of "TRUE", "1" and the empty value has a set flag to clear. The last spellings
  // are ones PostgreSQL reads as the same UUID: upper case, braces (%7B and %7D), and missing
  // hyphens. Hyphens stand at 8, 13, 18 and 23; erasing 8 moves the second to 12, where the next
  // erase removes it, and the other two stay.
  const Case cases[] = {
      {id, "true", true},          {id, "true", true},  // already verified: a second entry
      {id, "TRUE", false},         {id, "true", true},   {id, "1", false},
      {id, "true", true},          {id, "", false},      {id, "true", true},
      {id, std::nullopt, false},   {id, " true", false}, {upper(id), "true", true},
      {upper(id), "false", false}, {"%7B" + upper(id) + "%7D", "true", true},
      {upper(id).erase(8, 1).erase(12, 1), "false", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pathID + " verified=" + c.verified.value_or("<fehlt>"));
    // Read anew for each case, so that every post has to add exactly one entry, also the second
    // "true" in a row.
    int before = std::stoi(auditCount());
    // Without the field the body is still a well-formed form, so the post is accepted and counts
    // as not verified.
    std::string body = c.verified ? urlEncode({{"verified", *c.verified}}) : "anderes=x";
    auto reply =
        svc().postForm("/admin/accounts/" + c.pathID + "/verifizieren", body, adminCookie_);
    EXPECT_EQ(reply.status, 303);
    // However the ID was spelled, the answer and the log name it as stored.
    EXPECT_EQ(reply.header("location"), "/admin/accounts/" + id);
    EXPECT_EQ(sql("SELECT verified FROM account WHERE id = '" + id + "'"), c.expected ? "t" : "f");
    EXPECT_EQ(std::stoi(auditCount()), before + 1);
    // The posts run one after another, so the newest row is the one this case wrote.
    auto newest = query(svc().conninfo(),
                        "SELECT actor_user_id, action, target_type, target_id, details FROM "
                        "audit_log ORDER BY created_at DESC LIMIT 1");
    // ASSERT, because the lines below index newest[0] and would read past the end of an empty
    // result.
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0][0], adminID_);
    EXPECT_EQ(newest[0][1], c.expected ? "account.verified" : "account.unverified");
    EXPECT_EQ(newest[0][2], "account");
    EXPECT_EQ(newest[0][3], id);
    EXPECT_EQ(newest[0][4], c.expected ? "Kanzlei-Verzeichnis: Freigabe erteilt"
                                       : "Kanzlei-Verzeichnis: Freigabe entzogen");
  }
}

// An unknown id and a malformed one get the same 404 and text. A body with a broken percent escape
// is refused with 400, although its id is that of a real account.
TEST_F(AdminTest, RefusedVerificationsWriteNothing) {
  std::string id = account("Unverändert", {"kanzlei"});
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"/admin/accounts/" + std::string(kMissingID) + "/verifizieren", "verified=true", 404,
       "Account nicht gefunden\n"},
      {"/admin/accounts/keine-uuid/verifizieren", "verified=true", 404, "Account nicht gefunden\n"},
      {"/admin/accounts/" + id + "/verifizieren", "verified=%zz", 400, "ungültiges Formular\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    // Compared for each case, so that a failure names the request that wrote an entry.
    std::string audits = auditCount();
    auto reply = svc().postForm(c.path, c.body, adminCookie_);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.message);
    EXPECT_EQ(auditCount(), audits);
  }
  EXPECT_EQ(sql("SELECT verified FROM account WHERE id = '" + id + "'"), "f");
  // The detail page answers both kinds of id in the same way as the post. The second path is
  // wrapped in std::string because the elements of a braced range must have one type.
  for (const std::string& path :
       {"/admin/accounts/" + std::string(kMissingID), std::string("/admin/accounts/keine-uuid")}) {
    auto reply = svc().get(path, adminCookie_);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, "Account nicht gefunden\n") << path;
  }
}

// Listed: verified accounts with at least one "kanzlei" user, once each,
// by name, names only, escaped.
TEST_F(AdminTest, PublicDirectory) {
  // captures returns the page's source text, so the expected name is the escaped form, with &, <,
  // > and quotes as entities.
  const std::string escapedName = "Dir Brandt &amp; Partner &lt;b&gt;&quot;Recht&quot;&lt;/b&gt;";
  // Made in the order C, A, B, so that a list by creation time would differ from one by name. The
  // first has two "kanzlei" users and would appear twice if the page listed one row per user; the
  // third has another role as well.
  std::vector<std::string> listedIDs = {
      account("Dir Canzlei Drei", {"kanzlei", "kanzlei"}, true),
      account("Dir Anwälte Alpha", {"kanzlei"}, true),
      account("Dir Brandt & Partner <b>\"Recht\"</b>", {"creator", "kanzlei"}, true),
  };
  // Three near misses, each lacking one condition: verified without a law-firm user, a law-firm
  // user without verification, and verified without users.
  account("Dir Creator verifiziert", {"creator", "agentur"}, true);
  account("Dir Kanzlei unverifiziert", {"kanzlei"}, false);
  account("Dir Ohne Nutzer", {}, true);

  // A verification posted for an account without a "kanzlei" user changes
  // the flag and is audited, but does not list the account.
  std::string marke = account("Dir Marke", {"marke"});
  auto posted =
      svc().postForm("/admin/accounts/" + marke + "/verifizieren", "verified=true", adminCookie_);
  EXPECT_EQ(posted.status, 303);
  EXPECT_EQ(sql("SELECT verified FROM account WHERE id = '" + marke + "'"), "t");
  // The account is new, so exactly one entry means that the post was logged once.
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE target_id = '" + marke + "'"), "1");

  // The directory must be the same for both; only the navigation differs.
  for (const std::string& cookie : {std::string(), adminCookie_}) {
    SCOPED_TRACE(cookie.empty() ? "anonym" : "admin");
    auto page = svc().get("/kanzleien", cookie);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    std::vector<std::string> names;
    for (const std::string& name :
         captures(page.body, R"(<li><span class="kanzlei-eintrag">([^<]*)</span></li>)")) {
      // Other tests of the suite may leave verified law firms in the same database, so only names
      // with this test's prefix are compared. Their order is kept.
      if (name.starts_with("Dir ")) names.push_back(name);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"Dir Anwälte Alpha", escapedName, "Dir Canzlei Drei"}));
    // Looks for the raw markup itself, which would show up wherever on the page the name was
    // printed without escaping.
    EXPECT_FALSE(contains(page.body, "<b>\"Recht\"")) << "name not escaped";
    for (const char* text :
         {"<title>Kanzlei-Verzeichnis — Postwach</title>", "<h1>Kanzlei-Verzeichnis</h1>",
          "<p class=\"hinweis\">Kostenloses Verzeichnis auf Postwach verifizierter Kanzleien. "
          "Keine\nVermittlung, keine Empfehlung — die Auswahl trifft allein der Nutzer.</p>",
          "<ul class=\"beitraege-liste\">"}) {
      EXPECT_TRUE(contains(page.body, text)) << text;
    }
    // A way on: the public navigation for a visitor, the own one when
    // logged in; nothing of an account but its name.
    if (cookie.empty()) {
      EXPECT_TRUE(contains(page.body, "<nav>\n  <a href=\"/login\">Anmelden</a>\n  <a "
                                      "href=\"/register\">Registrieren</a>\n  <a "
                                      "href=\"/kanzleien\">Kanzlei-Verzeichnis</a>\n</nav>"))
          << page.body;
      EXPECT_FALSE(contains(page.body, "Abmelden"));
    } else {
      EXPECT_TRUE(contains(page.body, "<a href=\"/admin\">Admin</a>"));
      EXPECT_TRUE(contains(page.body, "Abmelden"));
    }
    EXPECT_FALSE(contains(page.body, "@example.de"));
    for (const std::string& id : listedIDs) EXPECT_FALSE(contains(page.body, id));
    EXPECT_FALSE(contains(page.body, "Noch keine Kanzlei gelistet."));
  }
}

// Expected times and names are read back from the database instead of being fixed in the test,
// since created_at is set when the row is inserted.
TEST_F(AdminTest, AccountListAndDetail) {
  // The law firm is made first and the creator second; the check for newest first depends on this
  // order.
  std::string kanzlei = account("Liste <Kanzlei>", {"kanzlei", "creator"});
  std::string creator = account("Liste Creator", {"creator"}, true);

  auto list = svc().get("/admin/accounts", adminCookie_);
  ASSERT_EQ(list.status, 200);
  for (const char* text : {"<title>Accounts — Postwach</title>", "<a href=\"/admin\">Admin</a>",
                           "<p><a href=\"/admin\">&larr; Admin</a></p>", "<h1>Accounts</h1>",
                           "<ul class=\"beitraege-liste\">"}) {
    EXPECT_TRUE(contains(list.body, text)) << text;
  }
  // Formats created_at the way the page should. The suffix comes from the offset: local time two
  // hours ahead of UTC gives CEST, everything else CET, so 10:30 UTC in July is expected as 12:30
  // CEST.
  auto entry = [&](const std::string& id) {
    // The page names the zone: CET in winter, CEST in summer.
    std::string minute = sql("SELECT to_char(created_at AT TIME ZONE '" + std::string(kZone) +
                             "', 'DD.MM.YYYY HH24:MI') || CASE WHEN (created_at AT TIME ZONE '" +
                             std::string(kZone) + "') - (created_at AT TIME ZONE 'UTC') = "
                             "interval '2 hours' THEN ' CEST' ELSE ' CET' END FROM account WHERE "
                             "id = '" + id + "'");
    std::string name = sql("SELECT name FROM account WHERE id = '" + id + "'");
    return std::make_pair(minute, name);
  };
  auto [kanzleiMinute, kanzleiName] = entry(kanzlei);
  // The roles are expected as "Creator, Kanzlei" although the users were inserted the other way
  // round. The name is escaped, and the flag decides both the wording and the class of the status.
  EXPECT_TRUE(contains(list.body, "<li><a href=\"/admin/accounts/" + kanzlei +
                                      "\"><strong>Liste &lt;Kanzlei&gt;</strong> · " +
                                      kanzleiMinute +
                                      " · Creator, Kanzlei <span class=\"status status-mittel\">nicht "
                                      "verifiziert</span></a></li>"))
      << list.body;
  EXPECT_TRUE(contains(list.body, "<li><a href=\"/admin/accounts/" + creator +
                                      "\"><strong>Liste Creator</strong> · " +
                                      entry(creator).first +
                                      " · Creator <span class=\"status status-published\">verifiziert</span>"
                                      "</a></li>"));
  // Newest first: the creator account was made last.
  EXPECT_LT(list.body.find(creator), list.body.find(kanzlei));
  // Every account is listed.
  EXPECT_EQ(occurrences(list.body, "<li><a href=\"/admin/accounts/"),
            std::stoul(sql("SELECT count(*) FROM account")));

  struct Case {
    std::string id;
    bool verified;
    std::vector<std::string> present, absent;
  };
  // The form up to the hidden field's value. Each case appends the value its button posts, which
  // is the opposite of the current state: "true" while unverified, "false" once verified.
  const std::string form =
      "<form method=\"post\" action=\"/admin/accounts/" + kanzlei +
      "/verifizieren\">\n    <input type=\"hidden\" name=\"verified\" value=\"";
  // The law firm is looked at twice, first unverified and then verified, and each time the other
  // state's texts must be absent. The creator account is verified but has no "kanzlei" user, so
  // neither the directory section nor a form may appear.
  const Case cases[] = {
      {kanzlei,
       false,
       {"<h2>Kanzlei-Verzeichnis</h2>",
        "<p>Status: <span class=\"status status-mittel\">nicht verifiziert — noch nicht "
        "gelistet</span></p>",
        form + "true\">\n    <button type=\"submit\">Fürs Verzeichnis freigeben</button>"},
       {"Freigabe entziehen"}},
      {kanzlei,
       true,
       {"<p>Status: <span class=\"status status-published\">verifiziert — im öffentlichen "
        "Verzeichnis gelistet</span></p>",
        form + "false\">\n    <button type=\"submit\">Freigabe entziehen</button>"},
       {"Fürs Verzeichnis freigeben", "noch nicht gelistet"}},
      {creator, true, {}, {"Kanzlei-Verzeichnis</h2>", "<form method=\"post\" action=\"/admin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + (c.verified ? " verifiziert" : " offen"));
    // Sets the state directly, so that this test of the page does not depend on the verification
    // route.
    query(svc().conninfo(), std::string("UPDATE account SET verified = ") +
                                (c.verified ? "true" : "false") + " WHERE id = '" + c.id + "'");
    // The address carries the id in upper case; the page must be found all the same.
    auto page = svc().get("/admin/accounts/" + upper(c.id), adminCookie_);
    ASSERT_EQ(page.status, 200);
    auto [minute, name] = entry(c.id);
    std::vector<std::string> users;
    // The expected entries are built in order of creation, which also fixes the order in which the
    // page lists the users.
    for (auto& row :
         query(svc().conninfo(), "SELECT email, role FROM app_user WHERE account_id = '" + c.id +
                                     "' ORDER BY created_at")) {
      users.push_back(*row[0] + " <span class=\"rolle\">(" + *row[1] + ")</span>");
    }
    // In this regex grammar the dot does not match a line break, so the greedy group stays on its
    // line. Comparing whole vectors also catches a user too many or one missing.
    EXPECT_EQ(captures(page.body,
                       R"(<li class="beteiligter"><div class="beteiligter-kopf">(.*)</div></li>)"),
              users);
    for (const std::string& text :
         {std::string("<title>Account — Postwach</title>"),
          std::string("<p><a href=\"/admin/accounts\">&larr; Alle Accounts</a></p>"),
          "<p class=\"hinweis\">Angelegt am " + minute + "</p>", std::string("<h2>Nutzer</h2>"),
          std::string("<ul class=\"beteiligte\">")}) {
      EXPECT_TRUE(contains(page.body, text)) << text;
    }
    EXPECT_TRUE(contains(
        page.body, c.id == kanzlei ? "<h1>Liste &lt;Kanzlei&gt;</h1>" : "<h1>Liste Creator</h1>"));
    // The form posts to the stored id, whatever case the address used.
    EXPECT_FALSE(contains(page.body, upper(c.id)));
    for (const std::string& text : c.present) EXPECT_TRUE(contains(page.body, text)) << text;
    for (const std::string& text : c.absent) EXPECT_FALSE(contains(page.body, text)) << text;
  }
}

// The audit log shows each entry's time to the second, action, target and
// details, newest first, without the actor.
TEST_F(AdminTest, AuditLogPage) {
  std::string id = account("Audit Kanzlei", {"kanzlei"});
  // Leaves two entries for the account, first the granted and then the withdrawn verification.
  for (const char* value : {"true", "false"}) {
    svc().postForm("/admin/accounts/" + id + "/verifizieren", std::string("verified=") + value,
                   adminCookie_);
  }
  // Inserted directly to get an entry the routes here do not produce: an action with markup in its
  // name and no details. The page has to escape the name and leave out the details paragraph.
  query(svc().conninfo(),
        "INSERT INTO audit_log (actor_user_id, action, target_type, target_id) "
        "VALUES ('" +
            adminID_ + "', 'test.<leer>', 'konto', 'ohne-details')");
  auto page = svc().get("/admin/audit-log", adminCookie_);
  ASSERT_EQ(page.status, 200);
  for (const char* text :
       {"<title>Audit-Log — Postwach</title>", "<h1>Audit-Log</h1>",
        "<p><a href=\"/admin\">&larr; Admin</a></p>", "<ul class=\"beteiligte\">"}) {
    EXPECT_TRUE(contains(page.body, text)) << text;
  }
  // Takes the newest row that matches. For the account's id alone that is the withdrawn
  // verification; the earlier one is reached only with a condition on its action.
  auto second = [&](const std::string& where) {
    return sql("SELECT to_char(created_at AT TIME ZONE '" + std::string(kZone) +
               "', 'DD.MM.YYYY HH24:MI:SS') || CASE WHEN (created_at AT TIME ZONE '" +
               std::string(kZone) + "') - (created_at AT TIME ZONE 'UTC') = interval '2 hours' "
               "THEN ' CEST' ELSE ' CET' END FROM audit_log WHERE " + where +
               " ORDER BY created_at DESC LIMIT 1");
  };
  // One string for three neighbouring entries, so that it checks their order, their texts, and
  // that nothing stands between them. The two known actions appear in German, the unknown one as
  // it is stored.
  std::string expected =
      "<li class=\"beteiligter\">\n      <div class=\"beteiligter-kopf\">" +
      second("target_id = 'ohne-details'") +
      " — <strong>test.&lt;leer&gt;</strong> (konto ohne-details) — von betrieb@example.de</div>\n    </li>\n"
      "    <li class=\"beteiligter\">\n      <div class=\"beteiligter-kopf\">" +
      second("target_id = '" + id + "'") + " — <strong>Freigabe fürs Verzeichnis entzogen</strong> (account " + id +
      ") — von betrieb@example.de</div>\n      <p>Kanzlei-Verzeichnis: Freigabe entzogen</p>\n    </li>\n"
      "    <li class=\"beteiligter\">\n      <div class=\"beteiligter-kopf\">" +
      second("target_id = '" + id + "' AND action = 'account.verified'") +
      " — <strong>Kanzlei fürs Verzeichnis freigegeben</strong> (account " + id +
      ") — von betrieb@example.de</div>\n      <p>Kanzlei-Verzeichnis: Freigabe erteilt</p>\n    </li>";
  EXPECT_TRUE(contains(page.body, expected)) << page.body.substr(0, 2000);
  // The actor is named by e-mail address in each entry; the user's id must not appear.
  EXPECT_FALSE(contains(page.body, adminID_));
}

// The binary's operator commands: the password only from standard input,
// under the registration's rules.
TEST_F(AdminTest, CreateCommand) {
  // Takes the address that the last case tries to create again, with the role "creator".
  svc().registerUser("vergeben@example.de");
  struct Case {
    std::string name, email, input;
    int status;
    std::string message;   // on standard error
    std::string password;  // that logs in afterwards, when it worked
  };
  // The limits are tried at their edges: 8 bytes pass and 7 do not, and 73 is one more than bcrypt
  // takes. The bytes \xfc\xdf are Latin-1 letters and not valid UTF-8. The endless line has 5000
  // bytes and no line end, so it meets the limit on reading, 1024, and is reported with that
  // message instead of bcrypt's.
  const Case cases[] = {
      {"Zeile mit LF", "neu1@example.de", "sicher-genug\n", 0, "", "sicher-genug"},
      {"Zeile mit CRLF", "neu2@example.de", "sicher-genug\r\n", 0, "", "sicher-genug"},
      {"ohne Zeilenende, Leerzeichen bleiben", "neu3@example.de", " mit Leer äöü ", 0, "",
       " mit Leer äöü "},
      {"nur die erste Zeile", "neu4@example.de", "erste-zeile\nzweite-zeile\n", 0, "",
       "erste-zeile"},
      {"acht Bytes", "neu5@example.de", "12345678\n", 0, "", "12345678"},
      {"sieben Bytes", "kurz@example.de", "1234567\n", 1,
       "auth: passwort muss mindestens 8 Zeichen haben", ""},
      {"73 Bytes", "lang@example.de", std::string(73, 'x') + "\n", 1,
       "auth: passwort hashen: bcrypt: password length exceeds 72 bytes", ""},
      {"leer", "leer@example.de", "", 1, "kein Passwort auf der Standardeingabe", ""},
      {"leere Zeile", "leer2@example.de", "\n", 1, "kein Passwort auf der Standardeingabe", ""},
      {"kein UTF-8", "latin@example.de", "gr\xfc\xdf-gott-123\n", 1,
       "E-Mail-Adresse und Passwort müssen UTF-8-Text ohne NUL-Byte sein", ""},
      {"endlose Zeile", "endlos@example.de", std::string(5000, 'x'), 1,
       "Passwort länger als 1024 Bytes", ""},
      {"vergeben", "vergeben@example.de", "sicher-genug\n", 1,
       "E-Mail-Adresse \"vergeben@example.de\" ist schon vergeben", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before each run: neither a refused nor a successful creation may change the number of
    // accounts.
    std::string accounts = sql("SELECT count(*) FROM account");
    CommandResult r = admin({"create", c.email}, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_TRUE(contains(r.err, "postwach admin create: " + c.message)) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(sql("SELECT count(*) FROM account"), accounts);
      // A refused new address leaves no user, so the query gives an empty text. The address
      // already taken keeps its old role, which shows that create does not promote an existing
      // user.
      EXPECT_EQ(sql("SELECT role FROM app_user WHERE email = " + sqlText(c.email)),
                c.email == "vergeben@example.de" ? "creator" : "");
      continue;
    }
    // Reads user and account together, because the command's message below names both ids.
    auto row = query(svc().conninfo(),
                     "SELECT u.id, u.role, a.id, a.name, a.verified FROM app_user u JOIN account "
                     "a ON a.id = u.account_id WHERE u.email = " +
                         sqlText(c.email));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][1], "admin");
    EXPECT_EQ(row[0][3], "Postwach-Betrieb");
    EXPECT_EQ(row[0][4], "f");
    EXPECT_EQ(r.out, "Admin \"" + c.email + "\" angelegt (Nutzer " + *row[0][0] +
                         ", Operator-Account \"Postwach-Betrieb\" " + *row[0][2] + ")\n");
    // Every operator joins the one operator account the first one made.
    EXPECT_EQ(*row[0][2], sql("SELECT account_id FROM app_user WHERE email = 'betrieb@example.de'"));
    // The suite's first operator already brought the account into being, so each new one adds a
    // user only.
    EXPECT_EQ(sql("SELECT count(*) FROM account"), accounts);
    // Logging in shows which bytes were kept as the password: LF and CRLF are dropped, spaces at
    // both ends stay, and a second line is ignored.
    auto login =
        svc().postForm("/login", urlEncode({{"email", c.email}, {"password", c.password}}));
    EXPECT_EQ(login.status, 303);
    EXPECT_EQ(login.header("location"), "/admin");
    // The redirect alone would not prove the role, so the new session also has to open the admin
    // page.
    EXPECT_EQ(svc().get("/admin", cookieHeader(testing::sessionToken(login))).status, 200);
  }
}

// Granting changes the role of an existing user and needs no password, so standard input is empty.
TEST_F(AdminTest, GrantCommand) {
  // The session is opened before the grant and kept, to show at the end that the new role applies
  // without another login.
  std::string token = svc().registerUser("befoerdert@example.de", "geheim123", "kanzlei");
  EXPECT_EQ(svc().get("/admin", cookieHeader(token)).status, 404);
  std::string userID = sql("SELECT id FROM app_user WHERE email = 'befoerdert@example.de'");
  struct Case {
    std::string email;
    int status;
    std::string out, err;
  };
  // The order matters: the first run promotes, the second finds an admin and still succeeds with
  // status 0. The address with a capital B is not found, so the spelling has to match exactly.
  const Case cases[] = {
      {"befoerdert@example.de", 0,
       "\"befoerdert@example.de\" ist jetzt Admin (vorher \"kanzlei\", Nutzer " + userID + ")\n",
       ""},
      {"befoerdert@example.de", 0, "\"befoerdert@example.de\" ist bereits Admin\n", ""},
      {"Befoerdert@example.de", 1, "",
       "postwach admin grant: kein Nutzer mit der E-Mail-Adresse \"Befoerdert@example.de\""},
      {"niemand@example.de", 1, "",
       "postwach admin grant: kein Nutzer mit der E-Mail-Adresse \"niemand@example.de\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    CommandResult r = admin({"grant", c.email}, "");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
  }
  // The session the user already had now opens the admin area.
  EXPECT_EQ(sql("SELECT role FROM app_user WHERE id = '" + userID + "'"), "admin");
  EXPECT_EQ(svc().get("/admin", cookieHeader(token)).status, 200);
}

// Status 2 stands for a command line that is not understood and comes with the usage text; status
// 1 stands for a valid command that failed.
TEST_F(AdminTest, CommandLineAndDatabaseFailures) {
  const std::string usage = "Aufruf:\n  postwach admin create EMAIL";
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after "admin"
    std::map<std::string, std::string> env;
    int status;
    std::string err;
  };
  // A password given as a further argument is refused like any other wrong call. The last case
  // uses port 1 on the local host, where no database is expected to listen, so the command fails
  // at its first step, the migration.
  const Case cases[] = {
      {"nur admin", {}, {}, 2, usage},
      {"ohne E-Mail", {"create"}, {}, 2, usage},
      {"leere E-Mail", {"create", ""}, {}, 2, usage},
      {"Passwort auf der Kommandozeile", {"create", "arg@example.de", "geheim123"}, {}, 2, usage},
      {"unbekannter Befehl", {"delete", "arg@example.de"}, {}, 2, usage},
      {"ohne DATABASE_URL",
       {"create", "arg@example.de"},
       {{"DATABASE_URL", "<unset>"}},
       1,
       "postwach admin create: DATABASE_URL is required"},
      {"leere DATABASE_URL",
       {"grant", "arg@example.de"},
       {{"DATABASE_URL", ""}},
       1,
       "postwach admin grant: DATABASE_URL is required"},
      {"Datenbank nicht erreichbar",
       {"create", "arg@example.de"},
       {{"DATABASE_URL", "host=127.0.0.1 port=1 dbname=x user=x"}},
       1,
       "postwach admin create: migrate: store: migration driver: "},
  };
  // Taken once before all cases, because none of them may create a user.
  std::string users = sql("SELECT count(*) FROM app_user");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets an acceptable password on standard input, so that a failure comes from the
    // arguments or the database and not from the password.
    CommandResult r = admin(c.args, "geheim12345\n", c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The first word must be "admin"; other arguments do not start the server.
  CommandResult other = testing::runCommand(
      POSTWACH_BINARY, {"serve"}, environmentWith({{"DATABASE_URL", svc().conninfo()}}), "");
  // Status 2 shows that the process ended by itself, although it had a usable database to serve
  // from.
  EXPECT_EQ(other.status, 2);
  EXPECT_TRUE(contains(other.err, usage));
  EXPECT_EQ(sql("SELECT count(*) FROM app_user"), users);
}

// A fresh database: the command migrates it before creating the operator.
TEST_F(AdminTest, CreateMigratesAnEmptyDatabase) {
  // Separate from the suite's database, where the service has already been running. The command
  // gets it through DATABASE_URL, which replaces the default in admin.
  testing::TestDatabase fresh("admin_fresh");
  CommandResult r =
      admin({"create", "erst@example.de"}, "sicher-genug\n", {{"DATABASE_URL", fresh.conninfo()}});
  EXPECT_EQ(r.status, 0) << r.err;
  // The schema_migrations table exists only once migrations have run, and a false dirty flag means
  // that none was left half done.
  EXPECT_EQ(queryValue(fresh.conninfo(), "SELECT dirty FROM schema_migrations"), "f");
  EXPECT_EQ(
      queryValue(fresh.conninfo(), "SELECT role FROM app_user WHERE email = 'erst@example.de'"),
      "admin");
}

// The dashboard and the empty pages need a database of their own: their
// numbers count everything in it.
class AdminDashboardTest : public AdminSuite {
 protected:
  // Makes no operator here; the test does that itself and knows from then on exactly what the
  // database holds.
  static void SetUpTestSuite() { startService("admin_dashboard", {{"TZ", kZone}}); }
};

// The steps build on each other: the empty pages must be seen before accounts and entries exist,
// and the numbers at the end include the entries of the earlier posts.
TEST_F(AdminDashboardTest, BadgesEmptyPagesAndTheAuditCap) {
  std::string cookie = createOperator("dashboard@example.de");
  // Uses EXPECT because the lambda returns the body, and a failing ASSERT returns without a value.
  auto dashboard = [&] {
    auto page = svc().get("/admin", cookie);
    EXPECT_EQ(page.status, 200);
    return page.body;
  };
  // The whole list of tiles as one string, so that each number is tied to its own tile and a
  // swapped pair of numbers is noticed.
  auto badges = [&](int accounts, int unverified, int recent) {
    return "<ul class=\"admin-kacheln\">\n"
           "    <li><a href=\"/admin/accounts\">Accounts <span class=\"status\">" +
           std::to_string(accounts) +
           "</span></a></li>\n"
           "    <li><a href=\"/admin/accounts?rolle=kanzlei&amp;verifiziert=nein\">Unverifizierte "
           "Kanzleien <span class=\"status "
           "status-mittel\">" +
           std::to_string(unverified) +
           "</span></a></li>\n"
           "    <li><a href=\"/admin/audit-log\">Audit-Log <span class=\"status\">" +
           std::to_string(recent) +
           " neueste</span></a></li>\n"
           "    <li><a href=\"/kanzleien\">Öffentliches Kanzlei-Verzeichnis ansehen</a></li>\n"
           "  </ul>";
  };

  // Only the operator's own account so far, which waits for nothing;
  // nothing audited.
  std::string first = dashboard();
  EXPECT_TRUE(contains(first, badges(1, 0, 0))) << first;
  for (const char* text : {"<title>Admin — Postwach</title>", "<h1>Admin</h1>",
                           "<a href=\"/admin\">Admin</a>", "action=\"/logout\""}) {
    EXPECT_TRUE(contains(first, text)) << text;
  }
  EXPECT_TRUE(contains(svc().get("/admin/audit-log", cookie).body,
                       "<p class=\"hinweis\">Noch keine Einträge.</p>"));
  // Requested without a cookie. The list element itself must be missing too, not just its entries.
  auto directory = svc().get("/kanzleien");
  EXPECT_TRUE(contains(directory.body, "<p class=\"hinweis\">Noch keine Kanzlei gelistet.</p>"));
  EXPECT_FALSE(contains(directory.body, "beitraege-liste"));

  // Only unverified accounts with a law-firm user count: not the other
  // roles, not one without any user.
  std::string kanzlei = account("Kanzlei", {"kanzlei"});
  account("Creator", {"creator"});
  account("Agentur", {"agentur"});
  account("Marke verifiziert", {"marke"}, true);
  account("Ohne Nutzer", {});
  struct Step {
    int posts;  // verification posts before looking
    int accounts, unverified, recent;
  };
  // The posts alternate true/false on the law firm, which ends unverified
  // after an even number and verified after an odd one.
  const Step steps[] = {{0, 6, 1, 0}, {3, 6, 0, 3}, {2, 6, 0, 5}, {1, 6, 1, 5}};
  // Runs on across the steps, so that the alternation continues where the previous step ended: the
  // second step posts true, false, true and the third begins with false.
  int posted = 0;
  for (const Step& step : steps) {
    for (int i = 0; i < step.posts; ++i, ++posted) {
      svc().postForm("/admin/accounts/" + kanzlei + "/verifizieren",
                     posted % 2 == 0 ? "verified=true" : "verified=false", cookie);
    }
    SCOPED_TRACE("nach " + std::to_string(posted) + " Änderungen");
    std::string page = dashboard();
    EXPECT_TRUE(contains(page, badges(step.accounts, step.unverified, step.recent))) << page;
  }

  // The tile leads to the law firms that wait.
  auto waiting = svc().get("/admin/accounts?rolle=kanzlei&verifiziert=nein", cookie);
  // The law firm is unverified again after six posts, so it is the one account that meets both
  // filters.
  EXPECT_EQ(occurrences(waiting.body, "<li><a href=\"/admin/accounts/"), 1u);
  EXPECT_TRUE(contains(waiting.body, "/admin/accounts/" + kanzlei + "\""));

  // 200 entries a page, newest first, and the older ones on the next.
  query(svc().conninfo(),
        "INSERT INTO audit_log (actor_user_id, action, target_type, target_id, created_at) "
        "SELECT id, 'test.cap', 'test', 'cap-' || g, now() + g * interval '1 second' "
        "FROM app_user, generate_series(1, 205) g WHERE email = 'dashboard@example.de'");
  // The 205 rows are dated 1 to 205 seconds ahead, so cap-205 is the newest and all of them sort
  // before the six verification entries.
  auto log = svc().get("/admin/audit-log", cookie);
  ASSERT_EQ(log.status, 200);
  // The pattern needs the target type "test", so verification entries are not captured; the count
  // of list items below covers every entry.
  std::vector<std::string> targets = captures(log.body, R"(\(test (cap-\d+)\) — von )");
  // ASSERT, because front() and back() below need a vector that is not empty.
  ASSERT_EQ(targets.size(), 200u);
  EXPECT_EQ(occurrences(log.body, "<li class=\"beteiligter\">"), 200u);
  EXPECT_EQ(targets.front(), "cap-205");
  // 200 entries counted down from 205 end at 6.
  EXPECT_EQ(targets.back(), "cap-6");
  EXPECT_FALSE(contains(log.body, "Kanzlei fürs Verzeichnis freigegeben"));
  // The delimiter re is needed because the pattern itself contains a parenthesis followed by a
  // quote, which would end a plain raw string. The link is followed as the page gives it, so the
  // test does not fix the form of the address.
  std::vector<std::string> older = captures(log.body, R"re(<a href="([^"]+)" rel="next">Ältere Einträge</a>)re");
  ASSERT_EQ(older.size(), 1u);
  auto next = svc().get(older[0], cookie);
  ASSERT_EQ(next.status, 200);
  EXPECT_EQ(captures(next.body, R"(\(test (cap-\d+)\) — von )"),
            (std::vector<std::string>{"cap-5", "cap-4", "cap-3", "cap-2", "cap-1"}));
  // 211 entries in all less the 200 on the first page: the five captured above and the six
  // verifications.
  EXPECT_EQ(occurrences(next.body, "<li class=\"beteiligter\">"), 11u);
  EXPECT_FALSE(contains(next.body, "rel=\"next\""));
  EXPECT_TRUE(contains(next.body, "<a href=\"/admin/audit-log\">Zu den neuesten Einträgen</a>"));
}

}  // namespace
}  // namespace postwach
