// vrx-devsim: a simulated VRX device for tests and demonstrations.
#include <csignal>
#include <cstdio>

#include "fleet.h"
#include "log.h"
#include "options.h"
#include "trace.h"

namespace {

// The one link between the signal handler and the devices, which get it by reference through
// RunDevices.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void OnSignal(int) {
  g_stop.store(true);
}

}  // namespace

int main(int argc, char** argv) {
  devsim::Options options;
  std::string error;
  switch (devsim::ParseOptions(argc, argv, options, error)) {
    case devsim::ParseOutcome::kHelp:
      std::fputs(devsim::UsageText().c_str(), stdout);
      return 0;
    case devsim::ParseOutcome::kError:
      std::fprintf(stderr, "vrx-devsim: %s (see --help)\n", error.c_str());
      return 2;
    case devsim::ParseOutcome::kRun:
      break;
  }

  devsim::Logger log;
  // Code 2 stands for bad options and for files that cannot be opened, apart from the 1 that
  // RunDevices returns when a device cannot start.
  if (!options.logFile.empty() && !log.OpenFile(options.logFile)) {
    std::fprintf(stderr, "vrx-devsim: cannot open %s\n", options.logFile.c_str());
    return 2;
  }

  devsim::Trace trace;
  if (!options.traceFile.empty() && !trace.Open(options.traceFile)) {
    std::fprintf(stderr, "vrx-devsim: cannot write %s\n", options.traceFile.c_str());
    return 2;
  }

  // Zeroed flags leave out SA_RESTART, so a signal can interrupt a blocking call with EINTR
  // instead of having it resumed.
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  return devsim::RunDevices(options, log, g_stop, trace.Enabled() ? &trace : nullptr);
}
