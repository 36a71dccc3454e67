#pragma once
// The firmware image the program carries, as both front ends read it: its data, size, header
// copy and the model it is for.

#include <cstdint>
#include <span>

#include "app/model_table.h"
#include "core/records.h"

namespace vrx::app {

// Fills `firmware` from the image bytes: data, size, header copy, model. Returns the model as
// identified, with the Product Names its devices report (for the command line's guards).
ModelIdentity MapFirmwareImage(FirmwareImage& firmware, std::span<const uint8_t> image);

}  // namespace vrx::app
