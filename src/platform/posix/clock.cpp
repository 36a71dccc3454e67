/*
 * Implements the clock on POSIX: one shared object reads the monotonic time, which changes to the
 * wall clock do not move, while LocalTime converts wall-clock times separately.
 */
#include "platform/clock.h"

#include <time.h>

namespace vrx::platform {
namespace {

class MonotonicClock final : public Clock {
 public:
  uint32_t Milliseconds() override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);  // wraps at 2^32 like the Windows counter
  }

  void Sleep(uint32_t milliseconds) override {
    // 1500 ms becomes 1 s and 500000000 ns; the nanosecond field must stay below one second.
    timespec delay{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal cuts nanosleep short and leaves the unslept rest in delay, so the loop sleeps only
    // what remains.
    while (nanosleep(&delay, &delay) != 0) {
    }
  }
};

}  // namespace

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

Clock& SystemClock() {
  static MonotonicClock clock;
  return clock;
}

}  // namespace vrx::platform
