#pragma once
// Error reporting and dialog placement shared by every dialog. Nothing here ends the process.

#include "ui/dialog_host.h"

namespace vrx::ui {

inline constexpr const char* kDefaultErrorCaption = "VRX Firwmare Upgrade Error";

// A task-modal message box with the message and an OK button; the caption defaults to
// kDefaultErrorCaption. Returns when the box is closed. Any thread may call it.
void ReportError(DialogHost& host, const char* message, const char* caption = nullptr);

// Moves the dialog, unchanged in size, to the middle of the screen (rounding down).
void CenterWindow(DialogHandle dialog);

}  // namespace vrx::ui
