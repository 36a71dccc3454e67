#include "app/wizard/startup.h"

#include "app/wizard/end_wizard.h"
#include "platform/clock.h"
#include "platform/local_addresses.h"
#include "platform/net.h"

namespace vrx::app {

StartupPlatform SystemStartupPlatform() {
  return {&platform::StartNetworking, &platform::ListLocalIpv4Addresses};
}

void InitUpgradeTool(UpgradeContext& ctx, std::span<const uint8_t> image) {
  InitUpgradeTool(ctx, image, SystemStartupPlatform());
}

void InitUpgradeTool(UpgradeContext& ctx, std::span<const uint8_t> image,
                     const StartupPlatform& platform) {
  if (!platform.startNetworking()) {
    EndWizard(ctx, "Upgrade Failed: Winsock init error");
  }

  ctx.localAddressList = LocalAddressList{};
  std::vector<uint32_t> addresses = platform.listLocalAddresses();
  // Addresses beyond the eighth are dropped.
  for (std::size_t i = 0; i < addresses.size() && i < kLocalAddressCount; ++i) {
    ctx.localAddressList.entries[i] = addresses[i];
  }
  ctx.device.localAddress = ctx.localAddressList.entries[0];

  ctx.device.digest = DigestAuthState{};
  ctx.device.random.Seed(ctx.clock->Milliseconds());

  // No common controls to register outside Windows: the dialog host draws its own.
  MapFirmwareImage(ctx.firmwareImage, image);
}

}  // namespace vrx::app
