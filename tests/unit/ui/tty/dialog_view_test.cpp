/*
 * Checks how a dialog reacts to keys, how its text is split, wrapped and laid out, and what it
 * draws, all in memory on the test's own thread. The tests build a DialogView from a constant
 * template, change its controls through Find or SetFocusTo, and then pass it to HandleDialogKey,
 * LayoutDialog or DrawDialog. Contents must be in place before a layout or drawing call, which
 * works from the view as it is at that moment. Each test has its own view, so cases share nothing
 * but the constant templates and can run in any order.
 */
#include "ui/tty/dialog_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace vrx::ui::tty {
namespace {

// A dialog with one control of every kind that takes keys, in this tab order.
constexpr ControlTemplate kFormControls[] = {
    {kIdOk, ControlKind::PushButton, "OK", 10, 100, 50, 14, kTabStop | kDefaultButton},
    {kIdCancel, ControlKind::PushButton, "Cancel", 70, 100, 50, 14, kTabStop},
    {1007, ControlKind::Edit, "Read me", 10, 8, 150, 16, kTabStop | kMultiLine | kReadOnly},
    {1003, ControlKind::Edit, "", 60, 30, 80, 14, kTabStop | kBorder | kAutoHScroll},
    {1005, ControlKind::Edit, "", 60, 48, 80, 14, kTabStop | kBorder | kPassword},
    {1017, ControlKind::ComboBox, "", 60, 66, 80, 60, kTabStop | kVScroll},
    {1000, ControlKind::IpAddress, "", 60, 84, 80, 14, kTabStop},
    {kNoControlId, ControlKind::StaticText, "User", 10, 30, 40, 8, kAlignRight | kGroup},
    {1010, ControlKind::ProgressBar, "", 10, 120, 120, 14, kBorder},
};
// The label and the progress bar have no kTabStop, and 1007 has it but is read-only, so the tab
// ring is kIdOk, kIdCancel, 1003, 1005, 1017, 1000 and back to kIdOk. Adding or moving a control
// changes the expected focus in the key cases.
constexpr DialogTemplate kForm = {900, "Form", 0, 0, 180, 140, "MS Sans Serif", 8, kFormControls};

// Only a Cancel button, which is not the default: Enter elsewhere means OK.
constexpr ControlTemplate kProgressControls[] = {
    {kIdCancel, ControlKind::PushButton, "Cancel", 65, 34, 50, 14, kTabStop},
    {1010, ControlKind::ProgressBar, "", 22, 10, 141, 14, kBorder},
};
// The bar is no tab stop, yet a case puts the focus on it by id to get Enter pressed away from the
// button.
constexpr DialogTemplate kProgress = {901, "Progress",       0, 0, 186, 55, "MS Sans Serif",
                                      8,   kProgressControls};

struct KeyCase {
  // Becomes part of the test's name, so it must be unique within the suite and hold only letters,
  // digits and underscores, as GoogleTest demands.
  const char* name;
  const DialogTemplate* dialog;
  int focusId;  // kNoControlId: no focus
  std::vector<int> keys;
  std::optional<int> command;  // sent by the last key
  int focusAfter;
};

class DialogKeyTest : public testing::TestWithParam<KeyCase> {};

TEST_P(DialogKeyTest, MovesFocusAndPressesButtons) {
  const KeyCase& c = GetParam();
  DialogView view(*c.dialog);
  // A new view starts with no focused control, and TabWithoutFocusTakesFirst depends on that: one
  // Tab lands on kIdOk, whereas a view already focused there would move on to kIdCancel.
  if (c.focusId != kNoControlId) {
    ASSERT_TRUE(view.SetFocusTo(c.focusId));
  }
  std::optional<int> command;
  // Each key overwrites the result of the one before, so a command sent by an earlier key of a
  // longer sequence would not be noticed here.
  for (int key : c.keys)
    command = HandleDialogKey(view, key);
  EXPECT_EQ(command, c.command);
  // A fatal check, because the next line dereferences the pointer.
  ASSERT_NE(view.Focused(), nullptr);
  EXPECT_EQ(view.Focused()->source->id, c.focusAfter);
}

// Enter on a button sends that button's id, while on a field it sends the default button's. In
// kProgress no button is the default, so Enter on the bar sends kIdOk although the dialog has no
// such control. Sending a command leaves the focus where it was.
INSTANTIATE_TEST_SUITE_P(
    Keys, DialogKeyTest,
    testing::Values(
        KeyCase{"TabGoesToNextButton", &kForm, kIdOk, {kKeyTab}, std::nullopt, kIdCancel},
        KeyCase{"TabSkipsReadOnlyText", &kForm, kIdCancel, {kKeyTab}, std::nullopt, 1003},
        KeyCase{
            "TabVisitsEveryInput", &kForm, 1003, {kKeyTab, kKeyTab, kKeyTab}, std::nullopt, 1000},
        KeyCase{"TabWrapsToFirst", &kForm, 1000, {kKeyTab}, std::nullopt, kIdOk},
        KeyCase{"BackTabWrapsToLast", &kForm, kIdOk, {kKeyBackTab}, std::nullopt, 1000},
        KeyCase{"BackTabSkipsReadOnlyText", &kForm, 1003, {kKeyBackTab}, std::nullopt, kIdCancel},
        KeyCase{"TabWithoutFocusTakesFirst", &kForm, kNoControlId, {kKeyTab}, std::nullopt, kIdOk},
        KeyCase{"EnterPressesFocusedButton", &kForm, kIdCancel, {kKeyEnter}, kIdCancel, kIdCancel},
        KeyCase{"EnterInFieldPressesDefault", &kForm, 1005, {kKeyEnter}, kIdOk, 1005},
        KeyCase{"EnterOnReadOnlyTextPressesDefault", &kForm, 1007, {kKeyEnter}, kIdOk, 1007},
        KeyCase{"SpacePressesFocusedButton", &kForm, kIdCancel, {kKeySpace}, kIdCancel, kIdCancel},
        KeyCase{"SpaceInFieldPressesNothing", &kForm, 1003, {kKeySpace}, std::nullopt, 1003},
        KeyCase{"EscapeCancels", &kForm, 1003, {kKeyEscape}, kIdCancel, 1003},
        KeyCase{"CtrlCCancels", &kForm, kIdOk, {kKeyCtrlC}, kIdCancel, kIdOk},
        KeyCase{"EnterOnOnlyButton", &kProgress, kIdCancel, {kKeyEnter}, kIdCancel, kIdCancel},
        KeyCase{"EnterWithoutDefaultMeansOk", &kProgress, 1010, {kKeyEnter}, kIdOk, 1010},
        KeyCase{"TabStaysOnOnlyButton", &kProgress, kIdCancel, {kKeyTab}, std::nullopt, kIdCancel}),
    [](const testing::TestParamInfo<KeyCase>& p) { return std::string(p.param.name); });

struct TypingCase {
  const char* name;
  int focusId;
  std::string typed;  // characters; '\b' stands for Backspace
  std::string expected;
};

class DialogTypingTest : public testing::TestWithParam<TypingCase> {};

TEST_P(DialogTypingTest, EditsTheFocusedField) {
  const TypingCase& c = GetParam();
  DialogView view(kForm);
  ASSERT_TRUE(view.SetFocusTo(c.focusId));
  for (char ch : c.typed) {
    // Typing must never send a command, not even the space in "admin user", which would press a
    // button if one had the focus.
    EXPECT_EQ(HandleDialogKey(view, ch == '\b' ? int{kKeyBackspace} : int{ch}), std::nullopt);
  }
  EXPECT_EQ(view.Find(c.focusId)->text, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Typing, DialogTypingTest,
    testing::Values(TypingCase{"PlainText", 1003, "admin user", "admin user"},
                    TypingCase{"BackspaceErases", 1003, "adm\bx", "adx"},
                    TypingCase{"BackspaceOnEmpty", 1005, "\b\ba", "a"},
                    TypingCase{"IpTakesDigitsAndDots", 1000, "10.1 x.0/.13", "10.1.0.13"},
                    TypingCase{"IpStopsAtFifteen", 1000, "255.255.255.2551", "255.255.255.255"},
                    TypingCase{"ButtonIgnoresTyping", kIdOk, "abc", "OK"},
                    TypingCase{"ReadOnlyIgnoresTyping", 1007, "x\b", "Read me"}),
    [](const testing::TestParamInfo<TypingCase>& p) { return std::string(p.param.name); });

struct ListCase {
  const char* name;
  int items;
  int selected;
  std::vector<int> keys;
  int expected;
};

class DialogListTest : public testing::TestWithParam<ListCase> {};

TEST_P(DialogListTest, UpAndDownChoose) {
  const ListCase& c = GetParam();
  DialogView view(kForm);
  ASSERT_TRUE(view.SetFocusTo(1017));
  // A reference into the view, so the check at the end sees the selection that the keys changed.
  ControlState& list = *view.Find(1017);
  for (int i = 0; i < c.items; ++i)
    list.items.push_back("10.0.0." + std::to_string(i));
  // Set directly rather than by keys, so a case can start anywhere, including at kNoSelection.
  list.selected = c.selected;
  for (int key : c.keys)
    HandleDialogKey(view, key);
  EXPECT_EQ(list.selected, c.expected);
}

// The selection stops at both ends instead of wrapping: with 2 items, three Downs go 0, 1, 1, 1.
// From kNoSelection, Down takes item 0, but an empty list has no item to take and stays
// unselected.
INSTANTIATE_TEST_SUITE_P(
    Lists, DialogListTest,
    testing::Values(ListCase{"DownMoves", 3, 0, {kKeyDown, kKeyDown}, 2},
                    ListCase{"DownStopsAtLast", 2, 0, {kKeyDown, kKeyDown, kKeyDown}, 1},
                    ListCase{"UpStopsAtFirst", 3, 1, {kKeyUp, kKeyUp}, 0},
                    ListCase{"DownWithoutSelectionTakesFirst", 3, kNoSelection, {kKeyDown}, 0},
                    ListCase{
                        "EmptyListStaysUnselected", 0, kNoSelection, {kKeyDown}, kNoSelection}),
    [](const testing::TestParamInfo<ListCase>& p) { return std::string(p.param.name); });

struct SplitCase {
  std::string text;
  std::vector<std::string> lines;
};

class SplitLinesTest : public testing::TestWithParam<SplitCase> {};

// A "\r\n" pair is one break, and a lone '\r' or '\n' is one too, so the result has one line more
// than the text has breaks. That is why "last\r\n" ends in an empty line and an empty text still
// gives one line.
TEST_P(SplitLinesTest, BreaksAtEveryLineEnd) {
  EXPECT_EQ(SplitLines(GetParam().text), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Texts, SplitLinesTest,
                         testing::Values(SplitCase{"one\r\ntwo", {"one", "two"}},
                                         SplitCase{"one\ntwo\rthree", {"one", "two", "three"}},
                                         SplitCase{"a\r\n\r\nb", {"a", "", "b"}},
                                         SplitCase{"last\r\n", {"last", ""}}, SplitCase{"", {""}}));

struct WrapCase {
  std::vector<std::string> lines;
  int width;
  std::vector<std::string> wrapped;
};

class WrapLinesTest : public testing::TestWithParam<WrapCase> {};

// The blank at a break is dropped: "aaa bbb ccc" at width 7 gives "aaa bbb", exactly 7 wide, then
// "ccc". A word longer than the width starts on a new line before it is cut, so "a bcdefgh" at 4
// gives "a", "bcde", "fgh" and not "a bc". Empty lines survive.
TEST_P(WrapLinesTest, BreaksAtBlanksOrHard) {
  EXPECT_EQ(WrapLines(GetParam().lines, GetParam().width), GetParam().wrapped);
}

INSTANTIATE_TEST_SUITE_P(Texts, WrapLinesTest,
                         testing::Values(WrapCase{{"aaa bbb ccc"}, 7, {"aaa bbb", "ccc"}},
                                         WrapCase{{"abcdefghij"}, 4, {"abcd", "efgh", "ij"}},
                                         WrapCase{
                                             {"short", "", "lines"}, 20, {"short", "", "lines"}},
                                         WrapCase{{"a bcdefgh"}, 4, {"a", "bcde", "fgh"}}));

// A text box whose text is taller and wider than its template box.
constexpr ControlTemplate kTallTextControls[] = {
    {1021, ControlKind::Edit, "", 12, 8, 80, 32, kMultiLine | kReadOnly},
    {kIdCancel, ControlKind::PushButton, "Cancel", 12, 48, 50, 14, kTabStop | kDefaultButton},
    {1022, ControlKind::StaticText, "", 12, 64, 80, 8, 0},
};
// The layout tests index lines and controls by the order here: 0 is the text box, 1 the button
// below it, 2 the label below that.
constexpr DialogTemplate kTallText = {902, "Tall",           0, 0, 120, 80, "MS Sans Serif",
                                      8,   kTallTextControls};

TEST(LayoutTest, GrowsTextBoxesAndPushesControlsBelow) {
  DialogView view(kTallText);
  // Laid out while the box is still empty, this gives the template's own positions, against which
  // the growth is measured.
  const DialogLayout before = LayoutDialog(view);
  std::string text;
  for (int i = 0; i < 9; ++i)
    text += "line " + std::to_string(i) + " of a text wider than its box\r\n";
  // Nine lines that each end in a break, plus this one, make the 10 rows expected below.
  text += "end";
  view.Find(1021)->text = text;
  const DialogLayout after = LayoutDialog(view);

  // Equal to the plain split, so lines of 35 characters widen the box and are not wrapped.
  EXPECT_EQ(after.lines[0], SplitLines(text));
  EXPECT_EQ(after.controls[0].height, 10);
  EXPECT_GE(after.controls[0].width, static_cast<int>(after.lines[0][0].size()));
  // Rows gained by the box; both controls below it and the dialog's height must move by the same
  // number, or controls would overlap or leave the frame.
  int grown = after.controls[0].height - before.controls[0].height;
  EXPECT_EQ(after.controls[1].y, before.controls[1].y + grown);
  EXPECT_EQ(after.controls[2].y, before.controls[2].y + grown);
  EXPECT_EQ(after.height, before.height + grown);
  // Strictly greater, which leaves at least one column for the right side of the frame.
  EXPECT_GT(after.width, after.controls[0].x + after.controls[0].width);
}

TEST(LayoutTest, WrapsLinesWiderThanATerminal) {
  DialogView view(kTallText);
  std::string longLine;
  for (int i = 0; i < 40; ++i)
    longLine += (i > 0 ? " word" : "word") + std::to_string(i);
  // The same text goes into a label and a text box, since both kinds must wrap. It is 269
  // characters with a blank between words.
  view.Find(1022)->text = longLine;
  view.Find(1021)->text = longLine;
  const DialogLayout layout = LayoutDialog(view);
  for (std::size_t control : {std::size_t{0}, std::size_t{2}}) {
    std::string joined;
    for (const std::string& line : layout.lines[control]) {
      EXPECT_LE(static_cast<int>(line.size()), kMaxTextColumns);
      joined += (joined.empty() ? "" : " ") + line;
    }
    // Joining the lines with single blanks restores the text only if each break fell on a blank
    // and no word was cut or lost.
    EXPECT_EQ(joined, longLine) << "control " << control;
    EXPECT_EQ(layout.controls[control].height, static_cast<int>(layout.lines[control].size()));
  }
}

// Gives one character per cell, so a position found in the string is also the column on the
// screen.
std::string Row(const Screen& screen, int y) {
  std::string row;
  for (int x = 0; x < screen.Width(); ++x)
    row += screen.At(x, y).ch;
  return row;
}

TEST(DrawTest, PasswordFieldShowsStars) {
  DialogView view(kForm);
  view.Find(1005)->text = "s3cret";
  view.Find(1003)->text = "admin";
  Screen screen(60, 24);
  DrawDialog(view, screen, true);
  std::string shown = screen.ToString();
  EXPECT_EQ(shown.find("s3cret"), std::string::npos);
  // Six stars for the six characters of the password, right after the field's opening bracket.
  EXPECT_NE(shown.find("[******"), std::string::npos);
  EXPECT_NE(shown.find("[admin"), std::string::npos);
}

// The cell in the middle of the first place where `text` shows.
const Cell* FindCell(const Screen& screen, const std::string& text) {
  // Rows are searched one at a time from the top, so text that runs over two rows is not found.
  // The middle cell is a letter of the label, not a bracket: in "[ Cancel ]" it is column 5, the
  // second c. The pointer is into the screen's own cells and lasts no longer than the screen.
  for (int y = 0; y < screen.Height(); ++y) {
    std::size_t x = Row(screen, y).find(text);
    if (x != std::string::npos)
      return &screen.At(static_cast<int>(x + text.size() / 2), y);
  }
  return nullptr;
}

TEST(DrawTest, FocusedButtonIsHighlightedAndDefaultMarked) {
  DialogView view(kForm);
  view.SetFocusTo(kIdCancel);
  Screen screen(60, 24);
  DrawDialog(view, screen, true);
  const Cell* ok = FindCell(screen, "[[ OK ]]");
  const Cell* cancel = FindCell(screen, "[ Cancel ]");
  ASSERT_NE(ok, nullptr) << screen.ToString();
  ASSERT_NE(cancel, nullptr) << screen.ToString();
  // Masked, so other attributes on the cell don't matter.
  EXPECT_EQ(cancel->attributes & kReverse, kReverse);
  EXPECT_EQ(ok->attributes & kReverse, 0);

  // Without the input, nothing is highlighted.
  Screen inactive(60, 24);
  DrawDialog(view, inactive, false);
  EXPECT_EQ(FindCell(inactive, "[ Cancel ]")->attributes & kReverse, 0);
}

struct BarCase {
  int low, high, position;
  int filled;  // '#' cells out of the 20 inside the brackets
};

class ProgressDrawTest : public testing::TestWithParam<BarCase> {};

TEST_P(ProgressDrawTest, FillsInProportion) {
  const BarCase& c = GetParam();
  // 88 dialog units: 22 cells, 20 of them inside the brackets.
  static constexpr ControlTemplate kBar[] = {
      {1010, ControlKind::ProgressBar, "", 0, 0, 88, 14, kBorder}};
  // The array of controls has to be static too, because a constexpr template can only refer to
  // storage whose address is fixed at compile time.
  static constexpr DialogTemplate kBarDialog = {903, "", 0, 0, 100, 16, "", 8, kBar};
  DialogView view(kBarDialog);
  ControlState& bar = *view.Find(1010);
  bar.low = c.low;
  bar.high = c.high;
  bar.position = c.position;
  Screen screen(40, 6);
  DrawDialog(view, screen, false);
  // Row 0 is the top of the frame, so a control at y 0 is drawn on row 1.
  std::string row = Row(screen, 1);
  EXPECT_EQ(std::count(row.begin(), row.end(), '#'), c.filled) << row;
  // Each cell inside the brackets is either filled or a dot, whatever the range and position.
  EXPECT_EQ(std::count(row.begin(), row.end(), '#') + std::count(row.begin(), row.end(), '.'), 20);
}

// The share is rounded down, so 999 of 1000 fills 19 cells (19.98) and the bar is full only at the
// end. Positions outside the range are clamped: 250 of 100 gives 20, and 5 in 10 to 20 gives 0. An
// empty or reversed range draws no filled cell.
INSTANTIATE_TEST_SUITE_P(Bars, ProgressDrawTest,
                         testing::Values(BarCase{0, 100, 0, 0}, BarCase{0, 100, 50, 10},
                                         BarCase{0, 100, 100, 20}, BarCase{0, 1000, 999, 19},
                                         BarCase{0, 100, 250, 20}, BarCase{10, 20, 5, 0},
                                         BarCase{0, 0, 0, 0}, BarCase{5, 1, 3, 0},
                                         BarCase{0, 65535, 65535, 20}));

struct ClipCase {
  int width, height, x, y;
  bool fits;  // else the frame's top-left corner is kept in the screen's corner
};

class ClipTest : public testing::TestWithParam<ClipCase> {};

// Under the sanitizers a write past the grid would fail here.
TEST_P(ClipTest, SmallScreensShowTheTopLeftOfTheDialog) {
  const ClipCase& c = GetParam();
  DialogView view(kForm);
  // With no blank in it, this text can only be broken hard, and it makes the dialog larger than
  // its template.
  view.Find(1007)->text = std::string(300, 'x');
  view.x = c.x;
  view.y = c.y;
  Screen screen(c.width, c.height);
  DrawDialog(view, screen, true);
  // A screen of 0 by 0 has no cell to look at; for that case, drawing without a stray write is the
  // whole test.
  if (!c.fits && c.width > 0 && c.height > 0) {
    EXPECT_EQ(screen.At(0, 0).ch, '+') << screen.ToString();
  }
  if (c.fits) {
    // Moved up to stay whole: the bottom frame row is the screen's last row.
    EXPECT_EQ(Row(screen, c.height - 1).find_first_not_of(" +-"), std::string::npos);
    // Rules out a blank last row, which the check above would accept.
    EXPECT_NE(Row(screen, c.height - 1).find('+'), std::string::npos);
  }
  // Nothing is compared afterwards: the box only has to be drawn on every size, down to 0 by 0,
  // without leaving the grid.
  DrawMessageBox("A message that does not fit\r\non this screen", "Error", screen);
}

// The last case asks for row 30 on a 24-row screen, and the dialog must be pulled up until its
// bottom frame is on row 23. The others are too small for the dialog, and however far off the
// position is, -50 or 500, the frame's corner ends up at 0,0.
INSTANTIATE_TEST_SUITE_P(Screens, ClipTest,
                         testing::Values(ClipCase{10, 4, 0, 0, false},
                                         ClipCase{10, 4, -50, -50, false},
                                         ClipCase{10, 4, 500, 500, false},
                                         ClipCase{1, 1, 3, 3, false}, ClipCase{0, 0, 0, 0, false},
                                         ClipCase{80, 24, -3, 30, true}));

}  // namespace
}  // namespace vrx::ui::tty
