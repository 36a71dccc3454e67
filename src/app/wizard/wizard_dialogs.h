#pragma once
// The wizard's own modal dialogs. Each procedure takes the UpgradeContext as its creation
// parameter (dialog->param, also lParam of kInitDialog), handles kInitDialog and kCommand, and
// ends its dialog with 1 for the go-on button and 0 for kIdCancel (Esc, close box).
//
//   WarningDlgProc        the warning: Cancel is default and focused, Enter cancels
//   DeviceAddressDlgProc  the address dialog (the phone model's has its own template): sets
//                         deviceAddressText, device.address, and on a valid address
//                         device.expectedFileName and device.localAddress
//   ConfirmDlgProc        the confirmation: shows device.info; the Transition phase's template
//                         adds its note
//   SuccessDlgProc        the success dialog: the version the device reports after the upgrade

#include "ui/dialog_host.h"

namespace vrx::app {

// Control ids used by the wizard's procedures.
inline constexpr int kWarningTextId = 1021;
inline constexpr int kDeviceAddressId = 1000;
inline constexpr int kFirstLineId =
    1007;  // also the text box of the confirmation and success dialogs
inline constexpr int kInstructionsId = 1008;
inline constexpr int kImageVersionId = 1015;
inline constexpr int kLocalAddressListId = 1017;
inline constexpr int kSerialNumberId = 1002;
inline constexpr int kMacAddressId = 1003;
inline constexpr int kSoftwareVersionId = 1004;
inline constexpr int kHardwareVersionId = 1005;
inline constexpr int kProductNameId = 1006;

// The address dialog's box (caption "Error") when the PC has no address to name to the device.
inline constexpr const char* kNoLocalAddress =
    "This PC has no IPv4 address to serve the firmware from";

intptr_t WarningDlgProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                        intptr_t lParam);
intptr_t DeviceAddressDlgProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                              intptr_t lParam);
intptr_t ConfirmDlgProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                        intptr_t lParam);
intptr_t SuccessDlgProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                        intptr_t lParam);

}  // namespace vrx::app
