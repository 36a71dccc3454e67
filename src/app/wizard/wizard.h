#pragma once
// The whole wizard on a given dialog host: startup with the embedded image, the build's upgrade
// options, then the upgrade sequence. Shared by the terminal and the Windows entry points.

#include "ui/dialog_host.h"

namespace vrx::app {

// `minimumDirectVersion` is the build's two-phase option. Returns the exit code, 0.
int RunWizard(ui::DialogHost& dialogs, const char* minimumDirectVersion);

}  // namespace vrx::app
