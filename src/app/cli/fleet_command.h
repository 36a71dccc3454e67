#pragma once
// `vrx-upgrade status|upgrade|scan ...`: from the arguments to the printed results and the exit
// code. The console is passed in, so that tests can play a terminal or a pipe.

#include <atomic>
#include <functional>
#include <span>
#include <string>

#include "app/cli/command_line.h"
#include "app/cli/history_hooks.h"
#include "journal/journal.h"

namespace vrx::platform {
class Clock;
class Console;
}  // namespace vrx::platform

namespace vrx::app::cli {

struct Console {
  bool stdinIsTerminal = false;
  bool stdoutIsTerminal = false;
  const char* passwordVariable = nullptr;            // VRX_PASSWORD, null when unset
  std::function<bool(std::string&)> readSecretLine;  // echo off
  std::function<bool(std::string&)> readLine;
  // stdout, flushed: false when the text could not be written (errno tells why)
  std::function<bool(const std::string&)> out;
  std::function<void(const std::string&)> err;  // stderr
  platform::Console* progress = nullptr;        // the progress; null: platform::ErrorConsole()
  bool timestamps = true;                       // in the plain progress lines
  // Called once the prompts are over and the run begins: Ctrl-C at a prompt still ends the
  // program at once; from here on it ends the run cleanly.
  std::function<void()> runBegins;
};

// What the run needs beyond the arguments. Tests pass their own ports.
struct CommandSetup {
  EmbeddedImage image;
  bool twoPhase = false;  // the build carries a transition image
  platform::Clock* clock = nullptr;
  const std::atomic<int>* interrupted = nullptr;  // signals received since the run began
  uint16_t devicePort = 80;
  uint16_t tftpFirstPort = 69;
  // The limits of an answer (see http::ExchangeLimits) and the plain transfer lines' spacing:
  // the product's own unless a test shortens them.
  int answerIdleLimitMs = 10000;
  int answerTimeLimitMs = 60000;
  uint32_t plainTransferLineMs = 30000;
  // An upgrade's journal when --history names none; empty: journal::DefaultPath(). How long a
  // write waits for a lock another program holds on it (the product's own unless a test
  // shortens it).
  std::string historyPath;
  int historyBusyTimeoutMs = journal::kBusyTimeoutMs;
  // upgrade: what the history adds (history_hooks.h); none by default.
  HistoryHooks history;
};

// `arguments` start with the command word. Returns the exit code; `interrupted` is set when a
// signal or a failed write stopped the run (the caller then ends the process without waiting
// for exchanges).
int RunFleetCommand(std::span<const char* const> arguments, const CommandSetup& setup,
                    Console& console, bool& interrupted);

}  // namespace vrx::app::cli
