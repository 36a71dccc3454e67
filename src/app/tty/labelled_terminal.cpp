#include "app/tty/labelled_terminal.h"

#include <utility>

namespace vrx::app {

LabelledTerminal::LabelledTerminal(std::unique_ptr<ui::tty::Terminal> terminal, std::string label)
    : terminal_(std::move(terminal)), label_(std::move(label)) {}

void LabelledTerminal::Size(int& width, int& height) {
  terminal_->Size(width, height);
  // A terminal of one row has no room for both; the dialogs keep it.
  if (height > 1)
    --height;
}

int LabelledTerminal::ReadKey(int timeoutMs) {
  return terminal_->ReadKey(timeoutMs);
}

void LabelledTerminal::Present(const ui::tty::Screen& screen) {
  // Sized afresh on each frame, so that a resized terminal keeps the line on its bottom row.
  int width = 0;
  int height = 0;
  terminal_->Size(width, height);
  if (height <= 1) {
    terminal_->Present(screen);
    return;
  }
  ui::tty::Screen full(width, height);
  for (int y = 0; y < screen.Height() && y < height - 1; ++y) {
    for (int x = 0; x < screen.Width() && x < width; ++x) {
      const ui::tty::Cell& cell = screen.At(x, y);
      full.Put(x, y, cell.ch, cell.attributes);
    }
  }
  full.PutText(0, height - 1, label_, ui::tty::kBold);
  terminal_->Present(full);
}

void LabelledTerminal::Restore() {
  terminal_->Restore();
}

}  // namespace vrx::app
