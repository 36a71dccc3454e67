#pragma once
// The firmware image the program carries, as both front ends read it: its data, size, header
// copy and the model it is for.

#include <cstdint>
#include <span>

#include "core/records.h"

namespace vrx::app {

// Fills `firmware` from the image bytes: data, size, header copy, model.
void MapFirmwareImage(FirmwareImage& firmware, std::span<const uint8_t> image);

}  // namespace vrx::app
