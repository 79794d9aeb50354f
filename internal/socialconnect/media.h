#pragma once
// Reading an account's published posts through the platforms' APIs with
// the token of its connection: the recent posts (to find the one that was
// checked), one post again (to capture it), and renewing the token.
//
// Every call is bounded like a token exchange (time and answer size), and
// at most kMaxCallsInFlight calls per platform run at once. Once a platform
// has said "too many requests", no call goes out until the back-off has
// passed: for one platform account when the limit was that account's own,
// for every account when it was the application's.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/domain.h"
#include "core/error.h"
#include "core/time.h"
#include "socialconnect/client.h"
#include "socialconnect/connector.h"

namespace postwach::socialconnect {

// A refusal because of the platform's rate limit, told apart from other
// failures by identity.
inline constexpr core::Sentinel ErrRateLimited{"Plattform drosselt Anfragen",
                                               core::ErrorKind::Unavailable};

inline constexpr int kMaxCallsInFlight = 2;
inline constexpr std::chrono::milliseconds kCallTimeout = std::chrono::seconds(30);
// After a 429 or a rate-limit error without Retry-After; doubled for each
// further one in a row, up to kMaxBackOff.
inline constexpr std::chrono::seconds kFirstBackOff{60};
inline constexpr std::chrono::seconds kMaxBackOff{3600};

// Whose token a call carries: the platform account it belongs to (its ID
// there, as the connection stores it) and the access token. A rate limit
// of that account pauses only its own calls.
struct AccountToken {
  std::string_view platformUserID;
  std::string_view accessToken;
};

// The account an Instagram token speaks for, by both its IDs: the token
// exchange names it by the app-scoped id, other answers by the professional
// account's user_id.
struct InstagramMe {
  std::string ID;
  std::string UserID;
  // Whether either ID is this one.
  bool is(std::string_view accountID) const {
    return !accountID.empty() && (accountID == ID || accountID == UserID);
  }
};

// One published post as the platform describes it.
struct PublishedPost {
  std::string ID;
  std::string Caption;
  std::string Permalink;
  std::optional<core::Timestamp> PublishedAt;
  std::string Username;   // Instagram's user name; TikTok names none
  std::string MediaType;  // Instagram media_type ("IMAGE", "VIDEO", …); "VIDEO" for TikTok
  bool Story = false;     // read from /me/stories
};

// One post fetched again: what was sent (without the token) and the
// platform's answer exactly as it arrived. Post is empty when the platform
// says the post does not exist (any more).
struct FetchedPost {
  std::string RequestURL;
  std::string Answer;
  core::Timestamp FetchedAt;
  std::optional<PublishedPost> Post;
};

// Where the platforms' APIs are; the paths are fixed.
struct APIHosts {
  std::string InstagramGraph = "https://graph.instagram.com";
  std::string TikTokOpenAPI = "https://open.tiktokapis.com";
};

// The credentials a renewal needs, per platform.
struct ClientCredentials {
  std::string InstagramClientSecret;  // unused by Instagram's renewal today
  std::string TikTokClientKey;
  std::string TikTokClientSecret;
};

class PlatformReader {
 public:
  PlatformReader(APIHosts hosts, ClientCredentials credentials,
                 std::shared_ptr<const HTTPClient> client,
                 std::chrono::milliseconds timeout = kCallTimeout);
  ~PlatformReader();
  PlatformReader(const PlatformReader&) = delete;
  PlatformReader& operator=(const PlatformReader&) = delete;

  // The account's recent posts, newest first, at most `limit` (Instagram:
  // feed posts and Reels, then the Stories of the last 24 hours).
  core::Result<std::vector<PublishedPost>> RecentPosts(const core::Context& ctx,
                                                       core::Platform platform,
                                                       AccountToken account,
                                                       std::size_t limit = 50) const;
  // One post, as the platform answers for it now.
  core::Result<FetchedPost> FetchPost(const core::Context& ctx, core::Platform platform,
                                      AccountToken account, std::string_view postID) const;
  // Instagram: the account the token speaks for now (GET /me).
  core::Result<InstagramMe> InstagramAccount(const core::Context& ctx, AccountToken account) const;
  // Instagram: whether the account's own lists (/me/media, /me/stories)
  // show the post, read newest first until it turns up, a post published
  // before publishedAt has come by, or the lists end. Empty when none of
  // that happened within the page limit: the lists then prove nothing.
  core::Result<std::optional<bool>> InstagramListed(
      const core::Context& ctx, AccountToken account, std::string_view postID,
      std::optional<core::Timestamp> publishedAt) const;
  // A renewed token (Instagram: the long-lived token itself; TikTok: with
  // the refresh token). PlatformUserID is left empty.
  core::Result<Token> Refresh(const core::Context& ctx, core::Platform platform,
                              AccountToken account, std::string_view refreshToken) const;

  // Module-internal, for the tests: a platform's answer read as a page of
  // posts, the cursor of the next page (empty: none).
  struct Page {
    std::vector<PublishedPost> posts;
    std::string next;
  };
  static core::Result<Page> parseInstagramPage(std::string_view answer, bool stories);
  static core::Result<Page> parseTikTokPage(std::string_view answer);

 private:
  struct Gate;
  // Takes one page's posts; false: enough read.
  using PageTaker = std::function<bool(std::vector<PublishedPost>&)>;
  // Reads an Instagram list page by page, handing each page to take, until
  // take has enough, the list ends, a cursor comes back or kMaxPages were
  // read. True when the list ended: the platform had no more.
  core::Result<bool> walkInstagram(const core::Context& ctx, AccountToken account,
                                   std::string_view path, bool stories,
                                   const PageTaker& take) const;
  // platformUserID names the account whose token the request carries.
  core::Result<HTTPAnswer> call(const core::Context& ctx, core::Platform platform,
                                std::string_view platformUserID, const HTTPRequest& request) const;
  core::Result<std::vector<PublishedPost>> instagramPosts(const core::Context& ctx,
                                                          AccountToken account,
                                                          std::string_view path, bool stories,
                                                          std::size_t limit) const;

  APIHosts hosts_;
  ClientCredentials credentials_;
  std::shared_ptr<const HTTPClient> client_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Gate> instagram_, tiktok_;
};

}  // namespace postwach::socialconnect
