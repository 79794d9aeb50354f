/*
 * Creates and drops throwaway databases in the test cluster and runs SQL for tests. All SQL goes
 * through query, which opens and closes a connection per call, so session settings and open
 * transactions do not carry over to the next call.
 */
#include "support/testdb.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace postwach::testing {

const std::string& adminConninfo() {
  // Read once and kept. If the lambda throws, the static stays uninitialised and the next call
  // tries again.
  static const std::string conninfo = [] {
    const char* value = std::getenv("POSTWACH_TEST_DATABASE_URL");
    if (!value || !*value) {
      throw std::runtime_error(
          "POSTWACH_TEST_DATABASE_URL is not set: run the tests with scripts/test.sh");
    }
    return std::string(value);
  }();
  return conninfo;
}

std::vector<std::vector<std::optional<std::string>>> query(const std::string& conninfo,
                                                           const std::string& sql) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("connect: " + message);
  }
  PGresult* result = PQexec(conn, sql.c_str());
  ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    // Copied first, because PQclear frees the text.
    std::string message = PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(conn);
    throw std::runtime_error(message);
  }
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (int r = 0; r < PQntuples(result); ++r) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < PQnfields(result); ++c) {
      // PQgetvalue gives an empty string for NULL, so only this check tells the two apart.
      if (PQgetisnull(result, r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(PQgetvalue(result, r, c));
      }
    }
  }
  PQclear(result);
  PQfinish(conn);
  return rows;
}

std::optional<std::string> queryValue(const std::string& conninfo, const std::string& sql) {
  auto rows = query(conninfo, sql);
  // A NULL in the first column also comes back as nullopt.
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return rows[0][0];
}

std::string countRows(const std::string& conninfo, const std::string& table,
                      const std::string& condition) {
  // count(*) without grouping returns exactly one row, so the dereference holds. Table and
  // condition are pasted in as SQL.
  return *queryValue(
      conninfo, "SELECT count(*) FROM " + table + (condition.empty() ? "" : " WHERE " + condition));
}

TestDatabase::TestDatabase(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // Process ID and counter keep names apart across parallel test processes and within one: prefix
  // "web" in process 4711 first gives "pw_web_4711_0".
  name_ = "pw_" + prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  query(adminConninfo(), "CREATE DATABASE \"" + name_ + "\"");
  // A later keyword wins over an earlier one in libpq's key=value form.
  conninfo_ = adminConninfo() + " dbname=" + name_;
}

TestDatabase::~TestDatabase() {
  try {
    // FORCE ends connections that are still open, which would otherwise block the drop.
    query(adminConninfo(), "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
  } catch (const std::exception&) {
    // A database left behind disappears with the temporary cluster.
  }
}

}  // namespace postwach::testing
