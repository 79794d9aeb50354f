#pragma once
// The outgoing HTTP client the connectors share (libcurl). One exchange is
// a handful of small requests, so each request gets its own transfer; name
// lookups and TLS sessions are shared between them. Proxies follow libcurl's
// environment variables.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace postwach::socialconnect {

// No answer of a token endpoint comes near this; a longer body is refused.
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;

struct HTTPRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // with the query, if any
  std::string contentType;
  std::string body;
  // Sent as "Authorization: Bearer <token>" when set; never in an error text.
  std::string bearer;
  // Values that no error text may contain (client secret, tokens, code).
  std::vector<std::string> secrets;
};

struct HTTPAnswer {
  long status = 0;
  std::string body;
  // The answer's Retry-After in seconds (a date is read relative to now);
  // 0 when it had none.
  long retryAfterSeconds = 0;
};

class HTTPClient {
 public:
  HTTPClient();
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends the request and reads the whole answer. Ends when ctx stops (the
  // browser request went away or its deadline passed). Error texts name the
  // URL without its query and never contain one of request.secrets; a body
  // that cannot be read fails with "antwort lesen: …".
  core::Result<HTTPAnswer> Send(const core::Context& ctx, const HTTPRequest& request) const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// The URL without "?" and what follows.
std::string withoutQuery(std::string_view url);

// text with every occurrence of each non-empty secret replaced by "***".
std::string redacted(std::string text, const std::vector<std::string>& secrets);

}  // namespace postwach::socialconnect
