#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/hex.h"
#include "core/json.h"
#include "core/sha256.h"
#include "evidence/evidence.h"
#include "support/http_client.h"
#include "support/process.h"

namespace postwach::evidence {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The development TSA, started once for the suite.
class TimestampTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    state_ = fs::temp_directory_path() / ("postwach-tsa-" + std::to_string(::getpid()));
    port_ = testing::freePort();
    tsa_ = new testing::ChildProcess(POSTWACH_DEVTSA, testing::environmentWith({}), "",
                                     {state_.string(), std::to_string(port_)});
    ASSERT_TRUE(testing::waitForPort(port_, 10s)) << tsa_->stderrText();
  }
  static void TearDownTestSuite() {
    delete tsa_;
    fs::remove_all(state_);
  }
  static std::string url(const std::string& mode) {
    return "http://127.0.0.1:" + std::to_string(port_) + mode;
  }
  static std::string digest() { return core::sha256("Metadaten eines Beitrags"); }
  static core::Result<std::string> stamp(const std::string& mode) {
    return HTTPTimestamper(url(mode)).Timestamp(core::Context::background(), digest());
  }

  static inline fs::path state_;
  static inline int port_ = 0;
  static inline testing::ChildProcess* tsa_ = nullptr;
};

TEST_F(TimestampTest, GrantedTokenVerifiesWithOpenSSL) {
  auto token = stamp("/tsr");
  ASSERT_TRUE(token) << token.error().message();
  auto parsed = parseToken(*token);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->hashAlgorithm, "SHA256");
  EXPECT_EQ(parsed->hashedMessage, digest());
  auto when = TimestampTime(*token);
  ASSERT_TRUE(when);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *when), 1min);

  // Anyone can check the token with standard tools and the TSA's CA.
  fs::path file = state_ / "token.tsr";
  std::ofstream(file, std::ios::binary) << *token;
  std::string command = "openssl ts -verify -digest " + core::hexLower(digest()) + " -in " +
                        file.string() + " -token_in -CAfile " + (state_ / "ca.pem").string() +
                        " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::string otherDigest = "openssl ts -verify -digest " + core::hexLower(core::sha256("x")) +
                            " -in " + file.string() + " -token_in -CAfile " +
                            (state_ / "ca.pem").string() + " >/dev/null 2>&1";
  EXPECT_NE(std::system(otherDigest.c_str()), 0);
}

TEST_F(TimestampTest, AnswersOfTheAuthority) {
  struct Case {
    std::string mode;
    std::string message;  // empty: accepted; a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"/mods", ""},
      {"/nocerts", ""},
      {"/http500", "evidence: TSA-Status 500: TSA kaputt"},
      {"/otherdigest", "evidence: TSA-Antwort passt nicht zum angefragten Hash"},
      {"/sha512", "evidence: TSA-Antwort passt nicht zum angefragten Hash"},
      {"/nononce", "evidence: TSA-Antwort hat falsche oder fehlende Nonce"},
      {"/wrongnonce", "evidence: TSA-Antwort hat falsche oder fehlende Nonce"},
      {"/trailing", "evidence: TSA-Response parse: trailing data after TimeStampResp"},
      {"/badsig", "evidence: TSA-Response parse: token signature does not verify: "},
      {"/reject",
       "evidence: TSA-Response parse: TSA status rejection (2): \"Message digest algorithm is not "
       "supported.\"; failure info: badAlg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto token = stamp(c.mode);
    if (c.message.empty()) {
      ASSERT_TRUE(token) << token.error().message();
      EXPECT_TRUE(parseToken(*token));
      continue;
    }
    ASSERT_FALSE(token);
    if (c.message.ends_with(": ")) {
      EXPECT_EQ(token.error().message().rfind(c.message, 0), 0u) << token.error().message();
    } else {
      EXPECT_EQ(token.error().message(), c.message);
    }
  }
}

TEST_F(TimestampTest, StoppedContextCancelsTheExchange) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto token = HTTPTimestamper(url("/hang")).Timestamp(core::Context{.stop = stop.get_token()}, digest());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "evidence: TSA-Request fehlgeschlagen: context canceled");
  EXPECT_TRUE(core::isError(token.error(), core::ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(Timestamp, RequestProblems) {
  auto shortDigest = HTTPTimestamper("http://127.0.0.1:1/tsr")
                         .Timestamp(core::Context::background(), std::string(31, 'x'));
  ASSERT_FALSE(shortDigest);
  EXPECT_EQ(shortDigest.error().message(),
            "evidence: timestamp erwartet einen SHA-256-Digest (32 Bytes), bekam 31");
  auto badURL = HTTPTimestamper("kaputt://adresse").Timestamp(core::Context::background(),
                                                              core::sha256("x"));
  ASSERT_FALSE(badURL);
  EXPECT_EQ(badURL.error().message().rfind("evidence: request bauen: ", 0), 0u)
      << badURL.error().message();
  auto refused = HTTPTimestamper("http://127.0.0.1:1/tsr").Timestamp(core::Context::background(),
                                                                     core::sha256("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("evidence: TSA-Request fehlgeschlagen: ", 0), 0u);
  EXPECT_EQ(NewHTTPTimestamper("")->url(), "https://freetsa.org/tsr");
  EXPECT_EQ(NewHTTPTimestamper("http://tsa.example/tsr")->url(), "http://tsa.example/tsr");

  auto garbage = TimestampTime("kein Token");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message().rfind("evidence: timestamp token parse: ", 0), 0u);
}

TEST(HashMetadata, StableAndSensitive) {
  auto encode = [](const std::string& caption) {
    core::JsonWriter json;
    json.beginObject().key("caption").text(caption).key("findings").textList({}).endObject();
    return json.take();
  };
  std::string a = encode("Neu <3 & mehr");
  EXPECT_EQ(a, R"({"caption":"Neu \u003c3 \u0026 mehr","findings":[]})");
  EXPECT_EQ(*HashMetadata(a), *HashMetadata(encode("Neu <3 & mehr")));
  EXPECT_NE(*HashMetadata(a), *HashMetadata(encode("Neu <3 & mehR")));
  EXPECT_EQ(HashMetadata(a)->size(), 32u);
}

}  // namespace
}  // namespace postwach::evidence
