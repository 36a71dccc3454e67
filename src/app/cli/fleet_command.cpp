#include "app/cli/fleet_command.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/cli/fleet_options.h"
#include "app/cli/fleet_run.h"
#include "app/cli/guards.h"
#include "app/cli/output_queue.h"
#include "app/cli/progress.h"
#include "app/cli/results.h"
#include "app/firmware_image.h"
#include "core/ipv4.h"
#include "journal/journal.h"
#include "platform/console.h"
#include "platform/net.h"
#include "platform/output_file.h"
#include "platform/process.h"
#include "platform/system_random.h"

namespace vrx::app::cli {
namespace {

constexpr std::string_view kProgram = "vrx-upgrade";

// One line for stderr: the message, and the culprit when there is one.
std::string MessageLine(std::string_view message, std::string_view argument) {
  std::string line = std::string(kProgram) + ": " + std::string(message);
  if (!argument.empty())
    line += ": '" + Printable(argument) + "'";
  return line + "\n";
}

// A usage error or a refusal: one line naming the culprit on stderr, and under --json the JSON
// error on stdout as well. A refusal of the whole command names no argument in its line.
int Refuse(Console& console, bool json, std::string_view runId, std::string_view error,
           std::string_view argument, bool nameArgument = true) {
  if (json)
    console.out(WithRunId(ErrorJsonLine(error, argument), runId));
  console.err(MessageLine(error, nameArgument ? argument : ""));
  return kExitUsage;
}

// An unknown option's line has the form of the command line's own: the culprit, then the hint.
int Refuse(Console& console, bool json, std::string_view runId, const UsageProblem& problem) {
  if (problem.hint.empty())
    return Refuse(console, json, runId, problem.message, problem.argument);
  if (json)
    console.out(WithRunId(ErrorJsonLine(problem.message, problem.argument), runId));
  console.err(std::string(kProgram) + ": " + problem.message + " '" + Printable(problem.argument) +
              "' (" + problem.hint + ")\n");
  return kExitUsage;
}

// Where the progress goes under --quiet: nowhere.
class SilentConsole final : public platform::Console {
 public:
  bool Live() const override { return false; }
  int Rows() const override { return 24; }
  void Write(std::string_view) override {}
};

// Whether a UDP socket of this PC can be bound to `address` (any port).
bool IsLocalAddress(Ipv4Address address) {
  platform::Socket socket = platform::Socket::Create(platform::Socket::Type::Datagram);
  platform::SocketAddress local;
  local.address = platform::HostToNetwork32(address);
  return socket.Valid() && socket.Bind(local);
}

// What the plan leaves out, by reason: "Left out: 5 devices\n  2 guard_model: 10.1.0.3
// 10.1.0.9\n ...", the first five addresses of each, then "... and N more".
std::string LeftOutText(const std::vector<DeviceResult>& leftOut) {
  if (leftOut.empty())
    return "";
  std::map<std::string, std::vector<Ipv4Address>> byReason;
  for (const DeviceResult& result : leftOut) {
    const std::string reason = result.reason == Reason::None
                                   ? std::string(ResultWord(result.result))
                                   : std::string(ReasonCode(result.reason));
    byReason[reason].push_back(result.address);
  }
  std::string text = "Left out: " + std::to_string(leftOut.size()) +
                     (leftOut.size() == 1 ? " device" : " devices") + "\n";
  constexpr std::size_t kShown = 5;
  for (const auto& [reason, addresses] : byReason) {
    text += "  " + std::to_string(addresses.size()) + " " + reason + ":";
    for (std::size_t i = 0; i < addresses.size() && i < kShown; ++i)
      text += " " + FormatIpv4(addresses[i]);
    if (addresses.size() > kShown)
      text += " \u2026 and " + std::to_string(addresses.size() - kShown) + " more";
    text += "\n";
  }
  return text;
}

// The plan on one screen: how many devices, their models and versions with counts (re-installs
// marked), the first wave by address, what is left out and why, the wave sizes, the halt rule
// and how many devices go at once.
std::string PlanQuestion(const RolloutPlan& plan, const std::vector<DeviceResult>& planned,
                         const std::vector<DeviceResult>& leftOut, const FirmwareImage& firmware,
                         bool reinstall, const HistoryHooks& history) {
  std::string text = history.planHeading.empty() ? "" : history.planHeading + "\n";
  text += "About to upgrade " + std::to_string(planned.size()) +
          (planned.size() == 1 ? " device" : " devices") + " to " + firmware.displayName +
          " firmware " + Printable(firmware.Version()) + ":\n";
  std::map<std::pair<std::string, std::string>, int> groups;
  for (const DeviceResult& result : planned)
    ++groups[{Printable(result.info.productName), Printable(result.info.softwareVersion)}];
  for (const auto& [group, count] : groups)
    text += "  " + std::to_string(count) + " x " + group.first + " " + group.second +
            (reinstall && group.second == Printable(firmware.Version()) ? " (re-install)" : "") +
            "\n";
  const std::size_t first =
      plan.waveSizes.empty() ? 0 : static_cast<std::size_t>(plan.waveSizes[0]);
  text += "First wave:";
  constexpr std::size_t kListed = 12;
  for (std::size_t i = 0; i < first && i < kListed; ++i)
    text += " " + FormatIpv4(planned[i].address);
  if (first > kListed)
    text += " ... and " + std::to_string(first - kListed) + " more";
  text += "\n" + LeftOutText(leftOut);
  std::vector<DeviceResult> all = planned;
  all.insert(all.end(), leftOut.begin(), leftOut.end());
  const std::string marks = PlanMarkLines(history, all);
  if (!marks.empty())
    text += "Marked:\n" + marks;
  text += "Plan: " + PlanText(plan) + ".\n";
  if (plan.waveSizes.size() > 1)
    text += "A wave that upgrades no device halts the run as well.\n";
  if (!PaceText(plan).empty())
    text += "At once: " + PaceText(plan) + ".\n";
  return text + "Keep them powered until they have restarted. Go ahead? [y/N] ";
}

// Asks on the terminal; true on y or yes.
bool Confirm(Console& console, const std::string& question) {
  console.err(question);
  std::string answer;
  if (!console.readLine(answer))
    return false;
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

// A write that failed: one line on stderr, once per destination; `consequence` says what the
// run does about it (empty at the end of the run).
std::string WriteFailureLine(const std::string& destination, int error,
                             std::string_view consequence) {
  return std::string(kProgram) + ": cannot write the results to " + Printable(destination) + " (" +
         std::strerror(error) + ")" + (consequence.empty() ? "" : ": ") + std::string(consequence) +
         "\n";
}

// The summary in words on stderr, a progress line each.
void TellTheEnd(Progress& progress, const std::string& text) {
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       start = end + 1, end = text.find('\n', start))
    progress.Note("summary: " + text.substr(start, end - start));
}

// One output of the results: stdout with --json, the --output file. Its lines are written on a
// thread of its own; once a write fails the output is dropped.
struct Sink {
  std::string name;
  std::unique_ptr<OutputQueue> queue;
  bool reported = false;
};

// This run's identity: when it started and a random number of the system's. Empty when the
// system gives no random bytes.
std::string NewRunId() {
  uint8_t bytes[4] = {};
  if (!platform::SystemRandomBytes(bytes, sizeof bytes))
    return {};
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return RunId(now.count(), static_cast<uint32_t>(bytes[0]) << 24 |
                                static_cast<uint32_t>(bytes[1]) << 16 |
                                static_cast<uint32_t>(bytes[2]) << 8 | bytes[3]);
}

// The option naming a file the run reads (a devices file, the password file) that is the output
// file as well, whatever the name it is reached by, with its value; empty when there is none.
std::string ReadFileNamedAsOutput(const FleetOptions& options) {
  std::optional<platform::FileIdentity> output = platform::IdentifyFile(options.outputFile);
  if (!output)
    return {};
  for (const std::string& devices : options.devicesFiles) {
    if (platform::IdentifyFile(devices) == output)
      return "--devices " + devices;
  }
  if (options.passwordFile == "-" && platform::IdentifyStandardInput() == output)
    return "--password-file - (standard input)";
  if (!options.passwordFile.empty() && options.passwordFile != "-" &&
      platform::IdentifyFile(options.passwordFile) == output)
    return "--password-file " + options.passwordFile;
  return {};
}

// The run's record in the journal: the command line after the program name (no option carries
// a secret: the password comes from a file, VRX_PASSWORD or the prompt), the image, this host
// and user, the targets.
journal::RunRecord RunRecordOf(std::span<const char* const> arguments, const std::string& runId,
                               const FleetOptions& options, const FirmwareImage& firmware,
                               std::string_view sha256) {
  journal::RunRecord run;
  run.runId = runId;
  run.startedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  for (const char* argument : arguments)
    run.arguments.emplace_back(argument != nullptr ? argument : "");
  run.imageVersion = firmware.Version();
  run.imageSha256 = std::string(sha256);
  run.host = platform::HostName();
  run.user = platform::UserName();
  run.dryRun = options.dryRun;
  for (Ipv4Address target : options.targets)
    run.targets.push_back(FormatIpv4(target));
  return run;
}

// How the run ended, for its end record: interrupted by a signal, failed (its TFTP listener, an
// output or the journal), halted (by its failures, or the plan not confirmed), or completed.
journal::RunEnd RunEndOf(const RunOutcome& outcome, bool outputFailed, int exitCode) {
  journal::RunEnd end;
  end.endedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  end.exitCode = exitCode;
  if (outcome.interrupted) {
    end.outcome = "interrupted";
  } else if (!outcome.fatal.empty() || outputFailed) {
    end.outcome = "failed";
  } else if (outcome.summary.halted) {
    end.outcome = "halted";
    end.haltReason = outcome.summary.haltMessage;
  } else if (outcome.notConfirmed) {
    end.outcome = "halted";
    end.haltReason = "not confirmed: no device was asked to upgrade";
  } else {
    end.outcome = "completed";
  }
  return end;
}

}  // namespace

int RunFleetCommand(std::span<const char* const> arguments, const CommandSetup& setup,
                    Console& console, bool& interrupted) {
  interrupted = false;
  const bool json = WantsJson(arguments);
  const std::string runId = NewRunId();
  auto refuse = [&](std::string_view error, std::string_view argument, bool nameArgument = true) {
    return Refuse(console, json, runId, error, argument, nameArgument);
  };
  if (runId.empty()) {
    console.err(std::string(kProgram) + ": the system gives no random bytes for the run's id\n");
    return 1;
  }
  FleetOptions options;
  UsageProblem problem;
  if (!ParseFleetArguments(arguments, options, problem))
    return Refuse(console, json, runId, problem);
  // The devices fetch from this address: it must be one of this PC's.
  if (options.localAddress != 0 && !IsLocalAddress(options.localAddress))
    return refuse("not an address of this PC for --local-address (no UDP socket binds to it)",
                  FormatIpv4(options.localAddress));

  FirmwareImage firmware;
  const ModelIdentity model = MapFirmwareImage(firmware, setup.image.bytes);

  if (options.command == Command::Upgrade) {
    std::string refusal =
        RefuseUpgradeRun(setup.image.standIn, setup.twoPhase, options.allowStandIn);
    if (!refusal.empty())
      return refuse(refusal, "upgrade", false);
    // Nobody to ask: an upgrade of many devices must be asked for explicitly.
    if (!options.yes && !options.dryRun && !console.stdinIsTerminal)
      return refuse("upgrade asks for confirmation, and stdin is not a terminal: add --yes",
                    "upgrade", false);
  }

  // Opened before any device is contacted: a run whose results cannot be kept does not start.
  platform::OutputFile outputFile;
  if (!options.outputFile.empty()) {
    // Appending to a file the run reads would grow it as it is read, and mix results into
    // the devices list or the password.
    std::string alsoRead = ReadFileNamedAsOutput(options);
    if (!alsoRead.empty())
      return refuse("the output file is the same file as " + Printable(alsoRead) +
                        ", which the run reads: name another output file",
                    options.outputFile);
    if (!outputFile.Open(options.outputFile))
      return refuse("cannot write the output file (" + std::string(std::strerror(errno)) + ")",
                    options.outputFile);
  }

  // Every upgrade is journaled, a dry run too, unless --no-history; the journal is opened before
  // any device is contacted, and a file that cannot be used ends the run here.
  std::unique_ptr<journal::Journal> history;
  if (options.command == Command::Upgrade && !options.noHistory &&
      (journal::Available() || !options.historyFile.empty())) {
    std::string path = options.historyFile;
    if (path.empty())
      path = setup.historyPath.empty() ? journal::DefaultPath() : setup.historyPath;
    if (path.empty())
      return refuse(
          "no place for the history: HOME is not set (name a file with --history, or "
          "--no-history)",
          "upgrade", false);
    if (!setup.history.refusal.empty())
      return refuse(setup.history.refusal, path, false);
    std::string error;
    history = journal::Journal::Open(path, setup.historyBusyTimeoutMs, error);
    if (!history)
      return refuse(error, path, false);
  }

  PasswordSources sources;
  sources.passwordFile = options.passwordFile;
  sources.environment = console.passwordVariable;
  sources.stdinIsTerminal = console.stdinIsTerminal;
  sources.prompt = [&console, &options](std::string& line) {
    console.err("Password for " + options.user + " (empty for none): ");
    return console.readSecretLine(line);
  };
  sources.tell = [&console](const UsageProblem& notice) {
    console.err(MessageLine(notice.message, notice.argument));
  };
  std::string password;
  if (!ResolvePassword(sources, password, problem))
    return Refuse(console, json, runId, problem);

  // The progress goes through a writer thread of its own, as do the results: the run never
  // waits for a paused terminal or a pipe nobody reads. Under --quiet it goes nowhere.
  SilentConsole silent;
  platform::Console& progressTarget =
      options.quiet ? silent
                    : (console.progress != nullptr ? *console.progress : platform::ErrorConsole());
  QueuedConsole progressConsole(progressTarget);
  Progress progress(progressConsole, console.timestamps);
  RunSetup run;
  run.firmware = &firmware;
  run.acceptedNames = model.acceptedNames;
  run.clock = setup.clock;
  run.progress = &progress;
  run.interrupted = setup.interrupted;
  run.password = password;
  run.steps.devicePort = setup.devicePort;
  run.steps.limits.receiveIdleLimitMs = setup.answerIdleLimitMs;
  run.steps.limits.exchangeLimitMs = setup.answerTimeLimitMs;
  run.plainTransferLineMs = setup.plainTransferLineMs;
  run.tftpFirstPort = setup.tftpFirstPort;
  run.seed = setup.clock->Milliseconds();
  // Many connections wait at once: as many open files as this process may have.
  run.openFileLimit = platform::RaiseOpenFileLimit();
  run.imageSha256 = std::string(setup.image.sha256);
  if (options.command == Command::Upgrade)
    run.history = &setup.history;
  // Each result is written as its device finishes, so that a run killed midway keeps them.
  std::vector<Sink> sinks;
  if (json)
    sinks.push_back(
        {"stdout", std::make_unique<OutputQueue>([&console](const std::string& text, int& error) {
           errno = 0;
           const bool written = console.out(text);
           error = errno != 0 ? errno : EIO;
           return written;
         })});
  if (outputFile.IsOpen())
    sinks.push_back({options.outputFile, std::make_unique<OutputQueue>(
                                             [&outputFile](const std::string& text, int& error) {
                                               const bool written = outputFile.WriteWhole(text);
                                               error = errno;
                                               return written;
                                             })});
  // Without --json the closing table is an output too, working until it fails.
  const bool tableOutput = !json;
  bool anyFailed = false;
  bool historyReported = false;
  auto writeLine = [&](const std::string& object) {
    const std::string line = WithRunId(object, runId);
    for (Sink& sink : sinks)
      sink.queue->Put(line);
  };
  // Each newly failed output is said once; the rest of the run depends on what is left.
  auto checkSinks = [&](bool duringRun) {
    SinkState state;
    // Looked at before the failures: an output idle now has written, or failed on, every
    // result handed to it before.
    for (Sink& sink : sinks)
      state.writing = state.writing || sink.queue->Busy();
    int working = tableOutput ? 1 : 0;
    for (Sink& sink : sinks) {
      if (!sink.queue->Failed()) {
        ++working;
        continue;
      }
      state.someFailed = true;
      if (state.why.empty())
        state.why = "the results could not be written to " + Printable(sink.name);
    }
    state.noneWork = working == 0 && state.someFailed;
    // A journal that cannot be written bars new upgrade requests as a failed output does: no
    // request goes out without its record.
    if (history && history->Failed()) {
      state.someFailed = true;
      if (state.why.empty())
        state.why = "the history could not be written (" + history->Error() + ")";
      if (!historyReported) {
        historyReported = true;
        anyFailed = true;
        progress.Message(
            std::string(kProgram) + ": " + history->Error() +
            (duringRun ? ": no new upgrade request; the devices already asked finish" : "") + "\n");
      }
    }
    for (Sink& sink : sinks) {
      if (!sink.queue->Failed() || sink.reported)
        continue;
      sink.reported = true;
      anyFailed = true;
      std::string consequence;
      if (duringRun && state.noneWork)
        consequence = "the run stops; transfers under way finish";
      else if (duringRun && options.command == Command::Upgrade)
        consequence = "no new upgrade request; the devices already asked finish";
      progress.Message(WriteFailureLine(sink.name, sink.queue->Error(), consequence));
    }
    return state;
  };
  run.deliver = [&](const DeviceResult& result) {
    writeLine(options.command == Command::Upgrade ? UpgradeJsonLine(result)
                                                  : StatusJsonLine(result));
  };
  run.sinks = [&] { return checkSinks(true); };
  if (history) {
    journal::RunRecord record =
        RunRecordOf(arguments, runId, options, firmware, setup.image.sha256);
    record.resumedFrom = setup.history.resumedFrom;
    history->BeginRun(record);
    run.journal = [&history](const journal::StepRecord& step, journal::Journal::Synced synced) {
      history->Append(step, std::move(synced));
    };
  }
  run.wakeWhenSinksIdle = [&](std::function<void()> wake) {
    for (Sink& sink : sinks)
      sink.queue->SetIdleHook(wake);
  };
  // Asked after the status queries, before any upgrade request.
  if (options.command == Command::Upgrade && !options.yes && !options.dryRun)
    run.confirm = [&](const RolloutPlan& plan, const std::vector<DeviceResult>& planned,
                      const std::vector<DeviceResult>& leftOut) {
      progressConsole.Drain();
      return Confirm(console, PlanQuestion(plan, planned, leftOut, firmware, options.reinstall,
                                           setup.history));
    };
  if (console.runBegins)
    console.runBegins();
  RunOutcome outcome = RunFleet(options, run);
  interrupted = outcome.interrupted;

  // From here on the program waits for its output.
  for (Sink& sink : sinks)
    sink.queue->Drain();
  checkSinks(false);
  progressConsole.Drain();

  if (!outcome.fatal.empty()) {
    if (json)
      console.out(WithRunId(ErrorJsonLine(outcome.fatal, outcome.fatalArgument), runId));
    else
      console.err(std::string(kProgram) + ": " + outcome.fatal + " (" + outcome.fatalArgument +
                  ")\n");
    if (history) {
      history->EndRun(RunEndOf(outcome, anyFailed, 1));
      history->Drain();
    }
    return 1;
  }
  // A refused plan ends the run: said first, then the run's end as on every other way out.
  const int refused = outcome.notConfirmed ? refuse("not confirmed: no device was asked to upgrade",
                                                    "upgrade", false)
                                           : 0;
  // The run as a whole, after its devices' lines.
  if (options.command == Command::Upgrade)
    writeLine(SummaryJsonLine(outcome.summary, outcome.results));
  for (Sink& sink : sinks)
    sink.queue->Drain();
  checkSinks(false);
  progressConsole.Drain();
  if (!json) {
    std::string table = options.command == Command::Upgrade ? UpgradeTable(outcome.results)
                                                            : StatusTable(outcome.results);
    if (options.command == Command::Upgrade)
      table += SummaryText(outcome.summary, outcome.results);
    if (!console.out(table)) {
      console.err(WriteFailureLine("stdout", errno, ""));
      anyFailed = true;
    }
  }
  // The person at the terminal learns how the run ended, and how to go on, even when stdout
  // goes elsewhere or the run was stopped.
  if (options.command == Command::Upgrade && (outcome.interrupted || !console.stdoutIsTerminal))
    TellTheEnd(progress, SummaryText(outcome.summary, outcome.results));
  progressConsole.Drain();
  const bool outputFailed = anyFailed;
  int code = ExitCodeOf(options.command, outcome.results);
  if (outcome.notConfirmed)
    code = refused;
  else if (anyFailed)
    code = 1;
  else if (outcome.summary.halted)
    code = kExitHalted;
  if (history) {
    history->EndRun(RunEndOf(outcome, outputFailed, code));
    history->Drain();
    // The end record itself may be the write that failed.
    if (checkSinks(false).someFailed && !outcome.notConfirmed) {
      progressConsole.Drain();
      code = 1;
    }
  }
  return code;
}

}  // namespace vrx::app::cli
