#include "platform/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "platform/common/interrupt_ring.h"
#include "platform/win32/console_control.h"
#include "platform/win32/wide.h"

namespace vrx::platform {
namespace win32 {
namespace {

// The prompt under way: its input and the mode to give back.
std::mutex g_promptMutex;
ConsoleInput* g_promptInput = nullptr;
DWORD g_promptMode = 0;

void RestorePromptMode() {
  std::lock_guard<std::mutex> lock(g_promptMutex);
  if (g_promptInput != nullptr)
    g_promptInput->SetMode(g_promptMode);
}

}  // namespace

bool CountControlEvent(DWORD event, std::atomic<int>& count) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      count.fetch_add(1);
      return true;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      count.fetch_add(2);
      return true;
    default:
      return false;
  }
}

BOOL WINAPI PromptControlHandler(DWORD) {
  RestorePromptMode();
  std::fputs("\n", stderr);
  std::fflush(stderr);
  return FALSE;
}

bool ReadLineWithoutEcho(ConsoleInput& input, std::string& line) {
  line.clear();
  DWORD mode = 0;
  if (!input.GetMode(mode))
    return input.ReadLine(line);
  {
    std::lock_guard<std::mutex> lock(g_promptMutex);
    g_promptInput = &input;
    g_promptMode = mode;
  }
  SetConsoleCtrlHandler(PromptControlHandler, TRUE);
  input.SetMode(mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  bool read = input.ReadLine(line);
  RestorePromptMode();
  SetConsoleCtrlHandler(PromptControlHandler, FALSE);
  {
    std::lock_guard<std::mutex> lock(g_promptMutex);
    g_promptInput = nullptr;
  }
  // The Enter was not echoed: the next line starts on a line of its own.
  std::fputs("\n", stderr);
  std::fflush(stderr);
  return read;
}

}  // namespace win32

namespace {

std::atomic<std::atomic<int>*> g_interruptCount{nullptr};

}  // namespace

BOOL WINAPI win32::RunControlHandler(DWORD event) {
  std::atomic<int>* count = g_interruptCount.load();
  if (count == nullptr || !win32::CountControlEvent(event, *count))
    return FALSE;
  RingInterruptWakeUp();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
    return TRUE;
  // The console goes away: the run, abandoned, writes its results and ends the process. The
  // system ends it 5 s after the event in any case; returning would end it at once.
  Sleep(4500);
  return TRUE;
}

namespace {

HANDLE StandardHandle(Stream stream) {
  return GetStdHandle(stream == Stream::In    ? STD_INPUT_HANDLE
                      : stream == Stream::Out ? STD_OUTPUT_HANDLE
                                              : STD_ERROR_HANDLE);
}

// The real console's input: the line through ReadConsoleW, so that any letter arrives as typed.
class RealConsoleInput final : public win32::ConsoleInput {
 public:
  bool GetMode(DWORD& mode) override {
    return GetConsoleMode(StandardHandle(Stream::In), &mode) != 0;
  }
  bool SetMode(DWORD mode) override {
    return SetConsoleMode(StandardHandle(Stream::In), mode) != 0;
  }
  bool ReadLine(std::string& line) override {
    constexpr std::size_t kLongestKept = 4096;
    std::wstring typed;
    wchar_t chunk[256];
    for (;;) {
      DWORD got = 0;
      if (!ReadConsoleW(StandardHandle(Stream::In), chunk, 256, &got, nullptr) || got == 0)
        break;
      std::wstring_view piece(chunk, got);
      std::size_t end = piece.find(L'\n');
      if (typed.size() < kLongestKept)
        typed.append(piece.substr(0, end));
      if (end != std::wstring_view::npos) {
        if (!typed.empty() && typed.back() == L'\r')
          typed.pop_back();
        line = Narrow(typed);
        return true;
      }
    }
    line = Narrow(typed);
    return !typed.empty();
  }
};

class StandardError final : public Console {
 public:
  StandardError() {
    DWORD mode = 0;
    HANDLE handle = StandardHandle(Stream::Err);
    if (GetConsoleMode(handle, &mode) == 0)
      return;
    // Live lines need escape sequences: a console that will not take them gets plain lines.
    live_ = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
            SetConsoleMode(
                handle, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }
  bool Live() const override { return live_; }
  int Rows() const override { return TerminalRows(); }
  void Write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

 private:
  bool live_ = false;
};

}  // namespace

bool IsTerminal(Stream stream) {
  DWORD mode = 0;
  return GetConsoleMode(StandardHandle(stream), &mode) != 0;
}

int TerminalRows() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(StandardHandle(Stream::Err), &info) != 0) {
    int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (rows > 0)
      return rows;
  }
  return 24;
}

bool ReadLine(std::string& line) {
  if (!std::getline(std::cin, line))
    return false;
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return true;
}

bool ReadLineWithoutEcho(std::string& line) {
  RealConsoleInput input;
  return win32::ReadLineWithoutEcho(input, line);
}

void CatchInterrupt(std::atomic<int>& count) {
  g_interruptCount = &count;
  SetConsoleCtrlHandler(win32::RunControlHandler, TRUE);
}

bool HoldStandardStreams() {
  // Sockets are not descriptors of the C library here: a closed stream cannot be taken over.
  // The output is written as bytes, as elsewhere: no "\r\n" for each "\n".
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    for (int i = 1; i < argc; ++i)
      arguments.emplace_back(argv[i]);
    return arguments;
  }
  for (int i = 1; i < count; ++i)
    arguments.push_back(Narrow(wide[i]));
  LocalFree(wide);
  return arguments;
}

Console& ErrorConsole() {
  static StandardError console;
  return console;
}

}  // namespace vrx::platform
