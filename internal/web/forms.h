#pragma once
// Reading request forms: URL-encoded bodies and query strings, and
// multipart/form-data bodies. File parts are views into the request body,
// which the transport holds within the route's body limit; nothing is
// copied and nothing is written to disk.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "web/http.h"

namespace postwach::web {

struct FilePart {
  std::string fieldName;
  std::string fileName;     // last path element of the client's file name, never empty
  std::string contentType;  // as sent, possibly empty
  std::string_view data;    // into the request body
};

class Form {
 public:
  // The first value of the field; a body value wins over a query value of
  // the same name; a missing field reads as empty.
  std::string_view value(std::string_view name) const;
  // The first file part of the field, or nullptr.
  const FilePart* file(std::string_view name) const;

  std::vector<std::pair<std::string, std::string>> bodyValues;
  std::vector<std::pair<std::string, std::string>> queryValues;
  std::vector<FilePart> files;
};

// The body is not multipart/form-data (the URL-encoded values are read).
inline constexpr core::Sentinel ErrNotMultipart{"request Content-Type isn't multipart/form-data", core::ErrorKind::Invalid};

// Query string plus, for application/x-www-form-urlencoded, the body.
core::Result<Form> parseForm(const Request& req);
// Query string plus a multipart/form-data body. A body of another type gives
// ErrNotMultipart together with the form read by parseForm in `fallback`.
core::Result<Form> parseMultipartForm(const Request& req, Form* fallback = nullptr);

// A value for a query string: everything but letters, digits and -._~
// percent-encoded, a space as "+".
std::string queryEscape(std::string_view value);

// Parses "a=1&b=x+y" into pairs; false on a malformed escape.
bool parseURLEncoded(std::string_view text, std::vector<std::pair<std::string, std::string>>& out);

// Multipart parsing of a body with the given boundary (exposed for fuzzing).
core::Status parseMultipartBody(std::string_view body, std::string_view boundary, Form& form);

// A list page's cursor in its address, "<microseconds since 1970>_<ID>":
// the last entry of the page before. None for anything else, so that a
// cursor that was tampered with shows the first page.
struct PageCursor {
  core::Timestamp createdAt;
  std::string_view id;  // into the text parsed
};
std::optional<PageCursor> parsePageCursor(std::string_view text);

// 8-4-4-4-12 hexadecimal digits: what the store can take as an ID.
bool looksLikeUUID(std::string_view s);

// The first cookie of that name in the Cookie headers; empty when none.
std::string cookieValue(const Request& req, std::string_view name);

// An instant as an HTTP date, "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);

}  // namespace postwach::web
