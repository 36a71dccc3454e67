#pragma once
// The wizard's side of the transfer: behind the Waiting dialog until the device's read request
// starts the transfer on the engine's TFTP server, behind the Upload dialog while the image
// goes out, then through the restart wait; then it checks the version with status queries. Each
// step returns what happened; the sequence decides what follows (see upgrade_sequence.h).

#include <cstdint>
#include <string_view>

#include "app/wizard/device_requests.h"
#include "app/wizard/end_wizard.h"
#include "app/wizard/upload_events.h"
#include "core/records.h"
#include "ui/dialog_host.h"
#include "upgrade/restart_check.h"
#include "upgrade/tftp_server.h"

namespace vrx::app {

inline constexpr int kWaitingCounterWrap = 1000;
inline constexpr int kHelpTextId = 1022;
// The upload dialog is served at least this often, its bar and title changed at most this often
// (and always at the end).
inline constexpr uint32_t kUploadPumpIntervalMs = 10;
inline constexpr uint32_t kProgressIntervalMs = 20;

extern const char* const kWaitingHelpText;

// What one round works on: the server (open, its device expected) and what it reports, the
// dialogs and the clock, the phase and the size of its image, the restart wait, and for the
// check after it the version expected, the version the device reported before the request,
// whether the image is the phone variant, and the requests to the device.
struct UploadRound {
  ui::DialogHost* dialogs = nullptr;
  platform::Clock* clock = nullptr;
  upgrade::TftpServer* server = nullptr;
  const UploadEvents* events = nullptr;
  std::string_view addressText;  // as the user typed it, for the captions
  UpgradePhaseValue phase = UpgradePhaseValue::Target;
  uint32_t imageSize = 0;
  bool withHelpText = true;
  int round = 1;  // the round'th transfer of the run (1 for the first)
  upgrade::RestartCheckSettings restart = upgrade::kWizardRestartCheck;
  std::string_view expectedVersion;
  std::string_view versionBefore;
  bool variantImage = false;
  DeviceRequests requests;
};

// One round: the Waiting dialog (with the help text when asked) until the round's transfer
// starts, the Upload dialog until it ends, the restart wait, then the check. Upgraded when the
// device took the image; otherwise the end it met (UserAbort, UploadIncomplete, and those of
// VerifyUpgradedVersion).
WizardOutcome ServeOneRound(const UploadRound& round);

// Whether the version check after the restart can tell that the device took the image: not for
// the phone model (no comparison), nor when the device already reported the expected version.
// Only then does a transfer whose last block went unconfirmed go on to the check.
bool VersionCheckCanTell(const UploadRound& round);

// The restart wait on the open upload dialog, then the dialog is destroyed. GoOn, or UserAbort
// after a Cancel (the dialog is gone then).
WizardOutcome WaitForDeviceRestart(const UploadRound& round, ui::DialogHandle uploadDialog);

// Status queries until the device reports a version that decides, or time is up: Upgraded,
// NoResponseAfterRestart or VersionNotMatching, or the end a query met.
WizardOutcome VerifyUpgradedVersion(const UploadRound& round);

// The procedure of the Waiting and Upload dialogs; its creation parameter is a bool that Cancel
// sets (and the dialog is destroyed).
intptr_t ProgressDlgProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                         intptr_t lParam);

// "Target" or "Transition", as the captions show the phase.
const char* PhaseWord(UpgradePhaseValue phase);

}  // namespace vrx::app
