#include "web/fiber_loop.h"

#include <poll.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <utility>  // Boost 1.74 relies on it without including it

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <exception>
#include <list>
#include <new>

#include "core/log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define POSTWACH_FIBER_ASAN 1
#endif

namespace postwach::web {

namespace asio = boost::asio;

namespace {

// A fiber's stack is reserved, not committed: only the pages a handler
// touches take memory. Sanitizer builds use far larger frames.
#if defined(POSTWACH_FIBER_ASAN)
constexpr std::size_t kStackSize = 4 << 20;
#else
constexpr std::size_t kStackSize = 1 << 20;
#endif
// Ended fibers kept for the next requests, with their stacks.
constexpr std::size_t kSpareFibers = 128;

// The stack's lowest page is left inaccessible, so an overflow faults
// instead of writing into whatever lies below.
void* mapStack(std::size_t size) {
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  if (::mprotect(base, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE) != 0) {
    ::munmap(base, size);
    throw std::bad_alloc();
  }
  return base;
}

}  // namespace

struct FiberLoop::Fiber {
  void* stack = nullptr;
  ucontext_t context{};
  ucontext_t caller{};  // where the loop resumed it from
  std::function<void()> body;
  bool ended = false;
  std::list<std::unique_ptr<Fiber>>::iterator self;
#if defined(POSTWACH_FIBER_ASAN)
  void* fakeStack = nullptr;
  const void* callerBottom = nullptr;
  std::size_t callerSize = 0;
#endif

  ~Fiber() {
    if (stack) ::munmap(stack, kStackSize);
  }
};

namespace {

// Handed from resume to a fiber's first run, on the same thread.
thread_local FiberLoop::Fiber* entering = nullptr;

// Leaves the fiber for the loop; returns when the loop resumes it.
void switchToLoop(FiberLoop::Fiber& fiber) {
#if defined(POSTWACH_FIBER_ASAN)
  __sanitizer_start_switch_fiber(&fiber.fakeStack, fiber.callerBottom, fiber.callerSize);
#endif
  ::swapcontext(&fiber.context, &fiber.caller);
#if defined(POSTWACH_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fiber.fakeStack, &fiber.callerBottom, &fiber.callerSize);
#endif
}

// A fiber runs one body after another: after each it goes back to the loop
// as ended and is resumed with the next.
void fiberMain() {
  FiberLoop::Fiber& fiber = *entering;
#if defined(POSTWACH_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &fiber.callerBottom, &fiber.callerSize);
#endif
  while (true) {
    try {
      fiber.body();
    } catch (const std::exception& e) {
      core::logLine(std::string("http: request fiber ended by a fault: ") + e.what());
    } catch (...) {
      core::logLine("http: request fiber ended by a fault: unknown exception");
    }
    fiber.ended = true;
    switchToLoop(fiber);
  }
}

enum WakeState : int { kParked, kWoken, kTimedOut };

// The handle a parked fiber publishes. The timer lives on the fiber's
// stack and is reached only on the loop's thread, where it is unset once
// the fiber has gone on.
class ParkedFiber final : public core::fiber::Wakeup,
                          public std::enable_shared_from_this<ParkedFiber> {
 public:
  explicit ParkedFiber(asio::io_context& io) : io_(io) {}
  bool wake() override {
    int expected = kParked;
    if (!state.compare_exchange_strong(expected, kWoken)) return false;
    asio::post(io_, [self = shared_from_this()] {
      if (self->timer) self->timer->cancel();
    });
    return true;
  }
  std::atomic<int> state{kParked};
  asio::steady_timer* timer = nullptr;

 private:
  asio::io_context& io_;
};

}  // namespace

FiberLoop::FiberLoop(asio::io_context& io, std::function<void(std::function<void()>)> runAside)
    : io_(io), aside_(std::move(runAside)) {}

FiberLoop::~FiberLoop() = default;

void FiberLoop::start(std::function<void()> body) {
  if (running_) {  // from inside a fiber: after it, from the loop
    asio::post(io_, [this, body = std::move(body)]() mutable { start(std::move(body)); });
    return;
  }
  Fiber* fiber = nullptr;
  if (!spare_.empty()) {
    fiber = spare_.back();
    spare_.pop_back();
  } else {
    auto created = std::make_unique<Fiber>();
    created->stack = mapStack(kStackSize);
    ::getcontext(&created->context);
    created->context.uc_stack.ss_sp = created->stack;
    created->context.uc_stack.ss_size = kStackSize;
    created->context.uc_link = nullptr;
    ::makecontext(&created->context, fiberMain, 0);
    fiber = created.get();
    fibers_.push_back(std::move(created));
    fiber->self = std::prev(fibers_.end());
    entering = fiber;
  }
  fiber->body = std::move(body);
  fiber->ended = false;
  ++active_;
  resume(*fiber);
}

void FiberLoop::resume(Fiber& fiber) {
  running_ = &fiber;
  core::fiber::setCurrent(this);
#if defined(POSTWACH_FIBER_ASAN)
  void* fakeStack = nullptr;
  __sanitizer_start_switch_fiber(&fakeStack, fiber.stack, kStackSize);
#endif
  ::swapcontext(&fiber.caller, &fiber.context);
#if defined(POSTWACH_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#endif
  core::fiber::setCurrent(nullptr);
  running_ = nullptr;
  if (fiber.ended) finished(fiber);
}

void FiberLoop::suspend() { switchToLoop(*running_); }

void FiberLoop::finished(Fiber& fiber) {
  --active_;
  fiber.body = nullptr;  // what the handler held goes now
  if (spare_.size() < kSpareFibers) {
    spare_.push_back(&fiber);
  } else {
    fibers_.erase(fiber.self);
  }
}

int FiberLoop::waitReady(int fd, short events, std::chrono::milliseconds timeout) {
  if (closing_) return -1;
  Fiber& self = *running_;
  boost::system::error_code ec;
  // The descriptor borrows the socket for this wait only: the connection
  // may be used from another I/O thread next time.
  asio::posix::stream_descriptor descriptor(io_);
  descriptor.assign(fd, ec);
  if (ec) return -1;
  asio::steady_timer timer(io_, timeout);
  int pending = 0;
  int outcome = 0;
  auto settle = [&](int result) {
    if (outcome == 0 && result != 0) {
      outcome = result;
      timer.cancel();
      descriptor.cancel(ec);
    }
    if (--pending == 0) resume(self);
  };
  auto onReady = [&](const boost::system::error_code& error) {
    settle(!error ? 1 : error == asio::error::operation_aborted ? 0 : -1);
  };
  if (events & POLLIN) {
    ++pending;
    descriptor.async_wait(asio::posix::stream_descriptor::wait_read, onReady);
  }
  if (events & POLLOUT) {
    ++pending;
    descriptor.async_wait(asio::posix::stream_descriptor::wait_write, onReady);
  }
  ++pending;
  timer.async_wait([&](const boost::system::error_code& error) {
    if (!error && outcome == 0) descriptor.cancel(ec);
    settle(0);
  });
  suspend();
  descriptor.release();
  return outcome;
}

void FiberLoop::runAside(const std::function<void()>& work) {
  if (closing_) return work();
  Fiber& self = *running_;
  std::exception_ptr failure;
  aside_([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    asio::post(io_, [this, &self] { resume(self); });
  });
  suspend();
  if (failure) std::rethrow_exception(failure);
}

void FiberLoop::park(std::chrono::milliseconds timeout,
                     const std::function<void(std::shared_ptr<core::fiber::Wakeup>)>& publish) {
  if (closing_) return;
  Fiber& self = *running_;
  auto wakeup = std::make_shared<ParkedFiber>(io_);
  asio::steady_timer timer(io_, timeout);
  wakeup->timer = &timer;
  timer.async_wait([&](const boost::system::error_code&) {
    int expected = kParked;
    wakeup->state.compare_exchange_strong(expected, kTimedOut);
    resume(self);
  });
  publish(wakeup);
  suspend();
  wakeup->timer = nullptr;
}

}  // namespace postwach::web
