// The write sequence of one check -- CreateSubmission, CreateExtraction,
// three CreateFinding, SetSubmissionStatus -- from several threads for a
// fixed time. Prints sequences per second; scripts/bench-store.sh runs it
// beside pgbench with the same statements.
//   BENCH_DATABASE_URL  connection string (required)
//   BENCH_THREADS       default 8
//   BENCH_SECONDS       default 10
//   BENCH_ACCOUNT       account id to write for (created when unset)
//   BENCH_TRANSACTION   1: the same rows through RecordCheck, one
//                       transaction in two round trips
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"

namespace {

using namespace postwach;

// A variable that is set but empty counts as unset, so BENCH_THREADS="" still gives 8 threads.
std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : fallback;
}

}  // namespace

int main() {
  std::string url = env("BENCH_DATABASE_URL", "");
  int threads = std::stoi(env("BENCH_THREADS", "8"));
  int seconds = std::stoi(env("BENCH_SECONDS", "10"));
  if (url.empty()) {
    std::fprintf(stderr, "BENCH_DATABASE_URL is required\n");
    return 2;
  }
  // The schema is brought up to date before the store opens and before the clock starts, so
  // migration time is not in the measured rate.
  if (auto ok = store::Migrate(url); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message().c_str());
    return 1;
  }
  auto opened = store::Open(core::Context::background(), url);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  store::Store& db = **opened;
  const core::Context ctx = core::Context::background();
  std::string account = env("BENCH_ACCOUNT", "");
  // Without BENCH_ACCOUNT each run adds another account; all threads write to the same one.
  if (account.empty()) account = db.CreateAccount(ctx, "Benchmark")->ID;

  const std::string payload =
      R"({"gegenleistung":"bezahlt","kennzeichnung_vorhanden":true,)"
      R"("kennzeichnung_wortlaut":"#werbung","kennzeichnung_vor_kuerzung":false})";
  const std::vector<std::string> sources = {"§ 5a Abs. 4 UWG", "BGH, Urteil vom 9. September 2021 – I ZR 90/20"};
  // Read only at the head of a sequence: one that has begun when the flag is set still runs to its
  // end and is counted.
  std::atomic<bool> stop{false};
  std::atomic<long> sequences{0}, failures{0};

  const bool transaction = env("BENCH_TRANSACTION", "0") == "1";
  auto recordCheck = [&] {
    store::NewCheck check{.AccountID = account,
                          .Platform = core::Platform::Instagram,
                          .PostType = "post",
                          .Caption = "Neue Kollektion im Test – ein langer Morgen am See #werbung",
                          .Status = core::SubmissionStatus::Checked,
                          .Payload = payload,
                          .ModelVersion = "regelbasiert-v1",
                          .PromptVersion = "v1",
                          .Image = std::nullopt,
                          .Findings = {}};
    // One finding per severity, the same rows that the separate statements below write.
    for (const auto& row : core::kSeverities) {
      check.Findings.push_back({.RuleID = "kennzeichnung-nach-kuerzung",
                                .RuleVersion = 1,
                                .Severity = row.value,
                                .Title = "Werbekennzeichnung erst nach der Kürzung",
                                .Fix = "Setzen Sie die Kennzeichnung an den Anfang.",
                                .Sources = sources});
    }
    return db.RecordCheck(ctx, check, nullptr).has_value();
  };
  // With BENCH_TRANSACTION=1 the first loop runs until stop is set, and the second then ends
  // before its first pass. Otherwise the first loop ends at once and the second does the work.
  // Each pass of either loop adds exactly one to sequences or failures.
  auto work = [&] {
    while (!stop && transaction) recordCheck() ? ++sequences : ++failures;
    while (!stop) {
      auto sub = db.CreateSubmission(ctx, account, core::Platform::Instagram, "post",
                                     "Neue Kollektion im Test – ein langer Morgen am See #werbung");
      // A failed step abandons the sequence, since the later calls need the ID it would have
      // returned; the thread goes on with a new submission.
      if (!sub) { ++failures; continue; }
      auto ex = db.CreateExtraction(ctx, sub->ID, payload, "regelbasiert-v1", "v1");
      if (!ex) { ++failures; continue; }
      bool ok = true;
      for (const auto& row : core::kSeverities) {
        // Once ok is false, the && skips the remaining findings and the status change.
        ok = ok && db.CreateFinding(ctx, sub->ID, ex->ID, "kennzeichnung-nach-kuerzung", 1,
                                    row.value, "Werbekennzeichnung erst nach der Kürzung",
                                    "Setzen Sie die Kennzeichnung an den Anfang.", sources)
                       .has_value();
      }
      ok = ok && db.SetSubmissionStatus(ctx, sub->ID, core::SubmissionStatus::Checked).has_value();
      ok ? ++sequences : ++failures;
    }
  };
  // Declared after everything the workers capture by reference, so the threads are joined before
  // those variables go away.
  std::vector<std::jthread> pool;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < threads; ++i) pool.emplace_back(work);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Must come before the clear: a jthread's destructor joins, and its own stop request does not
  // reach work, which takes no stop token. Without the flag the join would never return.
  stop = true;
  pool.clear();
  // Taken after the join, so the time covers the sequences that finished late. With 5100
  // sequences, 10 s of sleep and 0.2 s until the last thread ends, the rate is 5100 / 10.2 =
  // 500.0, not 510.0.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Standard output carries the rate alone, from successful sequences only; the summary goes to
  // standard error.
  std::printf("%.1f\n", static_cast<double>(sequences) / elapsed);
  std::fprintf(stderr, "store: %ld sequences in %.1f s with %d threads, %ld failures\n",
               sequences.load(), elapsed, threads, failures.load());
  // A single failed sequence makes the exit status 1, though the rate has been printed.
  return failures == 0 ? 0 : 1;
}
