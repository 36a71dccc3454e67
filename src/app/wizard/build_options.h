#pragma once
// The upgrade options the build fixes: a direct upgrade, or a two-phase upgrade with a
// transition image for devices older than a minimum version.

#include <cstdint>
#include <span>

#include "app/wizard/wizard_context.h"

namespace vrx::app {

// With a transition image the run starts in the Transition phase and serves that image to
// devices below `minimumDirectVersion`; without one it is a direct upgrade (Target).
void ApplyUpgradeOptions(UpgradeContext& ctx, std::span<const uint8_t> transitionImage,
                         const char* minimumDirectVersion);

}  // namespace vrx::app
