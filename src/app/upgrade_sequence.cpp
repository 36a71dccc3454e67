/*
 * Walks the wizard from the warning to the upgrade request; the steps share their results through
 * the UpgradeContext, and a refused dialog or an unanswered status query ends the run. The
 * listener starts before the device is told to fetch, because its port is part of the request. In
 * a two-phase run the thread then polls the phase, which the listener changes, and sends a second
 * request with a new file name.
 */
#include "app/upgrade_sequence.h"

#include <cstdio>
#include <mutex>

#include "app/version_gate.h"
#include "core/bounded_copy.h"
#include "core/expected_file_name.h"
#include "http/request_runner.h"
#include "platform/clock.h"
#include "tftp/tftp_listener.h"
#include "ui/dialog_host.h"
#include "ui/dialog_templates.h"
#include "ui/report_error.h"
#include "ui/wizard_dialogs.h"

namespace vrx::app {
namespace {

constexpr const char* kStatusPageUri = "/admin/advanced";

intptr_t RunWizardDialog(UpgradeContext& ctx, int templateId, ui::DialogProc proc) {
  return ctx.dialogs->RunModalDialog(templateId, proc, reinterpret_cast<intptr_t>(&ctx));
}

int32_t SendDeviceRequest(UpgradeContext& ctx, const char* uri) {
  return http::RunDeviceRequest(ctx, ctx.chosenLocalAddress, ctx.settings.httpLocalPort,
                                ctx.deviceAddress, ctx.settings.devicePort, uri, ctx.httpBuffer,
                                kHttpCapacity);
}

// Never returns, which is why RunUpgradeSequence needs no return value at its end.
[[noreturn]] void IdleForever(UpgradeContext& ctx) {
  for (;;)
    ctx.clock->Sleep(10);
}

}  // namespace

// The address holds its first octet in the top byte. The format puts nothing between port and
// name, so fileName must bring its own leading slash.
int BuildUpgradeUri(char (&uri)[kUpgradeUriSize], Ipv4Address localAddress, uint16_t port,
                    const char* fileName) {
  int length = std::snprintf(uri, sizeof uri, "/admin/upgrade?tftp://%u.%u.%u.%u:%u%s",
                             (localAddress >> 24) & 0xFFu, (localAddress >> 16) & 0xFFu,
                             (localAddress >> 8) & 0xFFu, localAddress & 0xFFu,
                             static_cast<unsigned>(port), fileName);
  // snprintf returns the length it wanted to write, so a text cut to fit is reported as the 127
  // characters kept.
  return length < static_cast<int>(sizeof uri) ? length : static_cast<int>(sizeof uri) - 1;
}

int RunUpgradeSequence(UpgradeContext& ctx) {
  if (RunWizardDialog(ctx, ui::kWarningDialog, ui::WarningDlgProc) == 0)
    return 0;

  int addressDialog =
      ctx.firmwareImage.phoneVariant == 1 ? ui::kPhoneAddressDialog : ui::kAddressDialog;
  if (RunWizardDialog(ctx, addressDialog, ui::DeviceAddressDlgProc) == 0)
    return 0;
  if (ctx.deviceAddress == 0)
    return 0;

  if (SendDeviceRequest(ctx, kStatusPageUri) <= 0) {
    ui::ReportError(*ctx.dialogs, "Upgrade Failed: No Response From VRX");
    return 0;
  }

  // Only a run that began in Transition consults the gate; a direct upgrade stays in Target
  // whatever version the device reports.
  if (ctx.Phase() == UpgradePhaseValue::Transition) {
    ctx.SetPhase(DecideUpgradePhase(FieldText(ctx.deviceInfo.softwareVersion),
                                    ctx.settings.minimumDirectVersion));
  }

  // Chosen after the gate, which may just have moved the phase to Target.
  int confirmDialog =
      ctx.Phase() == UpgradePhaseValue::Target ? ui::kConfirmDialog : ui::kTransitionConfirmDialog;
  if (RunWizardDialog(ctx, confirmDialog, ui::ConfirmDlgProc) == 0) {
    ui::ReportError(*ctx.dialogs, "Upgrade Failed: User Abort");
    return 0;
  }

  uint16_t port = tftp::StartTftpListener(ctx, ctx.chosenLocalAddress);
  char uri[kUpgradeUriSize];
  BuildUpgradeUri(uri, ctx.chosenLocalAddress, port, ctx.expectedFileName);
  // Answered or not, the device may already be fetching the image: go on either way.
  SendDeviceRequest(ctx, uri);

  if (ctx.Phase() == UpgradePhaseValue::Transition) {
    // The listener sets Target once the transition image is in and the device has restarted.
    while (ctx.Phase() != UpgradePhaseValue::Target)
      ctx.clock->Sleep(10);
    {
      // The listener is already running on the same context, so the name is replaced under its
      // lock.
      std::lock_guard lock(ctx.expectedFileNameLock);
      MakeExpectedFileName(ctx.random, 1, ctx.expectedFileName);
    }
    BuildUpgradeUri(uri, ctx.chosenLocalAddress, port, ctx.expectedFileName);
    SendDeviceRequest(ctx, uri);
  }
  IdleForever(ctx);
}

}  // namespace vrx::app
