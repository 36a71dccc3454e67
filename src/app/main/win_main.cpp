// vrx-upgrade for Windows: the firmware-upgrade wizard with native dialogs. Like the terminal
// build it takes no command line or other settings; the build fixes the image and the options.

#include <windows.h>

#include <string>

#include "app/cli/command_line.h"
#include "app/wizard/wizard.h"
#include "platform/firmware_blob.h"
#include "ui/win32/win32_dialog_host.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  // A build that carries the stand-in says so at the bottom of every dialog, as the terminal
  // build does on its bottom row.
  std::string footer;
  if (vrx::platform::EmbeddedFirmwareIsStandIn())
    footer = vrx::app::cli::kStandInNotice;
  // Every dialog is created from this instance, the program's own module.
  vrx::ui::Win32DialogHost dialogs(instance, footer);
  return vrx::app::RunWizard(dialogs, VRX_MINIMUM_DIRECT_VERSION);
}
