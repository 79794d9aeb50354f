#pragma once
// Request fibers on one I/O thread: a handler runs on the thread's own
// event loop, and where it would wait (a database socket, a pooled
// connection, slow work put aside) its fiber is suspended and the loop
// serves other connections. Everything here runs on the loop's one thread,
// except Wakeup::wake.
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "core/fiber.h"

namespace boost::asio {
class io_context;
}

namespace postwach::web {

class FiberLoop final : public core::fiber::Scheduler {
 public:
  // runAside hands a job to a thread off the loop.
  FiberLoop(boost::asio::io_context& io, std::function<void(std::function<void()>)> runAside);
  ~FiberLoop() override;
  FiberLoop(const FiberLoop&) = delete;
  FiberLoop& operator=(const FiberLoop&) = delete;

  // Starts body as a fiber; it runs until its first wait before this
  // returns. An exception that leaves body is logged and ends only it.
  void start(std::function<void()> body);

  // Fibers started and not yet ended.
  std::size_t active() const { return active_; }

  // From now on every wait ends at once, so that suspended fibers run to
  // their end when the loop turns a few more times (for a stop).
  void closeWaits() { closing_ = true; }

  int waitReady(int fd, short events, std::chrono::milliseconds timeout) override;
  void runAside(const std::function<void()>& work) override;
  void park(std::chrono::milliseconds timeout,
            const std::function<void(std::shared_ptr<core::fiber::Wakeup>)>& publish) override;

  struct Fiber;

 private:
  void resume(Fiber& fiber);
  void suspend();
  void finished(Fiber& fiber);

  boost::asio::io_context& io_;
  std::function<void(std::function<void()>)> aside_;
  Fiber* running_ = nullptr;
  std::list<std::unique_ptr<Fiber>> fibers_;  // every fiber with its stack
  std::vector<Fiber*> spare_;  // ended ones, kept for the next requests
  std::size_t active_ = 0;
  bool closing_ = false;
};

}  // namespace postwach::web
