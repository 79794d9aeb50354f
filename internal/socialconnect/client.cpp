/*
 * Carries one HTTP request through libcurl and turns the outcome into an answer or a typed error.
 * Send gathers what error texts must hide, refuses a passed deadline or a cancelled context before
 * it touches the network, sets up a handle for this one transfer and sorts failures by whether a
 * status line had arrived. The handles draw on the caches in Shared, which live as long as the
 * client; libcurl's own error texts go through redacted.
 */
#include "socialconnect/client.h"

#include <curl/curl.h>

#include <chrono>

#include "core/curl_parts.h"

namespace postwach::socialconnect {
namespace {

constexpr std::string_view kTimedOut = "Zeitlimit überschritten";

}  // namespace

// Without a "?" find gives npos, and substr then keeps the whole URL.
std::string withoutQuery(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

std::string redacted(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    // The search resumes behind the three stars just written; otherwise a secret such as "*" would
    // be found in its own replacement without end.
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

struct HTTPClient::Shared {
  core::curl::SharedCaches caches;
};

HTTPClient::HTTPClient() : shared_(std::make_unique<Shared>()) {}

// Defined here because deleting Shared needs the complete type, which the header only declares.
HTTPClient::~HTTPClient() = default;

core::Result<HTTPAnswer> HTTPClient::Send(const core::Context& ctx,
                                          const HTTPRequest& request) const {
  std::vector<std::string> secrets = request.secrets;
  if (!request.bearer.empty()) secrets.push_back(request.bearer);
  // The query counts as one secret: "?code=abc" adds "code=abc". A URL ending in "?" adds an empty
  // one, which redacted skips.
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
    // Less than a millisecond is cut to 0, which libcurl would take as no limit, so 0 counts as
    // expired.
    if (left.count() <= 0) {
      return core::fail(target + std::string(kTimedOut), core::ErrorKind::Deadline);
    }
    timeoutMs = static_cast<long>(left.count());
  }
  if (ctx.stop.stop_requested()) return core::wrapped(target, core::Error(core::ErrCanceled));

  core::curl::Easy easy(curl_easy_init());
  core::curl::HeaderList headers;
  bool headersBuilt = true;
  auto addHeader = [&](const std::string& line) {
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (!list) {
      headersBuilt = false;
      return;
    }
    // For a list that already exists the append returns the same head, so the reset would free it
    // if it were not released first. After a failed append headers still owns the old list.
    headers.release();
    headers.reset(list);
  };
  if (!request.contentType.empty()) addHeader("Content-Type: " + request.contentType);
  if (!request.bearer.empty()) addHeader("Authorization: Bearer " + request.bearer);
  if (!easy || !shared_->caches.get() || !headersBuilt) {
    return sendFailed("libcurl: kein Speicher");
  }
  CURL* h = easy.get();
  core::curl::CappedBody body{.limit = kMaxAnswerBytes};
  char errorText[CURL_ERROR_SIZE] = "";
  bool post = request.method == "POST";
  // libcurl does not copy the POST body, so request.body must stay unchanged until the transfer
  // ends; the explicit size lets zero bytes through. The progress callback, which gets ctx, runs
  // only with NOPROGRESS at 0.
  bool built =
      curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SHARE, shared_->caches.get()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      (!post || (curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
                 curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str()) == CURLE_OK &&
                 curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                  static_cast<curl_off_t>(request.body.size())) == CURLE_OK)) &&
      (!headers || curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK) &&
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, core::curl::collectCapped) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes)) ==
          CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, core::curl::stopWhenCancelled) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK;
  if (!built) return sendFailed("libcurl: Anfrage lässt sich nicht aufbauen");

  CURLcode sent = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (sent == CURLE_OK) {
    curl_off_t retryAfter = 0;
    curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retryAfter);
    // A 404 or a redirect arrives here as an answer too, since libcurl by default neither fails on
    // the one nor follows the other; callers must look at status.
    return HTTPAnswer{.status = status,
                      .body = std::move(body.text),
                      .retryAfterSeconds = static_cast<long>(retryAfter)};
  }

  // Once the status line has arrived, what fails is reading the answer.
  auto failed = [&](core::Error cause) -> std::unexpected<core::Error> {
    if (status > 0) return core::wrapped("antwort lesen: ", std::move(cause));
    return core::wrapped(target, std::move(cause));
  };
  if (body.tooLarge || sent == CURLE_FILESIZE_EXCEEDED) {
    return failed(core::Error("Antwort länger als " + std::to_string(kMaxAnswerBytes) + " Bytes"));
  }
  if (body.outOfMemory) return failed(core::Error("kein Speicher für die Antwort"));
  // Asked before the abort below, so that a transfer the callback stopped after the deadline is
  // reported as Deadline, not as cancelled.
  if (sent == CURLE_OPERATION_TIMEDOUT || ctx.deadlineExceeded()) {
    return failed(core::Error(std::string(kTimedOut), core::ErrorKind::Deadline));
  }
  if (sent == CURLE_ABORTED_BY_CALLBACK) return failed(core::Error(core::ErrCanceled));
  std::string reason = *errorText ? errorText : curl_easy_strerror(sent);
  // Without a status line the platform was never reached.
  return failed(core::Error(redacted(std::move(reason), secrets),
                            status > 0 ? core::ErrorKind::Internal : core::ErrorKind::Unavailable));
}

}  // namespace postwach::socialconnect
