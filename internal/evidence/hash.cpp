/*
 * Hashes a metadata record's canonical JSON with SHA-256; empty input is an error, not a digest.
 */
#include "core/sha256.h"
#include "evidence/evidence.h"

namespace postwach::evidence {

core::Result<std::string> HashMetadata(std::string_view canonicalJson) {
  if (canonicalJson.empty()) {
    return core::wrapped("evidence: metadata marshal: ", core::Error("no JSON to hash"));
  }
  return core::sha256(canonicalJson);
}

}  // namespace postwach::evidence
