#pragma once
// The real service binary on a fresh database, for end-to-end tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/testdb.h"

namespace postwach::testing {

// Where an instance keeps its data: the database and the two directories.
struct Storage {
  std::string conninfo;
  std::filesystem::path assetDir;
  std::filesystem::path dossierDir;
};

// A fresh database and directories for several instances to share.
class SharedStorage {
 public:
  explicit SharedStorage(const std::string& name);
  ~SharedStorage();
  SharedStorage(const SharedStorage&) = delete;
  SharedStorage& operator=(const SharedStorage&) = delete;
  const Storage& storage() const { return storage_; }

 private:
  TestDatabase db_;
  std::filesystem::path dir_;
  Storage storage_;
};

class Multipart;

class Service {
 public:
  // Starts the binary with its own database, asset and dossier directories
  // and the given rule directory. Registrations are not limited unless
  // extraEnv sets REGISTRATIONS_PER_HOUR (empty: the built-in limit).
  Service(const std::string& name, const std::string& rulesDir,
          const std::map<std::string, std::string>& extraEnv = {});
  // Starts an instance on storage that other instances may share; only its
  // working directory is its own.
  Service(const Storage& storage, const std::string& rulesDir,
          const std::map<std::string, std::string>& extraEnv = {});
  ~Service();

  int port() const { return port_; }
  const std::string& conninfo() const { return storage_.conninfo; }
  const std::filesystem::path& workDir() const { return workDir_; }
  const std::filesystem::path& assetDir() const { return storage_.assetDir; }
  const std::filesystem::path& dossierDir() const { return storage_.dossierDir; }
  const std::string& log() const { return process_->stderrText(); }
  // Reads what the service has logged so far, so that a long test never
  // lets its standard error pipe fill up. Not thread-safe.
  void drainLog() { process_->drainStderr(); }
  ChildProcess& process() { return *process_; }

  HttpReply get(const std::string& target, const std::string& cookie = "") const;
  HttpReply postForm(const std::string& target, const std::string& body,
                     const std::string& cookie = "") const;
  HttpReply postMultipart(const std::string& target, const std::string& body,
                          const std::string& boundary, const std::string& cookie = "") const;

  // POST /pruefen with a check form (checkForm).
  HttpReply postCheck(const Multipart& form, const std::string& cookie) const;
  // A check that must succeed; returns the ID of the newest submission.
  std::string recordCheck(const Multipart& form, const std::string& cookie) const;

  // Registers a new account and returns the session token of its cookie.
  std::string registerUser(const std::string& email, const std::string& password = "geheim123",
                           const std::string& role = "creator") const;
  std::string login(const std::string& email, const std::string& password = "geheim123") const;

 private:
  void start(const std::string& rulesDir, const std::map<std::string, std::string>& extraEnv);

  std::unique_ptr<TestDatabase> ownDatabase_;
  std::filesystem::path workDir_;
  Storage storage_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

// "a=b&c=d" with each value URL-encoded.
std::string urlEncode(const std::map<std::string, std::string>& fields);

// Builds multipart/form-data bodies.
class Multipart {
 public:
  Multipart& field(const std::string& name, const std::string& value);
  Multipart& file(const std::string& name, const std::string& fileName,
                  const std::string& contentType, const std::string& data);
  std::string body() const { return body_ + "--" + boundary + "--\r\n"; }
  const std::string boundary = "----postwachtestgrenze7MA4YWxk";

 private:
  std::string body_;
};

// The start page's check form: platform, post type, consideration and
// caption; a still image goes on with file("standbild", ...).
Multipart checkForm(const std::string& consideration, const std::string& caption,
                    const std::string& postType = "feed",
                    const std::string& platform = "instagram");

// A suite whose tests share one service on the shipped rules: its
// SetUpTestSuite calls startService, and the service stops after the last
// test. A suite that tears down more calls TearDownTestSuite itself.
class ServiceSuite : public ::testing::Test {
 protected:
  static void startService(const std::string& name,
                           const std::map<std::string, std::string>& extraEnv = {});
  static void TearDownTestSuite();
  static Service& svc() { return *service_; }
  // The first value the statement returns, or "" when it returns no row.
  static std::string sql(const std::string& statement);

 private:
  static inline Service* service_ = nullptr;
};

// The session token in a reply's Set-Cookie header, or empty.
std::string sessionToken(const HttpReply& reply);
std::string cookieHeader(const std::string& token);

// SHA-256 of text as 64 lower-case hexadecimal digits.
std::string sha256Hex(const std::string& text);

}  // namespace postwach::testing
