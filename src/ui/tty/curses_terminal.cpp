// Our headers come first: curses defines macros with ordinary names.
#include "ui/tty/dialog_view.h"
#include "ui/tty/terminal.h"

#include <curses.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace vrx::ui::tty {
namespace {

std::string Capability(const char* name) {
  char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<char*>(-1))
    return {};
  return value;
}

chtype Attributes(uint8_t attributes) {
  chtype out = A_NORMAL;
  if ((attributes & kReverse) != 0)
    out |= A_REVERSE;
  if ((attributes & kBold) != 0)
    out |= A_BOLD;
  if ((attributes & kUnderline) != 0)
    out |= A_UNDERLINE;
  return out;
}

class CursesTerminal final : public Terminal {
 public:
  bool Open() {
    haveTermios_ = tcgetattr(STDIN_FILENO, &saved_) == 0;
    screen_ = newterm(nullptr, stdout, stdin);
    if (screen_ == nullptr)
      return false;
    set_term(screen_);
    raw();  // Ctrl-C arrives as a key and cancels the dialog instead of killing the process
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    set_escdelay(25);
    curs_set(0);
    // Written by Restore, which may run on any thread and must not call into curses.
    reset_ = Capability("rmcup") + Capability("sgr0") + Capability("cnorm") + Capability("rmkx");
    return true;
  }

  ~CursesTerminal() override {
    if (screen_ == nullptr)
      return;
    if (!restored_.exchange(true))
      endwin();
    delscreen(screen_);
  }

  void Size(int& width, int& height) override { getmaxyx(stdscr, height, width); }

  int ReadKey(int timeoutMs) override {
    timeout(timeoutMs);
    int key = getch();
    switch (key) {
      case ERR:
        return kKeyNone;
      case KEY_UP:
        return kKeyUp;
      case KEY_DOWN:
        return kKeyDown;
      case KEY_BTAB:
        return kKeyBackTab;
      case KEY_F(6):
        return kKeyF6;
      case KEY_RESIZE:
        return kKeyResize;
      case KEY_BACKSPACE:
      case KEY_DC:
        return kKeyBackspace;
      case KEY_ENTER:
      case '\r':
        return kKeyEnter;
      default:
        return key >= 0 && key < 0x100 ? key : kKeyNone;
    }
  }

  void Present(const Screen& screen) override {
    if (restored_.load())
      return;
    int rows = 0;
    int cols = 0;
    getmaxyx(stdscr, rows, cols);
    for (int y = 0; y < rows && y < screen.Height(); ++y) {
      for (int x = 0; x < cols && x < screen.Width(); ++x) {
        const Cell& cell = screen.At(x, y);
        // The bottom-right cell would scroll some terminals; addch reports ERR there, harmlessly.
        mvaddch(
            y, x,
            static_cast<chtype>(static_cast<unsigned char>(cell.ch)) | Attributes(cell.attributes));
      }
    }
    refresh();
  }

  void FlushInput() override {
    if (!restored_.load())
      flushinp();  // curses' own read-ahead and the terminal driver's queue
  }

  void Restore() override {
    if (restored_.exchange(true))
      return;
    // Only async-signal-safe calls: the UI thread may be inside getch right now.
    ssize_t written = write(STDOUT_FILENO, reset_.data(), reset_.size());
    (void)written;
    if (haveTermios_)
      tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }

 private:
  SCREEN* screen_ = nullptr;
  termios saved_{};
  bool haveTermios_ = false;
  std::string reset_;
  std::atomic<bool> restored_{false};
};

}  // namespace

std::unique_ptr<Terminal> OpenCursesTerminal() {
  if (isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0)
    return nullptr;
  auto terminal = std::make_unique<CursesTerminal>();
  if (!terminal->Open())
    return nullptr;
  return terminal;
}

}  // namespace vrx::ui::tty
