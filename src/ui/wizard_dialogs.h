#pragma once
// The wizard's own modal dialogs. Each procedure takes the UpgradeContext as its creation
// parameter (dialog->param, also lParam of kInitDialog), handles kInitDialog and kCommand, and
// ends its dialog with 1 for the go-on button and 0 for kIdCancel (Esc, close box).
//
//   WarningDlgProc        139        Cancel is default and focused: Enter cancels
//   DeviceAddressDlgProc  101 / 305  sets deviceAddressText, deviceAddress, and on a valid
//                                    address expectedFileName and chosenLocalAddress
//   ConfirmDlgProc        103 / 304  shows deviceInfo; 304 adds the Transition note
//   SuccessDlgProc        111        shows the version the device reports after the upgrade

#include "ui/dialog_host.h"

namespace vrx::ui {

// Control ids used by the wizard's procedures.
inline constexpr int kWarningTextId = 1021;
inline constexpr int kDeviceAddressId = 1000;
inline constexpr int kFirstLineId = 1007;  // also the text box of 103/304 and 111
inline constexpr int kInstructionsId = 1008;
inline constexpr int kImageVersionId = 1015;
inline constexpr int kLocalAddressListId = 1017;
inline constexpr int kSerialNumberId = 1002;
inline constexpr int kMacAddressId = 1003;
inline constexpr int kSoftwareVersionId = 1004;
inline constexpr int kHardwareVersionId = 1005;
inline constexpr int kProductNameId = 1006;

intptr_t WarningDlgProc(DialogHandle dialog, unsigned message, uintptr_t wParam, intptr_t lParam);
intptr_t DeviceAddressDlgProc(DialogHandle dialog, unsigned message, uintptr_t wParam,
                              intptr_t lParam);
intptr_t ConfirmDlgProc(DialogHandle dialog, unsigned message, uintptr_t wParam, intptr_t lParam);
intptr_t SuccessDlgProc(DialogHandle dialog, unsigned message, uintptr_t wParam, intptr_t lParam);

}  // namespace vrx::ui
