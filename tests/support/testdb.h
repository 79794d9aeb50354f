#pragma once
// A fresh PostgreSQL database per test suite, in the cluster that the test
// command started (POSTWACH_TEST_DATABASE_URL, keyword/value form).
#include <optional>
#include <string>
#include <vector>

namespace postwach::testing {

class TestDatabase {
 public:
  // Creates a new, empty database whose name starts with prefix.
  explicit TestDatabase(const std::string& prefix);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& conninfo() const { return conninfo_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string conninfo_;
};

// The cluster's administrative connection string; fails the test run with a
// clear message when the test command did not provide one.
const std::string& adminConninfo();

// Runs SQL (simple protocol) and returns the rows as text; throws with the
// server's message on failure.
std::vector<std::vector<std::optional<std::string>>> query(const std::string& conninfo,
                                                           const std::string& sql);
// The first column of the first row, or nullopt when there is no row.
std::optional<std::string> queryValue(const std::string& conninfo, const std::string& sql);
// The number of rows of table, of those that meet condition when one is given.
std::string countRows(const std::string& conninfo, const std::string& table,
                      const std::string& condition = "");

}  // namespace postwach::testing
