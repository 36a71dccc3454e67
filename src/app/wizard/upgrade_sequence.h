#pragma once
// The spine of the wizard: its stages in their fixed order and the dialogs of each (the
// warning, the address, the status query, the version gate, the confirmation, the TFTP server
// and the upgrade request, then the upload thread's rounds), and the one place where the run
// ends (EndWizard, end_wizard.h). This and the entry point are the only code that takes the
// UpgradeContext: they hand each step the parts of it that the step works on.

#include <cstdint>
#include <vector>

#include "app/wizard/device_requests.h"
#include "app/wizard/end_wizard.h"
#include "app/wizard/firmware_upload.h"
#include "app/wizard/wizard_context.h"
#include "app/wizard/wizard_machine.h"
#include "upgrade/upgrade_machine.h"

namespace vrx::app {

// Runs the wizard after startup (whose outcome is `startup`) and ends it: returns 0 when it
// ended before the upgrade request was sent (or startup failed in a way that ends nothing), and
// otherwise ends the process, once the upload thread has found the end (after the transfer and
// its checks, or a Cancel) or the main thread has.
int RunUpgradeSequence(UpgradeContext& ctx, WizardOutcome startup = WizardOutcome::GoOn);

// What the steps work on, taken from the context.
DeviceRequests RequestsOf(UpgradeContext& ctx);
// The upload thread's `round`th round in the current phase.
UploadRound RoundOf(UpgradeContext& ctx, bool withHelpText, int round = 1);

// The device's upgrade machine with the wizard's policy (its settings, the image's version and
// the two-phase option's), made once the address dialog has named the device.
void StartMachine(UpgradeContext& ctx);
// Carries out what the machine asked for, other than a query (which the thread that asked runs
// itself behind its dialog): the server expects the round's file (opened, with the upload
// thread, for the first; the firmware on the same port after the transition image), forgets
// it, and an upgrade request is handed to the main thread (requestPending).
void CarryOut(UpgradeContext& ctx, const std::vector<upgrade::MachineAction>& actions);

// The TFTP server as the confirmation opens it.
struct ServerOpened {
  WizardOutcome end = WizardOutcome::GoOn;  // TftpSocketFailed, TftpBindFailed, ...
  uint16_t port = 0;
};
// Opens the server on `local` with the rules of the device's machine's policy (from its first
// TFTP port: the first free one, its resends and silent periods, its handling of ERROR packets;
// StartMachine first) and tells it the device's address and file name; the run's end silences
// it from now on.
ServerOpened OpenFirmwareServer(UpgradeContext& ctx, Ipv4Address local);
// The same, then starts the upload thread, which runs the rounds and posts the end it finds.
ServerOpened StartFirmwareServer(UpgradeContext& ctx, Ipv4Address local);
// The upload thread's work: one round per phase, the success dialog after the last (Target)
// one; returns the end, which the thread then posts.
WizardOutcome RunFirmwareUpload(UpgradeContext& ctx);

// Whether the build's image may go to the device at `deviceAddress`: a real image anywhere; the
// stand-in only to a simulated device (127.0.0.0/8), or anywhere when the user allowed it.
bool ImageMayGoTo(const UpgradeSettings& settings, uint32_t deviceAddress);

// Whether the value of VRX_ALLOW_STAND_IN (null when unset) allows the stand-in everywhere.
bool StandInAllowedBy(const char* variable);

}  // namespace vrx::app
