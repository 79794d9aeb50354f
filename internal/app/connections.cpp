/*
 * Lists, stores and removes an account's platform connections, and turns platform errors into text
 * for the user. completeConnection trades the code at the connector first and writes to the store
 * only once it holds a token, so a failed exchange leaves an earlier connection untouched.
 * Exchange errors pass through platformFailure, store errors become failed steps that name what
 * could not be done. Nothing is kept between calls.
 */
#include "app/connections.h"

#include <optional>

#include "socialconnect/media.h"
#include "store/store.h"

namespace postwach::app {

core::Error platformFailure(std::string_view what, std::string_view refused, core::Error cause) {
  std::string_view why = "die Plattform hat keine gültige Antwort geliefert";
  // Tested before the kinds, so that throttling is named as such whatever kind its error carries.
  // A kind without a branch below keeps the text set above.
  if (core::isError(cause, socialconnect::ErrRateLimited)) {
    why = "die Plattform drosselt Anfragen, bitte später erneut versuchen";
  } else if (cause.kind() == core::ErrorKind::Unavailable) {
    why = "Plattform nicht erreichbar";
  } else if (cause.kind() == core::ErrorKind::Deadline) {
    why = "die Plattform hat nicht rechtzeitig geantwortet";
  } else if (cause.kind() == core::ErrorKind::Forbidden) {
    why = refused;
  } else if (cause.kind() == core::ErrorKind::Invalid) {
    why = "ungültige Beitrags-ID";
  }
  // Only Invalid keeps its kind; a Forbidden or Deadline comes out as Upstream. A caller that must
  // tell a refusal apart has to look at the kind before calling, as renewToken does. Read here
  // because the cause is moved away below.
  const core::ErrorKind kind = cause.kind() == core::ErrorKind::Invalid ? core::ErrorKind::Invalid
                                                                        : core::ErrorKind::Upstream;
  return core::Error::explain(std::string(what) + ": " + std::string(why),
                              core::Error::wrap("", std::move(cause), kind));
}

core::Result<std::vector<store::PlatformConnection>> listConnections(const core::Context& ctx,
                                                                     store::Operations& store,
                                                                     const store::User& user) {
  auto stored = store.ListPlatformConnectionsForAccount(ctx, user.AccountID);
  if (!stored) {
    return std::unexpected(core::failedStep("Verbindungen konnten nicht geladen werden",
                                            std::move(stored.error())));
  }
  return stored;
}

core::Status completeConnection(const core::Context& ctx, store::Operations& store,
                                const socialconnect::Connector& connector,
                                const store::User& user, std::string_view code) {
  auto token = connector.Exchange(ctx, code);
  if (!token) {
    // A stopped context is reported as Canceled, so that a request given up on our side is not
    // blamed on the platform.
    if (ctx.stopped()) {
      return std::unexpected(
          core::Error::wrap("", std::move(token.error()), core::ErrorKind::Canceled));
    }
    return std::unexpected(platformFailure("Verbindung fehlgeschlagen",
                                           "die Plattform hat die Anmeldung abgelehnt",
                                           std::move(token.error())));
  }
  std::optional<core::Timestamp> expiry;
  // A zero time means that no expiry was given and is stored as none. Kept as a time, it would
  // count as long past, and the token as expired.
  if (token->ExpiresAt != core::Timestamp{}) expiry = token->ExpiresAt;
  auto stored = store.UpsertPlatformConnection(ctx, user.AccountID, connector.Platform(),
                                               token->PlatformUserID, token->AccessToken,
                                               token->RefreshToken, expiry);
  if (!stored) {
    return std::unexpected(core::failedStep("Verbindung konnte nicht gespeichert werden",
                                            std::move(stored.error())));
  }
  return {};
}

core::Status disconnect(const core::Context& ctx, store::Operations& store,
                        const store::User& user, std::string_view platform) {
  // No connection is stored under a name no platform has.
  std::optional<core::Platform> known = core::parsePlatform(platform);
  if (!known) return {};
  auto deleted = store.DeletePlatformConnection(ctx, user.AccountID, *known);
  // A connection that is already gone counts as success, so disconnecting twice gives the same
  // result as once.
  if (!deleted && !core::isError(deleted.error(), store::ErrNotFound)) {
    return std::unexpected(core::failedStep("Verbindung konnte nicht getrennt werden",
                                            std::move(deleted.error())));
  }
  return {};
}

}  // namespace postwach::app
