#include "app/wizard/firmware_upload.h"

#include <cstdio>
#include <string_view>

#include "app/wizard/device_requests.h"
#include "app/wizard/end_wizard.h"
#include "app/wizard/wizard_dialogs.h"
#include "core/bounded_copy.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "tftp/tftp_packets.h"
#include "ui/dialog_templates.h"
#include "ui/report_error.h"
#include "upgrade/restart_check.h"

namespace vrx::app {

const char* const kWaitingHelpText =
    "Firmware upload will begin when the VRX is idle, where the VRX will request to download the "
    "firmware from this PC using TFTP at the first available UDP port starting at port number "
    "69.\r\n\r\nIf firmware download does not start, please check that you have done the "
    "following: a) Hangup properly all the phones attached to the VRX, b) Disable any firewall "
    "software (such as Internet Connection Firewall) on this PC, and c) Make sure that this PC "
    "and the VRX are on the same LAN subnet; it will not work for example if this PC is behind a "
    "router while the VRX is in front of it.";

namespace {

constexpr int kDevice = 0;  // the wizard's one device on the server

// The image of the phase: the transition image first, the firmware image after it.
void ImageOfPhase(const UpgradeContext& ctx, const uint8_t*& data, uint32_t& size) {
  if (ctx.Phase() == UpgradePhaseValue::Transition) {
    data = ctx.settings.transitionImage;
    size = ctx.settings.transitionImageSize;
  } else {
    data = ctx.firmwareImage.data;
    size = ctx.firmwareImage.size;
  }
}

// Serves the dialog's pending messages; a Cancel in it ends the wizard.
void Pump(UpgradeContext& ctx, ui::DialogHandle dialog, const bool& cancelled) {
  DeliverUntilCancelled(*ctx.dialogs, dialog, cancelled);
  if (cancelled)
    EndWizard(ctx, kUserAbort);
}

void ShowProgress(UpgradeContext& ctx, ui::DialogHandle dialog,
                  const upgrade::TransferProgress& progress, uint32_t totalSize) {
  ui::DialogHost& host = *dialog->host;
  host.SetProgressPosition(dialog, ui::kProgressBarId, static_cast<int>(progress.block));
  // Formatted with room to spare, then cut to the title's 128 bytes.
  char line[256];
  std::snprintf(line, sizeof line, "Uploading %s Firmware to VRX@%s %d/%d Bytes",
                PhaseWord(ctx.Phase()), ctx.deviceAddressText, static_cast<int32_t>(progress.bytes),
                static_cast<int32_t>(totalSize));
  char title[128];
  CopyBounded(title, line);
  host.SetCaption(dialog, title);
}

bool operator!=(const upgrade::TransferProgress& a, const upgrade::TransferProgress& b) {
  return a.block != b.block || a.bytes != b.bytes;
}

// Shows the restart wait on the upload dialog and serves it.
class RestartWaitOnDialog : public upgrade::RestartWaitObserver {
 public:
  RestartWaitOnDialog(ui::DialogHost& host, ui::DialogHandle dialog, const bool& cancelled,
                      upgrade::CancelToken& cancel)
      : host_(host), dialog_(dialog), cancelled_(cancelled), cancel_(cancel) {}
  void WaitProgress(uint32_t unitsPassed) override {
    if (cancelled_)
      return;
    host_.SetProgressPosition(dialog_, ui::kProgressBarId, static_cast<int>(unitsPassed));
    DeliverUntilCancelled(host_, dialog_, cancelled_);
    if (cancelled_)
      cancel_.Cancel();
  }

 private:
  ui::DialogHost& host_;
  ui::DialogHandle dialog_;
  const bool& cancelled_;
  upgrade::CancelToken& cancel_;
};

}  // namespace

const char* PhaseWord(UpgradePhaseValue phase) {
  return phase == UpgradePhaseValue::Transition ? "Transition" : "Target";
}

void UploadEvents::TransferStarted(int /*device*/) {
  first_.store(0);
  started_.fetch_add(1);
}

void UploadEvents::TransferProgressed(int /*device*/, uint32_t block, uint32_t bytes) {
  if (block == 1)
    first_.store((uint64_t{1} << 32) | bytes);
}

bool UploadEvents::FirstProgress(upgrade::TransferProgress& first) const {
  const uint64_t both = first_.load();
  first = {static_cast<uint32_t>(both >> 32), static_cast<uint32_t>(both)};
  return both != 0;
}

void UploadEvents::TransferEnded(int /*device*/, tftp::TransferStatus status,
                                 uint32_t /*bytesAcknowledged*/) {
  status_.store(status);
  ended_.fetch_add(1);
}

intptr_t ProgressDlgProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                         intptr_t /*lParam*/) {
  if (message == ui::kInitDialog) {
    ui::CenterWindow(dialog);
    return ui::kTrue;
  }
  if (message == ui::kCommand && ui::CommandId(wParam) == ui::kIdCancel) {
    // The dialog goes at once; the thread serving it reports the abort.
    *reinterpret_cast<bool*>(dialog->param) = true;
    dialog->host->DestroyDialog(dialog);
    return ui::kTrue;
  }
  return ui::kFalse;
}

uint16_t StartFirmwareServer(UpgradeContext& ctx, Ipv4Address local) {
  const uint16_t port = OpenFirmwareServer(ctx, local);
  if (!platform::StartDetachedThread([&ctx] { RunFirmwareUpload(ctx); }))
    EndWizard(ctx, "Upgrade Failed: Can't start TFTP listener");
  return port;
}

uint16_t OpenFirmwareServer(UpgradeContext& ctx, Ipv4Address local) {
  const uint8_t* image = nullptr;
  uint32_t size = 0;
  ImageOfPhase(ctx, image, size);
  ctx.uploadEvents = std::make_unique<UploadEvents>();
  ctx.tftpServer =
      std::make_unique<upgrade::TftpServer>(image, size, 1, *ctx.clock, *ctx.uploadEvents);
  upgrade::ListenFailure failure = upgrade::ListenFailure::None;
  const uint16_t port = ctx.tftpServer->Listen(local, ctx.settings.tftpFirstPort, &failure);
  if (port == 0) {
    EndWizard(ctx, failure == upgrade::ListenFailure::NoSocket
                       ? "Upgrade Failed: Can't create TFTP listener socket"
                       : "Upgrade Failed: Can't bind TFTP listener socket");
  }
  // Only the address the user typed may fetch the file.
  ctx.tftpServer->Expect(kDevice, ctx.device.address, ctx.device.expectedFileName);
  ctx.tftpPort = port;
  if (!ctx.tftpServer->Start())
    EndWizard(ctx, "Upgrade Failed: Can't start TFTP listener");
  return port;
}

void RunFirmwareUpload(UpgradeContext& ctx) {
  int round = 1;
  UploadOutcome outcome = ServeOneRound(ctx, true, round);
  // A device that did not take the transition image never gets the target image.
  while (outcome == UploadOutcome::Upgraded && ctx.Phase() == UpgradePhaseValue::Transition) {
    // The main thread sees Target, names a new file and sends the second upgrade request.
    ctx.tftpServer->SetImage(ctx.firmwareImage.data, ctx.firmwareImage.size);
    // The second round's check asks again while the device reports what the first one read.
    CopyBounded(ctx.versionBeforeRequest, FieldText(ctx.device.info.softwareVersion));
    ctx.SetPhase(UpgradePhaseValue::Target);
    outcome = ServeOneRound(ctx, false, ++round);
  }
  EndWizard(ctx, nullptr);
}

UploadOutcome ServeOneRound(UpgradeContext& ctx, bool withHelpText, int round) {
  ui::DialogHost& host = *ctx.dialogs;
  UploadEvents& events = *ctx.uploadEvents;
  upgrade::TftpServer& server = *ctx.tftpServer;
  bool cancelled = false;
  const auto cancelParam = reinterpret_cast<intptr_t>(&cancelled);

  ui::DialogHandle dialog =
      host.CreateModelessDialog(ui::kWaitingDialog, ProgressDlgProc, cancelParam);
  host.ShowDialog(dialog);
  host.SetProgressRange(dialog, ui::kProgressBarId, 0, kWaitingCounterWrap);
  host.SetProgressPosition(dialog, ui::kProgressBarId, 0);
  if (withHelpText)
    host.SetItemText(dialog, kHelpTextId, kWaitingHelpText);
  int waitingCounter = 0;
  while (events.Started() < round) {
    ctx.clock->Sleep(1);
    waitingCounter = (waitingCounter + 1) % kWaitingCounterWrap;
    host.SetProgressPosition(dialog, ui::kProgressBarId, waitingCounter);
    Pump(ctx, dialog, cancelled);
  }
  host.DestroyDialog(dialog);

  const uint8_t* image = nullptr;
  uint32_t totalSize = 0;
  ImageOfPhase(ctx, image, totalSize);
  dialog = host.CreateModelessDialog(ui::kUploadDialog, ProgressDlgProc, cancelParam);
  host.ShowDialog(dialog);
  const uint32_t blockCount = totalSize / tftp::kBlockSize + 1;
  host.SetProgressRange(dialog, ui::kProgressBarId, 0, static_cast<int>(blockCount & 0xFFFFu));
  upgrade::TransferProgress shown;
  bool firstShown = false;
  uint32_t lastShown = ctx.clock->Milliseconds() - kProgressIntervalMs;
  // The first ACK is shown however fast the next ones follow it.
  auto showFirst = [&] {
    upgrade::TransferProgress first;
    if (firstShown || !events.FirstProgress(first))
      return;
    firstShown = true;
    ShowProgress(ctx, dialog, first, totalSize);
    shown = first;
    lastShown = ctx.clock->Milliseconds();
  };
  while (events.Ended() < round) {
    showFirst();
    const upgrade::TransferProgress now = server.Progress(kDevice);
    const uint32_t at = ctx.clock->Milliseconds();
    if (now != shown && at - lastShown >= kProgressIntervalMs) {
      ShowProgress(ctx, dialog, now, totalSize);
      shown = now;
      lastShown = at;
    }
    Pump(ctx, dialog, cancelled);
    ctx.clock->Sleep(kUploadPumpIntervalMs);
  }
  showFirst();
  const upgrade::TransferProgress last = server.Progress(kDevice);
  if (last != shown)
    ShowProgress(ctx, dialog, last, totalSize);
  // A Cancel pressed as the last ACK came in acts before the wait begins.
  Pump(ctx, dialog, cancelled);
  const tftp::TransferStatus status = events.Status();

  WaitForDeviceRestart(ctx, dialog);
  // A lost final ACK leaves the verdict to the version check, where the check can tell.
  if (status != tftp::TransferStatus::Completed &&
      !(status == tftp::TransferStatus::LastBlockUnconfirmed && VersionCheckCanTell(ctx))) {
    ReportWizardError(ctx, "Upgrade Failed: Firmware Upload Incomplete");
    return UploadOutcome::Failed;
  }
  return VerifyUpgradedVersion(ctx);
}

bool VersionCheckCanTell(const UpgradeContext& ctx) {
  // The phone model's version is not compared; a device that reported the expected version
  // before the upgrade reports it again whether or not it took the image.
  if (ctx.firmwareImage.phoneVariant != 0)
    return false;
  const std::string_view expected = ctx.Phase() == UpgradePhaseValue::Target
                                        ? upgrade::ImageVersion(ctx.firmwareImage)
                                        : std::string_view(ctx.settings.minimumDirectVersion);
  return !upgrade::VersionMatches(ctx.device.info, expected, false);
}

void WaitForDeviceRestart(UpgradeContext& ctx, ui::DialogHandle uploadDialog) {
  ui::DialogHost& host = *uploadDialog->host;
  bool& cancelled = *reinterpret_cast<bool*>(uploadDialog->param);
  const upgrade::RestartCheckSettings wait = WizardRestartCheck(ctx.settings);
  host.SetProgressRange(uploadDialog, ui::kProgressBarId, 0, static_cast<int>(wait.waitUnits));
  host.SetProgressPosition(uploadDialog, ui::kProgressBarId, 0);
  char line[128];
  std::snprintf(line, sizeof line, "Updating %s Firmware to VRX@%s", PhaseWord(ctx.Phase()),
                ctx.deviceAddressText);
  char caption[80];
  CopyBounded(caption, line);
  host.SetCaption(uploadDialog, caption);
  upgrade::CancelToken cancel;
  RestartWaitOnDialog observer(host, uploadDialog, cancelled, cancel);
  if (!upgrade::WaitForRestart(wait, *ctx.clock, cancel, observer))
    EndWizard(ctx, kUserAbort);
  host.DestroyDialog(uploadDialog);
}

UploadOutcome VerifyUpgradedVersion(UpgradeContext& ctx) {
  const upgrade::RestartCheckSettings settings = WizardRestartCheck(ctx.settings);
  const bool target = ctx.Phase() == UpgradePhaseValue::Target;
  const std::string_view expected = target ? upgrade::ImageVersion(ctx.firmwareImage)
                                           : std::string_view(ctx.settings.minimumDirectVersion);
  upgrade::VersionCheck check(expected, FieldText(ctx.versionBeforeRequest),
                              ctx.firmwareImage.phoneVariant != 0, ctx.clock->Milliseconds(),
                              settings.checkTimeoutMs);
  const auto askedAgain = [&check](const DeviceInfo& info) {
    return check.AsksAgainAfter(FieldText(info.softwareVersion));
  };
  upgrade::VersionVerdict verdict = upgrade::VersionVerdict::AskAgain;
  while (verdict == upgrade::VersionVerdict::AskAgain) {
    if (!check.MayStartQuery(ctx.clock->Milliseconds())) {
      verdict = check.Final();
      break;
    }
    const bool answered = AskDevice(ctx, upgrade::kStatusPageUri, settings.querySpacingMs,
                                    AskFor::Version, askedAgain) > 0;
    verdict = check.Answer(answered, FieldText(ctx.device.info.softwareVersion));
  }
  if (verdict == upgrade::VersionVerdict::NoResponse) {
    ReportWizardError(ctx, "Upgrade Failed: No Response From VRX");
    return UploadOutcome::Failed;
  }
  if (verdict == upgrade::VersionVerdict::NotMatching) {
    ReportWizardError(ctx, "Upgrade Failed: Version not matching");
    return UploadOutcome::Failed;
  }
  if (target) {
    ctx.dialogs->RunModalDialog(ui::kSuccessDialog, SuccessDlgProc,
                                reinterpret_cast<intptr_t>(&ctx));
  }
  return UploadOutcome::Upgraded;
}

}  // namespace vrx::app
