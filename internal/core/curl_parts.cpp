#include "core/curl_parts.h"

#include "core/context.h"

namespace postwach::core::curl {

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t collectCapped(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* body = static_cast<CappedBody*>(user);
  std::size_t n = size * count;
  if (n > body->limit - body->text.size()) {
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

int stopWhenCancelled(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<const Context*>(context)->stopped() ? 1 : 0;
}

SharedCaches::SharedCaches() {
  initOnce();
  share_.reset(curl_share_init());
  if (!share_) return;
  auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
    static_cast<SharedCaches*>(user)->locks_[static_cast<std::size_t>(data)].lock();
  };
  auto unlock = [](CURL*, curl_lock_data data, void* user) noexcept {
    static_cast<SharedCaches*>(user)->locks_[static_cast<std::size_t>(data)].unlock();
  };
  curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, +lock);
  curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, +unlock);
  curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

}  // namespace postwach::core::curl
