#pragma once
// One dialog as the terminal shows it: the state of its controls, the layout in character
// cells, drawing onto a Screen, and what a key does to it. No threads and no terminal here; the
// TerminalHost owns the views and serialises access to them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/dialog_host.h"
#include "ui/dialog_templates.h"
#include "ui/tty/screen.h"

namespace vrx::ui::tty {

// Keys as the host understands them; the terminal maps its own codes onto these.
enum Key : int {
  kKeyNone = -1,
  kKeyCtrlC = 3,
  kKeyBackspace = 8,
  kKeyTab = 9,
  kKeyEnter = 10,
  kKeyEscape = 27,
  kKeySpace = 32,
  kKeyDelete = 127,
  kKeyUp = 0x101,
  kKeyDown,
  kKeyBackTab,
  kKeyF6,
  kKeyResize,
};

// The widest a text box grows before its lines are wrapped, so that a dialog fits an 80-column
// terminal.
inline constexpr int kMaxTextColumns = 72;
// The longest text an IP address field takes ("255.255.255.255").
inline constexpr std::size_t kIpAddressMaxLength = 15;

struct ControlState {
  const ControlTemplate* source = nullptr;
  std::string text;
  std::vector<std::string> items;  // drop-down list entries
  int selected = kNoSelection;
  int low = 0;
  int high = 100;
  int position = 0;
};

struct CellRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Sizes and places relative to the dialog's top-left frame corner.
struct DialogLayout {
  int width = 0;                                // frame included
  int height = 0;                               // frame included
  std::vector<CellRect> controls;               // one per control, in template order
  std::vector<std::vector<std::string>> lines;  // the text lines each control shows
};

struct DialogView {
  explicit DialogView(const DialogTemplate& dialogTemplate);

  ControlState* Find(int controlId);
  const ControlState* Find(int controlId) const;
  // False when the dialog has no such control.
  bool SetFocusTo(int controlId);
  void FocusFirstTabStop();
  const ControlState* Focused() const;

  const DialogTemplate* source;
  // A progress dialog of a running upgrade (Connecting, Uploading, Waiting): it opens with no
  // focused control, and Enter and Space act only on a button the user has tabbed to, so that a
  // stray key cannot cancel the upgrade.
  bool waitsForTab = false;
  std::string caption;
  std::vector<ControlState> controls;
  int focus = -1;  // index into controls, or -1
  int x = 0;       // top-left frame corner on the screen
  int y = 0;
};

// The lines of a text, broken at CR LF, LF or a lone CR.
std::vector<std::string> SplitLines(std::string_view text);
// Breaks lines longer than `width` at blanks where possible, else hard.
std::vector<std::string> WrapLines(const std::vector<std::string>& lines, int width);

// Scales the template from dialog units to cells (x/4, y/8) and grows boxes whose texts would
// not show whole, pushing the controls below and to the right of them along. A dialog taller
// than maxHeight (when not 0) loses empty rows until it fits.
DialogLayout LayoutDialog(const DialogView& view, int maxHeight = 0);

// Applies a key to the dialog. Returns the command id to send, if the key presses a button.
std::optional<int> HandleDialogKey(DialogView& view, int key);

// Draws the dialog with its frame at (view.x, view.y), clipped to the screen.
void DrawDialog(const DialogView& view, Screen& screen, bool hasInput);

// A message box centred on the screen, with its OK button.
void DrawMessageBox(std::string_view text, std::string_view caption, Screen& screen);

}  // namespace vrx::ui::tty
