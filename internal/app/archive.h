#pragma once
// Archiving a checked post as evidence (metadata hash, time-stamp token,
// dossier PDF) and handing out its dossier.
#include <chrono>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/files.h"
#include "evidence/evidence.h"
#include "metrics/metrics.h"
#include "seal/seal.h"
#include "store/operations.h"

namespace postwach::app {

struct ArchiveDeps {
  store::Operations& store;
  const evidence::Timestamper& timestamper;
  const std::string& dossierDir;
  // How long the time-stamping authority may take (TSA_TIMEOUT).
  std::chrono::milliseconds tsaTimeout;
  metrics::Metrics& metrics;
  // The fingerprint of the loaded rule files (rules::LoadedRules).
  std::string_view rulesSHA256;
  // Seals the dossier, its signature time-stamped by the same authority;
  // null: the dossier is not sealed, and says so.
  const seal::Sealer* sealer = nullptr;
};

// The time-stamping authority as an action reaches it.
struct Authority {
  const evidence::Timestamper& timestamper;
  std::chrono::milliseconds timeout;  // TSA_TIMEOUT
  metrics::Metrics& metrics;
};

// A token and the time it states.
struct Stamp {
  std::string token;  // DER
  std::chrono::system_clock::time_point at;
};

// Has a 32-byte SHA-256 digest time-stamped within the authority's time
// limit. A failure is told in the user's words ("Zeitstempel
// fehlgeschlagen: …") with the kind Deadline, Upstream or Canceled.
core::Result<Stamp> stamp(const core::Context& ctx, const Authority& authority,
                          const std::string& digest);

struct Archived {
  std::string submissionID;
  std::chrono::system_clock::time_point timestampedAt;
  // Where the time went: rows read and written, the authority, the dossier.
  std::chrono::steady_clock::duration database{}, authority{}, dossier{};
};

// Hashes the submission's record, has the hash time-stamped, writes the
// dossier file, and then stores the package row and the status "published"
// together. The file exists before any row names it; it is removed again
// only when the rows were certainly not stored.
core::Result<Archived> archive(const core::Context& ctx, const ArchiveDeps& deps,
                               const store::User& user, std::string_view submissionID);

// The newest dossier of one of the user's submissions.
core::Result<core::FileContent> dossierFile(const core::Context& ctx, store::Operations& store,
                                            const store::User& user,
                                            std::string_view submissionID);

}  // namespace postwach::app
