#pragma once
// The service's settings, read once at start from environment variables
// (README, "Configuration"). Reading takes the lookup as a function, so the
// rules for each variable can be tested with a table instead of a process.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "seal/seal.h"
#include "store/tokencrypt.h"
#include "web/client_address.h"
#include "web/server.h"

namespace postwach::cmd {

// The value of an environment variable, nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct PlatformCredentials {
  std::string id;  // INSTAGRAM_CLIENT_ID, TIKTOK_CLIENT_KEY
  std::string secret;
};

struct Config {
  std::string databaseURL;  // empty: not set
  std::string rulesDir;
  std::string tsaURL;  // empty: the public authority
  // PEM certificates every token must chain to; empty: tokens are checked
  // for imprint and nonce only.
  std::string tsaTrustAnchorsFile;
  std::chrono::milliseconds tsaTimeout{};
  // How long a check waits for the text of its image, and the confidence a
  // label recognised there needs.
  std::chrono::milliseconds imageTextTimeout{};
  int minLabelConfidence = 0;
  int imageTextThreads = 0;  // recognisers, one per core
  std::string dossierDir;
  std::string assetDir;
  std::string publicBaseURL;
  PlatformCredentials instagram;
  PlatformCredentials tiktok;
  std::string testPlatformURL;  // empty: the real platform endpoints
  // Where the platforms' APIs are read (INSTAGRAM_GRAPH_URL, TIKTOK_API_URL);
  // POSTWACH_TEST_PLATFORM_URL replaces both.
  std::string instagramGraphURL;
  std::string tiktokAPIURL;
  // How long after publication a linked post is watched, and how often it
  // is fetched again (WATCH_DURATION, WATCH_INTERVAL).
  std::chrono::milliseconds watchDuration{};
  std::chrono::milliseconds watchInterval{};
  std::string port;             // checked when the listener binds
  std::chrono::milliseconds drainTimeout{};
  std::chrono::milliseconds sessionCleanupInterval{};
  web::TrustedProxies trustedProxies;
  std::string metricsAddress;  // empty: no metrics listener
  // The zone every page and dossier shows its times in (an IANA name);
  // empty when TIME_ZONE names no zone the system knows.
  std::string timeZone;
  std::optional<store::TokenCipher> tokenCipher;
  // SEAL_KEY_FILE, SEAL_CERT_FILE and SEAL_CHAIN_FILE, read and checked;
  // null: dossiers are not sealed.
  std::shared_ptr<const seal::Sealer> sealer;
  int registrationsPerHour = web::kDefaultRegistrationsPerHour;
  web::QuotaPolicy quotas;

  int workerThreads = 0;         // handlers that may block
  int outsideWorkerThreads = 0;  // handlers that wait on outside services
  int poolSize = 0;              // database connections

  // The first malformed value, in the order the start checks them. The
  // start reports it only after migrating and loading the rules, and the
  // operator commands, which need nothing but databaseURL, ignore it.
  std::optional<core::Error> malformed;
};

// Reads every setting. A variable that is set but empty counts as unset.
// cores sizes the worker pools and the connection pool.
Config readConfig(const EnvironmentLookup& lookup, unsigned cores);

}  // namespace postwach::cmd
