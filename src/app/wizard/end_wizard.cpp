/*
 * Ends the wizard from any of its threads, and runs a dialog's message loop that tests the cancel
 * flag before each delivery.
 */
#include "app/wizard/end_wizard.h"

#include "platform/process.h"
#include "ui/report_error.h"

namespace vrx::app {

void EndWizard(ui::DialogHost& dialogs, const char* message) {
  if (message != nullptr)
    ui::ReportError(dialogs, message);
  platform::EndProcess();
}

void DeliverUntilCancelled(ui::DialogHost& dialogs, ui::DialogHandle dialog, const bool& cancelled) {
  while (!cancelled && dialogs.DeliverOneMessage(dialog)) {
  }
}

}  // namespace vrx::app
