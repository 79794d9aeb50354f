/*
 * Reads published posts from Instagram and TikTok with an account's token, checks single posts and
 * renews tokens. The public methods build a request and send it through call, which takes a slot
 * in the platform's Gate, refuses early while a pause runs, and starts a pause when an answer
 * reports a rate limit. Answers that come back from call are still judged, by acceptable or by
 * Refresh's own status check, before posts or tokens are taken from them. The Gates are shared by
 * the calls of one PlatformReader, and their fields may be touched only while holding the mutex.
 */
#include "socialconnect/media.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/utf8.h"
#include "socialconnect/exchange.h"

namespace postwach::socialconnect {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kInstagramFields =
    "id,caption,media_type,media_product_type,permalink,timestamp,username";
constexpr std::string_view kTikTokFields = "id,title,video_description,share_url,create_time";
constexpr int kInstagramPageSize = 25;
constexpr int kTikTokPageSize = 20;
// No list is read beyond this many pages, whatever cursors a platform hands
// out: a cursor that comes back after others, or pages that stay empty,
// must not keep a request and a call slot for ever.
constexpr int kMaxPages = 20;
// Graph API error codes that mean "too many calls": the limits of one
// user or page, and those of the application as a whole (its overall
// limit, and a limit on calls of one kind).
constexpr int kInstagramAccountLimitCodes[] = {17, 32};
constexpr int kInstagramAppLimitCodes[] = {4, 613};
constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z

// Refresh falls back on this when expires_in is absent. Whatever is not Instagram gets the 24
// hours, so a new platform would need a branch of its own.
std::chrono::seconds documentedTokenLifetime(core::Platform platform) {
  return platform == core::Platform::Instagram ? std::chrono::seconds(60 * 24 * 3600)
                                               : std::chrono::seconds(24 * 3600);
}

core::Timestamp now() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// "2026-12-16T06:00:00+0000" as Instagram writes its times (also "Z" or
// "+00:00").
std::optional<core::Timestamp> parseInstagramTime(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, consumed = 0;
  // %n is not counted in sscanf's result, so 6 means all six fields were read. consumed then holds
  // where the zone begins, 19 for the usual form; a text that stops earlier leaves by this return
  // before consumed is used.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) !=
      6) {
    return std::nullopt;
  }
  std::string_view zone = std::string_view(text).substr(static_cast<std::size_t>(consumed));
  int offsetMinutes = 0;
  if (zone != "Z") {
    std::string digits;
    // Dropping the colon lets +02:00 and +0200 take one path. The sign is left out of digits and
    // tested apart. An empty zone needs the 0, because substr(1) on an empty text throws.
    for (char c : zone.substr(zone.empty() ? 0 : 1)) {
      if (c != ':') digits.push_back(c);
    }
    // A text without a zone, or with fractions of a second before it, is refused rather than read
    // as UTC.
    if (zone.empty() || (zone[0] != '+' && zone[0] != '-') || digits.size() != 4 ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    offsetMinutes = std::stoi(digits.substr(0, 2)) * 60 + std::stoi(digits.substr(2));
    if (zone[0] == '-') offsetMinutes = -offsetMinutes;
  }
  std::chrono::year_month_day date{std::chrono::year(y),
                                   std::chrono::month(static_cast<unsigned>(mo)),
                                   std::chrono::day(static_cast<unsigned>(d))};
  // s may be 60 for a leap second, which then counts as the first second of the next minute.
  // date.ok() refuses days such as 30 February.
  if (!date.ok() || y < 1970 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // The offset is subtracted because local time is UTC plus offset: 06:00:00+0200 is 04:00:00 UTC,
  // and 06:00:00-0130 has offsetMinutes -90 and gives 07:30:00.
  return core::Timestamp(std::chrono::sys_days(date)) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s) - std::chrono::minutes(offsetMinutes);
}

// A member that is missing, null or of another type reads as empty text, so one odd field neither
// throws nor spoils the whole page.
std::string textMember(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// An id may come as text or, from a careless proxy, as a number.
std::string idMember(const Json& object) {
  auto it = object.find("id");
  if (it == object.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return it->dump();
  return {};
}

// Items from the stories list count as stories by where they came from; elsewhere only
// media_product_type "STORY" tells. An unreadable timestamp leaves PublishedAt empty and the post
// is still kept.
PublishedPost instagramPost(const Json& item, bool story) {
  PublishedPost post{.ID = idMember(item),
                     .Caption = textMember(item, "caption"),
                     .Permalink = textMember(item, "permalink"),
                     .PublishedAt = parseInstagramTime(textMember(item, "timestamp")),
                     .Username = textMember(item, "username"),
                     .MediaType = textMember(item, "media_type"),
                     .Story = story || textMember(item, "media_product_type") == "STORY"};
  return post;
}

PublishedPost tiktokPost(const Json& item) {
  PublishedPost post{.ID = idMember(item),
                     .Caption = textMember(item, "video_description"),
                     .Permalink = textMember(item, "share_url"),
                     .MediaType = "VIDEO"};
  if (post.Caption.empty()) post.Caption = textMember(item, "title");
  // Seconds since 1970; a value beyond the year 9999 is no time at all.
  if (auto t = item.find("create_time"); t != item.end() && t->is_number_integer()) {
    // An unsigned number from 2^63 up turns negative in this conversion, so the lower bound
    // catches it. create_time 0 passes and means the start of 1970. The upper bound also keeps the
    // value small enough to be held in microseconds.
    const std::int64_t seconds = t->get<std::int64_t>();
    if (seconds >= 0 && seconds <= kLastSecond) {
      post.PublishedAt = core::Timestamp(std::chrono::seconds(seconds));
    }
  }
  return post;
}

std::optional<Json> parsed(std::string_view answer) {
  // The false turns off exceptions: broken JSON gives a discarded value instead. Arrays and bare
  // values are refused as well, so callers may call find on the result at once.
  Json json = Json::parse(answer, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

// Whose calls a rate limit holds back.
enum class RateLimit { None, Account, Application };

// What a platform's error object says, as far as a caller acts on it.
struct PlatformError {
  bool present = false;
  RateLimit limit = RateLimit::None;
  bool missingObject = false;  // Instagram: the post does not exist
  std::string text;            // code and message, for the log
};

// Used on good answers too, since an error object can come with a status below 300. Text that is
// not a JSON object, or has no error object, leaves present false. On TikTok an error object with
// code "ok" also counts as no error.
PlatformError platformError(core::Platform platform, std::string_view answer) {
  PlatformError e;
  auto json = parsed(answer);
  if (!json) return e;
  auto error = json->find("error");
  if (error == json->end() || !error->is_object()) return e;
  const std::string message = textMember(*error, "message");
  if (platform == core::Platform::TikTok) {
    const std::string code = textMember(*error, "code");
    if (code.empty() || code == "ok") return e;
    e.present = true;
    // TikTok counts its limits per user token.
    if (code == "rate_limit_exceeded") e.limit = RateLimit::Account;
    e.text = code + ": " + message;
    return e;
  }
  e.present = true;
  auto code = error->find("code");
  // A missing or non-integer code becomes 0, which is in neither list. present is already true, so
  // acceptable still reports the error with its message.
  int number = code != error->end() && code->is_number_integer() ? code->get<int>() : 0;
  auto sub = error->find("error_subcode");
  int subcode = sub != error->end() && sub->is_number_integer() ? sub->get<int>() : 0;
  if (std::ranges::find(kInstagramAccountLimitCodes, number) !=
      std::end(kInstagramAccountLimitCodes)) {
    e.limit = RateLimit::Account;
  } else if (std::ranges::find(kInstagramAppLimitCodes, number) !=
             std::end(kInstagramAppLimitCodes)) {
    e.limit = RateLimit::Application;
  }
  // FetchPost takes this as an answer, not a failure. The code alone is not enough: 100 with
  // another subcode stays an ordinary error.
  e.missingObject = number == 100 && subcode == 33;
  e.text = std::to_string(number) + ": " + message;
  return e;
}

}  // namespace

// A pause after "too many requests": until when, and how many refusals
// came in a row (each doubles the next pause).
struct BackOff {
  Clock::time_point until{};
  int refusalsInARow = 0;
};

// The pause for a refusal: the platform's Retry-After, else doubling from
// kFirstBackOff; never beyond kMaxBackOff.
std::chrono::seconds pauseFor(BackOff& b, const HTTPAnswer& answer) {
  // Without Retry-After the factor runs 1, 2, 4 and so on up to 64 at the seventh refusal, where
  // min stops the shift from growing until it overflows. Retry-After replaces the doubling, but
  // the refusal still counts towards the next one. Both fields of b change here, so the caller
  // must hold the Gate's mutex.
  ++b.refusalsInARow;
  std::chrono::seconds wait = kFirstBackOff * (1 << std::min(b.refusalsInARow - 1, 6));
  if (answer.retryAfterSeconds > 0) wait = std::chrono::seconds(answer.retryAfterSeconds);
  wait = std::min(wait, std::chrono::duration_cast<std::chrono::seconds>(kMaxBackOff));
  b.until = Clock::now() + wait;
  return wait;
}

// There is one Gate per platform, so a limit at Instagram does not hold up TikTok. call gives up
// the mutex while its request is on the way, and inFlight alone stands for the slot.
struct PlatformReader::Gate {
  std::mutex mutex;
  std::condition_variable wake;
  int inFlight = 0;
  BackOff application;
  // By platform account ID. An account's entry goes at its next answer
  // that is no refusal, or once its pause has long passed.
  std::map<std::string, BackOff, std::less<>> accounts;

  // How long calls for this account must still wait; zero when they may go.
  std::chrono::seconds pauseLeft(std::string_view account) {
    const Clock::time_point now = Clock::now();
    // An entry stays for kMaxBackOff after its pause ends, so that a new refusal soon after goes
    // on counting from the old number. Purging keeps the map from growing with accounts that are
    // no longer read.
    std::erase_if(accounts,
                  [&](const auto& entry) { return entry.second.until + kMaxBackOff < now; });
    // The longer of the two pauses wins. Rounding up matters because zero means go: 0.3 seconds
    // left must come out as 1, not 0.
    Clock::time_point until = application.until;
    if (auto it = accounts.find(account); it != accounts.end())
      until = std::max(until, it->second.until);
    if (until <= now) return std::chrono::seconds(0);
    return std::chrono::ceil<std::chrono::seconds>(until - now);
  }
};

PlatformReader::PlatformReader(APIHosts hosts, ClientCredentials credentials,
                               std::shared_ptr<const HTTPClient> client,
                               std::chrono::milliseconds timeout)
    : hosts_(std::move(hosts)),
      credentials_(std::move(credentials)),
      client_(std::move(client)),
      timeout_(timeout),
      instagram_(std::make_unique<Gate>()),
      tiktok_(std::make_unique<Gate>()) {}

// Defined here because Gate is only declared inside the class, and unique_ptr needs the full type
// to delete it.
PlatformReader::~PlatformReader() = default;

core::Result<HTTPAnswer> PlatformReader::call(const core::Context& ctx, core::Platform platform,
                                              std::string_view platformUserID,
                                              const HTTPRequest& request) const {
  Gate& gate = platform == core::Platform::Instagram ? *instagram_ : *tiktok_;
  // The timeout covers the wait for a slot as well as the request, so a long wait leaves less time
  // for Send.
  const core::Context limited = ctx.withTimeout(timeout_);
  {
    std::unique_lock lock(gate.mutex);
    while (true) {
      // Checked again on each round, since a call still in flight may be refused while this one
      // waits. A pause is reported at once as ErrRateLimited and not waited out.
      if (auto left = gate.pauseLeft(platformUserID); left.count() > 0) {
        return core::wrapped("noch " + std::to_string(left.count()) + " s: ",
                             core::Error(ErrRateLimited));
      }
      if (gate.inFlight < kMaxCallsInFlight) break;
      if (ctx.stop.stop_requested()) return core::fail(core::ErrCanceled);
      if (limited.deadlineExceeded()) {
        return core::fail("kein freier Platz für einen Abruf in der Zeit",
                          core::ErrorKind::Deadline);
      }
      // Neither a stop request nor the deadline signals wake, so the wait is cut into 50 ms steps
      // to look at both. Waiting also gives up the mutex, without which no finishing call could
      // free its slot.
      gate.wake.wait_for(lock, std::chrono::milliseconds(50));
    }
    ++gate.inFlight;
  }
  auto answer = client_->Send(limited, request);
  // The slot is given back before the answer is looked at, so a transport failure frees it too.
  // Such a failure leaves the pauses and the counts of refusals unchanged.
  std::lock_guard lock(gate.mutex);
  --gate.inFlight;
  gate.wake.notify_one();
  if (!answer) return answer;
  // The body is asked before the status, because a limit can be reported with a status other than
  // 429.
  RateLimit limit = platformError(platform, answer->body).limit;
  // A 429 that names no limit of one account holds back the application.
  if (answer->status == 429 && limit == RateLimit::None) limit = RateLimit::Application;
  // Without an account ID there is no entry to pause, so the pause falls on all calls to this
  // platform.
  if (limit == RateLimit::Account && platformUserID.empty()) limit = RateLimit::Application;
  if (limit != RateLimit::None) {
    const bool account = limit == RateLimit::Account;
    // operator[] makes the entry at an account's first refusal. pauseFor sets its until under the
    // same lock, so pauseLeft does not meet it half made.
    const std::chrono::seconds wait =
        pauseFor(account ? gate.accounts[std::string(platformUserID)] : gate.application, *answer);
    return core::wrapped("Status " + std::to_string(answer->status) + ", Pause " +
                             std::to_string(wait.count()) + " s" +
                             (account ? " für dieses Konto" : "") + ": ",
                         core::Error(ErrRateLimited));
  }
  // An answer that is no rate limit gets here, even a 500, and ends the row of refusals. until
  // stays as it is, so an application pause started by a parallel call still runs its course.
  // Other errors are left for the caller to judge.
  gate.application.refusalsInARow = 0;
  if (auto it = gate.accounts.find(platformUserID); it != gate.accounts.end()) {
    gate.accounts.erase(it);
  }
  return answer;
}

core::Result<PlatformReader::Page> PlatformReader::parseInstagramPage(std::string_view answer,
                                                                      bool stories) {
  auto json = parsed(answer);
  if (!json) return core::fail("antwort parsen: JSON-Objekt erwartet", core::ErrorKind::Upstream);
  auto data = json->find("data");
  if (data == json->end() || !data->is_array()) {
    return core::fail("antwort parsen: data fehlt", core::ErrorKind::Upstream);
  }
  Page page;
  for (const Json& item : *data) {
    if (!item.is_object()) continue;
    PublishedPost post = instagramPost(item, stories);
    // Items without a usable ID are dropped, as nothing could match or fetch them later. A page
    // made up of such items is therefore empty and ends the walk.
    if (!post.ID.empty()) page.posts.push_back(std::move(post));
  }
  // A next page exists when the platform names one; its cursor is taken,
  // never its address.
  auto paging = json->find("paging");
  // Cursors can come with the last page as well, so they alone prove nothing. If "after" is
  // missing or not text, next stays empty and the list counts as ended.
  if (paging != json->end() && paging->is_object() && paging->contains("next")) {
    if (auto cursors = paging->find("cursors"); cursors != paging->end() && cursors->is_object()) {
      page.next = textMember(*cursors, "after");
    }
  }
  return page;
}

core::Result<PlatformReader::Page> PlatformReader::parseTikTokPage(std::string_view answer) {
  auto json = parsed(answer);
  if (!json) return core::fail("antwort parsen: JSON-Objekt erwartet", core::ErrorKind::Upstream);
  auto data = json->find("data");
  if (data == json->end() || !data->is_object()) {
    return core::fail("antwort parsen: data fehlt", core::ErrorKind::Upstream);
  }
  // Without the list there is no answer: an empty list says "none", a
  // missing one says nothing (a video must not be taken for deleted).
  auto videos = data->find("videos");
  if (videos == data->end() || !videos->is_array()) {
    return core::fail("antwort parsen: videos fehlt", core::ErrorKind::Upstream);
  }
  Page page;
  for (const Json& item : *videos) {
    if (!item.is_object()) continue;
    PublishedPost post = tiktokPost(item);
    if (!post.ID.empty()) page.posts.push_back(std::move(post));
  }
  auto more = data->find("has_more");
  auto cursor = data->find("cursor");
  // It takes both has_more true and an integer cursor. dump gives bare digits, which RecentPosts
  // puts into the request body without quotes.
  if (more != data->end() && more->is_boolean() && more->get<bool>() && cursor != data->end() &&
      cursor->is_number_integer()) {
    page.next = cursor->dump();
  }
  return page;
}

namespace {

// The answer of a call that must succeed: a status below 300 and no error
// object, else an error naming the platform's code and message.
core::Status acceptable(core::Platform platform, const HTTPAnswer& answer,
                        const std::vector<std::string>& secrets) {
  // A status of 200 with an error object fails too and gets Upstream. Of the others, 400, 401 and
  // 403 give Forbidden, 503 gives Unavailable and 404 Upstream.
  const PlatformError error = platformError(platform, answer.body);
  if (answer.status < 300 && !error.present) return {};
  std::string said = error.present ? error.text : core::excerpt(answer.body, 512);
  return core::fail("unerwarteter Status " + std::to_string(answer.status) + ": " +
                        redacted(std::move(said), secrets),
                    answer.status >= 500 ? core::ErrorKind::Unavailable
                    : answer.status == 401 || answer.status == 403 || answer.status == 400
                        ? core::ErrorKind::Forbidden
                        : core::ErrorKind::Upstream);
}

}  // namespace

// Returns true when the list was read to its end, false when it stopped short: take wanted no
// more, a cursor came back, or kMaxPages was reached. InstagramListed relies on the difference.
// take may move the posts out of the page; it gets the last page too, where its return value no
// longer matters.
core::Result<bool> PlatformReader::walkInstagram(const core::Context& ctx, AccountToken account,
                                                 std::string_view path, bool stories,
                                                 const PageTaker& take) const {
  std::string after;
  std::set<std::string> seen;
  // 20 pages of 25 posts, so no more than 500 posts of a list are asked for.
  for (int pages = 0; pages < kMaxPages; ++pages) {
    Values query = {{"fields", std::string(kInstagramFields)},
                    {"limit", std::to_string(kInstagramPageSize)},
                    {"access_token", std::string(account.accessToken)}};
    if (!after.empty()) query.emplace_back("after", after);
    HTTPRequest request{
        .method = "GET",
        .url = hosts_.InstagramGraph + std::string(path) + "?" + encodeValues(query),
        .secrets = {std::string(account.accessToken)}};
    auto answer = call(ctx, core::Platform::Instagram, account.platformUserID, request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (auto ok = acceptable(core::Platform::Instagram, *answer, request.secrets); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    auto page = parseInstagramPage(answer->body, stories);
    if (!page) return std::unexpected(std::move(page.error()));
    // An empty page, or one that names no next, ends the list.
    if (page->posts.empty() || page->next.empty()) {
      take(page->posts);
      return true;
    }
    // A cursor seen before would loop.
    if (!take(page->posts) || !seen.insert(page->next).second) return false;
    after = std::move(page->next);
  }
  return false;
}

core::Result<std::vector<PublishedPost>> PlatformReader::instagramPosts(const core::Context& ctx,
                                                                        AccountToken account,
                                                                        std::string_view path,
                                                                        bool stories,
                                                                        std::size_t limit) const {
  std::vector<PublishedPost> posts;
  // With a limit of 30, a full first page of 25 asks for more, the second brings 50, and resize
  // cuts them back to 30. Whether the list had ended does not matter here, only whether the walk
  // failed.
  auto walked = walkInstagram(ctx, account, path, stories, [&](std::vector<PublishedPost>& page) {
    for (PublishedPost& post : page) posts.push_back(std::move(post));
    return posts.size() < limit;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (posts.size() > limit) posts.resize(limit);
  return posts;
}

core::Result<InstagramMe> PlatformReader::InstagramAccount(const core::Context& ctx,
                                                           AccountToken account) const {
  constexpr std::string_view prefix = "socialconnect: instagram me: ";
  HTTPRequest request{.method = "GET",
                      .url = hosts_.InstagramGraph + "/me?" +
                             encodeValues({{"fields", "id,user_id,username"},
                                           {"access_token", std::string(account.accessToken)}}),
                      .secrets = {std::string(account.accessToken)}};
  auto answer = call(ctx, core::Platform::Instagram, account.platformUserID, request);
  if (!answer) return core::wrapped(prefix, std::move(answer.error()));
  if (auto ok = acceptable(core::Platform::Instagram, *answer, request.secrets); !ok) {
    return core::wrapped(prefix, std::move(ok.error()));
  }
  auto json = parsed(answer->body);
  if (!json) {
    return core::fail(std::string(prefix) + "antwort parsen: JSON-Objekt erwartet",
                      core::ErrorKind::Upstream);
  }
  InstagramMe me{.ID = idMember(*json)};
  // Text or, from a careless proxy, a number, like id.
  if (auto user = json->find("user_id"); user != json->end()) {
    me.UserID = user->is_string()           ? user->get<std::string>()
                : user->is_number_integer() ? user->dump()
                                            : "";
  }
  if (me.ID.empty() && me.UserID.empty()) {
    return core::fail(std::string(prefix) + "id und user_id fehlen", core::ErrorKind::Upstream);
  }
  return me;
}

// Searches the feed, then the stories. The result has three values: true when the post was seen,
// false when both lists were read far enough to rule it out, and empty when one of them broke off
// before that.
core::Result<std::optional<bool>> PlatformReader::InstagramListed(
    const core::Context& ctx, AccountToken account, std::string_view postID,
    std::optional<core::Timestamp> publishedAt) const {
  // The lists come newest first: once a post published before this one has
  // been read, this one would have come by.
  for (const auto& [path, stories] : {std::pair{"/me/media", false}, {"/me/stories", true}}) {
    bool found = false, passed = false;
    auto ended = walkInstagram(ctx, account, path, stories, [&](std::vector<PublishedPost>& page) {
      for (const PublishedPost& post : page) {
        found = found || post.ID == postID;
        // Without publishedAt, or while listed posts have no time, passed stays false and only the
        // end of the list can rule the post out. The comparison is strict, so a post of the very
        // same time does not count as older.
        passed = passed || (publishedAt && post.PublishedAt && *post.PublishedAt < *publishedAt);
      }
      return !found && !passed;
    });
    if (!ended) return core::wrapped("socialconnect: instagram lists: ", std::move(ended.error()));
    if (found) return true;
    // The walk hit the page limit or a repeated cursor. Answering false here could report a post
    // as gone that is merely further down.
    if (!*ended && !passed) return std::nullopt;
  }
  return false;
}

core::Result<std::vector<PublishedPost>> PlatformReader::RecentPosts(const core::Context& ctx,
                                                                     core::Platform platform,
                                                                     AccountToken account,
                                                                     std::size_t limit) const {
  const std::string prefix = "socialconnect: " + std::string(core::toText(platform)) + " posts: ";
  if (platform == core::Platform::Instagram) {
    // Each list is read up to limit on its own, because the newest posts may all be in one of
    // them. The sort and the second cut then choose among both.
    auto feed = instagramPosts(ctx, account, "/me/media", false, limit);
    if (!feed) return core::wrapped(prefix, std::move(feed.error()));
    auto stories = instagramPosts(ctx, account, "/me/stories", true, limit);
    if (!stories) return core::wrapped(prefix, std::move(stories.error()));
    for (PublishedPost& post : *stories) feed->push_back(std::move(post));
    // Newest first. A post without a time counts as 1970 and goes to the end; with equal times a
    // feed post stays ahead of a story, as the sort is stable.
    std::ranges::stable_sort(*feed, [](const PublishedPost& a, const PublishedPost& b) {
      return a.PublishedAt.value_or(core::Timestamp{}) > b.PublishedAt.value_or(core::Timestamp{});
    });
    if (feed->size() > limit) feed->resize(limit);
    return feed;
  }
  std::vector<PublishedPost> posts;
  std::string cursor;
  std::set<std::string> seen;
  // A limit of 0 makes no call at all. With a limit of 45 and full pages of 20, three pages are
  // read and 60 posts cut to 45.
  for (int pages = 0; pages < kMaxPages && posts.size() < limit; ++pages) {
    std::string body = "{\"max_count\":" + std::to_string(kTikTokPageSize);
    if (!cursor.empty()) body += ",\"cursor\":" + cursor;
    body += "}";
    HTTPRequest request{.method = "POST",
                        .url = hosts_.TikTokOpenAPI + "/v2/video/list/?" +
                               encodeValues({{"fields", std::string(kTikTokFields)}}),
                        .contentType = "application/json",
                        .body = std::move(body),
                        .bearer = std::string(account.accessToken)};
    auto answer = call(ctx, platform, account.platformUserID, request);
    if (!answer) return core::wrapped(prefix, std::move(answer.error()));
    if (auto ok = acceptable(platform, *answer, {request.bearer}); !ok) {
      return core::wrapped(prefix, std::move(ok.error()));
    }
    auto page = parseTikTokPage(answer->body);
    if (!page) return core::wrapped(prefix, std::move(page.error()));
    const bool empty = page->posts.empty();
    for (PublishedPost& post : page->posts) posts.push_back(std::move(post));
    // The page's posts are taken over before its cursor is judged, so a repeated cursor ends the
    // list without losing them.
    if (empty || page->next.empty() || !seen.insert(page->next).second) break;
    cursor = std::move(page->next);
  }
  if (posts.size() > limit) posts.resize(limit);
  return posts;
}

core::Result<FetchedPost> PlatformReader::FetchPost(const core::Context& ctx,
                                                    core::Platform platform, AccountToken account,
                                                    std::string_view postID) const {
  const std::string prefix = "socialconnect: " + std::string(core::toText(platform)) + " post: ";
  // An ID goes into a path or a JSON text: only what IDs are made of.
  if (postID.empty() || postID.size() > 64 || !std::ranges::all_of(postID, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '_' || c == '-';
      })) {
    // No request is made for such an ID: a slash or "?" would change the path, and a quote would
    // end the JSON text built below.
    return core::fail(prefix + "ungültige Beitrags-ID", core::ErrorKind::Invalid);
  }
  FetchedPost fetched;
  HTTPRequest request;
  if (platform == core::Platform::Instagram) {
    // RequestURL goes back to the caller, so it is built without the token; only the URL of the
    // request itself carries that.
    fetched.RequestURL = hosts_.InstagramGraph + "/" + std::string(postID) + "?" +
                         encodeValues({{"fields", std::string(kInstagramFields)}});
    request = {.method = "GET",
               .url = fetched.RequestURL + "&" +
                      encodeValues({{"access_token", std::string(account.accessToken)}}),
               .secrets = {std::string(account.accessToken)}};
  } else {
    fetched.RequestURL = hosts_.TikTokOpenAPI + "/v2/video/query/?" +
                         encodeValues({{"fields", std::string(kTikTokFields)}});
    request = {.method = "POST",
               .url = fetched.RequestURL,
               .contentType = "application/json",
               .body = "{\"filters\":{\"video_ids\":[\"" + std::string(postID) + "\"]}}",
               .bearer = std::string(account.accessToken)};
    // TikTok's URL is the same for each post, so the body with the ID is added to tell the
    // requests apart.
    fetched.RequestURL += " " + request.body;
  }
  auto answer = call(ctx, platform, account.platformUserID, request);
  if (!answer) return core::wrapped(prefix, std::move(answer.error()));
  // Time and raw answer are stored before the answer is judged, so a result that says the post is
  // missing carries them too.
  fetched.FetchedAt = now();
  fetched.Answer = answer->body;
  if (platform == core::Platform::Instagram) {
    // Must come before acceptable, which would turn this answer into an error. Post stays empty,
    // and that is how the caller learns that the post does not exist.
    if (platformError(platform, answer->body).missingObject) return fetched;
    if (auto ok = acceptable(platform, *answer, request.secrets); !ok) {
      return core::wrapped(prefix, std::move(ok.error()));
    }
    auto json = parsed(answer->body);
    if (!json)
      return core::fail(prefix + "antwort parsen: JSON-Objekt erwartet", core::ErrorKind::Upstream);
    fetched.Post = instagramPost(*json, false);
    // An answer without a readable id fails here as well, as its ID is empty and postID is not.
    if (fetched.Post->ID != postID) {
      return core::fail(prefix + "Antwort nennt einen anderen Beitrag", core::ErrorKind::Upstream);
    }
    return fetched;
  }
  if (auto ok = acceptable(platform, *answer, {request.bearer}); !ok) {
    return core::wrapped(prefix, std::move(ok.error()));
  }
  auto page = parseTikTokPage(answer->body);
  if (!page) return core::wrapped(prefix, std::move(page.error()));
  // No match leaves Post empty, which tells the caller the video is not there. parseTikTokPage has
  // already refused an answer that lacks the list.
  for (PublishedPost& post : page->posts) {
    if (post.ID == postID) fetched.Post = std::move(post);
  }
  return fetched;
}

// Instagram renews the access token by itself, TikTok trades the refresh token for a new pair.
// PlatformUserID is not set in the returned Token.
core::Result<Token> PlatformReader::Refresh(const core::Context& ctx, core::Platform platform,
                                            AccountToken account,
                                            std::string_view refreshToken) const {
  const std::string prefix =
      "socialconnect: " + std::string(core::toText(platform)) + " token refresh: ";
  Token token;
  std::optional<std::int64_t> expiresIn;
  std::string error, description;
  HTTPRequest request;
  // Keeps the plain values next to the encoded request, so that quotedAnswerText can find the
  // secrets among them if the answer is an error.
  Values sent;
  if (platform == core::Platform::Instagram) {
    sent = {{"access_token", std::string(account.accessToken)}, {"grant_type", "ig_refresh_token"}};
    request = {.method = "GET",
               .url = hosts_.InstagramGraph + "/refresh_access_token?" + encodeValues(sent),
               .secrets = {std::string(account.accessToken)}};
  } else {
    if (refreshToken.empty())
      return core::fail(prefix + "kein refresh_token gespeichert", core::ErrorKind::Forbidden);
    sent = {{"client_key", credentials_.TikTokClientKey},
            {"client_secret", credentials_.TikTokClientSecret},
            {"grant_type", "refresh_token"},
            {"refresh_token", std::string(refreshToken)}};
    request = {.method = "POST",
               .url = hosts_.TikTokOpenAPI + "/v2/oauth/token/",
               .contentType = "application/x-www-form-urlencoded",
               .body = encodeValues(sent),
               .secrets = {std::string(refreshToken), credentials_.TikTokClientSecret}};
  }
  auto answer = call(ctx, platform, account.platformUserID, request);
  if (!answer) return core::wrapped(prefix, std::move(answer.error()));
  if (answer->status >= 300) {
    // Only the token endpoint's own refusal (400, 401) says the token is
    // no good; a redirect, a missing page or an outage says nothing about it.
    const bool refused = answer->status == 400 || answer->status == 401;
    return core::fail(prefix + "unerwarteter Status " + std::to_string(answer->status) + ": " +
                          quotedAnswerText(answer->body, sent),
                      refused                  ? core::ErrorKind::Forbidden
                      : answer->status >= 500 ? core::ErrorKind::Unavailable
                                              : core::ErrorKind::Upstream);
  }
  // error is read as text, the form OAuth uses at a token endpoint. platformError looks for an
  // object and lets such an answer through, so a refusal sent with status 200 is caught only by
  // the check on error below.
  const Member members[] = {{"access_token", Member::Type::Text, &token.AccessToken},
                            {"refresh_token", Member::Type::Text, &token.RefreshToken},
                            {"expires_in", Member::Type::Seconds, nullptr, &expiresIn},
                            {"error", Member::Type::Text, &error},
                            {"error_description", Member::Type::Text, &description}};
  if (auto decoded = decodeMembers(answer->body, members); !decoded) {
    return core::wrapped(prefix + "antwort parsen: ", std::move(decoded.error()));
  }
  if (!error.empty()) {
    return core::fail(prefix + quotedAnswerText(error + ": " + description, sent),
                      core::ErrorKind::Forbidden);
  }
  if (token.AccessToken.empty()) {
    return core::fail(prefix + "kein access_token in der Antwort", core::ErrorKind::Upstream);
  }
  // Instagram renews the token itself and has no refresh token.
  if (platform == core::Platform::TikTok && token.RefreshToken.empty()) {
    // The refresh token that was sent stays in use. Returned empty and stored that way, it would
    // make the next Refresh fail before any call.
    token.RefreshToken = std::string(refreshToken);
  }
  // An answer that does not say how long the token lasts is taken to give
  // the platform's documented lifetime (Instagram's long-lived token 60
  // days, TikTok's access token 24 hours), not one already ending: that
  // would have it renewed again at every round of the watch.
  token.ExpiresAt =
      now() + (expiresIn ? std::chrono::seconds(*expiresIn) : documentedTokenLifetime(platform));
  return token;
}

}  // namespace postwach::socialconnect
