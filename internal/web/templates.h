#pragma once
// The page templates: every embedded "templates/*.html" file, parsed once.
// A file defines one or more named templates; each section starts with a
// line "{{! template: name }}". "{{> name}}" includes another template and is
// resolved when the set is parsed, so rendering never parses again. A
// section that starts with "{{! page: name }}" is a whole page's content:
// it is put into the "frame" template (document head, navigation, the
// page's box) at its "{{> content}}".
#include <atomic>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/embedded.h"
#include "core/error.h"

namespace kainjow::mustache {
template <typename StringType>
class basic_mustache;
template <typename StringType>
class basic_data;
}  // namespace kainjow::mustache

namespace postwach::web {

using TemplateData = kainjow::mustache::basic_data<std::string>;

class TemplateSet {
 public:
  static core::Result<std::shared_ptr<const TemplateSet>> parse(
      std::span<const core::EmbeddedFile> files);
  ~TemplateSet();

  bool has(std::string_view name) const;
  // Renders the named template into out (appending).
  core::Status render(std::string_view name, const TemplateData& data, std::string& out) const;

 private:
  TemplateSet() = default;
  struct Parsed {
    std::unique_ptr<kainjow::mustache::basic_mustache<std::string>> tree;
    // The length of the last page rendered from it: the next one is
    // written into that much room at once instead of growing step by step.
    mutable std::atomic<std::size_t> lastSize{0};
  };
  std::map<std::string, Parsed, std::less<>> templates_;
};

}  // namespace postwach::web
