// Postwach: reads its configuration from the environment, brings the
// database schema up to date, loads the rule set and serves HTTP.
#include <cstdlib>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/log.h"
#include "extract/engine.h"
#include "rules/loader.h"
#include "store/store.h"
#include "web/server.h"
#include "web/transport.h"

namespace {

using namespace postwach;

// A variable that is set but empty counts as unset.
std::string env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return (value && *value) ? value : fallback;
}

}  // namespace

int main() {
  std::string databaseURL = env("DATABASE_URL");
  if (databaseURL.empty()) core::logFatal("DATABASE_URL is required");

  if (auto migrated = store::Migrate(databaseURL); !migrated) {
    core::logFatal("migrate: " + migrated.error().message());
  }
  auto opened = store::Open(core::Context::background(), databaseURL);
  if (!opened) core::logFatal("open store: " + opened.error().message());
  std::unique_ptr<store::Store> db = std::move(*opened);

  std::string rulesDir = env("RULES_DIR", "rules");
  auto ruleSet = rules::Load(rules::OsDirView(rulesDir));
  if (!ruleSet) core::logFatal("load rules from " + rulesDir + ": " + ruleSet.error().message());
  core::logLine(std::to_string(ruleSet->size()) + " Regeln aus " + rulesDir + " geladen");

  std::string dossierDir = env("DOSSIER_DIR", "dossiers");
  std::string assetDir = env("ASSET_DIR", "assets");

  web::ConnectorMap connectors;
  if (connectors.empty()) {
    core::logLine(
        "keine Plattform-Verbindungen konfiguriert "
        "(INSTAGRAM_CLIENT_ID/TIKTOK_CLIENT_KEY/PUBLIC_BASE_URL fehlen) — /verbindungen zeigt "
        "nur manuelle Beweissicherung an");
  }

  auto server = web::Server::NewServer(std::make_shared<extract::Engine>(), std::move(*ruleSet),
                                       dossierDir, assetDir, std::move(connectors));
  if (!server) core::logFatal("web server: " + server.error().message());

  std::string address = ":";
  address += env("PORT", "8080");
  core::logLine("Postwach server starting on " + address);
  auto served = web::ListenAndServe(address, (*server)->router());
  core::logFatal(served.error().message());
}
