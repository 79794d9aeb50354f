// PostgreSQL restarted while the service is under load: requests during
// the outage fail fast with their documented answers, /health keeps
// answering, the service recovers on its own, and no tenant ever sees
// another's data or a half-written check.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "support/pgcluster.h"
#include "support/service.h"
#include "support/text.h"

namespace postwach {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::contains;
using testing::cookieHeader;
using testing::HttpReply;
using testing::query;
using testing::queryValue;
using testing::Service;
using testing::urlEncode;

// No request may take longer than this, outage or not.
constexpr auto kRequestBound = 5s;
constexpr auto kHealthBound = 2s;
// How long the service may take to work again once the database is back.
constexpr auto kRecoveryBound = 5s;

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

struct Tenant {
  std::string email;
  std::string marker;  // in every caption of this tenant, and nowhere else
  std::string cookie;
  std::string accountID;
  std::string firstSubmission;
};

// What became of one request.
enum class Outcome { Success, DocumentedFailure, Wrong };

struct Record {
  std::string what;
  int status;
  Clock::time_point started;
  Clock::duration took;
  Outcome outcome;
  std::string detail;
};

// Answers a database outage may give, by route. Sessions cannot be read
// then, so guarded routes answer as for a visitor who is not logged in.
bool notLoggedIn(const HttpReply& r, bool page) {
  if (page) return r.status == 303 && r.header("location") == "/login";
  return r.status == 401 && r.body == "nicht angemeldet\n";
}
bool failedWith(const HttpReply& r, int status, std::initializer_list<const char*> prefixes) {
  if (r.status != status || r.header("content-type") != "text/plain; charset=utf-8") return false;
  for (const char* prefix : prefixes) {
    if (startsWith(r.body, prefix) && r.body.ends_with("\n")) return true;
  }
  return false;
}

std::string describe(const HttpReply& r) {
  return std::to_string(r.status) + " " + r.header("location") + " " + r.body.substr(0, 120);
}

class DatabaseFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::query(cluster_.conninfo(), "CREATE DATABASE postwach");
    dir_ = testing::makeTempDir("postwach-dbfault");
    storage_ = {.conninfo = cluster_.conninfo() + " dbname=postwach",
                .assetDir = dir_ / "assets",
                .dossierDir = dir_ / "dossiers"};
    service_ = std::make_unique<Service>(storage_, POSTWACH_SOURCE_DIR "/rules");
    tenants_ = {{.email = "alpha@example.de", .marker = "Mandant Alpha"},
                {.email = "beta@example.de", .marker = "Mandant Beta"}};
    for (Tenant& t : tenants_) {
      t.cookie = cookieHeader(service_->registerUser(t.email));
      t.accountID = *queryValue(storage_.conninfo,
                                "SELECT account_id FROM app_user WHERE email = '" + t.email + "'");
      auto reply = check(t, 0);
      ASSERT_EQ(reply.status, 200) << reply.body;
      t.firstSubmission = submissionOf(reply);
    }
    expectedFindings_ =
        *queryValue(storage_.conninfo, "SELECT count(*) FROM finding WHERE submission_id = '" +
                                           tenants_[0].firstSubmission + "'");
  }
  void TearDown() override {
    service_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  HttpReply check(const Tenant& t, int n) const {
    return service_->postForm("/pruefen",
                              urlEncode({{"platform", "instagram"},
                                         {"post_type", "feed"},
                                         {"consideration", "bezahlt"},
                                         {"caption", t.marker + " Beitrag " + std::to_string(n)}}),
                              t.cookie);
  }
  static std::string submissionOf(const HttpReply& reply) {
    std::smatch m;
    if (!std::regex_search(reply.body, m,
                           std::regex("name=\"submission_id\" value=\"([0-9a-f-]{36})\""))) {
      return "";
    }
    return m[1];
  }
  const Tenant& other(const Tenant& t) const {
    return &t == &tenants_[0] ? tenants_[1] : tenants_[0];
  }

  // Judges one request of each kind; Wrong for anything neither success
  // nor a documented failure, and for another tenant's data.
  Outcome judgeCheck(const Tenant& t, const HttpReply& r, std::string& detail) {
    detail = describe(r);
    if (r.status == 200) {
      std::string id = submissionOf(r);
      if (id.empty()) return Outcome::Wrong;
      std::lock_guard lock(mutex_);
      checkedIDs_.emplace_back(id, t.accountID);
      return Outcome::Success;
    }
    if (notLoggedIn(r, false) ||
        failedWith(r, 503, {"Beitrag konnte nicht gespeichert werden: "})) {
      return Outcome::DocumentedFailure;
    }
    return Outcome::Wrong;
  }
  // Every submission the list links to is collected
  // and checked against the tenant's account at the end.
  Outcome judgeList(const Tenant& t, const HttpReply& r, std::string& detail) {
    detail = describe(r);
    if (r.status == 200 && contains(r.body, "/beitraege/" + t.firstSubmission + "\"")) {
      static const std::regex link("href=\"/beitraege/([0-9a-f-]{36})\"");
      std::lock_guard lock(mutex_);
      for (std::sregex_iterator it(r.body.begin(), r.body.end(), link), end; it != end; ++it) {
        listedIDs_.emplace((*it)[1], t.accountID);
      }
      return Outcome::Success;
    }
    if (notLoggedIn(r, true) || failedWith(r, 503, {"Beiträge konnten nicht geladen werden: "})) {
      return Outcome::DocumentedFailure;
    }
    return Outcome::Wrong;
  }
  Outcome judgeDetail(const Tenant& t, const HttpReply& r, std::string& detail) {
    detail = describe(r);
    if (r.status == 200 && contains(r.body, t.marker + " Beitrag 0") &&
        !contains(r.body, other(t).marker)) {
      return Outcome::Success;
    }
    if (notLoggedIn(r, true) || failedWith(r, 404, {"Beitrag nicht gefunden"}) ||
        failedWith(
            r, 503,
            {"Beitrag konnte nicht geladen werden: ", "Findings konnten nicht geladen werden: ",
             "Beteiligte konnten nicht geladen werden: ",
             "Assets konnten nicht geladen werden: "})) {
      return Outcome::DocumentedFailure;
    }
    return Outcome::Wrong;
  }
  static Outcome judgeLogin(const HttpReply& r, std::string& detail) {
    detail = describe(r);
    if (r.status == 303 && r.header("location") == "/" && !testing::sessionToken(r).empty()) {
      return Outcome::Success;
    }
    if (r.status == 200 && (contains(r.body, "E-Mail oder Passwort falsch") ||
                            contains(r.body, "Sitzung konnte nicht gestartet werden"))) {
      return Outcome::DocumentedFailure;
    }
    return Outcome::Wrong;
  }

  // Runs one request, timed; a request that throws (no answer in time,
  // connection dropped) is Wrong.
  void timed(const std::string& what, const std::function<Outcome(std::string&)>& request) {
    Record record{.what = what,
                  .status = 0,
                  .started = Clock::now(),
                  .took = {},
                  .outcome = Outcome::Wrong,
                  .detail = ""};
    try {
      record.outcome = request(record.detail);
      record.status = std::stoi(record.detail);
    } catch (const std::exception& e) {
      record.detail = std::string("no answer: ") + e.what();
    }
    record.took = Clock::now() - record.started;
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }

  // The client threads: per tenant one checking, one reading pages, one
  // logging in; and one asking /health.
  void startLoad() {
    for (const Tenant& t : tenants_) {
      clients_.emplace_back([this, &t](std::stop_token stop) {
        for (int n = 1; !stop.stop_requested(); ++n) {
          timed("check", [&](std::string& d) { return judgeCheck(t, check(t, n), d); });
          std::this_thread::sleep_for(10ms);
        }
      });
      clients_.emplace_back([this, &t](std::stop_token stop) {
        while (!stop.stop_requested()) {
          timed("list", [&](std::string& d) {
            // The list pages by 50, newest first: the first submission is
            // found by its caption.
            return judgeList(t,
                             service_->get("/beitraege?" + urlEncode({{"q", t.marker + " Beitrag 0"}}),
                                           t.cookie),
                             d);
          });
          timed("detail", [&](std::string& d) {
            return judgeDetail(t, service_->get("/beitraege/" + t.firstSubmission, t.cookie), d);
          });
          std::this_thread::sleep_for(10ms);
        }
      });
      clients_.emplace_back([this, &t](std::stop_token stop) {
        while (!stop.stop_requested()) {
          timed("login", [&](std::string& d) {
            return judgeLogin(service_->postForm("/login", urlEncode({{"email", t.email},
                                                                      {"password", "geheim123"}})),
                              d);
          });
          std::this_thread::sleep_for(100ms);
        }
      });
    }
    clients_.emplace_back([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto started = Clock::now();
        bool ok = false;
        try {
          auto r = service_->get("/health");
          ok = r.status == 200 && r.body == "{\"ok\":true}";
        } catch (const std::exception&) {
        }
        auto took = Clock::now() - started;
        if (!ok || took > kHealthBound) ++healthFailures_;
        ++healthAnswers_;
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  void stopLoad() {
    for (auto& c : clients_) c.request_stop();
    clients_.clear();  // joins
  }
  // Waits, reading the service's log meanwhile so that its pipe never fills.
  void pause(Clock::duration d) {
    auto end = Clock::now() + d;
    while (Clock::now() < end) {
      service_->drainLog();
      std::this_thread::sleep_for(100ms);
    }
  }

  testing::PgCluster cluster_;
  std::filesystem::path dir_;
  testing::Storage storage_;
  std::unique_ptr<Service> service_;
  std::vector<Tenant> tenants_;
  std::string expectedFindings_;

  std::mutex mutex_;
  std::vector<Record> records_;
  std::vector<std::pair<std::string, std::string>> checkedIDs_;  // submission, account
  std::set<std::pair<std::string, std::string>> listedIDs_;      // submission, account
  std::atomic<int> healthAnswers_{0}, healthFailures_{0};
  std::vector<std::jthread> clients_;
};

TEST_F(DatabaseFaultTest, RestartUnderLoad) {
  auto begin = Clock::now();
  startLoad();
  pause(2s);
  auto down = Clock::now();
  cluster_.stop();
  auto stopped = Clock::now();
  pause(3s);
  cluster_.start();
  auto up = Clock::now();
  auto ms = [&](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - begin).count();
  };
  std::cout << "stop " << ms(down) << ".." << ms(stopped) << " ms, up at " << ms(up) << " ms\n";

  // The service works again on its own: a check goes through.
  Clock::time_point recovered{};
  while (Clock::now() - up < kRecoveryBound) {
    service_->drainLog();
    try {
      if (check(tenants_[0], 1000).status == 200) {
        recovered = Clock::now();
        break;
      }
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(recovered, Clock::time_point{})
      << "no check succeeded within " << kRecoveryBound.count() << " s of the restart";
  pause(3s);
  stopLoad();

  // Every request got an answer in time; each was a success or one of the
  // documented failures; requests begun once the service had recovered all
  // succeeded; and there were failures only around the outage.
  std::map<std::string, std::array<int, 3>> counts;
  std::map<std::string, std::map<int, int>> failureStatuses;
  Clock::duration slowest{};
  int wrong = 0, failedAfterRecovery = 0, failedBeforeOutage = 0;
  for (const Record& r : records_) {
    ++counts[r.what][static_cast<int>(r.outcome)];
    if (r.outcome != Outcome::Success) ++failureStatuses[r.what][r.status];
    slowest = std::max(slowest, r.took);
    EXPECT_LT(r.took, kRequestBound)
        << r.what << " took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(r.took).count() << " ms";
    if (r.outcome == Outcome::Wrong) {
      ++wrong;
      ADD_FAILURE() << r.what << ": " << r.detail;
    }
    if (r.outcome != Outcome::Success && r.started > recovered + 500ms) ++failedAfterRecovery;
    if (r.outcome != Outcome::Success && r.started + r.took < down) {
      ++failedBeforeOutage;
      if (failedBeforeOutage < 5) {
        std::cout << r.what << " at " << ms(r.started)
                  << " ms failed before the outage: " << r.detail << "\n";
      }
    }
  }
  for (const auto& [what, c] : counts) {
    std::cout << what << ": " << c[0] << " ok, " << c[1] << " failed as documented (";
    for (const auto& [status, n] : failureStatuses[what]) std::cout << " " << n << "x" << status;
    std::cout << " ), " << c[2] << " wrong\n";
  }
  std::cout << "slowest request "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
  std::cout << "recovered "
            << std::chrono::duration_cast<std::chrono::milliseconds>(recovered - up).count()
            << " ms after the database was back\n";
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(failedAfterRecovery, 0);
  EXPECT_EQ(failedBeforeOutage, 0);
  for (const char* what : {"check", "list", "detail", "login"}) {
    EXPECT_GT(counts[what][0], 0) << what;
    EXPECT_GT(counts[what][1], 0) << what << " never failed: was the database really down?";
  }
  EXPECT_GT(healthAnswers_.load(), 50);
  EXPECT_EQ(healthFailures_.load(), 0);
  // Nothing ended a request or a connection by a fault.
  service_->drainLog();
  EXPECT_EQ(service_->log().find("http: "), std::string::npos) << service_->log();

  // Every check is whole and in its tenant's account: the submission, its
  // extraction and all findings, or nothing.
  auto broken = query(storage_.conninfo,
                      "SELECT s.id, s.caption, s.status, "
                      "(SELECT count(*) FROM extraction e WHERE e.submission_id = s.id), "
                      "(SELECT count(*) FROM finding f WHERE f.submission_id = s.id) "
                      "FROM submission s WHERE s.status <> 'checked' "
                      "OR (SELECT count(*) FROM extraction e WHERE e.submission_id = s.id) <> 1 "
                      "OR (SELECT count(*) FROM finding f WHERE f.submission_id = s.id) <> " +
                          expectedFindings_);
  EXPECT_TRUE(broken.empty()) << broken.size() << " incomplete checks, e.g. " << *broken[0][0];
  std::map<std::string, std::string> owner;  // submission -> account
  for (const auto& row :
       query(storage_.conninfo, "SELECT id, account_id, caption FROM submission")) {
    owner[*row[0]] = *row[1];
    const Tenant& t = *row[1] == tenants_[0].accountID ? tenants_[0] : tenants_[1];
    EXPECT_TRUE(startsWith(*row[2], t.marker + " "))
        << *row[0] << " of " << t.email << ": " << *row[2];
  }
  std::set<std::string> answered;
  for (const auto& [id, account] : checkedIDs_) {
    EXPECT_EQ(owner[id], account) << "answered check " << id;
    answered.insert(id);
  }
  EXPECT_EQ(answered.size(), checkedIDs_.size());
  for (const auto& [id, account] : listedIDs_) EXPECT_EQ(owner[id], account) << "listed " << id;
}

}  // namespace
}  // namespace postwach
