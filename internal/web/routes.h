#pragma once
// The route groups, one per concern. Each registers its own routes and
// holds only what its actions need; every handler parses the request,
// calls one user action (internal/app) and renders the answer. Private to
// the web module.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/check.h"
#include "app/images.h"
#include "app/publication.h"
#include "app/submissions.h"
#include "metrics/metrics.h"
#include "web/forms.h"
#include "web/oauth_state.h"
#include "web/rate_limit.h"
#include "web/server.h"
#include "web/site_security.h"
#include "web/templates.h"

namespace postwach::web {

// Renders the named templates into responses.
class Pages {
 public:
  explicit Pages(std::shared_ptr<const TemplateSet> templates) : templates_(std::move(templates)) {}
  // A failure answers 500 with failureMessage and leaves no partial page.
  void render(Response& res, std::string_view name, const TemplateData& data,
              std::string_view failureMessage = "Seite konnte nicht gerendert werden") const;

 private:
  std::shared_ptr<const TemplateSet> templates_;
};

// Sessions and the route guards.
class Guards {
 public:
  Guards(std::shared_ptr<Store> store, const SiteSecurity& site)
      : store_(std::move(store)), site_(site) {}
  std::optional<store::User> authenticate(const Request& req) const;
  // The session cookie's token as sent; empty when there is none.
  static std::string sessionToken(const Request& req);
  // Pages: without a session, to the login page.
  HandlerFunc requirePage(HandlerFunc next) const;
  // Form and htmx posts: without a session, 401.
  HandlerFunc requireAPI(HandlerFunc next) const;
  // The administration: operators only; others read "nicht gefunden".
  HandlerFunc requireAdmin(HandlerFunc next) const;
  // Refuses requests that another site's page sent. Routes::add puts it in
  // front of every route that changes state: SameSite=Strict alone does not
  // stop a sibling subdomain, and login and registration carry no session.
  HandlerFunc sameOriginOnly(HandlerFunc next) const;
  // A new session for the user, with its cookie on the response.
  core::Status startSession(Response& res, const Request& req, std::string_view userID) const;
  void endSession(Response& res, const Request& req) const;

 private:
  std::shared_ptr<Store> store_;
  const SiteSecurity& site_;
};

// The answer to a state-changing request from another site's page.
inline constexpr std::string_view kForeignRequest = "Anfrage einer fremden Seite abgelehnt";

// A daily budget per account for one kind of work that costs (a check, an
// archive with its time-stamp and dossier, an insights upload).
class Quota {
 public:
  // what names the work in the refusal: "Prüfungen".
  Quota(metrics::Limit limit, std::string what, int perDay,
        std::shared_ptr<metrics::Metrics> metrics);
  // Inside requireAPI: counts the request against the user's account before
  // next does the work; a spent budget answers 429 with Retry-After and says
  // when to try again.
  HandlerFunc guard(HandlerFunc next) const;

 private:
  metrics::Limit limit_;
  std::string what_;
  std::shared_ptr<metrics::Metrics> metrics_;
  std::unique_ptr<RateLimiter> limiter_;
};

// The quotas the route groups guard their work with.
struct Quotas {
  Quotas(const QuotaPolicy& policy, const std::shared_ptr<metrics::Metrics>& metrics);
  Quota checks;
  Quota archives;
  Quota insights;
  Quota proposals;
};

// Registers routes with the defaults of their kind: GET routes read no
// body, POST routes a URL-encoded form unless bodyLimit says otherwise;
// every route but GET's refuses requests from other sites' pages.
// What a route's handler waits on, which decides where it runs.
enum class RouteWork {
  Database,  // statements only: a fiber on the I/O thread
  Slow,      // long CPU or disk work of its own: the worker pool
  Outside,   // an outside service: the pool for outside calls
};

class Routes {
 public:
  Routes(Router& router, const Guards& guards) : router_(router), guards_(guards) {}
  void add(std::string_view pattern, HandlerFunc handler, std::size_t bodyLimit = kNoBody,
           RouteWork work = RouteWork::Database);

 private:
  Router& router_;
  const Guards& guards_;
};

// A handler bound to a route group's member function.
template <class Group>
HandlerFunc bind(const Group* group, void (Group::*method)(Request&, Response&) const) {
  return [group, method](Request& req, Response& res) { (group->*method)(req, res); };
}

// The image uploaded in the form's field, if any, checked for kind and size.
core::Result<std::optional<app::Image>> uploadedImage(const Form& form, std::string_view field);

// Registration, login and logout.
class AccountRoutes {
 public:
  AccountRoutes(std::shared_ptr<Store> store, const Pages& pages, const Guards& guards,
                TrustedProxies trustedProxies, LoginThrottlePolicy throttle,
                int registrationsPerHour, std::shared_ptr<metrics::Metrics> metrics);
  void registerRoutes(Routes& routes) const;

 private:
  void renderAuthPage(Response& res, std::string_view name, std::string_view title,
                      std::string_view error) const;
  void registerForm(Request& req, Response& res) const;
  void loginForm(Request& req, Response& res) const;
  void registerAccount(Request& req, Response& res) const;
  void logIn(Request& req, Response& res) const;
  // The form's page again with the message, 429 and Retry-After.
  void refuseForNow(Response& res, std::string_view name, std::string_view title,
                    const std::string& message, std::chrono::seconds wait) const;
  void logOut(Request& req, Response& res) const;

  std::shared_ptr<Store> store_;
  const Pages& pages_;
  const Guards& guards_;
  TrustedProxies trustedProxies_;
  std::unique_ptr<LoginThrottle> throttle_;
  std::unique_ptr<RateLimiter> registrations_;
  std::shared_ptr<metrics::Metrics> metrics_;
};

// The start page and the pre-publish check.
class CheckRoutes {
 public:
  CheckRoutes(std::shared_ptr<const Extractor> extractor, std::vector<rules::Rule> ruleSet,
              std::shared_ptr<Store> store, std::string assetDir,
              std::shared_ptr<metrics::Metrics> metrics, const Pages& pages,
              std::shared_ptr<const extract::PictureReader> pictureReader = nullptr,
              app::PictureReading picture = {});
  void registerRoutes(Routes& routes, const Guards& guards, const Quota& quota) const;

 private:
  void index(Request& req, Response& res) const;
  void check(Request& req, Response& res) const;
  void recheck(Request& req, Response& res) const;
  app::CheckDeps deps() const;

  std::shared_ptr<const Extractor> extractor_;
  std::vector<rules::Rule> ruleSet_;
  std::shared_ptr<Store> store_;
  std::string assetDir_;
  std::shared_ptr<metrics::Metrics> metrics_;
  const Pages& pages_;
  std::shared_ptr<const extract::PictureReader> pictureReader_;
  app::PictureReading picture_;
};

// Archiving and the dossier download.
class ArchiveRoutes {
 public:
  ArchiveRoutes(std::shared_ptr<Store> store, std::shared_ptr<const Timestamper> timestamper,
                std::string dossierDir, std::chrono::milliseconds tsaTimeout,
                std::shared_ptr<metrics::Metrics> metrics, const Pages& pages,
                std::string rulesSHA256,
                std::shared_ptr<const seal::Sealer> sealer = nullptr);
  void registerRoutes(Routes& routes, const Guards& guards, const Quota& quota) const;
  // What an archive needs, for actions that archive anew.
  app::ArchiveDeps deps() const;

 private:
  void archive(Request& req, Response& res) const;
  void downloadDossier(Request& req, Response& res) const;

  std::shared_ptr<Store> store_;
  std::shared_ptr<const Timestamper> timestamper_;
  std::string dossierDir_;
  std::chrono::milliseconds tsaTimeout_;
  std::shared_ptr<metrics::Metrics> metrics_;
  const Pages& pages_;
  std::string rulesSHA256_;
  std::shared_ptr<const seal::Sealer> sealer_;
};

// The submission list and page, the insights proof and the matrix.
class SubmissionRoutes {
 public:
  SubmissionRoutes(std::shared_ptr<Store> store, std::string assetDir,
                   std::shared_ptr<const Timestamper> timestamper, std::chrono::milliseconds tsaTimeout,
                   std::shared_ptr<metrics::Metrics> metrics, const Pages& pages);
  void registerRoutes(Routes& routes, const Guards& guards, const Quota& insightsQuota) const;

 private:
  void list(Request& req, Response& res) const;
  void detail(Request& req, Response& res) const;
  void pictureLabel(Request& req, Response& res) const;
  void addInsights(Request& req, Response& res) const;
  void addParticipant(Request& req, Response& res) const;
  void updateParticipant(Request& req, Response& res) const;
  void deleteParticipant(Request& req, Response& res) const;
  void renderParticipants(Response& res, const app::Matrix& matrix) const;

  std::shared_ptr<Store> store_;
  std::string assetDir_;
  std::shared_ptr<const Timestamper> timestamper_;
  std::chrono::milliseconds tsaTimeout_;
  std::shared_ptr<metrics::Metrics> metrics_;
  const Pages& pages_;
};

// The connections page and the OAuth flow with the platforms.
class ConnectionRoutes {
 public:
  ConnectionRoutes(std::shared_ptr<Store> store, ConnectorMap connectors, const Pages& pages,
                   const Guards& guards, std::string stateKey);
  void registerRoutes(Routes& routes) const;

 private:
  const Connector* connectorFor(std::string_view platform) const;
  HandlerFunc requireSessionOnReturn(HandlerFunc next) const;
  void list(Request& req, Response& res) const;
  void start(Request& req, Response& res) const;
  void callback(Request& req, Response& res) const;
  void disconnect(Request& req, Response& res) const;

  std::shared_ptr<Store> store_;
  ConnectorMap connectors_;
  const Pages& pages_;
  const Guards& guards_;
  std::string stateKey_;
  std::unique_ptr<UsedOAuthStates> usedStates_;
};

// Tying an archived post to its published counterpart.
class PublicationRoutes {
 public:
  PublicationRoutes(std::shared_ptr<Store> store,
                    std::shared_ptr<const socialconnect::PlatformReader> platforms,
                    const ArchiveRoutes& archive, std::chrono::milliseconds watchDuration,
                    std::chrono::milliseconds watchInterval, const Pages& pages);
  // Confirming counts against archives, proposing against proposals.
  void registerRoutes(Routes& routes, const Guards& guards, const Quota& archives,
                      const Quota& proposals) const;

 private:
  void proposals(Request& req, Response& res) const;
  void confirm(Request& req, Response& res) const;
  app::PublicationDeps publicationDeps(const app::ArchiveDeps& archive) const;

  std::shared_ptr<Store> store_;
  std::shared_ptr<const socialconnect::PlatformReader> platforms_;
  const ArchiveRoutes& archive_;
  std::chrono::milliseconds watchDuration_;
  std::chrono::milliseconds watchInterval_;
  const Pages& pages_;
};

// The public law-firm directory and the operators' administration.
class AdminRoutes {
 public:
  AdminRoutes(std::shared_ptr<Store> store, const Pages& pages);
  void registerRoutes(Routes& routes, const Guards& guards) const;

 private:
  // Public: with the navigation of a logged-in visitor, else the public one.
  void directory(Request& req, Response& res, const Guards& guards) const;
  void dashboard(Request& req, Response& res) const;
  void accounts(Request& req, Response& res) const;
  void accountDetail(Request& req, Response& res) const;
  void setVerified(Request& req, Response& res) const;
  void auditLog(Request& req, Response& res) const;

  std::shared_ptr<Store> store_;
  const Pages& pages_;
};

}  // namespace postwach::web
