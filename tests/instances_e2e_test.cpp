// Several instances of the service on one database and shared dossier and
// asset directories, the way they run behind a reverse proxy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <regex>
#include <vector>

#include "support/devtsa.h"
#include "support/service.h"
#include "support/text.h"

namespace postwach {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::checkForm;
using testing::contains;
using testing::cookieHeader;
using testing::queryValue;
using testing::readFile;
using testing::runCommand;
using testing::Service;
using testing::SharedStorage;
using testing::urlEncode;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "mehrere-instanzen";

// Starts n instances at the same moment on one storage; each waits for
// all threads to be ready before it runs the binary, so that their
// migrations meet on the empty database.
std::vector<std::unique_ptr<Service>> startTogether(const testing::Storage& storage, int n,
                                                    const std::map<std::string, std::string>& env) {
  std::latch ready(n);
  std::vector<std::future<std::unique_ptr<Service>>> starting;
  for (int i = 0; i < n; ++i) {
    starting.push_back(std::async(std::launch::async, [&] {
      ready.arrive_and_wait();
      return std::make_unique<Service>(storage, POSTWACH_SOURCE_DIR "/rules", env);
    }));
  }
  std::vector<std::unique_ptr<Service>> services;
  for (auto& s : starting) services.push_back(s.get());  // rethrows a failed start
  return services;
}

TEST(InstancesTest, ThreeInstancesShareDatabaseDirectoriesAndSessions) {
  testing::DevTSA tsa(POSTWACH_DEVTSA);
  SharedStorage shared("instances_e2e");
  auto instances = startTogether(shared.storage(), 3, {{"TSA_URL", tsa.url("/tsr")}});
  const Service& first = *instances[0];
  const Service& second = *instances[1];
  const Service& third = *instances[2];
  const std::string& db = shared.storage().conninfo;

  // All three migrated the same empty database; exactly one applied each
  // migration, and the recorded version is clean.
  for (const auto& instance : instances) EXPECT_EQ(instance->get("/health").status, 200);
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM schema_migrations"), "1");
  EXPECT_EQ(queryValue(db, "SELECT dirty::text FROM schema_migrations"), "false");

  // Registered on the third, the session is valid on the others: sessions
  // live in the database.
  std::string cookie = cookieHeader(third.registerUser("instanzen@example.de"));
  for (const auto& instance : instances) {
    auto page = instance->get("/beitraege", cookie);
    EXPECT_EQ(page.status, 200) << "port " << instance->port();
  }

  // The check on the first, with an image that lands in the shared directory.
  auto checked = first.postCheck(checkForm("bezahlt", "Mehrere Instanzen, ein Rucksack")
                                     .file("standbild", "foto.png", "image/png", kPng),
                                 cookie);
  ASSERT_EQ(checked.status, 200) << checked.body;
  std::smatch found;
  ASSERT_TRUE(std::regex_search(checked.body, found,
                                std::regex("name=\"submission_id\" value=\"([0-9a-f-]{36})\"")));
  const std::string id = found[1];
  EXPECT_TRUE(fs::exists(shared.storage().assetDir / (id + ".png")));

  // The archive on the second: it reads the first's rows and image.
  auto archived = second.postForm("/veroeffentlichen", urlEncode({{"submission_id", id}}), cookie);
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_TRUE(contains(archived.body, "/dossier/" + id));
  std::string path = queryValue(db,
                                "SELECT dossier_path FROM evidence_package WHERE "
                                "submission_id = '" +
                                    id + "'")
                         .value_or("");
  EXPECT_EQ(fs::path(path).parent_path(), shared.storage().dossierDir);

  // The download on the third is the second's file, and it verifies.
  auto pdf = third.get("/dossier/" + id, cookie);
  ASSERT_EQ(pdf.status, 200) << pdf.body;
  EXPECT_EQ(pdf.header("content-type"), "application/pdf");
  EXPECT_EQ(pdf.body, readFile(path));
  fs::path work = third.workDir() / "verify";
  fs::create_directories(work);
  std::ofstream(work / "dossier.pdf", std::ios::binary) << pdf.body;
  std::string dir = work.string();
  ASSERT_EQ(std::system(("cd " + dir +
                         " && qpdf --show-attachment=metadatum.json dossier.pdf > metadatum.json"
                         " && qpdf --show-attachment=zeitstempel.tsr dossier.pdf > zeitstempel.tsr")
                            .c_str()),
            0);
  EXPECT_EQ(
      testing::sha256Hex(readFile(work / "metadatum.json")),
      queryValue(db, "SELECT sha256 FROM evidence_package WHERE submission_id = '" + id + "'"));
  std::string verify =
      runCommand("openssl ts -verify -data " + dir + "/metadatum.json -in " + dir +
                 "/zeitstempel.tsr -token_in -CAfile " + tsa.caFile().string() + " 2>&1");
  EXPECT_TRUE(contains(verify, "Verification: OK")) << verify;

  // The detail page on the third shows what the other two stored.
  auto detail = third.get("/beitraege/" + id, cookie);
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_TRUE(contains(detail.body, "Mehrere Instanzen, ein Rucksack"));
  EXPECT_TRUE(contains(detail.body, "/dossier/" + id));
  EXPECT_TRUE(contains(detail.body, "status-published"));

  // Logged out on the first, the session is gone on all three.
  EXPECT_EQ(first.postForm("/logout", "", cookie).status, 303);
  for (const auto& instance : instances) {
    auto page = instance->get("/beitraege", cookie);
    EXPECT_EQ(page.status, 303) << "port " << instance->port();
    EXPECT_EQ(page.header("location"), "/login");
  }
}

}  // namespace
}  // namespace postwach
