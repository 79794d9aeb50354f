#pragma once
// Tying an archived check to the post as it was published: proposing the
// platform's post whose caption matches, capturing the platform's own
// answer for it with a time-stamp once the user confirms, and watching it
// afterwards for a changed caption, a removed label or its deletion.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/archive.h"
#include "core/context.h"
#include "core/error.h"
#include "socialconnect/media.h"
#include "store/operations.h"

namespace postwach::app {

inline constexpr std::chrono::milliseconds kDefaultWatchDuration = std::chrono::hours(30 * 24);
inline constexpr std::chrono::milliseconds kDefaultWatchInterval = std::chrono::hours(6);
// The shortest interval at which the real platforms are asked again: every
// linked post costs a call per interval under the account's own limit
// there. Shorter ones are for a platform of one's own (the tests' fake).
inline constexpr std::chrono::milliseconds kMinWatchInterval = std::chrono::minutes(15);
// Posts published this long after the check are still proposed as close
// matches; an hour before it allows for clocks that disagree.
inline constexpr std::chrono::hours kMatchWindow{14 * 24};
inline constexpr std::chrono::hours kMatchTolerance{1};
inline constexpr std::size_t kCloseMatches = 3;
// The platform keeps a Story for a day.
inline constexpr std::chrono::hours kStoryLifetime{24};

struct PublicationDeps {
  store::Operations& store;
  const socialconnect::PlatformReader& platforms;
  // The capture's time-stamp, and the new dossier package after it.
  const ArchiveDeps& archive;
  std::chrono::milliseconds watchDuration = kDefaultWatchDuration;
  std::chrono::milliseconds watchInterval = kDefaultWatchInterval;
};

// The caption as compared: Unicode composition (NFC), every run of white
// space as one space, none at either end.
std::string normalisedCaption(std::string_view caption);

// How alike two captions are, from 0 to 1: the share of words (after
// normalising, ignoring case of ASCII letters) that both have.
double captionSimilarity(std::string_view a, std::string_view b);

// Where two captions differ after normalising: what stands in each between
// their common beginning and end, e.g. „#werbung“ → „“. Empty when equal.
std::string captionDifference(std::string_view checked, std::string_view published);

struct Candidate {
  socialconnect::PublishedPost post;
  double similarity = 0;
};

struct Proposals {
  core::Platform platform{};
  // Posts whose caption equals the checked one after normalising.
  std::vector<Candidate> exact;
  // Otherwise the closest few published within kMatchWindow after the check.
  std::vector<Candidate> close;
  // Everything read, for picking by hand.
  std::vector<socialconnect::PublishedPost> recent;
};

// Sorts the posts into exact and close matches of the checked caption.
Proposals rankCandidates(std::vector<socialconnect::PublishedPost> posts,
                         std::string_view checkedCaption, core::Timestamp checkedAt);

// The matches for one of the user's archived submissions, read with the
// account's connection to the submission's platform.
core::Result<Proposals> proposePublication(const core::Context& ctx, const PublicationDeps& deps,
                                           const store::User& user, std::string_view submissionID);

// Links the submission to the platform's post postID: fetches the post,
// stores the answer with its SHA-256 and time-stamp and what the extractor
// reads in the published caption, and archives a new package whose record
// includes the capture.
core::Result<store::PublicationLink> confirmPublication(const core::Context& ctx,
                                                        const PublicationDeps& deps,
                                                        const store::User& user,
                                                        std::string_view submissionID,
                                                        std::string_view postID);

// The connection's access token, renewed first when it is about to expire.
// The renewal takes the connection's claim; while another renewal holds it,
// a token that has not expired is handed out, and for an expired one the
// call waits a few seconds for that renewal's result. A refusal marks the
// connection as needing a new connection, unless its tokens changed
// meanwhile; an expired token is never handed out.
core::Result<std::string> usableAccessToken(const core::Context& ctx, store::Operations& store,
                                            const socialconnect::PlatformReader& platforms,
                                            const store::PlatformConnection& connection);

// Why a capture was taken, as pages and dossiers say it: "Zuordnung",
// "Änderung", "gelöscht".
std::string_view captureReasonText(std::string_view reason);

// Renews, in the background, the tokens that end within their margin, so
// that a connection nothing reads with does not expire (each by exactly
// one instance). Returns how many were renewed.
core::Result<int> renewExpiringTokens(const core::Context& ctx, const PublicationDeps& deps,
                                      int limit = 50);

// The label as a reader sees it: present and visible before the cut.
bool labelVisible(const store::PublicationCapture& capture);

// One round of the watch: takes the links that are due (each by exactly
// one instance) and fetches each post again. A changed caption or a
// deleted post is captured and time-stamped, and the submission archived
// anew so that its newest dossier holds every capture; a label that was
// visible at the first capture and is not any more flags the link.
struct WatchRound {
  int looked = 0, changed = 0, deleted = 0, flagged = 0, failed = 0;
  int archived = 0;  // new packages after a capture
};
core::Result<WatchRound> watchPublications(const core::Context& ctx, const PublicationDeps& deps,
                                           int limit = 50);

}  // namespace postwach::app
