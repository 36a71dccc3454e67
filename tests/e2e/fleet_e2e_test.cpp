// The real vrx-upgrade command line against simulated devices (vrx-devsim, one process or
// several with --count) in a private network namespace that each test creates: 127.x addresses
// only, ports 80 and 69 of the namespace's own. stdin is not a terminal, so progress comes as
// plain timestamped lines on stderr and the results on stdout.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "support/named_case.h"
#include "support/run_id.h"
#include "support/shell_within.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"
#include "support/tmux_session.h"

namespace vrx::test {
namespace {

using testing::HasSubstr;
using testing::Not;

// The result lines of the devices: every line but an upgrade's last one, its summary.
std::vector<std::string> DeviceLines(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("{\"summary\": "); });
  return lines;
}

// The summary line of an upgrade: the last line, and only it.
std::string SummaryOf(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  if (lines.empty() || !lines.back().starts_with("{\"summary\": "))
    return "no summary line last in:\n" + text;
  return lines.back();
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// The lines of `out` that mention `address`.
std::vector<std::string> LinesOf(const std::string& out, const std::string& address) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(out)) {
    if (line.find("\"" + address + "\"") != std::string::npos)
      found.push_back(line);
  }
  return found;
}

// The result lines in the order of their addresses (they are written as devices finish).
std::vector<std::string> LinesByAddress(const std::string& out) {
  std::vector<std::pair<std::vector<int>, std::string>> keyed;
  for (const std::string& line : DeviceLines(out)) {
    std::smatch address;
    std::vector<int> key;
    if (std::regex_search(line, address,
                          std::regex("\"address\": \"(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\"")))
      key = {std::stoi(address[1]), std::stoi(address[2]), std::stoi(address[3]),
             std::stoi(address[4])};
    keyed.emplace_back(key, line);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> lines;
  for (auto& [key, line] : keyed)
    lines.push_back(line);
  return lines;
}

// The rows of `sql` in the SQLite file `path`, their columns separated by '|', NULL as "-".
std::vector<std::string> Rows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"cannot open " + path};
  }
  std::vector<std::string> rows;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    rows.push_back("cannot read " + path + ": " + sqlite3_errmsg(db));
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      const unsigned char* text = sqlite3_column_text(statement, c);
      row += (c == 0 ? "" : "|") +
             (text == nullptr ? std::string("-") : reinterpret_cast<const char*>(text));
    }
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// One simulated device process: its first address, how many devices, further options.
struct Devices {
  std::string first;
  int count = 1;
  std::string options;  // already shell words
};

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
  std::string deviceLog;  // every device process's log
  std::string ruleset;    // with a firewall: its rules and counters after the run
};

class FleetEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_TRUE(temp_.Make("vrx-fleet-e2e"));
    dir_ = temp_.Path();
  }

  void TearDown() override {
    if (!dir_.empty() && HasFailure()) {
      std::cerr << "stderr of vrx-upgrade:\n" << ReadFile(dir_ + "/err") << "\n";
    }
  }

  // How a run is stopped: each of `signals` (kill's names) in turn, `gap` seconds apart, once
  // `when` shows in the files `in` of the test's directory.
  struct Stop {
    std::vector<std::string> signals;
    std::string when;
    std::string in = "devices-*.log";
    double gap = 0;
  };

  // Shell lines that give the run's journal (root's, in /var/lib/vrx-upgrade) a file system of
  // the namespace's own, so that a test never writes the host's; and that keep what the run left
  // there in history/ of the test's folder.
  static std::string PrivateHistory() {
    return "mkdir -p /var/lib/vrx-upgrade && mount -t tmpfs tmpfs /var/lib/vrx-upgrade || exit "
           "95\n";
  }
  std::string KeepHistory() const {
    const std::string d = ShellQuote(dir_);
    return "mkdir -p " + d + "/history && cp -a /var/lib/vrx-upgrade/. " + d + "/history/\n";
  }

  // Shell lines that start the devices (their pids in device-pids, their logs in
  // devices-<i>.log), define within and stop_devices, and wait until every device listens.
  std::string StartDevices(const std::vector<Devices>& fleet) {
    const std::string d = ShellQuote(dir_);
    // A test's later runs append to the logs of its earlier ones: only lines of this run count.
    std::string script =
        "listening_before=$(cat " + d + "/devices-*.log 2>/dev/null | grep -c 'listening on')\n";
    int listening = 0;
    for (std::size_t i = 0; i < fleet.size(); ++i) {
      script += ShellQuote(VRX_DEVSIM_BINARY) + " --listen " + fleet[i].first + " --count " +
                std::to_string(fleet[i].count) + " --log " + d + "/devices-" + std::to_string(i) +
                ".log " + fleet[i].options + " & echo $! >> " + d + "/device-pids\n";
      listening += fleet[i].count;
    }
    // within <deadline in 1/20 s> <what is awaited> <condition...>: polls the condition.
    script += kShellWithin;
    script += "stop_devices() { kill $(cat " + d + "/device-pids) 2>/dev/null; wait; }\n";
    script += "all_listening() { [ \"$(cat " + d +
              "/devices-*.log 2>/dev/null | grep -c 'listening on')\" -ge " +
              "$((listening_before + " + std::to_string(listening) + ")) ]; }\n";
    script += "within 400 'every device listening' all_listening || { stop_devices; exit 91; }\n";
    return script;
  }

  // Writes terminal.sh for a run in tmux: the devices, then `command` as the terminal's
  // foreground job (alone in receiving Ctrl-C); its exit status is echoed and the pane stays
  // open for its screen to be read.
  void WriteTerminalScript(const std::vector<Devices>& fleet, const std::string& command) {
    std::ofstream(dir_ + "/terminal.sh")
        << "set -m\nip link set lo up || exit 90\n"
        << PrivateHistory() << StartDevices(fleet) << command << "\nstatus=$?\nstop_devices\n"
        << "echo exit status $status\nsleep 60\n";
  }

  // Starts the devices, waits until each listens, runs vrx-upgrade with `arguments` (shell
  // words) and `environment`; with `interruptWhen`, sends it Ctrl-C (SIGINT) once a device log
  // shows that pattern; `firewall` is loaded into nft first. `environment` is the arguments of
  // env(1) before the program: assignments, and a command that runs it (prlimit ...). Every wait
  // in the namespace script has a deadline; when one passes, the script says which and the test
  // prints the program's output and the devices' logs.
  Outcome Run(const std::vector<Devices>& fleet, const std::string& arguments,
              const std::string& environment = "", const std::string& interruptWhen = "",
              const std::string& firewall = "") {
    Stop stop;
    if (!interruptWhen.empty())
      stop = {{"INT"}, interruptWhen};
    return RunWith(fleet, arguments, environment, stop, firewall);
  }

  // The same with any stop; `prelude` runs in the namespace before the devices start (a
  // process it starts in the background writes its pid to $pids, to be ended with them);
  // `outputs` sends vrx-upgrade's stdout elsewhere than the file "out".
  Outcome RunWith(const std::vector<Devices>& fleet, const std::string& arguments,
                  const std::string& environment, const Stop& stop,
                  const std::string& firewall = "", const std::string& prelude = "",
                  const std::string& outputs = "") {
    const std::string d = ShellQuote(dir_);
    std::string script = "ip link set lo up || exit 90\n" + PrivateHistory() + "pids=" + d +
                         "/device-pids\n" + prelude;
    if (!firewall.empty()) {
      std::ofstream(dir_ + "/rules.nft") << firewall;
      script += "nft -f " + d + "/rules.nft || exit 92\n";
    }
    script += StartDevices(fleet);
    script += "env " + environment + " " + ShellQuote(VRX_UPGRADE_BINARY) + " " + arguments + " " +
              (outputs.empty() ? ">" + d + "/out" : outputs) + " 2>" + d + "/err <" +
              ShellQuote(input_) + " &\nupgrade=$!\n";
    if (!stop.signals.empty()) {
      // At most 30 s, and only while vrx-upgrade runs; a miss is reported by the test.
      const std::string seen = "grep -q " + ShellQuote(stop.when) + " " + d + "/" + stop.in;
      script += "stop_due() { " + seen + " 2>/dev/null || ! kill -0 $upgrade 2>/dev/null; }\n";
      script +=
          "within 600 " + ShellQuote("a file " + stop.in + " showing " + stop.when) + " stop_due\n";
      script += seen + " 2>/dev/null || echo never saw " + ShellQuote(stop.when) + " > " + d +
                "/stop-missed\n";
      for (std::size_t i = 0; i < stop.signals.size(); ++i) {
        if (i > 0)
          script += "sleep " + std::to_string(stop.gap) + "\n";
        script += "kill -" + stop.signals[i] + " $upgrade\n";
      }
    }
    // The program ends by itself; one that does not within four minutes has hung.
    script +=
        "within 4800 'vrx-upgrade to end' sh -c \"! kill -0 $upgrade 2>/dev/null\" ||\n"
        "  { kill -KILL $upgrade; stop_devices; exit 94; }\n";
    script += "wait $upgrade\necho $? > " + d + "/rc\n" + KeepHistory();
    if (!firewall.empty())
      script += "nft list ruleset > " + d + "/ruleset\n";  // with its counters
    script += "stop_devices\n";
    std::ofstream(dir_ + "/run.sh") << script;

    // A mount namespace of its own too: a file system a test mounts goes with it.
    int status =
        std::system(("unshare -n -m -- sh " + d + "/run.sh 2>" + d + "/script.err").c_str());
    Outcome outcome;
    outcome.out = ReadFile(dir_ + "/out");
    outcome.err = ReadFile(dir_ + "/err");
    std::string rc = ReadFile(dir_ + "/rc");
    outcome.exitCode = rc.empty() ? -1 : std::stoi(rc);
    outcome.ruleset = ReadFile(dir_ + "/ruleset");
    for (std::size_t i = 0; i < fleet.size(); ++i)
      outcome.deviceLog += ReadFile(dir_ + "/devices-" + std::to_string(i) + ".log");
    const std::string missed = ReadFile(dir_ + "/stop-missed");
    EXPECT_EQ(missed, "") << "stdout:\n" << outcome.out << "devices:\n" << outcome.deviceLog;
    EXPECT_EQ(status, 0) << "the namespace script failed: " << ReadFile(dir_ + "/script.err")
                         << "\nstdout of vrx-upgrade:\n"
                         << outcome.out << "\nthe devices' logs (last 4000 bytes):\n"
                         << outcome.deviceLog.substr(outcome.deviceLog.size() > 4000
                                                         ? outcome.deviceLog.size() - 4000
                                                         : 0);
    return outcome;
  }

  // The SHA-256 of the embedded image, as --version reports it.
  static std::string ImageSha256() {
    std::string command = ShellQuote(VRX_UPGRADE_BINARY) + " --version";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string text;
    char buffer[256];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr)
      text += buffer;
    if (pipe != nullptr)
      pclose(pipe);
    std::smatch match;
    if (!std::regex_search(text, match, std::regex("SHA-256 ([0-9a-f]{64})")))
      return "no SHA-256 in --version";
    return match[1];
  }

  test::TempDir temp_;
  std::string dir_;
  std::string input_ = "/dev/null";  // vrx-upgrade's stdin
};

constexpr const char* kUpgrade = "upgrade --yes --allow-stand-in --restart-wait 3 --json";

TEST_F(FleetEndToEnd, OneDeviceWithAPassword) {
  std::ofstream(dir_ + "/password") << "demo\n";
  // Readable by its owner only, as a password file should be (else a warning joins stderr).
  std::filesystem::permissions(
      dir_ + "/password", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Outcome run = Run({{"127.0.0.13", 1, "--user admin --password demo --restart-seconds 2"}},
                    std::string(kUpgrade) + " 127.0.0.13 --password-file " + dir_ + "/password");
  EXPECT_EQ(run.exitCode, 0);
  std::vector<std::string> lines = DeviceLines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  EXPECT_THAT(
      lines[0],
      testing::MatchesRegex(
          "\\{\"address\": \"127.0.0.13\", \"result\": \"upgraded\", "
          "\"reason\": \"\", \"message\": \"\", \"product\": \"VRX-0712\", .*\"version_before\": "
          "\"3.0.2\", \"version_after\": \"3.1.5\", \"bytes\": 710623, .*"));
  // The device received every byte of the embedded image.
  EXPECT_THAT(run.deviceLog, HasSubstr("sha256 " + ImageSha256()));
  EXPECT_THAT(run.deviceLog, HasSubstr("auth: accepted user=admin"));
  // Progress: plain timestamped lines, of the device or of the plan, the last one the result.
  std::vector<std::string> progress = Lines(run.err);
  ASSERT_FALSE(progress.empty());
  for (const std::string& line : progress)
    EXPECT_THAT(line, testing::MatchesRegex("[0-9-]+T[0-9:]+(Z|[+-][0-9]{2}:[0-9]{2}) "
                                            "(127\\.0\\.0\\.13|plan:|at once:|wave|summary:) .*"));
  // stdout is not the terminal: the terminal gets the run's end in words as well.
  EXPECT_THAT(progress.back(), testing::EndsWith(" summary: upgraded 1; waves: 1"));
  ASSERT_GE(progress.size(), 2u);
  EXPECT_THAT(progress[progress.size() - 2], testing::EndsWith(" 127.0.0.13 upgraded"));
}

TEST_F(FleetEndToEnd, APasswordOnStandardInputReachesTheDeviceButStdinIsNeverTheOutput) {
  const std::string password = dir_ + "/password";
  std::ofstream(password) << "demo\nnot the password\n";
  input_ = password;
  Outcome run = Run({{"127.0.0.13", 1, "--user admin --password demo --restart-seconds 2"}},
                    std::string(kUpgrade) + " 127.0.0.13 --password-file -");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.deviceLog, HasSubstr("auth: accepted user=admin"));
  EXPECT_THAT(DeviceLines(run.out), testing::ElementsAre(HasSubstr("\"result\": \"upgraded\"")));
  const std::string upgraded = run.deviceLog;

  // Results appended to the file that stdin reads the password from: refused before any device.
  run =
      Run({{"127.0.0.13", 1, "--user admin --password demo"}},
          std::string(kUpgrade) + " 127.0.0.13 --password-file - --output " + ShellQuote(password));
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(WithoutRunId(run.out),
            "{\"error\": \"the output file is the same file as --password-file - (standard "
            "input), which the run reads: name another output file\", \"argument\": \"" +
                password + "\"}\n");
  // The devices' log is appended to by each run: nothing was asked after the first run's lines.
  EXPECT_EQ(Count(run.deviceLog, "GET "), Count(upgraded, "GET ")) << run.deviceLog;
  EXPECT_EQ(ReadFile(password), "demo\nnot the password\n");
}

TEST_F(FleetEndToEnd, OutputAppendsEachRunsLinesUnderItsOwnRunId) {
  const std::string results = dir_ + "/results.jsonl";
  std::ofstream(results) << "kept from before\n";
  Outcome status =
      Run({{"127.0.0.13", 1, ""}}, "status --json 127.0.0.13 --output " + ShellQuote(results));
  EXPECT_EQ(status.exitCode, 0) << status.err;
  Outcome upgrade = Run({{"127.0.0.13", 1, "--restart-seconds 1"}},
                        std::string(kUpgrade) + " 127.0.0.13 --output " + ShellQuote(results));
  EXPECT_EQ(upgrade.exitCode, 0) << upgrade.err;
  // The file keeps what it held, then each run's lines as its stdout had them.
  EXPECT_EQ(ReadFile(results), "kept from before\n" + status.out + upgrade.out);
  std::vector<std::string> statusLines = Lines(status.out);
  std::vector<std::string> upgradeLines = Lines(upgrade.out);
  ASSERT_EQ(statusLines.size(), 1u) << status.out;
  ASSERT_EQ(upgradeLines.size(), 2u) << upgrade.out;
  // One run, one id, on every object, the summary included; another run, another id. A
  // device's object still ends with finished_at, image_version and image_sha256.
  const std::string first = RunIdOf(statusLines[0]);
  const std::string second = RunIdOf(upgradeLines[0]);
  EXPECT_THAT(first, testing::MatchesRegex(kRunIdPattern)) << statusLines[0];
  EXPECT_THAT(second, testing::MatchesRegex(kRunIdPattern)) << upgradeLines[0];
  EXPECT_NE(first, second);
  EXPECT_EQ(RunIdOf(upgradeLines[1]), second) << upgradeLines[1];
  EXPECT_THAT(upgradeLines[1], testing::StartsWith("{\"summary\": {"));
  EXPECT_THAT(upgradeLines[1], testing::EndsWith("}, \"run_id\": \"" + second + "\"}"));
  const std::string trailer =
      "\"finished_at\": \"[^\"]*\", \"image_version\": \"3.1.5\", "
      "\"image_sha256\": \"" +
      ImageSha256() + "\"\\}";
  EXPECT_THAT(statusLines[0],
              testing::MatchesRegex(".*, \"run_id\": \"" + first + "\", " + trailer));
  EXPECT_THAT(upgradeLines[0],
              testing::MatchesRegex(".*, \"run_id\": \"" + second + "\", " + trailer));
}

TEST_F(FleetEndToEnd, AWrongPasswordFailsThatDeviceBeforeAnyUpgradeRequest) {
  Outcome run = Run({{"127.0.0.13", 1, "--user admin --password demo"}}, "status 127.0.0.13 --json",
                    "VRX_PASSWORD=nope");
  EXPECT_EQ(run.exitCode, 1);  // the device could not be read
  EXPECT_THAT(run.out, HasSubstr("\"result\": \"failed\", \"reason\": \"password_refused\", "
                                 "\"message\": \"wrong password: the device refused user 'admin'"));

  // Without a password the status run fails too: the device could not be read.
  run = Run({{"127.0.0.13", 1, "--user admin --password demo"}}, "status 127.0.0.13");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.out, HasSubstr("127.0.0.13  password required"));

  run = Run({{"127.0.0.13", 1, "--user admin --password demo"}},
            std::string(kUpgrade) + " 127.0.0.13", "VRX_PASSWORD=nope");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.out, HasSubstr("\"result\": \"failed\", \"reason\": \"password_refused\", "
                                 "\"message\": \"wrong password: the "
                                 "device refused user 'admin' and its password\""));
  EXPECT_THAT(run.deviceLog, Not(HasSubstr("/admin/upgrade")));
}

TEST_F(FleetEndToEnd, ADeviceThatNeverFetchesFailsAfterTheFetchTimeoutWithItsLikelyCauses) {
  Outcome run = Run({{"127.0.0.13", 1, "--never-fetch"}},
                    std::string(kUpgrade) + " 127.0.0.13 --fetch-timeout 2");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.out,
              HasSubstr("\"result\": \"failed\", \"reason\": \"not_fetched\", \"message\": \"the "
                        "device did not fetch the image "
                        "(possible causes: it is busy (for example in a call) and fetches only "
                        "when idle; a firewall on this PC blocks UDP port 69; it cannot reach "
                        "127.0.0.1 (the wrong PC address? see --local-address))\""));
  EXPECT_THAT(run.deviceLog, HasSubstr("/admin/upgrade?tftp://127.0.0.1:69/vrx"));
  // No transfer, so nothing to say about its last block.
  EXPECT_THAT(run.out, Not(HasSubstr("last_block_acknowledged")));
}

TEST_F(FleetEndToEnd, AModelMismatchIsSkippedAndNeverAskedToUpgrade) {
  Outcome run =
      Run({{"127.0.0.13", 1, "--product VRX-0730"}}, std::string(kUpgrade) + " 127.0.0.13");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.out, HasSubstr("\"result\": \"skipped\", \"reason\": \"guard_model\", "
                                 "\"message\": \"model mismatch: the "
                                 "device is a VRX-0730, the image is for VRX-0712 (--force to "
                                 "upgrade anyway)\""));
  EXPECT_THAT(run.deviceLog, Not(HasSubstr("/admin/upgrade")));
}

TEST_F(FleetEndToEnd, FiftyDevicesSomeLosingAcksAllGetTheWholeImage) {
  Outcome run = Run({{"127.0.1.10", 25, "--restart-seconds 2 --drop-acks 10"},
                     {"127.0.1.35", 25, "--restart-seconds 2"}},
                    std::string(kUpgrade) + " 127.0.1.10-59 --jobs 50");
  EXPECT_EQ(run.exitCode, 0);
  std::vector<std::string> lines = DeviceLines(run.out);
  ASSERT_EQ(lines.size(), 50u);
  // In the order the devices finished: one line each.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(Count(run.out, "{\"address\": \"127.0.1." + std::to_string(10 + i) +
                                 "\", \"result\": \"upgraded\""),
              1u)
        << i;
  }
  EXPECT_THAT(run.deviceLog, HasSubstr("devsim[127.0.1.10]: tftp: fault: dropped ACK"));
  const std::string sha = "sha256 " + ImageSha256();
  std::size_t whole = 0;
  for (std::size_t at = run.deviceLog.find(sha); at != std::string::npos;
       at = run.deviceLog.find(sha, at + 1))
    ++whole;
  EXPECT_EQ(whole, 50u);
}

// While its devices wait in their restart the run has nothing to do: it holds the thread of its
// event loop and at most one writing its output, no worker and no thread of the TFTP server.
TEST_F(FleetEndToEnd, WhileTheDevicesRestartTheRunHoldsAtMostTwoThreads) {
  const std::string d = ShellQuote(dir_);
  std::string script =
      "ip link set lo up || exit 90\n" + PrivateHistory() + "pids=" + d + "/device-pids\n";
  script += StartDevices({{"127.0.1.10", 5, "--restart-seconds 1"}});
  script += ShellQuote(VRX_UPGRADE_BINARY) +
            " upgrade --yes --allow-stand-in --waves 100% --max-failures 100% --restart-wait 5 "
            "--json 127.0.1.10-14 >" +
            d + "/out 2>" + d + "/err </dev/null &\nupgrade=$!\n";
  script += "restarting() { [ \"$(grep -c 'waiting for the restart' " + d + "/err)\" -ge 5 ]; }\n";
  script += "within 600 'every device in its restart wait' restarting\n";
  // The threads, counted until there are two or fewer, for at most 4 s of the 5 s wait.
  script += "few() { n=$(ls /proc/$upgrade/task | wc -l); echo $n > " + d +
            "/tasks; [ \"$n\" -le 2 ]; }\n";
  script += "within 80 'two threads or fewer' few\n";
  script += "wait $upgrade\necho $? > " + d + "/rc\nstop_devices\n";
  std::ofstream(dir_ + "/run.sh") << script;
  const int status =
      std::system(("unshare -n -m -- sh " + d + "/run.sh 2>" + d + "/script.err").c_str());
  EXPECT_EQ(status, 0) << ReadFile(dir_ + "/script.err");
  const std::string tasks = ReadFile(dir_ + "/tasks");
  EXPECT_TRUE(tasks == "1\n" || tasks == "2\n") << "threads while every device restarts: " << tasks;
  EXPECT_EQ(ReadFile(dir_ + "/rc"), "0\n");
  EXPECT_EQ(DeviceLines(ReadFile(dir_ + "/out")).size(), 5u) << ReadFile(dir_ + "/out");
  EXPECT_EQ(Count(ReadFile(dir_ + "/out"), "\"result\": \"upgraded\""), 5u);
}

constexpr const char* kAfterTransfer =
    "\"result\": \"failed\", \"reason\": \"interrupted\", \"message\": \"interrupted after the "
    "transfer: the device has the image, its version was not checked\"";

TEST_F(FleetEndToEnd, CtrlCLetsTransfersFinishAndEndsTheRestartWaits) {
  // Ctrl-C once the first device restarts: the others are in their transfers or restart waits.
  Outcome run = Run({{"127.0.1.10", 20, "--restart-seconds 2"}},
                    "upgrade --yes --allow-stand-in --restart-wait 30 --json --waves 100% "
                    "127.0.1.10-29",
                    "", "writing the image and restarting");
  EXPECT_EQ(run.exitCode, 1);
  std::vector<std::string> lines = DeviceLines(run.out);
  ASSERT_EQ(lines.size(), 20u) << run.out;
  std::size_t afterTransfer = 0;
  for (const std::string& line : lines) {
    EXPECT_THAT(line, HasSubstr("\"reason\": \"interrupted\"")) << line;
    afterTransfer += line.find(kAfterTransfer) != std::string::npos ? 1 : 0;
  }
  // Every device said to have the image received all of it: no transfer was cut.
  EXPECT_GE(afterTransfer, 1u);
  EXPECT_EQ(Count(run.deviceLog, "sha256 " + ImageSha256()), afterTransfer) << run.out;
  // The restart wait of 30 s was not waited for: no device was asked for its version afterwards.
  EXPECT_THAT(run.deviceLog, Not(HasSubstr("status page, software version 3.1.5")));
}

TEST_F(FleetEndToEnd, AHangUpLetsTheTransferUnderWayFinishAndAsksNoOtherDevice) {
  // One slot: the second device waits for the first one's transfer to end. A few lost ACKs
  // (100 ms each) make that transfer last seconds, so the hang-up comes in the middle of it.
  Stop hangUp{{"HUP"}, "tftp: OACK"};
  Outcome run = RunWith(
      {{"127.0.0.13", 2, "--restart-seconds 5 --drop-acks 3"}},
      "upgrade --yes --allow-stand-in --restart-wait 30 --json --jobs 1 127.0.0.13-14", "", hangUp);
  EXPECT_EQ(run.exitCode, 1);
  std::vector<std::string> first = LinesOf(run.out, "127.0.0.13");
  std::vector<std::string> second = LinesOf(run.out, "127.0.0.14");
  ASSERT_EQ(first.size(), 1u) << run.out;
  ASSERT_EQ(second.size(), 1u) << run.out;
  EXPECT_THAT(first[0], HasSubstr(kAfterTransfer));
  EXPECT_THAT(run.deviceLog,
              testing::ContainsRegex("devsim\\[127\\.0\\.0\\.13\\]: tftp: received [^\n]*sha256 " +
                                     ImageSha256()))
      << run.deviceLog;
  EXPECT_THAT(second[0], HasSubstr("\"reason\": \"interrupted\", \"message\": \"interrupted"));
  EXPECT_THAT(
      run.deviceLog,
      Not(testing::ContainsRegex("devsim\\[127\\.0\\.0\\.14\\]: http: [^\n]*/admin/upgrade")));
  // Its restart wait of 30 s was not waited for.
  EXPECT_THAT(run.deviceLog, Not(HasSubstr("status page, software version 3.1.5")));
}

TEST_F(FleetEndToEnd, ASecondSignalAbandonsATransferAtOnce) {
  // Three in ten ACKs lost, each costing a 100 ms retry: a transfer of tens of seconds.
  Stop twice{{"TERM", "INT"}, "tftp: OACK"};
  twice.gap = 0.5;
  Outcome run = RunWith({{"127.0.0.13", 1, "--drop-acks 30"}},
                        std::string(kUpgrade) + " 127.0.0.13", "", twice);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.out, HasSubstr("\"result\": \"failed\", \"reason\": \"interrupted\", "
                                 "\"message\": \"interrupted\""));
  EXPECT_THAT(run.deviceLog, Not(HasSubstr("sha256 " + ImageSha256())));
}

TEST_F(FleetEndToEnd, ResultsWrittenAsDevicesFinishSurviveAKill) {
  // One device upgrades quickly, the other never fetches: the run is killed in between.
  const std::string results = dir_ + "/results.jsonl";
  Stop kill{{"KILL"}, "upgraded", "out"};
  Outcome run = RunWith(
      {{"127.0.0.13", 1, "--restart-seconds 1"}, {"127.0.0.14", 1, "--never-fetch"}},
      std::string(kUpgrade) + " 127.0.0.13-14 --fetch-timeout 100 --output " + ShellQuote(results),
      "", kill);
  EXPECT_EQ(run.exitCode, 128 + 9);
  std::vector<std::string> lines = DeviceLines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  EXPECT_THAT(lines[0], testing::MatchesRegex(
                            "\\{\"address\": \"127.0.0.13\", \"result\": \"upgraded\", .*"
                            "\"run_id\": \"" +
                            std::string(kRunIdPattern) +
                            "\", \"finished_at\": \"20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:"
                            "[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9]Z\", \"image_version\": "
                            "\"3.1.5\", \"image_sha256\": \"" +
                            ImageSha256() + "\"\\}"));
  EXPECT_EQ(ReadFile(results), run.out);
}

TEST_F(FleetEndToEnd, AResultLineThatCannotBeWrittenIsSaidOnceAndTheOutputDropped) {
  struct Case {
    const char* outputs;  // where stdout goes
    const char* said;     // on stderr
  };
  const char* const kAfterTheFirstLine = "--slow-ms 500";
  const Case cases[] = {
      {">/dev/full", "cannot write the results to stdout (No space left on device)"},
      {">&-", "cannot write the results to stdout (Bad file descriptor)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outputs);
    // The first device is held back by the model guard at once; its line cannot be written to
    // stdout. --output still takes the results: the second device is not asked to upgrade, and
    // every line reaches the file. The second device answers slowly, so that the first line has
    // been tried (the output has its own thread) before the second device's plan is made.
    const std::string results = dir_ + "/results-" + std::to_string(&c - cases) + ".jsonl";
    Outcome run =
        RunWith({{"127.0.0.13", 1, "--product VRX-0730"}, {"127.0.0.14", 1, kAfterTheFirstLine}},
                std::string(kUpgrade) + " 127.0.0.13-14 --jobs 1 --output " + ShellQuote(results),
                "", {}, "", "", c.outputs);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(Count(run.err, "vrx-upgrade: "), 1u) << run.err;
    // stdout elsewhere: the terminal is told how the run ended and how to go on.
    EXPECT_THAT(run.err, HasSubstr(" summary: failed 1, skipped 1\n"));
    EXPECT_THAT(run.err, HasSubstr("vrx-upgrade: " + std::string(c.said) +
                                   ": no new upgrade request; the devices already asked finish\n"));
    EXPECT_THAT(run.deviceLog, Not(HasSubstr("/admin/upgrade")));
    std::vector<std::string> lines = DeviceLines(ReadFile(results));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("\"127.0.0.13\", \"result\": \"skipped\""));
    EXPECT_THAT(lines[1], HasSubstr("\"127.0.0.14\", \"result\": \"failed\", \"reason\": "
                                    "\"interrupted\", \"message\": \"not asked to upgrade: the "
                                    "results could not be written to stdout\""));
    EXPECT_THAT(SummaryOf(ReadFile(results)), HasSubstr("\"failed\": 1, \"skipped\": 1"));
  }
  // No output left: the run stops as on a signal.
  Outcome stopped =
      RunWith({{"127.0.0.13", 1, "--product VRX-0730"}, {"127.0.0.14", 1, kAfterTheFirstLine}},
              std::string(kUpgrade) + " 127.0.0.13-14 --jobs 1", "", {}, "", "", ">/dev/full");
  EXPECT_EQ(stopped.exitCode, 1);
  EXPECT_THAT(stopped.err, HasSubstr("vrx-upgrade: cannot write the results to stdout (No space "
                                     "left on device): the run stops; transfers under way "
                                     "finish\n"));
  EXPECT_THAT(stopped.err, HasSubstr(" 127.0.0.14 failed: interrupted\n"));
  EXPECT_THAT(stopped.deviceLog, Not(HasSubstr("/admin/upgrade")));
  // An output file that cannot be written: said once, the lines still on stdout.
  Outcome run =
      RunWith({{"127.0.0.13", 1, ""}}, "status --json 127.0.0.13 --output /dev/full", "", {});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(Count(run.err, "vrx-upgrade: "), 1u) << run.err;
  EXPECT_THAT(run.err, HasSubstr("vrx-upgrade: cannot write the results to /dev/full (No space "
                                 "left on device)\n"));
  EXPECT_THAT(run.out, HasSubstr("\"127.0.0.13\", \"result\": \"ok\""));
}

// A 4 KiB file system for --output fills while the first wave is under way: the file is dropped
// (said once), it ends in a whole line, no device of the second wave is asked, and every device
// of the first wave goes through its restart and check to its true result on stdout.
TEST_F(FleetEndToEnd, AFullOutputFileSystemBarsNewRequestsButLetsTheAskedDevicesFinish) {
  const std::string d = ShellQuote(dir_);
  const std::string prelude =
      "mkdir " + d + "/small && mount -t tmpfs -o size=4k tmpfs " + d + "/small || exit 95\n";
  // Fourteen quick devices and a slow one in the first wave, all asked at once (no failure
  // limit bounds them); two in the second.
  Outcome run = RunWith(
      {{"127.0.3.10", 14, "--restart-seconds 1"},
       {"127.0.3.30", 1, "--restart-seconds 4"},
       {"127.0.3.40", 2, ""}},
      "upgrade --yes --allow-stand-in --restart-wait 1 --verify-timeout 10 --json --jobs 15 "
      "--waves 15,100% --max-failures 100% 127.0.3.10-23 127.0.3.30 127.0.3.40-41 --output " +
          d + "/small/results.jsonl",
      "", {}, "", prelude + "trap 'cp " + d + "/small/results.jsonl " + d + "/file-copy' EXIT\n");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(Count(run.err, "vrx-upgrade: "), 1u) << run.err;
  EXPECT_THAT(run.err, HasSubstr("vrx-upgrade: cannot write the results to " + dir_ +
                                 "/small/results.jsonl (No space left on device): no new upgrade "
                                 "request; the devices already asked finish\n"));
  const std::vector<std::string> lines = LinesByAddress(run.out);
  ASSERT_EQ(lines.size(), 17u) << run.out;
  for (std::size_t i = 0; i < 15; ++i)
    EXPECT_THAT(lines[i], HasSubstr("\"result\": \"upgraded\"")) << lines[i];
  for (std::size_t i = 15; i < 17; ++i)
    EXPECT_THAT(lines[i], HasSubstr("\"result\": \"failed\", \"reason\": \"interrupted\", "
                                    "\"message\": \"not asked to upgrade: the results could not "
                                    "be written to " +
                                    dir_ + "/small/results.jsonl\""))
        << lines[i];
  EXPECT_EQ(Count(run.deviceLog, "/admin/upgrade"), 15u);
  // The file: whole lines, each one of those on stdout.
  const std::string file = ReadFile(dir_ + "/file-copy");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.back(), '\n');
  for (const std::string& line : Lines(file))
    EXPECT_THAT(run.out, HasSubstr(line + "\n"));
  EXPECT_LT(Lines(file).size(), 17u);
}

TEST_F(FleetEndToEnd, TheFetchHintNamesThePortInUse) {
  // Port 69 is held in the namespace: the listener moves to 70, and the hint says so.
  const std::string prelude =
      "python3 -c 'import socket, time\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.bind((\"127.0.0.1\", 69))\n"
      "open(\"'$pids'.held\", \"w\").close()\n"
      "time.sleep(60)' & echo $! >> $pids\n"
      "tries=0\nuntil [ -e $pids.held ]; do tries=$((tries + 1)); [ $tries -gt 200 ] && exit 93; "
      "sleep 0.05; done\n";
  if (std::system("command -v python3 >/dev/null") != 0)
    GTEST_SKIP() << "needs python3 to hold port 69";
  Outcome run =
      RunWith({{"127.0.0.13", 1, "--never-fetch"}},
              std::string(kUpgrade) + " 127.0.0.13 --fetch-timeout 1", "", {}, "", prelude);
  EXPECT_THAT(run.deviceLog, HasSubstr("/admin/upgrade?tftp://127.0.0.1:70/vrx"));
  EXPECT_THAT(run.out, HasSubstr("a firewall on this PC blocks UDP port 70;"));
}

TEST_F(FleetEndToEnd, ADevicePasswordingOnlyTheUpgradeRequestIsToldWhatToGive) {
  Outcome run = Run({{"127.0.0.13", 1, "--user admin --password demo --auth-upgrade-only"}},
                    std::string(kUpgrade) + " 127.0.0.13 --fetch-timeout 5");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.out, HasSubstr("\"result\": \"failed\", \"reason\": \"password_required\", "
                                 "\"message\": \"the device asks for a password for the upgrade "
                                 "request: give it with --password-file or VRX_PASSWORD\""));
}

TEST_F(FleetEndToEnd, PlainProgressShowsEveryStageOfEveryDevice) {
  // Twelve devices on four slots: the later ones start when earlier ones are done.
  Outcome run = Run({{"127.0.1.10", 12, "--restart-seconds 1"}},
                    "upgrade --yes --allow-stand-in --restart-wait 1 --json --jobs 4 "
                    "127.0.1.10-21");
  EXPECT_EQ(run.exitCode, 0);
  const char* stages[] = {"reading the status page", "asked to fetch the image, waiting for it",
                          "sending the image",       "waiting for the restart",
                          "checking the version",    "upgraded"};
  for (int i = 10; i <= 21; ++i) {
    const std::string address = "127.0.1." + std::to_string(i);
    std::size_t at = 0;
    for (const char* stage : stages) {
      at = run.err.find(" " + address + " " + stage + "\n", at);
      EXPECT_NE(at, std::string::npos) << address << " never showed: " << stage;
      if (at == std::string::npos)
        break;
    }
  }
}

TEST_F(FleetEndToEnd, AScanOfASlash24ListsTheDevicesAmongSilentHosts) {
  if (std::system("command -v nft >/dev/null") != 0)
    GTEST_SKIP() << "needs nft (Debian package nftables) for the silent hosts";
  // Every host of the network but the two devices and one refusing address drops what it is
  // sent, in this namespace only: a silent host, as on a real LAN.
  const std::string rules =
      "table ip scan {\n"
      "  chain output {\n"
      "    type filter hook output priority 0; policy accept;\n"
      "    ip daddr 127.0.3.0/24 ip daddr != { 127.0.3.20, 127.0.3.21, 127.0.3.99 } drop\n"
      "  }\n"
      "}\n";
  Outcome run = Run({{"127.0.3.20", 1, "--user admin --password demo"}, {"127.0.3.21", 1, ""}},
                    "scan 127.0.3.0/24 --json", "", "", rules);
  EXPECT_EQ(run.exitCode, 0);
  // In the order the hosts answered.
  ASSERT_EQ(DeviceLines(run.out).size(), 2u) << run.out;
  std::vector<std::string> locked = LinesOf(run.out, "127.0.3.20");
  std::vector<std::string> open = LinesOf(run.out, "127.0.3.21");
  ASSERT_EQ(locked.size(), 1u) << run.out;
  ASSERT_EQ(open.size(), 1u) << run.out;
  EXPECT_THAT(locked[0],
              HasSubstr("{\"address\": \"127.0.3.20\", \"result\": \"password required\""));
  EXPECT_THAT(open[0], HasSubstr("{\"address\": \"127.0.3.21\", \"result\": \"ok\""));
  EXPECT_THAT(open[0], HasSubstr("\"software_version\": \"3.0.2\""));
  // A scan is a run of its own: one run_id on its lines.
  EXPECT_THAT(RunIdOf(locked[0]), testing::MatchesRegex(kRunIdPattern)) << locked[0];
  EXPECT_EQ(RunIdOf(open[0]), RunIdOf(locked[0]));
  // Progress: the found devices, the total, and no silence on stderr longer than the 2 s between
  // the plain progress lines (a scan that ends sooner prints none of those).
  EXPECT_THAT(run.err, testing::EndsWith(" found 2 devices among 254 addresses\n"));
  EXPECT_THAT(run.err, Not(HasSubstr("bytes sent")));
  int previous = -1;
  for (const std::string& line : Lines(run.err)) {
    std::smatch time;
    ASSERT_TRUE(std::regex_search(
        line, time, std::regex("T[0-9]+:([0-9]+):([0-9]+)(Z|[+-][0-9]{2}:[0-9]{2}) ")))
        << line;
    const int second = std::stoi(time[1]) * 60 + std::stoi(time[2]);
    if (previous >= 0) {
      EXPECT_LE((second - previous + 3600) % 3600, 3) << run.err;
    }
    previous = second;
  }
}

// The live footer counts devices by state: the ones waiting for wave 2 are not under way, and
// a guard's skip is no failure. After Ctrl-C the terminal is told how the run ended and how to
// go on.
TEST_F(FleetEndToEnd, OnATerminalTheFooterCountsStatesAndCtrlCTellsTheEnd) {
  if (std::system("command -v tmux >/dev/null") != 0)
    GTEST_SKIP() << "needs tmux";
  const std::string d = ShellQuote(dir_);
  std::ofstream(dir_ + "/empty-password").close();
  WriteTerminalScript(
      {{"127.0.2.10", 5, "--restart-seconds 20"}, {"127.0.2.15", 1, "--product VRX-0730"}},
      ShellQuote(VRX_UPGRADE_BINARY) +
          " upgrade --yes --allow-stand-in --restart-wait 20 127.0.2.10-15 "
          "--password-file " +
          d + "/empty-password");
  TmuxSession session("unshare -n -m -- sh " + d + "/terminal.sh", 200, 30);
  ASSERT_TRUE(session.Started());
  ASSERT_TRUE(session.WaitForText("in restart/check 1")) << session.Screen();
  EXPECT_THAT(session.Screen(),
              HasSubstr("waiting 4, asked 0, in transfer 0, in restart/check 1\nquerying 0, done "
                        "0, failed 0, skipped 1, "));
  session.SendKeys("C-c");
  ASSERT_TRUE(session.WaitForText("exit status ")) << session.Screen();
  const std::string screen = session.Screen();
  EXPECT_THAT(screen, HasSubstr("summary: failed 5, skipped 1; waves: 1, 4\n"));
  EXPECT_THAT(screen, HasSubstr("summary: The run was interrupted (5 devices). To go on, run the "
                                "same command again: the devices already upgraded end current, "
                                "the others go on.\n"));
}

TEST_F(FleetEndToEnd, OnATerminalTheTableAfterCtrlCStartsAtTheFirstColumn) {
  if (std::system("command -v tmux >/dev/null") != 0)
    GTEST_SKIP() << "needs tmux";
  // The live lines are up when Ctrl-C comes, twice (the run ends at once, the transfer
  // abandoned); the terminal echoes "^C" where the cursor is.
  const std::string d = ShellQuote(dir_);
  std::ofstream(dir_ + "/empty-password").close();
  WriteTerminalScript({{"127.0.0.13", 1, "--drop-acks 30"}},
                      ShellQuote(VRX_UPGRADE_BINARY) +
                          " upgrade --yes --allow-stand-in 127.0.0.13 --password-file " + d +
                          "/empty-password");
  TmuxSession session("unshare -n -m -- sh " + d + "/terminal.sh", 120, 30);
  ASSERT_TRUE(session.Started());
  // The live line counts the bytes grouped.
  ASSERT_TRUE(session.WaitForText("/710,623 bytes")) << session.Screen();
  // Two signals close together would reach the process as one.
  session.SendKeys("C-c");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  session.SendKeys("C-c");
  // The pane stays open after the run, for its screen to be read.
  ASSERT_TRUE(session.WaitForText("exit status ")) << session.Screen();
  const std::string screen = session.Screen();
  EXPECT_THAT(screen, HasSubstr("exit status 1"));
  EXPECT_THAT(screen, testing::ContainsRegex("(^|\n)ADDRESS +RESULT")) << screen;
  EXPECT_THAT(screen, testing::ContainsRegex("(^|\n)127\\.0\\.0\\.13 +failed .* interrupted\n"))
      << screen;
}

TEST_F(FleetEndToEnd, OnATerminalTheRestartWaitCountsDown) {
  if (std::system("command -v tmux >/dev/null") != 0)
    GTEST_SKIP() << "needs tmux";
  const std::string d = ShellQuote(dir_);
  std::ofstream(dir_ + "/empty-password").close();
  WriteTerminalScript({{"127.0.0.13", 1, "--restart-seconds 1"}},
                      ShellQuote(VRX_UPGRADE_BINARY) +
                          " upgrade --yes --allow-stand-in 127.0.0.13 --restart-wait 3"
                          " --password-file " +
                          d + "/empty-password");
  TmuxSession session("unshare -n -m -- sh " + d + "/terminal.sh", 120, 30);
  ASSERT_TRUE(session.Started());
  ASSERT_TRUE(session.WaitForText(" s left")) << session.Screen();
  EXPECT_THAT(session.Screen(), testing::ContainsRegex("waiting for the restart, (3|2) s left"));
  // A second or two on, fewer are left; then the run ends, the device upgraded.
  ASSERT_TRUE(session.WaitForText("waiting for the restart, 1 s left")) << session.Screen();
  ASSERT_TRUE(session.WaitForText("exit status ", 30000)) << session.Screen();
  EXPECT_THAT(session.Screen(), HasSubstr("exit status 0"));
}

// True once the file holds `text`; false when `timeoutMs` passed first.
bool FileShowsWithin(const std::string& path, const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (ReadFile(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Ctrl-S holds the terminal's output while the devices are being checked after their restart:
// the run goes on meanwhile, its clocks counting what the devices do, and once Ctrl-Q lets the
// output go the devices are upgraded.
TEST_F(FleetEndToEnd, OutputHeldByCtrlSDoesNotHoldTheRun) {
  if (std::system("command -v tmux >/dev/null") != 0)
    GTEST_SKIP() << "needs tmux";
  const std::string d = ShellQuote(dir_);
  std::ofstream(dir_ + "/empty-password").close();
  WriteTerminalScript({{"127.0.0.13", 2, "--restart-seconds 2"}},
                      "stty ixon; " + ShellQuote(VRX_UPGRADE_BINARY) +
                          " upgrade --yes --allow-stand-in --restart-wait 1 --verify-timeout 8 "
                          "--waves 100% --jobs 2 127.0.0.13-14 --password-file " +
                          d + "/empty-password");
  TmuxSession session("unshare -n -m -- sh " + d + "/terminal.sh", 120, 30);
  ASSERT_TRUE(session.Started());
  ASSERT_TRUE(session.WaitForText("checking the version")) << session.Screen();
  session.SendKeys("C-s");
  // Both devices are asked for their new version while the output is held.
  const bool checked =
      FileShowsWithin(dir_ + "/devices-0.log", "http: status page, software version 3.1.5", 10000);
  const std::string log = ReadFile(dir_ + "/devices-0.log");
  session.SendKeys("C-q");
  EXPECT_TRUE(checked) << "no version query while the output was held; the devices' log:\n" << log;
  ASSERT_TRUE(session.WaitForText("exit status ")) << session.Screen();
  const std::string screen = session.Screen();
  EXPECT_THAT(screen, HasSubstr("exit status 0"));
  EXPECT_THAT(screen, testing::ContainsRegex("(^|\n)127\\.0\\.0\\.13 +upgraded")) << screen;
  EXPECT_THAT(screen, testing::ContainsRegex("(^|\n)127\\.0\\.0\\.14 +upgraded")) << screen;
}

// Web servers that are not VRX devices: each is failed with what answered; a scan lists only
// devices, and with --all the other hosts too.
TEST_F(FleetEndToEnd, HostsThatAnswerWithoutAStatusPageAreNotDevices) {
  struct NotADevice {
    const char* answer;
    const char* seen;
  };
  const NotADevice kAnswers[] = {
      {"http500", "HTTP 500"},
      {"redirect", "HTTP 302"},
      {"basic", "asks for Basic authentication, which VRX devices do not use"},
      {"itworks", "not a VRX status page (no Product Name)"},
      {"garbage", "not HTTP"},
      {"ssh", "not HTTP"},
      {"close-mid-headers", "closed before the end of the headers"},
  };
  std::vector<Devices> fleet;
  for (std::size_t i = 0; i < std::size(kAnswers); ++i)
    fleet.push_back(
        {"127.0.4." + std::to_string(20 + i), 1, std::string("--answer ") + kAnswers[i].answer});
  fleet.push_back({"127.0.4.27", 1, ""});

  Outcome run = Run(fleet, "status 127.0.4.20-27 --json");
  EXPECT_EQ(run.exitCode, 1);
  std::vector<std::string> lines = LinesByAddress(run.out);
  ASSERT_EQ(lines.size(), 8u) << run.out;
  for (std::size_t i = 0; i < std::size(kAnswers); ++i) {
    EXPECT_THAT(lines[i], HasSubstr("{\"address\": \"127.0.4." + std::to_string(20 + i) +
                                    "\", \"result\": \"failed\", \"reason\": \"not_a_device\", "
                                    "\"message\": \"not a VRX device: " +
                                    kAnswers[i].seen + "\", \"product\": \"\""))
        << kAnswers[i].answer;
  }
  EXPECT_THAT(lines[7], HasSubstr("{\"address\": \"127.0.4.27\", \"result\": \"ok\""));

  // Every other address of the network refuses at once.
  run = Run(fleet, "scan 127.0.4.16/28 --json");
  EXPECT_EQ(run.exitCode, 0);
  lines = DeviceLines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  EXPECT_THAT(lines[0], HasSubstr("{\"address\": \"127.0.4.27\", \"result\": \"ok\""));

  run = Run(fleet, "scan 127.0.4.16/28 --all --json");
  EXPECT_EQ(run.exitCode, 0);
  lines = LinesByAddress(run.out);
  ASSERT_EQ(lines.size(), 8u) << run.out;
  EXPECT_THAT(lines[0], HasSubstr("{\"address\": \"127.0.4.20\", \"result\": \"failed\", "
                                  "\"reason\": \"not_a_device\", \"message\": \"not a VRX "
                                  "device: HTTP 500\""));
  EXPECT_THAT(lines[7], HasSubstr("{\"address\": \"127.0.4.27\", \"result\": \"ok\""));
  EXPECT_THAT(run.err, HasSubstr("127.0.4.25 failed: not a VRX device: not HTTP"));
}

// NUL bytes in the page hide none of its values, before the upgrade or after the restart.
TEST_F(FleetEndToEnd, APageWithNulBytesIsReadPastThemAndTheUpgradeIsVerified) {
  Outcome run = Run({{"127.0.0.13", 1, "--page-nul --restart-seconds 2"}},
                    std::string(kUpgrade) + " 127.0.0.13 --verify-timeout 10");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_THAT(run.out, HasSubstr("\"result\": \"upgraded\", \"reason\": \"\", \"message\": \"\", "
                                 "\"product\": \"VRX-0712\", \"mac\": \"00:0E:08:A1:2B:3C\", "
                                 "\"serial\": \"VX0712A0418263\\u0000\", \"hardware_version\": "
                                 "\"1.0.4\", \"version_before\": \"3.0.2\", \"version_after\": "
                                 "\"3.1.5\""));

  // HTML entities in the device's text are decoded.
  run =
      Run({{"127.0.0.13", 1, "--page-nul --hardware-version '1.0&lt;4&gt;'"}}, "status 127.0.0.13");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_THAT(run.out, testing::MatchesRegex(
                           "(.|\n)*127\\.0\\.0\\.13 +ok +VRX-0712 +00:0E:08:A1:2B:3C +3\\.0\\.2 "
                           "+1\\.0<4> +VX0712A0418263\\? *\n"));
}

TEST_F(FleetEndToEnd, ADeviceThatAnswersWithoutAVersionAfterTheRestartIsSaidSo) {
  Outcome run = Run({{"127.0.0.13", 1, "--report-no-version --restart-seconds 2"}},
                    std::string(kUpgrade) + " 127.0.0.13 --verify-timeout 4");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.out, HasSubstr("\"result\": \"failed\", \"reason\": \"no_version\", "
                                 "\"message\": \"the device answers but its page shows no "
                                 "software version\""));
  EXPECT_THAT(run.deviceLog, HasSubstr("http: status page, software version \n"));
}

// After the restart a device may be slow to answer its status page: one that sends nothing
// within the idle limit answers too slowly; one whose status line came is read to the answer's
// time limit, however long it pauses, and then was cut off. Both count as back: no hint of a
// device that did not restart. (The limits are shortened for the test: 1 s and 4 s.)
TEST_F(FleetEndToEnd, ASlowStatusPageAfterTheRestartIsSaidAsSeen) {
  struct Case {
    const char* fault;  // vrx-devsim's
    const char* line;   // the device's result, from its reason
  };
  const Case cases[] = {
      {"--slow-page-after-restart late --slow-page-ms 1500",
       "\"reason\": \"no_answer\", \"message\": \"the device answers too slowly (nothing for "
       "1 s)\""},
      {"--slow-page-after-restart trickle --slow-page-ms 1500",
       "\"reason\": \"no_version\", \"message\": \"the device answers, but the answer was cut "
       "off after 4 s\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Outcome run = Run({{"127.0.0.13", 1, "--restart-seconds 1 " + std::string(c.fault)}},
                      "upgrade --yes --allow-stand-in --restart-wait 2 --verify-timeout 3 --json "
                      "127.0.0.13",
                      "VRX_TEST_ANSWER_IDLE_MS=1000 VRX_TEST_ANSWER_LIMIT_MS=4000");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.out, HasSubstr("\"result\": \"failed\", " + std::string(c.line))) << run.out;
    EXPECT_THAT(run.out, Not(HasSubstr("possible causes")));
    EXPECT_THAT(run.deviceLog, HasSubstr("http: fault: the status page"));
  }
}

// Off a terminal a transfer under way gets a line with its bytes acknowledged at least every
// so often (30 s; shortened to 300 ms for the test), however long it lasts. This device stops
// acknowledging after 100 blocks: the lines keep coming while the server still resends.
TEST_F(FleetEndToEnd, OffATerminalALongTransferTellsItsBytesAtIntervals) {
  Stop stop{{"INT", "INT"}, "tftp: fault: silent after", "devices-*.log", 1.5};
  Outcome run =
      RunWith({{"127.0.0.13", 1, "--stop-after-blocks 100"}}, std::string(kUpgrade) + " 127.0.0.13",
              "VRX_TEST_TRANSFER_LINE_MS=300", stop);
  const std::string line = " 127.0.0.13 sending the image: 51,200 of 710,623 bytes acknowledged\n";
  EXPECT_GE(Count(run.err, line), 3u) << run.err;
  // After the plain line that names the phase, never before it.
  EXPECT_LT(run.err.find(" 127.0.0.13 sending the image\n"), run.err.find(line)) << run.err;
}

// The downgrade guard holds back every device whose version it cannot compare, and a device
// without a Product Name; none of them is asked to upgrade.
TEST_F(FleetEndToEnd, VersionsThatCannotBeComparedHoldTheDeviceBack) {
  Outcome run = Run({{"127.0.5.10", 1, "--software-version v3.2.0"},
                     {"127.0.5.11", 1, "--software-version garbage"},
                     {"127.0.5.12", 1, "--software-version ''"},
                     {"127.0.5.13", 1, "--no-version-row"},
                     {"127.0.5.14", 1, "--product ''"}},
                    std::string(kUpgrade) + " 127.0.5.10-14");
  EXPECT_EQ(run.exitCode, 1);
  std::vector<std::string> lines = LinesByAddress(run.out);
  ASSERT_EQ(lines.size(), 5u) << run.out;
  const char* versions[] = {"v3.2.0", "garbage", "", ""};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_THAT(lines[i],
                HasSubstr("\"result\": \"skipped\", \"reason\": \"guard_version\", "
                          "\"message\": \"cannot compare the device's version '" +
                          std::string(versions[i]) + "' with 3.1.5; --force upgrades anyway\""));
  }
  EXPECT_THAT(lines[4], HasSubstr("\"result\": \"skipped\", \"reason\": \"guard_model\", "
                                  "\"message\": \"the device reports no Product Name (--force to "
                                  "upgrade anyway)\""));
  EXPECT_THAT(run.deviceLog, Not(HasSubstr("/admin/upgrade")));
}

TEST_F(FleetEndToEnd, ADevicesTftpErrorEndsItsTransferAtOnceWithItsText) {
  // The device's text with a terminal's escape sequence in it: shown, but made printable.
  Outcome run = Run({{"127.0.0.13", 1, "--tftp-error 'disk full\x1b[2J'"}},
                    std::string(kUpgrade) + " 127.0.0.13");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.out, HasSubstr("\"result\": \"failed\", \"reason\": \"device_error\", "
                                 "\"message\": \"the device stopped the transfer: disk full?[2J "
                                 "(TFTP error 3)\""));
  EXPECT_THAT(run.deviceLog, HasSubstr("tftp: fault: ERROR 3 'disk full\x1b[2J' after 0 blocks"));
  EXPECT_THAT(run.out, HasSubstr("\"last_block_acknowledged\": false"));
  // Not the 3 s of silence that ends a transfer whose device stopped acknowledging.
  EXPECT_THAT(run.out, testing::MatchesRegex(".*\"transfer_seconds\": [0-2]\\.[0-9]+,.*\n"));
}

// The TFTP rules of the command line against a device with a transfer fault: what the result
// line says, and what the device's log and the progress show.
struct TransferRuleCase {
  std::string name;
  std::string deviceOptions;
  std::string arguments;  // beyond kUpgrade and the address
  int exitCode;
  std::string result;  // "result", "reason" and "message" as on the JSON line
  std::string lastBlockAcknowledged;
  std::string inDeviceLog;
  std::string inProgress;  // "": not checked
  double shortestTransferSeconds = 0;
};

class TransferRules : public FleetEndToEnd, public testing::WithParamInterface<TransferRuleCase> {};

TEST_P(TransferRules, DecideWhatTheDeviceSeesAndWhatTheResultSays) {
  const TransferRuleCase& c = GetParam();
  Outcome run = Run({{"127.0.0.13", 1, "--restart-seconds 1 " + c.deviceOptions}},
                    std::string(kUpgrade) + " " + c.arguments + " 127.0.0.13");
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
  std::vector<std::string> lines = DeviceLines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  EXPECT_THAT(lines[0], HasSubstr(c.result));
  EXPECT_THAT(lines[0], HasSubstr("\"last_block_acknowledged\": " + c.lastBlockAcknowledged));
  EXPECT_THAT(run.deviceLog, HasSubstr(c.inDeviceLog));
  if (!c.inProgress.empty()) {
    EXPECT_THAT(run.err, HasSubstr(c.inProgress));
  }
  std::smatch seconds;
  ASSERT_TRUE(std::regex_search(lines[0], seconds, std::regex("\"transfer_seconds\": ([0-9.]+)")));
  EXPECT_GE(std::stod(seconds[1]), c.shortestTransferSeconds) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TransferRules,
    testing::Values(
        // The device has the whole image; only its final ACK is lost.
        TransferRuleCase{"ALostFinalAckIsLeftToTheVersionCheck", "--drop-final-ack", "", 0,
                         "\"result\": \"upgraded\", \"reason\": \"\", \"message\": \"the device "
                         "did not acknowledge the last block; it reports the image's version\"",
                         "false", "upgrade: restarted, software version 3.1.5", ""},
        // ... but a device that already ran the image's version cannot show it took the image.
        TransferRuleCase{"ALostFinalAckOfADeviceOnTheImagesVersionStaysIncomplete",
                         "--drop-final-ack --software-version 3.1.5", "--reinstall", 1,
                         "\"result\": \"failed\", \"reason\": \"transfer_incomplete\", "
                         "\"message\": \"the transfer did not complete: 710144 of 710623 bytes "
                         "acknowledged",
                         "false", "dropped the final ACK", ""},
        // A pause of 4 s, the ACK resent every second: within the transfer timeout.
        TransferRuleCase{"APauseShorterThanTheTransferTimeoutIsSurvived",
                         "--pause-after-blocks 400 --pause-seconds 4", "", 0,
                         "\"result\": \"upgraded\", \"reason\": \"\", \"message\": \"\"", "true",
                         "tftp: fault: the pause is over", "", 4.0},
        // A longer pause: given up after --transfer-timeout, and the device is told.
        TransferRuleCase{
            "APauseLongerThanTheTransferTimeoutEndsWithAnErrorToTheDevice",
            "--pause-after-blocks 400 --pause-seconds 7", "--transfer-timeout 5", 1,
            "\"reason\": \"transfer_incomplete\", \"message\": \"the transfer did not "
            "complete: 204800 of 710623 bytes acknowledged (possible causes: the device stopped "
            "acknowledging for 5 s;",
            "false", "tftp: datagram: ERROR 0 \"timed out: no ACK for 5 s\", 30 bytes", ""},
        // The first request abandoned, the second from a new port: served there.
        TransferRuleCase{"ARequestFromANewPortRestartsTheTransfer", "--new-port-request", "", 0,
                         "\"result\": \"upgraded\", \"reason\": \"\", \"message\": \"\"", "true",
                         "tftp: fault: asking again from a new port",
                         ": sending the image again (restart 1 of 5)", 1.0}),
    test::RowName());

// Every host of 127.0.6.0/24 but a device (.1) and a refusing address (.99) drops what it is
// sent; the connection requests to them (SYN) are counted.
const char* const kSilentHosts =
    "table ip silent {\n"
    "  counter syns {}\n"
    "  chain output {\n"
    "    type filter hook output priority 0; policy accept;\n"
    "    ip daddr 127.0.6.0/24 ip daddr != { 127.0.6.1, 127.0.6.99 } tcp flags syn counter name "
    "syns drop\n"
    "    ip daddr 127.0.6.0/24 ip daddr != { 127.0.6.1, 127.0.6.99 } drop\n"
    "  }\n"
    "}\n";

// The results of `status 127.0.6.1-41 127.0.6.99`: the device answers, the 40 silent hosts have
// no answer, the last refuses; the silent hosts were each asked about twice (the system repeats
// a request once in a second's attempt, perhaps twice under load; ten attempts would be 400).
void ExpectSilentAndRefusingHosts(const Outcome& run) {
  EXPECT_EQ(run.exitCode, 1);
  std::vector<std::string> lines = LinesByAddress(run.out);
  ASSERT_EQ(lines.size(), 42u) << run.out;
  EXPECT_THAT(lines[0], HasSubstr("{\"address\": \"127.0.6.1\", \"result\": \"ok\""));
  for (std::size_t i = 1; i <= 40; ++i) {
    EXPECT_THAT(lines[i], HasSubstr("\"address\": \"127.0.6." + std::to_string(i + 1) +
                                    "\", \"result\": \"failed\", \"reason\": \"no_answer\", "
                                    "\"message\": \"no answer "
                                    "(nothing at this address, or a firewall drops the "
                                    "connection)\""));
  }
  EXPECT_THAT(lines[41], HasSubstr("{\"address\": \"127.0.6.99\", \"result\": \"failed\", "
                                   "\"reason\": \"refused\", \"message\": \"connection refused "
                                   "(is this a VRX device?)\""));
  std::smatch syns;
  ASSERT_TRUE(
      std::regex_search(run.ruleset, syns, std::regex("counter syns \\{\\s*packets (\\d+)")))
      << run.ruleset;
  EXPECT_GE(std::stoi(syns[1]), 80) << run.ruleset;
  EXPECT_LE(std::stoi(syns[1]), 320) << run.ruleset;
}

TEST_F(FleetEndToEnd, SilentHostsHaveNoAnswerAfterTwoAttemptsAndARefusingOneSaysSo) {
  if (std::system("command -v nft >/dev/null") != 0)
    GTEST_SKIP() << "needs nft (Debian package nftables) for the silent hosts";
  Outcome run =
      Run({{"127.0.6.1", 1, ""}}, "status 127.0.6.1-41 127.0.6.99 --connect-timeout 1 --json", "",
          "", kSilentHosts);
  ExpectSilentAndRefusingHosts(run);
}

TEST_F(FleetEndToEnd, ALowLimitOfOpenFilesPacesTheConnectionsInsteadOfFailingThem) {
  if (std::system("command -v nft >/dev/null && command -v prlimit >/dev/null") != 0)
    GTEST_SKIP() << "needs nft (nftables) and prlimit (util-linux)";
  // A hard limit of 40 open files leaves room for some connections at once, not for 41.
  Outcome run = Run({{"127.0.6.1", 1, ""}},
                    "status 127.0.6.1-41 127.0.6.99 --connect-timeout 1 --jobs 2 --json",
                    "prlimit --nofile=40:40", "", kSilentHosts);
  EXPECT_THAT(run.out, Not(HasSubstr("open files")));
  ExpectSilentAndRefusingHosts(run);
}

// The lines of `out` whose result and reason are these.
std::size_t CountResults(const std::string& out, const std::string& result,
                         const std::string& reason) {
  return Count(out, "\"result\": \"" + result + "\", \"reason\": \"" + reason + "\"");
}

TEST_F(FleetEndToEnd, AnImageNoDeviceTakesHaltsTheRunAfterTheFirstDevice) {
  // Every device reports its old version after the restart: the first wave (one device) fails
  // its version check, and no other device is asked.
  Outcome run = Run({{"127.0.2.10", 12, "--restart-seconds 1 --report-version 3.0.2"}},
                    "upgrade --yes --allow-stand-in --restart-wait 2 --verify-timeout 4 --json "
                    "127.0.2.10-21");
  EXPECT_EQ(run.exitCode, 3) << run.out;
  EXPECT_EQ(Count(run.deviceLog, "GET /admin/upgrade?"), 1u) << run.deviceLog;
  EXPECT_THAT(run.deviceLog, HasSubstr("devsim[127.0.2.10]: http: 127.0.0.1"));
  const std::string halt = "halted: 1 device failed after the upgrade request (the limit is 0)";
  std::vector<std::string> lines = LinesByAddress(run.out);
  ASSERT_EQ(lines.size(), 12u) << run.out;
  EXPECT_THAT(lines[0], HasSubstr("\"127.0.2.10\", \"result\": \"failed\", \"reason\": "
                                  "\"version_mismatch\""));
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_THAT(lines[i], HasSubstr("\"result\": \"skipped\", \"reason\": \"halted\", "
                                    "\"message\": \"" +
                                    halt + "\""));
  for (const std::string& line : lines)
    EXPECT_THAT(line, HasSubstr("\"halted\": true")) << line;
  EXPECT_EQ(
      WithoutRunId(SummaryOf(run.out)),
      "{\"summary\": {\"devices\": 12, \"upgraded\": 0, \"current\": 0, \"would_upgrade\": 0, "
      "\"failed\": 1, \"skipped\": 11, \"waves\": [1, 11], \"dry_run\": false, \"halted\": "
      "true, \"halt_reason\": \"" +
          halt + "\", \"interrupted\": 0, \"waves_run\": 1, \"failed_after_request\": 1}}");
  // The progress lines tell the plan, the wave and the halt.
  EXPECT_THAT(run.err, HasSubstr("plan: 12 devices in 2 waves (1, 11); the run halts at the first "
                                 "failure after the upgrade request in the first wave, then when "
                                 "more than 2 devices failed after the upgrade request\n"));
  EXPECT_THAT(run.err, HasSubstr(" wave 1 of 2: 1 device\n"));
  EXPECT_THAT(run.err, HasSubstr(" at once: 1 at a time in wave 1, 3 at once from wave 2 (never "
                                 "more than the failure limit + 1, less the failures counted, nor "
                                 "than --jobs 32); estimated duration "));
  EXPECT_THAT(run.err,
              HasSubstr(" " + halt + ": no new upgrade request; devices under way finish\n"));
}

// A device that already runs the image's version is left alone unless --reinstall;
// --skip-current is still accepted and changes nothing.
TEST_F(FleetEndToEnd, ADeviceAlreadyCurrentIsReflashedOnlyWithReinstall) {
  struct Case {
    const char* option;
    const char* result;
    std::size_t requests;
  };
  for (const Case& c : {Case{"", "current", 0}, Case{"--skip-current", "current", 0},
                        Case{"--reinstall", "upgraded", 1}}) {
    std::filesystem::remove(dir_ + "/devices-0.log");  // each run's requests alone
    Outcome run = Run({{"127.0.2.10", 1, "--restart-seconds 1 --software-version 3.1.5"}},
                      "upgrade --yes --allow-stand-in --restart-wait 2 --verify-timeout 6 --json " +
                          std::string(c.option) + " 127.0.2.10");
    EXPECT_EQ(run.exitCode, 0) << c.option << "\n" << run.out;
    EXPECT_EQ(Count(run.deviceLog, "GET /admin/upgrade?"), c.requests) << c.option;
    EXPECT_THAT(run.out, HasSubstr("\"result\": \"" + std::string(c.result) + "\"")) << c.option;
  }
}

// The halt rule acts inside a wave: with no failure tolerated (four devices or fewer, one wave)
// one device goes at a time, so a bad image reaches one of them only.
TEST_F(FleetEndToEnd, WithNoFailureToleratedOnlyOneDeviceGetsABadImage) {
  Outcome run = Run({{"127.0.2.10", 4, "--restart-seconds 1 --report-version 3.0.2"}},
                    "upgrade --yes --allow-stand-in --restart-wait 2 --verify-timeout 6 --json "
                    "127.0.2.10-13");
  EXPECT_EQ(run.exitCode, 3) << run.out;
  EXPECT_EQ(Count(run.deviceLog, "GET /admin/upgrade?"), 1u) << run.deviceLog;
  EXPECT_THAT(SummaryOf(run.out), HasSubstr("\"failed\": 1, \"skipped\": 3, \"waves\": [4]"));
  EXPECT_THAT(run.err, HasSubstr(" at once: 1 at a time (never more than the failure limit + 1, "
                                 "less the failures counted, nor than --jobs 32)"));
}

// The status page is read again just before each upgrade request: a unit swapped in after the
// query is not asked, nor one that now runs a newer version.
TEST_F(FleetEndToEnd, AUnitSwappedAfterTheQueryIsNotAsked) {
  Outcome run = Run(
      {{"127.0.2.10", 1, "--restart-seconds 1 --swap-after-pages 1 --swap-mac 00:0e:08:ff:00:01"},
       {"127.0.2.11", 1,
        "--restart-seconds 1 --swap-after-pages 1 "
        "--swap-version 3.2.0"}},
      "upgrade --yes --allow-stand-in --restart-wait 2 --verify-timeout 6 --json "
      "127.0.2.10-11");
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_EQ(Count(run.deviceLog, "GET /admin/upgrade?"), 0u) << run.deviceLog;
  std::vector<std::string> lines = LinesByAddress(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_THAT(lines[0], HasSubstr("\"result\": \"skipped\", \"reason\": \"identity_changed\", "
                                  "\"message\": \"another unit answers at this address now (MAC "
                                  "00:0E:08:A1:2B:3C at the query, 00:0e:08:ff:00:01 now)\", "
                                  "\"product\": \"VRX-0712\", \"mac\": \"00:0e:08:ff:00:01\""));
  EXPECT_THAT(lines[1], HasSubstr("\"result\": \"skipped\", \"reason\": \"guard_version\""));
  EXPECT_THAT(lines[1], HasSubstr("\"version_before\": \"3.2.0\""));
  EXPECT_THAT(SummaryOf(run.out), HasSubstr("\"halted\": false"));
}

// After the restart the MAC must be the one read before the request: another unit there is a
// failure after the request, and with the defaults the run halts after the first wave.
TEST_F(FleetEndToEnd, AnotherUnitAfterTheRestartFailsAndHaltsTheRun) {
  Outcome run =
      Run({{"127.0.2.10", 5, "--restart-seconds 1 --mac-after-restart 00:0e:08:ff:00:02"}},
          "upgrade --yes --allow-stand-in --restart-wait 2 --verify-timeout 6 --json "
          "127.0.2.10-14");
  EXPECT_EQ(run.exitCode, 3) << run.out;
  EXPECT_EQ(Count(run.deviceLog, "GET /admin/upgrade?"), 1u) << run.deviceLog;
  std::vector<std::string> lines = LinesByAddress(run.out);
  ASSERT_EQ(lines.size(), 5u) << run.out;
  EXPECT_THAT(lines[0],
              HasSubstr("\"result\": \"failed\", \"reason\": \"identity_changed\", \"message\": "
                        "\"another unit answers at this address after the restart (MAC "
                        "00:0E:08:A1:2B:3C before, 00:0e:08:ff:00:02 now): this device's state is "
                        "unknown\""));
  EXPECT_THAT(SummaryOf(run.out),
              HasSubstr("\"halt_reason\": \"halted: 1 device failed after the upgrade request (the "
                        "limit is 0)\""));
}

TEST_F(FleetEndToEnd, MoreFailuresThanAllowedInAWaveSkipEveryLaterDevice) {
  // The first three devices refuse the image (their old version after the restart); the fourth
  // would take it; eight more wait for the second wave.
  Outcome run = Run({{"127.0.2.10", 3, "--restart-seconds 1 --report-version 3.0.2"},
                     {"127.0.2.13", 9, "--restart-seconds 1"}},
                    "upgrade --yes --allow-stand-in --waves 4,100% --max-failures 2 "
                    "--restart-wait 3 --verify-timeout 6 127.0.2.10-21");
  // No more than the limit + 1 in flight: the three first get the image and fail, the fourth
  // of the wave is never asked.
  EXPECT_EQ(run.exitCode, 3) << run.out;
  EXPECT_EQ(Count(run.deviceLog, "GET /admin/upgrade?"), 3u) << run.deviceLog;
  const std::string halt = "halted: 3 devices failed after the upgrade request (the limit is 2)";
  std::vector<std::string> rows = Lines(run.out);
  ASSERT_GE(rows.size(), 14u) << run.out;
  for (int i = 0; i < 3; ++i)
    EXPECT_THAT(rows[1 + i], testing::StartsWith("127.0.2.1" + std::to_string(i) + "  failed "));
  for (int i = 13; i <= 21; ++i) {
    const std::string& row = rows[static_cast<std::size_t>(i - 9)];
    EXPECT_THAT(row, testing::StartsWith("127.0.2." + std::to_string(i) + "  skipped "));
    EXPECT_THAT(row, testing::EndsWith("  " + halt));
  }
  EXPECT_EQ(rows[13], "failed 3, skipped 9; waves: 4, 8");
  EXPECT_EQ(rows[14], "The run " + halt +
                          ". Once the cause is found, run the same command again: the devices "
                          "already upgraded end current, the others go on.");
}

TEST_F(FleetEndToEnd, ADryRunAsksNoDeviceToUpgradeAndPrintsThePlan) {
  // Five devices that would upgrade and one of another model; no --yes is needed.
  Outcome run = Run({{"127.0.2.10", 5, ""}, {"127.0.2.15", 1, "--product VRX-0730"}},
                    "upgrade --dry-run --allow-stand-in 127.0.2.10-15");
  EXPECT_EQ(run.exitCode, 1) << run.err;  // one device would not be upgraded
  EXPECT_THAT(run.deviceLog, HasSubstr("GET /admin/advanced"));
  EXPECT_THAT(run.deviceLog, Not(HasSubstr("/admin/upgrade")));
  EXPECT_THAT(run.err,
              HasSubstr(" plan (dry run): 5 devices in 2 waves (1, 4); the run halts at "
                        "the first failure after the upgrade request in the first wave, "
                        "then when more than 1 device failed after the upgrade request\n"));
  EXPECT_THAT(run.err, HasSubstr(" at once: 1 at a time in wave 1, 2 at once from wave 2 (never "
                                 "more than the failure limit + 1, less the failures counted, nor "
                                 "than --jobs 32); estimated duration "));
  EXPECT_THAT(run.out,
              testing::ContainsRegex("\n127\\.0\\.2\\.10 +would upgrade +VRX-0712 +3\\.0\\.2 "
                                     ".* would upgrade from 3\\.0\\.2 to 3\\.1\\.5 in wave "
                                     "1 of 2\n"));
  EXPECT_THAT(run.out, HasSubstr("in wave 2 of 2\n"));
  EXPECT_THAT(run.out, testing::ContainsRegex("\n127\\.0\\.2\\.15 +skipped .*model mismatch"));
  // No password was given: the summary says what a dry run cannot see.
  EXPECT_THAT(run.out,
              testing::EndsWith("\nwould upgrade 5, skipped 1; planned waves: 1, 4\nNo password "
                                "was given: a device that asks for one only for the upgrade "
                                "request looks like \"would upgrade\" here and would fail (give "
                                "it with --password-file or VRX_PASSWORD).\n"));

  // Every device would upgrade: exit 0, and the JSON says it was a dry run.
  run = Run({{"127.0.2.10", 5, ""}}, "upgrade --dry-run --allow-stand-in --json 127.0.2.10-14");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.deviceLog, Not(HasSubstr("/admin/upgrade")));
  EXPECT_EQ(CountResults(run.out, "would upgrade", ""), 5u) << run.out;
  EXPECT_THAT(SummaryOf(run.out), HasSubstr("\"would_upgrade\": 5, \"failed\": 0, \"skipped\": 0, "
                                            "\"waves\": [1, 4], \"dry_run\": true, \"halted\": "
                                            "false, \"halt_reason\": \"\", \"interrupted\": 0, "
                                            "\"waves_run\": 0, \"failed_after_request\": 0}"));
}

// The question says what the plan leaves out and why (the first five addresses of each reason),
// marks the re-installs, and with a limit no failure count can pass says the run never halts.
TEST_F(FleetEndToEnd, OnATerminalThePlanSaysWhatItLeavesOut) {
  if (std::system("command -v tmux >/dev/null") != 0)
    GTEST_SKIP() << "needs tmux";
  const std::string d = ShellQuote(dir_);
  std::ofstream(dir_ + "/empty-password").close();
  WriteTerminalScript({{"127.0.2.10", 2, ""},
                       {"127.0.2.12", 1, "--software-version 3.1.5"},
                       {"127.0.2.13", 2, "--product VRX-0730"},
                       {"127.0.2.15", 7, "--software-version 3.2.0"}},
                      ShellQuote(VRX_UPGRADE_BINARY) +
                          " upgrade --allow-stand-in --reinstall --max-failures 5 127.0.2.10-21 "
                          "--password-file " +
                          d + "/empty-password");
  TmuxSession session("unshare -n -m -- sh " + d + "/terminal.sh", 200, 40);
  ASSERT_TRUE(session.Started());
  ASSERT_TRUE(session.WaitForText("Go ahead? [y/N]")) << session.Screen();
  const std::string screen = session.Screen();
  EXPECT_THAT(screen, HasSubstr("About to upgrade 3 devices to VRX-0712 firmware 3.1.5:\n"
                                "  2 x VRX-0712 3.0.2\n"
                                "  1 x VRX-0712 3.1.5 (re-install)\n"
                                "First wave: 127.0.2.10 127.0.2.11 127.0.2.12\n"
                                "Left out: 9 devices\n"
                                "  2 guard_model: 127.0.2.13 127.0.2.14\n"
                                "  7 guard_version: 127.0.2.15 127.0.2.16 127.0.2.17 127.0.2.18 "
                                "127.0.2.19 \u2026 and 2 more\n"
                                "Plan: 3 devices in 1 wave (3); the run never halts on failures "
                                "after the upgrade request (the limit, 5, is not below the 3 "
                                "devices to upgrade).\n"
                                "At once: 3 at once"))
      << screen;
  session.Type("n");
  session.SendKeys("Enter");
  ASSERT_TRUE(session.WaitForText("exit status ")) << session.Screen();
}

// Ctrl-C at the question ends the run like a "no", and its end is still written: the table and
// its summary on the terminal (stdout), the summary line last in --output.
TEST_F(FleetEndToEnd, CtrlCAtTheQuestionStillWritesTheSummary) {
  if (std::system("command -v tmux >/dev/null") != 0)
    GTEST_SKIP() << "needs tmux";
  const std::string d = ShellQuote(dir_);
  std::ofstream(dir_ + "/empty-password").close();
  WriteTerminalScript({{"127.0.2.10", 1, ""}},
                      ShellQuote(VRX_UPGRADE_BINARY) +
                          " upgrade --allow-stand-in 127.0.2.10 --output " + d +
                          "/results.jsonl --password-file " + d + "/empty-password");
  TmuxSession session("unshare -n -m -- sh " + d + "/terminal.sh", 200, 30);
  ASSERT_TRUE(session.Started());
  ASSERT_TRUE(session.WaitForText("Go ahead? [y/N]")) << session.Screen();
  session.SendKeys("C-c");
  ASSERT_TRUE(session.WaitForText("exit status ")) << session.Screen();
  const std::string screen = session.Screen();
  EXPECT_THAT(screen, HasSubstr("vrx-upgrade: not confirmed: no device was asked to upgrade\n"));
  EXPECT_THAT(screen, testing::ContainsRegex("\n127\\.0\\.2\\.10 +skipped .*not confirmed"));
  EXPECT_THAT(screen, HasSubstr("\nskipped 1; waves: 1\n")) << screen;
  EXPECT_THAT(SummaryOf(ReadFile(dir_ + "/results.jsonl")),
              HasSubstr("\"skipped\": 1, \"waves\": [1], \"dry_run\": false, \"halted\": false"));
  EXPECT_THAT(ReadFile(dir_ + "/devices-0.log"), Not(HasSubstr("/admin/upgrade")));
}

TEST_F(FleetEndToEnd, OnATerminalThePlanIsAskedAfterTheQueriesAndANoAsksNoDevice) {
  if (std::system("command -v tmux >/dev/null") != 0)
    GTEST_SKIP() << "needs tmux";
  // Six devices, one of them already at another version: the question comes once every device
  // was queried, with the plan on one screen.
  const std::string d = ShellQuote(dir_);
  std::ofstream(dir_ + "/empty-password").close();
  WriteTerminalScript({{"127.0.2.10", 5, ""}, {"127.0.2.15", 1, "--software-version 3.0.9"}},
                      ShellQuote(VRX_UPGRADE_BINARY) +
                          " upgrade --allow-stand-in 127.0.2.10-15 --password-file " + d +
                          "/empty-password");
  TmuxSession session("unshare -n -m -- sh " + d + "/terminal.sh", 200, 30);
  ASSERT_TRUE(session.Started());
  ASSERT_TRUE(session.WaitForText("Go ahead? [y/N]")) << session.Screen();
  std::string screen = session.Screen();
  EXPECT_THAT(screen, Not(HasSubstr("plan: ")));  // said once, in the question
  EXPECT_THAT(screen, HasSubstr("About to upgrade 6 devices to VRX-0712 firmware 3.1.5:\n"
                                "  5 x VRX-0712 3.0.2\n"
                                "  1 x VRX-0712 3.0.9\n"
                                "First wave: 127.0.2.10\n"
                                "Plan: 6 devices in 2 waves (1, 5); the run halts at the first "
                                "failure after the upgrade request in the first wave, then when "
                                "more than 1 device failed after the upgrade request.\n"))
      << screen;
  // Every device was queried before the question.
  EXPECT_EQ(Count(ReadFile(dir_ + "/devices-0.log") + ReadFile(dir_ + "/devices-1.log"),
                  "GET /admin/advanced"),
            6u);
  session.Type("n");
  session.SendKeys("Enter");
  ASSERT_TRUE(session.WaitForText("exit status ")) << session.Screen();
  screen = session.Screen();
  EXPECT_THAT(screen, HasSubstr("vrx-upgrade: not confirmed: no device was asked to upgrade\n"));
  EXPECT_THAT(screen, HasSubstr("exit status 2"));
  EXPECT_THAT(ReadFile(dir_ + "/devices-0.log") + ReadFile(dir_ + "/devices-1.log"),
              Not(HasSubstr("/admin/upgrade")));
}

// A scan's JSON lines are the next command's devices file, also once several runs' lines were
// appended to it; the short options stand for the long ones, and -q leaves the table and its
// closing summary but no progress line.
TEST_F(FleetEndToEnd, ScanResultsFeedTheNextCommandAlsoFromAFileOfSeveralRuns) {
  const std::vector<Devices> fleet = {{"127.0.9.9", 2, ""}};
  Outcome scan = Run(fleet, "scan 127.0.9.8/29 --json");
  ASSERT_EQ(scan.exitCode, 0) << scan.err;
  ASSERT_EQ(DeviceLines(scan.out).size(), 2u) << scan.out;
  std::ofstream(dir_ + "/found.jsonl") << scan.out;

  Outcome dryRun =
      Run(fleet, "-q -j 2 upgrade --devices " + dir_ +
                     "/found.jsonl --dry-run --allow-stand-in --output " + dir_ + "/dry-run.jsonl");
  EXPECT_EQ(dryRun.exitCode, 0) << dryRun.err;
  EXPECT_EQ(dryRun.err, "");
  EXPECT_THAT(dryRun.out, testing::ContainsRegex("\n127\\.0\\.9\\.9 +would upgrade "));
  EXPECT_THAT(dryRun.out, testing::ContainsRegex("\n127\\.0\\.9\\.10 +would upgrade "));
  EXPECT_THAT(dryRun.out, HasSubstr("\nwould upgrade 2; planned waves: 2\n"));
  EXPECT_THAT(dryRun.deviceLog, Not(HasSubstr("/admin/upgrade")));

  // The scan's lines, the dry run's (its summary among them) and the scan's again, as
  // --output appending run after run leaves them.
  const std::string dryRunLines = ReadFile(dir_ + "/dry-run.jsonl");
  ASSERT_THAT(dryRunLines, HasSubstr("{\"summary\": "));
  std::ofstream(dir_ + "/runs.jsonl") << scan.out << dryRunLines << scan.out;
  Outcome status = Run(fleet, "status --devices " + dir_ + "/runs.jsonl --json");
  EXPECT_EQ(status.exitCode, 0) << status.err;
  std::vector<std::string> lines = LinesByAddress(status.out);
  ASSERT_EQ(lines.size(), 2u) << status.out;
  EXPECT_THAT(lines[0], HasSubstr("{\"address\": \"127.0.9.9\", \"result\": \"ok\""));
  EXPECT_THAT(lines[1], HasSubstr("{\"address\": \"127.0.9.10\", \"result\": \"ok\""));
}

// A network as the target: every host address but the network's and broadcast, a silent one
// failed as a single silent address is.
TEST_F(FleetEndToEnd, ANetworkTargetAsksEachHostAndASilentOneHasNoAnswer) {
  if (std::system("command -v nft >/dev/null") != 0)
    GTEST_SKIP() << "needs nft (Debian package nftables) for the silent host";
  const std::string rules =
      "table ip silent {\n"
      "  chain output {\n"
      "    type filter hook output priority 0; policy accept;\n"
      "    ip daddr 127.0.9.18 drop\n"
      "  }\n"
      "}\n";
  Outcome run = Run({{"127.0.9.17", 1, ""}}, "status 127.0.9.16/30 --connect-timeout 1 --json", "",
                    "", rules);
  EXPECT_EQ(run.exitCode, 1);
  std::vector<std::string> lines = LinesByAddress(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_THAT(lines[0], HasSubstr("{\"address\": \"127.0.9.17\", \"result\": \"ok\""));
  EXPECT_THAT(lines[1], HasSubstr("{\"address\": \"127.0.9.18\", \"result\": \"failed\", "
                                  "\"reason\": \"no_answer\""));
}

// The journal of a run, read back: the run's record and end, each device's steps in the order
// they began, with what each carries, as the JSON lines tell the same run.
TEST_F(FleetEndToEnd, TheJournalHoldsTheRunAndEachDevicesSteps) {
  Outcome run = Run({{"127.0.0.13", 1, "--restart-seconds 1"},
                     {"127.0.0.14", 1, "--software-version 3.1.5"},
                     {"127.0.0.15", 1, "--product VRX-0730"}},
                    std::string(kUpgrade) + " 127.0.0.13 127.0.0.14 127.0.0.15");
  const std::string db = dir_ + "/history/history.db";
  std::smatch id;
  ASSERT_TRUE(std::regex_search(run.out, id, std::regex("\"run_id\": \"([^\"]+)\""))) << run.out;
  EXPECT_EQ(Rows(db,
                 "SELECT run_id, arguments, image_version, image_sha256, user, dry_run, "
                 "outcome, halt_reason, exit_code, host <> '', ended_at >= started_at "
                 "FROM runs"),
            std::vector<std::string>{
                std::string(id[1]) +
                "|[\"upgrade\",\"--yes\",\"--allow-stand-in\",\"--restart-wait\",\"3\",\"--json\","
                "\"127.0.0.13\",\"127.0.0.14\",\"127.0.0.15\"]|3.1.5|" +
                ImageSha256() + "|root|0|completed|-|" + std::to_string(run.exitCode) + "|1|1"});
  EXPECT_EQ(Rows(db, "SELECT device, address FROM devices ORDER BY device"),
            (std::vector<std::string>{"0|127.0.0.13", "1|127.0.0.14", "2|127.0.0.15"}));
  // The file the device was asked for, as its log has it.
  std::smatch asked;
  ASSERT_TRUE(std::regex_search(run.deviceLog, asked,
                                std::regex("GET /admin/upgrade\\?tftp://127.0.0.1:69(/\\S+)")));
  const std::string columns =
      "SELECT step, product, mac, software_version, serial, verdict, file_name, port, bytes, "
      "last_block_acknowledged, same_unit, result, reason FROM steps WHERE device = ";
  const std::string before = "VRX-0712|00:0E:08:A1:2B:3C|3.0.2|VX0712A0418263";
  EXPECT_EQ(Rows(db, columns + "0 ORDER BY id"),
            (std::vector<std::string>{
                "queried|" + before + "|-|-|-|-|-|-|-|-",
                "verdict|-|-|-|-|pass|-|-|-|-|-|-|-",
                "re-read|" + before + "|-|-|-|-|-|-|-|-",
                "asked|-|-|-|-|-|" + std::string(asked[1]) + "|69|-|-|-|-|-",
                "transfer-started|-|-|-|-|-|-|-|-|-|-|-|-",
                "transfer-ended|-|-|-|-|-|-|-|710623|1|-|-|-",
                "restart-wait|-|-|-|-|-|-|-|-|-|-|-|-",
                "checked|VRX-0712|00:0E:08:A1:2B:3C|3.1.5|VX0712A0418263|-|-|-|-|-|1|-|-",
                "result|-|-|-|-|-|-|-|710623|-|-|upgraded|-",
            }));
  EXPECT_EQ(
      Rows(db,
           "SELECT step, verdict, result, reason FROM steps WHERE device = 1 "
           "ORDER BY id"),
      (std::vector<std::string>{"queried|-|-|-", "verdict|current|-|-", "result|-|current|-"}));
  EXPECT_EQ(Rows(db,
                 "SELECT step, verdict, result, reason, message FROM steps WHERE device = 2 "
                 "ORDER BY id"),
            (std::vector<std::string>{
                "queried|-|-|-|-",
                "verdict|hold|-|guard_model|model mismatch: the device is a "
                "VRX-0730, the image is for VRX-0712 (--force to upgrade anyway)",
                "result|-|skipped|guard_model|model mismatch: the device is a VRX-0730, the image "
                "is for VRX-0712 (--force to upgrade anyway)"}));
  // Each step as it began: in the order of writing, within the run's start and end.
  EXPECT_EQ(Rows(db,
                 "SELECT count(*) FROM steps s JOIN runs r USING (run_id) WHERE s.at < "
                 "r.started_at OR s.at > r.ended_at OR EXISTS (SELECT 1 FROM steps t WHERE "
                 "t.id < s.id AND t.at > s.at)"),
            std::vector<std::string>{"0"});
}

// While another program holds the journal's lock (from the first device's upgrade request on,
// longer than the busy timeout), the second device's upgrade request never leaves: its asked
// record cannot be written. The first device, asked already, goes through its restart and check
// and is reported; the run says the journal could not be written and exits 1.
TEST_F(FleetEndToEnd, NoUpgradeRequestLeavesWhileItsRecordCannotBeWritten) {
  const std::string d = ShellQuote(dir_);
  // Takes the write lock on "lock" and holds it until its input ends.
  std::ofstream(dir_ + "/locker.py")
      << "import sqlite3, sys\n"
         "db = None\n"
         "for line in sys.stdin:\n"
         "    if line.strip() == 'lock':\n"
         "        db = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)\n"
         "        db.execute('BEGIN IMMEDIATE')\n"
         "        print('locked', flush=True)\n"
         "if db is not None:\n"
         "    db.execute('ROLLBACK')\n";
  std::string script =
      "ip link set lo up || exit 90\n" + PrivateHistory() + "pids=" + d + "/device-pids\n";
  script += StartDevices({{"127.0.0.13", 2, "--restart-seconds 1"}});
  script += "mkfifo " + d + "/orders\npython3 " + d +
            "/locker.py /var/lib/vrx-upgrade/history.db <" + d + "/orders >" + d +
            "/locker.out 2>&1 &\nlocker=$!\nexec 7>" + d + "/orders\n";
  script += ShellQuote(VRX_UPGRADE_BINARY) +
            " upgrade --yes --allow-stand-in --restart-wait 1 --json 127.0.0.13 127.0.0.14 >" + d +
            "/out 2>" + d + "/err </dev/null &\nupgrade=$!\n";
  script += "first_asked() { grep -q 'devsim\\[127.0.0.13\\]: http: .*GET /admin/upgrade' " + d +
            "/devices-0.log; }\n";
  script += "within 600 'the first upgrade request' first_asked || echo never > " + d + "/missed\n";
  script += "echo lock >&7\nlocked() { grep -q locked " + d + "/locker.out; }\n";
  script += "within 200 'the lock taken' locked || echo never > " + d + "/missed\n";
  script +=
      "within 4800 'vrx-upgrade to end' sh -c \"! kill -0 $upgrade 2>/dev/null\" ||\n"
      "  { kill -KILL $upgrade; stop_devices; exit 94; }\n";
  script += "wait $upgrade\necho $? > " + d + "/rc\nexec 7>&-\nwait $locker\n" + KeepHistory();
  script += "stop_devices\n";
  std::ofstream(dir_ + "/run.sh") << script;
  const int status =
      std::system(("unshare -n -m -- sh " + d + "/run.sh 2>" + d + "/script.err").c_str());
  const std::string out = ReadFile(dir_ + "/out");
  const std::string log = ReadFile(dir_ + "/devices-0.log");
  ASSERT_EQ(status, 0) << ReadFile(dir_ + "/script.err")
                       << "\nlocker: " << ReadFile(dir_ + "/locker.out");
  EXPECT_EQ(ReadFile(dir_ + "/missed"), "") << ReadFile(dir_ + "/script.err") << log;
  EXPECT_EQ(ReadFile(dir_ + "/rc"), "1\n");
  EXPECT_THAT(log, HasSubstr("devsim[127.0.0.13]: upgrade: restarted, software version 3.1.5"));
  EXPECT_THAT(
      log,
      Not(testing::ContainsRegex("devsim\\[127\\.0\\.0\\.14\\]: http: [^\n]*GET /admin/upgrade")));
  const std::string why =
      "the history could not be written (cannot write the history file "
      "/var/lib/vrx-upgrade/history.db: database is locked)";
  EXPECT_THAT(LinesByAddress(out),
              testing::ElementsAre(
                  HasSubstr("\"address\": \"127.0.0.13\", \"result\": \"upgraded\""),
                  HasSubstr("\"address\": \"127.0.0.14\", \"result\": \"failed\", \"reason\": "
                            "\"interrupted\", \"message\": \"not asked to upgrade: " +
                            why + "\"")))
      << out;
  EXPECT_THAT(ReadFile(dir_ + "/err"),
              HasSubstr("\nvrx-upgrade: cannot write the history file /var/lib/vrx-upgrade/"
                        "history.db: database is locked: no new upgrade request; the devices "
                        "already asked finish\n"));
  // Kept: what was written before the lock, the first device's asked record among it; the
  // second device's steps end before its re-read; no end record.
  const std::string db = dir_ + "/history/history.db";
  const std::vector<std::string> first =
      Rows(db, "SELECT step FROM steps WHERE device = 0 ORDER BY id LIMIT 4");
  EXPECT_EQ(first, (std::vector<std::string>{"queried", "verdict", "re-read", "asked"}));
  EXPECT_EQ(Rows(db, "SELECT step FROM steps WHERE device = 1 ORDER BY id"),
            (std::vector<std::string>{"queried", "verdict"}));
  EXPECT_EQ(Rows(db, "SELECT outcome FROM runs"), std::vector<std::string>{"-"});
}

}  // namespace
}  // namespace vrx::test
