#pragma once
// The web front end: the route table, the page templates and the static
// files, and the dependencies every handler uses.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "evidence/evidence.h"
#include "extract/engine.h"
#include "metrics/metrics.h"
#include "rules/rule.h"
#include "socialconnect/connector.h"
#include "store/operations.h"
#include "web/client_address.h"
#include "web/forms.h"
#include "web/http.h"
#include "web/login_throttle.h"
#include "web/router.h"
#include "web/static_files.h"
#include "web/templates.h"

namespace postwach::web {

using Extractor = extract::Extractor;
// The store operations the front end uses; store::Store implements them.
using Store = store::Operations;
using Timestamper = evidence::Timestamper;
using Connector = socialconnect::Connector;
using ConnectorMap = std::map<std::string, std::shared_ptr<const Connector>, std::less<>>;

// How long an archive waits for the time-stamping authority (TSA_TIMEOUT).
inline constexpr std::chrono::milliseconds kDefaultTSATimeout = std::chrono::seconds(30);

// What running the service in production adds around the handlers.
struct RuntimeOptions {
  // Where requests, checks, archives and time-stamps are counted; null
  // gives the server a registry of its own that nobody reads.
  std::shared_ptr<metrics::Metrics> metrics;
  // Reverse proxies whose X-Forwarded-For names the client (login throttling).
  TrustedProxies trustedProxies;
  LoginThrottlePolicy loginThrottle;
};

// What the "nav" template reads.
struct navData {
  bool IsAdmin = false;
};

// A still image received with a form, held until it is stored.
struct uploadedAsset {
  std::string_view data;  // into the request body
  std::string extension;  // ".JPG", ".png", or ".bin"
  std::string sha256Hex;
};

// The logged-in user of a guarded request. Calling it on a request no guard
// admitted is a wiring fault: it throws, which ends only that request.
const store::User& currentUser(const Request& req);

class Server {
 public:
  // Parses the embedded templates and registers every route.
  static core::Result<std::unique_ptr<Server>> NewServer(
      std::shared_ptr<const Extractor> extractor, std::vector<rules::Rule> ruleSet,
      std::shared_ptr<Store> store, std::shared_ptr<const Timestamper> timestamper,
      std::string dossierDir, std::string assetDir, ConnectorMap connectors,
      std::chrono::milliseconds tsaTimeout = kDefaultTSATimeout, RuntimeOptions runtime = {});

  // Hands the request to the router, unchanged.
  void ServeHTTP(Request& req, Response& res) const;
  const Router& router() const { return mux_; }

 private:
  using Method = void (Server::*)(Request&, Response&) const;

  Server() = default;
  void registerRoutes();
  HandlerFunc bind(Method method) const;

  // Renders a named template into the response; a failure answers 500 with
  // failureMessage and leaves no partial page.
  void render(Response& res, std::string_view name, const TemplateData& data,
              std::string_view failureMessage) const;

  // Sessions and guards (middleware.cpp).
  std::optional<store::User> authenticate(const Request& req) const;
  HandlerFunc requirePage(HandlerFunc next) const;
  HandlerFunc requireAPI(HandlerFunc next) const;
  HandlerFunc requireAdmin(HandlerFunc next) const;
  // Refuses posts that another site's page sent (login, registration and
  // logout carry no session yet that SameSite could protect).
  static HandlerFunc sameOriginOnly(HandlerFunc next);
  core::Status startSession(Response& res, const Request& req, std::string_view userID) const;

  // Registration, login and logout (auth_handlers.cpp).
  void renderAuthPage(Response& res, std::string_view name, std::string_view title,
                      std::string_view error) const;
  void handleRegisterForm(Request& req, Response& res) const;
  void handleLoginForm(Request& req, Response& res) const;
  void handleRegister(Request& req, Response& res) const;
  void handleLogin(Request& req, Response& res) const;
  // The login page again, 429, when too many logins failed lately.
  void refuseThrottledLogin(Response& res, std::chrono::seconds wait) const;
  void handleLogout(Request& req, Response& res) const;

  // Health, start page and check (handlers.cpp).
  void handleHealth(Request& req, Response& res) const;
  void handleIndex(Request& req, Response& res) const;
  void handleCheck(Request& req, Response& res) const;
  core::Result<std::optional<uploadedAsset>> readUploadedAsset(const Form& form,
                                                               std::string_view field) const;
  // Writes the image into the asset directory and returns its path.
  core::Result<std::string> writeAssetFile(std::string_view submissionID, std::string_view purpose,
                                           const uploadedAsset& asset) const;
  // Writes the image and records its asset row; the file goes if the row fails.
  core::Status storeAsset(const core::Context& ctx, std::string_view submissionID,
                          std::string_view purpose, const uploadedAsset& asset) const;

  // Archiving and dossier download (handlers.cpp).
  void handleArchive(Request& req, Response& res) const;
  void handleDossierDownload(Request& req, Response& res) const;

  // Submission list, detail page and insights upload; the responsibility
  // matrix (archive_handlers.cpp).
  void handleSubmissionList(Request& req, Response& res) const;
  void handleSubmissionDetail(Request& req, Response& res) const;
  void handleAddInsightsAsset(Request& req, Response& res) const;
  void handleAddParticipant(Request& req, Response& res) const;
  void handleUpdateParticipant(Request& req, Response& res) const;
  void handleDeleteParticipant(Request& req, Response& res) const;
  // The tenant check of every per-submission route: a submission of another
  // account fails with store::ErrNotFound, exactly like a missing one.
  core::Result<store::Submission> loadOwnSubmission(const Request& req, std::string_view id) const;
  // The participant, if it belongs to the submission submissionID names
  // (letter for letter) and that submission to the user's account.
  core::Result<store::Participant> participantBelongsToOwnSubmission(
      const Request& req, std::string_view submissionID, std::string_view participantID) const;
  void renderParticipantList(Response& res, const Request& req,
                             std::string_view submissionID) const;

  // Platform connections and the OAuth flow (connection_handlers.cpp).
  const Connector* connectorFor(std::string_view platform) const;
  HandlerFunc requireSessionOnReturn(HandlerFunc next) const;
  void handleConnectionsList(Request& req, Response& res) const;
  void handleOAuthStart(Request& req, Response& res) const;
  void handleOAuthCallback(Request& req, Response& res) const;
  void handleDisconnect(Request& req, Response& res) const;

  // Administration and the public law-firm directory (admin_handlers.cpp).
  void handlePublicKanzleiList(Request& req, Response& res) const;
  void handleAdminDashboard(Request& req, Response& res) const;
  void handleAdminAccountList(Request& req, Response& res) const;
  void handleAdminAccountDetail(Request& req, Response& res) const;
  void handleAdminSetVerified(Request& req, Response& res) const;
  void handleAdminAuditLog(Request& req, Response& res) const;

  Router mux_;
  std::shared_ptr<const Extractor> extractor_;
  std::vector<rules::Rule> ruleSet_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<const Timestamper> timestamper_;
  std::string dossierDir_;
  std::string assetDir_;
  std::chrono::milliseconds tsaTimeout_ = kDefaultTSATimeout;
  ConnectorMap connectors_;
  std::shared_ptr<metrics::Metrics> metrics_;
  TrustedProxies trustedProxies_;
  std::unique_ptr<LoginThrottle> loginThrottle_;
  std::shared_ptr<const TemplateSet> templates_;
  std::unique_ptr<StaticFiles> static_;
};

}  // namespace postwach::web
