#pragma once
// Request fibers. The HTTP server runs a handler that mostly waits on the
// database as a fiber on its I/O thread, so that one thread per core serves
// many requests without a thread switch per wait. Code that would block
// the thread (a socket wait, a wait for a pooled connection, slow work)
// asks the running fiber's scheduler instead; outside a fiber there is
// none, and the same code blocks its thread as before.
#include <chrono>
#include <functional>
#include <memory>

namespace postwach::core::fiber {

// A parked fiber's handle for whoever may wake it; usable from any thread.
class Wakeup {
 public:
  virtual ~Wakeup() = default;
  // True when this call woke the fiber; false when it had woken already
  // (by another call or because its time ran out).
  virtual bool wake() = 0;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Suspends the running fiber until fd is ready for `events` (POLLIN,
  // POLLOUT or both) or timeout passes. Like poll: 1 when ready, 0 when
  // the time ran out, -1 when the wait itself failed.
  virtual int waitReady(int fd, short events, std::chrono::milliseconds timeout) = 0;
  // Runs work on a thread of its own and returns once it has run.
  virtual void runAside(const std::function<void()>& work) = 0;
  // Suspends the running fiber until its handle is woken or timeout
  // passes. `publish` gets the handle before the fiber is suspended.
  virtual void park(std::chrono::milliseconds timeout,
                    const std::function<void(std::shared_ptr<Wakeup>)>& publish) = 0;
};

// The scheduler of the fiber running on this thread, or null.
Scheduler* current();
void setCurrent(Scheduler* scheduler);

// Slow work (a password hash, an image, a PDF): aside when in a fiber, so
// that the I/O thread goes on serving; inline otherwise.
inline void runSlow(const std::function<void()>& work) {
  if (Scheduler* scheduler = current()) return scheduler->runAside(work);
  work();
}

}  // namespace postwach::core::fiber
