// The RFC 3161 exchange over HTTP(S) with libcurl.
#include <curl/curl.h>
#include <openssl/rand.h>

#include <mutex>
#include <vector>

#include "evidence/evidence.h"

namespace postwach::evidence {
namespace {

constexpr std::size_t kDigestSize = 32;

// curl_global_init must run once before any thread uses libcurl.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Ends the transfer when the request that waits for it goes away.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const core::Context*>(user)->stopped() ? 1 : 0;
}

// Runs one transfer, looking at the context at least every 50 ms (libcurl's
// progress callback alone may wait a second on a silent peer).
CURLcode perform(CURL* handle, const core::Context& ctx) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi, handle);
  CURLcode result = CURLE_OK;
  int running = 1;
  while (running) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_SEND_ERROR;
      break;
    }
    if (!running) break;
    if (ctx.stopped()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  if (result == CURLE_OK) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
  }
  curl_multi_remove_handle(multi, handle);
  curl_multi_cleanup(multi);
  return result;
}

std::string withoutLeadingZeros(std::string_view bytes) {
  std::size_t first = bytes.find_first_not_of('\0');
  return first == std::string_view::npos ? std::string() : std::string(bytes.substr(first));
}

}  // namespace

// Easy handles are reused so that connections to the TSA are kept alive
// between archives; libcurl takes the proxy settings from the environment.
struct HTTPTimestamper::Client {
  std::mutex mutex;
  std::vector<CURL*> idle;
  ~Client() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
  }
  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* handle) {
    curl_easy_reset(handle);
    std::lock_guard lock(mutex);
    idle.push_back(handle);
  }
};

HTTPTimestamper::HTTPTimestamper(std::string url)
    : url_(std::move(url)), client_(std::make_unique<Client>()) {
  initCurl();
}

HTTPTimestamper::~HTTPTimestamper() = default;

std::unique_ptr<HTTPTimestamper> NewHTTPTimestamper(std::string url) {
  return std::make_unique<HTTPTimestamper>(url.empty() ? std::string(kDefaultTSAURL) : std::move(url));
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
  if (!request) return core::wrapped("evidence: timestamp request marshal: ", std::move(request.error()));

  CURL* handle = client_->take();
  if (!handle) return core::wrapped("evidence: request bauen: ", core::Error("curl_easy_init failed"));
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/timestamp-query");
  std::string body;
  char errorText[CURL_ERROR_SIZE] = "";
  bool built = headers && curl_easy_setopt(handle, CURLOPT_URL, url_.c_str()) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_POST, 1L) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request->data()) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(request->size())) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &ctx) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK;
  if (!built) {
    curl_slist_free_all(headers);
    client_->give(handle);
    return core::wrapped("evidence: request bauen: ", core::Error("invalid request options"));
  }
  CURLcode sent = perform(handle, ctx);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  client_->give(handle);
  if (sent != CURLE_OK) {
    core::Error cause = sent == CURLE_ABORTED_BY_CALLBACK
                            ? core::Error(core::ErrCanceled)
                            : core::Error(*errorText ? errorText : curl_easy_strerror(sent));
    if (sent == CURLE_URL_MALFORMAT || sent == CURLE_UNSUPPORTED_PROTOCOL) {
      return core::wrapped("evidence: request bauen: ", std::move(cause));
    }
    if (sent == CURLE_WRITE_ERROR || sent == CURLE_RECV_ERROR) {
      return core::wrapped("evidence: TSA-Response lesen: ", std::move(cause));
    }
    return core::wrapped("evidence: TSA-Request fehlgeschlagen: ", std::move(cause));
  }
  if (status != 200) {
    return core::fail("evidence: TSA-Status " + std::to_string(status) + ": " + body);
  }
  auto token = parseResponse(body);
  if (!token) return core::wrapped("evidence: TSA-Response parse: ", std::move(token.error()));
  if (token->hashAlgorithm != "SHA256" || token->hashedMessage != digest) {
    return core::fail("evidence: TSA-Antwort passt nicht zum angefragten Hash");
  }
  if (!token->nonce || *token->nonce != withoutLeadingZeros(nonce)) {
    return core::fail("evidence: TSA-Antwort hat falsche oder fehlende Nonce");
  }
  return std::move(token->der);
}

}  // namespace postwach::evidence
