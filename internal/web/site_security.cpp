#include "web/site_security.h"

#include <algorithm>

namespace postwach::web {
namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'";

char lower(char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// "Host:port" of an origin or Host value, lower case, without the scheme's
// default port.
std::string hostAndPort(std::string_view value, std::string_view scheme) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) out.push_back(lower(c));
  if ((scheme == "http" && out.ends_with(":80")) || (scheme == "https" && out.ends_with(":443"))) {
    out.resize(out.rfind(':'));
  }
  return out;
}

// The scheme the nearest proxy says the client used: the last entry of the
// last X-Forwarded-Proto field (a proxy that appends rather than replaces
// puts its own last), believed only from a trusted proxy.
bool forwardedHTTPS(const Request& req, const TrustedProxies& proxies) {
  if (proxies.empty() || !proxies.contains(req.peerAddress)) return false;
  std::string_view proto;
  for (const auto& [name, value] : req.headers.fields()) {
    if (equalFold(name, "X-Forwarded-Proto")) proto = value;
  }
  if (std::size_t comma = proto.rfind(','); comma != std::string_view::npos) {
    proto.remove_prefix(comma + 1);
  }
  return equalFold(trim(proto), "https");
}

bool isHealthCheck(const Request& req) {
  return req.path == "/health" && (req.method == "GET" || req.method == "HEAD");
}

}  // namespace

SiteSecurity::SiteSecurity(std::string_view publicBaseURL, TrustedProxies proxies)
    : proxies_(std::move(proxies)) {
  while (publicBaseURL.ends_with('/')) publicBaseURL.remove_suffix(1);
  publicBaseURL_ = publicBaseURL;
  std::size_t sep = publicBaseURL.find("://");
  if (sep == std::string_view::npos) return;
  publicScheme_ = hostAndPort(publicBaseURL.substr(0, sep), "");
  std::string_view rest = publicBaseURL.substr(sep + 3);
  publicHost_ = hostAndPort(rest.substr(0, rest.find('/')), publicScheme_);
  httpsOnly_ = publicScheme_ == "https";
}

bool SiteSecurity::admit(Request& req, Response& res) const {
  req.secure = forwardedHTTPS(req, proxies_);
  if (req.secure || !httpsOnly_) return true;
  if (isHealthCheck(req)) {
    req.secure = true;  // nothing here sets a cookie; mark it like the rest
    return true;
  }
  std::string target = req.path;
  if (!req.rawQuery.empty()) target += "?" + req.rawQuery;
  redirect(res, publicBaseURL_ + safeLocation(target), 308);
  return false;
}

bool SiteSecurity::foreign(const Request& req) const {
  if (req.headers.has("Sec-Fetch-Site")) {
    std::string_view site = req.headers.get("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return true;
  }
  if (!req.headers.has("Origin")) return false;
  // "null" comes from sandboxed and opaque documents, never our own pages.
  std::string_view origin = req.headers.get("Origin");
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return true;
  std::string scheme = hostAndPort(origin.substr(0, sep), "");
  if (scheme != "http" && scheme != "https") return true;
  std::string host = hostAndPort(origin.substr(sep + 3), scheme);
  if (!publicHost_.empty() && scheme == publicScheme_ && host == publicHost_) return false;
  // A page the browser got over HTTPS names an https origin. Over plain
  // HTTP either scheme passes: behind a proxy that is not trusted, the
  // service cannot tell which one the browser used.
  if (req.secure && scheme != "https") return true;
  std::string_view requestHost = req.headers.get("Host");
  return requestHost.empty() || host != hostAndPort(requestHost, scheme);
}

void SiteSecurity::addHeaders(Response& res) {
  auto setDefault = [&](std::string name, std::string_view value) {
    if (!res.headers.has(name)) res.headers.set(std::move(name), std::string(value));
  };
  setDefault("Cache-Control", "no-store");
  setDefault("Content-Security-Policy", kContentSecurityPolicy);
  setDefault("X-Content-Type-Options", "nosniff");
  setDefault("X-Frame-Options", "DENY");
  setDefault("Referrer-Policy", "same-origin");
}

std::string_view secureAttribute(const Request& req) { return req.secure ? "; Secure" : ""; }

}  // namespace postwach::web
