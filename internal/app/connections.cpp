#include "app/connections.h"

#include <optional>

#include "store/store.h"

namespace postwach::app {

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
    if (ctx.stopped()) {
      return std::unexpected(
          core::Error::wrap("", std::move(token.error()), core::ErrorKind::Canceled));
    }
    // The user reads what went wrong in our words; the connector's text,
    // with the platform's address and answer, goes to the log.
    std::string_view what = "die Plattform hat keine gültige Antwort geliefert";
    if (token.error().kind() == core::ErrorKind::Unavailable) what = "Plattform nicht erreichbar";
    if (token.error().kind() == core::ErrorKind::Deadline) {
      what = "die Plattform hat nicht rechtzeitig geantwortet";
    }
    if (token.error().kind() == core::ErrorKind::Forbidden) {
      what = "die Plattform hat die Anmeldung abgelehnt";
    }
    return std::unexpected(core::Error::explain(
        "Verbindung fehlgeschlagen: " + std::string(what),
        core::Error::wrap("", std::move(token.error()), core::ErrorKind::Upstream)));
  }
  std::optional<core::Timestamp> expiry;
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
  if (!deleted && !core::isError(deleted.error(), store::ErrNotFound)) {
    return std::unexpected(core::failedStep("Verbindung konnte nicht getrennt werden",
                                            std::move(deleted.error())));
  }
  return {};
}

}  // namespace postwach::app
