#include "platform/clock.h"

#include <windows.h>
// windows.h first: mmsystem.h relies on its types.
#include <mmsystem.h>

namespace vrx::platform {
namespace {

// The multimedia timer counts milliseconds since the system started and wraps at 2^32, which
// is what every time-out of the wizard is counted against.
class MultimediaClock final : public Clock {
 public:
  uint32_t Milliseconds() override { return static_cast<uint32_t>(timeGetTime()); }
  void Sleep(uint32_t milliseconds) override { ::Sleep(milliseconds); }
};

}  // namespace

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  localtime_s(&local, &when);
  return local;
}

Clock& SystemClock() {
  static MultimediaClock clock;
  return clock;
}

}  // namespace vrx::platform
