#include "platform/console.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace vrx::platform {
namespace {

std::atomic<int>* g_interruptCount = nullptr;

void OnInterrupt(int) {
  if (g_interruptCount != nullptr)
    g_interruptCount->fetch_add(1);
}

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
  termios saved{};
  bool restore = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  bool read = ReadLine(line);
  if (restore)
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  return read;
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

}  // namespace vrx::platform
