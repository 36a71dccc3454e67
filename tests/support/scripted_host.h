#pragma once
// ScriptedHost: a dialog host for tests that plays the user and records what was shown.
//
// Playing the user. A test queues scripts per template id (AddScript); every showing of a
// dialog of that template takes the next script of its queue. A script is a list of steps:
//
//   Type(id, text)   put text into a control (an edit or the address control), no message
//   Select(id, n)    choose item n of a list, no message
//   Press(id)        click a push button: the focus moves to it, then kCommand with its id
//   PressEnter()     kCommand for the focused push button, else for the default button
//   PressEsc()       kCommand with kIdCancel (also what the close box sends)
//   Wait(n)          let n deliveries of a modeless dialog pass with nothing to deliver
//   NeverAct()       do nothing more (the default for a modeless dialog without a script)
//
// Modal dialogs run their whole script inside RunModalDialog, step after step, until the
// procedure calls EndDialog. A modal dialog that is still open when its script is used up (or
// that has no script) is a test failure (ADD_FAILURE): the host then presses kIdCancel so that
// the test cannot hang.
//
// Modeless dialogs advance by deliveries: every DeliverOneMessage call is one delivery. A Wait(n)
// step swallows n deliveries (each returns false); then Type and Select steps are carried out
// and the next Press / PressEnter / PressEsc is delivered (returns true). So {Wait(2),
// Press(kIdCancel)} presses Cancel at the third delivery.
//
// Recording. Every dialog instance gets a DialogRecord (template id, caption, control texts,
// focus, list items and selection, progress range and positions, placement, how it ended);
// every message box a MessageBoxRecord. The accessors return copies taken under a lock, so
// dialogs may run on several threads while a test reads. ShowMessageBox also writes
// "MessageBox <caption>: <text>" as one line to stderr, for death tests to match.
//
// Placement: every dialog starts with its template rectangle (dialog units) and the screen has a
// fixed size (SetScreenSize), so that centring can be checked.
//
// Focus after kInitDialog: when the procedure returns non-zero, the first tab-stop control of
// the template; otherwise whatever the procedure set with SetFocusTo.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ui/dialog_host.h"

namespace vrx::ui {

struct ScriptStep {
  enum class Kind { Type, Select, Press, PressEnter, PressEsc, Wait, NeverAct };
  Kind kind = Kind::NeverAct;
  int controlId = 0;  // Type, Select, Press
  int count = 0;      // Select: the item index; Wait: the number of deliveries
  std::string text;   // Type
};
using Script = std::vector<ScriptStep>;

namespace scripted {
ScriptStep Type(int controlId, std::string text);
ScriptStep Select(int controlId, int index);
ScriptStep Press(int controlId);
ScriptStep PressEnter();
ScriptStep PressEsc();
ScriptStep Wait(int deliveries);
ScriptStep NeverAct();
}  // namespace scripted

struct ProgressRecord {
  int low = 0;
  int high = 100;
  std::vector<int> positions;  // every position set, in order
};

struct DialogRecord {
  std::size_t instance = 0;  // index in Dialogs()
  int templateId = 0;
  bool modal = false;
  bool visible = false;  // modal dialogs are visible from the start
  std::string caption;
  std::map<int, std::string> texts;  // control id -> text (starting with the template's)
  int focus = 0;                     // control id with the keyboard focus, 0 for none
  std::vector<int> focusHistory;     // every focus change, in order
  std::map<int, std::vector<std::string>> listItems;
  std::map<int, int> selection;  // control id -> selected index (kNoSelection when none)
  std::map<int, ProgressRecord> progress;
  ScreenRect rect;  // dialog units; starts at the template's position and size
  bool ended = false;
  intptr_t endResult = 0;
  bool destroyed = false;

  // The control's text, empty when it has none.
  std::string Text(int controlId) const;
  int Selection(int controlId) const;
  std::vector<std::string> Items(int controlId) const;
};

struct MessageBoxRecord {
  bool owned = false;             // false: owned by no window
  int ownerTemplateId = 0;        // 0 when not owned
  std::size_t ownerInstance = 0;  // the owner's DialogRecord::instance when owned
  int ownerFocusBefore = 0;       // the owner's focus when the box opened
  std::string caption;
  std::string text;
};

class ScriptedHost : public DialogHost {
 public:
  ScriptedHost();
  ~ScriptedHost() override;

  // Queues a script for the next showing of a dialog of this template not yet scripted.
  void AddScript(int templateId, Script script);
  // Scripts queued for the template and not taken yet.
  std::size_t PendingScripts(int templateId) const;
  void SetScreenSize(int width, int height);

  // Snapshots.
  std::vector<DialogRecord> Dialogs() const;                  // every instance, in order
  std::vector<DialogRecord> DialogsOf(int templateId) const;  // by template, in order
  DialogRecord Instance(std::size_t n) const;                 // instance n (must exist)
  std::vector<MessageBoxRecord> MessageBoxes() const;
  std::vector<std::string> MessageBoxTexts() const;
  // What the user saw end, in order, one line each: "box: <text>" for a message box,
  // "dialog <id> ended <result>" for a modal dialog, "dialog <id> closed" for a modeless one.
  std::vector<std::string> Transcript() const;

  // DialogHost.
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
  struct OpenDialog;

  std::unique_ptr<OpenDialog> Open(int templateId, DialogProc proc, intptr_t param, bool modal);
  void Init(OpenDialog& dialog);
  // Carries out steps up to and including the next one that sends a message. False when the
  // script has nothing more to send (or, for a modeless dialog, is waiting).
  bool Advance(OpenDialog& dialog);
  void SendCommand(OpenDialog& dialog, int commandId);
  int EnterTarget(OpenDialog& dialog);
  DialogRecord& RecordOf(DialogHandle dialog);  // caller holds mutex_
  void CheckControl(const OpenDialog& dialog, int controlId, const char* operation) const;

  mutable std::mutex mutex_;
  std::map<int, std::deque<Script>> scripts_;
  std::deque<DialogRecord> records_;
  std::vector<MessageBoxRecord> messageBoxes_;
  std::vector<std::string> transcript_;
  int screenWidth_ = 1024;
  int screenHeight_ = 768;
};

}  // namespace vrx::ui
