/*
 * Keeps the connection of an account to a platform as one row and seals its tokens on the way in.
 * Rows come back from readConnection with sealed tokens, and openTokens turns them into usable
 * ones. The sealed access token also travels along as TokenRevision, and UpdatePlatformTokens and
 * MarkConnectionNeedsReconnect write only where the row still holds it. A renewal is claimed
 * through renewal_taken_until, which those two and a new upsert clear again; otherwise the claim
 * lapses by itself.
 */
#include "store/query.h"
#include "store/vocabulary.h"

#include <algorithm>
#include <cctype>

namespace postwach::store {
namespace {

// Returned when tokens have to be sealed or opened and the store has no tokenCipher_.
constexpr core::Sentinel ErrNoTokenKey{
    "OAuth-Tokens können nicht geschützt werden: TOKEN_ENCRYPTION_KEY ist nicht gesetzt"};

// readConnection reads by position, so a column added or moved here must change its indexes too.
// It is a macro so that it joins the SQL literals around it.
#define CONNECTION_COLUMNS                                                                \
  "id, account_id, platform, platform_user_id, access_token, refresh_token, expires_at, " \
  "connected_at, needs_reconnect"

// Both tokens are still sealed in the result. Column 4 is read twice because openTokens later
// overwrites AccessToken, while TokenRevision has to keep the stored form.
PlatformConnection readConnection(const Row& r) {
  return {.ID = r.uuid(0),
          .AccountID = r.uuid(1),
          .Platform = detail::knownWord(r, 2, core::parsePlatform, "platform"),
          .PlatformUserID = r.text(3),
          .AccessToken = r.text(4),
          .RefreshToken = r.text(5),
          .ExpiresAt = r.optionalTimestamp(6),
          .ConnectedAt = r.timestamp(7),
          .NeedsReconnect = r.boolean(8),
          .TokenRevision = r.text(4)};
}

// What a sealed token is bound to: its row's account and platform and its
// column. Account ids compare in their canonical lower-case form.
std::string binding(std::string_view accountID, core::Platform platform,
                    std::string_view column) {
  // For account "AB-1" the result is "ab-1", NUL, "instagram", NUL, "access_token". Sealing and
  // opening must build the same bytes, and a caller's upper-case id may come back from the
  // database in lower case.
  std::string out(accountID);
  // The parameter is unsigned char because tolower is undefined for negative char values.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  // The NUL keeps neighbouring parts from running together, so that "a" with "bc" differs from
  // "ab" with "c".
  out.push_back('\0');
  out.append(core::toText(platform));
  out.push_back('\0');
  out.append(column);
  return out;
}

}  // namespace

// Replaces the sealed tokens in place. On an error c is unchanged and still holds the sealed
// values, so a caller that goes on with the row has to clear them.
core::Status Store::openTokens(PlatformConnection& c) const {
  // Without any token there is nothing to open, so such a row can be read even when no key is set.
  if (c.AccessToken.empty() && c.RefreshToken.empty()) return {};
  if (!tokenCipher_) return core::fail(ErrNoTokenKey);
  auto access = tokenCipher_->open(c.AccessToken, binding(c.AccountID, c.Platform, "access_token"));
  if (!access) return std::unexpected(std::move(access.error()));
  auto refresh =
      tokenCipher_->open(c.RefreshToken, binding(c.AccountID, c.Platform, "refresh_token"));
  if (!refresh) return std::unexpected(std::move(refresh.error()));
  // Assigned only after both have opened, so that c never holds one open and one sealed token.
  c.AccessToken = std::move(*access);
  c.RefreshToken = std::move(*refresh);
  return {};
}

// Inserts the connection or overwrites the account's existing one for the platform, keeping that
// row's id. The new sealed token makes revisions read earlier stale, so a renewal still under way
// for the old connection cannot overwrite this one.
Res<PlatformConnection> Store::UpsertPlatformConnection(Ctx ctx, Text accountID,
                                                        core::Platform platform,
                                                        Text platformUserID, Text accessToken,
                                                        Text refreshToken,
                                                        std::optional<core::Timestamp> expiresAt) {
  constexpr std::string_view message = "store: upsert platform connection: ";
  if (!tokenCipher_) return core::wrapped(message, core::Error(ErrNoTokenKey));
  auto access = tokenCipher_->seal(accessToken, binding(accountID, platform, "access_token"));
  if (!access) return core::wrapped(message, std::move(access.error()));
  auto refresh = tokenCipher_->seal(refreshToken, binding(accountID, platform, "refresh_token"));
  if (!refresh) return core::wrapped(message, std::move(refresh.error()));
  // A missing expiry is sent as NULL below, not as this empty string.
  std::string expires = expiresAt ? timestampParam(*expiresAt) : "";
  Param p[] = {text(accountID), text(core::toText(platform)), text(platformUserID), text(*access),
               text(*refresh),  expiresAt ? text(expires) : nullParam()};
  // The upsert returns its row whether it inserted or updated, so notFound is false: no row here
  // would be a failure, not an absence.
  auto row = detail::one(
      *Pool, ctx,
      "INSERT INTO platform_connection (account_id, platform, platform_user_id, access_token, "
      "refresh_token, expires_at) VALUES ($1, $2, $3, $4, $5, $6) "
      "ON CONFLICT (account_id, platform) DO UPDATE SET "
      "platform_user_id = EXCLUDED.platform_user_id, access_token = EXCLUDED.access_token, "
      "refresh_token = EXCLUDED.refresh_token, expires_at = EXCLUDED.expires_at, "
      "connected_at = now(), needs_reconnect = false, renewal_taken_until = NULL "
      "RETURNING " CONNECTION_COLUMNS,
      p, readConnection, message, false);
  // RETURNING gave the sealed tokens. Only the two token fields are replaced below; TokenRevision
  // stays sealed and can be passed to a later update.
  if (!row) return row;
  // The caller gets back exactly what it handed over.
  row->AccessToken = std::string(accessToken);
  row->RefreshToken = std::string(refreshToken);
  return row;
}

Res<std::vector<PlatformConnection>> Store::ListPlatformConnectionsForAccount(Ctx ctx,
                                                                              Text accountID) {
  Param p[] = {text(accountID)};
  auto rows = detail::list(*Pool, ctx,
                           "SELECT " CONNECTION_COLUMNS
                           " FROM platform_connection WHERE account_id = $1 ORDER BY platform",
                           p, readConnection, "store: scan platform connection: ",
                           "store: list platform connections: ");
  if (!rows) return rows;
  // One row whose tokens do not open must not hide the others: the
  // connections page shows it as needing a new connection.
  for (PlatformConnection& c : *rows) {
    // A missing cipher ends here as well: rows with tokens are then marked unreadable and the list
    // still succeeds. The fields are cleared because openTokens leaves the sealed text in them.
    if (!openTokens(c)) {
      c.AccessToken.clear();
      c.RefreshToken.clear();
      c.TokensUnreadable = true;
    }
  }
  return rows;
}

// Unlike the list, this fails when the tokens do not open, since the caller asked for this one
// connection. A missing row gives plain ErrNotFound.
Res<PlatformConnection> Store::GetPlatformConnection(Ctx ctx, Text accountID,
                                                     core::Platform platform) {
  Param p[] = {text(accountID), text(core::toText(platform))};
  auto row = detail::one(*Pool, ctx,
                         "SELECT " CONNECTION_COLUMNS
                         " FROM platform_connection WHERE account_id = $1 AND platform = $2",
                         p, readConnection, "store: get platform connection: ", true);
  if (!row) return row;
  if (auto ok = openTokens(*row); !ok) {
    return core::wrapped("store: get platform connection: ", std::move(ok.error()));
  }
  return row;
}

Status Store::DeletePlatformConnection(Ctx ctx, Text accountID, core::Platform platform) {
  Param p[] = {text(accountID), text(core::toText(platform))};
  auto deleted = detail::command(
      *Pool, ctx, "DELETE FROM platform_connection WHERE account_id = $1 AND platform = $2", p,
      "store: delete platform connection: ");
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // The statement succeeds even when it matches no row, so the count is what tells that nothing
  // was there.
  if (*deleted == 0) return core::fail(ErrNotFound);
  return {};
}

// The UPDATE is test and claim in one. Of two callers at the same moment, the second waits for the
// row, finds renewal_taken_until in the future and changes nothing, which gives false. With a hold
// of 30000 the claim ends after 30 seconds if nobody clears it. An unknown id also gives false.
Res<bool> Store::ClaimConnectionRenewal(Ctx ctx, Text connectionID,
                                        std::chrono::milliseconds hold) {
  const std::string held = std::to_string(hold.count());
  Param p[] = {text(connectionID), text(held)};
  auto taken = detail::command(
      *Pool, ctx,
      "UPDATE platform_connection SET renewal_taken_until = now() + $2::bigint * interval "
      "'1 millisecond' WHERE id = $1 AND (renewal_taken_until IS NULL OR renewal_taken_until "
      "< now())",
      p, "store: claim connection renewal: ");
  if (!taken) return std::unexpected(std::move(taken.error()));
  return *taken == 1;
}

// Stores renewed tokens if the row still has the access token named by revision. False means the
// connection is gone or was written in between, and the new tokens were not stored. After true the
// caller's revision is stale as well, because the row now holds a newly sealed token.
Res<bool> Store::UpdatePlatformTokens(Ctx ctx, Text connectionID, Text revision, Text accessToken,
                                      Text refreshToken, core::Timestamp expiresAt) {
  constexpr std::string_view message = "store: update platform tokens: ";
  if (!tokenCipher_) return core::wrapped(message, core::Error(ErrNoTokenKey));
  // The binding needs the row's account and platform, which never change.
  Param key[] = {text(connectionID)};
  auto row = detail::one(*Pool, ctx,
                         "SELECT " CONNECTION_COLUMNS " FROM platform_connection WHERE id = $1",
                         key, readConnection, message, true);
  if (!row) {
    // The connection was deleted in the meantime, which is an expected outcome and no error.
    if (core::isError(row.error(), ErrNotFound)) return false;
    return std::unexpected(std::move(row.error()));
  }
  auto access =
      tokenCipher_->seal(accessToken, binding(row->AccountID, row->Platform, "access_token"));
  if (!access) return core::wrapped(message, std::move(access.error()));
  auto refresh =
      tokenCipher_->seal(refreshToken, binding(row->AccountID, row->Platform, "refresh_token"));
  if (!refresh) return core::wrapped(message, std::move(refresh.error()));
  const std::string expires = timestampParam(expiresAt);
  // The condition uses the caller's revision, not the one just read: the row read above may
  // already be a newer connection.
  Param p[] = {text(connectionID), text(*access), text(*refresh), text(expires), text(revision)};
  auto updated = detail::command(
      *Pool, ctx,
      "UPDATE platform_connection SET access_token = $2, refresh_token = $3, expires_at = $4, "
      "needs_reconnect = false, renewal_taken_until = NULL WHERE id = $1 AND access_token = $5",
      p, message);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return *updated == 1;
}

// Claims up to limit connections close to expiry, soonest first, for the length of hold. With
// margins of 7 days for Instagram and 1 hour for TikTok, a TikTok row expiring in 3 days passes
// the GREATEST bound but fails the CASE. Rows without an expiry never match. SKIP LOCKED lets
// parallel callers take different rows instead of waiting for each other.
Res<std::vector<PlatformConnection>> Store::ClaimExpiringConnections(
    Ctx ctx, std::chrono::milliseconds instagramMargin, std::chrono::milliseconds tiktokMargin,
    std::chrono::milliseconds hold, int limit) {
  const std::string instagram = std::to_string(instagramMargin.count());
  const std::string tiktok = std::to_string(tiktokMargin.count());
  const std::string held = std::to_string(hold.count());
  const std::string count = std::to_string(limit);
  Param p[] = {text(instagram), text(tiktok), text(held), text(count)};
  auto rows = detail::list(
      *Pool, ctx,
      "UPDATE platform_connection SET renewal_taken_until = now() + $3::bigint * interval "
      "'1 millisecond' WHERE id IN (SELECT id FROM platform_connection WHERE NOT needs_reconnect "
      "AND expires_at < now() + GREATEST($1::bigint, $2::bigint) * interval '1 millisecond' "
      "AND expires_at < now() + (CASE platform WHEN 'instagram' THEN $1::bigint ELSE $2::bigint "
      "END) * interval '1 millisecond' AND (renewal_taken_until IS NULL OR renewal_taken_until "
      "< now()) ORDER BY expires_at LIMIT $4::int FOR UPDATE SKIP LOCKED) "
      "RETURNING " CONNECTION_COLUMNS,
      p, readConnection,
      "store: scan platform connection: ", "store: claim expiring connections: ");
  if (!rows) return rows;
  // Rows left out here stay claimed until hold has passed, so the result can be shorter than
  // limit.
  std::vector<PlatformConnection> opened;
  for (PlatformConnection& c : *rows) {
    // A connection whose tokens no longer open is shown for a new
    // connection on its page; it cannot be renewed.
    if (openTokens(c)) opened.push_back(std::move(c));
  }
  return opened;
}

// Takes the connection out of ClaimExpiringConnections until new tokens are written. If the user
// has connected again since revision was read, the stored token differs, the fresh connection
// stays unmarked and the result is false.
Res<bool> Store::MarkConnectionNeedsReconnect(Ctx ctx, Text connectionID, Text revision) {
  Param p[] = {text(connectionID), text(revision)};
  auto updated = detail::command(
      *Pool, ctx,
      "UPDATE platform_connection SET needs_reconnect = true, renewal_taken_until = NULL "
      "WHERE id = $1 AND access_token = $2",
      p, "store: mark connection: ");
  if (!updated) return std::unexpected(std::move(updated.error()));
  return *updated == 1;
}

}  // namespace postwach::store
