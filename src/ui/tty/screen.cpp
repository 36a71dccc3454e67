/*
 * Draws text, filled areas and box frames into a grid of cells in memory and can read the grid
 * back as plain text. Every write ends in Put, which alone tests the bounds and changes a cell, so
 * the other drawing calls may start or end outside the grid and lose only the part that does not
 * fit.
 */
#include "ui/tty/screen.h"

#include <algorithm>

namespace vrx::ui::tty {

// The cells are counted from the clamped members, not the arguments, so a negative size gives an
// empty grid.
Screen::Screen(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      cells_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

void Screen::Put(int x, int y, char ch, uint8_t attributes) {
  if (!Inside(x, y))
    return;
  Cell& cell = cells_[Index(x, y)];
  // Control characters would move the real cursor; show them as blanks.
  cell.ch = static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f ? ' ' : ch;
  cell.attributes = attributes;
}

void Screen::PutText(int x, int y, std::string_view text, uint8_t attributes) {
  for (char ch : text)
    Put(x++, y, ch, attributes);
}

void Screen::Fill(int x, int y, int width, int height, char ch, uint8_t attributes) {
  for (int row = y; row < y + height; ++row) {
    for (int col = x; col < x + width; ++col)
      Put(col, row, ch, attributes);
  }
}

void Screen::Frame(int x, int y, int width, int height, std::string_view title,
                   uint8_t attributes) {
  if (width < 2 || height < 2)
    return;
  int right = x + width - 1;
  int bottom = y + height - 1;
  for (int col = x + 1; col < right; ++col) {
    Put(col, y, '-', attributes);
    Put(col, bottom, '-', attributes);
  }
  for (int row = y + 1; row < bottom; ++row) {
    Put(x, row, '|', attributes);
    Put(right, row, '|', attributes);
  }
  Put(x, y, '+', attributes);
  Put(right, y, '+', attributes);
  Put(x, bottom, '+', attributes);
  Put(right, bottom, '+', attributes);
  // For width 10 the title keeps 5 characters at x+3 to x+7, with blanks at x+2 and x+8, so the
  // corner at x+9 survives.
  if (!title.empty() && width > 5) {
    // Written piece by piece: no temporary string, whose concatenation GCC 12 at -O3 flags with
    // a false -Wrestrict.
    std::string_view shown = title.substr(0, static_cast<std::size_t>(width - 5));
    Put(x + 2, y, ' ', attributes);
    PutText(x + 3, y, shown, attributes);
    Put(x + 3 + static_cast<int>(shown.size()), y, ' ', attributes);
  }
}

std::string Screen::ToString() const {
  std::string out;
  for (int y = 0; y < height_; ++y) {
    std::string row;
    for (int x = 0; x < width_; ++x)
      row += cells_[Index(x, y)].ch;
    // In a blank row the search returns npos, and npos + 1 wraps to 0, so the whole row is erased.
    row.erase(row.find_last_not_of(' ') + 1);
    out += row;
    if (y + 1 < height_)
      out += '\n';
  }
  return out;
}

}  // namespace vrx::ui::tty
