#include "web/metrics_route.h"

namespace postwach::web {

std::unique_ptr<Router> NewMetricsRouter(std::shared_ptr<const metrics::Metrics> metrics) {
  auto router = std::make_unique<Router>();
  // Rendering the text takes microseconds: it runs on the I/O thread.
  router->handle("GET /metrics", {.handler =
                                      [metrics = std::move(metrics)](Request&, Response& res) {
                                        res.headers.set("Content-Type",
                                                        std::string(metrics::kContentType));
                                        res.body = metrics->exposition();
                                      },
                                  .blocking = false});
  return router;
}

}  // namespace postwach::web
