#pragma once
// The version gate of a two-phase build: whether the device's software can take the firmware
// image directly (Target) or needs the transition image first (Transition).

#include <cstdint>
#include <string_view>

#include "core/records.h"

namespace vrx::app {

// One number read the way the C library's strtoul reads it with base 0 into a 32-bit unsigned
// long: blanks skipped, optional sign, 0x for hex, a leading 0 for octal, saturating at
// 4294967295. `consumed` is the number of characters read (0 when no digit could be read).
uint32_t ReadVersionNumber(std::string_view text, std::size_t& consumed);

// Up to three numbers, each separated from the next by exactly one character of any kind,
// combined as value * 100 + number in wrapping 32-bit arithmetic ("3.1.5" gives 30105).
uint32_t VersionValue(std::string_view version);

// Target when the device's version reaches the minimum (compared as signed 32-bit values) and
// does not contain "(NT"; Transition otherwise.
UpgradePhaseValue DecideUpgradePhase(std::string_view deviceVersion,
                                     std::string_view minimumDirectVersion);

}  // namespace vrx::app
