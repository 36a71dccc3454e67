#pragma once
// A clock for tests: time moves only when the code under test sleeps, so a 30-second wait
// passes at once and a test can start just below the counter's wrap.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace vrx::test {

class StepClock : public platform::Clock {
 public:
  explicit StepClock(uint32_t startMs = 0) : now_(startMs) {}
  uint32_t Milliseconds() override { return now_.load(); }
  void Sleep(uint32_t milliseconds) override {
    now_.fetch_add(milliseconds);
    sleeps_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(milliseconds);
  }
  uint32_t SleepCount() const { return sleeps_.load(); }
  // Every sleep's length, in order.
  std::vector<uint32_t> Sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  std::atomic<uint32_t> now_;
  std::atomic<uint32_t> sleeps_{0};
  mutable std::mutex mutex_;
  std::vector<uint32_t> log_;
};

}  // namespace vrx::test
