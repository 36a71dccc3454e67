// vrx-upgrade for Windows: the firmware-upgrade wizard with native dialogs. Like the terminal
// build it takes no command line or other settings; the build fixes the image and the options.

#include <windows.h>

#include "app/wizard/wizard.h"
#include "ui/win32/win32_dialog_host.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  // Every dialog is created from this instance, the program's own module.
  vrx::ui::Win32DialogHost dialogs(instance);
  return vrx::app::RunWizard(dialogs, VRX_MINIMUM_DIRECT_VERSION);
}
