/*
 * Turns the end of a run into what the user sees and into whether the process goes on. An upgrade
 * machine's outcome is reduced to a WizardOutcome, which is posted to the run's WizardEnding and
 * then looked up in a fixed table of texts. The threads of the wizard share that WizardEnding: its
 * mutex guards the outcome and the server pointer, while the atomic flag lets a polling loop ask
 * for an end without locking.
 */
#include "app/wizard/end_wizard.h"

#include "platform/process.h"
#include "ui/report_error.h"
#include "upgrade/tftp_server.h"

namespace vrx::app {
namespace {

constexpr int kDevice = 0;  // the wizard's one device on the server

// Two rows of the table share this text; they differ in whether the process is ended.
constexpr const char* kNoResponse = "Upgrade Failed: No Response From VRX";

}  // namespace

// The rows are static, so the returned reference stays valid after the call. The switch has no
// default, which lets a compiler warn about an enumerator without a row; a value outside the
// enumeration gets the abort row.
const WizardEndText& WizardEndOf(WizardOutcome outcome) {
  static constexpr WizardEndText kGoOn{nullptr, false};
  static constexpr WizardEndText kStopped{nullptr, false};
  static constexpr WizardEndText kNoAnswer{kNoResponse, false};
  static constexpr WizardEndText kDeclined{kUserAbort, false};
  static constexpr WizardEndText kStandIn{kStandInRefusal, false};
  static constexpr WizardEndText kWinsock{"Upgrade Failed: Winsock init error", true};
  static constexpr WizardEndText kAbort{kUserAbort, true};
  static constexpr WizardEndText kHttpSocket{"Upgrade Failed: Can't open HTTP socket", true};
  static constexpr WizardEndText kHttpBind{"Upgrade Failed: Can't bind HTTP socket", true};
  static constexpr WizardEndText kListenerThread{"Upgrade Failed: Can't start TFTP listener", true};
  static constexpr WizardEndText kTftpSocket{"Upgrade Failed: Can't create TFTP listener socket",
                                             true};
  static constexpr WizardEndText kTftpBind{"Upgrade Failed: Can't bind TFTP listener socket", true};
  static constexpr WizardEndText kIncomplete{"Upgrade Failed: Firmware Upload Incomplete", true};
  static constexpr WizardEndText kSilentAfterRestart{kNoResponse, true};
  static constexpr WizardEndText kMismatch{"Upgrade Failed: Version not matching", true};
  static constexpr WizardEndText kUpgraded{nullptr, true};
  switch (outcome) {
    case WizardOutcome::GoOn:
      return kGoOn;
    case WizardOutcome::Stopped:
      return kStopped;
    case WizardOutcome::NoResponse:
      return kNoAnswer;
    case WizardOutcome::ConfirmationCancelled:
      return kDeclined;
    case WizardOutcome::StandInRefused:
      return kStandIn;
    case WizardOutcome::WinsockInitFailed:
      return kWinsock;
    case WizardOutcome::UserAbort:
      return kAbort;
    case WizardOutcome::HttpSocketFailed:
      return kHttpSocket;
    case WizardOutcome::HttpBindFailed:
      return kHttpBind;
    case WizardOutcome::TftpListenerNotStarted:
      return kListenerThread;
    case WizardOutcome::TftpSocketFailed:
      return kTftpSocket;
    case WizardOutcome::TftpBindFailed:
      return kTftpBind;
    case WizardOutcome::UploadIncomplete:
      return kIncomplete;
    case WizardOutcome::NoResponseAfterRestart:
      return kSilentAfterRestart;
    case WizardOutcome::VersionNotMatching:
      return kMismatch;
    case WizardOutcome::Upgraded:
      return kUpgraded;
  }
  return kAbort;
}

// The meaning of `code` depends on `ending`: a WizardWithdrawal for Withdrawn, a ListenFailure for
// ListenerFailed. It must not be read before the ending is known.
WizardOutcome WizardOutcomeOf(const upgrade::Outcome& outcome) {
  using upgrade::Ending;
  const bool afterRestart = outcome.stage == upgrade::UpgradeStage::Verifying;
  switch (outcome.ending) {
    case Ending::None:
      return WizardOutcome::GoOn;
    case Ending::Upgraded:
      return WizardOutcome::Upgraded;
    case Ending::Withdrawn:
      return outcome.code == static_cast<int>(WizardWithdrawal::StandInRefused)
                 ? WizardOutcome::StandInRefused
                 : WizardOutcome::ConfirmationCancelled;
    case Ending::LocalFailure:
      return WizardOutcome::HttpSocketFailed;
    case Ending::NoLocalPort:
      return WizardOutcome::HttpBindFailed;
    case Ending::ListenerFailed:
      switch (static_cast<upgrade::ListenFailure>(outcome.code)) {
        case upgrade::ListenFailure::NoSocket:
          return WizardOutcome::TftpSocketFailed;
        case upgrade::ListenFailure::NoPort:
          return WizardOutcome::TftpBindFailed;
        default:
          return WizardOutcome::TftpListenerNotStarted;
      }
    case Ending::TransferIncomplete:
    case Ending::DeviceError:
      return WizardOutcome::UploadIncomplete;
    case Ending::VersionMismatch:
    case Ending::NoVersion:
    case Ending::IdentityChanged:
      return WizardOutcome::VersionNotMatching;
    case Ending::Cancelled:
    case Ending::Stopped:
      return WizardOutcome::UserAbort;
    // An Ending without a case of its own lands here without a compiler warning. The stage then
    // picks the row: Verifying gives NoResponseAfterRestart, which ends the process, and another
    // stage gives NoResponse, which lets the sequence return 0.
    default:
      return afterRestart ? WizardOutcome::NoResponseAfterRestart : WizardOutcome::NoResponse;
  }
}

// Stores a pointer without taking ownership, so the server must outlive every later Post.
void WizardEnding::SilenceOnEnd(upgrade::TftpServer* server) {
  std::lock_guard<std::mutex> lock(mutex_);
  server_ = server;
}

void WizardEnding::Post(WizardOutcome outcome) {
  // GoOn may be passed in by a caller that merely noticed another thread's end, as AskDevice does;
  // it must not take the place of a real one.
  if (outcome == WizardOutcome::GoOn)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The first end wins: after UserAbort, a later UploadIncomplete leaves `outcome_` at UserAbort.
  if (!posted_.load()) {
    outcome_ = outcome;
    posted_.store(true);
  }
  // Under the lock, so that an end posted by another thread meanwhile has silenced the server
  // too before either thread goes on to show anything.
  if (server_ != nullptr)
    server_->Forget(kDevice);
}

// Posted() can turn true while Post is still running. Taking the lock here makes the reader wait
// until Post has also told the server to forget the device.
WizardOutcome WizardEnding::Outcome() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outcome_;
}

int EndWizard(ui::DialogHost& dialogs, WizardEnding& ending, WizardOutcome outcome) {
  ending.Post(outcome);
  // Looks up the stored end, not the argument: if another thread posted UserAbort first, a call
  // with UploadIncomplete shows the abort text.
  const WizardEndText& end = WizardEndOf(ending.Outcome());
  if (end.message != nullptr)
    ui::ReportError(dialogs, end.message);
  // Comes after the message, since the box could not outlive the process.
  if (end.endsProcess)
    platform::EndProcess();
  return 0;
}

void DeliverUntilCancelled(ui::DialogHost& dialogs, ui::DialogHandle dialog,
                           const bool& cancelled) {
  // `cancelled` is a reference because the dialog's procedure changes it during delivery. It is
  // tested first, so a destroyed dialog is not handed to the host again.
  while (!cancelled && dialogs.DeliverOneMessage(dialog)) {
  }
}

}  // namespace vrx::app
