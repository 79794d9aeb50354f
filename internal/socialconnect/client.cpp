#include "socialconnect/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

namespace postwach::socialconnect {
namespace {

// curl_global_init must run once before any thread uses libcurl.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ShareDeleter {
  void operator()(CURLSH* handle) const { curl_share_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The answer body, capped. Callbacks run inside libcurl, which is C: they
// report trouble through these flags and never throw.
struct Body {
  std::string text;
  bool tooLarge = false;
  bool outOfMemory = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* body = static_cast<Body*>(user);
  std::size_t n = size * count;
  if (n > kMaxAnswerBytes - body->text.size()) {
    body->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    body->text.append(data, n);
  } catch (...) {
    body->outOfMemory = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// libcurl calls this at least about once a second, also while the peer is
// silent; a stopped context ends the transfer.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<const core::Context*>(user)->stopped() ? 1 : 0;
}

constexpr std::string_view kTimedOut = "Zeitlimit überschritten";

}  // namespace

std::string withoutQuery(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

std::string redacted(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

struct HTTPClient::Shared {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::unique_ptr<CURLSH, ShareDeleter> share;

  Shared() {
    share.reset(curl_share_init());
    if (!share) return;
    curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) noexcept {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

HTTPClient::HTTPClient() {
  initCurl();
  shared_ = std::make_unique<Shared>();
}

HTTPClient::~HTTPClient() = default;

core::Result<HTTPAnswer> HTTPClient::Send(const core::Context& ctx,
                                          const HTTPRequest& request) const {
  std::vector<std::string> secrets = request.secrets;
  if (std::size_t q = request.url.find('?'); q != std::string::npos) {
    secrets.push_back(request.url.substr(q + 1));
  }
  const std::string target = request.method + " " + withoutQuery(request.url) + ": ";
  auto sendFailed = [&](std::string reason) {
    return core::fail(target + redacted(std::move(reason), secrets));
  };

  long timeoutMs = 0;  // none
  if (ctx.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *ctx.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return sendFailed(std::string(kTimedOut));
    timeoutMs = static_cast<long>(left.count());
  }
  if (ctx.stop.stop_requested()) return core::wrapped(target, core::Error(core::ErrCanceled));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<curl_slist, ListDeleter> headers;
  if (!request.contentType.empty()) {
    headers.reset(curl_slist_append(nullptr, ("Content-Type: " + request.contentType).c_str()));
  }
  if (!easy || !shared_->share || (!request.contentType.empty() && !headers)) {
    return sendFailed("libcurl: kein Speicher");
  }
  CURL* h = easy.get();
  Body body;
  char errorText[CURL_ERROR_SIZE] = "";
  bool post = request.method == "POST";
  bool built =
      curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SHARE, shared_->share.get()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      (!post || (curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
                 curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str()) == CURLE_OK &&
                 curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                  static_cast<curl_off_t>(request.body.size())) == CURLE_OK)) &&
      (!headers || curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK) &&
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes)) ==
          CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK;
  if (!built) return sendFailed("libcurl: Anfrage lässt sich nicht aufbauen");

  CURLcode sent = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (sent == CURLE_OK) return HTTPAnswer{.status = status, .body = std::move(body.text)};

  // Once the status line has arrived, what fails is reading the answer.
  auto failed = [&](core::Error cause) -> std::unexpected<core::Error> {
    if (status > 0) return core::wrapped("antwort lesen: ", std::move(cause));
    return core::wrapped(target, std::move(cause));
  };
  if (body.tooLarge || sent == CURLE_FILESIZE_EXCEEDED) {
    return failed(core::Error("Antwort länger als " + std::to_string(kMaxAnswerBytes) + " Bytes"));
  }
  if (body.outOfMemory) return failed(core::Error("kein Speicher für die Antwort"));
  if (sent == CURLE_OPERATION_TIMEDOUT || ctx.deadlineExceeded()) {
    return failed(core::Error(std::string(kTimedOut)));
  }
  if (sent == CURLE_ABORTED_BY_CALLBACK) return failed(core::Error(core::ErrCanceled));
  std::string reason = *errorText ? errorText : curl_easy_strerror(sent);
  return failed(core::Error(redacted(std::move(reason), secrets)));
}

}  // namespace postwach::socialconnect
