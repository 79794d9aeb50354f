/*
 * Turns an error into the answer the user gets: its kind chooses the status, its text the message,
 * and writeFailure joins the two and logs what went wrong on the server's side. The wait helpers
 * serve refusals that are only for a time.
 */
#include "web/failure.h"

#include <algorithm>

#include "core/log.h"

namespace postwach::web {

int statusFor(core::ErrorKind kind, std::span<const KindStatus> overrides) {
  // Overrides come first, so a route can replace even a kind the table names.
  for (const KindStatus& o : overrides) {
    if (o.kind == kind) return o.status;
  }
  switch (kind) {
    case core::ErrorKind::NotFound: return 404;
    case core::ErrorKind::Invalid: return 400;
    case core::ErrorKind::Conflict: return 409;
    case core::ErrorKind::Forbidden: return 403;
    case core::ErrorKind::Upstream: return 502;
    case core::ErrorKind::Unavailable: return 503;
    case core::ErrorKind::Canceled: return 503;
    case core::ErrorKind::Deadline: return 504;
    case core::ErrorKind::Internal: break;
  }
  return 500;
}

std::string userMessage(const core::Error& err) {
  if (!err.userText().empty()) return err.userText();
  std::string text(core::describe(err.kind()));
  // The kind's words begin a sentence here.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

void writeFailure(Response& res, const core::Error& err, std::span<const KindStatus> overrides) {
  int status = statusFor(err.kind(), overrides);
  // The check uses the final status, so an override also decides whether the failure is logged.
  if (status >= 500) core::logLine("Anfrage fehlgeschlagen (" + std::to_string(status) + "): " + err.message());
  writeError(res, status, userMessage(err));
}

std::string waitText(std::chrono::seconds wait) {
  auto count = [](long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  // A wait of zero or less reads as "1 Sekunde".
  long long seconds = std::max<long long>(wait.count(), 1);
  if (seconds < 60) return count(seconds, "Sekunde", "Sekunden");
  // 61 seconds give (61 + 59) / 60 = 2 minutes; 7201 give 121 minutes and so 3 hours.
  long long minutes = (seconds + 59) / 60;
  if (minutes < 120) return count(minutes, "Minute", "Minuten");
  return count((minutes + 59) / 60, "Stunde", "Stunden");
}

void tooManyRequests(Response& res, std::chrono::seconds wait) {
  res.status = 429;
  res.headers.set("Retry-After", std::to_string(wait.count()));
}

}  // namespace postwach::web
