#include "app/startup.h"

#include <algorithm>
#include <cstring>

#include "app/model_table.h"
#include "core/bounded_copy.h"
#include "platform/clock.h"
#include "platform/local_addresses.h"
#include "platform/net.h"
#include "ui/report_error.h"

namespace vrx::app {

StartupPlatform SystemStartupPlatform() {
  return {&platform::StartNetworking, &platform::ListLocalIpv4Addresses};
}

void MapFirmwareImage(FirmwareImage& firmware, std::span<const uint8_t> image) {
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
}

void InitUpgradeTool(UpgradeContext& ctx, std::span<const uint8_t> image) {
  InitUpgradeTool(ctx, image, SystemStartupPlatform());
}

void InitUpgradeTool(UpgradeContext& ctx, std::span<const uint8_t> image,
                     const StartupPlatform& platform) {
  if (!platform.startNetworking()) {
    ui::ReportErrorAndExit(*ctx.dialogs, "Upgrade Failed: Winsock init error");
  }

  ctx.localAddressList = LocalAddressList{};
  std::vector<uint32_t> addresses = platform.listLocalAddresses();
  // Addresses beyond the eighth are dropped.
  for (std::size_t i = 0; i < addresses.size() && i < kLocalAddressCount; ++i) {
    ctx.localAddressList.entries[i] = addresses[i];
  }
  ctx.chosenLocalAddress = ctx.localAddressList.entries[0];

  ctx.digestAuthState = DigestAuthState{};
  ctx.random.Seed(ctx.clock->Milliseconds());

  // No common controls to register outside Windows: the dialog host draws its own.
  MapFirmwareImage(ctx.firmwareImage, image);
}

}  // namespace vrx::app
