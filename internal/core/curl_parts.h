#pragma once
// What the outgoing HTTP clients (time-stamping, platform connections)
// share on top of libcurl: owning handles, a capped answer body, the
// cancellation callback and the caches shared between threads.
#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace postwach::core::curl {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ShareDeleter {
  void operator()(CURLSH* handle) const { curl_share_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Share = std::unique_ptr<CURLSH, ShareDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// curl_global_init, once, before any thread uses libcurl.
void initOnce();

// An answer body of at most `limit` bytes. The callbacks run inside
// libcurl, which is C: they report trouble through these flags and never
// throw.
struct CappedBody {
  std::size_t limit = 0;
  std::string text;
  bool tooLarge = false;
  bool outOfMemory = false;
};

// CURLOPT_WRITEFUNCTION; its CURLOPT_WRITEDATA is a CappedBody.
std::size_t collectCapped(char* data, std::size_t size, std::size_t count, void* body) noexcept;

// CURLOPT_XFERINFOFUNCTION; its CURLOPT_XFERINFODATA is the core::Context
// of the request. libcurl calls it at least about once a second, also while
// the peer is silent; a stopped context ends the transfer.
int stopWhenCancelled(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept;

// The DNS cache and TLS sessions, shared by the easy handles of all
// threads (libcurl rules out sharing the connection cache between handles
// that run at the same time). get() is null when libcurl had no memory.
class SharedCaches {
 public:
  SharedCaches();
  SharedCaches(const SharedCaches&) = delete;
  SharedCaches& operator=(const SharedCaches&) = delete;
  CURLSH* get() const { return share_.get(); }

 private:
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  Share share_;
};

}  // namespace postwach::core::curl
