#pragma once
// The request and response records that handlers work on. They carry no
// transport types, so handlers and tests stay independent of the server.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <chrono>
#include <optional>

#include "core/context.h"
#include "store/records.h"

namespace postwach::web {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(std::string name, std::string value);  // replaces every field of that name
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string path;      // as sent, still percent-encoded
  std::string rawQuery;  // without the "?"
  Headers headers;
  std::string body;
  // The body exceeded the route's limit and was not read; form parsing fails.
  bool bodyTooLarge = false;
  // The client reached the service over HTTPS (see SiteSecurity::admit).
  bool secure = false;
  // The connection's peer: an IP address (IPv4 clients in IPv4 form), or
  // empty when unknown. Behind a reverse proxy it is the proxy's.
  std::string peerAddress;
  core::Context context;  // stops when the client goes away
  // Wildcard values of the matched route, percent-decoded.
  std::vector<std::pair<std::string, std::string>> pathValues;

  // The logged-in user, put there by a guard and read with currentUser.
  std::optional<store::User> user;

  std::string_view pathValue(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Ends the connection without any response (a fault inside a handler).
  bool abort = false;
};

using HandlerFunc = std::function<void(Request&, Response&)>;

// Told of every answer of a route: its status and how long the handler
// took. Built once at start-up (metrics); empty means nobody listens.
using RouteObserver = std::function<void(int status, std::chrono::steady_clock::duration elapsed)>;

// Body limits of the kinds of routes: none for routes that read no body,
// URL-encoded forms, and the two routes that take a still image.
inline constexpr std::size_t kNoBody = 0;
inline constexpr std::size_t kFormBodyLimit = 64 << 10;
inline constexpr std::size_t kUploadBodyLimit = 9 << 20;

// What the router knows about a route: its handler and how to run it.
struct Route {
  HandlerFunc handler;
  // False for handlers that only touch memory (health, static files): they
  // run on the I/O thread. Everything else runs on the worker pool.
  bool blocking = true;
  // Bytes of body the route reads; a longer body is not read at all and
  // the handler sees Request::bodyTooLarge.
  std::size_t bodyLimit = kNoBody;
  // Handlers that wait on an outside service (time-stamping, OAuth) run on
  // a pool of their own, so that however many of them hang, the workers
  // that every other request needs stay free.
  bool waitsOnOutside = false;
  // Handlers that wait only on the database (and put slow work aside) run
  // as fibers on the I/O thread: a wait suspends the fiber, not a thread.
  // A request with a body over kFormBodyLimit (an upload to hash, decode
  // and store) still goes to the worker pool.
  bool inFiber = false;
  RouteObserver observe;
};

// A plain-text error: message plus line feed, nosniff.
void writeError(Response& res, int status, std::string_view message);
// A redirect with a Location header; 303 after form posts.
void redirect(Response& res, std::string location, int status = 303);
// After a form post: htmx is told to go to page (204 with HX-Redirect), a
// plain form is redirected there (303).
void redirectAfterForm(const Request& req, Response& res, std::string page);
// A path and query made safe for a Location header: a backslash, control
// characters, spaces and bytes outside ASCII are percent-encoded, and a
// leading "//" (another host to the browser) is collapsed to one slash.
std::string safeLocation(std::string_view pathAndQuery);

// Header text: optional white space (spaces, tabs) removed from both ends.
std::string_view trim(std::string_view text);
// ASCII letters compared without regard to case, as header names are.
bool equalFold(std::string_view a, std::string_view b);

// The reason phrase of a status code ("Not Found").
std::string_view statusText(int status);

// Text made safe for HTML element content and quoted attribute values.
std::string htmlEscape(std::string_view text);

// Decodes %XX escapes; false when an escape is malformed.
bool percentDecode(std::string_view in, std::string& out);

}  // namespace postwach::web
