#pragma once
// A clock for tests that runs K times faster than the machine's: a whole upgrade, with its
// 30-second restart wait and its status queries spaced 3 seconds apart, passes in a tenth of
// the time, while the order of events stays that of real time. Unlike StepClock it never jumps:
// every thread sees the same time pass, and a loop that polls the clock sees it move.
//
// Sleep(ms) sleeps ms / K for real, and at least 1 ms, so that a polling thread neither burns a
// core nor runs ahead of the others; loops that count their polls (not the clock) are thus not
// sped up.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/clock.h"

namespace vrx::test {

class ScaledClock : public platform::Clock {
 public:
  explicit ScaledClock(uint32_t factor, uint32_t startMs = 0)
      : factor_(factor), startMs_(startMs) {}

  uint32_t Milliseconds() override {
    const auto real = std::chrono::steady_clock::now() - started_;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(real).count();
    return startMs_ + static_cast<uint32_t>(ms) * factor_;
  }

  void Sleep(uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1u, milliseconds / factor_)));
  }

 private:
  const uint32_t factor_;
  const uint32_t startMs_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace vrx::test
