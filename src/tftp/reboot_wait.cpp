/*
 * Covers the time between the last packet and the verdict on the upgrade. The wait pumps the
 * upload dialog itself, so the bar moves and Cancel works while the device restarts. The check
 * then queries the status page over HTTP and compares the version in ctx.deviceInfo with the one
 * the phase calls for. The wait comes first and uses up the dialog; the check reports through
 * ctx.dialogs.
 */
#include "tftp/reboot_wait.h"

#include <cstdio>
#include <cstring>

#include "core/bounded_copy.h"
#include "http/request_runner.h"
#include "platform/clock.h"
#include "tftp/tftp_session.h"
#include "ui/dialog_templates.h"
#include "ui/report_error.h"
#include "ui/wizard_dialogs.h"

namespace vrx::tftp {

uint32_t UnitsSince(uint32_t start, uint32_t now) {
  // A smaller reading means the counter wrapped: start 134217720 and now 5 give 134217733 -
  // 134217720 = 13.
  if (now < start)
    now += kClockUnitWrap;
  return now - start;
}

void WaitForDeviceRestart(UpgradeContext& ctx, ui::DialogHandle uploadDialog) {
  ui::DialogHost& host = *uploadDialog->host;
  // The shift divides by 32, so the 937 units of the wait are 29984 ms.
  const uint32_t start = ctx.clock->Milliseconds() >> 5;
  host.SetProgressRange(uploadDialog, ui::kProgressBarId, 0, static_cast<int>(kRestartWaitUnits));
  host.SetProgressPosition(uploadDialog, ui::kProgressBarId, 0);
  char line[128];
  std::snprintf(line, sizeof line, "Updating %s Firmware to VRX@%s", PhaseWord(ctx.Phase()),
                ctx.deviceAddressText);
  char caption[80];
  CopyBounded(caption, line);
  host.SetCaption(uploadDialog, caption);
  for (;;) {
    uint32_t passed = UnitsSince(start, ctx.clock->Milliseconds() >> 5);
    host.SetProgressPosition(uploadDialog, ui::kProgressBarId, static_cast<int>(passed));
    ui::DeliverAllMessages(uploadDialog);
    // Tested after the bar is drawn, so the bar reaches its end before the dialog goes.
    if (passed >= kRestartWaitUnits)
      break;
    ctx.clock->Sleep(32);
  }
  host.DestroyDialog(uploadDialog);
}

SessionOutcome VerifyUpgradedVersion(UpgradeContext& ctx, const TftpSession& session) {
  bool answered = false;
  for (int attempt = 0; attempt < kStatusQueryAttempts && !answered; ++attempt) {
    answered = http::RunDeviceRequest(ctx, session.localAddress, ctx.settings.httpLocalPort,
                                      session.peerAddress, ctx.settings.devicePort,
                                      "/admin/advanced", ctx.httpBuffer, kHttpCapacity,
                                      ctx.settings.statusQuerySpacingMs) > 0;
  }
  if (!answered) {
    ui::ReportError(*ctx.dialogs, "Upgrade Failed: No Response From VRX");
    return SessionOutcome::Failed;
  }

  const bool target = ctx.Phase() == UpgradePhaseValue::Target;
  if (ctx.firmwareImage.phoneVariant == 0) {
    const char* expected =
        target ? ctx.firmwareImage.Version() : ctx.settings.minimumDirectVersion.c_str();
    // The header's version text may fill its field without a NUL: never read past the header.
    std::size_t room = target ? kFirmwareHeaderSize - kFirmwareVersionOffset : SIZE_MAX;
    // The settings string ends in its own NUL, so only the header text needs a real bound.
    std::string_view want(expected, strnlen(expected, room));
    if (want != FieldText(ctx.deviceInfo.softwareVersion)) {
      ui::ReportError(*ctx.dialogs, "Upgrade Failed: Version not matching");
      return SessionOutcome::Failed;
    }
  }
  // A transition that went through stays silent, as the listener still has the target image to
  // serve.
  if (target) {
    ctx.dialogs->RunModalDialog(ui::kSuccessDialog, ui::SuccessDlgProc,
                                reinterpret_cast<intptr_t>(&ctx));
  }
  return SessionOutcome::Upgraded;
}

}  // namespace vrx::tftp
