// Postwach: reads its configuration from the environment, brings the
// database schema up to date, loads the rule set and serves HTTP. With
// arguments it runs an operator command instead (admin_command.h).
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "admin_command.h"
#include "app/publication_watch.h"
#include "config.h"
#include "core/context.h"
#include "core/log.h"
#include "core/version.h"
#include "evidence/evidence.h"
#include "extract/engine.h"
#include "metrics/metrics.h"
#include "ocr/recognizer.h"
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

std::optional<std::string> environmentVariable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return value;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The platform connectors. Tokens are only ever stored encrypted, so without
// the key none is built. A platform for which anything is set says in one
// line whether it is configured and, if not, what is missing.
// Where the published posts are read: the configured API addresses, or the
// fake platform of the tests.
std::shared_ptr<const socialconnect::PlatformReader> buildPlatformReader(
    const cmd::Config& config) {
  socialconnect::APIHosts hosts{.InstagramGraph = config.instagramGraphURL,
                                .TikTokOpenAPI = config.tiktokAPIURL};
  if (!config.testPlatformURL.empty()) {
    hosts = {.InstagramGraph = config.testPlatformURL, .TikTokOpenAPI = config.testPlatformURL};
  }
  return std::make_shared<const socialconnect::PlatformReader>(
      hosts,
      socialconnect::ClientCredentials{.InstagramClientSecret = config.instagram.secret,
                                       .TikTokClientKey = config.tiktok.id,
                                       .TikTokClientSecret = config.tiktok.secret},
      std::make_shared<const socialconnect::HTTPClient>());
}

web::ConnectorMap buildConnectors(const cmd::Config& config) {
  web::ConnectorMap connectors;
  const bool haveTokenKey = config.tokenCipher.has_value();
  const std::string& publicBaseURL = config.publicBaseURL;
  socialconnect::PlatformHosts hosts;
  if (const std::string& base = config.testPlatformURL; !base.empty()) {
    core::logLine("POSTWACH_TEST_PLATFORM_URL gesetzt: alle Plattform-Endpunkte zeigen auf " +
                  base + " (nur für Tests)");
    hosts = socialconnect::hostsAt(base);
  }
  auto client = std::make_shared<const socialconnect::HTTPClient>();
  struct Platform {
    core::Platform platform;
    const cmd::PlatformCredentials& credentials;
    const char* idVariable;
    const char* secretVariable;
  };
  bool anyComplete = false;
  for (const Platform& p : {Platform{core::Platform::Instagram, config.instagram,
                                     "INSTAGRAM_CLIENT_ID", "INSTAGRAM_CLIENT_SECRET"},
                            Platform{core::Platform::TikTok, config.tiktok, "TIKTOK_CLIENT_KEY",
                                     "TIKTOK_CLIENT_SECRET"}}) {
    const std::string name(core::toText(p.platform));
    const std::string& id = p.credentials.id;
    const std::string& secret = p.credentials.secret;
    std::vector<std::string> missing;
    if (publicBaseURL.empty()) missing.push_back("PUBLIC_BASE_URL");
    if (id.empty()) missing.push_back(p.idVariable);
    if (secret.empty()) missing.push_back(p.secretVariable);
    anyComplete = anyComplete || missing.empty();
    if (!haveTokenKey) missing.push_back("TOKEN_ENCRYPTION_KEY");
    if (missing.empty()) {
      std::shared_ptr<const socialconnect::Connector> connector;
      if (p.platform == core::Platform::Instagram) {
        connector = socialconnect::NewInstagramConnector(id, secret, publicBaseURL, hosts, client);
      } else {
        connector = socialconnect::NewTikTokConnector(id, secret, publicBaseURL, hosts, client);
      }
      core::logLine("Plattform " + name + " konfiguriert, Rücksprungadresse " + publicBaseURL +
                    "/oauth/" + name + "/callback");
      connectors.emplace(p.platform, std::move(connector));
    } else if (!publicBaseURL.empty() || !id.empty() || !secret.empty()) {
      core::logLine("Plattform " + name + " nicht konfiguriert: " + joined(missing) +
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

// The anchors every time-stamp token must chain to, when the operator
// names them; a file that cannot be used stops the start.
std::shared_ptr<const evidence::TrustAnchors> trustAnchors(const cmd::Config& config) {
  if (config.tsaTrustAnchorsFile.empty()) {
    core::logLine(
        "TSA_TRUST_ANCHORS_FILE nicht gesetzt — Zeitstempel werden nicht gegen einen "
        "Vertrauensanker geprüft (nur Hash und Nonce), und die Dossiers sagen das");
    return nullptr;
  }
  auto anchors = evidence::LoadTrustAnchors(config.tsaTrustAnchorsFile);
  if (!anchors) core::logFatal("TSA_TRUST_ANCHORS_FILE: " + anchors.error().message());
  std::string names;
  for (const std::string& subject : (*anchors)->subjects()) {
    names += (names.empty() ? "" : "; ") + subject;
  }
  core::logLine("Zeitstempel werden vollständig gegen " +
                std::to_string((*anchors)->subjects().size()) + " Vertrauensanker geprüft: " +
                names);
  return std::move(*anchors);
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

  const cmd::Config config =
      cmd::readConfig(environmentVariable, std::thread::hardware_concurrency());
  // Pages and dossiers show local time: the process's zone is the setting's,
  // set before any other thread starts.
  if (!config.timeZone.empty()) {
    ::setenv("TZ", config.timeZone.c_str(), 1);
    ::tzset();
  }
  if (argc > 1) {
    auto args = std::span(argv + 1, static_cast<std::size_t>(argc - 1));
    return cmd::runAdminCommand(args, config.databaseURL);
  }
  if (config.databaseURL.empty()) core::logFatal("DATABASE_URL is required");

  if (auto migrated = store::Migrate(config.databaseURL); !migrated) {
    core::logFatal("migrate: " + migrated.error().message());
  }
  auto opened = store::Open(core::Context::background(), config.databaseURL, config.poolSize);
  if (!opened) core::logFatal("open store: " + opened.error().message());
  std::shared_ptr<store::Store> db = std::move(*opened);

  auto ruleSet = rules::LoadWithFingerprint(rules::OsDirView(config.rulesDir));
  if (!ruleSet) {
    core::logFatal("load rules from " + config.rulesDir + ": " + ruleSet.error().message());
  }
  core::logLine(std::to_string(ruleSet->rules.size()) + " Regeln aus " + config.rulesDir +
                " geladen (SHA-256 " + ruleSet->sha256Hex + "), Postwach " +
                std::string(core::softwareVersion()));

  // A malformed setting stops the start only once the database and the
  // rules are ready; the operator commands above never look at it.
  if (config.malformed) core::logFatal(config.malformed->message());
  if (config.sealer) {
    core::logLine("Dossiers werden elektronisch versiegelt: " + config.sealer->subject());
  } else {
    core::logLine("SEAL_KEY_FILE/SEAL_CERT_FILE nicht gesetzt — Dossiers werden nicht versiegelt");
  }

  auto authority = evidence::NewHTTPTimestamper(config.tsaURL, {.anchors = trustAnchors(config)});
  core::logLine("Zeitstempeldienst: " + authority->shownURL());
  std::shared_ptr<const evidence::Timestamper> timestamper = std::move(authority);
  // OAuth tokens are stored encrypted; without a key no connection can be
  // made, so no connector is built.
  db->SetTokenCipher(config.tokenCipher);
  web::ConnectorMap connectors = buildConnectors(config);
  const bool anyConnector = !connectors.empty();
  std::shared_ptr<const socialconnect::PlatformReader> platforms = buildPlatformReader(config);

  auto metrics = std::make_shared<metrics::Metrics>();
  metrics->watchPool([pool = db->Pool.get()] {
    store::Pool::Usage usage = pool->usage();
    return metrics::PoolUsage{
        .open = usage.open, .inUse = usage.inUse, .waiting = usage.waiting, .max = usage.max};
  });

  // Text recognition loads its language data on its own threads while the
  // start goes on; a failure leaves checks reading the caption only.
  auto recognizer = std::make_shared<ocr::Recognizer>(config.imageTextThreads);

  auto server = web::Server::NewServer(
      std::make_shared<extract::Engine>(), std::move(ruleSet->rules), db, timestamper,
      config.dossierDir, config.assetDir, std::move(connectors), config.tsaTimeout,
      {.metrics = metrics,
       .trustedProxies = config.trustedProxies,
       .publicBaseURL = config.publicBaseURL,
       .oauthStateKey = config.tokenCipher ? config.tokenCipher->deriveKey("oauth-state") : "",
       .loginThrottle = {},
       .registrationsPerHour = config.registrationsPerHour,
       .quotas = config.quotas,
       .rulesSHA256 = ruleSet->sha256Hex,
       .sealer = config.sealer,
       .pictureReader = recognizer,
       .imageTextTimeout = config.imageTextTimeout,
       .minLabelConfidence = config.minLabelConfidence,
       .platforms = platforms,
       .watchDuration = config.watchDuration,
       .watchInterval = config.watchInterval});
  if (!server) core::logFatal("web server: " + server.error().message());

  if (auto ready = recognizer->ready(); !ready) {
    core::logLine(ready.error().message() + " — Standbilder werden nicht gelesen");
  }
  const std::string address = ":" + config.port;
  core::logLine("Postwach server starting on " + address);

  // From here on a termination signal stops serving in order. The signals
  // are blocked before any other thread starts, so that only the waiting
  // thread takes them.
  std::stop_source stop;
  handleShutdownSignals(stop, config.drainTimeout + std::chrono::seconds(10));
  std::optional<store::SessionCleanup> sessionCleanup(std::in_place, *db,
                                                      config.sessionCleanupInterval);
  // Linked posts can only exist where a platform can be connected.
  const app::ArchiveDeps archiveDeps{.store = *db,
                                     .timestamper = *timestamper,
                                     .dossierDir = config.dossierDir,
                                     .tsaTimeout = config.tsaTimeout,
                                     .metrics = *metrics,
                                     .rulesSHA256 = ruleSet->sha256Hex,
                                     .sealer = config.sealer.get()};
  std::optional<app::PublicationWatch> publicationWatch;
  if (anyConnector) {
    publicationWatch.emplace(std::make_shared<const app::PublicationDeps>(
                                 app::PublicationDeps{.store = *db,
                                                      .platforms = *platforms,
                                                      .archive = archiveDeps,
                                                      .watchDuration = config.watchDuration,
                                                      .watchInterval = config.watchInterval}),
                             app::PublicationWatch::pollFor(config.watchInterval));
  }
  std::atomic<bool> metricsFailed = false;
  std::jthread metricsListener;
  std::unique_ptr<web::Router> metricsRouter;
  if (!config.metricsAddress.empty()) {
    metricsRouter = web::NewMetricsRouter(metrics);
    metricsListener = std::jthread([&] {
      auto served = web::ListenAndServe(config.metricsAddress, *metricsRouter,
                                        metricsTransport(config.drainTimeout), stop.get_token());
      if (served || stop.stop_requested()) return;
      core::logLine("metrics: " + served.error().message());
      metricsFailed = true;
      stop.request_stop();
    });
  }

  web::TransportOptions options;
  options.workerThreads = config.workerThreads;
  options.outsideWorkerThreads = config.outsideWorkerThreads;
  options.drainTimeout = config.drainTimeout;
  auto served = web::ListenAndServe(address, (*server)->router(), options, stop.get_token());
  const bool stopped = stop.stop_requested();
  stop.request_stop();
  if (metricsListener.joinable()) metricsListener.join();
  publicationWatch.reset();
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
