#pragma once
// The dialog host of Linux and macOS: every dialog is drawn in the terminal. One UI thread owns
// the terminal: it reads the keys, applies them to the dialog that has the input and draws
// every open dialog; the threads that own the dialogs create, update and pump them through the
// host. Key presses that press a button become kCommand messages queued to the dialog, which its
// owning thread takes with RunModalDialog or DeliverOneMessage; typing and list choices are kept
// by the host and read back with GetItemText and SelectedListItem.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ui/dialog_host.h"
#include "ui/tty/dialog_view.h"
#include "ui/tty/screen.h"
#include "ui/tty/terminal.h"

namespace vrx::ui {

class TerminalHost : public DialogHost {
 public:
  // Draws on `terminal` from a UI thread of its own and restores it on every way out, process
  // ends included. With a null terminal there is no UI thread: the dialogs live on a screen of
  // width x height cells, keys come through PressKey and drawing through Render.
  explicit TerminalHost(std::unique_ptr<tty::Terminal> terminal, int width = 80, int height = 24);
  ~TerminalHost() override;
  TerminalHost(const TerminalHost&) = delete;
  TerminalHost& operator=(const TerminalHost&) = delete;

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

  // A key as the user would type it (a tty::Key or a printable character).
  void PressKey(int key);
  // Draws every shown dialog, the one with the input on top, then the message boxes.
  void Render(tty::Screen& screen);
  // What has the input: the template id of that dialog, or 0 when no dialog is shown.
  int InputDialogTemplate();
  int OpenMessageBoxes();

 private:
  struct HostDialog;
  struct Message {
    unsigned message;
    uintptr_t wParam;
    intptr_t lParam;
  };
  struct MessageBox {
    std::string text;
    std::string caption;
    bool closed = false;
  };

  HostDialog* Live(DialogHandle dialog);  // null for null or destroyed dialogs; mu_ held
  HostDialog* NewDialog(int templateId, DialogProc proc, intptr_t param);
  void Initialize(HostDialog& dialog);
  void Hide(HostDialog& dialog);                                   // mu_ held
  void GiveInput(HostDialog& dialog);                              // mu_ held
  tty::ControlState* Control(DialogHandle dialog, int controlId);  // mu_ held
  void HandleKey(int key);                                         // mu_ held
  bool CancelsTypedAhead(int key) const;                           // mu_ held
  void RenderLocked(tty::Screen& screen);
  void UiLoop();
  void RestoreTerminal();
  static void ExitHook();

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<HostDialog>> dialogs_;  // destroyed ones too, until the host ends
  std::vector<HostDialog*> open_;                     // not destroyed, in creation order
  HostDialog* input_ = nullptr;
  std::vector<MessageBox*> boxes_;
  int width_;
  int height_;
  bool dirty_ = true;
  // Set when a dialog or a message box first takes the input: keys typed before it appeared are
  // dropped, so that a typed-ahead Enter cannot press a button its user has not seen; Esc and
  // Ctrl-C still cancel the dialog that has the input (never a message box).
  bool dropTypedAhead_ = false;  // mu_

  std::unique_ptr<tty::Terminal> terminal_;
  std::mutex terminalMu_;  // held while drawing; the exit hook takes it for good
  std::thread ui_;
  std::thread::id uiId_;
  bool stop_ = false;  // mu_
};

}  // namespace vrx::ui
