#include "app/publication.h"

#include <algorithm>
#include <set>
#include <thread>

#include "app/connections.h"
#include "app/submissions.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "extract/engine.h"
#include "store/store.h"

namespace postwach::app {
namespace {

using Clock = std::chrono::system_clock;

// A long-lived Instagram token (60 days) is renewed in its last week, a
// TikTok access token (a day) in its last hour.
std::chrono::hours refreshMargin(core::Platform platform) {
  return platform == core::Platform::Instagram ? std::chrono::hours(7 * 24) : std::chrono::hours(1);
}

bool whiteSpace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string> words(std::string_view caption) {
  std::vector<std::string> out;
  std::string normal = normalisedCaption(caption);
  std::size_t start = 0;
  while (start < normal.size()) {
    std::size_t end = normal.find(' ', start);
    if (end == std::string::npos) end = normal.size();
    std::string word = normal.substr(start, end - start);
    for (char& c : word) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.push_back(std::move(word));
    start = end + 1;
  }
  return out;
}

core::Timestamp now() { return std::chrono::floor<std::chrono::microseconds>(Clock::now()); }

// A platform's failure while reading posts, in the user's words.
core::Error platformFailure(std::string_view what, core::Error cause) {
  return app::platformFailure(what, "die Plattform hat den Zugriff abgelehnt", std::move(cause));
}

// The user's archived submission and its platform connection.
struct Linkable {
  store::Submission submission;
  store::PlatformConnection connection;
};

core::Result<Linkable> linkable(const core::Context& ctx, store::Operations& store,
                                const store::User& user, std::string_view submissionID) {
  auto submission = ownSubmission(ctx, store, user, submissionID);
  if (!submission) return std::unexpected(std::move(submission.error()));
  if (submission->Status != core::SubmissionStatus::Published) {
    return std::unexpected(
        core::userError("Beitrag ist noch nicht archiviert: erst archivieren, dann zuordnen",
                        core::ErrorKind::Invalid));
  }
  auto connection = store.GetPlatformConnection(ctx, user.AccountID, submission->Platform);
  if (!connection) {
    if (core::isError(connection.error(), store::ErrNotFound)) {
      return std::unexpected(core::userError("Keine Verbindung zu " +
                                                 std::string(core::toText(submission->Platform)) +
                                                 ": unter „Verbindungen“ verbinden, dann zuordnen",
                                             core::ErrorKind::Invalid));
    }
    return std::unexpected(
        core::failedStep("Verbindung konnte nicht geladen werden", std::move(connection.error())));
  }
  return Linkable{.submission = std::move(*submission), .connection = std::move(*connection)};
}

// A post fetched: the capture row and what the platform says the post is.
struct Fetched {
  store::PublicationCapture row;
  // The platform calls it a Story (Instagram's media_product_type STORY):
  // it keeps it for a day.
  bool story = false;
};

// Fetches the post and makes the capture row, not yet time-stamped: the
// answer and its hash, the extractor's reading of the published caption. A
// post the platform does not have is captured as deleted, unless it must
// exist.
core::Result<Fetched> fetchCapture(const core::Context& ctx, const PublicationDeps& deps,
                                   const store::PlatformConnection& connection,
                                   const std::string& token, std::string_view submissionID,
                                   std::string_view postID, bool mustExist) {
  auto fetched = deps.platforms.FetchPost(
      ctx, connection.Platform, {.platformUserID = connection.PlatformUserID, .accessToken = token},
      postID);
  if (!fetched) {
    return std::unexpected(
        platformFailure("Beitrag konnte nicht abgerufen werden", std::move(fetched.error())));
  }
  if (mustExist && !fetched->Post) {
    return std::unexpected(
        core::userError("Beitrag auf der Plattform nicht gefunden", core::ErrorKind::NotFound));
  }
  std::string answerHash = core::sha256Hex(fetched->Answer);
  store::PublicationCapture c{
      .SubmissionID = std::string(submissionID),
      .Reason = std::string(fetched->Post ? store::kCaptureConfirmed : store::kCaptureDeleted),
      .PlatformPostID = std::string(postID),
      .RequestURL = fetched->RequestURL,
      .FetchedAt = fetched->FetchedAt,
      .Answer = std::move(fetched->Answer),
      .AnswerSHA256 = std::move(answerHash)};
  if (fetched->Post) {
    const socialconnect::PublishedPost& post = *fetched->Post;
    const extract::Disclosure label = extract::detectDisclosure(post.Caption, connection.Platform);
    c.Caption = post.Caption;
    c.Permalink = post.Permalink;
    c.PublishedAt = post.PublishedAt;
    // TikTok's answer names no account; its query reads only the videos of
    // the token's own account, the one the connection names.
    c.AccountName =
        connection.Platform == core::Platform::TikTok ? connection.PlatformUserID : post.Username;
    c.DisclosurePresent = label.found;
    c.DisclosureWording = label.wording;
    c.DisclosureBeforeCut = label.beforeCut;
  }
  // The database takes text only as well-formed UTF-8 without NUL.
  for (std::string* text : {&c.Caption, &c.Permalink, &c.AccountName, &c.DisclosureWording}) {
    if (!core::storableText(*text)) {
      return std::unexpected(core::userError(
          "Beitrag konnte nicht gesichert werden: die Plattform lieferte ungültigen Text",
          core::ErrorKind::Upstream));
    }
  }
  return Fetched{.row = std::move(c), .story = fetched->Post && fetched->Post->Story};
}

// Has the capture's answer time-stamped: the token over its SHA-256.
core::Status stampCapture(const core::Context& ctx, const PublicationDeps& deps,
                          store::PublicationCapture& c) {
  auto stamped = stamp(ctx, {deps.archive.timestamper, deps.archive.tsaTimeout, deps.archive.metrics},
                       core::sha256(c.Answer));
  if (!stamped) return std::unexpected(std::move(stamped.error()));
  c.TimestampToken = std::move(stamped->token);
  c.TimestampedAt = std::chrono::floor<std::chrono::microseconds>(stamped->at);
  return {};
}

// A capture fetched and time-stamped at once.
core::Result<Fetched> capture(const core::Context& ctx, const PublicationDeps& deps,
                              const store::PlatformConnection& connection, const std::string& token,
                              std::string_view submissionID, std::string_view postID,
                              bool mustExist) {
  auto c = fetchCapture(ctx, deps, connection, token, submissionID, postID, mustExist);
  if (!c) return c;
  if (auto stamped = stampCapture(ctx, deps, c->row); !stamped) {
    return std::unexpected(std::move(stamped.error()));
  }
  return c;
}

// Archives the linked submission anew, as the user who confirmed the link:
// the watch acts on that confirmation.
core::Result<Archived> archiveForLink(const core::Context& ctx, const PublicationDeps& deps,
                                      const store::PublicationLink& link) {
  auto user = deps.store.GetUser(ctx, link.ConfirmedBy);
  if (!user) {
    return std::unexpected(
        core::failedStep("Benutzer konnte nicht geladen werden", std::move(user.error())));
  }
  return archive(ctx, deps.archive, *user, link.SubmissionID);
}

// Whether a post the platform would not hand out is really gone. Instagram
// answers error 100/33 alike for a deleted post, for one the token may not
// see, and for an operation the post does not support, so a deletion is
// taken as confirmed only when the same token still speaks for the linked
// account (GET /me, by either of its IDs) and that account's own lists no
// longer show the post.
// TikTok's query names only the token's own videos: an answer without the
// video is that account's word that it is gone.
core::Status confirmDeleted(const core::Context& ctx, const PublicationDeps& deps,
                            const store::PublicationLink& link, const std::string& token) {
  if (link.Platform != core::Platform::Instagram) return {};
  const socialconnect::AccountToken account{.platformUserID = link.PlatformUserID,
                                            .accessToken = token};
  auto me = deps.platforms.InstagramAccount(ctx, account);
  if (!me) return core::wrapped("Löschung nicht bestätigt: ", std::move(me.error()));
  if (!me->is(link.PlatformUserID)) {
    return core::fail("Löschung nicht bestätigt: das Token spricht für das Konto " +
                      (me->UserID.empty() ? me->ID : me->UserID) + ", nicht für " +
                      link.PlatformUserID);
  }
  auto listed = deps.platforms.InstagramListed(ctx, account, link.PlatformPostID, link.PublishedAt);
  if (!listed) return core::wrapped("Löschung nicht bestätigt: ", std::move(listed.error()));
  if (!*listed) {
    return core::fail(
        "Löschung nicht bestätigt: die Listen des Kontos reichen nicht bis zur Veröffentlichung");
  }
  if (**listed) {
    return core::fail("Löschung nicht bestätigt: der Beitrag steht noch in den Listen des Kontos");
  }
  return {};
}

core::Error reconnectError(core::Platform platform) {
  return core::userError("Die Verbindung zu " + std::string(core::toText(platform)) +
                             " ist abgelaufen: bitte unter „Verbindungen“ neu verbinden",
                         core::ErrorKind::Forbidden);
}

bool expired(const store::PlatformConnection& c) { return c.ExpiresAt && *c.ExpiresAt <= now(); }

bool renewalDue(const store::PlatformConnection& c) {
  return c.ExpiresAt && *c.ExpiresAt - now() <= refreshMargin(c.Platform);
}

// How long a renewal started by a read holds the connection's claim: past
// the renewal call's own time limit, so that no second renewal starts
// while the first may still be waiting on the platform.
constexpr std::chrono::minutes kRenewalHold{2};
// How long a read with an expired token waits for another renewal, and how
// often it looks whether that renewal has ended.
constexpr std::chrono::seconds kRenewalWait{10};
constexpr std::chrono::milliseconds kRenewalPoll{200};

// The token a read may use as the connection stands: none that has
// expired or that the platform refused.
core::Result<std::string> storedToken(const store::PlatformConnection& c) {
  if (c.NeedsReconnect || c.AccessToken.empty()) return std::unexpected(reconnectError(c.Platform));
  if (expired(c)) {
    return std::unexpected(
        core::userError("Die Verbindung zu " + std::string(core::toText(c.Platform)) +
                            " wird gerade erneuert: bitte gleich noch einmal versuchen",
                        core::ErrorKind::Unavailable));
  }
  return c.AccessToken;
}

// The connection as stored now. Connected meanwhile to another platform
// account, it is not the connection the caller meant to read with.
core::Result<store::PlatformConnection> reloaded(const core::Context& ctx, store::Operations& store,
                                                 const store::PlatformConnection& c) {
  auto current = store.GetPlatformConnection(ctx, c.AccountID, c.Platform);
  if (!current) {
    return std::unexpected(
        core::failedStep("Verbindung konnte nicht geladen werden", std::move(current.error())));
  }
  if (current->PlatformUserID != c.PlatformUserID) {
    return std::unexpected(
        core::userError("Die Verbindung zu " + std::string(core::toText(c.Platform)) +
                            " gehört inzwischen zu einem anderen Konto der Plattform",
                        core::ErrorKind::Conflict));
  }
  return current;
}

// After another write changed the tokens while this renewal asked the
// platform: the stored token is the newer one, whatever this renewal got.
core::Result<std::string> tokenAfterLostRace(const core::Context& ctx, store::Operations& store,
                                             const store::PlatformConnection& c) {
  auto current = reloaded(ctx, store, c);
  if (!current) return std::unexpected(std::move(current.error()));
  return storedToken(*current);
}

// Renews the token of a connection whose renewal the caller has claimed.
// The result is stored only if the tokens are still those read before the
// platform was asked; a refusal marks the connection only then as well.
core::Result<std::string> renewToken(const core::Context& ctx, store::Operations& store,
                                     const socialconnect::PlatformReader& platforms,
                                     const store::PlatformConnection& connection) {
  auto renewed = platforms.Refresh(
      ctx, connection.Platform,
      {.platformUserID = connection.PlatformUserID, .accessToken = connection.AccessToken},
      connection.RefreshToken);
  if (!renewed) {
    // Only the platform's refusal marks the connection; a platform that is
    // down, throttling or answering garbage has not refused the token, and
    // one that has not expired yet still reads.
    const bool refused = renewed.error().kind() == core::ErrorKind::Forbidden;
    if (!refused || ctx.stopped()) {
      if (!expired(connection) && !ctx.stopped()) {
        core::logLine("Verbindung " + connection.ID + " erneuern: " + renewed.error().message());
        return connection.AccessToken;
      }
      return std::unexpected(
          platformFailure("Token konnte nicht erneuert werden", std::move(renewed.error())));
    }
    core::logLine("Verbindung " + connection.ID + ": " + renewed.error().message());
    auto marked = store.MarkConnectionNeedsReconnect(ctx, connection.ID, connection.TokenRevision);
    if (!marked) {
      return std::unexpected(core::failedStep("Verbindung konnte nicht gespeichert werden",
                                              std::move(marked.error())));
    }
    if (!*marked) return tokenAfterLostRace(ctx, store, connection);
    return std::unexpected(reconnectError(connection.Platform));
  }
  auto stored =
      store.UpdatePlatformTokens(ctx, connection.ID, connection.TokenRevision, renewed->AccessToken,
                                 renewed->RefreshToken, renewed->ExpiresAt);
  if (!stored) {
    return std::unexpected(
        core::failedStep("Verbindung konnte nicht gespeichert werden", std::move(stored.error())));
  }
  if (!*stored) return tokenAfterLostRace(ctx, store, connection);
  return std::move(renewed->AccessToken);
}

// Waits until the renewal another caller holds has stored its outcome, or
// takes the renewal over once that claim has lapsed.
core::Result<std::string> awaitRenewal(const core::Context& ctx, store::Operations& store,
                                       const socialconnect::PlatformReader& platforms,
                                       const store::PlatformConnection& connection) {
  const core::Context waiting = ctx.withTimeout(kRenewalWait);
  while (!waiting.stopped()) {
    std::this_thread::sleep_for(kRenewalPoll);
    if (waiting.stopped()) break;
    auto current = reloaded(waiting, store, connection);
    if (!current) return std::unexpected(std::move(current.error()));
    if (current->TokenRevision != connection.TokenRevision || current->NeedsReconnect) {
      return storedToken(*current);
    }
    auto claimed = store.ClaimConnectionRenewal(waiting, connection.ID, kRenewalHold);
    if (!claimed) {
      return std::unexpected(
          core::failedStep("Verbindung konnte nicht geladen werden", std::move(claimed.error())));
    }
    if (*claimed) return renewToken(ctx, store, platforms, *current);
  }
  return storedToken(connection);
}

}  // namespace

std::string normalisedCaption(std::string_view caption) {
  const std::string composed = core::nfc(caption);
  std::string out;
  bool pendingSpace = false;
  for (std::size_t i = 0; i < composed.size();) {
    core::DecodedRune r = core::decodeRune(composed, i);
    if (r.valid && whiteSpace(r.rune)) {
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out.push_back(' ');
      pendingSpace = false;
      out.append(composed, i, r.size);
    }
    i += r.size;
  }
  return out;
}

std::string captionDifference(std::string_view checked, std::string_view published) {
  const std::string a = normalisedCaption(checked), b = normalisedCaption(published);
  if (a == b) return {};
  // Common beginning and end, cut back to whole UTF-8 sequences.
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  std::size_t front = 0;
  while (front < a.size() && front < b.size() && a[front] == b[front]) ++front;
  while (front > 0 && front < a.size() && continuation(a[front])) --front;
  std::size_t back = 0;
  while (back < a.size() - front && back < b.size() - front &&
         a[a.size() - 1 - back] == b[b.size() - 1 - back]) {
    ++back;
  }
  while (back > 0 && continuation(a[a.size() - back])) --back;
  auto middle = [&](const std::string& s) { return s.substr(front, s.size() - front - back); };
  return "geprüft: „" + core::excerpt(middle(a), 300) + "“, veröffentlicht: „" +
         core::excerpt(middle(b), 300) + "“";
}

double captionSimilarity(std::string_view a, std::string_view b) {
  std::multiset<std::string> left, right;
  for (std::string& w : words(a)) left.insert(std::move(w));
  for (std::string& w : words(b)) right.insert(std::move(w));
  if (left.empty() && right.empty()) return 1;
  std::vector<std::string> shared;
  std::ranges::set_intersection(left, right, std::back_inserter(shared));
  return 2.0 * static_cast<double>(shared.size()) / static_cast<double>(left.size() + right.size());
}

Proposals rankCandidates(std::vector<socialconnect::PublishedPost> posts,
                         std::string_view checkedCaption, core::Timestamp checkedAt) {
  Proposals out;
  const std::string checked = normalisedCaption(checkedCaption);
  for (const socialconnect::PublishedPost& post : posts) {
    if (normalisedCaption(post.Caption) == checked) {
      out.exact.push_back({.post = post, .similarity = 1});
      continue;
    }
    if (!post.PublishedAt || *post.PublishedAt < checkedAt - kMatchTolerance ||
        *post.PublishedAt > checkedAt + kMatchWindow) {
      continue;
    }
    double similarity = captionSimilarity(checkedCaption, post.Caption);
    if (similarity > 0) out.close.push_back({.post = post, .similarity = similarity});
  }
  if (!out.exact.empty()) {
    out.close.clear();
  } else {
    std::ranges::stable_sort(out.close, std::greater{}, &Candidate::similarity);
    if (out.close.size() > kCloseMatches) out.close.resize(kCloseMatches);
  }
  out.recent = std::move(posts);
  return out;
}

core::Result<std::string> usableAccessToken(const core::Context& ctx, store::Operations& store,
                                            const socialconnect::PlatformReader& platforms,
                                            const store::PlatformConnection& connection) {
  if (connection.NeedsReconnect || connection.AccessToken.empty()) {
    return std::unexpected(reconnectError(connection.Platform));
  }
  if (!renewalDue(connection)) return connection.AccessToken;
  auto claimed = store.ClaimConnectionRenewal(ctx, connection.ID, kRenewalHold);
  if (!claimed) {
    return std::unexpected(
        core::failedStep("Verbindung konnte nicht geladen werden", std::move(claimed.error())));
  }
  if (*claimed) return renewToken(ctx, store, platforms, connection);
  // Another renewal is under way. A token that still works is used
  // meanwhile; an expired one never, so the read waits for that renewal.
  if (!expired(connection)) return connection.AccessToken;
  return awaitRenewal(ctx, store, platforms, connection);
}

core::Result<int> renewExpiringTokens(const core::Context& ctx, const PublicationDeps& deps,
                                      int limit) {
  // Held long enough for every renewal of one round to end.
  constexpr std::chrono::minutes kHold{10};
  auto due =
      deps.store.ClaimExpiringConnections(ctx, refreshMargin(core::Platform::Instagram),
                                          refreshMargin(core::Platform::TikTok), kHold, limit);
  if (!due) return std::unexpected(std::move(due.error()));
  int renewed = 0;
  for (const store::PlatformConnection& connection : *due) {
    if (ctx.stopped()) break;
    // A renewal that fails is logged and marks the connection where the
    // platform refused; the next round tries the others again.
    // (A platform that is down leaves the connection with its old token.)
    auto token = renewToken(ctx, deps.store, deps.platforms, connection);
    if (!token) {
      core::logLine("Verbindung " + connection.ID + " erneuern: " + token.error().message());
    } else if (*token != connection.AccessToken) {
      ++renewed;
    }
  }
  return renewed;
}

std::string_view captureReasonText(std::string_view reason) {
  if (reason == store::kCaptureChanged) return "Änderung";
  if (reason == store::kCaptureDeleted) return "gelöscht";
  return "Zuordnung";
}

bool labelVisible(const store::PublicationCapture& capture) {
  return capture.DisclosurePresent && capture.DisclosureBeforeCut;
}

core::Result<Proposals> proposePublication(const core::Context& ctx, const PublicationDeps& deps,
                                           const store::User& user, std::string_view submissionID) {
  auto target = linkable(ctx, deps.store, user, submissionID);
  if (!target) return std::unexpected(std::move(target.error()));
  auto token = usableAccessToken(ctx, deps.store, deps.platforms, target->connection);
  if (!token) return std::unexpected(std::move(token.error()));
  auto posts = deps.platforms.RecentPosts(
      ctx, target->submission.Platform,
      {.platformUserID = target->connection.PlatformUserID, .accessToken = *token});
  if (!posts) {
    return std::unexpected(
        platformFailure("Beiträge konnten nicht gelesen werden", std::move(posts.error())));
  }
  Proposals proposals =
      rankCandidates(std::move(*posts), target->submission.Caption, target->submission.CreatedAt);
  proposals.platform = target->submission.Platform;
  return proposals;
}

core::Result<store::PublicationLink> confirmPublication(const core::Context& ctx,
                                                        const PublicationDeps& deps,
                                                        const store::User& user,
                                                        std::string_view submissionID,
                                                        std::string_view postID) {
  auto target = linkable(ctx, deps.store, user, submissionID);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string& id = target->submission.ID;
  if (auto existing = deps.store.GetPublicationLink(ctx, id); existing) {
    return std::unexpected(
        core::userError("Beitrag ist bereits einem veröffentlichten Beitrag "
                        "zugeordnet",
                        core::ErrorKind::Conflict));
  } else if (!core::isError(existing.error(), store::ErrNotFound)) {
    return std::unexpected(
        core::failedStep("Zuordnung konnte nicht geladen werden", std::move(existing.error())));
  }
  auto token = usableAccessToken(ctx, deps.store, deps.platforms, target->connection);
  if (!token) return std::unexpected(std::move(token.error()));
  auto captured = capture(ctx, deps, target->connection, *token, id, postID, true);
  if (!captured) return std::unexpected(std::move(captured.error()));
  const store::PublicationCapture& first = captured->row;
  const core::Timestamp published = first.PublishedAt.value_or(first.FetchedAt);
  // How long the platform keeps the post is what it says the post is, not
  // what the check was told.
  const bool story = captured->story;
  core::Timestamp until = published + deps.watchDuration;
  if (story) until = std::min(until, published + kStoryLifetime);
  store::PublicationLink link{.SubmissionID = id,
                              .AccountID = user.AccountID,
                              .Platform = target->connection.Platform,
                              .PlatformPostID = std::string(postID),
                              .Story = story,
                              .PublishedAt = first.PublishedAt,
                              .ConfirmedBy = user.ID,
                              .WatchUntil = until,
                              .NextCheckAt = now() + deps.watchInterval,
                              .PlatformUserID = target->connection.PlatformUserID};
  if (auto stored = deps.store.RecordPublication(ctx, link, first); !stored) {
    if (stored.error().kind() == core::ErrorKind::Conflict) {
      return std::unexpected(
          core::userError("Beitrag ist bereits einem veröffentlichten Beitrag zugeordnet",
                          core::ErrorKind::Conflict));
    }
    return std::unexpected(core::failedStep("Veröffentlichung konnte nicht gespeichert werden",
                                            std::move(stored.error())));
  }
  // The dossier is made anew with the capture in its record.
  if (auto archived = archive(ctx, deps.archive, user, id); !archived) {
    return std::unexpected(core::Error::explain(
        "Veröffentlichung gesichert, aber das neue Dossier konnte nicht erzeugt werden: " +
            archived.error().userText(),
        std::move(archived.error())));
  }
  return link;
}

core::Result<WatchRound> watchPublications(const core::Context& ctx, const PublicationDeps& deps,
                                           int limit) {
  auto due = deps.store.ClaimDuePublications(ctx, deps.watchInterval, limit);
  if (!due) return std::unexpected(std::move(due.error()));
  WatchRound round;
  for (const store::PublicationLink& link : *due) {
    if (ctx.stopped()) break;
    ++round.looked;
    auto failed = [&](const core::Error& e) {
      ++round.failed;
      core::logLine("Veröffentlichung " + link.SubmissionID + ": " + e.message());
    };
    auto connection = deps.store.GetPlatformConnection(ctx, link.AccountID, link.Platform);
    if (!connection) {
      failed(connection.error());
      continue;
    }
    // Another platform account connected since: its answers say nothing
    // about this post (it may not see it at all), so nothing is fetched.
    if (connection->PlatformUserID != link.PlatformUserID) {
      failed(core::fail("die Verbindung gehört inzwischen zu einem anderen Plattform-Konto").error());
      continue;
    }
    auto token = usableAccessToken(ctx, deps.store, deps.platforms, *connection);
    if (!token) {
      failed(token.error());
      continue;
    }
    auto captures = deps.store.ListPublicationCaptures(ctx, link.SubmissionID);
    if (!captures || captures->empty()) {
      if (!captures) failed(captures.error());
      continue;
    }
    auto fetched =
        fetchCapture(ctx, deps, *connection, *token, link.SubmissionID, link.PlatformPostID, false);
    if (!fetched) {
      failed(fetched.error());
      continue;
    }
    store::PublicationCapture& latest = fetched->row;
    const bool deleted = latest.Reason == store::kCaptureDeleted;
    // The platform lets a Story go after its 24 hours: one gone in the
    // last hour before that has expired rather than been deleted, and its
    // watch ends here.
    if (deleted && link.Story && link.PublishedAt &&
        now() >= *link.PublishedAt + kStoryLifetime - std::chrono::hours(1)) {
      continue;
    }
    // A post that cannot be fetched without its deletion being confirmed
    // is a failed look: nothing is stored, the next interval looks again.
    if (deleted) {
      if (auto confirmed = confirmDeleted(ctx, deps, link, *token); !confirmed) {
        failed(confirmed.error());
        continue;
      }
    }
    // Only a change is captured again, and only then time-stamped; an
    // unchanged post leaves no row and asks the authority nothing. Every
    // change of the text counts, line breaks too: they decide what shows
    // before the cut.
    if (!deleted && latest.Caption == captures->back().Caption) continue;
    if (auto stamped = stampCapture(ctx, deps, latest); !stamped) {
      failed(stamped.error());
      continue;
    }
    if (!deleted) latest.Reason = std::string(store::kCaptureChanged);
    const bool labelRemoved = !deleted && labelVisible(captures->front()) && !labelVisible(latest);
    auto stored =
        deps.store.RecordLaterCapture(ctx, latest, labelRemoved, deleted, captures->size());
    if (!stored) {
      failed(stored.error());
      continue;
    }
    if (!*stored) continue;  // another instance recorded this change first
    round.changed += deleted ? 0 : 1;
    round.deleted += deleted ? 1 : 0;
    if (labelRemoved && !link.LabelRemovedAt) {
      ++round.flagged;
      deps.archive.metrics.labelRemoved();
    }
    // As after the confirmation, the newest package holds every capture. A
    // failure leaves the capture stored; the post page then offers to
    // archive anew.
    if (auto archived = archiveForLink(ctx, deps, link); archived) {
      ++round.archived;
    } else {
      core::logLine("Veröffentlichung " + link.SubmissionID +
                    ": neues Dossier nach dem Abruf: " + archived.error().message());
    }
  }
  return round;
}

}  // namespace postwach::app
