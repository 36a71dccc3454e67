#pragma once
// One upgrade's shared state, in one place, so that every test can start from a fresh set.
// Who writes what, and when:
//   startup (main thread, before any other thread): firmwareImage, localAddressList,
//     chosenLocalAddress (default), digestAuthState (cleared), random (seeded);
//   address dialog (main thread, before any other thread): deviceAddress, deviceAddressText,
//     expectedFileName, chosenLocalAddress;
//   HTTP worker thread: httpBuffer, deviceInfo, digestAuthState (one worker at a time, even
//     across threads: a request runner holds deviceRequestGate for its whole call, so the
//     status query after the restart waits for a worker of the upgrade request still running;
//     the thread that started a worker reads them only after it has ended);
//   password dialog (the thread running the request, while no worker runs):
//     digestAuthState.username / password;
//   TFTP listener thread: upgradePhase (read by the main thread every 10 ms, hence atomic);
//     main thread: expectedFileName again in a second phase, after the listener set Target,
//     under expectedFileNameLock, which the listener also holds while it compares a request
//     (a late datagram may arrive while the name is rewritten).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/pseudo_random.h"
#include "core/records.h"

namespace vrx::platform {
class Clock;
}
namespace vrx::ui {
class DialogHost;
}

namespace vrx {

// Fixed by the build; tests pass their own ports so that they need no privileges.
struct UpgradeSettings {
  std::string minimumDirectVersion;          // the two-phase option; empty by default
  const uint8_t* transitionImage = nullptr;  // served in the Transition phase
  uint32_t transitionImageSize = 0;
  uint16_t httpLocalPort = 23456;  // first local TCP port of the bind search
  uint16_t devicePort = 80;        // the device's web server
  uint16_t tftpFirstPort = 69;     // first UDP port of the listener's search
  // Time limits of one exchange with the device's web server.
  int connectTimeoutMs = 3000;     // each connection attempt
  int receiveIdleLimitMs = 10000;  // no byte for this long ends the receive
  int exchangeLimitMs = 60000;     // the receive ends this long after the request went out
  // The status queries after the restart: an unanswered one takes at least this long.
  uint32_t statusQuerySpacingMs = 3000;
};

struct UpgradeContext {
  ui::DialogHost* dialogs = nullptr;
  platform::Clock* clock = nullptr;
  UpgradeSettings settings;
  PseudoRandom random;

  FirmwareImage firmwareImage;
  LocalAddressList localAddressList;
  Ipv4Address chosenLocalAddress = 0;

  Ipv4Address deviceAddress = 0;
  char deviceAddressText[kDeviceAddressTextSize] = {};
  char expectedFileName[kExpectedFileNameSize] = {};
  std::mutex expectedFileNameLock;
  std::atomic<int32_t> upgradePhase{static_cast<int32_t>(UpgradePhaseValue::Target)};

  DeviceInfo deviceInfo;
  DigestAuthState digestAuthState;
  // 128 KiB: allocate the context on the heap (std::make_unique).
  char httpBuffer[kHttpBufferSize] = {};
  // Held by a request runner for its whole call (see above).
  std::mutex deviceRequestGate;

  UpgradePhaseValue Phase() const { return static_cast<UpgradePhaseValue>(upgradePhase.load()); }
  void SetPhase(UpgradePhaseValue phase) { upgradePhase.store(static_cast<int32_t>(phase)); }
};

}  // namespace vrx
