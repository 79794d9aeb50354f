#pragma once
// Termination signals: SIGTERM or SIGINT asks the service to stop in order;
// a second one, or the stop taking much longer than it may, ends the
// process at once with exit status 1.
#include <chrono>
#include <stop_token>

namespace postwach {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
// it starts afterwards, and starts the thread that waits for them. The
// first signal requests stop; from then on the process has hardLimit to
// end before it is ended without further ado.
void handleShutdownSignals(std::stop_source stop, std::chrono::milliseconds hardLimit);

}  // namespace postwach
