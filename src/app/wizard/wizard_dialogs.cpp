#include "app/wizard/wizard_dialogs.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "app/wizard/wizard_context.h"
#include "core/bounded_copy.h"
#include "core/ipv4.h"
#include "ui/ip_address.h"
#include "ui/report_error.h"
#include "upgrade/device_steps.h"
#include "upgrade/restart_check.h"

namespace vrx::app {

using namespace ui;
namespace {

constexpr const char* kWarningText =
    "WARNING: Forcing a firmware upgrade on your VRX\r\n"
    "without prior approval from your service provider or\r\n"
    "network administrator may cause interruption to your\r\n"
    "service.  If your VRX is managed by a service\r\n"
    "provider who retains administrative control of the\r\n"
    "device, please contact the service provider for\r\n"
    "authorization before proceeding.  In such cases, the\r\n"
    "most current, approved for service firmware is\r\n"
    "automatically provided by your service provider without\r\n"
    "any onus on the end user to upgrade manually.";

constexpr const char* kFirstLineText =
    "This program will upgrade your VRX\r\n"
    "firmware to:";

constexpr const char* kPhoneInstructions =
    "To proceed, please provide the IP address\r\n"
    "of your VRX. To find out the IP address of\r\n"
    "your VRX, press the I button on the phone,\r\n"
    "select \"Network\" option, and check the\r\n"
    "value of \"Current IP\". For example, 10.1.0.13\r\n"
    "\r\n"
    "Please enter IP address of your VRX:";

constexpr const char* kHandsetInstructions =
    "To proceed, please provide the IP address\r\n"
    "of your VRX. To find out the IP address\r\n"
    "of your VRX, using a telephone handset,\r\n"
    "enter * * * *, option 110#, and write down\r\n"
    "the value. For example, 10.1.0.123\r\n"
    "\r\n"
    "Please enter IP address of your VRX:";

constexpr const char* kConfirmIntroduction =
    "The following information was extracted\r\n"
    "from your VRX. Please click \"Upgrade\"\r\n"
    "if you would like to proceed. If you would\r\n"
    "like to quit click \"Cancel\".";

// Takes the introduction first and the minimum version second; the arguments in ConfirmDlgProc
// must keep this order.
constexpr const char* kTransitionNoteFormat =
    "%s\r\n\r\nNote: Since your current firmware version\r\nis older than %s, this upgrade "
    "procedure\r\nrequires additional steps and will be\r\nslightly longer.\r\n";

constexpr const char* kSuccessText =
    "Your VRX has been successfully\r\n"
    "upgraded to the version shown\r\n"
    "below.";

// Valid only for dialogs created with a context pointer as their parameter. The Waiting and Upload
// dialogs pass a bool there and must not come through here.
UpgradeContext& ContextOf(DialogHandle dialog) {
  return *reinterpret_cast<UpgradeContext*>(dialog->param);
}

// The go-on button ends with 1 and Cancel with 0; other commands are not ours.
intptr_t EndOnButton(DialogHandle dialog, uintptr_t wParam) {
  switch (CommandId(wParam)) {
    case kIdOk:
      dialog->host->EndDialog(dialog, 1);
      return kTrue;
    case kIdCancel:
      dialog->host->EndDialog(dialog, 0);
      return kTrue;
    default:
      return kFalse;
  }
}

void SetFirmwareUpgradeCaption(DialogHandle dialog, char* buffer, std::size_t size) {
  const UpgradeContext& ctx = ContextOf(dialog);
  // The temporary string gives %s a terminated copy and lives until the call is over. A name too
  // long for the caller's buffer is cut.
  std::snprintf(buffer, size, "%s Firmware Upgrade",
                std::string(FieldText(ctx.firmwareImage.displayName)).c_str());
  dialog->host->SetCaption(dialog, buffer);
}

void AcceptDeviceAddress(DialogHandle dialog) {
  UpgradeContext& ctx = ContextOf(dialog);
  DialogHost& host = *dialog->host;
  CopyBounded(ctx.deviceAddressText,
              host.GetItemText(dialog, kDeviceAddressId, static_cast<int>(kDeviceAddressTextSize)));
  ParseIpAddress(ctx.deviceAddressText, &ctx.device.address);  // only the stored address counts
  if (ctx.device.address == 0) {
    host.ShowMessageBox(dialog, "Invalid IP Address", "Error");
    host.SetFocusTo(dialog, kDeviceAddressId);
    return;
  }
  uint32_t localAddress = ctx.device.localAddress;
  int selected = host.SelectedListItem(dialog, kLocalAddressListId);
  if (selected >= 0 && static_cast<std::size_t>(selected) < kLocalAddressCount) {
    localAddress = ctx.localAddressList.entries[selected];
  }
  // Without an address of its own the PC could only name 0.0.0.0 to the device, which nothing
  // can serve from: the user must first give the PC an address.
  if (localAddress == 0) {
    host.ShowMessageBox(dialog, kNoLocalAddress, "Error");
    host.SetFocusTo(dialog, kDeviceAddressId);
    return;
  }
  upgrade::MakeExpectedFileName(ctx.device, static_cast<int>(ctx.upgradePhase.load()));
  ctx.device.localAddress = localAddress;
  host.EndDialog(dialog, 1);
}

}  // namespace

intptr_t WarningDlgProc(DialogHandle dialog, unsigned message, uintptr_t wParam,
                        intptr_t /*lParam*/) {
  if (message == kInitDialog) {
    char caption[80];
    SetFirmwareUpgradeCaption(dialog, caption, sizeof caption);
    dialog->host->SetItemText(dialog, kWarningTextId, kWarningText);
    dialog->host->SetFocusTo(dialog, kIdCancel);
    CenterWindow(dialog);
    // In the Win32 dialog convention, false from the init message keeps the focus just set, here
    // on Cancel; true would hand it to the default control.
    return kFalse;
  }
  if (message == kCommand)
    return EndOnButton(dialog, wParam);
  return kFalse;
}

intptr_t DeviceAddressDlgProc(DialogHandle dialog, unsigned message, uintptr_t wParam,
                              intptr_t /*lParam*/) {
  if (message == kInitDialog) {
    DialogHost& host = *dialog->host;
    const UpgradeContext& ctx = ContextOf(dialog);
    for (Ipv4Address entry : ctx.localAddressList.entries) {
      if (entry == 0)
        break;
      char text[kIpv4TextSize];
      FormatIpv4(entry, text);
      host.AddListItem(dialog, kLocalAddressListId, text);
    }
    host.SelectListItem(dialog, kLocalAddressListId, 0);
    char caption[128];
    SetFirmwareUpgradeCaption(dialog, caption, sizeof caption);
    host.SetItemText(dialog, kFirstLineId, kFirstLineText);
    host.SetItemText(
        dialog, kInstructionsId,
        ctx.firmwareImage.phoneVariant == 1 ? kPhoneInstructions : kHandsetInstructions);
    std::string_view version = upgrade::ImageVersion(ctx.firmwareImage);
    char versionText[64];
    std::snprintf(versionText, sizeof versionText, "Version %.*s", static_cast<int>(version.size()),
                  version.data());
    host.SetItemText(dialog, kImageVersionId, versionText);
    host.SetFocusTo(dialog, kDeviceAddressId);
    CenterWindow(dialog);
    return kFalse;
  }
  if (message == kCommand) {
    switch (CommandId(wParam)) {
      case kIdOk:
        AcceptDeviceAddress(dialog);
        return kTrue;
      case kIdCancel:
        dialog->host->EndDialog(dialog, 0);
        return kTrue;
      default:
        return kFalse;
    }
  }
  return kFalse;
}

intptr_t ConfirmDlgProc(DialogHandle dialog, unsigned message, uintptr_t wParam,
                        intptr_t /*lParam*/) {
  if (message == kInitDialog) {
    DialogHost& host = *dialog->host;
    const UpgradeContext& ctx = ContextOf(dialog);
    std::string_view version = upgrade::ImageVersion(ctx.firmwareImage);
    char caption[128];
    std::snprintf(caption, sizeof caption, "Confirm Upgrade to Ver. %.*s",
                  static_cast<int>(version.size()), version.data());
    host.SetCaption(dialog, caption);
    // The note appears only if the version gate left the phase at Transition, which is decided
    // before this dialog opens.
    if (ctx.Phase() == UpgradePhaseValue::Transition) {
      char text[400];
      std::snprintf(text, sizeof text, kTransitionNoteFormat, kConfirmIntroduction,
                    ctx.settings.minimumDirectVersion.c_str());
      host.SetItemText(dialog, kFirstLineId, text);
    } else {
      host.SetItemText(dialog, kFirstLineId, kConfirmIntroduction);
    }
    // These values come from the status query made just before this dialog, so they describe the
    // device as it was before the upgrade.
    const DeviceInfo& info = ctx.device.info;
    host.SetItemText(dialog, kSerialNumberId, FieldText(info.serialNumber));
    host.SetItemText(dialog, kMacAddressId, FieldText(info.macAddress));
    host.SetItemText(dialog, kSoftwareVersionId, FieldText(info.softwareVersion));
    host.SetItemText(dialog, kHardwareVersionId, FieldText(info.hardwareVersion));
    host.SetItemText(dialog, kProductNameId, FieldText(info.productName));
    CenterWindow(dialog);
    return kTrue;
  }
  if (message == kCommand)
    return EndOnButton(dialog, wParam);
  return kFalse;
}

intptr_t SuccessDlgProc(DialogHandle dialog, unsigned message, uintptr_t wParam,
                        intptr_t /*lParam*/) {
  if (message == kInitDialog) {
    DialogHost& host = *dialog->host;
    const UpgradeContext& ctx = ContextOf(dialog);
    char caption[80];
    // Same temporary copy as in the firmware caption. The address is shown as the user typed it,
    // not rebuilt from the parsed number.
    std::snprintf(caption, sizeof caption, "VRX@%s Upgrade Successful!",
                  std::string(FieldText(ctx.deviceAddressText)).c_str());
    host.SetCaption(dialog, caption);
    host.SetItemText(dialog, kFirstLineId, kSuccessText);
    // This is the version the device gave in the query after its restart, not the one read from
    // the image.
    host.SetItemText(dialog, kSoftwareVersionId, FieldText(ctx.device.info.softwareVersion));
    CenterWindow(dialog);
    return kTrue;
  }
  // VerifyUpgradedVersion ignores the result, so either button just lets the upload thread go on
  // to end the process.
  if (message == kCommand)
    return EndOnButton(dialog, wParam);
  return kFalse;
}

}  // namespace vrx::app
