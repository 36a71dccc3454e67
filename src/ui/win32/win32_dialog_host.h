#pragma once
// The native Windows dialog host: every dialog is a real Win32 dialog, built at run time from
// the same template data that the terminal host draws (ui/dialog_templates.h), so that the two
// backends cannot drift apart.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/dialog_host.h"
#include "ui/dialog_templates.h"

namespace vrx::ui {

// The control that shows a host's footer line.
inline constexpr int kFooterLineId = 1100;
// Dialog units the dialog grows by to make room for the footer line.
inline constexpr int kFooterLineHeight = 12;

// The in-memory DLGTEMPLATE (with its DLGITEMTEMPLATEs) of a dialog template, ready for
// DialogBoxIndirectParamA / CreateDialogIndirectParamA. Word-aligned storage, as they require.
// A non-empty `footer` adds a line of text under the template's controls.
std::vector<WORD> BuildWin32DialogTemplate(const DialogTemplate& dialog,
                                           std::string_view footer = {});

class Win32DialogHost : public DialogHost {
 public:
  // Dialogs, and the icons they show, come from `instance`. Registers the common control
  // classes the dialogs use (IP address control, progress bar). A non-empty `footerLine` is
  // shown at the bottom of every dialog, outside the template's controls (a test build says
  // there what it carries).
  explicit Win32DialogHost(HINSTANCE instance, std::string footerLine = {});

  // The dialog's window; null for a null dialog.
  static HWND WindowOf(DialogHandle dialog);

  intptr_t RunModalDialog(int templateId, DialogProc proc, intptr_t param) override;
  DialogHandle CreateModelessDialog(int templateId, DialogProc proc, intptr_t param) override;
  void ShowDialog(DialogHandle dialog) override;
  void DestroyDialog(DialogHandle dialog) override;
  void EndDialog(DialogHandle dialog, intptr_t result) override;
  bool DeliverOneMessage(DialogHandle dialog) override;
  void SetCaption(DialogHandle dialog, std::string_view text) override;
  void SetItemText(DialogHandle dialog, int controlId, std::string_view text) override;
  std::string GetItemText(DialogHandle dialog, int controlId, int limit) override;
  void AddListItem(DialogHandle dialog, int controlId, std::string_view text) override;
  void SelectListItem(DialogHandle dialog, int controlId, int index) override;
  int SelectedListItem(DialogHandle dialog, int controlId) override;
  void SetProgressRange(DialogHandle dialog, int controlId, int low, int high) override;
  void SetProgressPosition(DialogHandle dialog, int controlId, int position) override;
  void SetFocusTo(DialogHandle dialog, int controlId) override;
  bool GetDialogRect(DialogHandle dialog, ScreenRect& rect) override;
  void GetScreenSize(int& width, int& height) override;
  void MoveDialog(DialogHandle dialog, int x, int y) override;
  void ShowMessageBox(DialogHandle owner, std::string_view text, std::string_view caption) override;

 private:
  HINSTANCE instance_;
  std::string footerLine_;
};

}  // namespace vrx::ui
