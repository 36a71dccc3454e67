#pragma once
// An in-memory grid of character cells that the terminal host draws dialogs onto. It knows
// nothing of curses, so that rendering can be checked against a fixed-size screen in tests; the
// terminal then copies the grid to the real screen.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrx::ui::tty {

enum CellAttribute : uint8_t {
  kPlain = 0,
  kReverse = 1u << 0,    // the focused control
  kBold = 1u << 1,       // the frame of the dialog that has the input
  kUnderline = 1u << 2,  // editable fields
};

struct Cell {
  char ch = ' ';
  uint8_t attributes = kPlain;
};

class Screen {
 public:
  Screen(int width, int height);

  int Width() const { return width_; }
  int Height() const { return height_; }

  // Writes outside the grid are dropped, so that a dialog larger than the screen is clipped.
  // A byte that is not printable ASCII is drawn as '?'.
  void Put(int x, int y, char ch, uint8_t attributes = kPlain);
  // Writes the text from (x, y) to the right, one cell per byte, clipped like Put.
  void PutText(int x, int y, std::string_view text, uint8_t attributes = kPlain);
  void Fill(int x, int y, int width, int height, char ch, uint8_t attributes = kPlain);
  // A frame of '+', '-' and '|' around the rectangle, with an optional title in its top edge.
  void Frame(int x, int y, int width, int height, std::string_view title, uint8_t attributes);

  const Cell& At(int x, int y) const { return cells_[Index(x, y)]; }
  // The characters row by row, each row without its trailing blanks, joined by '\n'.
  std::string ToString() const;

 private:
  bool Inside(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }
  std::size_t Index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
           static_cast<std::size_t>(x);
  }

  int width_;
  int height_;
  std::vector<Cell> cells_;
};

}  // namespace vrx::ui::tty
