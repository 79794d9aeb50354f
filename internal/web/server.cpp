/*
 * Builds the web server out of its parts and holds small helpers that its route groups share.
 * NewServer parses the templates, creates the shared services, then the route groups that borrow
 * them, and finally fills the router and installs its hooks. A request enters through ServeHTTP
 * and goes to the router together with its match. The hooks and the static handler hold raw
 * pointers to members of the Server, so the Server must outlive every request it is serving.
 */
#include "web/server.h"

#include <kainjow/mustache.hpp>

#include <span>

#include "web/routes.h"
#include "core/sha256.h"
#include "web/site_security.h"
#include "web/static_files.h"

namespace postwach::web {

// Generated from templates/ and static/ by the build.
std::span<const core::EmbeddedFile> embeddedFiles();

// Defined here because the header only forward-declares the route groups, and unique_ptr needs the
// complete types to destroy them.
Server::Server() = default;
Server::~Server() = default;

// The order of construction matters: a group can only borrow what already exists, and an argument
// shared by several groups is moved at its last use. For example, assetDir and timestamper are
// given away to SubmissionRoutes, so a new group that needs them must be built before it.
core::Result<std::unique_ptr<Server>> Server::NewServer(
    std::shared_ptr<const Extractor> extractor, std::vector<rules::Rule> ruleSet,
    std::shared_ptr<Store> store, std::shared_ptr<const Timestamper> timestamper,
    std::string dossierDir, std::string assetDir, ConnectorMap connectors,
    std::chrono::milliseconds tsaTimeout, RuntimeOptions runtime) {
  auto templates = TemplateSet::parse(embeddedFiles());
  if (!templates) return std::unexpected(std::move(templates.error()));
  std::unique_ptr<Server> s(new Server());
  s->metrics_ = runtime.metrics ? std::move(runtime.metrics) : std::make_shared<metrics::Metrics>();
  s->pages_ = std::make_unique<Pages>(std::move(*templates));
  // Has to run before AccountRoutes is built, which moves trustedProxies away.
  s->site_ = std::make_unique<SiteSecurity>(runtime.publicBaseURL, runtime.trustedProxies);
  s->guards_ = std::make_unique<Guards>(store, *s->site_);
  s->static_ = std::make_unique<StaticFiles>(embeddedFiles());
  s->quotas_ = std::make_unique<Quotas>(runtime.quotas, s->metrics_);
  s->accounts_ = std::make_unique<AccountRoutes>(
      store, *s->pages_, *s->guards_, std::move(runtime.trustedProxies), runtime.loginThrottle,
      runtime.registrationsPerHour, s->metrics_);
  s->check_ = std::make_unique<CheckRoutes>(
      std::move(extractor), std::move(ruleSet), store, assetDir, s->metrics_, *s->pages_,
      runtime.pictureReader,
      app::PictureReading{.reader = runtime.pictureReader.get(),
                          .limit = runtime.imageTextTimeout,
                          .minConfidence = runtime.minLabelConfidence});
  s->archive_ = std::make_unique<ArchiveRoutes>(store, timestamper, std::move(dossierDir),
                                                tsaTimeout, s->metrics_, *s->pages_,
                                                std::move(runtime.rulesSHA256),
                                                std::move(runtime.sealer));
  s->submissions_ = std::make_unique<SubmissionRoutes>(
      store, std::move(assetDir), std::move(timestamper), tsaTimeout, s->metrics_, *s->pages_);
  // Filled in before PublicationRoutes takes it, so that group gets a reader even when the caller
  // configured none.
  if (!runtime.platforms) {
    runtime.platforms = std::make_shared<const socialconnect::PlatformReader>(
        socialconnect::APIHosts{}, socialconnect::ClientCredentials{},
        std::make_shared<const socialconnect::HTTPClient>());
  }
  // Borrows the archive group by reference, so archive_ must already be set.
  s->publications_ =
      std::make_unique<PublicationRoutes>(store, std::move(runtime.platforms), *s->archive_,
                                          runtime.watchDuration, runtime.watchInterval, *s->pages_);
  s->connections_ = std::make_unique<ConnectionRoutes>(
      store, std::move(connectors), *s->pages_, *s->guards_, std::move(runtime.oauthStateKey));
  s->admin_ = std::make_unique<AdminRoutes>(store, *s->pages_);

  // Registered directly on the router, without the guards; the handler does no waiting work, hence
  // not blocking.
  s->mux_.handle("GET /health", {.handler =
                                     [](Request&, Response& res) {
                                       res.headers.set("Content-Type", "application/json");
                                       res.body = R"({"ok":true})";
                                     },
                                 .blocking = false});
  Routes routes(s->mux_, *s->guards_);
  s->accounts_->registerRoutes(routes);
  s->check_->registerRoutes(routes, *s->guards_, s->quotas_->checks);
  s->archive_->registerRoutes(routes, *s->guards_, s->quotas_->archives);
  s->submissions_->registerRoutes(routes, *s->guards_, s->quotas_->insights);
  s->connections_->registerRoutes(routes);
  s->publications_->registerRoutes(routes, *s->guards_, s->quotas_->archives,
                                   s->quotas_->proposals);
  s->admin_->registerRoutes(routes, *s->guards_);
  s->mux_.handle("GET /static/", {.handler = [files = s->static_.get()](Request& req,
                                                                         Response& res) {
                                    files->serve(req, res);
                                  },
                                  .blocking = false});

  // admit can end a request by returning false, as it does after a redirect to HTTPS. finish only
  // fills in headers that the response lacks, so a handler's own values win.
  s->mux_.frame({.admit = [site = s->site_.get()](Request& req,
                                                  Response& res) { return site->admit(req, res); },
                  .finish = &SiteSecurity::addHeaders});
  // The metrics entry is looked up by pattern, not by request path, so the number of entries does
  // not grow with the paths clients ask for. Requests without a pattern share the entry
  // "unmatched".
  s->mux_.observe([metrics = s->metrics_.get()](std::string_view pattern) -> RouteObserver {
    const metrics::RouteMetrics* route = &metrics->route(pattern.empty() ? "unmatched" : pattern);
    return [route](int status, std::chrono::steady_clock::duration elapsed) {
      route->observe(status, elapsed);
    };
  });
  return s;
}

void Server::ServeHTTP(Request& req, Response& res) const {
  mux_.serve(mux_.match(req), req, res);
}

// Patterns must start with the method and a space, because the body limit and the origin check are
// both chosen from that prefix. Whatever does not start with "GET " gets the same-origin guard, so
// a state-changing route must not be registered as GET.
void Routes::add(std::string_view pattern, HandlerFunc handler, std::size_t bodyLimit,
                 RouteWork work) {
  // A POST route that names no limit would otherwise be registered as having no body, and its form
  // could not be read.
  if (bodyLimit == kNoBody && pattern.starts_with("POST ")) bodyLimit = kFormBodyLimit;
  if (!pattern.starts_with("GET ")) handler = guards_.sameOriginOnly(std::move(handler));
  router_.handle(pattern, {.handler = std::move(handler),
                           .blocking = true,
                           .bodyLimit = bodyLimit,
                           .waitsOnOutside = work == RouteWork::Outside,
                           .inFiber = work == RouteWork::Database});
}

// Renders into a local string first, so a template that fails halfway leaves no partial page in
// the response, only the 500 with failureMessage.
void Pages::render(Response& res, std::string_view name, const TemplateData& data,
                   std::string_view failureMessage) const {
  std::string body;
  if (auto ok = templates_->render(name, data, body); !ok) {
    writeError(res, 500, failureMessage);
    return;
  }
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(body);
}

// Distinguishes three outcomes: a missing field is success with an empty optional, a wrong type or
// size is an Invalid error, and otherwise the image comes with its extension and hash. Callers
// must therefore check both the result and the optional inside it.
core::Result<std::optional<app::Image>> uploadedImage(const Form& form, std::string_view field) {
  const FilePart* part = form.file(field);
  if (!part) return std::optional<app::Image>();
  if (!part->contentType.starts_with("image/")) {
    return core::fail("nur Bilddateien sind als Standbild erlaubt", core::ErrorKind::Invalid);
  }
  // An image of exactly kMaxImageBytes still passes. The shift by 20 turns bytes into whole MB for
  // the message, as in 10485760 >> 20 = 10.
  if (part->data.size() > app::kMaxImageBytes) {
    return core::fail(
        "Standbild ist zu groß (max. " + std::to_string(app::kMaxImageBytes >> 20) + " MB)",
        core::ErrorKind::Invalid);
  }
  return std::optional<app::Image>(app::Image{.data = part->data,
                                              .extension = app::imageExtension(part->fileName),
                                              .sha256Hex = core::sha256Hex(part->data)});
}

}  // namespace postwach::web
