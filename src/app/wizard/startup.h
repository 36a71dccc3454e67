#pragma once
// Startup: everything the wizard needs before its first dialog. Runs once, on the main thread,
// before any other thread exists.

#include <cstdint>
#include <span>
#include <vector>

#include "app/firmware_image.h"
#include "app/wizard/wizard_context.h"

namespace vrx::app {

// The platform operations startup relies on; tests replace them to reach the failure paths.
struct StartupPlatform {
  bool (*startNetworking)();
  std::vector<uint32_t> (*listLocalAddresses)();
};

// The real platform layer.
StartupPlatform SystemStartupPlatform();

// Starts networking (when that fails: reports "Upgrade Failed: Winsock init error" and ends the
// process), lists the PC's addresses and picks the first as the default, clears the Digest
// record, seeds the pseudo-random generator from ctx.clock, and maps `image` (the embedded
// firmware, which must outlive the context) into ctx.firmwareImage with its model identified.
// Needs ctx.dialogs and ctx.clock.
void InitUpgradeTool(UpgradeContext& ctx, std::span<const uint8_t> image);
void InitUpgradeTool(UpgradeContext& ctx, std::span<const uint8_t> image,
                     const StartupPlatform& platform);

}  // namespace vrx::app
