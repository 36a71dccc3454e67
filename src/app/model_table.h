#pragma once
// Identifies the device model an image is for from the tag at the start of its header.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/records.h"

namespace vrx::app {

struct ModelIdentity {
  const char* displayName;  // shown in every dialog caption
  int32_t phoneVariant;     // 1 for the phone model
  // The Product Names (trimmed) that devices of this model report; none for an unknown model.
  std::span<const std::string_view> acceptedNames;
};

inline constexpr const char* kUnknownModelName = "ODM-Product";

// Tries the model table's rows in order; the first whose tag matches the start of the header,
// ignoring letter case, wins. A NUL in the header ends the tag, so a shorter tag matches no row.
ModelIdentity IdentifyModel(std::span<const uint8_t, kFirmwareHeaderSize> header);

}  // namespace vrx::app
