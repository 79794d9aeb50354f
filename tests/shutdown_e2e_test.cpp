// Stopping the real service with SIGTERM and SIGINT while an archive waits
// on a slow or silent time-stamping authority.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "support/devtsa.h"
#include "support/service.h"
#include "support/text.h"

namespace postwach {
namespace {

using namespace std::chrono_literals;
using testing::checkForm;
using testing::contains;
using testing::cookieHeader;
using testing::countRows;
using testing::formRequest;
using testing::HttpConnection;
using testing::HttpReply;
using testing::queryValue;
using testing::Service;
using testing::urlEncode;

// A service whose archives go to the given authority mode.
struct Stack {
  // Members are initialised in declaration order, so the authority exists when its URL goes into
  // the service's settings. Its 60s timeout is longer than any wait for an exit in these tests, so
  // it is not what ends a hanging archive.
  Stack(const std::string& name, const std::string& mode, const std::string& drainTimeout)
      : mode(mode),
        tsa(POSTWACH_DEVTSA),
        service(name, POSTWACH_SOURCE_DIR "/rules",
                {{"TSA_URL", tsa.url(mode)},
                 {"TSA_TIMEOUT", "60s"},
                 {"SHUTDOWN_DRAIN_TIMEOUT", drainTimeout}}) {
    cookie = cookieHeader(service.registerUser(name + "@example.de"));
    submissionID = service.recordCheck(checkForm("bezahlt", "Neue Schuhe #werbung"), cookie);
  }

  // Sends the archive request on its own connection and returns its answer
  // once it comes (status 0: the connection ended without one).
  std::future<HttpReply> archiveInBackground() {
    // Shared with the lambda below, which keeps the connection alive after this function has
    // returned. The request is sent here, on the caller's thread, and only the reading moves to
    // the background.
    auto connection = std::make_shared<HttpConnection>(service.port());
    std::string body = urlEncode({{"submission_id", submissionID}});
    connection->send(formRequest("/veroeffentlichen", body, cookie));
    return std::async(std::launch::async, [connection] {
      try {
        // The future comes from std::async, so its destructor blocks until this read ends. A test
        // that stops early at an ASSERT can therefore wait up to 30 seconds.
        return connection->read(false, 30s);
      } catch (const std::exception&) {
        // A default reply stands for a connection that ended or timed out; the tests recognise it
        // by status 0.
        return HttpReply{};
      }
    });
  }

  std::string status() const {
    return *queryValue(service.conninfo(),
                       "SELECT status FROM submission WHERE id = '" + submissionID + "'");
  }
  std::string packages() const {
    return countRows(service.conninfo(), "evidence_package",
                     "submission_id = '" + submissionID + "'");
  }

  std::string mode;
  // Declared before the service, so the authority is still there while the service is being
  // destroyed.
  testing::DevTSA tsa;
  Service service;
  std::string cookie;
  std::string submissionID;
};

TEST(Shutdown, SigtermLetsASlowArchiveFinishAndRefusesNewConnections) {
  Stack stack("shutdown_slow", "/slow", "25s");
  // A keep-alive connection between requests is closed by the stop.
  HttpConnection idle(stack.service.port());
  // The answer must be read before the signal; otherwise this connection would count as one with a
  // request in flight.
  idle.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_EQ(idle.read().status, 200);

  auto reply = stack.archiveInBackground();
  // Signalling before the authority has the request could stop the service before the archive is
  // really waiting.
  ASSERT_TRUE(stack.tsa.waitForRequest(stack.mode, 10s)) << stack.service.log();
  auto signalled = std::chrono::steady_clock::now();
  stack.service.process().signal(SIGTERM);
  ASSERT_TRUE(stack.service.process().waitForStderr("SIGTERM empfangen", 5s))
      << stack.service.log();

  // Both this and the refused connection are checked before waiting for the archive's answer,
  // because a process that has already exited would pass them too.
  EXPECT_TRUE(idle.closedByPeer(2s));
  EXPECT_FALSE(testing::waitForPort(stack.service.port(), 300ms))
      << "a new connection was accepted";
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  // The authority takes three seconds: the archive was in flight all along.
  EXPECT_GT(std::chrono::steady_clock::now() - signalled, 1s);
  HttpReply archived = reply.get();
  EXPECT_EQ(archived.status, 200) << archived.body;
  EXPECT_TRUE(contains(archived.body, "Beitrag archiviert")) << archived.body;
  // Tells the client that it can't send another request on this connection.
  EXPECT_EQ(archived.header("connection"), "close");

  EXPECT_EQ(stack.service.process().waitExit(10s), 0) << stack.service.log();
  // Well below the 25s drain limit, so the process ended because its work was done and not because
  // time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 8s);
  EXPECT_TRUE(contains(stack.service.log(), "Postwach beendet")) << stack.service.log();
  EXPECT_EQ(stack.status(), "published");
  EXPECT_EQ(stack.packages(), "1");
  auto dossier = queryValue(stack.service.conninfo(), "SELECT dossier_path FROM evidence_package");
  ASSERT_TRUE(dossier);
  // file_size throws when the file is missing, so this covers existence as well as content.
  EXPECT_GT(std::filesystem::file_size(*dossier), 0u);
}

// Each signal, with nothing in flight: the process ends at once and cleanly.
TEST(Shutdown, IdleServiceEndsCleanlyOnEitherSignal) {
  // The signal ends the process, so each round starts its own service; the previous one is
  // destroyed at the end of its round.
  for (int signal : {SIGTERM, SIGINT}) {
    Service service("shutdown_idle", POSTWACH_SOURCE_DIR "/rules");
    ASSERT_EQ(service.get("/health").status, 200);
    auto signalled = std::chrono::steady_clock::now();
    service.process().signal(signal);
    EXPECT_EQ(service.process().waitExit(5s), 0) << service.log();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
    EXPECT_TRUE(
        contains(service.log(), signal == SIGINT ? "SIGINT empfangen" : "SIGTERM empfangen"))
        << service.log();
  }
}

TEST(Shutdown, SecondSignalEndsTheProcessAtOnce) {
  Stack stack("shutdown_twice", "/hang", "60s");
  auto reply = stack.archiveInBackground();
  ASSERT_TRUE(stack.tsa.waitForRequest(stack.mode, 10s)) << stack.service.log();
  stack.service.process().signal(SIGTERM);
  ASSERT_TRUE(stack.service.process().waitForStderr("SIGTERM empfangen", 5s));
  // Still draining: the archive waits on an authority that never answers.
  EXPECT_EQ(stack.service.process().waitExit(500ms), -1);
  // The clock restarts at the second signal. With a drain limit of 60s, an exit within 2s can only
  // come from that signal.
  auto signalled = std::chrono::steady_clock::now();
  // Deliberately the other signal: a SIGINT after a SIGTERM counts as a repeat too.
  stack.service.process().signal(SIGINT);
  EXPECT_EQ(stack.service.process().waitExit(5s), 1) << stack.service.log();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
  EXPECT_TRUE(contains(stack.service.log(), "SIGINT erneut empfangen")) << stack.service.log();
  // The connection broke without an answer, and the checks below show that the submission is as it
  // was before the archive request.
  EXPECT_EQ(reply.get().status, 0);
  EXPECT_EQ(stack.status(), "checked");
  EXPECT_EQ(stack.packages(), "0");
}

TEST(Shutdown, DrainTimeStopsTheRequestsStillRunning) {
  Stack stack("shutdown_drain", "/hang", "1s");
  auto reply = stack.archiveInBackground();
  ASSERT_TRUE(stack.tsa.waitForRequest(stack.mode, 10s)) << stack.service.log();
  auto signalled = std::chrono::steady_clock::now();
  stack.service.process().signal(SIGTERM);
  EXPECT_EQ(stack.service.process().waitExit(10s), 1) << stack.service.log();
  auto took = std::chrono::steady_clock::now() - signalled;
  // The lower bound shows that the running request was given its full drain time, the upper one
  // that the limit and not the 60s authority timeout ended it.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(contains(stack.service.log(), "drain time ran out")) << stack.service.log();
  // This line marks a complete stop, as in the slow archive test, so it must be absent when
  // requests were cut off.
  EXPECT_FALSE(contains(stack.service.log(), "Postwach beendet"));
  EXPECT_EQ(reply.get().status, 0);
  // The stopped archive wrote nothing.
  EXPECT_EQ(stack.status(), "checked");
  EXPECT_EQ(stack.packages(), "0");
}

}  // namespace
}  // namespace postwach
