#pragma once
// How the wizard ends. Its steps do not end the process: each returns what happened, a
// WizardOutcome, and the sequence at the top hands it to EndWizard, the one place the wizard
// ends, which shows the outcome's text from one table. The engine below never ends the process.
//
// The wizard runs on two threads once the upgrade is under way (the main thread with its
// requests, the upload thread with the transfer and its checks); either may find the end. It is
// posted to the run's WizardEnding, where the first end posted wins, and the main thread takes
// it there. Posting an end first makes the TFTP server, when it is open, forget the device:
// while a box is open nothing more goes to the device, and it meets silence (the server's socket
// stays open until the process ends). A device told nothing more never writes half an image
// while the user reads "aborted".

#include <atomic>
#include <mutex>

#include "ui/dialog_host.h"
#include "upgrade/upgrade_machine.h"

namespace vrx::upgrade {
class TftpServer;
}

namespace vrx::app {

enum class WizardOutcome {
  GoOn,  // not an end: the step did what it should, the wizard goes on

  // Ends before the upgrade request, after which the sequence returns 0.
  Stopped,                // Cancel in the warning or the address dialog: no message
  NoResponse,             // the status query got no answer
  ConfirmationCancelled,  // Cancel in the confirmation
  StandInRefused,         // a stand-in build and a device that is not simulated

  // Ends after which the process is ended at once (another thread of the wizard may run).
  WinsockInitFailed,
  UserAbort,  // Cancel in a progress dialog or the password dialog
  HttpSocketFailed,
  HttpBindFailed,
  TftpListenerNotStarted,
  TftpSocketFailed,
  TftpBindFailed,
  UploadIncomplete,
  NoResponseAfterRestart,  // none of the status queries after the restart was answered
  VersionNotMatching,
  Upgraded,  // the device took the image (the success dialog has been shown)
};

// What an end shows and does: its message box (none when null), and whether the process is
// ended then rather than the sequence returning 0.
struct WizardEndText {
  const char* message;
  bool endsProcess;
};
const WizardEndText& WizardEndOf(WizardOutcome outcome);

// Why the wizard withdraws its device before the upgrade request (the machine's Withdraw code).
enum class WizardWithdrawal { ConfirmationCancelled = 1, StandInRefused = 2 };

// The wizard's end for its upgrade machine's outcome: GoOn while the machine has not ended.
// Endings the wizard's policy never reaches (a challenge is answered by the request runner, the
// fetch is awaited without limit) count as no answer, before or after the restart.
WizardOutcome WizardOutcomeOf(const upgrade::Outcome& outcome);

inline constexpr const char* kUserAbort = "Upgrade Failed: User Abort";
// Shown, after Upgrade in the confirmation, when a build with the stand-in image would send the
// upgrade request to a device that is not simulated; the wizard then ends.
inline constexpr const char* kStandInRefusal =
    "Test build: the embedded image is a stand-in, not firmware, and it will not upgrade a real "
    "device. For a simulated device, set VRX_ALLOW_STAND_IN=1.";

// The end of one run, found by whichever thread of the wizard finds it first.
class WizardEnding {
 public:
  // The server to silence on the end, once it is open (and before any end can be posted
  // from a thread that it serves).
  void SilenceOnEnd(upgrade::TftpServer* server);
  // Posts `outcome` (not GoOn); an end posted earlier stays. The server, when open, has
  // forgotten the device when this returns.
  void Post(WizardOutcome outcome);
  bool Posted() const { return posted_.load(); }
  // The end posted first; GoOn while none has been.
  WizardOutcome Outcome() const;

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> posted_{false};
  WizardOutcome outcome_ = WizardOutcome::GoOn;
  upgrade::TftpServer* server_ = nullptr;
};

// The one way the wizard ends: posts `outcome`, then shows the message of the end posted first
// in the error box (when it has one) and either ends the process with exit code 0 or returns 0.
int EndWizard(ui::DialogHost& dialogs, WizardEnding& ending, WizardOutcome outcome);

// Delivers the dialog's pending messages until none is left or its Cancel has set `cancelled`
// (the dialog is gone then, and is not touched again).
void DeliverUntilCancelled(ui::DialogHost& dialogs, ui::DialogHandle dialog, const bool& cancelled);

}  // namespace vrx::app
