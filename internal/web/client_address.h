#pragma once
// Who sent a request: the connection's peer, unless the peer is a reverse
// proxy named in TRUSTED_PROXIES, whose X-Forwarded-For is then believed.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "web/http.h"

namespace postwach::web {

class TrustedProxies {
 public:
  // A comma-separated list of IP addresses and networks ("127.0.0.1,
  // 10.0.0.0/8, ::1"); empty trusts nobody.
  static core::Result<TrustedProxies> parse(std::string_view list);
  bool contains(std::string_view address) const;
  bool empty() const { return networks_.empty(); }

 private:
  // IPv4 in its IPv4-mapped IPv6 form, so one comparison serves both.
  struct Network {
    std::array<std::uint8_t, 16> bytes{};
    int prefix = 128;
  };
  std::vector<Network> networks_;
};

// The client's IP address in canonical text form. Behind trusted proxies it
// is the right-most address of X-Forwarded-For that is not a trusted proxy
// itself: each proxy appends the address it was connected from, so the
// entries left of a stranger's are the stranger's own claims.
std::string clientAddress(const Request& req, const TrustedProxies& trusted);

}  // namespace postwach::web
