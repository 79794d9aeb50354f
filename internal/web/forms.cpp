/*
 * Reads what a browser sends with a request: query and body fields, uploaded files, cookies and
 * page cursors. parseForm handles the query and URL-encoded bodies; parseMultipartForm reads the
 * boundary from the Content-Type and lets parseMultipartBody cut the body into parts, whose
 * headers go through the same media type parser as the request's own. Both fill a Form, which
 * keeps query and body fields apart until a lookup by name. Malformed input ends in an error or an
 * empty result, not in an exception of this code's own.
 */
#include "web/forms.h"

#include "core/utf8.h"

#include "core/timefmt.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace postwach::web {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned because std::tolower is undefined for negative values, which a plain
  // char above 127 can be.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A media type with its parameters: "multipart/form-data; boundary=x".
struct MediaType {
  std::string type;  // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names lower case
  // The first parameter of that name wins. A missing one and an empty one look the same to the
  // caller.
  std::string param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return {};
  }
};

// Splits text at its semicolons into the type and its parameters. On false, out may already hold
// the type and some parameters, so it must not be used then.
bool parseMediaType(std::string_view text, MediaType& out) {
  std::size_t semi = text.find(';');
  out.type = lower(trim(text.substr(0, semi)));
  if (out.type.empty()) return false;
  // At the top of each round semi is the position in text of the semicolon before the next
  // parameter; both branches below have to set it again after cutting text.
  while (semi != std::string_view::npos) {
    text.remove_prefix(semi + 1);
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
      // A semicolon with nothing after it is accepted, but a parameter without "=" is not.
      if (trim(text).empty()) return true;
      return false;
    }
    std::string name = lower(trim(text.substr(0, eq)));
    text.remove_prefix(eq + 1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    std::string value;
    // A quoted value is read character by character, because a semicolon inside it does not end
    // it: "a;b.txt" stays whole. A backslash takes the next character as it is, so \" does not
    // close the quotes.
    if (!text.empty() && text.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
          value.push_back(text[++i]);
        } else if (text[i] == '"') {
          closed = true;
          break;
        } else {
          value.push_back(text[i]);
        }
      }
      if (!closed) return false;
      text.remove_prefix(i + 1);
      semi = text.find(';');
      // Only blanks may stand between the closing quote and the next semicolon.
      if (!trim(text.substr(0, semi)).empty()) return false;
    } else {
      semi = text.find(';');
      value = std::string(trim(text.substr(0, semi)));
    }
    if (name.empty()) return false;
    out.params.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

std::string baseName(std::string_view name) {
  // Browsers send the bare name; older ones sent a whole path, also with
  // backslashes.
  std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

// One part's headers, "Name: value" lines up to the blank line.
bool parsePartHeaders(std::string_view block, std::string& disposition, std::string& contentType) {
  while (!block.empty()) {
    std::size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    // The block is cut off before its blank line, so the last header has no line end and takes all
    // that is left.
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 2);
    if (line.empty()) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (equalFold(name, "Content-Disposition")) {
      // The first non-empty header counts; a repeated one changes nothing.
      if (disposition.empty()) disposition = std::string(value);
    } else if (equalFold(name, "Content-Type")) {
      if (contentType.empty()) contentType = std::string(value);
    }
  }
  return true;
}

}  // namespace

// Body fields go before query fields, so a name in the URL cannot replace one that was posted. The
// view points into this Form and must not outlive it.
std::string_view Form::value(std::string_view name) const {
  for (const auto& [k, v] : bodyValues) {
    if (k == name) return v;
  }
  for (const auto& [k, v] : queryValues) {
    if (k == name) return v;
  }
  return {};
}

// The pointer refers to an element of files and is good only while that vector stays unchanged.
// Null means no such upload.
const FilePart* Form::file(std::string_view name) const {
  for (const FilePart& f : files) {
    if (f.fieldName == name) return &f;
  }
  return nullptr;
}

std::string queryEscape(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // As an unsigned value, a byte above 127 gives hex indexes from 0 to 15: 0xC3 becomes %C3.
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

// Appends the pairs of text to out in order, repeated names included. On a bad escape it returns
// false, and the pairs before it stay in out.
bool parseURLEncoded(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  auto decode = [](std::string_view raw, std::string& result) {
    std::string spaced(raw);
    // Plus signs become blanks before the percent escapes are decoded; the other way round, a plus
    // sent as %2B would turn into a blank too.
    std::ranges::replace(spaced, '+', ' ');
    return percentDecode(spaced, result);
  };
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string key, value;
    if (!decode(pair.substr(0, eq), key)) return false;
    // A name without "=" is kept with an empty value.
    if (eq != std::string_view::npos && !decode(pair.substr(eq + 1), value)) return false;
    out.emplace_back(std::move(key), std::move(value));
  }
  return true;
}

core::Result<Form> parseForm(const Request& req) {
  Form form;
  if (req.bodyTooLarge) return core::fail("http: request body too large");
  if (!parseURLEncoded(req.rawQuery, form.queryValues)) return core::fail("invalid URL escape in query");
  MediaType type;
  std::string_view contentType = req.headers.get("Content-Type");
  // A body of another type, or with an unreadable Content-Type, is no error: only the query fields
  // are filled then.
  if (!contentType.empty() && parseMediaType(contentType, type) &&
      type.type == "application/x-www-form-urlencoded") {
    if (!parseURLEncoded(req.body, form.bodyValues)) return core::fail("invalid URL escape in body");
  }
  return form;
}

core::Result<Form> parseMultipartForm(const Request& req, Form* fallback) {
  MediaType type;
  std::string_view contentType = req.headers.get("Content-Type");
  if (contentType.empty() || !parseMediaType(contentType, type) ||
      type.type != "multipart/form-data") {
    auto plain = parseForm(req);
    if (!plain) return plain;
    // The caller gets the ordinary form through fallback, yet the result is still ErrNotMultipart,
    // which tells it where to look. Errors of parseForm are passed on instead.
    if (fallback) *fallback = std::move(*plain);
    return core::fail(ErrNotMultipart);
  }
  if (req.bodyTooLarge) return core::fail("http: request body too large");
  Form form;
  if (!parseURLEncoded(req.rawQuery, form.queryValues)) return core::fail("invalid URL escape in query");
  std::string boundary = type.param("boundary");
  if (boundary.empty()) return core::fail("no multipart boundary param in Content-Type");
  if (auto ok = parseMultipartBody(req.body, boundary, form); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return form;
}

// Adds the parts of body to form, going from delimiter to delimiter. On an error, parts read
// earlier stay in form.
core::Status parseMultipartBody(std::string_view body, std::string_view boundary, Form& form) {
  if (boundary.size() > 70) return core::fail("multipart: boundary too long");
  const std::string dashBoundary = "--" + std::string(boundary);
  // The line break before the dashes belongs to the delimiter, so it does not end up in the
  // content of the part before it.
  const std::string delimiter = "\r\n" + dashBoundary;
  // The first delimiter may stand at the very start or after a preamble.
  std::size_t pos;
  if (body.starts_with(dashBoundary)) {
    pos = dashBoundary.size();
  } else {
    pos = body.find(delimiter);
    if (pos == std::string_view::npos) return core::fail("multipart: NextPart: EOF");
    pos += delimiter.size();
  }
  // Each round starts with pos just behind a delimiter. The only successful way out is the closing
  // "--", so a body that was cut short fails.
  while (true) {
    // After a delimiter: "--" ends the body; otherwise optional blanks, CRLF.
    if (body.compare(pos, 2, "--") == 0) return {};
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.compare(pos, 2, "\r\n") != 0) return core::fail("multipart: malformed delimiter line");
    pos += 2;
    std::size_t headerEnd = body.find("\r\n\r\n", pos);
    std::size_t contentStart;
    std::string_view headers;
    // This has to be checked before headerEnd is used: without headers, the blank line found there
    // could lie inside the content.
    if (body.compare(pos, 2, "\r\n") == 0) {  // a part without headers
      headers = {};
      contentStart = pos + 2;
    } else {
      if (headerEnd == std::string_view::npos) return core::fail("multipart: unterminated part header");
      headers = body.substr(pos, headerEnd - pos);
      contentStart = headerEnd + 4;
    }
    std::size_t contentEnd = body.find(delimiter, contentStart);
    if (contentEnd == std::string_view::npos) return core::fail("multipart: NextPart: EOF");
    std::string_view content = body.substr(contentStart, contentEnd - contentStart);
    // Moved on before the part is looked at, so that each continue below goes to the next part.
    pos = contentEnd + delimiter.size();

    std::string disposition, partType;
    if (!parsePartHeaders(headers, disposition, partType)) {
      return core::fail("multipart: malformed part header");
    }
    MediaType cd;
    if (disposition.empty() || !parseMediaType(disposition, cd) || cd.type != "form-data") {
      continue;  // not a form field: ignored
    }
    std::string name = cd.param("name");
    if (name.empty()) continue;
    std::string fileName = baseName(cd.param("filename"));
    if (fileName.empty() || fileName == "." || fileName == "..") {
      // No file name: an ordinary value (also an empty file input).
      form.bodyValues.emplace_back(std::move(name), std::string(content));
    } else {
      form.files.push_back({.fieldName = std::move(name),
                            .fileName = std::move(fileName),
                            .contentType = std::move(partType),
                            .data = content});
    }
  }
}

std::string cookieValue(const Request& req, std::string_view name) {
  for (const auto& [key, header] : req.headers.fields()) {
    // Header names are compared without regard to case, cookie names exactly. The first match over
    // all Cookie fields wins, and a missing cookie gives an empty string.
    if (!equalFold(key, "Cookie")) continue;
    std::string_view rest = header;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view pair = trim(rest.substr(0, semi));
      rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi + 1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != name) continue;
      std::string_view value = trim(pair.substr(eq + 1));
      // The length check keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return {};
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  return core::formatTime(t, "%a, %d %b %Y %H:%M:%S GMT", true);
}

// Checks the shape only: 36 characters, hex digits of either case in groups of 8-4-4-4-12, with no
// look at version bits.
bool looksLikeUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Reads microseconds since the epoch, an underscore and a UUID; 1000000 before the underscore is
// one second after the epoch.
std::optional<PageCursor> parsePageCursor(std::string_view text) {
  // Up to the year 9999: what PostgreSQL's timestamps hold.
  constexpr std::int64_t kLatest = 253402300799999999;
  const std::size_t cut = text.find('_');
  if (cut == std::string_view::npos || !looksLikeUUID(text.substr(cut + 1))) return std::nullopt;
  std::int64_t micros = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + cut, micros);
  // The end check refuses trailing characters such as "12x", and from_chars itself reports an
  // empty number or one too large for 64 bits.
  if (error != std::errc() || end != text.data() + cut || micros < 0 || micros > kLatest) {
    return std::nullopt;
  }
  return PageCursor{.createdAt = core::Timestamp(std::chrono::microseconds(micros)),
                    .id = text.substr(cut + 1)};
}

}  // namespace postwach::web
