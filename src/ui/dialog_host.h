#pragma once
// The dialog host: what the wizard's dialog procedures need from a windowing system, with the
// semantics of Win32 dialogs so that one set of procedures behaves the same on every backend
// (the terminal, the native Windows one, and the scripted host of the tests).
//
// - A modal dialog runs its own message loop on the calling thread until its procedure calls
//   EndDialog; RunModalDialog then returns the value passed to EndDialog.
// - A modeless dialog belongs to the thread that created it, and only that thread delivers its
//   messages (DeliverOneMessage / DeliverAllMessages).
// - kInitDialog reaches the procedure once, inside RunModalDialog / CreateModelessDialog, before
//   the dialog is shown. Its result decides the focus: FALSE (0) when the procedure set the focus
//   itself, TRUE (non-zero) to put it on the first tab-stop control.
// - kCommand carries the command id in the low 16 bits of wParam: a push button's id when it is
//   pressed (Enter presses the focused button or else the default one), kIdCancel for Esc and
//   for the close box.
// - Message boxes block the calling thread until they are closed.
//
// Every function may be called from any thread for a dialog that thread owns.

#include <cstdint>
#include <string>
#include <string_view>

namespace vrx::ui {

class DialogHost;

// A dialog as the host shows it. Backends derive from it; procedures see only this part.
struct Dialog {
  DialogHost* host = nullptr;
  int templateId = 0;
  intptr_t param = 0;  // the creation parameter, also passed with kInitDialog
  virtual ~Dialog() = default;
};
using DialogHandle = Dialog*;

inline constexpr unsigned kInitDialog = 0x0110;
inline constexpr unsigned kCommand = 0x0111;
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr intptr_t kFalse = 0;
inline constexpr intptr_t kTrue = 1;
inline constexpr int kNoSelection = -1;

using DialogProc = intptr_t (*)(DialogHandle dialog, unsigned message, uintptr_t wParam,
                                intptr_t lParam);

struct ScreenRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

class DialogHost {
 public:
  virtual ~DialogHost() = default;

  virtual intptr_t RunModalDialog(int templateId, DialogProc proc, intptr_t param) = 0;
  // Created hidden; ShowDialog makes it visible.
  virtual DialogHandle CreateModelessDialog(int templateId, DialogProc proc, intptr_t param) = 0;
  virtual void ShowDialog(DialogHandle dialog) = 0;
  virtual void DestroyDialog(DialogHandle dialog) = 0;
  virtual void EndDialog(DialogHandle dialog, intptr_t result) = 0;

  // Takes at most one pending message of the dialog or its controls, without waiting, and
  // delivers it to the procedure. True when a message was delivered.
  virtual bool DeliverOneMessage(DialogHandle dialog) = 0;

  virtual void SetCaption(DialogHandle dialog, std::string_view text) = 0;
  virtual void SetItemText(DialogHandle dialog, int controlId, std::string_view text) = 0;
  // The control's text, at most limit-1 characters (the limit counts a NUL, as on Win32).
  virtual std::string GetItemText(DialogHandle dialog, int controlId, int limit) = 0;
  virtual void AddListItem(DialogHandle dialog, int controlId, std::string_view text) = 0;
  virtual void SelectListItem(DialogHandle dialog, int controlId, int index) = 0;
  // The selected item's index, or kNoSelection.
  virtual int SelectedListItem(DialogHandle dialog, int controlId) = 0;
  virtual void SetProgressRange(DialogHandle dialog, int controlId, int low, int high) = 0;
  virtual void SetProgressPosition(DialogHandle dialog, int controlId, int position) = 0;
  virtual void SetFocusTo(DialogHandle dialog, int controlId) = 0;

  // Window placement in screen units, for CenterWindow.
  virtual bool GetDialogRect(DialogHandle dialog, ScreenRect& rect) = 0;
  virtual void GetScreenSize(int& width, int& height) = 0;
  virtual void MoveDialog(DialogHandle dialog, int x, int y) = 0;

  // A message box with an OK button. Owned by `owner`, or by no window (task-modal: drawn over
  // every dialog) when owner is null. Returns when it has been closed.
  virtual void ShowMessageBox(DialogHandle owner, std::string_view text,
                              std::string_view caption) = 0;
};

// Delivers every pending message of the dialog, one after another, until none is left.
inline void DeliverAllMessages(DialogHandle dialog) {
  while (dialog->host->DeliverOneMessage(dialog)) {
  }
}

// Command id of a kCommand message.
inline int CommandId(uintptr_t wParam) { return static_cast<int>(wParam & 0xFFFFu); }

}  // namespace vrx::ui
