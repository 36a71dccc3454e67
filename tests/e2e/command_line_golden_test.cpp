// Whole command-line runs against simulated devices, compared with the transcripts recorded in
// golden/command_line/: what each device received (vrx-devsim --trace, one process and one
// transcript per device), and what the user saw (stdout, stderr, the exit status). Only what
// changes by run is replaced before the comparison: times, run ids, durations, the test's
// temporary folder and the system's ephemeral ports. A change in what the command line puts on
// the wire or on the screen shows as a diff.
//
// To record the transcripts again (after a change that is meant):
//   VRX_RECORD_GOLDEN=1 ctest --test-dir build/normal -R CommandLineGolden
// and review the diff of tests/e2e/golden/command_line/ before committing it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/named_case.h"
#include "support/run_id.h"
#include "support/shell_within.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"
#include "support/tmux_session.h"

namespace vrx::test {
namespace {

using test::PrintTo;

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

// What the user saw, with what changes by run replaced: the test's folder, run ids, times of
// day, and the durations (JSON's "seconds" and "transfer_seconds", the table's SECONDS column,
// whose value is replaced by a marker padded to the same width so the columns stay as shown).
std::string NormalisedOutput(const std::string& text, const std::string& dir) {
  std::string out = text;
  for (std::size_t at = out.find(dir); at != std::string::npos; at = out.find(dir, at))
    out.replace(at, dir.size(), "<dir>");
  out = std::regex_replace(out, std::regex(kRunIdPattern), "<run-id>");
  out = std::regex_replace(
      out,
      std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?"
                 "(Z|[+-][0-9]{2}:[0-9]{2})"),
      "<time>");
  out = std::regex_replace(out, std::regex("\"(transfer_)?seconds\": [0-9]+(\\.[0-9]+)?"),
                           "\"$1seconds\": <seconds>");
  // A table row: an address first; its seconds are the one number with a single decimal that
  // stands between two runs of blanks.
  std::vector<std::string> lines = Lines(out);
  static const std::regex row("^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+  ");
  static const std::regex seconds("  ([0-9]+\\.[0-9]) +");
  for (std::string& line : lines) {
    std::smatch match;
    if (!std::regex_search(line, row) || !std::regex_search(line, match, seconds))
      continue;
    const std::size_t at = static_cast<std::size_t>(match.position(1));
    const std::size_t width = static_cast<std::size_t>(match.length(0)) - 2;
    std::string marker = "<s>";
    marker.resize(std::max(width, marker.size() + 2), ' ');
    line.replace(at, width, marker);
  }
  return Joined(lines);
}

// What a device received, as vrx-devsim writes it, with the ephemeral ports of the command line's
// connections unnumbered (each connection is a line of its own anyway). After the restart, the
// status queries the command line repeats while the device shows the same page come as often as
// the time limit allows: a run of identical exchanges there is kept once and marked.
std::string NormalisedTrace(const std::string& trace) {
  const std::string text = std::regex_replace(trace, std::regex("<port-[0-9]+>"), "<port>");
  std::vector<std::string> lines = Lines(text);
  std::vector<std::string> out;
  std::string previous;  // the last exchange after the restart
  bool restarted = false;
  bool marked = false;
  for (std::size_t i = 0; i < lines.size();) {
    if (!lines[i].starts_with("http from ")) {
      restarted = restarted || lines[i].starts_with("the device is back");
      out.push_back(lines[i++]);
      previous.clear();
      continue;
    }
    std::string exchange = lines[i++] + "\n";
    while (
        i < lines.size() &&
        (lines[i].starts_with("> ") || lines[i].starts_with("< ") || lines[i].starts_with("  ")) &&
        !lines[i].starts_with("> RRQ"))
      exchange += lines[i++] + "\n";
    if (restarted && exchange == previous) {
      if (!marked)
        out.push_back("(the same exchange again, once or more)");
      marked = true;
      continue;
    }
    for (const std::string& line : Lines(exchange))
      out.push_back(line);
    previous = restarted ? exchange : "";
    marked = false;
  }
  return Joined(out);
}

std::string Command(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
      out.append(chunk, n);
    pclose(pipe);
  }
  return out;
}

// One simulated device process at one address, with its own transcript.
struct Device {
  std::string address;
  std::string options;  // shell words
};

struct RunCase {
  const char* name;  // also the golden file's name
  std::vector<Device> devices;
  std::string arguments;  // shell words; <dir> is the test's folder
  std::string password;   // when not empty, written to <dir>/password (owner only)
};

class CommandLineGolden : public testing::TestWithParam<RunCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_TRUE(temp_.Make("vrx-cli-golden"));
    dir_ = temp_.Path();
  }

  // Runs the devices and vrx-upgrade in a network namespace of their own; every wait in the
  // script has a deadline and says which one passed.
  void Run(const RunCase& c) {
    const std::string d = ShellQuote(dir_);
    // The run's journal (root's) on a file system of the namespace's own, never the host's.
    std::string script =
        "ip link set lo up || exit 90\n"
        "mkdir -p /var/lib/vrx-upgrade && mount -t tmpfs tmpfs /var/lib/vrx-upgrade || exit 95\n" +
        std::string(kShellWithin);
    for (std::size_t i = 0; i < c.devices.size(); ++i) {
      const std::string n = std::to_string(i);
      script += ShellQuote(VRX_DEVSIM_BINARY) + " --listen " + c.devices[i].address + " --log " +
                d + "/device-" + n + ".log --trace " + d + "/trace-" + n + ".txt " +
                c.devices[i].options + " & echo $! >> " + d + "/device-pids\n";
      script += "within 400 'device " + n + " listening' grep -q 'listening on' " + d + "/device-" +
                n + ".log || { kill $(cat " + d + "/device-pids); exit 91; }\n";
    }
    std::string arguments = c.arguments;
    for (std::size_t at = arguments.find("<dir>"); at != std::string::npos;
         at = arguments.find("<dir>", at))
      arguments.replace(at, 5, dir_);
    script += ShellQuote(VRX_UPGRADE_BINARY) + " " + arguments + " >" + d + "/out 2>" + d +
              "/err </dev/null &\nupgrade=$!\n";
    script +=
        "within 2400 'vrx-upgrade to end' sh -c \"! kill -0 $upgrade 2>/dev/null\" ||\n"
        "  { kill -KILL $upgrade; kill $(cat " +
        d + "/device-pids); exit 94; }\n";
    script += "wait $upgrade\necho $? > " + d + "/rc\n";
    // SIGTERM: each device ends its transcript and exits.
    script += "kill $(cat " + d + "/device-pids)\nwait\n";
    std::ofstream(dir_ + "/run.sh") << script;
    if (!c.password.empty()) {
      std::ofstream(dir_ + "/password") << c.password << "\n";
      std::filesystem::permissions(dir_ + "/password", std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write);
    }
    const int status =
        std::system(("unshare -n -m -- sh " + d + "/run.sh 2>" + d + "/script.err").c_str());
    ASSERT_EQ(status, 0) << "the namespace script failed: " << ReadFile(dir_ + "/script.err")
                         << "\nstderr of vrx-upgrade:\n"
                         << ReadFile(dir_ + "/err");
  }

  // The whole run as recorded: the command, the exit status, what the user saw, then what each
  // device received.
  std::string Transcript(const RunCase& c) {
    std::string rc = ReadFile(dir_ + "/rc");
    if (!rc.empty() && rc.back() == '\n')
      rc.pop_back();
    std::string text = "$ vrx-upgrade " + c.arguments + "\nexit status " + rc + "\n";
    text += "--- stdout\n" + NormalisedOutput(ReadFile(dir_ + "/out"), dir_);
    text += "--- stderr\n" + NormalisedOutput(ReadFile(dir_ + "/err"), dir_);
    for (std::size_t i = 0; i < c.devices.size(); ++i) {
      text += "--- what " + c.devices[i].address + " received\n" +
              NormalisedTrace(ReadFile(dir_ + "/trace-" + std::to_string(i) + ".txt"));
    }
    return text;
  }

  test::TempDir temp_;
  std::string dir_;
};

TEST_P(CommandLineGolden, MatchesTheRecordedTranscript) {
  const RunCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Run(c));
  const std::string actual = Transcript(c);
  const std::string golden =
      std::string(VRX_GOLDEN_DIR) + "/command_line/" + std::string(c.name) + ".txt";
  if (std::getenv("VRX_RECORD_GOLDEN") != nullptr) {
    std::filesystem::create_directories(std::filesystem::path(golden).parent_path());
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << actual;
    std::cout << "recorded " << golden << "\n";
    return;
  }
  const std::string expected = ReadFile(golden);
  ASSERT_FALSE(expected.empty()) << "no recorded transcript " << golden
                                 << " (record it with VRX_RECORD_GOLDEN=1)";
  if (actual != expected) {
    const std::string path = dir_ + "/transcript.txt";
    std::ofstream(path, std::ios::binary) << actual;
    ADD_FAILURE() << "the run differs from " << golden << ":\n"
                  << Command("diff -u " + ShellQuote(golden) + " " + ShellQuote(path));
  }
}

// The device is back at once after its restart, before the first status query.
constexpr const char* kQuickRestart = "--restart-seconds 0";

INSTANTIATE_TEST_SUITE_P(
    Runs, CommandLineGolden,
    testing::Values(
        // One device, no password; the table on stdout, progress lines on stderr.
        RunCase{"OneDevice",
                {{"127.0.0.13", kQuickRestart}},
                "upgrade --yes --allow-stand-in --restart-wait 2 127.0.0.13",
                ""},
        // The device asks for a password (Digest, qop=auth) for every request; results as JSON.
        RunCase{"DigestPassword",
                {{"127.0.0.13",
                  std::string(kQuickRestart) + " --user admin --password demo --qop auth"}},
                "upgrade --yes --allow-stand-in --restart-wait 2 --json --password-file "
                "<dir>/password 127.0.0.13",
                "demo"},
        // Two devices queried and planned, neither asked to upgrade; one of another model. One
        // exchange at a time, so that the progress lines come in the order of the exchanges.
        RunCase{"DryRun",
                {{"127.0.0.10", ""}, {"127.0.0.11", "--product VRX-0730"}},
                "upgrade --dry-run --allow-stand-in --jobs 1 127.0.0.10-11",
                ""},
        // The canary takes the image but reports its old version after the restart: the run
        // halts and the second device is never asked. One exchange at a time, as above.
        RunCase{"HaltAfterTheCanary",
                {{"127.0.0.10", std::string(kQuickRestart) + " --report-version 3.0.2"},
                 {"127.0.0.11", kQuickRestart}},
                "upgrade --yes --allow-stand-in --restart-wait 2 --verify-timeout 3 --jobs 1 "
                "--json 127.0.0.10-11",
                ""}),
    RowName());

}  // namespace
}  // namespace vrx::test
