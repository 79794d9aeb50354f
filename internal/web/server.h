#pragma once
// The web front end: the route table with its route groups, the page
// templates and the static files.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "evidence/evidence.h"
#include "extract/engine.h"
#include "extract/picture.h"
#include "metrics/metrics.h"
#include "rules/rule.h"
#include "seal/seal.h"
#include "socialconnect/connector.h"
#include "socialconnect/media.h"
#include "store/operations.h"
#include "web/client_address.h"
#include "web/http.h"
#include "web/login_throttle.h"
#include "web/router.h"

namespace postwach::web {

using Extractor = extract::Extractor;
// The store operations the front end uses; store::Store implements them.
using Store = store::Operations;
using Timestamper = evidence::Timestamper;
using Connector = socialconnect::Connector;
using ConnectorMap = std::map<core::Platform, std::shared_ptr<const Connector>>;

// How long an archive waits for the time-stamping authority (TSA_TIMEOUT).
inline constexpr std::chrono::milliseconds kDefaultTSATimeout = std::chrono::seconds(30);
// How long a check waits for the text of its image (IMAGE_TEXT_TIMEOUT).
inline constexpr std::chrono::milliseconds kDefaultImageTextTimeout = std::chrono::seconds(10);

// How many accounts one client may register an hour (REGISTRATIONS_PER_HOUR),
// counted per IPv4 address or IPv6 /64 network; an IPv6 /48 network may
// register three times as many. A hundred, one back every 36 s: a flood
// from one address ends after a hundred bcrypt hashes, while a training
// session or a script setting up a team behind one address never waits.
inline constexpr int kDefaultRegistrationsPerHour = 100;

// Daily budgets per account (QUOTA_*_PER_DAY), coming back evenly over the
// day. In memory, per process.
struct QuotaPolicy {
  int checksPerDay = 5000;
  int archivesPerDay = 500;
  int insightsPerDay = 500;
  // Proposals for the published post read up to two lists of the account
  // on the platform (a few calls each), under the platform's own limit per
  // account (Instagram: some 200 calls an hour). Two looks per archive
  // stay well within it.
  int proposalsPerDay = 1000;
};

// What running the service in production adds around the handlers.
struct RuntimeOptions {
  // Where requests, checks, archives and time-stamps are counted; null
  // gives the server a registry of its own that nobody reads.
  std::shared_ptr<metrics::Metrics> metrics;
  // Reverse proxies whose X-Forwarded-For names the client (login
  // throttling, registration limit) and whose X-Forwarded-Proto says
  // whether it used HTTPS.
  TrustedProxies trustedProxies;
  // PUBLIC_BASE_URL: an https address makes every cookie Secure and sends
  // plain-HTTP requests there.
  std::string publicBaseURL;
  // The key that binds an OAuth state to its platform and session; empty
  // gives the server a random one (states then end with the process).
  std::string oauthStateKey;
  LoginThrottlePolicy loginThrottle;
  int registrationsPerHour = kDefaultRegistrationsPerHour;
  QuotaPolicy quotas;
  // The fingerprint of the loaded rule files, recorded in every archive.
  std::string rulesSHA256;
  // Seals every dossier (SEAL_*); null: dossiers are not sealed.
  std::shared_ptr<const seal::Sealer> sealer;
  // Reads the text of a check's still image; null: images are not read.
  std::shared_ptr<const extract::PictureReader> pictureReader;
  std::chrono::milliseconds imageTextTimeout = kDefaultImageTextTimeout;
  int minLabelConfidence = extract::kDefaultMinLabelConfidence;
  // Reads published posts; null: one for the platforms' real addresses.
  std::shared_ptr<const socialconnect::PlatformReader> platforms;
  // WATCH_DURATION and WATCH_INTERVAL, for links confirmed on the post page.
  std::chrono::milliseconds watchDuration = std::chrono::hours(30 * 24);
  std::chrono::milliseconds watchInterval = std::chrono::hours(6);
};

// The logged-in user of a guarded request. Calling it on a request no guard
// admitted is a wiring fault: it throws, which ends only that request.
const store::User& currentUser(const Request& req);

class Pages;
class Guards;
class SiteSecurity;
struct Quotas;
class StaticFiles;
class AccountRoutes;
class CheckRoutes;
class ArchiveRoutes;
class SubmissionRoutes;
class ConnectionRoutes;
class PublicationRoutes;
class AdminRoutes;

class Server {
 public:
  // Parses the embedded templates and registers every route group's routes.
  static core::Result<std::unique_ptr<Server>> NewServer(
      std::shared_ptr<const Extractor> extractor, std::vector<rules::Rule> ruleSet,
      std::shared_ptr<Store> store, std::shared_ptr<const Timestamper> timestamper,
      std::string dossierDir, std::string assetDir, ConnectorMap connectors,
      std::chrono::milliseconds tsaTimeout = kDefaultTSATimeout, RuntimeOptions runtime = {});
  ~Server();

  // Hands the request to the router, unchanged.
  void ServeHTTP(Request& req, Response& res) const;
  const Router& router() const { return mux_; }

 private:
  Server();

  Router mux_;
  std::shared_ptr<metrics::Metrics> metrics_;
  std::unique_ptr<Pages> pages_;
  std::unique_ptr<SiteSecurity> site_;
  std::unique_ptr<Guards> guards_;
  std::unique_ptr<Quotas> quotas_;
  std::unique_ptr<StaticFiles> static_;
  std::unique_ptr<AccountRoutes> accounts_;
  std::unique_ptr<CheckRoutes> check_;
  std::unique_ptr<ArchiveRoutes> archive_;
  std::unique_ptr<SubmissionRoutes> submissions_;
  std::unique_ptr<ConnectionRoutes> connections_;
  std::unique_ptr<PublicationRoutes> publications_;
  std::unique_ptr<AdminRoutes> admin_;
};

}  // namespace postwach::web
