#include "upgrade/restart_check.h"

#include <cstring>
#include <utility>

#include "core/bounded_copy.h"

namespace vrx::upgrade {

uint32_t RestartUnitsPassed(const RestartCheckSettings& settings, uint32_t startMs,
                            uint32_t nowMs) {
  // The shifted counter has only 32 - unitShift bits, so a wrap adds that range back. With
  // unitShift 5 it is 134217728: a start at unit 134217727 and a now at unit 2 give 3.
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

RequestOutcome QueryVersion(DeviceState& device, const StepSettings& settings,
                            platform::Clock& clock, int32_t* bytes, const CancelToken* cancel,
                            RequestObserver* observer, platform::Socket connected) {
  device.info.softwareVersion[0] = '\0';
  return RunStatusQuery(device, settings, clock, std::move(connected), cancel, bytes, observer);
}

std::string_view ImageVersion(const FirmwareImage& image) {
  const char* text = image.Version();
  // The bound stops at the header's end when the text has no terminator.
  return std::string_view(text, strnlen(text, kFirmwareHeaderSize - kFirmwareVersionOffset));
}

bool VersionMatches(const DeviceInfo& info, std::string_view expected, bool variantImage) {
  return VersionMatches(FieldText(info.softwareVersion), expected, variantImage);
}

bool VersionMatches(std::string_view reported, std::string_view expected, bool variantImage) {
  return variantImage || reported == expected;
}

}  // namespace vrx::upgrade
