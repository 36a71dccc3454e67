#pragma once
// Startup: everything the wizard needs before its first dialog. Runs once, on the main thread,
// before any other thread exists.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/firmware_image.h"
#include "app/wizard/end_wizard.h"
#include "app/wizard/wizard_context.h"

namespace vrx::app {

// The platform operations startup relies on; tests replace them to reach the failure paths.
struct StartupPlatform {
  bool (*startNetworking)();
  std::vector<uint32_t> (*listLocalAddresses)();
};

// The real platform layer.
StartupPlatform SystemStartupPlatform();

// Starts networking (when that fails: returns WinsockInitFailed, and nothing else is done),
// lists the PC's addresses and picks the first as the default, clears the Digest record, seeds
// the pseudo-random generator from ctx.clock, and maps `image` (the embedded firmware, which
// must outlive the context) into ctx.firmwareImage with its model identified; then GoOn. Part
// of the entry point, with ctx.clock set.
WizardOutcome InitUpgradeTool(UpgradeContext& ctx, std::span<const uint8_t> image);
WizardOutcome InitUpgradeTool(UpgradeContext& ctx, std::span<const uint8_t> image,
                              const StartupPlatform& platform);

// The TFTP listener takes the first free UDP port from its first port up to the 99 after it.
inline constexpr int kTftpPortCount = 100;

// Tries to bind each of those ports on the wildcard address, closing each socket at once. True
// only when every bind failed for want of a privilege: the wizard could never listen then.
bool TftpPortsNeedPrivilege(uint16_t firstPort);

// What the wizard says then, naming the ports and the program's path.
std::string TftpPrivilegeMessage(uint16_t firstPort, const std::string& programPath);

}  // namespace vrx::app
