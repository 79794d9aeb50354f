/*
 * Answers requests for the files embedded under static/, from memory and without touching the file
 * system. The constructor indexes the files and derives their directories; serve turns the request
 * path into an index key and redirects, lists the directory or passes the file on to serveFile.
 * That sets the type and caching headers and leaves the rest to serveContent, which checks the
 * preconditions first and only then looks at Range. No entity tags are produced, so the tag
 * conditions can match only on "*".
 */
#include "web/static_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>

#include "web/forms.h"
#include "web/router.h"

namespace postwach::web {
namespace {

// Serves both as the prefix of the embedded paths and as the first segment of the URL, which is
// why a cleaned request path works directly as a key.
constexpr std::string_view kRoot = "static";

// Half-open form of a range: start is the first byte and start + length is one past the last,
// whereas the HTTP headers name the last byte itself.
struct ByteRange {
  std::size_t start;
  std::size_t length;
};

// Accepts only a complete decimal number: "12x" fails on the end pointer, while "-5", "+5" and
// values too large for size_t fail in from_chars. out may have been written even when the result
// is false, so use it only after true.
bool parseNumber(std::string_view text, std::size_t& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

enum class RangeResult { kNone, kOne, kMany, kInvalid, kUnsatisfiable };

// Parses a "bytes=" Range header against a body of the given size.
RangeResult parseRange(std::string_view header, std::size_t size, ByteRange& out) {
  // With a body of 100 bytes, "bytes=-30" gives start 70 and length 30, and "bytes=90-200" is cut
  // to bytes 90 to 99, length 10. A syntax error anywhere rejects the whole header, while a range
  // beyond the end only counts as unsatisfiable. out is meaningful to the caller only for kOne;
  // with several ranges it holds the last satisfiable one.
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return RangeResult::kInvalid;
  header.remove_prefix(prefix.size());
  int count = 0;
  bool anySatisfiable = false;
  while (true) {
    std::size_t comma = header.find(',');
    std::string_view spec = trim(header.substr(0, comma));
    if (!spec.empty()) {
      std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeResult::kInvalid;
      std::string_view first = trim(spec.substr(0, dash)), last = trim(spec.substr(dash + 1));
      ByteRange range{};
      bool satisfiable = true;
      if (first.empty()) {  // suffix: the last N bytes
        std::size_t n = 0;
        if (!parseNumber(last, n)) return RangeResult::kInvalid;
        // Clamping keeps size - n from wrapping around: "-500" on 100 bytes becomes the whole
        // body, start 0 and length 100. "-0", or any suffix of an empty body, leaves n at 0 and is
        // unsatisfiable.
        n = std::min(n, size);
        satisfiable = n > 0;
        range = {size - n, n};
      } else {
        std::size_t start = 0, end = 0;
        if (!parseNumber(first, start)) return RangeResult::kInvalid;
        if (!last.empty()) {
          // A reversed range such as "9-3" is malformed, not merely out of reach, so it ends the
          // parse.
          if (!parseNumber(last, end) || end < start) return RangeResult::kInvalid;
        }
        // Also catches an empty body, so size - 1 below is never computed for size 0.
        if (start >= size) {
          satisfiable = false;
        } else {
          end = last.empty() ? size - 1 : std::min(end, size - 1);
          range = {start, end - start + 1};
        }
      }
      // Unsatisfiable ranges count too, so "bytes=0-1,900-" on 100 bytes is kMany and not kOne.
      // Empty list items do not count: "bytes=0-5," is a single range.
      ++count;
      if (satisfiable) {
        anySatisfiable = true;
        out = range;
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // Reached by "bytes=" and "bytes=,", which contain no range at all.
  if (count == 0) return RangeResult::kInvalid;
  if (!anySatisfiable) return RangeResult::kUnsatisfiable;
  return count == 1 ? RangeResult::kOne : RangeResult::kMany;
}

// Works byte by byte, so a UTF-8 "ä" (C3 A4) becomes "%C3%A4": the high four bits pick the first
// hex digit, the low four the second. The slash stays, to keep path segments apart. A colon is
// escaped, so a name like "a:b" cannot be read as a URL scheme in a relative link.
std::string urlEscapePath(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    }
  }
  return out;
}

// Whole seconds: HTTP dates carry no finer part.
std::chrono::sys_seconds toSeconds(std::chrono::system_clock::time_point t) {
  // Without this, a file modified at 12:00:00.5 would look newer than the 12:00:00 that
  // Last-Modified gave the client, and If-Modified-Since would never be satisfied.
  return std::chrono::floor<std::chrono::seconds>(t);
}

// kNone means the header is absent or cannot be used, and lets the caller fall back to the date
// header. kFalse stops normal delivery with 304 or 412, or for If-Range drops the range.
enum class Condition { kNone, kTrue, kFalse };

// If-Match: without an entity tag only "*" can match.
Condition checkIfMatch(const Request& req) {
  // Presence is tested separately from the value: a header that is present but empty skips the
  // loop and yields kFalse, not kNone.
  if (!req.headers.has("If-Match")) return Condition::kNone;
  std::string_view value = req.headers.get("If-Match");
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (trim(value.substr(0, comma)) == "*") return Condition::kTrue;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return Condition::kFalse;
}

// An unreadable date or an unknown modification time makes the header count as absent, so the
// request is not refused because of it.
Condition checkIfUnmodifiedSince(const Request& req, std::optional<std::chrono::sys_seconds> modTime) {
  std::string_view value = req.headers.get("If-Unmodified-Since");
  if (value.empty() || !modTime) return Condition::kNone;
  auto date = parseHTTPDate(value);
  if (!date) return Condition::kNone;
  return *modTime <= *date ? Condition::kTrue : Condition::kFalse;
}

// The sense is inverted against If-Match: "*" asks for delivery only if nothing exists, and
// something does, so it gives kFalse. A list of tags gives kTrue, which also makes serveContent
// skip If-Modified-Since.
Condition checkIfNoneMatch(const Request& req) {
  if (!req.headers.has("If-None-Match")) return Condition::kNone;
  std::string_view value = req.headers.get("If-None-Match");
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (trim(value.substr(0, comma)) == "*") return Condition::kFalse;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return Condition::kTrue;
}

// kFalse here means "not modified": a file dated exactly as the header says, or earlier, needs no
// new copy.
Condition checkIfModifiedSince(const Request& req, std::optional<std::chrono::sys_seconds> modTime) {
  if (req.method != "GET" && req.method != "HEAD") return Condition::kNone;
  std::string_view value = req.headers.get("If-Modified-Since");
  if (value.empty() || !modTime) return Condition::kNone;
  auto date = parseHTTPDate(value);
  if (!date) return Condition::kNone;
  return *modTime <= *date ? Condition::kFalse : Condition::kTrue;
}

// If-Range: an entity tag never matches (none is sent); a date matches
// only the exact modification time.
Condition checkIfRange(const Request& req, std::optional<std::chrono::sys_seconds> modTime) {
  if (req.method != "GET" && req.method != "HEAD") return Condition::kNone;
  if (!req.headers.has("If-Range")) return Condition::kNone;
  std::string_view value = req.headers.get("If-Range");
  if (value.starts_with('"') || value.starts_with("W/")) return Condition::kFalse;
  // With no date to compare, the client's partial copy cannot be confirmed as current, so it gets
  // the whole file.
  if (!modTime) return Condition::kFalse;
  auto date = parseHTTPDate(value);
  return date && *date == *modTime ? Condition::kTrue : Condition::kFalse;
}

// A 304 carries no body, so the headers describing one are taken out again; serveFile has already
// set Content-Type by this point.
void writeNotModified(Response& res) {
  res.status = 304;
  res.headers.remove("Content-Type");
  res.headers.remove("Content-Length");
  res.body.clear();
}

}  // namespace

// Returns an empty view for an unknown or missing extension, which is the signal for serveFile to
// inspect the content. The returned views point to string literals and stay valid.
std::string_view contentTypeByExtension(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".pdf", "application/pdf"},
  }};
  std::size_t dot = name.rfind('.');
  std::size_t slash = name.rfind('/');
  // A dot in a directory name is no extension: in "static/v1.2/readme" the last dot comes before
  // the last slash.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(name.substr(dot));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : types) {
    if (e == ext) return type;
  }
  return {};
}

// Guesses the type from at most the first 512 bytes and always returns one. HTML and XML are
// looked for after leading whitespace, the binary signatures only at the very start. What matches
// nothing is text unless it contains control bytes.
std::string_view detectContentType(std::string_view body) {
  std::string_view data = body.substr(0, 512);
  std::string_view text = data;
  while (!text.empty() && (text.front() == '\t' || text.front() == '\n' || text.front() == '\x0c' ||
                           text.front() == '\r' || text.front() == ' ')) {
    text.remove_prefix(1);
  }
  static constexpr std::string_view htmlSignatures[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
      "<TABLE",         "<A",    "<STYLE", "<TITLE", "<B",      "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view sig : htmlSignatures) {
    // Demands one byte beyond the signature, because the tag name must end there. That keeps "<B"
    // from matching "<body>", where the next byte is "o"; the "<BODY" entry matches it instead.
    if (text.size() <= sig.size()) continue;
    bool same = std::ranges::equal(sig, text.substr(0, sig.size()), [](char a, char b) {
      return a == std::toupper(static_cast<unsigned char>(b));
    });
    char next = text[sig.size()];
    if (same && (next == ' ' || next == '>')) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Magic {
    std::string_view prefix;
    std::string_view type;
  };
  // The prefixes are built from C strings, so a signature containing a zero byte would be cut off
  // at that byte.
  static constexpr Magic magics[] = {
      {"%PDF-", "application/pdf"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
  };
  for (const Magic& m : magics) {
    if (data.starts_with(m.prefix)) return m.type;
  }
  // Bytes 4 to 7 hold the RIFF chunk size and vary, so they are skipped. 14 is the end of the six
  // bytes compared from offset 8.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  // Tab, line feed, form feed, carriage return and escape are allowed in text. Bytes from 0x80 up
  // pass as well, so UTF-8 is not taken for binary, and an empty body counts as text.
  bool binary = std::ranges::any_of(data, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x08 || u == 0x0B || (u >= 0x0E && u <= 0x1A) || (u >= 0x1C && u <= 0x1F);
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

StaticFiles::StaticFiles(std::span<const core::EmbeddedFile> files) {
  for (const core::EmbeddedFile& file : files) {
    if (!file.path.starts_with(std::string(kRoot) + "/")) continue;
    files_.emplace(std::string(file.path), file.data);
    // Records every parent directory of the file: "static/css/app.css" adds "static" and
    // "static/css". A directory is thus known only through the files below it.
    for (std::size_t slash = file.path.find('/'); slash != std::string_view::npos;
         slash = file.path.find('/', slash + 1)) {
      directories_.emplace(file.path.substr(0, slash));
    }
  }
}

void StaticFiles::serve(const Request& req, Response& res) const {
  std::string decoded;
  if (!percentDecode(req.path, decoded)) {
    writeError(res, 400, "400 Bad Request");
    return;
  }
  // Cleaning comes after decoding, so that dot segments written with percent escapes are seen by
  // cleanPath too. From here "/static/css/" becomes the key "static/css".
  std::string name = cleanPath(decoded);
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  name.erase(0, 1);  // the embedded path has no leading slash
  if (auto dir = directories_.find(name); dir != directories_.end()) {
    // Checks decoded, since name has lost its trailing slash. The listing uses relative links, and
    // from "/static/css" a browser would resolve "app.css" to "/static/app.css".
    if (!decoded.ends_with('/')) {
      redirect(res, "/" + name + "/", 301);
      return;
    }
    listDirectory(res, name);
    return;
  }
  auto file = files_.find(name);
  if (file == files_.end()) {
    writeError(res, 404, "404 page not found");
    return;
  }
  if (decoded.ends_with('/')) {
    redirect(res, "/" + name, 301);
    return;
  }
  serveFile(req, res, name, file->second);
}

// Setting Cache-Control here is what keeps SiteSecurity::addHeaders from adding its no-store
// default.
void StaticFiles::serveFile(const Request& req, Response& res, std::string_view name,
                            std::string_view data) const {
  std::string_view type = contentTypeByExtension(name);
  res.headers.set("Content-Type", std::string(type.empty() ? detectContentType(data) : type));
  // The same for every visitor; an hour keeps a new release's files from
  // waiting long behind cached ones.
  res.headers.set("Cache-Control", "public, max-age=3600");
  // No modification time is passed, so no Last-Modified is sent, the date conditions have no
  // effect, and a request with If-Range gets the whole file.
  serveContent(req, res, std::nullopt, data);
}

// Shows direct children only. For "static", the file "static/css/app.css" is skipped because its
// remainder contains a slash, while the directory "static/css" appears as "css/". The set sorts
// files and directories together.
void StaticFiles::listDirectory(Response& res, const std::string& dir) const {
  std::set<std::string> entries;
  std::string prefix = dir + "/";
  auto collect = [&](std::string_view path, bool isDir) {
    if (!path.starts_with(prefix)) return;
    std::string_view rest = path.substr(prefix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) return;
    entries.insert(std::string(rest) + (isDir ? "/" : ""));
  };
  for (const auto& [path, data] : files_) collect(path, false);
  for (const std::string& path : directories_) collect(path, true);
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  res.body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& entry : entries) {
    // The link is escaped for the URL and then for HTML, the visible name for HTML only.
    res.body += "<a href=\"" + htmlEscape(urlEscapePath(entry)) + "\">" + htmlEscape(entry) +
                "</a>\n";
  }
  res.body += "</pre>\n";
}

std::optional<std::chrono::sys_seconds> parseHTTPDate(std::string_view text) {
  // RFC 1123 (the one to send), RFC 850 and asctime, all in GMT.
  static constexpr const char* formats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                            "%a %b %d %H:%M:%S %Y"};
  std::string value(text);
  for (const char* format : formats) {
    // Cleared for each format, so fields filled by a failed attempt do not leak into the next.
    std::tm parts{};
    const char* end = ::strptime(value.c_str(), format, &parts);
    // strptime stops where the format ends, so leftover text has to be rejected here.
    if (!end || *end != '\0') continue;
    // timegm reads the fields as UTC; mktime would shift them by the server's time zone.
    return std::chrono::sys_seconds(std::chrono::seconds(::timegm(&parts)));
  }
  return std::nullopt;
}

void serveContent(const Request& req, Response& res,
                  std::optional<std::chrono::system_clock::time_point> modified,
                  std::string_view data) {
  std::optional<std::chrono::sys_seconds> modTime;
  // A time at or before the epoch is treated as unknown, not as a real date.
  if (modified && modified->time_since_epoch().count() > 0) modTime = toSeconds(*modified);
  if (modTime) res.headers.set("Last-Modified", httpDate(*modTime));

  Condition match = checkIfMatch(req);
  // The date is consulted only when If-Match is absent; a matching If-Match overrides it.
  if (match == Condition::kNone) match = checkIfUnmodifiedSince(req, modTime);
  if (match == Condition::kFalse) {
    res.status = 412;
    res.body.clear();
    return;
  }
  switch (checkIfNoneMatch(req)) {
    case Condition::kFalse:
      // For a read, "you already have it" is a 304; for other methods the same outcome is a failed
      // precondition.
      if (req.method == "GET" || req.method == "HEAD") return writeNotModified(res);
      res.status = 412;
      res.body.clear();
      return;
    case Condition::kNone:
      if (checkIfModifiedSince(req, modTime) == Condition::kFalse) return writeNotModified(res);
      break;
    case Condition::kTrue:
      break;
  }

  res.headers.set("Accept-Ranges", "bytes");
  std::string_view rangeHeader = req.headers.get("Range");
  // A failed If-Range does not reject the request, it only makes Range be ignored, so the client
  // never joins parts of two different versions.
  if (rangeHeader.empty() || checkIfRange(req, modTime) == Condition::kFalse) {
    res.body.assign(data);
    return;
  }
  ByteRange range{};
  switch (parseRange(rangeHeader, data.size(), range)) {
    case RangeResult::kOne:
      res.status = 206;
      // Content-Range names the last byte inclusively, hence the minus 1: start 70 and length 30
      // of 100 bytes give "bytes 70-99/100".
      res.headers.set("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                           std::to_string(range.start + range.length - 1) + "/" +
                                           std::to_string(data.size()));
      res.body.assign(data.substr(range.start, range.length));
      return;
    case RangeResult::kUnsatisfiable:
      // The form with "*" tells the client the actual size, so it can ask again with a range that
      // fits.
      res.headers.set("Content-Range", "bytes */" + std::to_string(data.size()));
      writeError(res, 416, "invalid range: failed to overlap");
      return;
    case RangeResult::kInvalid:
      writeError(res, 416, "invalid range");
      return;
    default:  // several ranges: the whole file is a valid answer
      res.body.assign(data);
      return;
  }
}

}  // namespace postwach::web
