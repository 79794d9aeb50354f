#pragma once
// How a failed user action is answered: one table from the error's kind to
// the status, the action's own words as the text, and the whole error chain
// (SQL states, file paths, peers' answers) in the log only.
#include <chrono>
#include <span>
#include <string>

#include "core/error.h"
#include "web/http.h"

namespace postwach::web {

// A route's own status for a kind, where its behaviour asks for another
// than the table's (a time-stamping authority that took too long: 502).
struct KindStatus {
  core::ErrorKind kind;
  int status;
};

// Routes that wait on the time-stamping authority answer its silence like
// its other failures: 502.
inline constexpr KindStatus kTimestampStatuses[] = {{core::ErrorKind::Deadline, 502}};

// The status of a kind: 404 not found, 400 invalid, 409 conflict, 403
// forbidden, 502 an outside service's answer, 503 unavailable or cancelled,
// 504 deadline, 500 anything else; unless overrides name the kind.
int statusFor(core::ErrorKind kind, std::span<const KindStatus> overrides = {});

// What the user reads: the text the failed action gave, or else the kind's
// words. Never the error's chain.
std::string userMessage(const core::Error& err);

// Answers err as a plain-text error with statusFor and userMessage; a
// failure that is not the client's goes to the log with its whole chain.
void writeFailure(Response& res, const core::Error& err,
                  std::span<const KindStatus> overrides = {});

// A wait as refusals tell it, rounded up: "45 Sekunden" under a minute,
// "12 Minuten" under two hours, "3 Stunden" beyond.
std::string waitText(std::chrono::seconds wait);

// Makes res a refusal for now, a limit's budget being spent: status 429 and
// Retry-After in seconds.
void tooManyRequests(Response& res, std::chrono::seconds wait);

}  // namespace postwach::web
