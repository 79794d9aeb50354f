#pragma once
// The web front end: the route table, the page templates and the static
// files, and the dependencies every handler uses.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "extract/engine.h"
#include "rules/rule.h"
#include "socialconnect/connector.h"
#include "store/operations.h"
#include "web/http.h"
#include "web/router.h"
#include "web/static_files.h"
#include "web/templates.h"

namespace postwach::web {

using Extractor = extract::Extractor;
// The store operations the front end uses; store::Store implements them.
using Store = store::Operations;
using Connector = socialconnect::Connector;
using ConnectorMap = std::map<std::string, std::shared_ptr<const Connector>, std::less<>>;

// What the "nav" template reads.
struct navData {
  bool IsAdmin = false;
};

class Server {
 public:
  // Parses the embedded templates and registers every route.
  static core::Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<const Extractor> extractor,
                                                         std::vector<rules::Rule> ruleSet,
                                                         std::shared_ptr<Store> store,
                                                         std::string dossierDir,
                                                         std::string assetDir,
                                                         ConnectorMap connectors);

  // Hands the request to the router, unchanged.
  void ServeHTTP(Request& req, Response& res) const;
  const Router& router() const { return mux_; }

 private:
  Server() = default;
  void registerRoutes();
  // Renders a full page or fragment into the response; a failure answers
  // 500 with failureMessage.
  void render(Response& res, std::string_view name, const TemplateData& data,
              std::string_view failureMessage) const;

  void handleHealth(Request& req, Response& res) const;

  Router mux_;
  std::shared_ptr<const Extractor> extractor_;
  std::shared_ptr<Store> store_;
  std::vector<rules::Rule> ruleSet_;
  std::string dossierDir_;
  std::string assetDir_;
  ConnectorMap connectors_;
  std::shared_ptr<const TemplateSet> templates_;
  std::unique_ptr<StaticFiles> static_;
};

}  // namespace postwach::web
