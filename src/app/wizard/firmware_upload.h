#pragma once
// The wizard's side of the transfer: behind the Waiting dialog until the device's read request
// starts the transfer on the engine's TFTP server, behind the Upload dialog while the image
// goes out, then through the restart wait; then it checks the version with status queries. The
// device's upgrade machine decides; each step tells it what happened and returns the end it
// met, and the sequence decides what follows (see upgrade_sequence.h).

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "app/wizard/device_requests.h"
#include "app/wizard/end_wizard.h"
#include "app/wizard/upload_events.h"
#include "app/wizard/wizard_machine.h"
#include "core/records.h"
#include "ui/dialog_host.h"
#include "upgrade/restart_check.h"
#include "upgrade/tftp_server.h"
#include "upgrade/upgrade_machine.h"

namespace vrx::app {

inline constexpr int kWaitingCounterWrap = 1000;
inline constexpr int kHelpTextId = 1022;
// The upload dialog is served at least this often, its bar and title changed at most this often
// (and always at the end).
inline constexpr uint32_t kUploadPumpIntervalMs = 10;
inline constexpr uint32_t kProgressIntervalMs = 20;

extern const char* const kWaitingHelpText;

// What one round works on: the server (open, its device expected) and what it reports, the
// dialogs and the clock, the phase and the size of its image, the restart wait's units, the
// device's upgrade machine (at the fetch of this round's image) with what carries out its
// actions other than a query, and the requests to the device for the checks.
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
  WizardMachine* machine = nullptr;
  std::function<void(const std::vector<upgrade::MachineAction>&)> carryOut;
  DeviceRequests requests;
};

// One round: the Waiting dialog (with the help text when asked) until the round's transfer
// starts, the Upload dialog until it ends, the restart wait, then the checks, each step told to
// the machine. GoOn when the machine goes on to another round (the firmware after the
// transition image); otherwise the end: Upgraded, UserAbort, or the machine's (WizardOutcomeOf).
WizardOutcome ServeOneRound(const UploadRound& round);

// The restart wait on the open upload dialog, as long as the machine waits, then the dialog
// is destroyed. GoOn, or UserAbort after a Cancel (the dialog is gone then).
WizardOutcome WaitForDeviceRestart(const UploadRound& round, ui::DialogHandle uploadDialog);

// The status queries after the restart, when the machine asks for them, until it ends: its end,
// or GoOn when it goes on to another round; or the end a query met.
WizardOutcome VerifyUpgradedVersion(const UploadRound& round);

// The procedure of the Waiting and Upload dialogs; its creation parameter is a bool that Cancel
// sets (and the dialog is destroyed).
intptr_t ProgressDlgProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                         intptr_t lParam);

// "Target" or "Transition", as the captions show the phase.
const char* PhaseWord(UpgradePhaseValue phase);

}  // namespace vrx::app
