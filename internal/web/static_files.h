#pragma once
// Serving the embedded static directory from memory, and content types.
#include <chrono>
#include <map>
#include <optional>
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

// Answers a GET or HEAD with data, the way a file server does: the response's
// Content-Type is kept, Last-Modified is sent when a modification time is
// known, conditional requests (If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since) answer 412 or 304, and a single byte
// range (honouring If-Range) answers 206. Several ranges get the whole body.
void serveContent(const Request& req, Response& res,
                  std::optional<std::chrono::system_clock::time_point> modified,
                  std::string_view data);

// An HTTP date (RFC 1123, RFC 850 or asctime form) as an instant.
std::optional<std::chrono::sys_seconds> parseHTTPDate(std::string_view text);

// The content type for a file name's extension; empty when unknown.
std::string_view contentTypeByExtension(std::string_view name);
// The content type sniffed from the first bytes of a body.
std::string_view detectContentType(std::string_view body);

}  // namespace postwach::web
