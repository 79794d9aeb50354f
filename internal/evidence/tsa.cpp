// The RFC 3161 exchange over HTTP(S) with libcurl.
#include <curl/curl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "core/curl_parts.h"
#include "core/utf8.h"
#include "evidence/evidence.h"

namespace postwach::evidence {
namespace {

using core::curl::Easy;
using core::curl::HeaderList;
using core::curl::Multi;

constexpr std::size_t kDigestSize = 32;
// Error texts quote at most this much of a reply body.
constexpr std::size_t kQuotedBodyBytes = 200;
// Idle lanes kept for reuse; more only exist while that many archives run.
constexpr std::size_t kMaxIdleLanes = 8;

std::string withoutLeadingZeros(std::string_view bytes) {
  std::size_t first = bytes.find_first_not_of('\0');
  return first == std::string_view::npos ? std::string() : std::string(bytes.substr(first));
}

// One easy handle with the multi handle that drives it. The multi handle
// holds the connection cache, so a lane that is used again reuses its open
// connection to the TSA. A lane serves one exchange at a time.
struct Lane {
  Easy easy;
  Multi multi;
};

// Keeps the easy handle in the lane's multi handle for one transfer.
class Attached {
 public:
  explicit Attached(Lane& lane) : lane_(lane) {
    ok_ = curl_multi_add_handle(lane.multi.get(), lane.easy.get()) == CURLM_OK;
  }
  ~Attached() {
    if (ok_) curl_multi_remove_handle(lane_.multi.get(), lane_.easy.get());
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool ok() const { return ok_; }

 private:
  Lane& lane_;
  bool ok_ = false;
};

// Runs one transfer, looking at the context at least every 50 ms (libcurl's
// progress callback alone may wait a second on a silent peer).
CURLcode perform(Lane& lane, const core::Context& ctx) {
  Attached attached(lane);
  if (!attached.ok()) return CURLE_OUT_OF_MEMORY;
  int running = 1;
  while (running) {
    if (curl_multi_perform(lane.multi.get(), &running) != CURLM_OK) return CURLE_SEND_ERROR;
    if (!running) break;
    if (ctx.stopped()) return CURLE_ABORTED_BY_CALLBACK;
    curl_multi_poll(lane.multi.get(), nullptr, 0, 50, nullptr);
  }
  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(lane.multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  return result;
}

}  // namespace

// Lanes are kept between archives so that the connection to the TSA stays
// open. libcurl can hold one connection cache for many threads in a share
// object, but its documentation rules that out for handles that run
// concurrently, so each lane keeps its own and only the DNS cache and the TLS
// sessions are shared; a lane that is new still resumes a TLS session.
// libcurl takes the proxy settings from the environment.
struct HTTPTimestamper::Client {
  core::curl::SharedCaches share;
  std::mutex mutex;
  std::vector<std::unique_ptr<Lane>> idle;  // destroyed before the share

  Client() { idle.reserve(kMaxIdleLanes); }

  // The most recently used idle lane, whose connection is the most likely
  // to be still open, or a new one; null when libcurl has no memory.
  std::unique_ptr<Lane> take() {
    {
      std::lock_guard hold(mutex);
      if (!idle.empty()) {
        std::unique_ptr<Lane> lane = std::move(idle.back());
        idle.pop_back();
        return lane;
      }
    }
    auto lane = std::unique_ptr<Lane>(new (std::nothrow) Lane);
    if (!lane) return nullptr;
    lane->easy.reset(curl_easy_init());
    lane->multi.reset(curl_multi_init());
    if (!lane->easy || !lane->multi) return nullptr;
    return lane;
  }

  void give(std::unique_ptr<Lane> lane) {
    curl_easy_reset(lane->easy.get());
    std::lock_guard hold(mutex);
    if (idle.size() < kMaxIdleLanes) idle.push_back(std::move(lane));
  }

  // Returns the lane to the client on every way out of an exchange.
  class Borrowed {
   public:
    explicit Borrowed(Client& client) : client_(client), lane_(client.take()) {}
    ~Borrowed() {
      if (lane_) client_.give(std::move(lane_));
    }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    Lane* get() const { return lane_.get(); }

   private:
    Client& client_;
    std::unique_ptr<Lane> lane_;
  };
};

HTTPTimestamper::HTTPTimestamper(std::string url, HTTPTimestamperOptions options)
    : url_(std::move(url)), options_(options) {
  client_ = std::make_unique<Client>();
}

HTTPTimestamper::~HTTPTimestamper() = default;

// Credentials for an authority that asks for them travel in the address's
// user information ("https://user:secret@tsa.example/tsr"); libcurl sends
// them, and they never appear where the address is shown. An address that
// libcurl's own parser cannot read is not shown at all: it could hide a
// password where a simple search would not find it.
std::string HTTPTimestamper::shownURL() const {
  constexpr std::string_view unreadable = "(Adresse nicht lesbar)";
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url_.c_str(), 0) != CURLUE_OK ||
      curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
      curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK ||
      curl_url_set(parsed.get(), CURLUPART_OPTIONS, nullptr, 0) != CURLUE_OK) {
    return std::string(unreadable);
  }
  char* shown = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_URL, &shown, 0) != CURLUE_OK || !shown) {
    return std::string(unreadable);
  }
  std::string out = shown;
  curl_free(shown);
  return out;
}

std::unique_ptr<HTTPTimestamper> NewHTTPTimestamper(std::string url,
                                                    HTTPTimestamperOptions options) {
  return std::make_unique<HTTPTimestamper>(
      url.empty() ? std::string(kDefaultTSAURL) : std::move(url), options);
}

core::Result<std::string> HTTPTimestamper::Timestamp(const core::Context& ctx,
                                                     std::string_view digest) const {
  if (digest.size() != kDigestSize) {
    return core::fail("evidence: timestamp erwartet einen SHA-256-Digest (32 Bytes), bekam " +
                      std::to_string(digest.size()));
  }
  std::string nonce(8, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 8) != 1) {
    return core::wrapped("evidence: nonce generieren: ", core::Error("random source failed"));
  }
  auto request = encodeRequest(digest, nonce);
  if (!request)
    return core::wrapped("evidence: timestamp request marshal: ", std::move(request.error()));

  Client::Borrowed lane(*client_);
  HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/timestamp-query"));
  if (!lane.get() || !headers) {
    return core::wrapped("evidence: request bauen: ", core::Error("libcurl: out of memory"));
  }
  CURL* handle = lane.get()->easy.get();
  core::curl::CappedBody reply{.limit = kMaxTSAReplyBytes};
  char errorText[CURL_ERROR_SIZE] = "";
  bool built =
      curl_easy_setopt(handle, CURLOPT_URL, url_.c_str()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_SHARE, client_->share.get()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_POST, 1L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request->data()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(request->size())) ==
          CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, core::curl::collectCapped) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(kMaxTSAReplyBytes)) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<std::int64_t>(options_.timeout.count(), 0))) ==
          CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, core::curl::stopWhenCancelled) ==
          CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &ctx) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK;
  if (!built)
    return core::wrapped("evidence: request bauen: ", core::Error("invalid request options"));

  CURLcode sent = perform(*lane.get(), ctx);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (sent != CURLE_OK) {
    if (reply.tooLarge || sent == CURLE_FILESIZE_EXCEEDED) {
      return core::wrapped(
          "evidence: TSA-Response lesen: ",
          core::Error("reply larger than " + std::to_string(kMaxTSAReplyBytes) + " bytes"));
    }
    if (reply.outOfMemory) {
      return core::wrapped("evidence: TSA-Response lesen: ", core::Error("out of memory"));
    }
    core::Error cause = sent == CURLE_ABORTED_BY_CALLBACK
                            ? core::Error(core::ErrCanceled)
                            : core::Error(*errorText ? errorText : curl_easy_strerror(sent));
    if (sent == CURLE_URL_MALFORMAT || sent == CURLE_UNSUPPORTED_PROTOCOL) {
      return core::wrapped("evidence: request bauen: ", std::move(cause));
    }
    if (sent == CURLE_WRITE_ERROR || sent == CURLE_RECV_ERROR) {
      return core::wrapped("evidence: TSA-Response lesen: ", std::move(cause));
    }
    // Nothing usable came back: the authority could not be reached.
    return std::unexpected(core::Error::wrap("evidence: TSA-Request fehlgeschlagen: ", std::move(cause),
                                             core::ErrorKind::Unavailable));
  }
  if (status != 200) {
    return core::fail("evidence: TSA-Status " + std::to_string(status) + ": " +
                      core::excerpt(reply.text, kQuotedBodyBytes));
  }
  auto token = parseResponse(reply.text);
  if (!token) return core::wrapped("evidence: TSA-Response parse: ", std::move(token.error()));
  if (token->hashAlgorithm != "SHA256" || token->hashedMessage != digest) {
    return core::fail("evidence: TSA-Antwort passt nicht zum angefragten Hash");
  }
  if (!token->nonce || *token->nonce != withoutLeadingZeros(nonce)) {
    return core::fail("evidence: TSA-Antwort hat falsche oder fehlende Nonce");
  }
  if (options_.anchors) {
    if (auto trusted = VerifyToken(*options_.anchors, token->der, *request); !trusted) {
      return core::wrapped("evidence: TSA-Token: ", std::move(trusted.error()));
    }
  }
  return std::move(token->der);
}

}  // namespace postwach::evidence
