#pragma once
// The firmware image carried inside the executable: read-only bytes valid for the whole run.
// Defined by the library that the build generates from the chosen image file.

#include <cstdint>
#include <span>

namespace vrx::platform {

std::span<const uint8_t> EmbeddedFirmware();

// The transition image of a two-phase build; empty in a direct-upgrade build.
std::span<const uint8_t> EmbeddedTransitionImage();

}  // namespace vrx::platform
