#pragma once
// The procedure shared by the waiting dialog (114) and the upload dialog (110). Its creation
// parameter is the UpgradeContext.

#include <cstdint>

#include "ui/dialog_host.h"

namespace vrx::tftp {

// kInitDialog: centre. Cancel (or the close box): destroy the dialog, report
// "Upgrade Failed: User Abort" and end the process.
intptr_t ProgressDlgProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                         intptr_t lParam);

}  // namespace vrx::tftp
