#include "upgrade/restart_check.h"

#include <cstring>
#include <utility>

#include "core/bounded_copy.h"

namespace vrx::upgrade {

uint32_t RestartUnitsPassed(const RestartCheckSettings& settings, uint32_t startMs,
                            uint32_t nowMs) {
  const uint64_t wrap = uint64_t{1} << (32 - settings.unitShift);
  uint64_t start = startMs >> settings.unitShift;
  uint64_t now = nowMs >> settings.unitShift;
  if (now < start)
    now += wrap;
  return static_cast<uint32_t>(now - start);
}

bool RestartWaitOver(const RestartCheckSettings& settings, uint32_t startMs, uint32_t nowMs) {
  return RestartUnitsPassed(settings, startMs, nowMs) >= settings.waitUnits;
}

bool WaitForRestart(const RestartCheckSettings& settings, platform::Clock& clock,
                    const CancelToken& cancel, RestartWaitObserver& observer) {
  const uint32_t start = clock.Milliseconds();
  const uint32_t unitMs = uint32_t{1} << settings.unitShift;
  // A sleep no longer than a cancel slice, so that a cancel is seen at once.
  const uint32_t step = unitMs < 50 ? unitMs : 50;
  for (;;) {
    const uint32_t passed = RestartUnitsPassed(settings, start, clock.Milliseconds());
    observer.WaitProgress(passed);
    if (cancel.Cancelled())
      return false;
    if (passed >= settings.waitUnits)
      return true;
    clock.Sleep(step);
  }
}

RequestOutcome QueryVersion(DeviceState& device, const StepSettings& settings,
                            platform::Clock& clock, int32_t* bytes, const CancelToken* cancel,
                            RequestObserver* observer, platform::Socket connected) {
  device.info.softwareVersion[0] = '\0';
  return RunStatusQuery(device, settings, clock, std::move(connected), cancel, bytes, observer);
}

std::string_view ImageVersion(const FirmwareImage& image) {
  const char* text = image.Version();
  return std::string_view(text, strnlen(text, kFirmwareHeaderSize - kFirmwareVersionOffset));
}

bool VersionMatches(const DeviceInfo& info, std::string_view expected, bool variantImage) {
  return VersionMatches(FieldText(info.softwareVersion), expected, variantImage);
}

bool VersionMatches(std::string_view reported, std::string_view expected, bool variantImage) {
  return variantImage || reported == expected;
}

VersionCheck::VersionCheck(std::string_view expected, std::string_view versionBefore,
                           bool variantImage, uint32_t firstQueryMs, uint32_t limitMs)
    : expected_(expected),
      before_(versionBefore),
      variant_(variantImage),
      first_(firstQueryMs),
      limit_(limitMs) {}

bool VersionCheck::MayStartQuery(uint32_t nowMs) const {
  return nowMs - first_ <= limit_;
}

bool VersionCheck::AsksAgainAfter(std::string_view reported) const {
  return !VersionMatches(reported, expected_, variant_) && reported == before_;
}

VersionVerdict VersionCheck::Answer(bool answered, std::string_view reported) {
  if (!answered)
    return VersionVerdict::AskAgain;
  anyAnswer_ = true;
  if (VersionMatches(reported, expected_, variant_))
    return VersionVerdict::Upgraded;
  return reported == before_ ? VersionVerdict::AskAgain : VersionVerdict::NotMatching;
}

VersionVerdict VersionCheck::Final() const {
  return anyAnswer_ ? VersionVerdict::NotMatching : VersionVerdict::NoResponse;
}

}  // namespace vrx::upgrade
