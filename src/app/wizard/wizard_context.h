#pragma once
// The wizard's state, in one place, so that every test can start from a fresh set: its own
// settings and dialog state, and the one device record the engine works on.
// Who writes what, and when:
//   startup (main thread, before any other thread): firmwareImage, localAddressList,
//     device.localAddress (default), device.digest (cleared), device.random (seeded);
//   address dialog (main thread, before any other thread): device.address, deviceAddressText,
//     device.expectedFileName, device.localAddress;
//   a request's worker thread: device.info, device.digest (one worker at a time, even across
//     threads: a request runner holds deviceRequestGate for its whole call, so the status
//     query after the restart waits for a worker of the upgrade request still running; the
//     thread that started a worker reads the record only after it has ended);
//   password dialog (the thread running the request, while no worker runs):
//     device.digest.username / password;
//   upload thread, in a second phase: upgradePhase (Target), device.expectedFileName anew, then
//     it tells the TFTP server the new name and hands the second upgrade request to the main
//     thread (requestPending), which sends it;
//   ending: posted by whichever thread finds the end first (see end_wizard.h), taken by the main
//     thread, which alone ends the process.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/wizard/end_wizard.h"
#include "core/records.h"
#include "upgrade/device_steps.h"
#include "upgrade/restart_check.h"

namespace vrx::platform {
class Clock;
}
namespace vrx::ui {
class DialogHost;
}
namespace vrx::upgrade {
class TftpServer;
}

namespace vrx::app {

class UploadEvents;
class WizardMachine;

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
  // The status queries after the restart: one that is asked again takes at least this long,
  // and none starts later than statusCheckLimitMs after the restart wait.
  uint32_t statusQuerySpacingMs = 3000;
  uint32_t statusCheckLimitMs = 120000;
  // The build carries the stand-in image: the upgrade request goes only to a simulated device
  // (an address in 127.0.0.0/8) unless the user has allowed it (VRX_ALLOW_STAND_IN=1).
  bool standInImage = false;
  bool standInAllowed = false;
};

// The engine's settings for the wizard's requests: the local port search from httpLocalPort,
// the wizard's limits and its 131071-byte answers.
upgrade::StepSettings WizardSteps(const UpgradeSettings& settings);
// The wizard's restart wait and checks after it.
upgrade::RestartCheckSettings WizardRestartCheck(const UpgradeSettings& settings);

struct UpgradeContext {
  UpgradeContext();
  ~UpgradeContext();

  ui::DialogHost* dialogs = nullptr;
  platform::Clock* clock = nullptr;
  UpgradeSettings settings;

  FirmwareImage firmwareImage;
  LocalAddressList localAddressList;

  // The device the user named: its address, the PC address chosen for it (device.localAddress),
  // its Digest record, the values of its status page, the one-time file name and the generator.
  upgrade::DeviceState device;
  char deviceAddressText[kDeviceAddressTextSize] = {};
  std::atomic<int32_t> upgradePhase{static_cast<int32_t>(UpgradePhaseValue::Target)};

  // Held by a request runner for its whole call (see above).
  std::mutex deviceRequestGate;

  // The end of the run, once a thread has found it.
  WizardEnding ending;

  // The device's upgrade machine, from the address dialog on. Fed by the main thread and the
  // upload thread, each under its lock.
  std::unique_ptr<WizardMachine> machine;
  // The round of an upgrade request the machine asked for on the upload thread (the second
  // phase's), for the main thread to send; -1 when none is waiting.
  std::atomic<int> requestPending{-1};

  // The TFTP server, once the user has confirmed the upgrade, and what it tells the wizard.
  std::unique_ptr<UploadEvents> uploadEvents;
  std::unique_ptr<upgrade::TftpServer> tftpServer;
  uint16_t tftpPort = 0;

  UpgradePhaseValue Phase() const { return static_cast<UpgradePhaseValue>(upgradePhase.load()); }
  void SetPhase(UpgradePhaseValue phase) { upgradePhase.store(static_cast<int32_t>(phase)); }
};

}  // namespace vrx::app
