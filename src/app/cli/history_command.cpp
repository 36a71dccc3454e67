/*
 * Answers the history command from the run journal, and wraps the fleet command so that an upgrade
 * can resume an earlier run or be compared with it. RunHistoryCommand parses, opens the history
 * and picks one of three views; each view reads what it needs first, builds its output as one
 * string and writes it once, as JSON lines or as a padded table. RunFleetCommandWithHistory reads
 * the same journal before an upgrade, turns it into arguments, lists and a note function in
 * setup.history, closes it, and then hands over to RunFleetCommand.
 */
#include "app/cli/history_command.h"

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cli/fleet_options.h"
#include "app/cli/results.h"
#include "core/ipv4.h"
#include "journal/journal.h"

namespace vrx::app::cli {
namespace {

constexpr std::string_view kProgram = "vrx-upgrade";
// Said for the history command in such a build, but for an upgrade only with --resume: a plain
// upgrade needs no history and runs without one.
constexpr std::string_view kNoHistoryHere =
    "this build keeps no history: 'history' and '--resume' need the Linux build";

std::string Json(const nlohmann::json& value) {
  // Indent -1 keeps an object on one line, and a newline inside a value is written as an escape,
  // as is each character outside ASCII. The replace handler matters for text that came from
  // devices: bytes that are not valid UTF-8 become U+FFFD, where the default handler would throw.
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
}

// One line on stderr (and the JSON error on stdout under --json); exit 2.
int Refuse(Console& console, bool json, std::string_view message, std::string_view argument) {
  // The result of this write is not looked at: the exit code is the usage one whether or not
  // stdout took the line.
  if (json)
    console.out(ErrorJsonLine(message, argument));
  std::string line = std::string(kProgram) + ": " + std::string(message);
  if (!argument.empty())
    line += ": '" + Printable(argument) + "'";
  console.err(line + "\n");
  return kExitUsage;
}

// A hint changes the form: with one the line reads "message 'argument' (hint)", without one the
// overload above writes "message: 'argument'". The JSON error carries no hint.
int Refuse(Console& console, bool json, const UsageProblem& problem) {
  if (problem.hint.empty())
    return Refuse(console, json, problem.message, problem.argument);
  if (json)
    console.out(ErrorJsonLine(problem.message, problem.argument));
  console.err(std::string(kProgram) + ": " + problem.message + " '" + Printable(problem.argument) +
              "' (" + problem.hint + ")\n");
  return kExitUsage;
}

// A history that cannot be read: its one line, as it is.
int RefuseHistory(Console& console, bool json, const std::string& error) {
  if (json)
    console.out(ErrorJsonLine(error, ""));
  console.err(std::string(kProgram) + ": " + Printable(error) + "\n");
  return kExitUsage;
}

std::string Moment(int64_t milliseconds) {
  return Iso8601Utc(milliseconds);
}

// "1 h 2 min", "3 min 5 s", "12 s".
std::string Duration(int64_t milliseconds) {
  // Rounded to the nearest second before it is split, so 59600 ms is 60 s and reads "1 min 0 s".
  // From an hour on the seconds are dropped: 3725400 ms is 3725 s and reads "1 h 2 min".
  const int64_t seconds = (milliseconds + 500) / 1000;
  if (seconds >= 3600)
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
  if (seconds >= 60)
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  return std::to_string(seconds) + " s";
}

// The map's order makes the text stable: 3 upgraded and 1 failed give "1 failed, 3 upgraded",
// sorted by the result's name and not by count. A run without results gives "-", so that its table
// column is not blank.
std::string CountsText(const std::map<std::string, int>& results) {
  std::string text;
  for (const auto& [result, count] : results)
    text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + result;
  return text.empty() ? "-" : text;
}

// "completed", "halted: the first wave failed", "interrupted: no end record", "dry run" ...
std::string OutcomeText(const journal::RunEntry& run) {
  // An interrupted run shows that word whatever its outcome field holds. The other parts are added
  // in a fixed order, as in "completed, dry run, resumes R".
  std::string text = run.Interrupted() ? "interrupted" : run.outcome;
  if (run.Halted() && !run.haltReason.empty())
    text += " (" + run.haltReason + ")";
  if (run.dryRun)
    text += ", dry run";
  if (!run.resumedFrom.empty())
    text += ", resumes " + run.resumedFrom;
  return text;
}

// The same keys are written for each run, so a reader can rely on them: a missing end or exit code
// is null, not a left-out key. The duration is in seconds with its fraction, 1500 ms as 1.5.
nlohmann::json RunJson(const journal::RunEntry& run) {
  nlohmann::json object;
  object["record"] = "run";
  object["run_id"] = run.runId;
  object["started_at"] = Moment(run.startedAt);
  object["ended_at"] = run.endedAt ? nlohmann::json(Moment(*run.endedAt)) : nlohmann::json();
  object["duration_s"] =
      run.endedAt ? nlohmann::json(static_cast<double>(*run.endedAt - run.startedAt) / 1000.0)
                  : nlohmann::json();
  object["last_record_at"] = Moment(run.lastRecordAt);
  object["devices"] = run.devices;
  object["results"] = run.results;
  object["outcome"] = run.Interrupted() ? "interrupted" : run.outcome;
  object["interrupted"] = run.Interrupted();
  object["halted"] = run.Halted();
  object["halt_reason"] = run.haltReason;
  object["dry_run"] = run.dryRun;
  object["resumed_from"] = run.resumedFrom;
  object["exit_code"] = run.exitCode ? nlohmann::json(*run.exitCode) : nlohmann::json();
  object["image_version"] = run.imageVersion;
  object["image_sha256"] = run.imageSha256;
  object["host"] = run.host;
  object["user"] = run.user;
  object["arguments"] = run.arguments;
  return object;
}

std::string Pad(std::string text, std::size_t width) {
  if (text.size() < width)
    text += std::string(width - text.size(), ' ');
  return text;
}

int ListRuns(const journal::History& history, const HistoryOptions& options, Console& console) {
  std::vector<journal::RunEntry> runs;
  std::string error;
  if (!history.Runs(runs, error))
    return RefuseHistory(console, options.json, error);
  std::string text;
  if (options.json) {
    for (const journal::RunEntry& run : runs)
      text += Json(RunJson(run));
  } else if (runs.empty()) {
    // An empty history is no error: this line goes to stderr, stdout stays empty and the exit code
    // is 0. Under --json there is no line at all.
    console.err("No upgrade run in the history " + Printable(history.Path()) + ".\n");
  } else {
    text += Pad("RUN", 31) + Pad("STARTED", 26) + Pad("DURATION", 12) + Pad("DEVICES", 9) +
            Pad("RESULTS", 28) + "OUTCOME\n";
    for (const journal::RunEntry& run : runs)
      text += Pad(Printable(run.runId), 31) + Pad(Moment(run.startedAt), 26) +
              Pad(run.endedAt ? Duration(*run.endedAt - run.startedAt) : "-", 12) +
              Pad(std::to_string(run.devices), 9) + Pad(CountsText(run.results), 28) +
              Printable(OutcomeText(run)) + "\n";
  }
  // The write is skipped when there is nothing to say; a write that fails gives exit code 1, apart
  // from the 2 of a refusal.
  if (!text.empty() && !console.out(text))
    return 1;
  return 0;
}

int ShowRun(const journal::History& history, const HistoryOptions& options, Console& console) {
  journal::RunEntry run;
  std::string error;
  // A false return has two meanings, told apart by the error text: with one the history could not
  // be read, without one it holds no such run.
  if (!history.Run(options.runId, run, error)) {
    if (!error.empty())
      return RefuseHistory(console, options.json, error);
    return Refuse(console, options.json, "no such run in the history " + Printable(history.Path()),
                  options.runId);
  }
  // Read before any output is built, so a failure here gives its error alone and not a run without
  // its devices.
  std::vector<journal::DeviceEntry> devices;
  if (!history.Devices(options.runId, devices, error))
    return RefuseHistory(console, options.json, error);
  std::string text;
  if (options.json) {
    text += Json(RunJson(run));
    for (const journal::DeviceEntry& device : devices) {
      nlohmann::json object;
      object["record"] = "device";
      object["run_id"] = run.runId;
      object["device"] = device.device;
      object["address"] = device.address;
      object["last_step"] = device.lastStep
                                ? nlohmann::json(std::string(journal::StepName(*device.lastStep)))
                                : nlohmann::json();
      object["state"] = journal::LastStepInWords(device);
      object["state_unknown"] = device.StateUnknown();
      object["result"] = device.result;
      object["reason"] = device.reason;
      object["message"] = device.message;
      object["bytes"] = device.bytes;
      object["mac"] = device.mac;
      object["serial"] = device.serial;
      object["software_version"] = device.softwareVersion;
      object["version_after"] = device.versionAfter;
      text += Json(object);
    }
  } else {
    std::string command = std::string(kProgram);
    for (const std::string& argument : run.arguments)
      command += " " + argument;
    text += "Run " + run.runId + ": " + OutcomeText(run) + "\n";
    // Without an end record the time of the last record stands in the end's place, and no duration
    // is given, since none is known.
    text += "Started " + Moment(run.startedAt) +
            (run.endedAt ? ", ended " + Moment(*run.endedAt) + " (" +
                               Duration(*run.endedAt - run.startedAt) + ")"
                         : ", no end record (last record " + Moment(run.lastRecordAt) + ")") +
            "\n";
    text += "Image " + run.imageVersion + ", by " + run.user + " on " + run.host + "\n";
    text += "Command: " + command + "\n";
    text += Pad("ADDRESS", 17) + Pad("LAST STEP", 56) + "MESSAGE\n";
    for (const journal::DeviceEntry& device : devices)
      text += Pad(device.address, 17) + Pad(journal::LastStepInWords(device), 56) + device.message +
              "\n";
  }
  return console.out(text) ? 0 : 1;
}

// What a step says beyond its name.
std::string StepDetails(const journal::StepRecord& step) {
  // No default case, so a compiler that checks switches over enums can point here when a step is
  // added. Steps whose name says it all leave the switch and give an empty text.
  switch (step.step) {
    case journal::Step::Queried:
    case journal::Step::Reread:
    case journal::Step::Checked: {
      std::string text = (step.product.empty() ? "" : step.product + " ") + step.softwareVersion +
                         ", MAC " + step.mac + ", serial " + step.serial;
      // The comparison is optional: a checked step that carries none says nothing about the unit
      // rather than "another unit".
      if (step.step == journal::Step::Checked && step.sameUnit)
        text += *step.sameUnit ? ", same unit" : ", another unit";
      return text;
    }
    case journal::Step::Verdict:
      return step.verdict + (step.reason.empty() ? "" : ": " + step.reason);
    case journal::Step::Asked:
      return step.fileName + (step.port != 0 ? " on port " + std::to_string(step.port) : "");
    case journal::Step::TransferEnded:
      return std::to_string(step.bytes) + " bytes, last block " +
             (step.lastBlockAcknowledged ? "acknowledged" : "not acknowledged");
    case journal::Step::Result:
      return step.result + (step.reason.empty() ? "" : " (" + step.reason + ")") +
             (step.message.empty() ? "" : ": " + step.message);
    case journal::Step::TransferStarted:
    case journal::Step::RestartWait:
      break;
  }
  return "";
}

int ShowDevice(const journal::History& history, const HistoryOptions& options, Console& console) {
  std::vector<journal::TimelineEntry> timeline;
  std::string error;
  if (!history.Timeline(options.device, timeline, error))
    return RefuseHistory(console, options.json, error);
  std::string text;
  if (options.json) {
    for (const journal::TimelineEntry& entry : timeline) {
      const journal::StepRecord& step = entry.step;
      nlohmann::json object;
      object["record"] = "step";
      object["run_id"] = entry.runId;
      object["device"] = step.device;
      object["address"] = entry.address;
      object["at"] = Moment(step.at);
      object["step"] = std::string(journal::StepName(step.step));
      // Leaves a key out when its text is empty, unlike the run and device objects, which write
      // empty strings: the kinds of step fill different fields, and a line shows just those its
      // step has.
      auto put = [&object](const char* key, const std::string& value) {
        if (!value.empty())
          object[key] = value;
      };
      put("product", step.product);
      put("mac", step.mac);
      put("software_version", step.softwareVersion);
      put("hardware_version", step.hardwareVersion);
      put("serial", step.serial);
      put("verdict", step.verdict);
      put("file_name", step.fileName);
      if (step.port != 0)
        object["port"] = step.port;
      // Written for these two steps even when zero or false, as there the values tell something;
      // on other steps a zero would look like a transfer that moved no bytes.
      if (step.step == journal::Step::TransferEnded || step.step == journal::Step::Result) {
        object["bytes"] = step.bytes;
        object["last_block_acknowledged"] = step.lastBlockAcknowledged;
      }
      // Tests whether a comparison was recorded, not its answer: false is written as false, and
      // the key is absent only when there was none.
      if (step.sameUnit)
        object["same_unit"] = *step.sameUnit;
      put("result", step.result);
      put("reason", step.reason);
      put("message", step.message);
      text += Json(object);
    }
  } else if (timeline.empty()) {
    console.err("No step of " + Printable(options.device) + " in the history " +
                Printable(history.Path()) + ".\n");
  } else {
    text += Pad("RUN", 31) + Pad("AT", 26) + Pad("ADDRESS", 17) + Pad("STEP", 18) + "DETAILS\n";
    for (const journal::TimelineEntry& entry : timeline)
      text += Pad(entry.runId, 31) + Pad(Moment(entry.step.at), 26) + Pad(entry.address, 17) +
              Pad(std::string(journal::StepName(entry.step.step)), 18) + StepDetails(entry.step) +
              "\n";
  }
  if (!text.empty() && !console.out(text))
    return 1;
  return 0;
}

// Printable keeps no newline: each line on its own.
std::string PrintableLines(const std::string& text) {
  // "a\nb\n" is cut at each newline into "a" and "b", each made printable and given its newline
  // back; the empty rest after the last one adds no further line. A text without a newline goes
  // through whole in the return.
  std::string shown;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       start = end + 1, end = text.find('\n', start))
    shown += Printable(text.substr(start, end - start)) + "\n";
  return shown + Printable(text.substr(start));
}

}  // namespace

int RunHistoryCommand(std::span<const char* const> arguments, Console& console) {
  // Looked up in the raw arguments before they are parsed, so that a parse error too is told in
  // the form the caller asked for.
  const bool json = WantsJson(arguments);
  if (!journal::Available())
    return Refuse(console, json, kNoHistoryHere, "");
  HistoryOptions options;
  UsageProblem problem;
  if (!ParseHistoryArguments(arguments, options, problem))
    return Refuse(console, json, problem);
  const std::string path = HistoryFileOrDefault(options.historyFile);
  if (path.empty())
    return Refuse(console, json, "no history file to read (no HOME): name one with --history", "");
  std::string error;
  std::unique_ptr<journal::History> history = journal::History::Open(path, error);
  if (history == nullptr)
    return RefuseHistory(console, json, error);
  // The words of a device (its messages) are the devices' own: shown printable.
  Console shown = console;
  // Only the copy's stdout is wrapped; the views make their own stderr lines printable. JSON
  // passes unchanged because Json has already escaped control characters. Tables go through line
  // by line, as their newlines are part of the layout.
  shown.out = [&console, json](const std::string& text) {
    return console.out(json ? text : PrintableLines(text));
  };
  // The device is looked at first: with one given, its timeline is shown and a run id plays no
  // part in the choice.
  if (!options.device.empty())
    return ShowDevice(*history, options, shown);
  if (!options.runId.empty())
    return ShowRun(*history, options, shown);
  return ListRuns(*history, options, shown);
}

std::string ChangedUnitNote(const journal::Reading& last, const std::string& mac,
                            const std::string& serial) {
  const std::string lastMac = journal::NormalizedMac(last.mac);
  const std::string nowMac = journal::NormalizedMac(mac);
  // A value counts only when both sides have it, so a serial missing from one reading is not a
  // change. MACs are compared in normalized form, which keeps a difference in notation from
  // marking a device. One real difference is enough: the same MAC with serial SN-A then and SN-B
  // now gives a note.
  const bool macDiffers = !lastMac.empty() && !nowMac.empty() && lastMac != nowMac;
  const bool serialDiffers = !last.serial.empty() && !serial.empty() && last.serial != serial;
  if (!macDiffers && !serialDiffers)
    return "";
  // The note shows the values as they were read, not the normalized ones, with "?" for one that is
  // missing.
  return "another unit than the history's last reading here (run " + last.runId + ": MAC " +
         (last.mac.empty() ? "?" : last.mac) + ", serial " +
         (last.serial.empty() ? "?" : last.serial) + "; now MAC " + (mac.empty() ? "?" : mac) +
         ", serial " + (serial.empty() ? "?" : serial) + ")";
}

// The order matters: read the history, rebuild the arguments of a resumed run, parse them, collect
// the last readings for the targets that result, close the file, then run. An upgrade that does
// not resume skips the middle part and runs on the arguments as given.
int RunFleetCommandWithHistory(std::span<const char* const> arguments, CommandSetup setup,
                               Console& console, bool& interrupted) {
  // Set before the first return, since the refusals below never reach RunFleetCommand and the
  // caller reads it all the same.
  interrupted = false;
  const bool json = WantsJson(arguments);
  FleetOptions options;
  UsageProblem problem;
  // Bad arguments, status and scan: as ever (RunFleetCommand tells what is wrong).
  if (!ParseFleetArguments(arguments, options, problem) || options.command != Command::Upgrade ||
      options.noHistory)
    return RunFleetCommand(arguments, setup, console, interrupted);
  if (!journal::Available()) {
    if (!options.resumeRun.empty())
      return Refuse(console, json, kNoHistoryHere, "");
    return RunFleetCommand(arguments, setup, console, interrupted);
  }
  // The run's own journal is this file.
  const std::string path = !options.historyFile.empty() || setup.historyPath.empty()
                               ? HistoryFileOrDefault(options.historyFile)
                               : setup.historyPath;
  // Null afterwards means there is no path or the file was refused. A resume ends on either;
  // another upgrade goes on without notes, and a refusal is passed along in setup.history for the
  // run to report.
  std::unique_ptr<journal::History> history;
  if (!path.empty()) {
    std::string error;
    history = journal::History::Open(path, error);
    // The run's own journal refuses such a file in the same words.
    if (history == nullptr && !options.resumeRun.empty())
      return RefuseHistory(console, json, error);
    if (history == nullptr)
      setup.history.refusal = error;
  }
  std::vector<std::string> resumed;
  // Points into the strings of `resumed`, so it is filled only once that vector is complete: a
  // later push could move the strings and leave the pointers dangling.
  std::vector<const char*> resumedPointers;
  std::map<std::string, std::string> unknownState;  // address: its last step in words
  if (!options.resumeRun.empty()) {
    // A refused file has already returned above when resuming, so null here can only mean that the
    // path was empty.
    if (history == nullptr)
      return Refuse(console, json, "no history file to read (no HOME): name one with --history",
                    "");
    journal::RunEntry run;
    std::string error;
    if (!history->Run(options.resumeRun, run, error)) {
      if (!error.empty())
        return RefuseHistory(console, json, error);
      return Refuse(console, json, "no such run in the history " + Printable(path),
                    options.resumeRun);
    }
    std::vector<journal::DeviceEntry> devices;
    if (!history->Devices(run.runId, devices, error))
      return RefuseHistory(console, json, error);
    std::vector<std::string> targets;
    int leftAlone = 0;
    for (const journal::DeviceEntry& device : devices) {
      // Added before the address is parsed: a device whose address does not parse stays a target,
      // and is missing only from the two lists below.
      targets.push_back(device.address);
      Ipv4Address address = 0;
      if (!ParseIpv4(device.address, address))
        continue;
      // The recorded result goes first, so a device that ended upgraded or current is never marked
      // as unknown. Any other device, such as one that failed in a known state, enters neither
      // list.
      if (device.result == "upgraded" || device.result == "current") {
        setup.history.leftAloneWhenCurrent.push_back(address);
        ++leftAlone;
      } else if (device.StateUnknown()) {
        // The address is formatted anew from its parsed value, as the note's lookup does, so that
        // both sides use the same spelling as key.
        unknownState[FormatIpv4(address)] = journal::LastStepInWords(device);
      }
    }
    if (targets.empty())
      return Refuse(console, json, "the run to resume has no devices in the history",
                    options.resumeRun);
    if (!ResumedArguments(run.arguments, targets, arguments, resumed, problem))
      return Refuse(console, json, problem);
    // The file named beside --resume is carried over, so that the resumed run keeps its journal in
    // the history it was read from.
    if (!options.historyFile.empty()) {
      resumed.emplace_back("--history");
      resumed.push_back(options.historyFile);
    }
    for (const std::string& argument : resumed)
      resumedPointers.push_back(argument.c_str());
    // The resumed arguments are checked as any run's (a file named there may be gone).
    if (!ParseFleetArguments(resumedPointers, options, problem))
      return RunFleetCommand(resumedPointers, setup, console, interrupted);
    setup.history.resumedFrom = run.runId;
    // Built after the loop, when its counts are final. With 3 targets, 2 of them done and 1
    // unknown, it speaks of "its 3 targets", then of 2 and of 1.
    setup.history.planHeading =
        "Resuming run " + run.runId + " (" + (run.Interrupted() ? "interrupted" : run.outcome) +
        "): its " + std::to_string(targets.size()) +
        (targets.size() == 1 ? " target" : " targets") +
        " and options; every device is queried again; " + std::to_string(leftAlone) +
        " that ended upgraded or current end current if they run the image's version; " +
        std::to_string(unknownState.size()) +
        " in an unknown state (marked); the rest go through the rules again.";
  }
  // The last reading of each target's address, read now: the run's own steps come later.
  std::map<Ipv4Address, journal::Reading> lastReadings;
  if (history != nullptr && !history->Empty()) {
    std::string error;
    // One upper bound is taken for all the targets, so each address is looked up against the same
    // state of the history.
    int64_t upTo = 0;
    bool readable = history->LastStepId(upTo, error);
    for (Ipv4Address address : options.targets) {
      // An error ends the lookups but not the upgrade: the readings found so far are kept, and the
      // other devices go without this mark.
      if (!readable)
        break;
      std::optional<journal::Reading> reading;
      readable = history->LastReading(FormatIpv4(address), "", upTo, reading, error);
      if (reading)
        lastReadings[address] = *reading;
    }
  }
  // Closed before the run starts, because the run opens the same file for its own journal. Nothing
  // below needs it: the readings have been copied out.
  history.reset();
  const std::string resumedFrom = setup.history.resumedFrom;
  // The function owns its maps and the run's name, so it can be called for each device after the
  // history is closed. Without a resume unknownState is empty and resumedFrom is never shown.
  setup.history.deviceNote = [lastReadings = std::move(lastReadings),
                              unknownState = std::move(unknownState),
                              resumedFrom](const DeviceResult& result) {
    std::string note;
    const auto unknown = unknownState.find(FormatIpv4(result.address));
    if (unknown != unknownState.end())
      note = "state unknown after run " + resumedFrom + " (" + unknown->second + ")";
    const auto last = lastReadings.find(result.address);
    if (last != lastReadings.end()) {
      const std::string changed =
          ChangedUnitNote(last->second, result.info.macAddress, result.info.serialNumber);
      // A device can have both marks: its unknown state comes first, then the changed unit, joined
      // by "; ".
      if (!changed.empty())
        note += (note.empty() ? "" : "; ") + changed;
    }
    return note;
  };
  // Pointers exist only for a resumed run; the strings they point into live until this function
  // returns, which covers the whole run.
  if (resumedPointers.empty())
    return RunFleetCommand(arguments, setup, console, interrupted);
  return RunFleetCommand(resumedPointers, setup, console, interrupted);
}

}  // namespace vrx::app::cli
