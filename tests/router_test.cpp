/*
 * Checks how requests find their handler, how paths are cleaned, and how the assembled service
 * answers, all by direct calls without a socket. The fixture registers handlers that write their
 * own pattern and path values into the body, so the body shows which route was chosen. A table of
 * requests then goes through match and serve, and status, body and headers are compared. The last
 * test builds a real Server and asks it for a few paths in the same way.
 */
#include <gtest/gtest.h>

#include "web/router.h"
#include "web/server.h"

namespace postwach::web {
namespace {

// A router whose handlers record which pattern answered and the path values.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* pattern : {"GET /health", "POST /logout", "GET /{$}", "GET /beitraege",
                                "GET /beitraege/{id}", "POST /beitraege/{id}/beteiligte/{pid}/loeschen",
                                "GET /static/", "POST /items", "GET /items"}) {
      // The handler runs long after this loop, so it captures its own copy of the pattern as a
      // string.
      std::string name = pattern;
      router_.handle(pattern, {.handler = [name](Request& req, Response& res) {
                                 res.body = name;
                                 // The values are appended in the order they are held, and the
                                 // table expects "id=1 pid=2", so that order is part of the check.
                                 for (const auto& [k, v] : req.pathValues) {
                                   res.body += " " + k + "=" + v;
                                 }
                               }});
    }
  }

  // Splits the target at the first question mark and leaves the path percent-encoded, because
  // decoding is part of what the router is tested for.
  Response serve(const std::string& method, const std::string& target) {
    Request req;
    req.method = method;
    std::size_t q = target.find('?');
    // Without a question mark q is npos, and substr then returns the whole target.
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
    Response res;
    router_.serve(router_.match(req), req, res);
    return res;
  }

  Router router_;
};

// The rows fix these rules: HEAD is answered by a GET route, and Allow names both; {$} matches the
// root alone; {id} takes exactly one segment that isn't empty. Segments are split before they are
// decoded, so a%2Fb stays one id, "a/b". A pattern ending in a slash covers everything below it,
// and the path without the slash is redirected there with its query kept.
TEST_F(RouterTest, MatchingTable) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;      // handler's answer, or the router's own text
    std::string location;  // for 301
    std::string allow;     // for 405
  };
  const Case cases[] = {
      {"GET", "/health", 200, "GET /health", "", ""},
      {"HEAD", "/health", 200, "GET /health", "", ""},
      {"POST", "/health", 405, "Method Not Allowed\n", "", "GET, HEAD"},
      {"GET", "/logout", 405, "Method Not Allowed\n", "", "POST"},
      {"DELETE", "/items", 405, "Method Not Allowed\n", "", "GET, HEAD, POST"},
      {"GET", "/", 200, "GET /{$}", "", ""},
      {"GET", "/unbekannt", 404, "404 page not found\n", "", ""},
      {"GET", "/beitraege", 200, "GET /beitraege", "", ""},
      {"GET", "/beitraege/", 404, "404 page not found\n", "", ""},
      {"GET", "/beitraege/abc", 200, "GET /beitraege/{id} id=abc", "", ""},
      {"GET", "/beitraege/a%20b", 200, "GET /beitraege/{id} id=a b", "", ""},
      {"GET", "/beitraege/a%2Fb", 200, "GET /beitraege/{id} id=a/b", "", ""},
      {"GET", "/beitraege/abc/def", 404, "404 page not found\n", "", ""},
      {"POST", "/beitraege/1/beteiligte/2/loeschen", 200,
       "POST /beitraege/{id}/beteiligte/{pid}/loeschen id=1 pid=2", "", ""},
      {"GET", "/beitraege/1/beteiligte/2/loeschen", 405, "Method Not Allowed\n", "", "POST"},
      {"GET", "/static/", 200, "GET /static/", "", ""},
      {"GET", "/static/fonts/x.woff2", 200, "GET /static/", "", ""},
      {"POST", "/static/app.css", 405, "Method Not Allowed\n", "", "GET, HEAD"},
      {"GET", "/static", 301, "", "/static/", ""},
      {"GET", "/static?x=1", 301, "", "/static/?x=1", ""},
      {"GET", "//health", 301, "", "/health", ""},
      {"GET", "/a/../health", 301, "", "/health", ""},
      {"GET", "/./health?q=1", 301, "", "/health?q=1", ""},
      {"GET", "/static/./fonts/", 301, "", "/static/fonts/", ""},
      // The clean-up never sends the browser to another host: "/\\x" is "//x" to it.
      {"GET", "/./\\evil.example", 301, "", "/%5Cevil.example", ""},
      {"GET", "/.//\\evil.example?a\\b", 301, "", "/%5Cevil.example?a%5Cb", ""},
      {"GET", "/beitraege/%zz", 400, "400 Bad Request\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response res = serve(c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(res.headers.get("Location"), c.location);
      // For redirects only the target counts; their body and Allow header are left unchecked.
      continue;
    }
    EXPECT_EQ(res.body, c.body);
    // Compared for every row but the redirects, so an answer other than 405 must carry no Allow
    // header.
    EXPECT_EQ(res.headers.get("Allow"), c.allow);
    if (c.status >= 400) {
      EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// A trailing slash survives, but a final "." or ".." leaves none: "/a/b/../" gives "/a/", while
// "/a/b/.." gives "/a". A ".." at the root stays at the root, and an empty path becomes "/".
TEST(CleanPath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},           {"", "/"},          {"//", "/"},           {"/a//b", "/a/b"},
      {"/a/b/", "/a/b/"},   {"/a/./b", "/a/b"}, {"/a/../b", "/b"},     {"/../a", "/a"},
      {"/a/b/..", "/a"},    {"/a/..", "/"},     {"/a/b/../", "/a/"},   {"/a/.", "/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

// The service's own route table: every route answers (placeholders included),
// and /health needs nothing but the server.
TEST(ServerRoutes, HealthAndTable) {
  auto server = Server::NewServer(std::make_shared<extract::Engine>(), {}, nullptr, nullptr, "dossiers", "assets", {});
  ASSERT_TRUE(server) << server.error().message();
  // The path is set as given, with no query split off, so callers must pass a bare path.
  auto serve = [&](const std::string& method, const std::string& path) {
    Request req;
    req.method = method;
    req.path = path;
    Response res;
    (*server)->ServeHTTP(req, res);
    return res;
  };
  Response health = serve("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(health.body, R"({"ok":true})");

  Response post = serve("POST", "/health");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.get("Allow"), "GET, HEAD");
  // A 405 that names POST shows that the route is registered without running its handler.
  EXPECT_EQ(serve("GET", "/logout").headers.get("Allow"), "POST");
  EXPECT_EQ(serve("GET", "/unbekannt").status, 404);
  EXPECT_EQ(serve("GET", "/beitraege/").status, 404);
  EXPECT_EQ(serve("GET", "/static").headers.get("Location"), "/static/");
  EXPECT_EQ(serve("GET", "/static/app.css").status, 200);
}

}  // namespace
}  // namespace postwach::web
