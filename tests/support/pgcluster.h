#pragma once
// A private PostgreSQL server that a test may stop and start again on the
// same port and data directory (scripts/pg-cluster.sh), for fault tests.
// Durability is off: the tests need speed, not crash safety.
#include <filesystem>
#include <string>

namespace postwach::testing {

class PgCluster {
 public:
  // Initialises and starts a new cluster on a free port.
  PgCluster();
  // Stops the server and removes its directory.
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Keyword/value connection string of the "postgres" database.
  const std::string& conninfo() const { return conninfo_; }
  // Fast shutdown: sessions are ended, then the server exits.
  void stop();
  // Starts the stopped server again on the same port.
  void start();

 private:
  std::string script(const std::string& command) const;
  std::filesystem::path dir_;
  int port_;
  std::string conninfo_;
};

}  // namespace postwach::testing
