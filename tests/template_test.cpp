/*
 * Parses template sets from embedded files and checks the rendered HTML, the parse error texts and
 * the full embedded set. The render test joins the real layout file with a small page defined
 * here, so the shared partials are exercised without depending on a real page.
 */
#include <gtest/gtest.h>

#include <kainjow/mustache.hpp>

#include <vector>

#include "web/templates.h"

namespace postwach::web {
// The embedded templates and static files of the web module.
std::span<const core::EmbeddedFile> embeddedFiles();

namespace {

using kainjow::mustache::data;

// Returns the embedded layout plus the given page. If no embedded file had the layout's path, the
// page would stand alone and its partials could not be resolved.
std::vector<core::EmbeddedFile> withLayout(std::string_view pagePath, std::string_view page) {
  std::vector<core::EmbeddedFile> files;
  for (const auto& f : embeddedFiles()) {
    if (f.path == "templates/layout.html") files.push_back(f);
  }
  files.push_back({pagePath, page});
  return files;
}

constexpr std::string_view kPage = R"({{! template: page }}
<!doctype html>
<html lang="de">
<head>{{> head}}</head>
<body>{{#Nav}}{{> nav}}{{/Nav}}<div class="page">{{Text}}</div></body>
</html>
)";

TEST(Templates, PageFrameTitleNavigationAndEscaping) {
  auto set = TemplateSet::parse(withLayout("templates/page.html", kPage));
  ASSERT_TRUE(set) << set.error().message();
  // One parsed set is rendered twice, so only the data differs between the runs.
  for (bool admin : {false, true}) {
    data nav;
    nav.set("IsAdmin", admin ? data::type::bool_true : data::type::bool_false);
    data page;
    page.set("Title", "Beiträge <neu>");
    // Nav must be set: the page includes the nav partial inside the Nav section, which mustache
    // skips when the value is missing.
    page.set("Nav", nav);
    page.set("Text", "<script>alert(1)</script>");
    std::string out;
    ASSERT_TRUE((*set)->render("page", page, out));
    EXPECT_NE(out.find("<title>Beiträge &lt;neu&gt; — Postwach</title>"), std::string::npos);
    EXPECT_NE(out.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
              std::string::npos);
    EXPECT_NE(out.find("<script src=\"/static/htmx.min.js\"></script>"), std::string::npos);
    EXPECT_NE(out.find("<a href=\"/beitraege\">Beiträge</a>"), std::string::npos);
    EXPECT_NE(out.find("action=\"/logout\""), std::string::npos);
    // The raw text must be absent and its escaped form present; together they show it was escaped,
    // not dropped. The head's own script tag has a src attribute and so does not match.
    EXPECT_EQ(out.find("<script>alert(1)</script>"), std::string::npos);
    EXPECT_NE(out.find("&lt;script&gt;"), std::string::npos);
    // Checks both directions: the link must appear for an admin and be missing otherwise.
    EXPECT_EQ(out.find("<a href=\"/admin\">Admin</a>") != std::string::npos, admin);
  }
}

TEST(Templates, ParseErrors) {
  // The unclosed section expects only the common prefix, leaving the rest of its message open.
  const std::pair<std::string, std::string> cases[] = {
      {"{{! template: a }}{{> fehlt}}", "no such template: fehlt"},
      {"Text davor\n{{! template: a }}x", "text before the first template section"},
      {"{{! template: a }}{{#offen}}", "web: templates parsen: "},
      {"ohne Abschnitt", "no template section"},
  };
  for (const auto& [text, expected] : cases) {
    std::vector<core::EmbeddedFile> files{{"templates/x.html", text}};
    auto set = TemplateSet::parse(files);
    ASSERT_FALSE(set) << text;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(set.error().message().rfind("web: templates parsen: ", 0), 0u);
    EXPECT_NE(set.error().message().find(expected), std::string::npos) << set.error().message();
  }
}

TEST(Templates, EveryEmbeddedTemplateParses) {
  auto set = TemplateSet::parse(embeddedFiles());
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_TRUE((*set)->has("head"));
  EXPECT_TRUE((*set)->has("nav"));
}

}  // namespace
}  // namespace postwach::web
