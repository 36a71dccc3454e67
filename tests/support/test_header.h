#pragma once
// Builds firmware image headers for the model and startup tests.

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace vrx::app::testing_support {

// An image of `size` bytes whose header starts with `tag` and carries `version` at offset 92
// (written as given: include a NUL in it to end the text). Bytes not set are 0xA5, so a
// reader that relies on zero filling is caught.
inline std::vector<uint8_t> MakeImage(std::string_view tag, std::string_view version,
                                      std::size_t size = kFirmwareHeaderSize) {
  std::vector<uint8_t> image(size, 0xA5);
  std::size_t tagBytes = std::min(tag.size(), size);
  std::memcpy(image.data(), tag.data(), tagBytes);
  if (size > kFirmwareVersionOffset) {
    std::size_t versionBytes = std::min(version.size(), size - kFirmwareVersionOffset);
    std::memcpy(image.data() + kFirmwareVersionOffset, version.data(), versionBytes);
  }
  return image;
}

}  // namespace vrx::app::testing_support
