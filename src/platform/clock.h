#pragma once
// The millisecond counter and sleeping, behind an interface so that tests can jump ahead in
// time or wrap the counter without waiting.

#include <cstdint>
#include <ctime>

namespace vrx::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since some fixed start; wraps at 2^32.
  virtual uint32_t Milliseconds() = 0;
  virtual void Sleep(uint32_t milliseconds) = 0;
};

// The real clock of the machine.
Clock& SystemClock();

// The wall-clock time `when` in the local time zone.
std::tm LocalTime(std::time_t when);

}  // namespace vrx::platform
