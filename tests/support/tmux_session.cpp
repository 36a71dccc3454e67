#include "support/tmux_session.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vrx::test {
namespace {

std::string RunCapture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return out;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

std::string UniqueName() {
  static std::atomic<int> counter{0};
  std::ostringstream name;
  name << "vrx-test-" << getpid() << "-" << counter.fetch_add(1) << "-"
       << std::chrono::steady_clock::now().time_since_epoch().count();
  return name.str();
}

template <typename Condition>
bool PollUntil(int timeoutMs, Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition())
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char ch : text) {
    if (ch == '\'') {
      quoted += "'\\''";
    } else {
      quoted += ch;
    }
  }
  return quoted + "'";
}

TmuxSession::TmuxSession(const std::string& command, int width, int height)
    : socket_(UniqueName()) {
  const char* tmp = std::getenv("TMPDIR");
  exitFile_ = std::string(tmp != nullptr ? tmp : "/tmp") + "/" + socket_ + ".exit";
  std::remove(exitFile_.c_str());
  // The exit status is recorded by the shell that ran the command, not read from tmux: a pane can
  // read as dead before its process has been reaped, with #{pane_dead_status} still empty. The
  // command runs in a subshell, so that an `exit` or `exec` in it still ends with the record, and
  // the record appears whole, by a rename.
  std::string partial = exitFile_ + ".partial";
  std::string script = "(" + command + "\n); echo EXIT=$? > " + ShellQuote(partial) + " && mv " +
                       ShellQuote(partial) + " " + ShellQuote(exitFile_);
  // Given as several words, the command is run as is, by /bin/sh whatever the caller's $SHELL.
  std::string start = "new-session -d -x " + std::to_string(width) + " -y " +
                      std::to_string(height) + " /bin/sh -c " + ShellQuote(script);
  // TERM inside the session comes from tmux's default-terminal; keep the server's environment
  // from leaking a size or a terminal type of the caller.
  std::string run =
      "env -u TMUX tmux -L " + ShellQuote(socket_) + " -f /dev/null " + start + " 2>&1; echo $?";
  std::string out = RunCapture(run);
  started_ = !out.empty() && out.substr(out.size() >= 2 ? out.size() - 2 : 0) == "0\n";
}

TmuxSession::~TmuxSession() {
  Tmux("kill-server");
  // The server leaves its socket behind: the file that -L names, in tmux's folder of this user.
  const char* tmuxTmp = std::getenv("TMUX_TMPDIR");
  std::remove((std::string(tmuxTmp != nullptr && *tmuxTmp != '\0' ? tmuxTmp : "/tmp") + "/tmux-" +
               std::to_string(::getuid()) + "/" + socket_)
                  .c_str());
  std::remove(exitFile_.c_str());
  std::remove((exitFile_ + ".partial").c_str());
}

std::string TmuxSession::Tmux(const std::string& arguments) {
  return RunCapture("env -u TMUX tmux -L " + ShellQuote(socket_) + " " + arguments +
                    " 2>/dev/null");
}

void TmuxSession::SendKeys(std::string_view keys) {
  std::istringstream words{std::string(keys)};
  std::string command = "send-keys -t 0";
  std::string key;
  while (words >> key)
    command += " " + ShellQuote(key);
  Tmux(command);
}

void TmuxSession::Type(std::string_view text) {
  Tmux("send-keys -t 0 -l " + ShellQuote(text));
}

std::string TmuxSession::Screen() {
  return Tmux("capture-pane -p -t 0");
}

std::string TmuxSession::TerminalDevice() {
  std::string device = Tmux("display-message -p -t 0 '#{pane_tty}'");
  while (!device.empty() && (device.back() == '\n' || device.back() == '\r'))
    device.pop_back();
  return device;
}

bool TmuxSession::WaitForText(std::string_view text, int timeoutMs) {
  return PollUntil(timeoutMs, [&] { return Screen().find(text) != std::string::npos; });
}

std::optional<int> TmuxSession::ExitCode() {
  std::ifstream in(exitFile_);
  std::stringstream content;
  content << in.rdbuf();
  std::string line = content.str();
  if (line.rfind("EXIT=", 0) != 0 || line.size() < 7 || line.back() != '\n')
    return std::nullopt;
  return std::atoi(line.c_str() + 5);
}

std::optional<int> TmuxSession::WaitForExit(int timeoutMs) {
  std::optional<int> code;
  PollUntil(timeoutMs, [&] { return (code = ExitCode()).has_value(); });
  return code;
}

}  // namespace vrx::test
