/*
 * Drives a throwaway PostgreSQL server through the shell functions of scripts/pg-cluster.sh.
 * Directory and port are chosen once at construction, so start() after stop() uses the same ones
 * again.
 */
#include "support/pgcluster.h"

#include <filesystem>
#include <stdexcept>

#include "support/http_client.h"
#include "support/process.h"
#include "support/service.h"

namespace postwach::testing {

PgCluster::PgCluster() : dir_(makeTempDir("postwach-pgcluster")), port_(freePort()) {
  // As root the server runs as "postgres", which must reach the directory.
  std::filesystem::permissions(dir_, std::filesystem::perms(0755));
  start();
}

PgCluster::~PgCluster() {
  // The server must be down before its files are removed.
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string PgCluster::script(const std::string& command) const {
  // The command lands between single quotes and must not contain one itself.
  return runCommand("bash -c 'source " POSTWACH_SOURCE_DIR "/scripts/pg-cluster.sh && " + command +
                    "'");
}

void PgCluster::start() {
  std::string out = script("PG_FSYNC=off pg_cluster_start " + (dir_ / "cluster").string() + " " +
                           std::to_string(port_));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Output that does not begin with "host=" counts as a failed start.
  if (out.find("host=") != 0) throw std::runtime_error("PostgreSQL did not start");
  conninfo_ = out;
}

void PgCluster::stop() { script("pg_cluster_stop " + (dir_ / "cluster").string()); }

}  // namespace postwach::testing
