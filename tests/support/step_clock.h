#pragma once
// A clock for tests: a sleep passes at once and moves the clock on by its length, so a
// 30-second wait passes at once and a test can start just below the counter's wrap.
//
// Two options:
// - RealTime::Follow: the clock also runs with the machine's clock, so that loops that wait on
//   a socket (and not in Sleep) still see time pass;
// - SetRealSleepsUpTo(ms): sleeps of at most this length are polls (1 ms) and idle steps
//   (the main thread's 10 ms once the listener has taken over). They are slept for real, so
//   that a polling or idle thread neither burns a core nor runs the clock ahead of the other
//   threads' deadlines; longer sleeps (the restart wait's 32 ms steps) still pass at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/clock.h"

namespace vrx::test {

class StepClock : public platform::Clock {
 public:
  enum class RealTime { Ignore, Follow };

  explicit StepClock(uint32_t startMs = 0, RealTime realTime = RealTime::Ignore)
      : now_(startMs), follow_(realTime == RealTime::Follow) {}

  uint32_t Milliseconds() override {
    uint32_t now = now_.load();
    if (follow_) {
      auto real = std::chrono::steady_clock::now() - started_;
      now += static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(real).count());
    }
    return now;
  }

  void Sleep(uint32_t milliseconds) override {
    sleeps_.fetch_add(1);
    if (static_cast<int64_t>(milliseconds) <= realSleepsUpTo_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
      if (!follow_)
        now_.fetch_add(milliseconds);
      return;
    }
    now_.fetch_add(milliseconds);
  }

  void SetRealSleepsUpTo(uint32_t milliseconds) { realSleepsUpTo_.store(milliseconds); }
  uint32_t SleepCount() const { return sleeps_.load(); }

 private:
  std::atomic<uint32_t> now_;
  const bool follow_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<uint32_t> sleeps_{0};
  std::atomic<int64_t> realSleepsUpTo_{-1};
};

}  // namespace vrx::test
