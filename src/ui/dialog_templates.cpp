/*
 * Keeps the layout of each wizard dialog as constant tables and finds a layout by its id. A dialog
 * is built from two pieces: an array of controls, whose order is also the tab order, and a row in
 * kTemplates that ties that array to an id, a caption, a position and a font. The rows only point
 * at the arrays and string literals, so an array must be declared before the table and live as
 * long as it does. Nothing writes to the tables after initialization, so lookups need no lock.
 */
#include "ui/dialog_templates.h"

#include <algorithm>
#include <array>

#include "ui/dialog_host.h"

namespace vrx::ui {
namespace {

using K = ControlKind;

// Dialog units are measured in the font, so on a backend that derives its units from it, another
// face or size rescales every dialog, not just its text.
constexpr const char* kFont = "MS Sans Serif";
constexpr int kFontPoints = 8;

// Recurring control styles.
constexpr uint32_t kButton = kTabStop;
// In a template that has a default button, exactly one control carries this style. The connecting,
// upload and waiting dialogs have none.
constexpr uint32_t kDefault = kTabStop | kDefaultButton;
// Leaves out kTabStop, so a text box that should be reachable with Tab adds it in its own row; the
// warning text and no other text box goes without it.
constexpr uint32_t kTextBox = kMultiLine | kReadOnly | kAutoHScroll;  // read-only, no border
// Unlike kTextBox this is a single line with a border, and it is a tab stop although the user
// cannot change it.
constexpr uint32_t kField = kReadOnly | kBorder | kAutoHScroll | kTabStop;
// Has no kTabStop, so the focus passes over labels and the search for the first tab stop never
// picks one.
constexpr uint32_t kLabel = kAlignRight | kGroup;

// 139: the warning. Cancel, not Continue, is the default button.
constexpr std::array kWarningControls{
    ControlTemplate{kIdOk, K::PushButton, "Continue", 41, 116, 50, 14, kButton},
    ControlTemplate{kIdCancel, K::PushButton, "Cancel", 109, 116, 50, 14, kDefault},
    ControlTemplate{1021, K::Edit, "", 12, 13, 189, 95, kTextBox},
};

// 101 and 305: the device address; the same controls, another picture.
constexpr std::array<ControlTemplate, 9> AddressControls(const char* icon) {
  // The outer braces are for std::array and the inner ones for the built-in array inside it. The
  // size 9 is written out in the return type, so it must change together with the rows: a tenth
  // row would not compile, but with only eight the last element would silently become a control
  // with id 0 and a null text. The other arrays deduce their size, which is why each of their rows
  // names ControlTemplate.
  return {{
      {kIdOk, K::PushButton, "OK", 26, 126, 50, 14, kDefault},
      {kIdCancel, K::PushButton, "Cancel", 86, 126, 50, 14, kButton},
      {1007, K::Edit, "", 13, 6, 139, 16, kTextBox | kTabStop},
      {1008, K::Edit, "", 13, 42, 148, 56, kTextBox | kTabStop},
      {1015, K::Edit, "", 37, 28, 89, 14, kReadOnly | kAutoHScroll | kTabStop},
      {1017, K::ComboBox, "", 63, 153, 79, 80, kVScroll | kTabStop},
      {kNoControlId, K::StaticText, "Your IP Address", 9, 156, 52, 8, kGroup},
      {kNoControlId, K::Icon, icon, 119, 18, 20, 20, 0},
      {1000, K::IpAddress, "", 26, 103, 109, 15, kTabStop},
  }};
}

// The result needs a named variable at namespace scope because the table keeps only a span of it.
// A span over the temporary returned by AddressControls would point at dead memory once the table
// is built.
constexpr auto kAddressControls = AddressControls("106");
constexpr auto kPhoneAddressControls = AddressControls("286");

// 103: the confirmation.
constexpr std::array kConfirmControls{
    ControlTemplate{kIdOk, K::PushButton, "Upgrade", 33, 143, 50, 14, kDefault},
    ControlTemplate{kIdCancel, K::PushButton, "Cancel", 87, 143, 50, 14, kButton},
    ControlTemplate{1002, K::Edit, "", 82, 49, 67, 14, kField},
    ControlTemplate{1003, K::Edit, "", 82, 66, 67, 14, kField},
    ControlTemplate{1004, K::Edit, "", 82, 84, 67, 14, kField},
    ControlTemplate{1005, K::Edit, "", 82, 100, 67, 14, kField},
    ControlTemplate{1006, K::Edit, "", 82, 118, 67, 14, kField},
    ControlTemplate{kNoControlId, K::StaticText, "Serial Number", 4, 52, 72, 8, kLabel},
    ControlTemplate{kNoControlId, K::StaticText, "MAC Address", 4, 70, 72, 8, kLabel},
    ControlTemplate{kNoControlId, K::StaticText, "Software Version", 4, 87, 72, 8, kLabel},
    ControlTemplate{kNoControlId, K::StaticText, "Hardware Version", 4, 103, 72, 8, kLabel},
    ControlTemplate{kNoControlId, K::StaticText, "Product Name", 4, 121, 72, 8, kLabel},
    ControlTemplate{1007, K::Edit, "", 12, 6, 142, 37, kTextBox | kTabStop},
};

// 304: the confirmation of the Transition phase, with room for its note.
constexpr std::array kTransitionConfirmControls{
    ControlTemplate{kIdOk, K::PushButton, "Upgrade", 42, 179, 50, 14, kDefault},
    ControlTemplate{kIdCancel, K::PushButton, "Cancel", 96, 179, 50, 14, kButton},
    ControlTemplate{1002, K::Edit, "", 92, 86, 67, 14, kField},
    ControlTemplate{1003, K::Edit, "", 92, 103, 67, 14, kField},
    ControlTemplate{1004, K::Edit, "", 92, 121, 67, 14, kField},
    ControlTemplate{1005, K::Edit, "", 92, 137, 67, 14, kField},
    ControlTemplate{1006, K::Edit, "", 92, 154, 67, 14, kField},
    ControlTemplate{kNoControlId, K::StaticText, "Serial Number", 14, 89, 72, 8, kLabel},
    ControlTemplate{kNoControlId, K::StaticText, "MAC Address", 14, 106, 72, 8, kLabel},
    ControlTemplate{kNoControlId, K::StaticText, "Software Version", 14, 124, 72, 8, kLabel},
    ControlTemplate{kNoControlId, K::StaticText, "Hardware Version", 14, 140, 72, 8, kLabel},
    ControlTemplate{kNoControlId, K::StaticText, "Product Name", 14, 158, 72, 8, kLabel},
    ControlTemplate{1007, K::Edit, "", 23, 7, 142, 77, kTextBox | kTabStop},
};

// 111: success.
constexpr std::array kSuccessControls{
    ControlTemplate{kIdOk, K::PushButton, "OK", 59, 94, 50, 14, kDefault},
    ControlTemplate{1004, K::Edit, "", 15, 69, 136, 14, kField | kAlignCenter},
    ControlTemplate{1007, K::Edit, "", 29, 9, 111, 33, kTextBox | kTabStop},
    ControlTemplate{kNoControlId, K::StaticText, "www.example.com", 82, 50, 53, 8, kGroup},
};

// 104: user name and password.
constexpr std::array kPasswordControls{
    ControlTemplate{kIdOk, K::PushButton, "OK", 32, 210, 50, 14, kDefault},
    ControlTemplate{kIdCancel, K::PushButton, "Cancel", 104, 210, 50, 14, kButton},
    ControlTemplate{1003, K::Edit, "", 68, 168, 85, 14, kBorder | kAutoHScroll | kTabStop},
    ControlTemplate{1005, K::Edit, "", 68, 186, 85, 14,
                    kBorder | kPassword | kAutoHScroll | kTabStop},
    ControlTemplate{kNoControlId, K::StaticText, "User", 18, 170, 44, 8, kLabel},
    ControlTemplate{kNoControlId, K::StaticText, "Password", 18, 191, 44, 8, kLabel},
    ControlTemplate{1007, K::Edit, "", 15, 9, 165, 152, kTextBox | kTabStop},
};

// 105: connecting.
constexpr std::array kConnectingControls{
    ControlTemplate{kIdCancel, K::PushButton, "Cancel", 65, 34, 50, 14, kButton},
    ControlTemplate{kProgressBarId, K::ProgressBar, "", 22, 10, 141, 14, kBorder},
};

// 110: uploading.
constexpr std::array kUploadControls{
    ControlTemplate{kIdCancel, K::PushButton, "Cancel", 126, 52, 50, 14, kButton},
    ControlTemplate{kProgressBarId, K::ProgressBar, "", 31, 36, 242, 8, kBorder},
    ControlTemplate{kNoControlId, K::StaticText,
                    "Please do not unplug the power of your VRX until the Status Light stops "
                    "blinking",
                    86, 12, 137, 22, kAlignCenter},
};

// 114: waiting for the device's read request.
constexpr std::array kWaitingControls{
    ControlTemplate{kIdCancel, K::PushButton, "Cancel", 108, 115, 50, 14, kButton},
    ControlTemplate{kProgressBarId, K::ProgressBar, "", 38, 95, 191, 14, kBorder},
    ControlTemplate{1022, K::StaticText, "", 15, 9, 244, 79, 0},
};

// In id order.
const std::array kTemplates{
    DialogTemplate{kAddressDialog, "Enter VRX IP Address", 200, 200, 165, 181, kFont, kFontPoints,
                   kAddressControls},
    DialogTemplate{kConfirmDialog, "Confirm Upgrade", 200, 200, 172, 166, kFont, kFontPoints,
                   kConfirmControls},
    DialogTemplate{kPasswordDialog, "Enter Password Information", 200, 200, 191, 236, kFont,
                   kFontPoints, kPasswordControls},
    DialogTemplate{kConnectingDialog, "Connecting with VRX", 200, 200, 186, 55, kFont, kFontPoints,
                   kConnectingControls},
    DialogTemplate{kUploadDialog, "Uploading Firmware To VRX", 0, 0, 303, 77, kFont, kFontPoints,
                   kUploadControls},
    DialogTemplate{kSuccessDialog, "VRX Upgrade Successful!", 0, 0, 171, 126, kFont, kFontPoints,
                   kSuccessControls},
    DialogTemplate{kWaitingDialog, "Waiting For Firmware Download Request From VRX", 0, 0, 270, 141,
                   kFont, kFontPoints, kWaitingControls},
    DialogTemplate{kWarningDialog, "VRX-0710 Firmware Upgrade", 0, 0, 204, 143, kFont, kFontPoints,
                   kWarningControls},
    DialogTemplate{kTransitionConfirmDialog, "Confirm Upgrade", 0, 0, 186, 198, kFont, kFontPoints,
                   kTransitionConfirmControls},
    DialogTemplate{kPhoneAddressDialog, "Dialog", 0, 0, 164, 178, kFont, kFontPoints,
                   kPhoneAddressControls},
};

}  // namespace

// Compares the ids one by one, so it works in whatever order the rows stand; the id order matters
// only to AllDialogTemplates, which promises it. The pointer leads into the static table, so it
// stays valid while the program runs and the caller must not free it. For example, 305 passes nine
// rows and returns the last one, while 102 matches none and returns null.
const DialogTemplate* FindDialogTemplate(int templateId) {
  auto it = std::find_if(kTemplates.begin(), kTemplates.end(),
                         [templateId](const DialogTemplate& t) { return t.id == templateId; });
  // A std::array iterator need not be a plain pointer, so the element is dereferenced and its
  // address taken. That is allowed only after the comparison with end().
  return it == kTemplates.end() ? nullptr : &*it;
}

// The span is a view of the table itself, not a copy, and remains valid for the life of the
// program. A new row must be inserted at its id's place to keep the promised order; 120, for
// instance, would go between 114 and 139.
std::span<const DialogTemplate> AllDialogTemplates() {
  return kTemplates;
}

}  // namespace vrx::ui
