#include <windows.h>

#include "platform/firmware_blob.h"

namespace vrx::platform {
namespace {

// A resource of type "VRX_FIRMWARE" in the program's own module (see resources/), or nothing.
// A loaded resource stays mapped, read-only, for the life of the process.
std::span<const uint8_t> FirmwareResource(WORD id) {
  HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(id), "VRX_FIRMWARE");
  if (resource == nullptr)
    return {};
  DWORD size = SizeofResource(nullptr, resource);
  HGLOBAL loaded = LoadResource(nullptr, resource);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr)
    return {};
  return {static_cast<const uint8_t*>(data), static_cast<std::size_t>(size)};
}

}  // namespace

std::span<const uint8_t> EmbeddedFirmware() {
  return FirmwareResource(112);
}

// Resource 113 exists only in a two-phase build.
std::span<const uint8_t> EmbeddedTransitionImage() {
  return FirmwareResource(113);
}

}  // namespace vrx::platform
