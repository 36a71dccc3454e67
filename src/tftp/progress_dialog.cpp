/*
 * Serves the waiting and upload dialogs alike, so a Cancel during either stage ends the process.
 */
#include "tftp/progress_dialog.h"

#include "core/context.h"
#include "ui/report_error.h"

namespace vrx::tftp {

intptr_t ProgressDlgProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                         intptr_t /*lParam*/) {
  if (message == ui::kInitDialog) {
    ui::CenterWindow(dialog);
    return ui::kTrue;
  }
  if (message == ui::kCommand && ui::CommandId(wParam) == ui::kIdCancel) {
    // Host and parameter are read before DestroyDialog, so the dialog is not touched once it is
    // gone.
    ui::DialogHost& host = *dialog->host;
    auto* ctx = reinterpret_cast<UpgradeContext*>(dialog->param);
    host.DestroyDialog(dialog);
    ui::ReportErrorAndExit(ctx != nullptr ? *ctx->dialogs : host, "Upgrade Failed: User Abort");
  }
  return ui::kFalse;
}

}  // namespace vrx::tftp
