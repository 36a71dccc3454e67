#pragma once
// After a transfer: the wait while the device writes the image and restarts, and the check of
// the version it then reports. Both front ends use these; what differs between them is data:
// the wizard waits 937 units of 32 ms and then asks, 3 s apart, starting no query later than
// 120 s after the wait; the command line waits --restart-wait seconds and asks every 2 s until
// --verify-timeout.

#include <cstdint>
#include <string_view>

#include "core/records.h"
#include "platform/clock.h"
#include "upgrade/cancel.h"
#include "upgrade/device_steps.h"

namespace vrx::upgrade {

struct RestartCheckSettings {
  uint32_t unitShift = 0;  // a unit of the wait is 2^unitShift ms of the clock
  uint32_t waitUnits = 30000;
  int queryLimit = 0;              // status queries after the wait; 0: until checkTimeoutMs
  uint32_t querySpacingMs = 2000;  // from the start of one query to the start of the next
  uint32_t checkTimeoutMs = 0;     // 0: no limit but queryLimit
};

// The wizard's: about 30 s in units of 32 ms, then queries 3 s apart, the last one starting no
// later than 120 s after the wait.
inline constexpr RestartCheckSettings kWizardRestartCheck{5, 937, 0, 3000, 120000};

// Units of the wait passed from `startMs` to `nowMs`; the unit counter (the millisecond clock
// shifted by unitShift) may have wrapped once.
uint32_t RestartUnitsPassed(const RestartCheckSettings& settings, uint32_t startMs, uint32_t nowMs);
bool RestartWaitOver(const RestartCheckSettings& settings, uint32_t startMs, uint32_t nowMs);

// Told about the wait as it goes; the front end shows it (and may cancel).
class RestartWaitObserver {
 public:
  virtual ~RestartWaitObserver() = default;
  virtual void WaitProgress(uint32_t unitsPassed) = 0;
};

// Waits for the restart on the calling thread, reporting the units passed at every look at the
// clock (one unit's sleep apart). False when cancelled.
bool WaitForRestart(const RestartCheckSettings& settings, platform::Clock& clock,
                    const CancelToken& cancel, RestartWaitObserver& observer);

// One status query for the version (RunStatusQuery): the old version is cleared first, so a
// page without the Software Version row leaves it empty and never passes for the new one. The
// version is then in device.info (the lenient reading) or device.page (the strict one). The
// first exchange goes on `connected` when given.
RequestOutcome QueryVersion(DeviceState& device, const StepSettings& settings,
                            platform::Clock& clock, int32_t* bytes = nullptr,
                            const CancelToken* cancel = nullptr,
                            RequestObserver* observer = nullptr, platform::Socket connected = {});

// The image's version: the text at its header's offset 92, never read past the header.
std::string_view ImageVersion(const FirmwareImage& image);

// True when the device reports `expected` exactly (letter case counts, no prefix match), or
// whatever it reports when the image is the phone variant, whose version is not compared.
bool VersionMatches(const DeviceInfo& info, std::string_view expected, bool variantImage);
bool VersionMatches(std::string_view reported, std::string_view expected, bool variantImage);

// The wizard's verdict over the status queries after the restart. The device may serve its old
// page for a while as it writes its flash, or stay silent for longer than one query: a query
// that gets no answer, or the version the device had before the upgrade request, is asked
// again; the version expected (any answer, for the phone variant) ends the check at once, and
// so does any other answer. No query starts later than `limitMs` after the first.
enum class VersionVerdict {
  AskAgain,     // another query, if one may still start
  Upgraded,     // the device reports the expected version
  NotMatching,  // it reported another version, or still its old one when time ran out
  NoResponse,   // no query was answered
};

class VersionCheck {
 public:
  VersionCheck(std::string_view expected, std::string_view versionBefore, bool variantImage,
               uint32_t firstQueryMs, uint32_t limitMs);

  // Whether a query may start at `nowMs` (the millisecond clock, which may wrap).
  bool MayStartQuery(uint32_t nowMs) const;
  // The verdict after a query: answered with `reported`, or not answered.
  VersionVerdict Answer(bool answered, std::string_view reported);
  // Whether an answer with `reported` would be asked again.
  bool AsksAgainAfter(std::string_view reported) const;
  // The verdict once no query may start any more.
  VersionVerdict Final() const;

 private:
  std::string_view expected_;
  std::string_view before_;
  bool variant_;
  uint32_t first_;
  uint32_t limit_;
  bool anyAnswer_ = false;
};

}  // namespace vrx::upgrade
