#include "app/firmware_image.h"

#include <algorithm>
#include <cstring>

#include "core/bounded_copy.h"

namespace vrx::app {

ModelIdentity MapFirmwareImage(FirmwareImage& firmware, std::span<const uint8_t> image) {
  firmware.data = image.data();
  firmware.size = static_cast<uint32_t>(image.size());

  // An image shorter than its header leaves the rest of the copy zero rather than reading past
  // the image's end.
  std::memset(firmware.header, 0, sizeof firmware.header);
  if (!image.empty()) {
    std::memcpy(firmware.header, image.data(), std::min(image.size(), sizeof firmware.header));
  }
  // Every reader takes the version as a NUL-terminated text at offset 92; a header without a
  // NUL there would send them past the header, so such a version is cut at the header's end.
  const uint8_t* versionStart = firmware.header + kFirmwareVersionOffset;
  if (std::memchr(versionStart, 0, kFirmwareHeaderSize - kFirmwareVersionOffset) == nullptr) {
    firmware.header[kFirmwareHeaderSize - 1] = 0;
  }

  firmware.phoneVariant = 0;
  ModelIdentity model = IdentifyModel(
      std::span<const uint8_t, kFirmwareHeaderSize>(firmware.header, kFirmwareHeaderSize));
  CopyBounded(firmware.displayName, model.displayName);
  firmware.phoneVariant = model.phoneVariant;
  return model;
}

}  // namespace vrx::app
