// Archiving and the dossier download.
#include <kainjow/mustache.hpp>

#include <array>

#include "app/archive.h"
#include "core/timefmt.h"
#include "web/failure.h"
#include "web/routes.h"
#include "web/static_files.h"
#include "web/views.h"

namespace postwach::web {
namespace {

using kainjow::mustache::data;

}  // namespace

ArchiveRoutes::ArchiveRoutes(std::shared_ptr<Store> store,
                             std::shared_ptr<const Timestamper> timestamper,
                             std::string dossierDir, std::chrono::milliseconds tsaTimeout,
                             std::shared_ptr<metrics::Metrics> metrics, const Pages& pages,
                             std::string rulesSHA256,
                             std::shared_ptr<const seal::Sealer> sealer)
    : store_(std::move(store)),
      timestamper_(std::move(timestamper)),
      dossierDir_(std::move(dossierDir)),
      tsaTimeout_(tsaTimeout),
      metrics_(std::move(metrics)),
      pages_(pages),
      rulesSHA256_(std::move(rulesSHA256)),
      sealer_(std::move(sealer)) {}

// requireAPI is the outer wrapper, so a request it refuses does not reach the quota. Only
// archiving is subject to the quota; downloads are not.
void ArchiveRoutes::registerRoutes(Routes& routes, const Guards& guards,
                                   const Quota& quota) const {
  // Archiving waits on the time-stamping authority.
  routes.add("POST /veroeffentlichen",
             guards.requireAPI(quota.guard(bind(this, &ArchiveRoutes::archive))), kNoBody, RouteWork::Outside);
  // Reads the dossier file, which may be megabytes.
  routes.add("GET /dossier/{id}", guards.requireAPI(bind(this, &ArchiveRoutes::downloadDossier)),
             kNoBody, RouteWork::Slow);
}

// Store, time-stamper and metrics are dereferenced here and must therefore be set. The sealer
// alone is passed as a plain pointer, which may be null and stays valid only as long as this
// object holds its share.
app::ArchiveDeps ArchiveRoutes::deps() const {
  return {.store = *store_,
          .timestamper = *timestamper_,
          .dossierDir = dossierDir_,
          .tsaTimeout = tsaTimeout_,
          .metrics = *metrics_,
          .rulesSHA256 = rulesSHA256_,
          .sealer = sealer_.get()};
}

void ArchiveRoutes::archive(Request& req, Response& res) const {
  Form fallback;
  auto parsed = parseMultipartForm(req, &fallback);
  // Another form encoding is no error: the fields are then taken from fallback. Any other parse
  // failure ends the request with a 400.
  if (!parsed && !core::isError(parsed.error(), ErrNotMultipart)) {
    return writeError(res, 400, "ungültiges Formular");
  }
  // Refers to one of the two locals above, and id below is a view into it, so both have to live
  // until app::archive has returned.
  const Form& form = parsed ? *parsed : fallback;
  std::string_view id = form.value("submission_id");
  if (id.empty()) return writeError(res, 400, "submission_id ist Pflicht");

  auto archived = app::archive(req.context, deps(), currentUser(req), id);
  if (!archived) return writeFailure(res, archived.error(), kTimestampStatuses);
  data view;
  view.set("SubmissionID", archived->submissionID);
  view.set("DossierURL", "/dossier/" + archived->submissionID);
  // localSecond takes the core's timestamp type, so the time is first brought to that type's
  // resolution; the cast drops any finer fraction.
  view.set("TimestampedAt",
           localSecond(std::chrono::time_point_cast<core::Timestamp::duration>(archived->timestampedAt)));
  pages_.render(res, "archived", view, "Ergebnis konnte nicht gerendert werden");
  // Where the time went, for benchmarks and browser developer tools.
  auto ms = [](std::chrono::steady_clock::duration d) {
    return std::to_string(std::chrono::duration<double, std::milli>(d).count());
  };
  // The three phases are reported separately, in milliseconds. Setting a header after rendering
  // works because the response is still an object in memory at this point.
  res.headers.set("Server-Timing", "db;dur=" + ms(archived->database) +
                                       ", tsa;dur=" + ms(archived->authority) +
                                       ", pdf;dur=" + ms(archived->dossier));
}

void ArchiveRoutes::downloadDossier(Request& req, Response& res) const {
  auto file = app::dossierFile(req.context, *store_, currentUser(req), req.pathValue("id"));
  // Returning before the content type is set keeps an error answer from being labelled as a PDF.
  // The current user goes into the lookup along with the id, so a failure there covers both.
  if (!file) return writeFailure(res, file.error());
  res.headers.set("Content-Type", "application/pdf");
  serveContent(req, res, file->modified, file->bytes);
}

}  // namespace postwach::web
