#pragma once
// A terminal that keeps its bottom row for a line of its own, outside the dialogs: the dialog
// host sees a screen one row shorter, so no dialog is ever drawn over the line.

#include <memory>
#include <string>

#include "ui/tty/terminal.h"

namespace vrx::app {

class LabelledTerminal final : public ui::tty::Terminal {
 public:
  LabelledTerminal(std::unique_ptr<ui::tty::Terminal> terminal, std::string label);

  void Size(int& width, int& height) override;
  int ReadKey(int timeoutMs) override;
  void Present(const ui::tty::Screen& screen) override;
  void Restore() override;

 private:
  std::unique_ptr<ui::tty::Terminal> terminal_;
  std::string label_;
};

}  // namespace vrx::app
