/*
 * Stores patterns as segment lists and picks for each request either a route or an answer of the
 * router's own. match() checks the path's form, redirects an uncleaned path, then splits and
 * decodes it and scans the patterns; serve() takes the resulting Match and runs the handler or
 * writes the status inside the frame. A Match points into the pattern list, so registration has to
 * be finished before requests are matched.
 */
#include "web/router.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace postwach::web {
namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
bool splitDecoded(std::string_view path, std::vector<std::string>& out) {
  out.clear();
  std::size_t start = 1;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view raw = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Splitting comes before decoding, so an encoded slash stays inside its segment: "/a%2Fb" is
    // the one segment "a/b".
    std::string decoded;
    if (!percentDecode(raw, decoded)) return false;
    out.push_back(std::move(decoded));
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool methodMatches(std::string_view pattern, std::string_view method) {
  return pattern == method || (pattern == "GET" && method == "HEAD");
}

// Higher is more specific: literal segments first, then exact over prefix.
int specificity(const auto& p) {
  int literals = static_cast<int>(std::ranges::count_if(p.segments, [](const auto& s) {
    return !s.wildcard;
  }));
  // A literal segment adds 6, a wildcard 2, an exact end 1: "/beitraege/neu" scores 13,
  // "/beitraege/{id}" 9 and the prefix "/beitraege/" 6.
  return literals * 4 + static_cast<int>(p.segments.size()) * 2 + (p.prefix ? 0 : 1);
}

}  // namespace

// Works on the path before decoding: "/a//b/../c/" gives "/a/c/". A ".." with nothing left to
// remove is dropped, so the result cannot climb above "/".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out.push_back('/');
    out.append(part);
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

void Router::handle(std::string_view pattern, Route route) {
  std::size_t space = pattern.find(' ');
  if (space == std::string_view::npos || pattern.size() <= space + 1 || pattern[space + 1] != '/') {
    throw std::invalid_argument("invalid route pattern: " + std::string(pattern));
  }
  Pattern p{.text = std::string(pattern),
            .method = std::string(pattern.substr(0, space)),
            .segments = {},
            .route = std::move(route)};
  std::string_view path = pattern.substr(space + 2);
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (seg == "{$}") {
      p.anchor = true;
    } else if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      p.segments.push_back({.text = std::string(seg.substr(1, seg.size() - 2)), .wildcard = true});
    } else {
      p.segments.push_back({.text = std::string(seg), .wildcard = false});
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    // Only a slash at the very end leaves path empty here, so "/a/" is kept as the segment "a"
    // plus prefix, without an empty segment.
    if (path.empty()) p.prefix = true;
  }
  patterns_.push_back(std::move(p));
}

// A closing slash shows up in segments as a last empty one. The pattern "/a/" has n = 1, so "/a/"
// and "/a/x" fit it with two segments and "/a" does not; "/a/{$}" takes just "/a/".
bool Router::matchPath(const Pattern& p, const std::vector<std::string>& segments,
                       std::vector<std::pair<std::string, std::string>>* values) const {
  std::size_t n = p.segments.size();
  if (p.prefix) {
    if (segments.size() <= n) return false;
  } else if (p.anchor) {
    if (segments.size() != n + 1 || !segments.back().empty()) return false;
  } else if (segments.size() != n) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Segment& seg = p.segments[i];
    // A wildcard needs text, so "/beitraege/" does not reach "/beitraege/{id}" with an empty id.
    if (seg.wildcard ? segments[i].empty() : segments[i] != seg.text) return false;
  }
  if (values) {
    values->clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (p.segments[i].wildcard) values->emplace_back(p.segments[i].text, segments[i]);
    }
  }
  return true;
}

Router::Match Router::match(Request& req) const {
  Match result;
  // The steps below rely on the leading slash: splitDecoded starts reading at the second
  // character.
  if (req.path.empty() || req.path.front() != '/') {
    result.status = 400;
    return result;
  }
  if (std::string cleaned = cleanPath(req.path); cleaned != req.path) {
    result.status = 301;
    result.location = safeLocation(cleaned + (req.rawQuery.empty() ? "" : "?" + req.rawQuery));
    return result;
  }
  std::vector<std::string> segments;
  if (!splitDecoded(req.path, segments)) {
    result.status = 400;
    return result;
  }

  const Pattern* best = nullptr;
  for (const Pattern& p : patterns_) {
    // Candidates are tested without storing values; only the winner fills req.pathValues.
    if (!methodMatches(p.method, req.method) || !matchPath(p, segments, nullptr)) continue;
    // Strictly greater, so on a tie the pattern registered first stays.
    if (!best || specificity(p) > specificity(*best)) best = &p;
  }
  if (best) {
    matchPath(*best, segments, &req.pathValues);
    result.route = &best->route;
    return result;
  }

  // A path that only lacks its closing slash is redirected to it.
  std::vector<std::string> withSlash = segments;
  // The empty segment stands for the missing slash: "/a" becomes {"a", ""} and fits "/a/" or
  // "/a/{$}". This comes after the search for a route, so a pattern for "/a" itself takes
  // precedence.
  withSlash.emplace_back();
  for (const Pattern& p : patterns_) {
    if (methodMatches(p.method, req.method) && matchPath(p, withSlash, nullptr)) {
      result.status = 301;
      result.location =
          safeLocation(req.path + "/" + (req.rawQuery.empty() ? "" : "?" + req.rawQuery));
      return result;
    }
  }

  // The path is tried again with the method ignored: a hit means 405, none 404. The set sorts and
  // drops repeats, so a GET and a POST pattern give "GET, HEAD, POST".
  std::set<std::string> methods;
  for (const Pattern& p : patterns_) {
    if (!matchPath(p, segments, nullptr)) continue;
    methods.insert(p.method);
    if (p.method == "GET") methods.insert("HEAD");
  }
  if (methods.empty()) {
    result.status = 404;
    return result;
  }
  result.status = 405;
  for (const std::string& m : methods) {
    if (!result.allow.empty()) result.allow += ", ";
    result.allow += m;
  }
  return result;
}

// Reaches just the patterns held at this moment, so it has to follow the last handle().
void Router::observe(const std::function<RouteObserver(std::string_view pattern)>& observerFor) {
  for (Pattern& p : patterns_) p.route.observe = observerFor(p.text);
  unmatched_ = observerFor("");
}

// The views point into the stored patterns and may be used until the next handle().
std::vector<std::string_view> Router::patterns() const {
  std::vector<std::string_view> out;
  out.reserve(patterns_.size());
  for (const Pattern& p : patterns_) out.push_back(p.text);
  return out;
}

void Router::serve(const Match& match, Request& req, Response& res) const {
  // An unset admit lets the request through. When admit refuses, it has written the answer itself,
  // and finish still completes it.
  if (!frame_.admit || frame_.admit(req, res)) answer(match, req, res);
  if (frame_.finish) frame_.finish(res);
}

void Router::answer(const Match& match, Request& req, Response& res) const {
  if (match.route) {
    match.route->handler(req, res);
    return;
  }
  switch (match.status) {
    case 301:
      redirect(res, match.location, 301);
      if (req.method == "GET" || req.method == "HEAD") {
        res.headers.set("Content-Type", "text/html; charset=utf-8");
        // The location carries text from the request, so it is escaped before it enters the
        // attribute.
        res.body = "<a href=\"" + htmlEscape(match.location) + "\">Moved Permanently</a>.\n\n";
      }
      return;
    case 405:
      res.headers.set("Allow", match.allow);
      writeError(res, 405, "Method Not Allowed");
      return;
    case 404:
      writeError(res, 404, "404 page not found");
      return;
    default:
      writeError(res, 400, "400 Bad Request");
  }
}

}  // namespace postwach::web
