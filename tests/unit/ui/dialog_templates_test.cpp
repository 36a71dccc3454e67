/*
 * Checks the dialog template tables as plain data, without opening a window. Some tests walk all
 * templates for general rules such as unique control ids, id order and controls that fit; others
 * look up one dialog by id and check particular controls in it. The tests only read the tables, so
 * their order does not matter.
 */
#include "ui/dialog_templates.h"

#include <gtest/gtest.h>

#include <set>

#include <string>
#include "ui/dialog_host.h"

namespace vrx::ui {
namespace {

// Returns the first control with this id, or nullptr when the dialog has none; the progress bar
// check below relies on that null.
const ControlTemplate* FindControl(const DialogTemplate& dialog, int id) {
  for (const ControlTemplate& control : dialog.controls) {
    if (control.id == id)
      return &control;
  }
  return nullptr;
}

// A new template needs its id here too, because the size of this list is compared with the number
// of templates.
const int kAllIds[] = {
    kWarningDialog, kAddressDialog,  kPhoneAddressDialog, kConfirmDialog, kTransitionConfirmDialog,
    kSuccessDialog, kPasswordDialog, kConnectingDialog,   kUploadDialog,  kWaitingDialog};

TEST(DialogTemplates, EveryTemplateIsFoundByItsId) {
  for (int id : kAllIds) {
    const DialogTemplate* dialog = FindDialogTemplate(id);
    // Must stop the test here, since the following checks dereference the pointer.
    ASSERT_NE(dialog, nullptr) << id;
    EXPECT_EQ(dialog->id, id);
    EXPECT_STREQ(dialog->fontName, "MS Sans Serif");
    EXPECT_EQ(dialog->fontPoints, 8);
    EXPECT_FALSE(dialog->controls.empty()) << id;
  }
  // The loop proves that each listed id has a template; equal counts then expose a template that
  // is not listed.
  EXPECT_EQ(AllDialogTemplates().size(), std::size(kAllIds));
  EXPECT_EQ(FindDialogTemplate(999), nullptr);
}

// The strict comparison also rules out two templates with the same id.
TEST(DialogTemplates, AreListedInIdOrder) {
  auto all = AllDialogTemplates();
  for (std::size_t i = 1; i < all.size(); ++i)
    EXPECT_LT(all[i - 1].id, all[i].id);
}

TEST(DialogTemplates, ControlIdsAreUniqueWithinEachDialog) {
  for (const DialogTemplate& dialog : AllDialogTemplates()) {
    std::set<int> seen;
    for (const ControlTemplate& control : dialog.controls) {
      // Controls without an id of their own share this value, so they may repeat.
      if (control.id == kNoControlId)
        continue;
      EXPECT_TRUE(seen.insert(control.id).second) << dialog.id << " repeats " << control.id;
    }
  }
}

TEST(DialogTemplates, ExactlyOneDefaultButtonWhereTheUserCanConfirm) {
  // The progress dialogs have only Cancel and no default; the others have exactly one.
  for (const DialogTemplate& dialog : AllDialogTemplates()) {
    int defaults = 0;
    for (const ControlTemplate& control : dialog.controls) {
      if ((control.styles & kDefaultButton) != 0) {
        ++defaults;
        EXPECT_EQ(control.kind, ControlKind::PushButton);
      }
    }
    // A progress dialog is recognised by its progress bar, not by its id, so a new one is held to
    // zero defaults automatically.
    bool progress = FindControl(dialog, kProgressBarId) != nullptr;
    EXPECT_EQ(defaults, progress ? 0 : 1) << dialog.id;
  }
}

// Enter normally presses the default button, so on this dialog continuing takes a deliberate
// choice.
TEST(DialogTemplates, WarningDefaultsToCancelAndItsTextIsNoTabStop) {
  const DialogTemplate& warning = *FindDialogTemplate(kWarningDialog);
  EXPECT_NE(FindControl(warning, kIdCancel)->styles & kDefaultButton, 0u);
  EXPECT_EQ(FindControl(warning, kIdOk)->styles & kDefaultButton, 0u);
  EXPECT_STREQ(FindControl(warning, kIdOk)->text, "Continue");
  EXPECT_EQ(FindControl(warning, 1021)->styles & kTabStop, 0u);
}

// Control 1003 is checked as well, to show that the style is not simply set on both fields.
TEST(DialogTemplates, PasswordFieldHidesWhatIsTyped) {
  const DialogTemplate& password = *FindDialogTemplate(kPasswordDialog);
  EXPECT_NE(FindControl(password, 1005)->styles & kPassword, 0u);
  EXPECT_EQ(FindControl(password, 1003)->styles & kPassword, 0u);
}

// Controls are paired by index, so both dialogs must list them in the same order. The size check
// comes first because the loop indexes both lists by the adapter's count. Icon text holds a number
// as a string, the one value expected to differ.
TEST(DialogTemplates, AddressDialogsDifferOnlyInThePicture) {
  const DialogTemplate& adapter = *FindDialogTemplate(kAddressDialog);
  const DialogTemplate& phone = *FindDialogTemplate(kPhoneAddressDialog);
  ASSERT_EQ(adapter.controls.size(), phone.controls.size());
  for (std::size_t i = 0; i < adapter.controls.size(); ++i) {
    const ControlTemplate& a = adapter.controls[i];
    const ControlTemplate& p = phone.controls[i];
    EXPECT_EQ(a.id, p.id);
    EXPECT_EQ(a.kind, p.kind);
    EXPECT_EQ(a.x, p.x);
    EXPECT_EQ(a.y, p.y);
    if (a.kind == ControlKind::Icon) {
      EXPECT_STREQ(a.text, "106");
      EXPECT_STREQ(p.text, "286");
    } else {
      EXPECT_STREQ(a.text, p.text);
    }
  }
  EXPECT_EQ(FindControl(adapter, 1000)->kind, ControlKind::IpAddress);
  EXPECT_EQ(FindControl(adapter, 1017)->kind, ControlKind::ComboBox);
}

TEST(DialogTemplates, FirstTabStopIsTheGoOnButtonInConfirmAndSuccess) {
  // These procedures let the platform place the focus on the first tab stop.
  for (int id : {kConfirmDialog, kTransitionConfirmDialog, kSuccessDialog}) {
    const DialogTemplate& dialog = *FindDialogTemplate(id);
    const ControlTemplate* first = nullptr;
    // List order decides which tab stop comes first, so moving a control in the template can break
    // this.
    for (const ControlTemplate& control : dialog.controls) {
      if ((control.styles & kTabStop) != 0) {
        first = &control;
        break;
      }
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, kIdOk) << id;
  }
}

TEST(DialogTemplates, ControlsLieInsideTheirDialog) {
  for (const DialogTemplate& dialog : AllDialogTemplates()) {
    for (const ControlTemplate& control : dialog.controls) {
      if (control.kind == ControlKind::ComboBox)
        continue;  // height includes the drop-down
      // Touching the edge is allowed: x 150 with width 50 fits a dialog 200 wide, while width 51
      // fails.
      EXPECT_LE(control.x + control.width, dialog.width) << dialog.id << "/" << control.id;
      EXPECT_LE(control.y + control.height, dialog.height) << dialog.id << "/" << control.id;
    }
  }
}

}  // namespace
}  // namespace vrx::ui
