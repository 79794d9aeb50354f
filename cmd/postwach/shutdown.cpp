#include "shutdown.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/log.h"

namespace postwach {
namespace {

std::string signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// Signals are taken by sigwait on this thread alone, so nothing here has
// to be async-signal-safe.
void waitForSignals(std::stop_source stop, sigset_t set, std::chrono::milliseconds hardLimit) {
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  core::logLine(signalName(signal) +
                " empfangen: keine neuen Verbindungen, laufende Anfragen "
                "werden noch beendet");
  stop.request_stop();

  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(hardLimit);
  timespec limit{
      .tv_sec = static_cast<time_t>(seconds.count()),
      .tv_nsec = static_cast<long>(std::chrono::nanoseconds(hardLimit - seconds).count())};
  siginfo_t info;
  int second;
  do {
    second = sigtimedwait(&set, &info, &limit);
  } while (second < 0 && errno == EINTR);
  if (second > 0) {
    core::logLine(signalName(second) + " erneut empfangen: sofort beendet");
  } else {
    core::logLine("Beenden dauert zu lange: sofort beendet");
  }
  std::_Exit(1);
}

}  // namespace

void handleShutdownSignals(std::stop_source stop, std::chrono::milliseconds hardLimit) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(waitForSignals, std::move(stop), set, hardLimit).detach();
}

}  // namespace postwach
