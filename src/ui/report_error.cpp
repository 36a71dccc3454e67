#include "ui/report_error.h"

namespace vrx::ui {

void ReportError(DialogHost& host, const char* message, const char* caption) {
  host.ShowMessageBox(nullptr, message, caption != nullptr ? caption : kDefaultErrorCaption);
}

void CenterWindow(DialogHandle dialog) {
  ScreenRect rect;
  if (!dialog->host->GetDialogRect(dialog, rect))
    return;
  int screenWidth = 0;
  int screenHeight = 0;
  dialog->host->GetScreenSize(screenWidth, screenHeight);
  int width = rect.right - rect.left;
  int height = rect.bottom - rect.top;
  // An arithmetic shift rounds down, also when the dialog is larger than the screen.
  dialog->host->MoveDialog(dialog, (screenWidth - width) >> 1, (screenHeight - height) >> 1);
}

}  // namespace vrx::ui
