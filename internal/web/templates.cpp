/*
 * Turns the embedded HTML files into a set of ready-to-render Mustache templates. Parsing cuts the
 * files into named sections, puts page sections into the frame, expands includes as plain text and
 * only then hands each result to Mustache. The order matters: the frame may be defined in any
 * file, so framing waits until all of them are split, and expansion comes after framing because
 * both the frame and the pages may hold includes. The first error fails the whole parse.
 */
#include "web/templates.h"

#include <kainjow/mustache.hpp>

#include <regex>
#include <vector>

namespace postwach::web {
namespace {

using Mustache = kainjow::mustache::basic_mustache<std::string>;

// Also what ends a cycle: a template that includes itself reaches depth 9 and fails instead of
// recursing without end.
constexpr int kMaxIncludeDepth = 8;

using Sources = std::map<std::string, std::string, std::less<>>;

// The template every page is put into: it holds the document's head, the
// navigation and the page's box, and "{{> content}}" where the page goes.
constexpr std::string_view kFrame = "frame";
// Searched for literally, so the frame must spell it with exactly this spacing, although other
// includes may vary theirs.
constexpr std::string_view kContent = "{{> content}}";

// Splits a file into its named sections. A section opened with "page:"
// instead of "template:" is a page's content: it is put into the frame.
core::Status splitSections(std::string_view path, std::string_view text, Sources& sources,
                           std::vector<std::string>& pages) {
  // The marker takes its own line break with it, so a section does not start with an empty line.
  static const std::regex marker(
      R"(\{\{!\s*(template|page):\s*([A-Za-z0-9_-]+)\s*\}\}[ \t]*\r?\n?)");
  std::string content(text);
  // The iterators point into content, which must therefore stay alive and unchanged until the loop
  // ends.
  auto begin = std::sregex_iterator(content.begin(), content.end(), marker);
  auto end = std::sregex_iterator();
  if (begin == end) return core::fail(std::string(path) + ": no template section");
  std::string_view before(content.data(), static_cast<std::size_t>(begin->position()));
  if (before.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    return core::fail(std::string(path) + ": text before the first template section");
  }
  for (auto it = begin; it != end; ++it) {
    auto next = std::next(it);
    // A section runs from the end of its marker to the start of the next. In "{{! template: a
    // }}\nHi\n{{! page: b }}" start is 19 and stop is 22, which gives "Hi\n".
    std::size_t start = static_cast<std::size_t>(it->position() + it->length());
    std::size_t stop = next == end ? content.size() : static_cast<std::size_t>(next->position());
    std::string name = (*it)[2].str();
    // The map is shared by all files, so a name repeated in another file is caught too.
    if (!sources.emplace(name, content.substr(start, stop - start)).second) {
      return core::fail(std::string(path) + ": template " + name + " defined twice");
    }
    if ((*it)[1].str() == "page") pages.push_back(std::move(name));
  }
  return {};
}

// Puts every page's content into the frame.
core::Status framePages(Sources& sources, const std::vector<std::string>& pages) {
  if (pages.empty()) return {};
  auto frame = sources.find(kFrame);
  if (frame == sources.end()) return core::fail("no frame template for the pages");
  std::size_t slot = frame->second.find(kContent);
  if (slot == std::string::npos) return core::fail("the frame has no {{> content}}");
  for (const std::string& page : pages) {
    // The lookup cannot miss: splitSections lists a page only after storing its source.
    std::string& source = sources.find(page)->second;
    std::string framed = frame->second;
    framed.replace(slot, kContent.size(), source);
    source = std::move(framed);
  }
  return {};
}

// Replaces every "{{> name}}" by the named template's source.
core::Result<std::string> expandIncludes(const std::string& source, const Sources& all,
                                         int depth) {
  static const std::regex include(R"(\{\{>\s*([A-Za-z0-9_-]+)\s*\}\})");
  if (depth > kMaxIncludeDepth) return core::fail("templates include each other too deeply");
  std::string out;
  std::size_t last = 0;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), include);
       it != std::sregex_iterator(); ++it) {
    // For "a{{> b}}c" this copies "a", then last becomes 8 and the final append adds "c".
    out.append(source, last, static_cast<std::size_t>(it->position()) - last);
    auto found = all.find((*it)[1].str());
    if (found == all.end()) return core::fail("no such template: " + (*it)[1].str());
    auto expanded = expandIncludes(found->second, all, depth + 1);
    if (!expanded) return expanded;
    out += *expanded;
    last = static_cast<std::size_t>(it->position() + it->length());
  }
  out.append(source, last);
  return out;
}

}  // namespace

// Defined here because the header only declares basic_mustache, and unique_ptr needs the complete
// type to delete it.
TemplateSet::~TemplateSet() = default;

core::Result<std::shared_ptr<const TemplateSet>> TemplateSet::parse(
    std::span<const core::EmbeddedFile> files) {
  Sources sources;
  std::vector<std::string> pages;
  for (const core::EmbeddedFile& file : files) {
    if (!file.path.starts_with("templates/") || !file.path.ends_with(".html")) continue;
    if (auto ok = splitSections(file.path, file.data, sources, pages); !ok) {
      return core::wrapped("web: templates parsen: ", std::move(ok.error()));
    }
  }
  if (auto ok = framePages(sources, pages); !ok) {
    return core::wrapped("web: templates parsen: ", std::move(ok.error()));
  }
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<TemplateSet> set(new TemplateSet());
  for (const auto& [name, source] : sources) {
    // The frame and its "content" slot are no template of their own.
    if (name == kFrame) continue;
    auto expanded = expandIncludes(source, sources, 0);
    if (!expanded) {
      return core::wrapped("web: templates parsen: " + name + ": ", std::move(expanded.error()));
    }
    auto tmpl = std::make_unique<Mustache>(*expanded);
    if (!tmpl->is_valid()) {
      return core::fail("web: templates parsen: " + name + ": " + tmpl->error_message());
    }
    // Built in place by operator[], since the atomic in Parsed can be neither copied nor moved.
    set->templates_[name].tree = std::move(tmpl);
  }
  return std::shared_ptr<const TemplateSet>(std::move(set));
}

bool TemplateSet::has(std::string_view name) const { return templates_.contains(name); }

core::Status TemplateSet::render(std::string_view name, const TemplateData& data,
                                 std::string& out) const {
  auto found = templates_.find(name);
  if (found == templates_.end()) return core::fail("no such template: " + std::string(name));
  // Rendering reads the parsed tree only: templates hold no lambdas and no
  // partials (includes are resolved at parse time), so one set serves all
  // threads.
  Mustache& tmpl = *found->second.tree;
  std::atomic<std::size_t>& lastSize = found->second.lastSize;
  // Only a hint, hence the relaxed order. The caller's text counts as well: with 100 bytes in out
  // and a last size of 5000, room for 5100 is reserved.
  out.reserve(out.size() + lastSize.load(std::memory_order_relaxed));
  const std::size_t before = out.size();
  tmpl.render(data, [&out](const std::string& text) { out += text; });
  // On failure, out is not rolled back and the size hint keeps its old value.
  if (!tmpl.is_valid()) return core::fail(tmpl.error_message());
  lastSize.store(out.size() - before, std::memory_order_relaxed);
  return {};
}

}  // namespace postwach::web
