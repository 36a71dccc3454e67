#include "app/wizard/end_wizard.h"

#include "platform/process.h"
#include "ui/report_error.h"
#include "upgrade/tftp_server.h"

namespace vrx::app {
namespace {

constexpr int kDevice = 0;  // the wizard's one device on the server

}  // namespace

void SilenceFirmwareServer(UpgradeContext& ctx) {
  // Set on the main thread before the upload thread starts and before the upgrade request, so
  // every thread that can get here after it sees it.
  if (ctx.tftpServer != nullptr)
    ctx.tftpServer->Forget(kDevice);
}

void EndWizard(UpgradeContext& ctx, const char* message) {
  SilenceFirmwareServer(ctx);
  if (message != nullptr)
    ui::ReportError(*ctx.dialogs, message);
  platform::EndProcess();
}

void ReportWizardError(UpgradeContext& ctx, const char* message) {
  SilenceFirmwareServer(ctx);
  ui::ReportError(*ctx.dialogs, message);
}

void DeliverUntilCancelled(ui::DialogHost& dialogs, ui::DialogHandle dialog,
                           const bool& cancelled) {
  while (!cancelled && dialogs.DeliverOneMessage(dialog)) {
  }
}

}  // namespace vrx::app
