#include "core/fiber.h"

namespace postwach::core::fiber {
namespace {
thread_local Scheduler* running = nullptr;
}

Scheduler* current() { return running; }
void setCurrent(Scheduler* scheduler) { running = scheduler; }

}  // namespace postwach::core::fiber
