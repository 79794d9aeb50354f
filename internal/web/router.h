#pragma once
// Method-and-path routing: literal segments, single-segment wildcards
// ("{id}"), an end anchor ("{$}") and prefix patterns ending in "/".
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace postwach::web {

class Router {
 public:
  // Registers a pattern such as "GET /beitraege/{id}". A GET pattern also
  // answers HEAD.
  void handle(std::string_view pattern, Route route);

  // The outcome of matching one request: a route, or a response the router
  // gives itself (301 to the cleaned path, 404, 405 with Allow, 400).
  struct Match {
    const Route* route = nullptr;
    int status = 0;
    std::string location;  // for 301
    std::string allow;     // for 405
  };

  // Matches the request and fills its path values.
  Match match(Request& req) const;
  // Runs the matched route's handler or writes the router's own answer,
  // inside the frame.
  void serve(const Match& match, Request& req, Response& res) const;

  // What runs around every answer, the router's own included: admit may
  // answer the request itself (and returns false), finish completes every
  // response. Set once at start-up.
  struct Frame {
    std::function<bool(Request&, Response&)> admit;
    std::function<void(Response&)> finish;
  };
  void frame(Frame frame) { frame_ = std::move(frame); }

  // Gives every route the observer that observerFor returns for its
  // pattern as registered ("GET /beitraege/{id}"), and the router's own
  // answers (301, 400, 404, 405) the one it returns for "".
  void observe(const std::function<RouteObserver(std::string_view pattern)>& observerFor);
  const RouteObserver& unmatchedObserver() const { return unmatched_; }

  // The patterns as registered, in registration order.
  std::vector<std::string_view> patterns() const;

 private:
  struct Segment {
    std::string text;
    bool wildcard = false;
  };
  struct Pattern {
    std::string text;  // as registered
    std::string method;
    std::vector<Segment> segments;
    bool prefix = false;  // ends in "/": matches every path below
    bool anchor = false;  // ends in "{$}": the path ends with "/" right there
    Route route;
  };

  bool matchPath(const Pattern& p, const std::vector<std::string>& segments,
                 std::vector<std::pair<std::string, std::string>>* values) const;

  void answer(const Match& match, Request& req, Response& res) const;

  std::vector<Pattern> patterns_;
  RouteObserver unmatched_;
  Frame frame_;
};

// The path with "." and ".." resolved and doubled slashes removed; a
// trailing slash is kept.
std::string cleanPath(std::string_view path);

}  // namespace postwach::web
