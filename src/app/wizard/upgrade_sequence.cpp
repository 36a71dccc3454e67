#include "app/wizard/upgrade_sequence.h"

#include <string_view>

#include "app/version_gate.h"
#include "app/wizard/device_requests.h"
#include "app/wizard/firmware_upload.h"
#include "app/wizard/wizard_dialogs.h"
#include "core/bounded_copy.h"
#include "platform/clock.h"
#include "ui/dialog_host.h"
#include "ui/dialog_templates.h"
#include "ui/report_error.h"
#include "upgrade/device_steps.h"
#include "upgrade/tftp_server.h"

namespace vrx::app {
namespace {

intptr_t RunWizardDialog(UpgradeContext& ctx, int templateId, ui::DialogProc proc) {
  return ctx.dialogs->RunModalDialog(templateId, proc, reinterpret_cast<intptr_t>(&ctx));
}

void SendUpgradeRequest(UpgradeContext& ctx) {
  char uri[upgrade::kUpgradeUriSize];
  upgrade::BuildUpgradeUri(uri, ctx.device.localAddress, ctx.tftpPort, ctx.device.expectedFileName);
  // Answered or not, the device may already be fetching the image: go on either way.
  AskDevice(ctx, uri);
}

[[noreturn]] void IdleForever(UpgradeContext& ctx) {
  for (;;)
    ctx.clock->Sleep(10);
}

}  // namespace

bool ImageMayGoTo(const UpgradeSettings& settings, uint32_t deviceAddress) {
  return !settings.standInImage || settings.standInAllowed || (deviceAddress >> 24) == 127;
}

bool StandInAllowedBy(const char* variable) {
  return variable != nullptr && std::string_view(variable) == "1";
}

int RunUpgradeSequence(UpgradeContext& ctx) {
  if (RunWizardDialog(ctx, ui::kWarningDialog, WarningDlgProc) == 0)
    return 0;

  int addressDialog =
      ctx.firmwareImage.phoneVariant == 1 ? ui::kPhoneAddressDialog : ui::kAddressDialog;
  if (RunWizardDialog(ctx, addressDialog, DeviceAddressDlgProc) == 0)
    return 0;
  if (ctx.device.address == 0)
    return 0;

  if (AskDevice(ctx, upgrade::kStatusPageUri) <= 0) {
    ui::ReportError(*ctx.dialogs, "Upgrade Failed: No Response From VRX");
    return 0;
  }

  if (ctx.Phase() == UpgradePhaseValue::Transition) {
    ctx.SetPhase(DecideUpgradePhase(FieldText(ctx.device.info.softwareVersion),
                                    ctx.settings.minimumDirectVersion));
  }

  int confirmDialog =
      ctx.Phase() == UpgradePhaseValue::Target ? ui::kConfirmDialog : ui::kTransitionConfirmDialog;
  if (RunWizardDialog(ctx, confirmDialog, ConfirmDlgProc) == 0) {
    ui::ReportError(*ctx.dialogs, "Upgrade Failed: User Abort");
    return 0;
  }

  if (!ImageMayGoTo(ctx.settings, ctx.device.address)) {
    ui::ReportError(*ctx.dialogs, kStandInRefusal);
    return 0;
  }

  // The version the device runs now: after the restart the check asks again while it is shown.
  CopyBounded(ctx.versionBeforeRequest, FieldText(ctx.device.info.softwareVersion));
  StartFirmwareServer(ctx, ctx.device.localAddress);
  SendUpgradeRequest(ctx);

  if (ctx.Phase() == UpgradePhaseValue::Transition) {
    // The upload thread sets Target once the transition image is in and the device restarted.
    while (ctx.Phase() != UpgradePhaseValue::Target)
      ctx.clock->Sleep(10);
    upgrade::MakeExpectedFileName(ctx.device, 1);
    ctx.tftpServer->Expect(0, ctx.device.address, ctx.device.expectedFileName);
    SendUpgradeRequest(ctx);
  }
  IdleForever(ctx);
}

}  // namespace vrx::app
