#include "web/server.h"

#include <kainjow/mustache.hpp>

#include <span>

namespace postwach::web {

// Generated from templates/ and static/ by the build.
std::span<const core::EmbeddedFile> embeddedFiles();

core::Result<std::unique_ptr<Server>> Server::NewServer(
    std::shared_ptr<const Extractor> extractor, std::vector<rules::Rule> ruleSet,
    std::shared_ptr<Store> store, std::shared_ptr<const Timestamper> timestamper,
    std::string dossierDir, std::string assetDir, ConnectorMap connectors,
    std::chrono::milliseconds tsaTimeout, RuntimeOptions runtime) {
  auto templates = TemplateSet::parse(embeddedFiles());
  if (!templates) return std::unexpected(std::move(templates.error()));
  std::unique_ptr<Server> server(new Server());
  server->extractor_ = std::move(extractor);
  server->ruleSet_ = std::move(ruleSet);
  server->store_ = std::move(store);
  server->timestamper_ = std::move(timestamper);
  server->dossierDir_ = std::move(dossierDir);
  server->assetDir_ = std::move(assetDir);
  server->connectors_ = std::move(connectors);
  server->tsaTimeout_ = tsaTimeout;
  server->metrics_ =
      runtime.metrics ? std::move(runtime.metrics) : std::make_shared<metrics::Metrics>();
  server->trustedProxies_ = std::move(runtime.trustedProxies);
  server->loginThrottle_ = std::make_unique<LoginThrottle>(runtime.loginThrottle);
  server->templates_ = std::move(*templates);
  server->static_ = std::make_unique<StaticFiles>(embeddedFiles());
  server->registerRoutes();
  server->mux_.observe([metrics =
                            server->metrics_.get()](std::string_view pattern) -> RouteObserver {
    const metrics::RouteMetrics* route = &metrics->route(pattern.empty() ? "unmatched" : pattern);
    return [route](int status, std::chrono::steady_clock::duration elapsed) {
      route->observe(status, elapsed);
    };
  });
  return server;
}

HandlerFunc Server::bind(Method method) const {
  return [this, method](Request& req, Response& res) { (this->*method)(req, res); };
}

void Server::registerRoutes() {
  // GET routes read no body, POST routes a URL-encoded form; the two routes
  // that take a still image say so.
  auto route = [this](std::string_view pattern, HandlerFunc handler,
                      std::size_t bodyLimit = kNoBody, bool waitsOnOutside = false) {
    if (bodyLimit == kNoBody && pattern.starts_with("POST ")) bodyLimit = kFormBodyLimit;
    mux_.handle(pattern, {.handler = std::move(handler),
                          .blocking = true,
                          .bodyLimit = bodyLimit,
                          .waitsOnOutside = waitsOnOutside});
  };
  mux_.handle("GET /health", {.handler = bind(&Server::handleHealth), .blocking = false});
  route("GET /register", bind(&Server::handleRegisterForm));
  route("POST /register", sameOriginOnly(bind(&Server::handleRegister)));
  route("GET /login", bind(&Server::handleLoginForm));
  route("POST /login", sameOriginOnly(bind(&Server::handleLogin)));
  route("POST /logout", sameOriginOnly(bind(&Server::handleLogout)));
  route("GET /{$}", requirePage(bind(&Server::handleIndex)));
  route("POST /pruefen", requireAPI(bind(&Server::handleCheck)), kUploadBodyLimit);

  // Archiving waits on the time-stamping authority.
  route("POST /veroeffentlichen", requireAPI(bind(&Server::handleArchive)), kNoBody, true);
  route("GET /dossier/{id}", requireAPI(bind(&Server::handleDossierDownload)));
  route("GET /beitraege", requirePage(bind(&Server::handleSubmissionList)));
  route("GET /beitraege/{id}", requirePage(bind(&Server::handleSubmissionDetail)));
  route("POST /beitraege/{id}/insights", requireAPI(bind(&Server::handleAddInsightsAsset)),
        kUploadBodyLimit);
  route("POST /beitraege/{id}/beteiligte", requireAPI(bind(&Server::handleAddParticipant)));
  route("POST /beitraege/{id}/beteiligte/{pid}/aktualisieren",
        requireAPI(bind(&Server::handleUpdateParticipant)));
  route("POST /beitraege/{id}/beteiligte/{pid}/loeschen",
        requireAPI(bind(&Server::handleDeleteParticipant)));

  route("GET /verbindungen", requirePage(bind(&Server::handleConnectionsList)));
  route("GET /oauth/{platform}/start", requirePage(bind(&Server::handleOAuthStart)));
  // The callback waits on the platform's token endpoint.
  route("GET /oauth/{platform}/callback",
        requireSessionOnReturn(bind(&Server::handleOAuthCallback)), kNoBody, true);
  route("POST /verbindungen/{platform}/trennen", requireAPI(bind(&Server::handleDisconnect)));

  route("GET /kanzleien", bind(&Server::handlePublicKanzleiList));
  route("GET /admin", requireAdmin(bind(&Server::handleAdminDashboard)));
  route("GET /admin/accounts", requireAdmin(bind(&Server::handleAdminAccountList)));
  route("GET /admin/accounts/{id}", requireAdmin(bind(&Server::handleAdminAccountDetail)));
  route("POST /admin/accounts/{id}/verifizieren",
        requireAdmin(bind(&Server::handleAdminSetVerified)));
  route("GET /admin/audit-log", requireAdmin(bind(&Server::handleAdminAuditLog)));

  mux_.handle("GET /static/", {.handler = [this](Request& req, Response& res) {
                                 static_->serve(req, res);
                               },
                               .blocking = false});
}

void Server::ServeHTTP(Request& req, Response& res) const {
  Router::serve(mux_.match(req), req, res);
}

void Server::render(Response& res, std::string_view name, const TemplateData& data,
                    std::string_view failureMessage) const {
  std::string body;
  if (auto ok = templates_->render(name, data, body); !ok) {
    writeError(res, 500, failureMessage);
    return;
  }
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(body);
}

}  // namespace postwach::web
