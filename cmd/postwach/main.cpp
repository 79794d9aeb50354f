// Postwach: reads its configuration from the environment, brings the
// database schema up to date, loads the rule set and serves HTTP. With
// arguments it runs an operator command instead (admin_command.h).
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "admin_command.h"
#include "core/context.h"
#include "core/log.h"
#include "core/quote.h"
#include "evidence/evidence.h"
#include "extract/engine.h"
#include "metrics/metrics.h"
#include "rules/loader.h"
#include "shutdown.h"
#include "socialconnect/connector.h"
#include "store/session_cleanup.h"
#include "store/store.h"
#include "web/metrics_route.h"
#include "web/server.h"
#include "web/transport.h"

namespace {

using namespace postwach;

// A variable that is set but empty counts as unset.
std::string env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return (value && *value) ? value : fallback;
}

// A duration such as "30s", "1500ms", "2m", "1h" or "45" (seconds);
// nullopt when the text is none of these or not positive.
std::optional<std::chrono::milliseconds> parseDuration(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 9) return std::nullopt;
  long long value = std::stoll(text.substr(0, digits));
  std::string unit = text.substr(digits);
  std::chrono::milliseconds duration;
  if (unit.empty() || unit == "s") {
    duration = std::chrono::seconds(value);
  } else if (unit == "ms") {
    duration = std::chrono::milliseconds(value);
  } else if (unit == "m") {
    duration = std::chrono::minutes(value);
  } else if (unit == "h") {
    duration = std::chrono::hours(value);
  } else {
    return std::nullopt;
  }
  if (duration.count() <= 0) return std::nullopt;
  return duration;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The platform connectors. Tokens are only ever stored encrypted, so without
// the key none is built. A platform for which anything is set says in one
// line whether it is configured and, if not, what is missing.
web::ConnectorMap buildConnectors(bool haveTokenKey) {
  web::ConnectorMap connectors;
  std::string publicBaseURL = env("PUBLIC_BASE_URL");
  socialconnect::PlatformHosts hosts;
  if (std::string base = env("POSTWACH_TEST_PLATFORM_URL"); !base.empty()) {
    if (!base.starts_with("http://") && !base.starts_with("https://")) {
      core::logFatal("POSTWACH_TEST_PLATFORM_URL: http:// oder https:// erwartet");
    }
    core::logLine("POSTWACH_TEST_PLATFORM_URL gesetzt: alle Plattform-Endpunkte zeigen auf " +
                  base + " (nur für Tests)");
    hosts = socialconnect::hostsAt(base);
  }
  auto client = std::make_shared<const socialconnect::HTTPClient>();
  struct Platform {
    std::string name;
    const char* idVariable;
    const char* secretVariable;
  };
  bool anyComplete = false;
  for (const Platform& p : {Platform{"instagram", "INSTAGRAM_CLIENT_ID", "INSTAGRAM_CLIENT_SECRET"},
                            Platform{"tiktok", "TIKTOK_CLIENT_KEY", "TIKTOK_CLIENT_SECRET"}}) {
    std::string id = env(p.idVariable), secret = env(p.secretVariable);
    std::vector<std::string> missing;
    if (publicBaseURL.empty()) missing.push_back("PUBLIC_BASE_URL");
    if (id.empty()) missing.push_back(p.idVariable);
    if (secret.empty()) missing.push_back(p.secretVariable);
    anyComplete = anyComplete || missing.empty();
    if (!haveTokenKey) missing.push_back("TOKEN_ENCRYPTION_KEY");
    if (missing.empty()) {
      std::shared_ptr<const socialconnect::Connector> connector;
      if (p.name == "instagram") {
        connector = socialconnect::NewInstagramConnector(id, secret, publicBaseURL, hosts, client);
      } else {
        connector = socialconnect::NewTikTokConnector(id, secret, publicBaseURL, hosts, client);
      }
      core::logLine("Plattform " + p.name + " konfiguriert, Rücksprungadresse " + publicBaseURL +
                    "/oauth/" + p.name + "/callback");
      connectors.emplace(p.name, std::move(connector));
    } else if (!publicBaseURL.empty() || !id.empty() || !secret.empty()) {
      core::logLine("Plattform " + p.name + " nicht konfiguriert: " + joined(missing) +
                    (missing.size() == 1 ? " fehlt" : " fehlen"));
    }
  }
  if (anyComplete && !haveTokenKey) {
    core::logLine(
        "TOKEN_ENCRYPTION_KEY fehlt — OAuth-Tokens könnten nicht verschlüsselt gespeichert "
        "werden, daher werden keine Plattform-Verbindungen aufgebaut");
  } else if (connectors.empty()) {
    core::logLine(
        "keine Plattform-Verbindungen konfiguriert "
        "(INSTAGRAM_CLIENT_ID/TIKTOK_CLIENT_KEY/PUBLIC_BASE_URL fehlen) — /verbindungen zeigt "
        "nur manuelle Beweissicherung an");
  }
  return connectors;
}

// A duration setting; a value that is not one ends the start.
std::chrono::milliseconds durationSetting(const char* name, std::chrono::milliseconds fallback) {
  std::string text = env(name);
  if (text.empty()) return fallback;
  auto parsed = parseDuration(text);
  if (!parsed) core::logFatal(std::string(name) + ": keine gültige Dauer: " + core::quote(text));
  return *parsed;
}

// The metrics listener needs one thread: rendering the text is quick.
web::TransportOptions metricsTransport(std::chrono::milliseconds drainTimeout) {
  web::TransportOptions options;
  options.ioThreads = 1;
  options.workerThreads = 1;
  options.outsideWorkerThreads = 1;
  options.drainTimeout = drainTimeout;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // A page or dossier is built in buffers of a few hundred kilobytes on a
  // worker thread. With glibc's defaults those come from fresh mmap()s or
  // from arena tops that are trimmed after every request, so each request
  // pays for page faults again; the list page of a 1,000-post account
  // spends a third of its time there. Keep freed memory for reuse.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);

  std::string databaseURL = env("DATABASE_URL");
  if (argc > 1) {
    auto args = std::span(argv + 1, static_cast<std::size_t>(argc - 1));
    return cmd::runAdminCommand(args, databaseURL);
  }
  if (databaseURL.empty()) core::logFatal("DATABASE_URL is required");

  if (auto migrated = store::Migrate(databaseURL); !migrated) {
    core::logFatal("migrate: " + migrated.error().message());
  }
  auto opened = store::Open(core::Context::background(), databaseURL);
  if (!opened) core::logFatal("open store: " + opened.error().message());
  std::shared_ptr<store::Store> db = std::move(*opened);

  std::string rulesDir = env("RULES_DIR", "rules");
  auto ruleSet = rules::Load(rules::OsDirView(rulesDir));
  if (!ruleSet) core::logFatal("load rules from " + rulesDir + ": " + ruleSet.error().message());
  core::logLine(std::to_string(ruleSet->size()) + " Regeln aus " + rulesDir + " geladen");

  std::shared_ptr<const evidence::Timestamper> timestamper =
      evidence::NewHTTPTimestamper(env("TSA_URL"));
  std::chrono::milliseconds tsaTimeout = durationSetting("TSA_TIMEOUT", web::kDefaultTSATimeout);
  std::chrono::milliseconds drainTimeout =
      durationSetting("SHUTDOWN_DRAIN_TIMEOUT", std::chrono::seconds(25));
  std::chrono::milliseconds sessionCleanupInterval =
      durationSetting("SESSION_CLEANUP_INTERVAL", store::kDefaultSessionCleanupInterval);
  auto trustedProxies = web::TrustedProxies::parse(env("TRUSTED_PROXIES"));
  if (!trustedProxies) core::logFatal("TRUSTED_PROXIES: " + trustedProxies.error().message());
  std::string metricsAddress = env("METRICS_ADDR");

  std::string dossierDir = env("DOSSIER_DIR", "dossiers");
  std::string assetDir = env("ASSET_DIR", "assets");

  // OAuth tokens are stored encrypted; without a key no connection can be
  // made, so no connector is built.
  std::optional<store::TokenCipher> tokenCipher;
  if (std::string key = env("TOKEN_ENCRYPTION_KEY"); !key.empty()) {
    auto cipher = store::TokenCipher::fromHex(key);
    if (!cipher) core::logFatal(cipher.error().message());
    tokenCipher = std::move(*cipher);
  }
  db->SetTokenCipher(tokenCipher);

  web::ConnectorMap connectors = buildConnectors(tokenCipher.has_value());

  auto metrics = std::make_shared<metrics::Metrics>();
  metrics->watchPool([pool = db->Pool.get()] {
    store::Pool::Usage usage = pool->usage();
    return metrics::PoolUsage{
        .open = usage.open, .inUse = usage.inUse, .waiting = usage.waiting, .max = usage.max};
  });

  auto server = web::Server::NewServer(
      std::make_shared<extract::Engine>(), std::move(*ruleSet), db, timestamper, dossierDir,
      assetDir, std::move(connectors), tsaTimeout,
      {.metrics = metrics, .trustedProxies = std::move(*trustedProxies), .loginThrottle = {}});
  if (!server) core::logFatal("web server: " + server.error().message());

  std::string address = ":";
  address += env("PORT", "8080");
  core::logLine("Postwach server starting on " + address);

  // From here on a termination signal stops serving in order. The signals
  // are blocked before any other thread starts, so that only the waiting
  // thread takes them.
  std::stop_source stop;
  handleShutdownSignals(stop, drainTimeout + std::chrono::seconds(10));
  std::optional<store::SessionCleanup> sessionCleanup(std::in_place, *db, sessionCleanupInterval);
  std::atomic<bool> metricsFailed = false;
  std::jthread metricsListener;
  std::unique_ptr<web::Router> metricsRouter;
  if (!metricsAddress.empty()) {
    metricsRouter = web::NewMetricsRouter(metrics);
    metricsListener = std::jthread([&] {
      auto served = web::ListenAndServe(metricsAddress, *metricsRouter,
                                        metricsTransport(drainTimeout), stop.get_token());
      if (served || stop.stop_requested()) return;
      core::logLine("metrics: " + served.error().message());
      metricsFailed = true;
      stop.request_stop();
    });
  }

  web::TransportOptions options;
  options.drainTimeout = drainTimeout;
  auto served = web::ListenAndServe(address, (*server)->router(), options, stop.get_token());
  const bool stopped = stop.stop_requested();
  stop.request_stop();
  if (metricsListener.joinable()) metricsListener.join();
  sessionCleanup.reset();
  db->Close();
  if (!stopped) core::logFatal(served.error().message());
  if (!served) {
    core::logLine(served.error().message());
    return 1;
  }
  if (metricsFailed) return 1;
  core::logLine("Postwach beendet");
  return 0;
}
