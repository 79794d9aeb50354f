/*
 * Sends requests for static files straight into the server's handler, without a socket, and checks
 * status, headers and body. One server built once serves the whole suite, and get() wraps a path
 * and an optional range into a request. The last test calls the content type functions directly,
 * without a server.
 */
#include <gtest/gtest.h>

#include "web/server.h"
#include "web/static_files.h"

namespace postwach::web {
namespace {

class StaticTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Two of the dependencies are null, so the tests keep to paths below /static/, which are
    // answered without them.
    auto created = Server::NewServer(std::make_shared<extract::Engine>(), {}, nullptr, nullptr, "dossiers", "assets", {});
    ASSERT_TRUE(created) << created.error().message();
    server_ = std::move(*created);
  }
  // Destroys the server when the suite ends and not during the destruction of static objects at
  // program exit.
  static void TearDownTestSuite() { server_.reset(); }

  // An empty range sends no Range header at all, which is a different request from one with an
  // empty header.
  Response get(const std::string& path, const std::string& range = "") {
    Request req;
    req.method = "GET";
    req.path = path;
    if (!range.empty()) req.headers.add("Range", range);
    Response res;
    server_->ServeHTTP(req, res);
    return res;
  }

  static std::unique_ptr<Server> server_;
};
std::unique_ptr<Server> StaticTest::server_;

TEST_F(StaticTest, ServesEmbeddedFilesWithTheirTypes) {
  // A size of 0 means that the length is not checked; the script and the font are pinned to their
  // exact number of bytes.
  const std::tuple<std::string, std::string, std::size_t> files[] = {
      {"/static/app.css", "text/css; charset=utf-8", 0},
      {"/static/inter.css", "text/css; charset=utf-8", 0},
      {"/static/htmx.min.js", "text/javascript; charset=utf-8", 50917},
      {"/static/fonts/inter-latin.woff2", "font/woff2", 72920},
  };
  for (const auto& [path, type, size] : files) {
    SCOPED_TRACE(path);
    Response res = get(path);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("Content-Type"), type);
    EXPECT_EQ(res.headers.get("Accept-Ranges"), "bytes");
    EXPECT_FALSE(res.headers.has("Last-Modified"));
    EXPECT_FALSE(res.body.empty());
    if (size) {
      EXPECT_EQ(res.body.size(), size);
    }
  }
  // rfind with position 0 tests for a prefix. The import has to come first, because CSS ignores an
  // @import that follows other rules.
  EXPECT_EQ(get("/static/app.css").body.rfind("@import url(\"/static/inter.css\");", 0), 0u);
}

TEST_F(StaticTest, Ranges) {
  // Expected values are computed from the file as served without a range, so they follow its size.
  const std::string whole = get("/static/htmx.min.js").body;
  const std::string size = std::to_string(whole.size());
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  };
  // Both ends of a range are inclusive: 0-9 is ten bytes. With 50917 bytes, "bytes=-5" gives
  // 50912-50916/50917, and an end beyond the file is cut to 50916. A start equal to the size is
  // one past the last byte and gives 416 with the size; a reversed range or a foreign unit gives
  // 416 without Content-Range. Several ranges at once are answered with the whole file.
  const Case cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/" + size, whole.substr(0, 10)},
      {"bytes=10-", 206, "bytes 10-" + std::to_string(whole.size() - 1) + "/" + size,
       whole.substr(10)},
      {"bytes=-5", 206, "bytes " + std::to_string(whole.size() - 5) + "-" +
                            std::to_string(whole.size() - 1) + "/" + size,
       whole.substr(whole.size() - 5)},
      {"bytes=0-999999", 206, "bytes 0-" + std::to_string(whole.size() - 1) + "/" + size, whole},
      {"bytes=" + size + "-", 416, "bytes */" + size, "invalid range: failed to overlap\n"},
      {"bytes=5-1", 416, "", "invalid range\n"},
      {"items=0-1", 416, "", "invalid range\n"},
      {"bytes=0-1,5-6", 200, "", whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Response res = get("/static/htmx.min.js", c.range);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.get("Content-Range"), c.contentRange);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST_F(StaticTest, DirectoriesAndMissingFiles) {
  Response root = get("/static/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.headers.get("Content-Type"), "text/html; charset=utf-8");
  for (const char* entry : {"<a href=\"app.css\">app.css</a>", "<a href=\"fonts/\">fonts/</a>",
                            "<a href=\"htmx.min.js\">htmx.min.js</a>",
                            "<a href=\"inter.css\">inter.css</a>"}) {
    EXPECT_NE(root.body.find(entry), std::string::npos) << entry;
  }
  EXPECT_NE(get("/static/fonts/").body.find("inter-latin.woff2"), std::string::npos);

  // Redirects settle on one address for each entry: a directory gains its closing slash, a file
  // loses it.
  Response fonts = get("/static/fonts");
  EXPECT_EQ(fonts.status, 301);
  EXPECT_EQ(fonts.headers.get("Location"), "/static/fonts/");
  Response slash = get("/static/app.css/");
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.headers.get("Location"), "/static/app.css");

  Response missing = get("/static/nichts.css");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // Templates are embedded too, but never served.
  EXPECT_EQ(get("/static/../templates/layout.html").status, 301);
  EXPECT_EQ(get("/static/templates/layout.html").status, 404);
}

TEST(ContentType, SniffingAndExtensions) {
  // Bodies with zero bytes are built with an explicit length, since a plain literal would end at
  // the first zero: the PNG sample would lose its last two bytes and the binary one would be
  // empty. Leading white space before a tag must not prevent recognition as HTML.
  const std::pair<std::string, std::string> sniffed[] = {
      {"<!DOCTYPE html>\n<html lang=\"de\">", "text/html; charset=utf-8"},
      {"  \n<html>", "text/html; charset=utf-8"},
      {"<p>Hallo</p>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"wOF2abc", "font/woff2"},
      {"Hallo Welt", "text/plain; charset=utf-8"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
  };
  for (const auto& [body, type] : sniffed) EXPECT_EQ(detectContentType(body), type) << body;
  // The extension is matched without regard to case, and only in the last path segment: the dot in
  // "a.b/noext" belongs to a directory, so the result is empty.
  EXPECT_EQ(contentTypeByExtension("a/b.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeByExtension("a.b/noext"), "");
}

}  // namespace
}  // namespace postwach::web
