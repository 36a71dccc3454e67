#include <windows.h>

#include "platform/firmware_blob.h"

namespace vrx::platform {

// The image is resource 112 of type "VRX_FIRMWARE" in the program's own module (see
// resources/). A loaded resource stays mapped, read-only, for the life of the process.
std::span<const uint8_t> EmbeddedFirmware() {
  HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(112), "VRX_FIRMWARE");
  if (resource == nullptr)
    return {};
  DWORD size = SizeofResource(nullptr, resource);
  HGLOBAL loaded = LoadResource(nullptr, resource);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr)
    return {};
  return {static_cast<const uint8_t*>(data), static_cast<std::size_t>(size)};
}

}  // namespace vrx::platform
