#pragma once
// The real screen and keyboard behind the terminal host. Only the host's UI thread calls
// Size, ReadKey, Present and FlushInput; Restore may be called from any thread, also while the UI
// thread is waiting inside ReadKey.

#include <memory>

#include "ui/tty/screen.h"

namespace vrx::ui::tty {

class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual void Size(int& width, int& height) = 0;
  // The next key as a tty::Key or a printable character, or kKeyNone after timeoutMs.
  virtual int ReadKey(int timeoutMs) = 0;
  virtual void Present(const Screen& screen) = 0;
  // Drops the keys typed but not read yet.
  virtual void FlushInput() = 0;
  // Puts the terminal back as it was found; safe to call more than once.
  virtual void Restore() = 0;
};

// The terminal on standard input and output through curses, or null when there is none.
std::unique_ptr<Terminal> OpenCursesTerminal();

}  // namespace vrx::ui::tty
