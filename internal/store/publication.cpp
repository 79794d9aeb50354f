/*
 * Ties a submission to its published post and keeps the captures taken of that post. Both
 * recording methods send their statements and the COMMIT in one Transaction::run, so link and
 * capture change together or not at all. RecordPublication creates the link with its first
 * capture; RecordLaterCapture adds further ones and notes on the link what was seen.
 * ClaimDuePublications hands out the links whose next check is due and moves that time on in the
 * same statement.
 */
#include "store/query.h"
#include "store/vocabulary.h"

namespace postwach::store {
namespace {

// readLink depends on this order; platform_user_id comes last, at index 12.
#define LINK_COLUMNS                                                                           \
  "submission_id, account_id, platform, platform_post_id, story, published_at, confirmed_by, " \
  "confirmed_at, watch_until, next_check_at, label_removed_at, deleted_at, platform_user_id"

// With id at index 0, the indexes 1 to 16 equal the parameter numbers of kInsertCapture: caption
// is index 10 here and $10 there. Keep the two lists in step.
#define CAPTURE_COLUMNS                                                                \
  "id, submission_id, reason, platform_post_id, request_url, fetched_at, answer, "     \
  "answer_sha256, timestamp_token, timestamped_at, caption, permalink, published_at, " \
  "account_name, disclosure_present, disclosure_wording, disclosure_before_cut, created_at"

// The three optional times are NULL while the post's time is unknown, the label has not been seen
// removed and the post has not been seen deleted.
PublicationLink readLink(const Row& r) {
  return {.SubmissionID = r.uuid(0),
          .AccountID = r.uuid(1),
          .Platform = detail::knownWord(r, 2, core::parsePlatform, "platform"),
          .PlatformPostID = r.text(3),
          .Story = r.boolean(4),
          .PublishedAt = r.optionalTimestamp(5),
          .ConfirmedBy = r.uuid(6),
          .ConfirmedAt = r.timestamp(7),
          .WatchUntil = r.timestamp(8),
          .NextCheckAt = r.timestamp(9),
          .LabelRemovedAt = r.optionalTimestamp(10),
          .DeletedAt = r.optionalTimestamp(11),
          .PlatformUserID = r.text(12)};
}

// Answer and TimestampToken are binary and are read with bytes, matching how captureParams sends
// them.
PublicationCapture readCapture(const Row& r) {
  return {.ID = r.uuid(0),
          .SubmissionID = r.uuid(1),
          .Reason = r.text(2),
          .PlatformPostID = r.text(3),
          .RequestURL = r.text(4),
          .FetchedAt = r.timestamp(5),
          .Answer = r.bytes(6),
          .AnswerSHA256 = r.text(7),
          .TimestampToken = r.bytes(8),
          .TimestampedAt = r.timestamp(9),
          .Caption = r.text(10),
          .Permalink = r.text(11),
          .PublishedAt = r.optionalTimestamp(12),
          .AccountName = r.text(13),
          .DisclosurePresent = r.boolean(14),
          .DisclosureWording = r.text(15),
          .DisclosureBeforeCut = r.boolean(16),
          .CreatedAt = r.timestamp(17)};
}

// Leaves out id and created_at, which the table has to fill. RecordLaterCapture repeats this
// column list in its own statement, so a new column has to go into both and into captureParams.
constexpr std::string_view kInsertCapture =
    "INSERT INTO publication_capture (submission_id, reason, platform_post_id, request_url, "
    "fetched_at, answer, answer_sha256, timestamp_token, timestamped_at, caption, permalink, "
    "published_at, account_name, disclosure_present, disclosure_wording, disclosure_before_cut) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16)";

// The parameters of kInsertCapture; the texts live in `texts`.
struct CaptureParams {
  // These hold the formatted times that params is built from, and so belong together with it until
  // the statement has run.
  std::string fetched, stamped, published;
  std::vector<Param> params;
};

// Yields the sixteen values in the order $1 to $16. RecordLaterCapture appends its own after them.
CaptureParams captureParams(const PublicationCapture& c) {
  CaptureParams out{.fetched = timestampParam(c.FetchedAt),
                    .stamped = timestampParam(c.TimestampedAt),
                    .published = c.PublishedAt ? timestampParam(*c.PublishedAt) : ""};
  // Built after out's strings are filled, since three of the parameters are made from them. A
  // missing publication time goes out as NULL, not as the empty string.
  out.params = {text(c.SubmissionID),      text(c.Reason),
                text(c.PlatformPostID),    text(c.RequestURL),
                text(out.fetched),         bytes(c.Answer),
                text(c.AnswerSHA256),      bytes(c.TimestampToken),
                text(out.stamped),         text(c.Caption),
                text(c.Permalink),         c.PublishedAt ? text(out.published) : nullParam(),
                text(c.AccountName),       detail::boolean(c.DisclosurePresent),
                text(c.DisclosureWording), detail::boolean(c.DisclosureBeforeCut)};
  return out;
}

}  // namespace

// Stores the link and its first capture. ConfirmedAt, LabelRemovedAt and DeletedAt of l are not
// written; those columns are left to the table. There is no ON CONFLICT, so a link that violates a
// constraint fails the call and its capture is not stored either.
Status Store::RecordPublication(Ctx ctx, const PublicationLink& l,
                                const PublicationCapture& capture) {
  constexpr std::string_view prefix = "store: record publication: ";
  // This only borrows a connection. BEGIN is sent by run, together with the statements.
  auto tx = Pool->begin(ctx);
  if (!tx) return core::wrapped(prefix, std::move(tx.error()));
  const std::string published = l.PublishedAt ? timestampParam(*l.PublishedAt) : "";
  const std::string until = timestampParam(l.WatchUntil);
  const std::string next = timestampParam(l.NextCheckAt);
  Param link[] = {text(l.SubmissionID),
                  text(l.AccountID),
                  text(core::toText(l.Platform)),
                  text(l.PlatformPostID),
                  detail::boolean(l.Story),
                  l.PublishedAt ? text(published) : nullParam(),
                  text(l.ConfirmedBy),
                  text(until),
                  text(next),
                  text(l.PlatformUserID)};
  CaptureParams c = captureParams(capture);
  Statement statements[] = {
      {.sql = "INSERT INTO publication_link (submission_id, account_id, platform, "
              "platform_post_id, story, published_at, confirmed_by, watch_until, next_check_at, "
              "platform_user_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
       .params = link},
      {.sql = kInsertCapture, .params = c.params}};
  auto results = tx->run(ctx, statements, true);
  // An error does not always mean that nothing was stored: when the connection breaks after COMMIT
  // was queued, it wraps ErrOutcomeUnknown.
  if (!results) return core::wrapped(prefix, std::move(results.error()));
  return {};
}

// The link's row is locked first, so that of two instances that saw the
// same change, the second counts the first one's capture and adds none.
Res<bool> Store::RecordLaterCapture(Ctx ctx, const PublicationCapture& capture, bool labelRemoved,
                                    bool deleted, std::size_t capturesSeen) {
  constexpr std::string_view prefix = "store: record capture: ";
  auto tx = Pool->begin(ctx);
  if (!tx) return core::wrapped(prefix, std::move(tx.error()));
  CaptureParams c = captureParams(capture);
  const std::string seen = std::to_string(capturesSeen);
  // These become $17, $18 and $19, so they must follow the sixteen capture values in exactly this
  // order.
  c.params.insert(c.params.end(),
                  {detail::boolean(labelRemoved), detail::boolean(deleted), text(seen)});
  Param lock[] = {text(capture.SubmissionID)};
  // With capturesSeen 2, the first instance counts 2 and adds the third capture. The second waits
  // at the lock, then counts 3, inserts nothing and so leaves the link alone. The lock is a
  // statement of its own because, at PostgreSQL's default isolation level, the next statement gets
  // a new snapshot that includes the other's commit. coalesce keeps the time of the first
  // sighting, and a false flag leaves an earlier time in place.
  Statement statements[] = {
      {.sql = "SELECT 1 FROM publication_link WHERE submission_id = $1 FOR UPDATE",
       .params = lock},
      {.sql = "WITH added AS (INSERT INTO publication_capture (submission_id, reason, "
              "platform_post_id, request_url, fetched_at, answer, answer_sha256, timestamp_token, "
              "timestamped_at, caption, permalink, published_at, account_name, "
              "disclosure_present, disclosure_wording, disclosure_before_cut) "
              "SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16 "
              "WHERE (SELECT count(*) FROM publication_capture WHERE submission_id = $1) = "
              "$19::bigint RETURNING submission_id) "
              "UPDATE publication_link SET "
              "label_removed_at = CASE WHEN $17 THEN coalesce(label_removed_at, now()) "
              "ELSE label_removed_at END, "
              "deleted_at = CASE WHEN $18 THEN coalesce(deleted_at, now()) ELSE deleted_at END "
              "WHERE submission_id IN (SELECT submission_id FROM added) RETURNING submission_id",
       .params = c.params}};
  auto results = tx->run(ctx, statements, true);
  if (!results) return core::wrapped(prefix, std::move(results.error()));
  // run returns one result per statement, without those of BEGIN and COMMIT, so the last one is
  // the UPDATE's. Its RETURNING row is there only if a capture was added; otherwise the commit
  // succeeded but changed nothing.
  return results->back().rows() == 1;
}

// A submission without a link gives plain ErrNotFound, and so does an id that is no valid value.
Res<PublicationLink> Store::GetPublicationLink(Ctx ctx, Text submissionID) {
  Param p[] = {text(submissionID)};
  return detail::one(*Pool, ctx,
                     "SELECT " LINK_COLUMNS " FROM publication_link WHERE submission_id = $1", p,
                     readLink, "store: get publication link: ", true);
}

// Oldest first, with the id deciding between equal times so that the order is stable. A submission
// without captures gives an empty list, not an error.
Res<std::vector<PublicationCapture>> Store::ListPublicationCaptures(Ctx ctx, Text submissionID) {
  Param p[] = {text(submissionID)};
  return detail::list(*Pool, ctx,
                      "SELECT " CAPTURE_COLUMNS
                      " FROM publication_capture "
                      "WHERE submission_id = $1 ORDER BY created_at, id",
                      p, readCapture,
                      "store: scan publication capture: ", "store: list publication captures: ");
}

// Moves next_check_at before the check is made, so a caller that fails leaves the link to come due
// again after interval: 3600000 means in one hour. The most overdue links go first, and the
// returned NextCheckAt is already the new time. Links whose watch has ended or whose post is
// deleted are left out. SKIP LOCKED passes over rows held by another claim or by
// RecordLaterCapture.
Res<std::vector<PublicationLink>> Store::ClaimDuePublications(Ctx ctx,
                                                              std::chrono::milliseconds interval,
                                                              int limit) {
  const std::string millis = std::to_string(interval.count());
  const std::string count = std::to_string(limit);
  Param p[] = {text(millis), text(count)};
  return detail::list(
      *Pool, ctx,
      "UPDATE publication_link SET next_check_at = now() + $1::bigint * interval '1 millisecond' "
      "WHERE submission_id IN (SELECT submission_id FROM publication_link "
      "WHERE next_check_at <= now() AND watch_until > now() AND deleted_at IS NULL "
      "ORDER BY next_check_at LIMIT $2::int FOR UPDATE SKIP LOCKED) RETURNING " LINK_COLUMNS,
      p, readLink, "store: scan publication link: ", "store: claim due publications: ");
}

}  // namespace postwach::store
