// The real vrx-upgrade command line against simulated devices (vrx-devsim, one process or
// several with --count) in a private network namespace that each test creates: 127.x addresses
// only, ports 80 and 69 of the namespace's own. stdin is not a terminal, so progress comes as
// plain timestamped lines on stderr and the results on stdout.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/tmux_session.h"

namespace vrx::test {
namespace {

using testing::HasSubstr;
using testing::Not;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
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
  double seconds = 0;
};

class FleetEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a private network namespace";
    char pattern[] = "/tmp/vrx-fleet-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    if (dir_.empty())
      return;
    if (HasFailure()) {
      std::cerr << "stderr of vrx-upgrade:\n" << ReadFile(dir_ + "/err") << "\n";
    }
    std::filesystem::remove_all(dir_);
  }

  // Starts the devices, waits until each listens, runs vrx-upgrade with `arguments` (shell
  // words) and `environment`; with `interruptWhen`, sends it Ctrl-C (SIGINT) once a device log
  // shows that pattern; `firewall` is loaded into nft first; `wrapper` (shell words) runs
  // vrx-upgrade.
  Outcome Run(const std::vector<Devices>& fleet, const std::string& arguments,
              const std::string& environment = "", const std::string& interruptWhen = "",
              const std::string& firewall = "", const std::string& wrapper = "") {
    const std::string d = ShellQuote(dir_);
    std::string script = "ip link set lo up || exit 90\n";
    if (!firewall.empty()) {
      std::ofstream(dir_ + "/rules.nft") << firewall;
      script += "nft -f " + d + "/rules.nft || exit 92\n";
    }
    int listening = 0;
    for (std::size_t i = 0; i < fleet.size(); ++i) {
      script += ShellQuote(VRX_DEVSIM_BINARY) + " --listen " + fleet[i].first + " --count " +
                std::to_string(fleet[i].count) + " --log " + d + "/devices-" + std::to_string(i) +
                ".log " + fleet[i].options + " & echo $! >> " + d + "/device-pids\n";
      listening += fleet[i].count;
    }
    script += "tries=0\nuntil [ \"$(cat " + d +
              "/devices-*.log 2>/dev/null | grep -c 'listening on')\" -ge " +
              std::to_string(listening) +
              " ]; do tries=$((tries + 1)); [ $tries -gt 400 ] && exit 91; sleep 0.05; done\n";
    script += "env " + environment + " " + wrapper + " " + ShellQuote(VRX_UPGRADE_BINARY) + " " +
              arguments + " >" + d + "/out 2>" + d + "/err </dev/null &\nupgrade=$!\n";
    if (!interruptWhen.empty()) {
      script += "until grep -q " + ShellQuote(interruptWhen) + " " + d +
                "/devices-*.log; do sleep 0.02; done\nkill -INT $upgrade\n";
    }
    script += "wait $upgrade\necho $? > " + d + "/rc\n";
    if (!firewall.empty())
      script += "nft list ruleset > " + d + "/ruleset\n";  // with its counters
    script += "kill $(cat " + d + "/device-pids) 2>/dev/null\nwait\n";
    std::ofstream(dir_ + "/run.sh") << script;

    const auto start = std::chrono::steady_clock::now();
    int status = std::system(("unshare -n -- sh " + d + "/run.sh").c_str());
    Outcome outcome;
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(status, 0) << "the namespace script failed";
    outcome.out = ReadFile(dir_ + "/out");
    outcome.err = ReadFile(dir_ + "/err");
    std::string rc = ReadFile(dir_ + "/rc");
    outcome.exitCode = rc.empty() ? -1 : std::stoi(rc);
    outcome.ruleset = ReadFile(dir_ + "/ruleset");
    for (std::size_t i = 0; i < fleet.size(); ++i)
      outcome.deviceLog += ReadFile(dir_ + "/devices-" + std::to_string(i) + ".log");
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

  std::string dir_;
};

constexpr const char* kUpgrade = "upgrade --yes --allow-stand-in --restart-wait 3 --json";

TEST_F(FleetEndToEnd, OneDeviceWithAPassword) {
  std::ofstream(dir_ + "/password") << "demo\n";
  Outcome run = Run({{"127.0.0.13", 1, "--user admin --password demo --restart-seconds 2"}},
                    std::string(kUpgrade) + " 127.0.0.13 --password-file " + dir_ + "/password");
  EXPECT_EQ(run.exitCode, 0);
  std::vector<std::string> lines = Lines(run.out);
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
  // Progress: plain timestamped lines, the last one the result.
  std::vector<std::string> progress = Lines(run.err);
  ASSERT_FALSE(progress.empty());
  for (const std::string& line : progress)
    EXPECT_THAT(line, testing::MatchesRegex("[0-9-]+T[0-9:]+ 127\\.0\\.0\\.13 .*"));
  EXPECT_THAT(progress.back(), testing::EndsWith(" 127.0.0.13 upgraded"));
}

TEST_F(FleetEndToEnd, AWrongPasswordFailsThatDeviceBeforeAnyUpgradeRequest) {
  Outcome run = Run({{"127.0.0.13", 1, "--user admin --password demo"}}, "status 127.0.0.13",
                    "VRX_PASSWORD=nope");
  EXPECT_EQ(run.exitCode, 0);  // the device answered
  EXPECT_THAT(run.out, HasSubstr("password required"));
  EXPECT_THAT(run.out, HasSubstr("wrong password: the device refused user 'admin'"));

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
  std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_THAT(lines[static_cast<std::size_t>(i)],
                HasSubstr("{\"address\": \"127.0.1." + std::to_string(10 + i) +
                          "\", \"result\": \"upgraded\""));
  }
  EXPECT_THAT(run.deviceLog, HasSubstr("devsim[127.0.1.10]: tftp: fault: dropped ACK"));
  const std::string sha = "sha256 " + ImageSha256();
  std::size_t whole = 0;
  for (std::size_t at = run.deviceLog.find(sha); at != std::string::npos;
       at = run.deviceLog.find(sha, at + 1))
    ++whole;
  EXPECT_EQ(whole, 50u);
}

TEST_F(FleetEndToEnd, CtrlCEndsTheRunWithAResultLineForEveryDevice) {
  Outcome run = Run({{"127.0.1.10", 20, "--restart-seconds 2"}},
                    std::string(kUpgrade) + " 127.0.1.10-29", "", "tftp: OACK");
  EXPECT_EQ(run.exitCode, 1);
  std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 20u) << run.out;
  for (const std::string& line : lines) {
    EXPECT_THAT(
        line,
        HasSubstr(
            "\"result\": \"failed\", \"reason\": \"interrupted\", \"message\": \"interrupted\""))
        << line;
  }
  // Ended at once: transfers in flight abandoned, no restart waited for.
  EXPECT_LT(run.seconds, 20);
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
  std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_THAT(lines[0],
              HasSubstr("{\"address\": \"127.0.3.20\", \"result\": \"password required\""));
  EXPECT_THAT(lines[1], HasSubstr("{\"address\": \"127.0.3.21\", \"result\": \"ok\""));
  EXPECT_THAT(lines[1], HasSubstr("\"software_version\": \"3.0.2\""));
  // 253 silent hosts, waited for at once, a second each: a few seconds, not 253.
  EXPECT_LT(run.seconds, 30);
}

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
  std::vector<std::string> lines = Lines(run.out);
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
                    "status 127.0.6.1-41 127.0.6.99 --connect-timeout 1 --jobs 2 --json", "", "",
                    kSilentHosts, "prlimit --nofile=40:40");
  EXPECT_THAT(run.out, Not(HasSubstr("open files")));
  ExpectSilentAndRefusingHosts(run);
}

}  // namespace
}  // namespace vrx::test
