#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "platform/common/interrupt_ring.h"

namespace vrx::platform {
namespace {

std::atomic<int>* g_interruptCount = nullptr;

void OnInterrupt(int) {
  if (g_interruptCount != nullptr)
    g_interruptCount->fetch_add(1);
  RingInterruptWakeUp();
}

// The terminal before and during an echo-off prompt.
termios g_promptTerminal{};
termios g_quietTerminal{};

void WriteToStderr(const char* text) {
  std::size_t length = std::strlen(text);
  while (length > 0) {
    ssize_t written = write(STDERR_FILENO, text, length);
    if (written <= 0 && errno != EINTR)
      return;
    if (written > 0) {
      text += written;
      length -= static_cast<std::size_t>(written);
    }
  }
}

// A signal that ends the process at the prompt: the terminal gets its echo back first, then the
// signal takes its default course (Ctrl-C still ends the program with status 130).
void EndPromptBySignal(int signal) {
  tcsetattr(STDIN_FILENO, TCSANOW, &g_promptTerminal);
  WriteToStderr("\n");
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);  // delivered as the handler returns
}

// Ctrl-Z at the prompt: echo on while stopped, off again once continued.
void PausePrompt(int signal) {
  int savedErrno = errno;
  tcsetattr(STDIN_FILENO, TCSANOW, &g_promptTerminal);
  struct sigaction stop = {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction self = {};
  sigaction(signal, &stop, &self);
  raise(signal);
  sigset_t pending;
  sigemptyset(&pending);
  sigaddset(&pending, signal);
  sigprocmask(SIG_UNBLOCK, &pending, nullptr);  // stops here until continued
  sigaction(signal, &self, nullptr);
  tcsetattr(STDIN_FILENO, TCSANOW, &g_quietTerminal);
  errno = savedErrno;
}

// The prompt's handlers while it lasts; the ones before it afterwards. A signal ignored before
// stays ignored.
class PromptSignals {
 public:
  PromptSignals() {
    for (std::size_t i = 0; i < kCount; ++i) {
      struct sigaction action = {};
      action.sa_handler = kSignals[i] == SIGTSTP ? PausePrompt : EndPromptBySignal;
      action.sa_flags = SA_RESTART;
      sigemptyset(&action.sa_mask);
      for (int other : kSignals)
        sigaddset(&action.sa_mask, other);
      sigaction(kSignals[i], nullptr, &before_[i]);
      if (before_[i].sa_handler != SIG_IGN)
        sigaction(kSignals[i], &action, nullptr);
    }
  }
  ~PromptSignals() {
    for (std::size_t i = 0; i < kCount; ++i)
      sigaction(kSignals[i], &before_[i], nullptr);
  }
  PromptSignals(const PromptSignals&) = delete;
  PromptSignals& operator=(const PromptSignals&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
  static constexpr std::size_t kCount = sizeof(kSignals) / sizeof(kSignals[0]);
  struct sigaction before_[kCount] = {};
};

int Descriptor(Stream stream) {
  return stream == Stream::In    ? STDIN_FILENO
         : stream == Stream::Out ? STDOUT_FILENO
                                 : STDERR_FILENO;
}

}  // namespace

bool IsTerminal(Stream stream) {
  return isatty(Descriptor(stream)) == 1;
}

int TerminalRows() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0)
    return size.ws_row;
  return 24;
}

bool ReadLine(std::string& line) {
  return static_cast<bool>(std::getline(std::cin, line));
}

bool ReadLineWithoutEcho(std::string& line) {
  line.clear();
  // The terminal as it was, and with echo off; the signal handlers use both.
  if (tcgetattr(STDIN_FILENO, &g_promptTerminal) != 0)
    return ReadLine(line);
  g_quietTerminal = g_promptTerminal;
  g_quietTerminal.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  g_quietTerminal.c_lflag |= ECHONL;
  PromptSignals signals;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_quietTerminal);
  // Read a byte at a time: nothing past the line is taken from stdin, and a line longer than
  // any password is not kept whole.
  constexpr std::size_t kLongestKept = 4096;
  bool newline = false;
  bool any = false;
  char ch = 0;
  for (;;) {
    ssize_t got = read(STDIN_FILENO, &ch, 1);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    any = true;
    if (ch == '\n') {
      newline = true;
      break;
    }
    if (line.size() < kLongestKept)
      line += ch;
  }
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_promptTerminal);
  // Ctrl-D: the terminal echoed no newline; the next line starts at column 0 all the same.
  if (!newline)
    WriteToStderr("\n");
  return any;
}

void CatchInterrupt(std::atomic<int>& count) {
  g_interruptCount = &count;
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool HoldStandardStreams() {
  bool held = true;
  for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(stream, F_GETFD) < 0 && open("/dev/null", O_RDONLY) != stream)
      held = false;
  }
  return held;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i)
    arguments.emplace_back(argv[i]);
  return arguments;
}

namespace {

class StandardError final : public Console {
 public:
  bool Live() const override { return IsTerminal(Stream::Err); }
  int Rows() const override { return TerminalRows(); }
  void Write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
};

}  // namespace

Console& ErrorConsole() {
  static StandardError console;
  return console;
}

}  // namespace vrx::platform
