/*
 * Plays the OAuth and post endpoints of Instagram and TikTok over plain HTTP on the loopback
 * interface. An acceptor thread hands each connection to a thread of its own, which reads one
 * request, asks for the answer, sends it and closes. A scripted answer for the path wins over the
 * built-in behaviour, which issues secrets and serves the published posts. The request log,
 * scripts, posts and secrets are shared between those threads and the test, so they are touched
 * only under one mutex, which is released before calling a method that takes it again.
 */
#include "support/fakeoauth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

namespace postwach::testing {
namespace {

// Limits on what a client can make the fake buffer: 65536 bytes for the head and 1048576 for the
// body. A request beyond either is dropped without an answer.
constexpr std::size_t kMaxHead = 64 << 10;
constexpr std::size_t kMaxBody = 1 << 20;

// Percent-encodes everything but letters, digits and four marks, byte by byte: a space becomes
// %20, and the two UTF-8 bytes of "ö" become %C3%B6. The unsigned cast matters because a negative
// char would give a negative index into hex.
std::string escape(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Works in one pass over the source, so the ampersands it inserts are not escaped again. Attribute
// values built from it must stand in double quotes, since the single quote is left as it is.
std::string htmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has hung
// up into a false result instead of a SIGPIPE that would end the whole test process.
bool sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Header names are case-insensitive, so serve compares them in lower case. tolower is undefined
// for negative values, which the unsigned cast rules out.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The redirect address and state travel through the page as hidden fields, because the fake keeps
// no session between showing the page and the POST to /consent. Values from the query are escaped;
// platform is not, as callers pass only fixed words.
std::string consentPage(const std::string& platform, const ProviderRequest& request) {
  auto query = decodeValues(request.query);
  std::string client = valueOf(query, platform == "tiktok" ? "client_key" : "client_id");
  std::string hidden;
  for (const char* key : {"redirect_uri", "state"}) {
    hidden += "<input type=\"hidden\" name=\"" + std::string(key) + "\" value=\"" +
              htmlEscape(valueOf(query, key)) + "\">\n";
  }
  return "<!doctype html>\n<html lang=\"de\"><head><meta charset=\"utf-8\">"
         "<link rel=\"icon\" href=\"data:,\"><title>Fake " +
         platform + "</title></head><body>\n<h1>Fake " + platform + "</h1>\n<p>App " +
         htmlEscape(client) + " möchte Zugriff (" + htmlEscape(valueOf(query, "scope")) +
         ").</p>\n<form method=\"post\" action=\"/consent\">\n" + hidden +
         "<button type=\"submit\" name=\"decision\" value=\"allow\">Zustimmen</button>\n"
         "<button type=\"submit\" name=\"decision\" value=\"deny\">Ablehnen</button>\n"
         "</form>\n</body></html>\n";
}

// Kept this small so that a third post already calls for a second page.
constexpr std::size_t kPostsPerPage = 2;
// The one Instagram account every token belongs to.
constexpr const char* kInstagramUserID = "17841400000000001";

// The offset in the text is fixed, so the time must be broken down as UTC: 86400 gives
// 1970-01-02T00:00:00+0000. gmtime_r writes into the caller's tm, which matters with several
// connection threads.
std::string instagramTime(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+0000", &tm);
  return text;
}

nlohmann::json instagramItem(const FakePost& p) {
  return {{"id", p.id},
          {"caption", p.caption},
          {"media_type", p.story ? "IMAGE" : "CAROUSEL_ALBUM"},
          {"media_product_type", p.story ? "STORY" : "FEED"},
          {"permalink", "https://www.instagram.com/p/" + p.id + "/"},
          {"timestamp", instagramTime(p.created)},
          {"username", p.username}};
}

nlohmann::json tiktokItem(const FakePost& p) {
  return {{"id", p.id},
          {"title", ""},
          {"video_description", p.caption},
          {"share_url", "https://www.tiktok.com/@" + p.username + "/video/" + p.id},
          {"create_time", p.created}};
}

// A subcode of 0 means there is none, and the field is then left out.
ProviderAnswer graphError(int status, int code, int subcode, const std::string& type,
                          const std::string& message) {
  nlohmann::json error = {
      {"message", message}, {"type", type}, {"code", code}, {"fbtrace_id", "AbCdEf123"}};
  if (subcode) error["error_subcode"] = subcode;
  return {.status = status, .body = nlohmann::json{{"error", error}}.dump()};
}

// Success and failure share one shape: the error object is present either way, and a good answer
// carries the code "ok" in it.
ProviderAnswer tiktokAnswer(int status, nlohmann::json data, const std::string& code,
                            const std::string& message) {
  return {
      .status = status,
      .body =
          nlohmann::json{
              {"data", std::move(data)},
              {"error",
               {{"code", code}, {"message", message}, {"log_id", "202612160600000000000000FAKE"}}}}
              .dump()};
}

}  // namespace

// Splits before decoding, so an encoded separator stays inside its value: "state=a%26b&x" gives
// state with "a&b" and x with an empty value. Order and duplicates are kept, and a percent sign
// without two characters after it is copied as it stands. Empty text gives no pairs.
std::vector<std::pair<std::string, std::string>> decodeValues(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](const std::string& part) {
    std::string result;
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (part[i] == '+') {
        result += ' ';
      } else if (part[i] == '%' && i + 2 < part.size()) {
        result += static_cast<char>(std::stoi(part.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        result += part[i];
      }
    }
    return result;
  };
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    std::size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(start, end - start);
    std::size_t eq = pair.find('=');
    out.emplace_back(decode(pair.substr(0, eq)),
                     eq == std::string::npos ? "" : decode(pair.substr(eq + 1)));
    start = end + 1;
  }
  return out;
}

// The first of several equal keys wins. A missing key and an empty value look the same to the
// caller.
std::string valueOf(const std::vector<std::pair<std::string, std::string>>& values,
                    const std::string& key) {
  for (const auto& [k, v] : values) {
    if (k == key) return v;
  }
  return {};
}

// Port 0 lets the system pick a free port, which getsockname then reads back into port_. The
// acceptor thread starts last, because its connections rely on the listening socket and on port_
// for the links and ids they send.
FakeOAuthProvider::FakeOAuthProvider(int port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("fake provider: cannot listen on port " + std::to_string(port));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Every waiting loop checks stop_ about every 50 ms. Joining the acceptor first means no
// connection can be added any more. The connection threads are then moved out and joined without
// the lock, since one that is still answering may need the mutex to finish.
FakeOAuthProvider::~FakeOAuthProvider() {
  stop_ = true;
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
}

std::string FakeOAuthProvider::baseURL(const std::string& host) const {
  return "http://" + host + ":" + std::to_string(port_);
}

// Answers for one path queue up, and each request to it uses up one, whatever its method. Once the
// queue is empty the built-in behaviour returns.
void FakeOAuthProvider::script(const std::string& path, ProviderAnswer answer) {
  std::lock_guard lock(mutex_);
  scripts_[path].push_back(std::move(answer));
}

std::vector<ProviderRequest> FakeOAuthProvider::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeOAuthProvider::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::vector<std::string> FakeOAuthProvider::issued() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

void FakeOAuthProvider::publish(FakePost post) {
  std::lock_guard lock(mutex_);
  posts_.push_back(std::move(post));
}

void FakeOAuthProvider::editCaption(const std::string& id, const std::string& caption) {
  std::lock_guard lock(mutex_);
  for (FakePost& p : posts_) {
    if (p.id == id) p.caption = caption;
  }
}

void FakeOAuthProvider::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(posts_, [&](const FakePost& p) { return p.id == id; });
}

// Takes a snapshot: everything issued up to now stops working as an access token, while tokens
// issued afterwards are valid. Refresh tokens can still be exchanged, because that check looks at
// issued_ alone.
void FakeOAuthProvider::expireAccessTokens() {
  std::lock_guard lock(mutex_);
  expired_ = issued_;
}

bool FakeOAuthProvider::validAccessToken(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return !token.empty() && std::ranges::find(issued_, token) != issued_.end() &&
         std::ranges::find(expired_, token) == expired_.end();
}

// The post endpoints of both platforms, and Instagram's renewal.
ProviderAnswer FakeOAuthProvider::postsAnswer(const ProviderRequest& request) {
  auto query = decodeValues(request.query);
  const std::string& path = request.path;
  const bool instagram = request.method == "GET";
  if (instagram) {
    // Instagram carries its token in the query and reports a bad one with status 400; TikTok uses
    // the Authorization header and 401.
    if (!validAccessToken(valueOf(query, "access_token"))) {
      return graphError(400, 190, 463, "OAuthException",
                        "Error validating access token: Session has expired.");
    }
  } else {
    std::string bearer = request.authorization;
    if (!bearer.starts_with("Bearer ") || !validAccessToken(bearer.substr(7))) {
      return tiktokAnswer(401, nlohmann::json::object(), "access_token_invalid",
                          "The access token is invalid or not found in the request.");
    }
  }
  if (path == "/me") {
    return {.body = nlohmann::json{{"id", "9990000000000001"},
                                   {"user_id", kInstagramUserID},
                                   {"username", "fake_creator"}}
                        .dump()};
  }
  if (path == "/refresh_access_token") {
    if (valueOf(query, "grant_type") != "ig_refresh_token") {
      return graphError(400, 100, 0, "OAuthException", "Unsupported grant_type");
    }
    // Renewal needs a token that is still valid, as checked above. The old token stays valid
    // beside the new one.
    return {.body = "{\"access_token\":\"" + newSecret("IGneu-") +
                    "\",\"token_type\":\"bearer\",\"expires_in\":5184000}"};
  }
  // Works on a copy so that the lock is not held while the answer is built.
  std::vector<FakePost> posts;
  {
    std::lock_guard lock(mutex_);
    std::string platform = instagram ? "instagram" : "tiktok";
    for (const FakePost& p : posts_) {
      if (p.platform == platform) posts.push_back(p);
    }
  }
  // Newest first, as both paging schemes below expect; posts of the same second keep the order in
  // which they were published.
  std::ranges::stable_sort(posts, std::greater{}, &FakePost::created);
  if (path == "/me/media" || path == "/me/stories") {
    const bool stories = path == "/me/stories";
    std::erase_if(posts, [&](const FakePost& p) { return p.story != stories; });
    std::size_t from = 0;
    // The cursor is an offset into the sorted list. With five posts, cursor-2 shows the posts at 2
    // and 3 and hands out cursor-4; that page shows the last post and has no next link. An offset
    // past the end gives an empty page, without any paging object.
    if (std::string after = valueOf(query, "after"); !after.empty()) {
      if (!after.starts_with("cursor-")) {
        return graphError(400, 100, 0, "OAuthException", "Invalid cursor");
      }
      from = std::stoul(after.substr(7));
    }
    nlohmann::json data = nlohmann::json::array();
    for (std::size_t i = from; i < posts.size() && i < from + kPostsPerPage; ++i) {
      data.push_back(instagramItem(posts[i]));
    }
    nlohmann::json answer = {{"data", data}};
    if (!data.empty()) {
      answer["paging"] = {{"cursors",
                           {{"before", "cursor-" + std::to_string(from)},
                            {"after", "cursor-" + std::to_string(from + data.size())}}}};
      if (from + data.size() < posts.size()) {
        answer["paging"]["next"] =
            baseURL() + path + "?after=cursor-" + std::to_string(from + data.size());
      }
    }
    return {.body = answer.dump()};
  }
  if (instagram) {
    // The path is a slash followed by digits only, so the rest is the id. Stories are found here
    // as well as feed posts.
    std::string id = path.substr(1);
    for (const FakePost& p : posts) {
      if (p.id == id) return {.body = instagramItem(p).dump()};
    }
    return graphError(400, 100, 33, "GraphMethodException",
                      "Unsupported get request. Object with ID '" + id +
                          "' does not exist, cannot be loaded due to missing permissions, or "
                          "does not support this operation.");
  }
  // With exceptions switched off, broken JSON comes back as a discarded value and can be answered
  // with an error.
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return tiktokAnswer(400, nlohmann::json::object(), "invalid_params", "Invalid JSON body");
  }
  if (path == "/v2/video/list/") {
    std::int64_t cursor = body.value("cursor", std::int64_t{0});
    nlohmann::json videos = nlohmann::json::array();
    std::size_t shown = 0;
    std::int64_t next = 0;
    bool more = false;
    // With posts created at 30, 20 and 10 seconds, cursor 0 shows the first two and returns 20000
    // with has_more set. Cursor 20000 then skips both and shows the last, with has_more false.
    for (const FakePost& p : posts) {
      // The cursor is the creation time in milliseconds of the last video
      // shown; later pages hold older videos.
      if (cursor != 0 && p.created * 1000 >= cursor) continue;
      // Checked only when a further matching video turns up, so has_more stays false when the list
      // ends exactly with a full page.
      if (shown == kPostsPerPage) {
        more = true;
        break;
      }
      videos.push_back(tiktokItem(p));
      next = p.created * 1000;
      ++shown;
    }
    return tiktokAnswer(200, {{"videos", videos}, {"cursor", next}, {"has_more", more}}, "ok", "");
  }
  if (path == "/v2/video/query/") {
    nlohmann::json videos = nlohmann::json::array();
    // Missing keys read as null, which is not an array, and so match nothing. Ids that are unknown
    // are left out silently, and the result is ordered by age, not by the order asked for.
    auto ids = body["filters"]["video_ids"];
    for (const FakePost& p : posts) {
      if (ids.is_array() && std::ranges::find(ids, nlohmann::json(p.id)) != ids.end()) {
        videos.push_back(tiktokItem(p));
      }
    }
    return tiktokAnswer(200, {{"videos", videos}}, "ok", "");
  }
  return {.status = 404, .body = "not found\n", .contentType = "text/plain"};
}

// The short poll timeout lets the loop notice stop_ even when nobody connects. The thread closes
// its descriptor after serve, so serve can return early at any point. Finished threads stay in
// connections_ until the destructor joins them.
void FakeOAuthProvider::acceptLoop() {
  while (!stop_) {
    pollfd p{.fd = listenFd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

// The counter keeps secrets of one provider distinct even if the random parts coincide. Each
// secret is recorded in issued_, against which tokens are checked later. It takes the mutex
// itself, so callers must not hold it.
std::string FakeOAuthProvider::newSecret(const std::string& prefix) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(mutex_);
  std::string secret =
      prefix + std::to_string(++counter_) + "-" + std::to_string(random() % 1000000007);
  issued_.push_back(secret);
  return secret;
}

// Records the request before anything else, so that scripted and unknown paths show up in
// requests() too. The location stays empty except after a consent decision, where serve turns it
// into a header.
ProviderAnswer FakeOAuthProvider::answerFor(const ProviderRequest& request, std::string& location) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto scripted = scripts_.find(request.path);
    if (scripted != scripts_.end() && !scripted->second.empty()) {
      ProviderAnswer answer = std::move(scripted->second.front());
      scripted->second.pop_front();
      return answer;
    }
  }
  const std::string& path = request.path;
  if (request.method == "GET" && path == "/oauth/authorize") {
    return {.body = consentPage("instagram", request), .contentType = "text/html; charset=utf-8"};
  }
  if (request.method == "GET" && path == "/v2/auth/authorize/") {
    return {.body = consentPage("tiktok", request), .contentType = "text/html; charset=utf-8"};
  }
  if (request.method == "POST" && path == "/consent") {
    auto form = decodeValues(request.body);
    // The form decoding has undone the encoding, so the state is encoded again for the redirect;
    // the app gets back exactly the value it sent.
    std::string state = escape(valueOf(form, "state"));
    location = valueOf(form, "redirect_uri") + "?";
    if (valueOf(form, "decision") == "allow") {
      location += "code=" + escape(newSecret("code-")) + "&state=" + state;
    } else {
      location += "error=access_denied&error_description=" + escape("The user denied the request") +
                  "&state=" + state;
    }
    return {.status = 302, .contentType = "text/plain"};
  }
  if (request.method == "POST" && path == "/oauth/access_token") {
    // The user id goes out as a bare number here but as a string from /me. Being odd and above 2
    // to the power of 53, it does not fit a double exactly, so a client has to read it as an
    // integer.
    return {.body = "{\"access_token\":\"" + newSecret("IGkurz-") +
                    "\",\"user_id\":" + std::string(kInstagramUserID) +
                    ",\"permissions\":[\"instagram_business_basic\"]}"};
  }
  if (request.method == "GET" && path == "/access_token") {
    return {.body = "{\"access_token\":\"" + newSecret("IGlang-") +
                    "\",\"token_type\":\"bearer\",\"expires_in\":5184000}"};
  }
  if (request.method == "POST" && path == "/v2/oauth/token/" &&
      valueOf(decodeValues(request.body), "grant_type") == "refresh_token") {
    std::string refreshToken = valueOf(decodeValues(request.body), "refresh_token");
    bool known;
    {
      std::lock_guard lock(mutex_);
      known = std::ranges::find(issued_, refreshToken) != issued_.end();
    }
    // The refusal comes with status 200, so a client must look into the body to notice it. A known
    // refresh token falls through to the next block, which issues a new pair just as for a code.
    if (!known) {
      return {.status = 200,
              .body =
                  "{\"error\":\"invalid_grant\",\"error_description\":\"Refresh token is "
                  "invalid or expired.\",\"log_id\":\"FAKE\"}"};
    }
  }
  if (request.method == "POST" && path == "/v2/oauth/token/") {
    std::string access = newSecret("act.");
    std::string refresh = newSecret("rft.");
    return {.body = "{\"access_token\":\"" + access +
                    "\",\"expires_in\":86400,\"open_id\":\"open-" + std::to_string(port_) +
                    "\",\"refresh_expires_in\":31536000,\"refresh_token\":\"" + refresh +
                    "\",\"scope\":\"user.info.basic,video.list\",\"token_type\":\"Bearer\"}"};
  }
  // The tests' own control, for tests that drive the fake as a program.
  if (request.method == "POST" && path == "/fake/publish") {
    nlohmann::json post = nlohmann::json::parse(request.body, nullptr, false);
    if (post.is_discarded() || !post.is_object()) {
      return {.status = 400, .body = "JSON expected\n", .contentType = "text/plain"};
    }
    // Absent fields take the defaults given here: a body with only an id publishes an Instagram
    // feed post with creation time 0, which sorts behind newer ones.
    publish({.platform = post.value("platform", "instagram"),
             .id = post.value("id", ""),
             .caption = post.value("caption", ""),
             .created = post.value("created", std::int64_t{0}),
             .story = post.value("story", false)});
    return {.status = 204, .contentType = "text/plain"};
  }
  // The length check is needed because all_of is true for an empty range, and "/" would otherwise
  // pass as a post id.
  const bool digits = path.size() > 1 && std::all_of(path.begin() + 1, path.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
  if ((request.method == "GET" && (path == "/me" || path == "/me/media" || path == "/me/stories" ||
                                   path == "/refresh_access_token" || digits)) ||
      (request.method == "POST" && (path == "/v2/video/list/" || path == "/v2/video/query/"))) {
    return postsAnswer(request);
  }
  return {.status = 404, .body = "not found\n", .contentType = "text/plain"};
}

// Handles a single request per connection. Input that breaks a limit or ends early makes it return
// without an answer, and the client just sees the connection close.
void FakeOAuthProvider::serve(int fd) {
  std::string data;
  std::size_t headEnd = std::string::npos;
  std::size_t contentLength = 0;
  // Waits for the next piece of input and appends it to data. It returns false when the provider
  // is stopping, the client has closed or reading fails.
  auto fill = [&]() {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    while (!stop_) {
      if (::poll(&p, 1, 50) > 0) break;
    }
    if (stop_) return false;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  // A read may bring part of the body along with the head; it stays in data and is counted below.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead || !fill()) return;
  }
  ProviderRequest request;
  std::string head = data.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  // The target lies between the first and the last space: in "GET /me?x=1 HTTP/1.1" those are at 3
  // and 11, which leaves 7 characters.
  std::size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
  request.method = requestLine.substr(0, sp1);
  std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t q = target.find('?');
  request.path = target.substr(0, q);
  if (q != std::string::npos) request.query = target.substr(q + 1);
  // at points to the line break before each header, hence the 2 added to skip it. A request
  // without headers has no line break in its head, and the loop does not run.
  for (std::size_t at = lineEnd; at != std::string::npos && at < head.size();) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string line =
        head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    at = next;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
    if (name == "content-length") contentLength = std::stoul(value);
    if (name == "content-type") request.contentType = value;
    if (name == "authorization") request.authorization = value;
  }
  if (contentLength > kMaxBody) return;
  // The 4 is the blank line that ends the head: after a head of 100 bytes, a body of 20 is
  // complete at 124. Without a Content-Length the body is empty.
  while (data.size() < headEnd + 4 + contentLength) {
    if (!fill()) return;
  }
  request.body = data.substr(headEnd + 4, contentLength);

  std::string location;
  ProviderAnswer answer = answerFor(request, location);
  if (answer.mode == ProviderAnswer::Mode::Silent) {
    // Holds the connection until the client gives up.
    char buf[256];
    // Whatever the client still sends is read and thrown away; only a closed or failed connection,
    // or the provider stopping, ends the wait.
    while (!stop_) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) +
                    " Fake\r\nContent-Type: " + answer.contentType + "\r\nConnection: close\r\n";
  if (!location.empty()) out += "Location: " + location + "\r\n";
  if (!answer.retryAfter.empty()) out += "Retry-After: " + answer.retryAfter + "\r\n";
  // No Content-Length is sent, so for the client the body lasts until the connection closes. The
  // filler goes on in pieces of 16384 bytes until sending fails or the provider stops.
  if (answer.mode == ProviderAnswer::Mode::Endless) {
    if (!sendAll(fd, out + "\r\n" + answer.body)) return;
    const std::string chunk(16 << 10, 'x');
    while (!stop_ && sendAll(fd, chunk)) {
    }
    return;
  }
  // The length counts bytes, not characters: the "ö" on the consent page counts as two.
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
  sendAll(fd, out);
}

}  // namespace postwach::testing
