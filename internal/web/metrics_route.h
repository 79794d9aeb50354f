#pragma once
// The metrics listener's one route, GET /metrics. It is served on an
// address of its own, never on the public port.
#include <memory>

#include "metrics/metrics.h"
#include "web/router.h"

namespace postwach::web {

std::unique_ptr<Router> NewMetricsRouter(std::shared_ptr<const metrics::Metrics> metrics);

}  // namespace postwach::web
