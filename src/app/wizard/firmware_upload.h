#pragma once
// The wizard's side of the transfer: it opens the engine's TFTP server for the device, then, on
// a thread of its own, watches it behind the Waiting dialog until the device's read
// request starts the transfer, behind the Upload dialog while the image goes out, and
// through the restart wait; then it checks the version with a status query and shows the
// success dialog. That thread ends the process when it is done.

#include <cstdint>

#include "app/wizard/wizard_context.h"
#include "ui/dialog_host.h"
#include "upgrade/tftp_server.h"

namespace vrx::app {

inline constexpr int kWaitingCounterWrap = 1000;
inline constexpr int kHelpTextId = 1022;
// The upload dialog is served at least this often, its bar and title changed at most this often
// (and always at the end).
inline constexpr uint32_t kUploadPumpIntervalMs = 10;
inline constexpr uint32_t kProgressIntervalMs = 20;

extern const char* const kWaitingHelpText;

// How the steps after one transfer ended.
enum class UploadOutcome {
  Upgraded,  // the device reports the expected version (or, variant image, answered)
  Failed,    // upload incomplete, no answer, or another version: already reported
};

// What the TFTP server tells the wizard, read by the upload thread.
class UploadEvents : public upgrade::TftpServerEvents {
 public:
  void TransferStarted(int device) override;
  void TransferEnded(int device, tftp::TransferStatus status, uint32_t bytesAcknowledged) override;
  void RequestFromElsewhere(int /*device*/, Ipv4Address /*from*/) override {}
  void TransferProgressed(int device, uint32_t block, uint32_t bytes) override;

  int Started() const { return started_.load(); }
  // The progress of the round's first ACK (the OACK's), which the dialog always shows, and
  // whether it has come.
  bool FirstProgress(upgrade::TransferProgress& first) const;
  int Ended() const { return ended_.load(); }
  // How the round's transfer ended.
  tftp::TransferStatus Status() const { return status_.load(); }

 private:
  std::atomic<int> started_{0};
  std::atomic<int> ended_{0};
  std::atomic<tftp::TransferStatus> status_{tftp::TransferStatus::Failed};
  std::atomic<uint64_t> first_{0};  // block << 32 | bytes; 0 until the first ACK of a round
};

// Opens the server on `local` (the first free port from ctx.settings.tftpFirstPort), tells it
// the device's address and file name, and starts the upload thread. Returns the bound port.
// Failures are reported and end the wizard.
uint16_t StartFirmwareServer(UpgradeContext& ctx, Ipv4Address local);
// The same without the upload thread (for a caller that runs the rounds itself).
uint16_t OpenFirmwareServer(UpgradeContext& ctx, Ipv4Address local);

// The upload thread's work: one round per phase, then the end of the process.
[[noreturn]] void RunFirmwareUpload(UpgradeContext& ctx);

// One round, the `round`th transfer of the run (1 for the first): the Waiting dialog (with the
// help text when asked) until that transfer starts, the Upload dialog until it ends, the restart
// wait, then the check. Cancel ends the wizard.
UploadOutcome ServeOneRound(UpgradeContext& ctx, bool withHelpText, int round = 1);

// Whether the version check after the restart can tell that the device took the image: not for
// the phone model (no comparison), nor when the device already reported the expected version.
// Only then does a transfer whose last block went unconfirmed go on to the check.
bool VersionCheckCanTell(const UpgradeContext& ctx);

// The restart wait on the open upload dialog, then the dialog is destroyed.
void WaitForDeviceRestart(UpgradeContext& ctx, ui::DialogHandle uploadDialog);

// Up to ten status queries; reports no answer or another version, else shows the success dialog
// (Target phase).
UploadOutcome VerifyUpgradedVersion(UpgradeContext& ctx);

// The procedure of the Waiting and Upload dialogs; its creation parameter is a bool that Cancel
// sets (and the dialog is destroyed).
intptr_t ProgressDlgProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                         intptr_t lParam);

// "Target" or "Transition", as the captions show the phase.
const char* PhaseWord(UpgradePhaseValue phase);

}  // namespace vrx::app
