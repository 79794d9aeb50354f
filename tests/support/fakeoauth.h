#pragma once
// A fake OAuth platform on 127.0.0.1 for tests: the consent pages and token
// endpoints of both connectors, at their real paths.
//
//   GET  /oauth/authorize, /v2/auth/authorize/   consent page ("Zustimmen", "Ablehnen")
//   POST /consent                                302 back to redirect_uri with code or error
//   POST /oauth/access_token                     Instagram short-lived token, user_id as number
//   GET  /access_token                           Instagram long-lived token, 60 days
//   POST /v2/oauth/token/                        TikTok token, 24 hours; also
//                                                grant_type=refresh_token
//   GET  /refresh_access_token                   Instagram renewal (ig_refresh_token)
//   GET  /me                                     Instagram user_id and username of the token
//   GET  /me/media, /me/stories                  Instagram posts, pages of two
//   GET  /<id>                                   one Instagram post; error 100/33 when gone
//   POST /v2/video/list/                         TikTok videos, pages of two
//   POST /v2/video/query/                        TikTok videos by id
//   POST /fake/publish                           publish() for tests outside C++: a
//                                                JSON FakePost
//
// The post endpoints answer only to a token it issued and has not expired
// (expireAccessTokens), in the platforms' shapes: Graph API "data" with
// "paging" cursors and "error" objects; TikTok "data" with "cursor" and
// "has_more" and an "error" object whose code is "ok" on success.
//
// Tests can script the next answer for a path and read every request it got.
// Every connection is closed after its answer.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace postwach::testing {

struct ProviderRequest {
  std::string method;
  std::string path;
  std::string query;  // without "?"
  std::string contentType;
  std::string authorization;
  std::string body;
};

// A post on the fake platform; created is in seconds since 1970.
struct FakePost {
  std::string platform;  // "instagram" or "tiktok"
  std::string id;
  std::string caption;
  std::int64_t created = 0;
  bool story = false;
  std::string username = "fake_creator";
};

struct ProviderAnswer {
  enum class Mode {
    Normal,
    Endless,  // status line and headers, then a body that never ends
    Silent,   // reads the request and never answers
  };
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  Mode mode = Mode::Normal;
  std::string retryAfter;  // sent as Retry-After when set
};

class FakeOAuthProvider {
 public:
  // Port 0 picks a free one.
  explicit FakeOAuthProvider(int port = 0);
  ~FakeOAuthProvider();
  FakeOAuthProvider(const FakeOAuthProvider&) = delete;
  FakeOAuthProvider& operator=(const FakeOAuthProvider&) = delete;

  int port() const { return port_; }
  // "http://<host>:<port>"; "localhost" makes it another site than 127.0.0.1.
  std::string baseURL(const std::string& host = "127.0.0.1") const;

  // The next request for path gets this answer instead of the default.
  void script(const std::string& path, ProviderAnswer answer);
  std::vector<ProviderRequest> requests() const;
  void clearRequests();
  // Every code and token it handed out so far.
  std::vector<std::string> issued() const;

  // The account's posts, as the platform shows them to any valid token.
  void publish(FakePost post);
  void editCaption(const std::string& id, const std::string& caption);
  void remove(const std::string& id);
  // Every access token handed out so far is refused as expired from now on.
  void expireAccessTokens();

 private:
  void acceptLoop();
  void serve(int fd);
  ProviderAnswer answerFor(const ProviderRequest& request, std::string& location);
  ProviderAnswer postsAnswer(const ProviderRequest& request);
  bool validAccessToken(const std::string& token) const;
  std::string newSecret(const std::string& prefix);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<ProviderAnswer>> scripts_;
  std::vector<ProviderRequest> requests_;
  std::vector<std::string> issued_;
  std::vector<std::string> expired_;
  std::vector<FakePost> posts_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
  int counter_ = 0;
};

// Form or query values as pairs, decoded ("+" as space).
std::vector<std::pair<std::string, std::string>> decodeValues(const std::string& text);
// The first value of key, or empty.
std::string valueOf(const std::vector<std::pair<std::string, std::string>>& values,
                    const std::string& key);

}  // namespace postwach::testing
