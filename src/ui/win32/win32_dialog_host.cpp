/*
 * Shows the program's dialogs as native Win32 dialogs built from its own template tables instead
 * of compiled resources. A table is first serialised into the binary layout that the dialog
 * manager reads, and the window is then created from that buffer. The Win32Dialog travels along as
 * the creation parameter, and the trampoline ties it to the window when WM_INITDIALOG arrives.
 * From then on a handle leads to its window, and most calls become a single Win32 call on it.
 * Messages are served by the dialog manager's own loop for modal dialogs and through
 * DeliverOneMessage for modeless ones.
 */
#include "ui/win32/win32_dialog_host.h"

#include <commctrl.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace vrx::ui {
namespace {

// A dialog as this host keeps it: the window, and the procedure that the trampoline calls.
struct Win32Dialog : Dialog {
  // Null until WM_INITDIALOG arrives, so calls on the handle have a window to work on only from
  // then on.
  HWND window = nullptr;
  DialogProc proc = nullptr;
};

// --- In-memory templates ----------------------------------------------------------------------

// Predefined window class atoms of the dialog manager.
constexpr WORD kButtonClass = 0x0080;
constexpr WORD kEditClass = 0x0081;
constexpr WORD kStaticClass = 0x0082;
constexpr WORD kComboBoxClass = 0x0085;
constexpr WORD kOrdinalMarker = 0xFFFF;
// A control without an id carries -1, as resource compilers write it.
constexpr WORD kNoId = 0xFFFF;

// Collects a dialog template as 16-bit words, the unit its texts, ids and coordinates use. Fields
// must be written in exactly the order of the native layout, because nothing in the data names
// them.
class TemplateWriter {
 public:
  void Word(WORD value) { words_.push_back(value); }
  // The low word goes first, as a little-endian DWORD lies in memory: 0x00010002 is written as
  // 0x0002, 0x0001.
  void Dword(DWORD value) {
    Word(LOWORD(value));
    Word(HIWORD(value));
  }
  // Negative coordinates keep their two's complement form, so -1 is written as 0xFFFF.
  void Short(int value) { Word(static_cast<WORD>(static_cast<short>(value))); }
  // The template's texts are plain ASCII; each byte becomes one UTF-16 unit.
  void Text(std::string_view text) {
    for (char c : text)
      Word(static_cast<unsigned char>(c));
    Word(0);
  }
  // A null text is written as an empty one, which is a single zero word.
  void Text(const char* text) { Text(std::string_view(text != nullptr ? text : "")); }
  // Every DLGITEMTEMPLATE starts on a DWORD boundary.
  void AlignDword() {
    // Two words make a DWORD, so an odd count needs one word of padding: after 21 words a zero is
    // added and the item starts at word 22. The boundary counts from the start of the buffer.
    if (words_.size() % 2 != 0)
      Word(0);
  }
  std::vector<WORD> Take() { return std::move(words_); }

 private:
  std::vector<WORD> words_;
};

// Translates the template's own style bits into window styles. The general bits apply to every
// kind of control, while the switch adds those whose meaning depends on the window class, since
// the same bit value means different things to a button and an edit field.
DWORD NativeStyle(const ControlTemplate& control) {
  DWORD style = WS_CHILD | WS_VISIBLE;
  if (control.styles & kTabStop)
    style |= WS_TABSTOP;
  if (control.styles & kGroup)
    style |= WS_GROUP;
  if (control.styles & kBorder)
    style |= WS_BORDER;
  if (control.styles & kVScroll)
    style |= WS_VSCROLL;
  switch (control.kind) {
    case ControlKind::PushButton:
      style |= (control.styles & kDefaultButton) ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
      break;
    case ControlKind::Edit:
      if (control.styles & kMultiLine)
        style |= ES_MULTILINE;
      if (control.styles & kReadOnly)
        style |= ES_READONLY;
      if (control.styles & kAutoHScroll)
        style |= ES_AUTOHSCROLL;
      if (control.styles & kPassword)
        style |= ES_PASSWORD;
      if (control.styles & kAlignCenter)
        style |= ES_CENTER;
      if (control.styles & kAlignRight)
        style |= ES_RIGHT;
      break;
    case ControlKind::StaticText:
      // The static styles are alternative values rather than separate bits, so just one is chosen,
      // and centring wins if both alignments are set.
      style |= (control.styles & kAlignCenter)  ? SS_CENTER
               : (control.styles & kAlignRight) ? SS_RIGHT
                                                : SS_LEFT;
      break;
    case ControlKind::ComboBox:
      style |= CBS_DROPDOWNLIST;
      break;
    case ControlKind::Icon:
      style |= SS_ICON;
      break;
    case ControlKind::IpAddress:
    case ControlKind::ProgressBar:
      break;
  }
  return style;
}

// Writes the class field of an item in one of its two forms: the marker 0xFFFF with a predefined
// atom for the built-in controls, or a zero-terminated name for the common controls, which have no
// such atom. An icon is a static control that SS_ICON turns into a picture.
void WriteClass(TemplateWriter& out, ControlKind kind) {
  switch (kind) {
    case ControlKind::PushButton:
      out.Word(kOrdinalMarker), out.Word(kButtonClass);
      return;
    case ControlKind::Edit:
      out.Word(kOrdinalMarker), out.Word(kEditClass);
      return;
    case ControlKind::StaticText:
    case ControlKind::Icon:
      out.Word(kOrdinalMarker), out.Word(kStaticClass);
      return;
    case ControlKind::ComboBox:
      out.Word(kOrdinalMarker), out.Word(kComboBoxClass);
      return;
    case ControlKind::IpAddress:
      out.Text("SysIPAddress32");
      return;
    case ControlKind::ProgressBar:
      out.Text("msctls_progress32");
      return;
  }
}

// --- The procedure trampoline -----------------------------------------------------------------

// Maps the window to its Dialog (kept in DWLP_USER from WM_INITDIALOG on) and hands the two
// messages the wizard's procedures handle to them unchanged; every other message gets FALSE,
// the dialog manager's default.
INT_PTR CALLBACK DialogTrampoline(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // This message carries the Win32Dialog passed at creation. The pointer and the window are stored
  // before the procedure runs, so it can already use the handle to fill in its controls. Its
  // return value goes back to the dialog manager, where TRUE asks for the default focus.
  if (message == WM_INITDIALOG) {
    auto* dialog = reinterpret_cast<Win32Dialog*>(lParam);
    SetWindowLongPtrA(window, DWLP_USER, reinterpret_cast<LONG_PTR>(dialog));
    dialog->window = window;
    // The procedure sees its own creation parameter, as with DialogBoxParamA.
    return dialog->proc(dialog, kInitDialog, wParam, dialog->param);
  }
  auto* dialog = reinterpret_cast<Win32Dialog*>(GetWindowLongPtrA(window, DWLP_USER));
  // Some messages, such as WM_SETFONT, arrive before WM_INITDIALOG, when no pointer is stored yet.
  if (dialog == nullptr || message != WM_COMMAND)
    return FALSE;
  return dialog->proc(dialog, kCommand, wParam, lParam);
}

}  // namespace

// Returns the complete template, header first and then one item per control. The controls are
// copied so that a footer can be added without touching the shared table.
std::vector<WORD> BuildWin32DialogTemplate(const DialogTemplate& dialog, std::string_view footer) {
  std::vector<ControlTemplate> controls(dialog.controls.begin(), dialog.controls.end());
  int height = dialog.height;
  // The footer control keeps only a pointer to its text, so this string must live until the items
  // have been written.
  const std::string footerText(footer);
  if (!footer.empty()) {
    // The footer starts at the old bottom edge, with a margin of 4 units on the left and right,
    // and the dialog then grows by kFooterLineHeight. A dialog 140 units high gets its footer at y
    // 140, and its own controls do not move.
    controls.push_back(ControlTemplate{kFooterLineId, ControlKind::StaticText, footerText.c_str(),
                                       4, height, dialog.width - 8, kFooterLineHeight - 2, 0});
    height += kFooterLineHeight;
  }
  TemplateWriter out;
  // DLGTEMPLATE. Without WS_VISIBLE a modeless dialog stays hidden until it is shown.
  out.Dword(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT);
  out.Dword(0);
  // The count includes the footer and must match the number of items that follow, as the dialog
  // manager relies on it to know where to stop.
  out.Word(static_cast<WORD>(controls.size()));
  out.Short(dialog.x), out.Short(dialog.y), out.Short(dialog.width), out.Short(height);
  out.Word(0);  // no menu
  out.Word(0);  // the dialog manager's own window class
  out.Text(dialog.caption);
  // The font size and name are present because DS_SETFONT is set; without that style the dialog
  // manager would read them as the start of the first item.
  out.Word(static_cast<WORD>(dialog.fontPoints));
  out.Text(dialog.fontName);

  for (const ControlTemplate& control : controls) {
    out.AlignDword();
    out.Dword(NativeStyle(control));
    out.Dword(0);
    out.Short(control.x), out.Short(control.y);
    out.Short(control.width), out.Short(control.height);
    out.Word(control.id == kNoControlId ? kNoId : static_cast<WORD>(control.id));
    WriteClass(out, control.kind);
    if (control.kind == ControlKind::Icon) {
      // An icon names its resource by number: "106" is icon 106 of the program.
      out.Word(kOrdinalMarker);
      out.Word(static_cast<WORD>(std::strtoul(control.text, nullptr, 10)));
    } else {
      out.Text(control.text);
    }
    out.Word(0);  // no creation data
  }
  return out.Take();
}

HWND Win32DialogHost::WindowOf(DialogHandle dialog) {
  return dialog != nullptr ? static_cast<Win32Dialog*>(dialog)->window : nullptr;
}

Win32DialogHost::Win32DialogHost(HINSTANCE instance, std::string footerLine)
    : instance_(instance), footerLine_(std::move(footerLine)) {
  // Registers the window classes of the IP address field and the progress bar. This has to come
  // before the first dialog that uses them, since a dialog with an unknown control class normally
  // fails to be created.
  INITCOMMONCONTROLSEX classes{};
  classes.dwSize = sizeof classes;
  classes.dwICC = ICC_INTERNET_CLASSES | ICC_PROGRESS_CLASS;
  InitCommonControlsEx(&classes);
}

intptr_t Win32DialogHost::RunModalDialog(int templateId, DialogProc proc, intptr_t param) {
  const DialogTemplate* dialogTemplate = FindDialogTemplate(templateId);
  if (dialogTemplate == nullptr)
    return 0;
  std::vector<WORD> words = BuildWin32DialogTemplate(*dialogTemplate, footerLine_);
  // The dialog can live on the stack because the call below returns only after the modal dialog
  // has closed. The handle that the procedure receives is therefore not valid after that.
  Win32Dialog dialog;
  dialog.host = this;
  dialog.templateId = templateId;
  dialog.param = param;
  dialog.proc = proc;
  return DialogBoxIndirectParamA(instance_, reinterpret_cast<LPCDLGTEMPLATEA>(words.data()),
                                 nullptr, DialogTrampoline, reinterpret_cast<LPARAM>(&dialog));
}

DialogHandle Win32DialogHost::CreateModelessDialog(int templateId, DialogProc proc,
                                                   intptr_t param) {
  const DialogTemplate* dialogTemplate = FindDialogTemplate(templateId);
  if (dialogTemplate == nullptr)
    return nullptr;
  std::vector<WORD> words = BuildWin32DialogTemplate(*dialogTemplate, footerLine_);
  // Allocated on the heap because the dialog outlives this call; DestroyDialog frees it. Its
  // fields are set before the window is created, as WM_INITDIALOG reaches the procedure during the
  // creation call.
  auto* dialog = new Win32Dialog;
  dialog->host = this;
  dialog->templateId = templateId;
  dialog->param = param;
  dialog->proc = proc;
  HWND window =
      CreateDialogIndirectParamA(instance_, reinterpret_cast<LPCDLGTEMPLATEA>(words.data()),
                                 nullptr, DialogTrampoline, reinterpret_cast<LPARAM>(dialog));
  // Without a window there is no handle to give back, so the record is freed here.
  if (window == nullptr) {
    delete dialog;
    return nullptr;
  }
  return dialog;
}

void Win32DialogHost::ShowDialog(DialogHandle dialog) {
  ShowWindow(WindowOf(dialog), SW_SHOWNORMAL);
}

// Only for handles from CreateModelessDialog, as it frees the record. The window goes first:
// DestroyWindow sends messages through the trampoline, which still reads the record. Windows lets
// only the thread that created a window destroy it.
void Win32DialogHost::DestroyDialog(DialogHandle dialog) {
  if (dialog == nullptr)
    return;
  DestroyWindow(WindowOf(dialog));
  delete static_cast<Win32Dialog*>(dialog);
}

// Called from a modal dialog's procedure, this only marks the dialog as finished; RunModalDialog
// returns `result` once the dialog manager's loop sees the mark. The leading :: selects the Win32
// function, as the plain name would find this method.
void Win32DialogHost::EndDialog(DialogHandle dialog, intptr_t result) {
  ::EndDialog(WindowOf(dialog), result);
}

bool Win32DialogHost::DeliverOneMessage(DialogHandle dialog) {
  MSG message;
  // Takes a message for the dialog or one of its child controls and does not wait for one. A true
  // result means that one was handled, so a caller can repeat the call until it returns false.
  if (!PeekMessageA(&message, WindowOf(dialog), 0, 0, PM_REMOVE))
    return false;
  TranslateMessage(&message);
  DispatchMessageA(&message);
  return true;
}

void Win32DialogHost::SetCaption(DialogHandle dialog, std::string_view text) {
  // A string_view need not end in a NUL, which the Win32 call requires, so a temporary string is
  // made; it lives until the call has returned.
  SetWindowTextA(WindowOf(dialog), std::string(text).c_str());
}

void Win32DialogHost::SetItemText(DialogHandle dialog, int controlId, std::string_view text) {
  SetDlgItemTextA(WindowOf(dialog), controlId, std::string(text).c_str());
}

std::string Win32DialogHost::GetItemText(DialogHandle dialog, int controlId, int limit) {
  if (limit <= 0)
    return {};
  std::string text(static_cast<std::size_t>(limit), '\0');
  UINT length = GetDlgItemTextA(WindowOf(dialog), controlId, text.data(), limit);
  text.resize(length < static_cast<UINT>(limit) ? length : static_cast<UINT>(limit - 1));
  return text;
}

void Win32DialogHost::AddListItem(DialogHandle dialog, int controlId, std::string_view text) {
  std::string item(text);
  SendDlgItemMessageA(WindowOf(dialog), controlId, CB_ADDSTRING, 0,
                      reinterpret_cast<LPARAM>(item.c_str()));
}

void Win32DialogHost::SelectListItem(DialogHandle dialog, int controlId, int index) {
  // An index of -1 clears the selection.
  SendDlgItemMessageA(WindowOf(dialog), controlId, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

int Win32DialogHost::SelectedListItem(DialogHandle dialog, int controlId) {
  LRESULT index = SendDlgItemMessageA(WindowOf(dialog), controlId, CB_GETCURSEL, 0, 0);
  // CB_ERR is what the list reports when nothing is selected.
  return index == CB_ERR ? kNoSelection : static_cast<int>(index);
}

void Win32DialogHost::SetProgressRange(DialogHandle dialog, int controlId, int low, int high) {
  // Both limits travel in one LPARAM as 16-bit halves, so they must each fit in a WORD, from 0 to
  // 65535.
  SendDlgItemMessageA(WindowOf(dialog), controlId, PBM_SETRANGE, 0,
                      MAKELPARAM(static_cast<WORD>(low), static_cast<WORD>(high)));
}

void Win32DialogHost::SetProgressPosition(DialogHandle dialog, int controlId, int position) {
  SendDlgItemMessageA(WindowOf(dialog), controlId, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void Win32DialogHost::SetFocusTo(DialogHandle dialog, int controlId) {
  SetFocus(GetDlgItem(WindowOf(dialog), controlId));
}

bool Win32DialogHost::GetDialogRect(DialogHandle dialog, ScreenRect& rect) {
  // The rectangle is in screen pixels, the unit that GetScreenSize and MoveDialog use as well, so
  // a caller can centre a dialog with the three. On failure `rect` is left unchanged.
  RECT native;
  if (!GetWindowRect(WindowOf(dialog), &native))
    return false;
  rect = {native.left, native.top, native.right, native.bottom};
  return true;
}

void Win32DialogHost::GetScreenSize(int& width, int& height) {
  width = GetSystemMetrics(SM_CXSCREEN);
  height = GetSystemMetrics(SM_CYSCREEN);
}

void Win32DialogHost::MoveDialog(DialogHandle dialog, int x, int y) {
  // SWP_NOSIZE makes Windows ignore the two zero sizes. HWND_TOP also raises the dialog above
  // other windows that are not topmost.
  SetWindowPos(WindowOf(dialog), HWND_TOP, x, y, 0, 0, SWP_NOSIZE);
}

void Win32DialogHost::ShowMessageBox(DialogHandle owner, std::string_view text,
                                     std::string_view caption) {
  // Without an owner the box is task-modal, so it stays above every dialog of the program.
  MessageBoxA(WindowOf(owner), std::string(text).c_str(), std::string(caption).c_str(),
              MB_OK | (owner != nullptr ? 0u : static_cast<UINT>(MB_TASKMODAL)));
}

}  // namespace vrx::ui
