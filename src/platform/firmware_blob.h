#pragma once
// The firmware image carried inside the executable: read-only bytes valid for the whole run.
// Defined by the library that the build generates from the chosen image file.

#include <cstdint>
#include <span>
#include <string_view>

namespace vrx::platform {

std::span<const uint8_t> EmbeddedFirmware();

// The transition image of a two-phase build; empty in a direct-upgrade build.
std::span<const uint8_t> EmbeddedTransitionImage();

// What --version reports about the image: the SHA-256 of EmbeddedFirmware() as 64 lower-case
// hex digits, taken when it was embedded.
std::string_view EmbeddedFirmwareSha256();
// Whether the image is the generated stand-in (a build without VRX_FIRMWARE_IMAGE).
bool EmbeddedFirmwareIsStandIn();

}  // namespace vrx::platform
