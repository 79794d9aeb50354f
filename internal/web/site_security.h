#pragma once
// How browsers reach the service: over HTTPS or not, from which origin, and
// the headers every answer carries so that pages cannot be framed, sniffed
// or kept in a shared cache.
//
// A request counts as HTTPS when a trusted reverse proxy (TRUSTED_PROXIES)
// says so with X-Forwarded-Proto, or when PUBLIC_BASE_URL is https and the
// request was admitted at all: on such a deployment a plain-HTTP request is
// redirected to PUBLIC_BASE_URL before anything else happens, so that no
// cookie is ever set or read on it.
#include <string>
#include <string_view>

#include "core/error.h"
#include "web/client_address.h"
#include "web/http.h"

namespace postwach::web {

class SiteSecurity {
 public:
  SiteSecurity() = default;
  // publicBaseURL as configured (empty when unset).
  SiteSecurity(std::string_view publicBaseURL, TrustedProxies proxies);

  // Sets req.secure. False when the request was answered here instead: a
  // plain-HTTP request to an HTTPS deployment, redirected (308) to the
  // same path under PUBLIC_BASE_URL. Health checks are exempt.
  bool admit(Request& req, Response& res) const;

  // True when a browser sent the request from a page that is not the
  // service's own: Sec-Fetch-Site other than same-origin or none, or an
  // Origin other than PUBLIC_BASE_URL's origin or the request's own host
  // (with https on an HTTPS request). Requests without either header (not
  // from a browser) pass.
  bool foreign(const Request& req) const;

  // Adds the headers every answer carries, where the handler did not set
  // them: Cache-Control no-store, a content security policy without inline
  // code, nosniff, no framing, same-origin referrers.
  static void addHeaders(Response& res);

 private:
  std::string publicBaseURL_;  // without trailing slash
  std::string publicScheme_;   // of PUBLIC_BASE_URL, lower case
  std::string publicHost_;     // host[:port] of PUBLIC_BASE_URL, lower case
  bool httpsOnly_ = false;
  TrustedProxies proxies_;
};

// "; Secure" for a cookie set on an HTTPS request, else nothing.
std::string_view secureAttribute(const Request& req);

}  // namespace postwach::web
