/*
 * Keeps a dialog's state in character cells, changes it by key presses and paints it into a
 * Screen. The DialogView constructor copies caption and texts from a template but keeps pointers
 * to the template and its controls, so the template must outlive the view. HandleDialogKey edits
 * that state and hands back a command id when a key amounts to a button press. DrawDialog computes
 * the layout afresh from the current state on every call and then paints, so a changed text or
 * item list needs no separate update.
 */
#include "ui/tty/dialog_view.h"

#include <algorithm>
#include <cstdint>

namespace vrx::ui::tty {
namespace {

bool Has(const ControlTemplate& control, uint32_t style) {
  return (control.styles & style) != 0;
}

// Besides deciding whether keys change the text, this makes LayoutDialog keep the box at its size
// and DrawDialog paint it as a scrolling field.
bool IsEditable(const ControlTemplate& control) {
  return control.kind == ControlKind::IpAddress ||
         (control.kind == ControlKind::Edit && !Has(control, kReadOnly));
}

// Read-only texts are skipped: they take no input, and every button stays reachable.
bool TakesTabStop(const ControlTemplate& control) {
  return Has(control, kTabStop) && !(control.kind == ControlKind::Edit && Has(control, kReadOnly));
}

// One byte counts as one cell, so a character stored in several bytes counts as several columns.
int Columns(std::string_view text) {
  return static_cast<int>(text.size());
}

// Layout and drawing both use this label, so the measured width matches what is painted: "OK"
// takes 6 cells, or 8 as the default button.
std::string ButtonLabel(const ControlTemplate& control, std::string_view text) {
  std::string label(text);
  return Has(control, kDefaultButton) ? "[[ " + label + " ]]" : "[ " + label + " ]";
}

// The text a control shows, line by line, before wrapping.
std::vector<std::string> ShownLines(const ControlState& control) {
  const ControlTemplate& source = *control.source;
  if (source.kind == ControlKind::Edit && Has(source, kPassword)) {
    // The stars replace the text before layout, so the layout's lines hold only the length of a
    // password.
    return {std::string(control.text.size(), '*')};
  }
  if (source.kind == ControlKind::Edit && !Has(source, kMultiLine)) {
    // One-line edits break no lines: a CR or LF in them is drawn like any other control byte.
    return {control.text};
  }
  return SplitLines(control.text);
}

int Widest(const std::vector<std::string>& lines) {
  int widest = 0;
  for (const std::string& line : lines)
    widest = std::max(widest, Columns(line));
  return widest;
}

void PutAligned(Screen& screen, int x, int y, int width, std::string_view text, uint32_t styles,
                uint8_t attributes) {
  // A text wider than the box gets no padding and runs on past the box's right edge. When
  // centring, an odd spare cell ends up on the right: 5 letters in 10 cells start 2 cells in.
  int pad = std::max(0, width - Columns(text));
  if ((styles & kAlignRight) != 0) {
    x += pad;
  } else if ((styles & kAlignCenter) != 0) {
    x += pad / 2;
  }
  screen.PutText(x, y, text, attributes);
}

// One text cell row of an input field between brackets; long texts show their end, as a
// scrolling field does.
void DrawField(Screen& screen, const CellRect& rect, std::string_view text, uint8_t attributes) {
  // Two cells go to the brackets. With a width of 10, a 12-byte text shows its last 8 bytes, and a
  // shorter one is filled with blanks so that the highlight covers the whole field.
  int inner = std::max(0, rect.width - 2);
  std::string shown(text.substr(text.size() > static_cast<std::size_t>(inner)
                                    ? text.size() - static_cast<std::size_t>(inner)
                                    : 0));
  shown.resize(static_cast<std::size_t>(inner), ' ');
  screen.Put(rect.x, rect.y, '[');
  screen.PutText(rect.x + 1, rect.y, shown, attributes);
  screen.Put(rect.x + 1 + inner, rect.y, ']');
}

}  // namespace

DialogView::DialogView(const DialogTemplate& dialogTemplate)
    : source(&dialogTemplate),
      waitsForTab(dialogTemplate.id == kConnectingDialog || dialogTemplate.id == kUploadDialog ||
                  dialogTemplate.id == kWaitingDialog),
      caption(dialogTemplate.caption != nullptr ? dialogTemplate.caption : ""),
      x(dialogTemplate.x / 4),
      y(dialogTemplate.y / 8) {
  controls.reserve(dialogTemplate.controls.size());
  for (const ControlTemplate& control : dialogTemplate.controls) {
    ControlState state;
    state.source = &control;
    // An icon's text is not taken over, so its state text stays empty.
    if (control.text != nullptr && control.kind != ControlKind::Icon)
      state.text = control.text;
    controls.push_back(std::move(state));
  }
}

ControlState* DialogView::Find(int controlId) {
  // Controls without an id of their own share this value, so a search for it must not return the
  // first of them.
  if (controlId == kNoControlId)
    return nullptr;
  for (ControlState& control : controls) {
    if (control.source->id == controlId)
      return &control;
  }
  return nullptr;
}

const ControlState* DialogView::Find(int controlId) const {
  return const_cast<DialogView*>(this)->Find(controlId);
}

bool DialogView::SetFocusTo(int controlId) {
  const ControlState* control = Find(controlId);
  if (control == nullptr)
    return false;
  // Find returns a pointer into the controls vector, so the subtraction yields the index. An
  // unknown id leaves the focus as it was.
  focus = static_cast<int>(control - controls.data());
  return true;
}

void DialogView::FocusFirstTabStop() {
  for (std::size_t i = 0; i < controls.size(); ++i) {
    if (Has(*controls[i].source, kTabStop)) {
      focus = static_cast<int>(i);
      return;
    }
  }
}

const ControlState* DialogView::Focused() const {
  if (focus < 0 || focus >= static_cast<int>(controls.size()))
    return nullptr;
  return &controls[static_cast<std::size_t>(focus)];
}

std::vector<std::string> SplitLines(std::string_view text) {
  // Starting with one line means that empty text gives one empty line, and a final line break adds
  // an empty last line: "a\r\nb\n" becomes "a", "b" and "".
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '\r' || ch == '\n') {
      // CR LF counts as one break; a lone CR or LF counts as one too.
      if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
      lines.emplace_back();
    } else {
      lines.back() += ch;
    }
  }
  return lines;
}

std::vector<std::string> WrapLines(const std::vector<std::string>& lines, int width) {
  // A limit of 0 would never shorten the rest and the loop below would not end. LayoutDialog
  // relies on this exit for empty texts, whose widest line is 0.
  if (width < 1)
    return lines;
  auto limit = static_cast<std::size_t>(width);
  std::vector<std::string> wrapped;
  for (const std::string& line : lines) {
    std::string_view rest = line;
    while (rest.size() > limit) {
      // The search includes the position just after the limit, so a word that fills the line
      // exactly stays whole: "hello world" at width 5 cuts at 5 and gives "hello" and "world".
      std::size_t cut = rest.rfind(' ', limit);
      // Without a usable space the word is split at the limit. A space at position 0 does not
      // count, as cutting there would give an empty line.
      if (cut == std::string_view::npos || cut == 0) {
        wrapped.emplace_back(rest.substr(0, limit));
        rest.remove_prefix(limit);
      } else {
        wrapped.emplace_back(rest.substr(0, cut));
        rest.remove_prefix(cut + 1);
      }
    }
    wrapped.emplace_back(rest);
  }
  return wrapped;
}

// Positions are relative to the dialog's own corner, frame included; DrawDialog adds the screen
// offset. All boxes are placed first, because a box that grows pushes the others. Entries in
// controls and lines have the same index as the view's controls. A maxHeight of 0 or less turns
// off the dropping of empty rows.
DialogLayout LayoutDialog(const DialogView& view, int maxHeight) {
  const DialogTemplate& source = *view.source;
  DialogLayout layout;
  layout.controls.reserve(view.controls.size());
  // Cells inside the frame; the frame adds one cell on every side.
  for (const ControlState& control : view.controls) {
    const ControlTemplate& t = *control.source;
    CellRect rect{1 + t.x / 4, 1 + t.y / 8, std::max(1, t.width / 4), std::max(1, t.height / 8)};
    // Buttons, fields, lists (whose template height includes the open list) and bars take one
    // row, placed by their middle so that a label and its field share a row.
    bool oneRow = (t.kind != ControlKind::Edit && t.kind != ControlKind::StaticText) ||
                  (t.kind == ControlKind::Edit && !Has(t, kMultiLine)) || t.height <= 8;
    if (oneRow) {
      rect.height = 1;
      // The cap of 14 keeps a list's open height from pulling its row down. A label at y 17 with
      // height 8 gives 21 / 8 = 2, a field at y 15 with height 14 gives 22 / 8 = 2, so both land
      // on row 3, though their top edges alone would give different rows.
      rect.y = 1 + (t.y + std::min(t.height, 14) / 2) / 8;
    }
    layout.controls.push_back(rect);
    layout.lines.emplace_back();
  }

  int pushedDown = 0;
  for (std::size_t i = 0; i < view.controls.size(); ++i) {
    const ControlState& control = view.controls[i];
    const ControlTemplate& t = *control.source;
    CellRect& rect = layout.controls[i];
    int wantWidth = rect.width;
    int wantHeight = rect.height;
    std::vector<std::string>& lines = layout.lines[i];
    switch (t.kind) {
      case ControlKind::PushButton:
        wantWidth = Columns(ButtonLabel(t, control.text));
        break;
      case ControlKind::ComboBox: {
        int widest = 0;
        for (const std::string& item : control.items)
          widest = std::max(widest, Columns(item));
        wantWidth = widest + 4;  // "[", the item, " v]"
        break;
      }
      case ControlKind::StaticText:
      case ControlKind::Edit: {
        // Texts grow to their longest line, up to what a terminal shows, and wrap beyond; cells
        // are wider than the letters the template was made for.
        int border = Has(t, kBorder) || IsEditable(t) ? 2 : 0;
        lines = t.kind == ControlKind::StaticText ? SplitLines(control.text) : ShownLines(control);
        if (IsEditable(t))
          break;  // input fields scroll instead of growing
        int textWidth =
            std::min(Widest(lines), std::max(rect.width - border, kMaxTextColumns - rect.x));
        lines = WrapLines(lines, textWidth);
        // Measured again after wrapping, since breaking at spaces can leave every line shorter
        // than the allowed width.
        wantWidth = Widest(lines) + border;
        wantHeight = static_cast<int>(lines.size());
        break;
      }
      case ControlKind::IpAddress:
      case ControlKind::Icon:
      case ControlKind::ProgressBar:
        break;
    }
    // Boxes only grow; a text smaller than its template box leaves the box as it is.
    int growX = std::max(0, wantWidth - rect.width);
    int growY = std::max(0, wantHeight - rect.height);
    if (growX == 0 && growY == 0)
      continue;
    // Push along what lies right of or below the box's old extent.
    int oldRight = rect.x + rect.width;
    // Both edges are taken before this box grows, but after the pushes of earlier boxes, so each
    // growth works on current positions.
    int oldBottom = rect.y + rect.height;
    for (std::size_t j = 0; j < layout.controls.size(); ++j) {
      if (j == i)
        continue;
      CellRect& other = layout.controls[j];
      bool sameRows = other.y < oldBottom && other.y + other.height > rect.y;
      // Downward growth moves everything below, whatever its column, which keeps controls of one
      // row together. Growth adds up: two boxes side by side that each gain 2 rows push lower
      // controls down by 4, and pushedDown gains the same 4. Sideways growth moves only what
      // shares a row.
      if (other.y >= oldBottom) {
        other.y += growY;
      } else if (sameRows && other.x >= oldRight) {
        other.x += growX;
      }
    }
    rect.width += growX;
    rect.height += growY;
    // The dialog's bottom edge lies below every box and moves down along with them; its right
    // edge only moves when a box reaches it (see below), since texts often have room there.
    pushedDown += growY;
  }

  // A label never touches the field beside it: cells are wider than the letters the template was
  // made for, so a label that fitted its box may now end where the field begins.
  for (std::size_t i = 0; i < view.controls.size(); ++i) {
    if (view.controls[i].source->kind != ControlKind::StaticText)
      continue;
    // The label and the field are copied because the innermost loop moves entries of
    // layout.controls, the field among them; a reference would change the comparison halfway
    // through.
    const CellRect label = layout.controls[i];
    for (std::size_t j = 0; j < view.controls.size(); ++j) {
      ControlKind kind = view.controls[j].source->kind;
      if (kind == ControlKind::StaticText || kind == ControlKind::Icon)
        continue;
      const CellRect field = layout.controls[j];
      bool sameRows = field.y < label.y + label.height && field.y + field.height > label.y;
      // The 1 asks for a blank cell between them. A label at x 2 with width 10 ends in column 11;
      // a field at 12 gives a gap of 1 and moves to 13.
      int gap = label.x + label.width + 1 - field.x;
      if (!sameRows || field.x <= label.x || gap <= 0)
        continue;
      // Move the field and whatever lies right of it on its rows.
      for (CellRect& other : layout.controls) {
        if (other.x >= field.x && other.y < field.y + field.height &&
            other.y + other.height > field.y)
          other.x += gap;
      }
    }
  }

  // The far frame edges: the template's size in cells after the near frame edge.
  int inner = 1 + std::max(1, source.width / 4);
  // Both values are the coordinates of the far frame edges, so the size is one more: a template
  // 200 units wide gives 51 here and a layout 52 cells wide.
  int innerHeight = 1 + std::max(1, source.height / 8) + pushedDown;
  for (const CellRect& rect : layout.controls) {
    // One blank cell between the furthest control and the frame.
    inner = std::max(inner, rect.x + rect.width + 1);
    innerHeight = std::max(innerHeight, rect.y + rect.height);
  }
  inner = std::max(inner, Columns(view.caption) + 4);
  layout.width = inner + 1;
  layout.height = innerHeight + 1;

  // Too tall for the screen: drop empty rows, from the bottom up, until it fits or none is left.
  for (int row = layout.height - 2; row >= 1 && maxHeight > 0 && layout.height > maxHeight; --row) {
    // The scan runs from the last row inside the frame up to the first. Going upwards matters:
    // removing a row shifts only controls below it, so the row numbers still to be tested stay
    // valid.
    bool used = std::any_of(layout.controls.begin(), layout.controls.end(),
                            [&](const CellRect& r) { return r.y <= row && row < r.y + r.height; });
    if (used)
      continue;
    for (CellRect& rect : layout.controls) {
      if (rect.y > row)
        --rect.y;
    }
    --layout.height;
  }
  return layout;
}

// Returns the command id the caller is to act on, or nothing when the key only changed the view or
// had no effect.
std::optional<int> HandleDialogKey(DialogView& view, int key) {
  auto count = static_cast<int>(view.controls.size());
  ControlState* focused =
      view.Focused() != nullptr ? &view.controls[static_cast<std::size_t>(view.focus)] : nullptr;
  const ControlTemplate* ft = focused != nullptr ? focused->source : nullptr;
  bool onButton = ft != nullptr && ft->kind == ControlKind::PushButton;
  switch (key) {
    case kKeyEscape:
    case kKeyCtrlC:
      return kIdCancel;
    case kKeyTab:
    case kKeyBackTab: {
      int step = key == kKeyTab ? 1 : -1;
      // With no focus yet, Tab starts before the first control and Shift-Tab wraps straight to the
      // last.
      int start = view.focus < 0 ? (step > 0 ? -1 : 0) : view.focus;
      for (int n = 1; n <= count; ++n) {
        // The remainder can be negative in C++, hence the second step: with 5 controls, going back
        // from 0 gives -1, then 4. The loop ends by trying the starting control again, so a lone
        // tab stop keeps the focus, and it does not run at all for an empty dialog.
        int index = ((start + step * n) % count + count) % count;
        if (TakesTabStop(*view.controls[static_cast<std::size_t>(index)].source)) {
          view.focus = index;
          break;
        }
      }
      return std::nullopt;
    }
    case kKeyEnter:
      if (onButton)
        return ft->id;
      // In these dialogs Enter presses nothing until a button has the focus.
      if (view.waitsForTab)
        return std::nullopt;
      for (const ControlState& control : view.controls) {
        if (control.source->kind == ControlKind::PushButton && Has(*control.source, kDefaultButton))
          return control.source->id;
      }
      return kIdOk;  // no default button: Enter means OK, as on Windows
    case kKeyUp:
    case kKeyDown:
      if (ft != nullptr && ft->kind == ControlKind::ComboBox && !focused->items.empty()) {
        int last = static_cast<int>(focused->items.size()) - 1;
        int next = focused->selected + (key == kKeyDown ? 1 : -1);
        // With nothing selected, either arrow picks the first item. After that the selection stops
        // at both ends instead of wrapping.
        if (focused->selected == kNoSelection)
          next = 0;
        focused->selected = std::clamp(next, 0, last);
      }
      return std::nullopt;
    case kKeyBackspace:
    case kKeyDelete:
      // Editing happens only at the end of the text, so Delete acts like Backspace. The check for
      // empty text is needed because pop_back on an empty string is undefined.
      if (ft != nullptr && IsEditable(*ft) && !focused->text.empty())
        focused->text.pop_back();
      return std::nullopt;
    default:
      break;
  }
  // Space presses a focused button; in an edit it falls through and is typed as a character.
  if (key == kKeySpace && onButton)
    return ft->id;
  if (key < 0x20 || key > 0x7e || ft == nullptr || !IsEditable(*ft))
    return std::nullopt;
  auto ch = static_cast<char>(key);
  if (ft->kind == ControlKind::IpAddress) {
    // Only the characters and the length are checked, not the form of the address, so "1..2" can
    // be typed.
    bool fits = (ch >= '0' && ch <= '9') || ch == '.';
    if (!fits || focused->text.size() >= kIpAddressMaxLength)
      return std::nullopt;
  }
  focused->text += ch;
  return std::nullopt;
}

void DrawDialog(const DialogView& view, Screen& screen, bool hasInput) {
  DialogLayout layout = LayoutDialog(view, screen.Height());
  // Keep the caption and the top-left corner on the screen when the dialog does not fit.
  int ox = std::max(0, std::min(view.x, screen.Width() - layout.width));
  // A dialog 20 rows high at y 10 on a 24-row screen moves up to 4. The outer max turns a negative
  // result into 0.
  int oy = std::max(0, std::min(view.y, screen.Height() - layout.height));
  screen.Fill(ox, oy, layout.width, layout.height, ' ');
  screen.Frame(ox, oy, layout.width, layout.height, view.caption, hasInput ? kBold : kPlain);

  for (std::size_t i = 0; i < view.controls.size(); ++i) {
    const ControlState& control = view.controls[i];
    const ControlTemplate& t = *control.source;
    // A copy, so the offset and the border trimming below leave the layout untouched.
    CellRect rect = layout.controls[i];
    rect.x += ox;
    rect.y += oy;
    bool focused = hasInput && view.focus == static_cast<int>(i);
    switch (t.kind) {
      case ControlKind::PushButton:
        PutAligned(screen, rect.x, rect.y, rect.width, ButtonLabel(t, control.text), kAlignCenter,
                   focused ? kReverse : kPlain);
        break;
      case ControlKind::StaticText:
        for (std::size_t n = 0; n < layout.lines[i].size(); ++n) {
          PutAligned(screen, rect.x, rect.y + static_cast<int>(n), rect.width, layout.lines[i][n],
                     t.styles, kPlain);
        }
        break;
      case ControlKind::Edit:
        if (IsEditable(t)) {
          std::string shown = layout.lines[i].empty() ? std::string() : layout.lines[i].front();
          DrawField(screen, rect, shown, focused ? kReverse : kUnderline);
          break;
        }
        if (Has(t, kBorder)) {
          screen.Put(rect.x, rect.y, '[');
          screen.Put(rect.x + rect.width - 1, rect.y, ']');
          // The text moves inside the brackets; the two cells taken off match the border that
          // LayoutDialog added.
          rect.x += 1;
          rect.width -= 2;
        }
        for (std::size_t n = 0; n < layout.lines[i].size(); ++n) {
          PutAligned(screen, rect.x, rect.y + static_cast<int>(n), rect.width, layout.lines[i][n],
                     t.styles, kPlain);
        }
        break;
      case ControlKind::IpAddress:
        DrawField(screen, rect, control.text, focused ? kReverse : kUnderline);
        break;
      case ControlKind::ComboBox: {
        std::string item;
        if (control.selected >= 0 && control.selected < static_cast<int>(control.items.size()))
          item = control.items[static_cast<std::size_t>(control.selected)];
        // The 4 matches the layout's allowance. At width 12 the item gets 8 cells, then " v" and
        // the closing bracket fill the rest. A selection out of range shows blanks.
        item.resize(static_cast<std::size_t>(std::max(0, rect.width - 4)), ' ');
        screen.Put(rect.x, rect.y, '[');
        screen.PutText(rect.x + 1, rect.y, item + " v", focused ? kReverse : kPlain);
        screen.Put(rect.x + rect.width - 1, rect.y, ']');
        break;
      }
      case ControlKind::ProgressBar: {
        int inner = std::max(0, rect.width - 2);
        // Widened to 64 bits so that the difference of two int limits cannot overflow.
        int64_t span = static_cast<int64_t>(control.high) - control.low;
        int64_t done = std::clamp<int64_t>(static_cast<int64_t>(control.position) - control.low, 0,
                                           std::max<int64_t>(span, 0));
        // With range 0 to 200, position 50 and 20 inner cells, 50 * 20 / 200 fills 5. An empty or
        // reversed range shows no progress and avoids dividing by zero.
        int filled = span > 0 ? static_cast<int>(done * inner / span) : 0;
        screen.Put(rect.x, rect.y, '[');
        screen.Fill(rect.x + 1, rect.y, filled, 1, '#');
        screen.Fill(rect.x + 1 + filled, rect.y, inner - filled, 1, '.');
        screen.Put(rect.x + 1 + inner, rect.y, ']');
        break;
      }
      case ControlKind::Icon:
        break;  // pictures are left out in the terminal
    }
  }
}

void DrawMessageBox(std::string_view text, std::string_view caption, Screen& screen) {
  const std::string okLabel = "[[ OK ]]";
  // The 6 cells kept free are the frame and two blanks on each side; the minimum of 10 keeps the
  // wrap width usable on a very narrow screen.
  std::vector<std::string> lines =
      WrapLines(SplitLines(text), std::max(10, std::min(kMaxTextColumns, screen.Width() - 6)));
  // For the text "Done" and caption "Info" the button is widest with 8, so inner is 12 and the box
  // 14 wide, which puts it at x 33 on 80 columns.
  int inner = std::max({Widest(lines), Columns(caption) + 2, Columns(okLabel)}) + 4;
  int width = inner + 2;
  int height = static_cast<int>(lines.size()) + 5;  // frame, blank, text, blank, button
  int x = std::max(0, (screen.Width() - width) / 2);
  int y = std::max(0, (screen.Height() - height) / 2);
  screen.Fill(x, y, width, height, ' ');
  screen.Frame(x, y, width, height, caption, kBold);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    screen.PutText(x + 3, y + 2 + static_cast<int>(n), lines[n]);
  }
  // The button sits on the last row inside the frame: with 2 text lines the height is 7, the text
  // takes rows 2 and 3, and the button row 5.
  PutAligned(screen, x + 1, y + height - 2, inner, okLabel, kAlignCenter, kReverse);
}

}  // namespace vrx::ui::tty
