#pragma once
// Drives a program in a detached tmux session as a person at a terminal would: start it, type
// keys, read the screen, wait for a text to appear, and read its exit code once it has ended.
// Each session runs on a tmux server of its own, so sessions of parallel tests never meet.

#include <optional>
#include <string>
#include <string_view>

namespace vrx::test {

class TmuxSession {
 public:
  // Starts `command` (run by the shell) in a width x height window.
  explicit TmuxSession(const std::string& command, int width = 100, int height = 40);
  ~TmuxSession();  // kills the session's server
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  bool Started() const { return started_; }
  // Keys in tmux's send-keys names: "Tab", "Enter", "Escape", "BTab", "C-c", "F6", "Up", ...
  void SendKeys(std::string_view keys);
  // Text typed literally, character by character.
  void Type(std::string_view text);
  // The visible screen, one line per row.
  std::string Screen();
  // Polls the screen until it contains `text` or `timeoutMs` has passed; true when it appeared.
  bool WaitForText(std::string_view text, int timeoutMs = 10000);
  // Polls until the command has ended; its exit code, or nothing after `timeoutMs`.
  std::optional<int> WaitForExit(int timeoutMs = 10000);
  // The terminal device of the window ("/dev/pts/7"), for looking at its modes from outside.
  std::string TerminalDevice();

 private:
  std::string Tmux(const std::string& arguments);
  std::optional<int> ExitCode();

  std::string socket_;
  std::string exitFile_;
  bool started_ = false;
};

// The text quoted for the POSIX shell.
std::string ShellQuote(std::string_view text);

}  // namespace vrx::test
