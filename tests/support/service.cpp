/*
 * Runs the service binary as a child process on temporary storage and talks to it over HTTP. Both
 * Service constructors end in start, which hands storage and port over in the environment and
 * returns only once the port answers. The request helpers build on get, postForm and
 * postMultipart; a token from registerUser or login goes back in through cookieHeader as the
 * cookie argument. On destruction the process ends before its working directory and its own
 * database go.
 */
#include "support/service.h"

#include <openssl/sha.h>

#include <cctype>
#include <stdexcept>

namespace postwach::testing {

using namespace std::chrono_literals;

SharedStorage::SharedStorage(const std::string& name)
    : db_(name), dir_(makeTempDir("postwach-shared")) {
  storage_ = {
      .conninfo = db_.conninfo(), .assetDir = dir_ / "assets", .dossierDir = dir_ / "dossiers"};
}

// The body runs before db_ is destroyed, so the directories go first and the database after them.
// Services started on this storage must be gone by then, because they hold only copies of its
// paths and connection string.
SharedStorage::~SharedStorage() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// ownDatabase_ is declared first and therefore destroyed last, after the process that uses it has
// ended.
Service::Service(const std::string& name, const std::string& rulesDir,
                 const std::map<std::string, std::string>& extraEnv)
    : ownDatabase_(std::make_unique<TestDatabase>(name)),
      workDir_(makeTempDir("postwach-e2e")),
      port_(freePort()) {
  storage_ = {.conninfo = ownDatabase_->conninfo(),
              .assetDir = workDir_ / "assets",
              .dossierDir = workDir_ / "dossiers"};
  start(rulesDir, extraEnv);
}

// ownDatabase_ stays null here, so destroying this instance leaves the shared database and the
// asset and dossier directories in place for the others.
Service::Service(const Storage& storage, const std::string& rulesDir,
                 const std::map<std::string, std::string>& extraEnv)
    : workDir_(makeTempDir("postwach-e2e")), storage_(storage), port_(freePort()) {
  start(rulesDir, extraEnv);
}

void Service::start(const std::string& rulesDir,
                    const std::map<std::string, std::string>& extraEnv) {
  std::map<std::string, std::string> env = {{"DATABASE_URL", storage_.conninfo},
                                            {"RULES_DIR", rulesDir},
                                            {"PORT", std::to_string(port_)},
                                            {"ASSET_DIR", storage_.assetDir.string()},
                                            {"DOSSIER_DIR", storage_.dossierDir.string()},
                                            // Suites register many accounts from one address;
                                            // an empty value gives the built-in limit back.
                                            {"REGISTRATIONS_PER_HOUR", "1000000"}};
  // Applied after the defaults, so a caller's value replaces the one above for the same key.
  for (const auto& [k, v] : extraEnv) env[k] = v;
  process_ =
      std::make_unique<ChildProcess>(POSTWACH_BINARY, environmentWith(env), workDir_.string());
  // The log line is awaited first, for up to 30 seconds, and only then the port, for up to 10.
  if (!process_->waitForStderr("Postwach server starting on", 30s) || !waitForPort(port_, 10s)) {
    // Copied before the reset, since stderrText returns a reference and the process object is
    // about to go. The clean-up is done here because a constructor that throws never reaches
    // ~Service.
    std::string log = process_->stderrText();
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(workDir_, ignored);
    throw std::runtime_error("service did not start: " + log);
  }
}

Service::~Service() {
  // The process must end first: it runs in workDir_ and could still write there during the
  // removal.
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(workDir_, ignored);
}

HttpReply Service::get(const std::string& target, const std::string& cookie) const {
  // Header lines are passed on as raw text, so each brings its own CRLF. An empty cookie sends no
  // Cookie header at all.
  return httpRequest(port_, "GET", target, cookie.empty() ? "" : "Cookie: " + cookie + "\r\n");
}

HttpReply Service::postForm(const std::string& target, const std::string& body,
                            const std::string& cookie) const {
  std::string headers = "Content-Type: application/x-www-form-urlencoded\r\n";
  if (!cookie.empty()) headers += "Cookie: " + cookie + "\r\n";
  return httpRequest(port_, "POST", target, headers, body);
}

HttpReply Service::postMultipart(const std::string& target, const std::string& body,
                                 const std::string& boundary, const std::string& cookie) const {
  std::string headers = "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
  if (!cookie.empty()) headers += "Cookie: " + cookie + "\r\n";
  return httpRequest(port_, "POST", target, headers, body);
}

HttpReply Service::postCheck(const Multipart& form, const std::string& cookie) const {
  return postMultipart("/pruefen", form.body(), form.boundary, cookie);
}

// EXPECT_EQ marks the test as failed but does not stop it. The ID is that of the newest row in the
// whole database, so checks on the same storage have to run one after another.
std::string Service::recordCheck(const Multipart& form, const std::string& cookie) const {
  auto reply = postCheck(form, cookie);
  EXPECT_EQ(reply.status, 200) << reply.body;
  return queryValue(conninfo(), "SELECT id FROM submission ORDER BY created_at DESC LIMIT 1")
      .value_or("");
}

std::string Service::registerUser(const std::string& email, const std::string& password,
                                  const std::string& role) const {
  auto reply = postForm("/register", urlEncode({{"account_name", "Konto " + email},
                                                {"email", email},
                                                {"password", password},
                                                {"role", role}}));
  // Success is the redirect itself, whose Set-Cookie header carries the session; any other status
  // throws with the page's text.
  if (reply.status != 303) throw std::runtime_error("registration failed: " + reply.body);
  return sessionToken(reply);
}

std::string Service::login(const std::string& email, const std::string& password) const {
  auto reply = postForm("/login", urlEncode({{"email", email}, {"password", password}}));
  if (reply.status != 303) throw std::runtime_error("login failed: " + reply.body);
  return sessionToken(reply);
}

std::string urlEncode(const std::map<std::string, std::string>& fields) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    for (const std::string* part : {&key, &value}) {
      for (char c : *part) {
        // Bytes above 127 may be negative as char, which isalnum does not accept and which would
        // break the table index below. The two bytes of "ü", C3 and BC, come out as "%C3%BC".
        auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
          out += c;
        } else if (c == ' ') {
          out += '+';
        } else {
          out += '%';
          out += hex[u >> 4];
          out += hex[u & 15];
        }
      }
      // Compares addresses, not contents, so a value equal to its key still gets no "=" after it.
      if (part == &key) out += '=';
    }
  }
  return out;
}

// Parts are kept in call order, and body() adds the closing boundary only to its result, so more
// parts can follow. Names and values go in unescaped: a name must hold no quote or line break, a
// value not the boundary.
Multipart& Multipart::field(const std::string& name, const std::string& value) {
  body_ += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
  return *this;
}

Multipart& Multipart::file(const std::string& name, const std::string& fileName,
                           const std::string& contentType, const std::string& data) {
  body_ += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
           "\"; filename=\"" + fileName + "\"\r\n";
  if (!contentType.empty()) body_ += "Content-Type: " + contentType + "\r\n";
  // The leading CRLF is the empty line that ends the part's headers, with or without a content
  // type.
  body_ += "\r\n" + data + "\r\n";
  return *this;
}

Multipart checkForm(const std::string& consideration, const std::string& caption,
                    const std::string& postType, const std::string& platform) {
  Multipart form;
  form.field("platform", platform).field("post_type", postType);
  form.field("consideration", consideration).field("caption", caption);
  return form;
}

// Call it once per suite: the raw pointer is overwritten, and svc() dereferences it without a
// check.
void ServiceSuite::startService(const std::string& name,
                                const std::map<std::string, std::string>& extraEnv) {
  service_ = new Service(name, POSTWACH_SOURCE_DIR "/rules", extraEnv);
}

// Resetting the pointer lets the next suite in the same binary start its own service. When
// startService threw, the pointer is still null and the delete does nothing.
void ServiceSuite::TearDownTestSuite() {
  delete service_;
  service_ = nullptr;
}

std::string ServiceSuite::sql(const std::string& statement) {
  return queryValue(svc().conninfo(), statement).value_or("");
}

std::string sessionToken(const HttpReply& reply) {
  std::string cookie = reply.header("set-cookie");
  const std::string prefix = "postwach_session=";
  if (cookie.rfind(prefix, 0) != 0) return {};
  // For "postwach_session=abc; Path=/" the semicolon is at 20 and the prefix has 17 characters,
  // which leaves the 3 of "abc". Without a semicolon the count stays huge and substr takes the
  // rest.
  return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
}

std::string cookieHeader(const std::string& token) { return "postwach_session=" + token; }

}  // namespace postwach::testing

namespace postwach::testing {

std::string sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // Both halves of a byte are written, so 0x0a gives "0a" and the length is fixed at 64.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace postwach::testing
