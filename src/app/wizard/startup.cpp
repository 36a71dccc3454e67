/*
 * Fills the context before the first dialog and tells a port range the process may not bind from
 * one that is merely busy. The platform calls arrive as function pointers, which the shorter
 * overload sets to the real ones. A networking failure returns before the context is touched.
 */
#include "app/wizard/startup.h"

#include "platform/clock.h"
#include "platform/local_addresses.h"
#include "platform/net.h"

namespace vrx::app {

StartupPlatform SystemStartupPlatform() {
  return {&platform::StartNetworking, &platform::ListLocalIpv4Addresses};
}

WizardOutcome InitUpgradeTool(UpgradeContext& ctx, std::span<const uint8_t> image) {
  return InitUpgradeTool(ctx, image, SystemStartupPlatform());
}

WizardOutcome InitUpgradeTool(UpgradeContext& ctx, std::span<const uint8_t> image,
                              const StartupPlatform& platform) {
  if (!platform.startNetworking())
    return WizardOutcome::WinsockInitFailed;

  // Starting from a fresh list keeps entries of an earlier one from surviving behind a shorter
  // result.
  ctx.localAddressList = LocalAddressList{};
  std::vector<uint32_t> addresses = platform.listLocalAddresses();
  // Addresses beyond the eighth are dropped.
  for (std::size_t i = 0; i < addresses.size() && i < kLocalAddressCount; ++i) {
    ctx.localAddressList.entries[i] = addresses[i];
  }
  // With no address found, this takes what the reset above left in the first entry.
  ctx.device.localAddress = ctx.localAddressList.entries[0];

  ctx.device.digest = DigestAuthState{};
  ctx.device.random.Seed(ctx.clock->Milliseconds());

  // No common controls to register outside Windows: the dialog host draws its own.
  MapFirmwareImage(ctx.firmwareImage, image);
  return WizardOutcome::GoOn;
}

bool TftpPortsNeedPrivilege(uint16_t firstPort) {
  for (int offset = 0; offset < kTftpPortCount; ++offset) {
    const int port = firstPort + offset;
    // The sum is an int, so it can't wrap to port 0: from 65500, offset 36 gives 65536 and ends
    // the search.
    if (port > 65535)
      return false;  // past the last port the search would fail otherwise, not for a privilege
    platform::Socket socket = platform::Socket::Create(platform::Socket::Type::Datagram);
    if (!socket.Valid())
      return false;
    platform::SocketAddress address;
    platform::FillSockaddr(0, static_cast<uint16_t>(port), address);
    // One port that binds, or fails for another reason such as being in use, settles the answer.
    if (socket.Bind(address) || !platform::LastFailureWasPrivilege())
      return false;
  }
  return true;
}

std::string TftpPrivilegeMessage(uint16_t firstPort, const std::string& programPath) {
  // From port 69 the last is 69 + 100 - 1 = 168.
  const int last = firstPort + kTftpPortCount - 1;
  return "vrx-upgrade: cannot bind UDP ports " + std::to_string(firstPort) + " to " +
         std::to_string(last) +
         ": run as root, give the program the right once (sudo setcap "
         "cap_net_bind_service=+ep " +
         programPath + "), or install the Debian package";
}

}  // namespace vrx::app
