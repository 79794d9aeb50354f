#pragma once
// Serving the embedded static directory from memory, and content types.
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/embedded.h"
#include "web/http.h"

namespace postwach::web {

class StaticFiles {
 public:
  // Files whose embedded path begins with "static/" are served; the URL path
  // without its leading slash is the embedded path.
  explicit StaticFiles(std::span<const core::EmbeddedFile> files);
  void serve(const Request& req, Response& res) const;

 private:
  void serveFile(const Request& req, Response& res, std::string_view name,
                 std::string_view data) const;
  void listDirectory(Response& res, const std::string& dir) const;

  std::map<std::string, std::string_view, std::less<>> files_;
  std::set<std::string, std::less<>> directories_;
};

// The content type for a file name's extension; empty when unknown.
std::string_view contentTypeByExtension(std::string_view name);
// The content type sniffed from the first bytes of a body.
std::string_view detectContentType(std::string_view body);

}  // namespace postwach::web
