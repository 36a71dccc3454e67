// The wire transcripts of whole wizard runs against the simulated device, compared with the
// transcripts recorded in golden/: every byte of every HTTP request, every TFTP datagram (once)
// and every port, as vrx-devsim --trace writes them with the values that change by run
// numbered. A change in what the wizard puts on the wire shows as a diff.
//
// Two ways to run the wizard:
// - the real binary through the terminal (the fixture of wizard_end_to_end.h), for the runs a
//   user cancels in a progress dialog;
// - the wizard's sequence inside a child process on a clock ten times faster than the machine's,
//   for the runs that go through the restart wait (30 s) and the spaced status queries, so that
//   a whole upgrade takes seconds while every event keeps its order in time.
//
// To record the transcripts again (after a change on the wire that is meant):
//   VRX_RECORD_GOLDEN=1 ctest --test-dir build/normal -R GoldenTranscript
// and review the diff of tests/e2e/golden/ before committing it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/wizard/build_options.h"
#include "app/wizard/device_requests.h"
#include "app/wizard/startup.h"
#include "app/wizard/upgrade_sequence.h"
#include "app/wizard/wizard_context.h"
#include "app/wizard/wizard_dialogs.h"
#include "e2e/wizard_end_to_end.h"
#include "support/named_case.h"
#include "support/private_network.h"
#include "support/scaled_clock.h"
#include "support/scripted_host.h"
#include "support/seen_by_user.h"
#include "support/temp_dir.h"
#include "ui/dialog_templates.h"

namespace vrx::test {
namespace {

using test::PrintTo;
namespace scripted = ui::scripted;

// --- Comparing with the recorded transcript ------------------------------------------------------

std::string GoldenPath(const std::string& name) {
  return std::string(VRX_GOLDEN_DIR) + "/" + name + ".txt";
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

// Compares the transcript at `tracePath` with golden/<name>.txt and prints the difference; with
// VRX_RECORD_GOLDEN set, writes it there instead.
void ExpectGoldenTranscript(const std::string& name, const std::string& tracePath) {
  const std::string actual = ReadFile(tracePath);
  ASSERT_FALSE(actual.empty()) << "the device wrote no transcript";
  const std::string golden = GoldenPath(name);
  if (std::getenv("VRX_RECORD_GOLDEN") != nullptr) {
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << actual;
    std::cout << "recorded " << golden << "\n";
    return;
  }
  const std::string expected = ReadFile(golden);
  ASSERT_FALSE(expected.empty()) << "no recorded transcript " << golden
                                 << " (record it with VRX_RECORD_GOLDEN=1)";
  if (actual != expected) {
    ADD_FAILURE() << "the wire transcript differs from " << golden << ":\n"
                  << Command("diff -u " + ShellQuote(golden) + " " + ShellQuote(tracePath));
  }
}

// --- The runs a user cancels: the real binary through the terminal -------------------------------

class GoldenTranscriptTerminal : public UpgradeEndToEnd {
 protected:
  std::string Trace() const { return dir_ + "/trace.txt"; }

  void StartTraced(std::vector<std::string> deviceOptions) {
    deviceOptions.push_back("--trace");
    deviceOptions.push_back(Trace());
    Start(deviceOptions);
  }

  void CancelAndExpectUserAbort() {
    session_->SendKeys("Escape");
    ASSERT_TRUE(Wait("Upgrade Failed: User Abort"));
    session_->SendKeys("Enter");
    ExpectExitCodeZero();  // the device is stopped, and its transcript ended, before the exit
  }
};

TEST_F(GoldenTranscriptTerminal, CancelInTheConnectingDialog) {
  StartTraced({"--user", "admin", "--password", "s3cret", "--slow-ms", "600000"});
  EnterDeviceAddress();
  ASSERT_TRUE(Wait("Connecting with VRX"));
  ASSERT_TRUE(DeviceLogged("GET /admin/advanced"));
  CancelAndExpectUserAbort();
  ExpectGoldenTranscript("CancelInTheConnectingDialog", Trace());
}

TEST_F(GoldenTranscriptTerminal, CancelInTheWaitingDialog) {
  StartTraced({"--never-fetch"});
  EnterDeviceAddress();
  ConfirmWithDeviceValues();
  ASSERT_TRUE(Wait("Firmware upload will begin when the VRX is idle"));
  ASSERT_TRUE(DeviceLogged("upgrade: fault: not fetching"));
  CancelAndExpectUserAbort();
  ExpectGoldenTranscript("CancelInTheWaitingDialog", Trace());
}

TEST_F(GoldenTranscriptTerminal, CancelInTheUploadDialog) {
  StartTraced({"--stop-after-blocks", "8"});
  EnterDeviceAddress();
  ConfirmWithDeviceValues();
  ASSERT_TRUE(Wait("Updating Target Firmware to VRX@127.0.0.13", 20000));
  ASSERT_TRUE(DeviceLogged("tftp: fault: silent after 8 blocks"));
  CancelAndExpectUserAbort();
  ExpectGoldenTranscript("CancelInTheUploadDialog", Trace());
}

// The device stops acknowledging after block 8 and waits 4 s, resending ACK 8 every second; Esc
// during that pause. With the box still open the device meets silence until it stops listening.
TEST_F(GoldenTranscriptTerminal, CancelInTheUploadDialogWhileTheDeviceWaits) {
  StartTraced({"--pause-after-blocks", "8", "--pause-seconds", "4"});
  EnterDeviceAddress();
  ConfirmWithDeviceValues();
  ASSERT_TRUE(Wait("Uploading Target Firmware to VRX@127.0.0.13"));
  ASSERT_TRUE(DeviceLogged("tftp: fault: pausing after block 8"));
  session_->SendKeys("Escape");
  ASSERT_TRUE(Wait("Upgrade Failed: User Abort"));
  const std::size_t click = DeviceLogMark();
  ExpectSilenceSince(click);
  session_->SendKeys("Enter");
  ExpectExitCodeZero();
  ExpectGoldenTranscript("CancelInTheUploadDialogWhileTheDeviceWaits", Trace());
}

// The device fetches 2 s after the upgrade request; Esc before that. Its late read request, and
// the two it sends again, find a server that answers nothing.
TEST_F(GoldenTranscriptTerminal, CancelInTheWaitingDialogBeforeALateFetch) {
  StartTraced({"--fetch-after-seconds", "2"});
  EnterDeviceAddress();
  ConfirmWithDeviceValues();
  ASSERT_TRUE(Wait("Firmware upload will begin when the VRX is idle"));
  ASSERT_TRUE(DeviceLogged("upgrade: fault: fetching"));
  ASSERT_TRUE(WaitUntilGone("Connecting with VRX"));  // Esc goes to the Waiting dialog
  session_->SendKeys("Escape");
  ASSERT_TRUE(Wait("Upgrade Failed: User Abort"));
  const std::size_t click = DeviceLogMark();
  ExpectSilenceSince(click);
  session_->SendKeys("Enter");
  ExpectExitCodeZero();
  ExpectGoldenTranscript("CancelInTheWaitingDialogBeforeALateFetch", Trace());
}

// --- Whole upgrades: the wizard's sequence on a fast clock ---------------------------------------

constexpr uint32_t kClockFactor = 10;
// A deadline for a whole run, the clock's 30-second wait and 3-second spacings included.
constexpr int kRunDeadlineMs = 120000;

struct UpgradeCase {
  const char* name;  // also the golden file's name
  std::vector<std::string> deviceOptions;
  std::vector<std::string> passwords;  // typed into each password dialog, in turn
  bool twoPhase = false;
  const char* userSaw;  // the last line of what the user saw before the process ended
  const char* deviceLogged = nullptr;  // a line the device's log must hold (its fault acted)
  // Status pages the device served after it took the image, at least and at most.
  int pagesAfterTheImageAtLeast = 0;
  int pagesAfterTheImageAtMost = 1000;
  // Whether the transcript is compared: not where the number of queries answered depends on
  // how fast the machine runs them.
  bool recorded = true;
};

// The status pages in the device's log after it took the image.
int PagesAfterTheImage(const std::string& log) {
  std::size_t at = log.find("upgrade: image accepted");
  int pages = 0;
  while (at != std::string::npos &&
         (at = log.find("http: status page", at + 1)) != std::string::npos)
    ++pages;
  return pages;
}

// The transition image of the two-phase build: a header with the device's tag and the version
// that lets the device take the firmware image directly afterwards.
const std::vector<uint8_t>& TransitionImage() {
  static const std::vector<uint8_t> image = [] {
    std::vector<uint8_t> bytes(1000, 0x33);
    std::fill(bytes.begin(), bytes.begin() + 128, 0);
    std::memcpy(bytes.data(), "vrx0712", 7);
    std::memcpy(bytes.data() + 92, "3.1.0", 6);
    return bytes;
  }();
  return image;
}

// The child's part: the wizard as RunWizard starts it, with the scripted user and the fast
// clock, its own stderr (which receives what the user saw as the process ends) in `userLog`.
[[noreturn]] void RunWizardInChild(const UpgradeCase& c, const std::string& userLog) {
  const int fd = open(userLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || dup2(fd, STDERR_FILENO) < 0)
    _exit(3);
  static const std::string image = ReadFile(VRX_EMBEDDED_IMAGE_PATH);
  auto* host = new ui::ScriptedHost;  // lives until the process ends
  PrintWhatTheUserSawAtExit(*host);
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  auto* clock = new ScaledClock(
      kClockFactor,
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  auto* ctx = new app::UpgradeContext;
  ctx->dialogs = host;
  ctx->clock = clock;
  app::InitUpgradeTool(*ctx,
                       std::span(reinterpret_cast<const uint8_t*>(image.data()), image.size()));
  if (c.twoPhase)
    app::ApplyUpgradeOptions(*ctx, TransitionImage(), "3.1.0");
  else
    app::ApplyUpgradeOptions(*ctx, {}, "");

  host->AddScript(ui::kWarningDialog, {scripted::Press(ui::kIdOk)});
  host->AddScript(ui::kAddressDialog, {scripted::Type(app::kDeviceAddressId, kDeviceAddress),
                                       scripted::Press(ui::kIdOk)});
  for (const std::string& password : c.passwords) {
    host->AddScript(ui::kPasswordDialog,
                    {scripted::Type(app::kPasswordFieldId, password), scripted::Press(ui::kIdOk)});
  }
  host->AddScript(ui::kConfirmDialog, {scripted::Press(ui::kIdOk)});
  host->AddScript(ui::kTransitionConfirmDialog, {scripted::Press(ui::kIdOk)});
  host->AddScript(ui::kSuccessDialog, {scripted::PressEnter()});
  app::RunUpgradeSequence(*ctx);
  std::fputs("the wizard's sequence returned instead of ending the process\n", stderr);
  _exit(4);
}

// Starts `command` in the calling thread's network namespace, stdout and stderr to /dev/null.
pid_t Spawn(const std::vector<std::string>& command) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : command)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for `pid` to end, up to the deadline; its wait status, or nothing.
std::optional<int> WaitForChild(pid_t pid, int timeoutMs) {
  for (int waited = 0; waited <= timeoutMs; waited += 20) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return status;
    usleep(20 * 1000);
  }
  return std::nullopt;
}

class GoldenTranscriptUpgrade : public testing::TestWithParam<UpgradeCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_TRUE(temp_.Make("vrx-golden"));
    dir_ = temp_.Path();
  }

  test::TempDir temp_;
  std::string dir_;
};

TEST_P(GoldenTranscriptUpgrade, MatchesTheRecordedTranscript) {
  const UpgradeCase& c = GetParam();
  const std::string trace = dir_ + "/trace.txt";
  const std::string deviceLog = dir_ + "/device.log";
  const std::string userLog = dir_ + "/user.txt";
  std::string failure;

  // The device and the wizard share a network namespace of their own: the wizard's own ports
  // (23456 upwards, 69) and the device's (80) are free, and nothing else is there.
  const bool entered = RunInPrivateNetwork([&] {
    std::vector<std::string> device = {VRX_DEVSIM_BINARY,   "--listen", kDeviceAddress,
                                       "--restart-seconds", "0",        "--log",
                                       deviceLog,           "--trace",  trace};
    device.insert(device.end(), c.deviceOptions.begin(), c.deviceOptions.end());
    const pid_t devicePid = Spawn(device);
    bool listening = false;
    for (int waited = 0; waited < 10000 && !listening; waited += 20) {
      listening = ReadFile(deviceLog).find("listening on") != std::string::npos;
      if (!listening)
        usleep(20 * 1000);
    }
    if (!listening) {
      failure = "the device did not start; its log:\n" + ReadFile(deviceLog);
    } else {
      const pid_t wizardPid = fork();
      if (wizardPid == 0)
        RunWizardInChild(c, userLog);
      const std::optional<int> status = WaitForChild(wizardPid, kRunDeadlineMs);
      if (!status) {
        kill(wizardPid, SIGKILL);
        waitpid(wizardPid, nullptr, 0);
        failure = "the wizard did not end within " + std::to_string(kRunDeadlineMs) + " ms";
      } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        failure = "the wizard ended with wait status " + std::to_string(*status);
      }
    }
    // SIGTERM: the device ends its transcript and exits.
    kill(devicePid, SIGTERM);
    if (!WaitForChild(devicePid, 10000)) {
      kill(devicePid, SIGKILL);
      waitpid(devicePid, nullptr, 0);
      failure += "\nthe device did not stop on SIGTERM";
    }
  });
  ASSERT_TRUE(entered) << "cannot enter a private network namespace";
  const std::string userSaw = ReadFile(userLog);
  const std::string log = ReadFile(deviceLog);
  ASSERT_TRUE(failure.empty()) << failure << "\nwhat the user saw:\n"
                               << userSaw << "\ndevice log:\n"
                               << log;

  EXPECT_NE(userSaw.find(std::string(c.userSaw) + "\n--- end\n"), std::string::npos)
      << "expected the user to see last: " << c.userSaw << "\n"
      << userSaw;
  if (c.deviceLogged != nullptr) {
    EXPECT_NE(log.find(c.deviceLogged), std::string::npos) << log;
  }
  const int pages = PagesAfterTheImage(log);
  EXPECT_GE(pages, c.pagesAfterTheImageAtLeast) << log;
  EXPECT_LE(pages, c.pagesAfterTheImageAtMost) << log;
  if (c.recorded)
    ExpectGoldenTranscript(c.name, trace);
}

const std::vector<std::string> kMd5 = {"--user", "admin", "--password", "s3cret", "--qop", "auth"};

INSTANTIATE_TEST_SUITE_P(
    Wizard, GoldenTranscriptUpgrade,
    testing::Values(
        UpgradeCase{"NoPassword", {}, {}, false, "dialog 111 ended 1"},
        UpgradeCase{"DigestMd5", kMd5, {"s3cret"}, false, "dialog 111 ended 1"},
        // The nonce changes with every challenge, and after the restart the old one is stale.
        UpgradeCase{"DigestMd5SessAuthIntRotatingNonce",
                    {"--user", "admin", "--password", "s3cret", "--algorithm", "md5-sess", "--qop",
                     "auth-int", "--nonce", "rotate"},
                    {"s3cret"},
                    false,
                    "dialog 111 ended 1"},
        UpgradeCase{"WrongPasswordThenRight",
                    {"--user", "admin", "--password", "right", "--qop", "auth"},
                    {"wrong", "right"},
                    false,
                    "dialog 111 ended 1"},
        // Lost ACKs are resent by their sender's clock, so the transcript, which keeps each
        // datagram once, is that of a clean transfer; the log shows the losses happened.
        UpgradeCase{"AckLoss",
                    {"--drop-acks", "3", "--seed", "5"},
                    {},
                    false,
                    "dialog 111 ended 1",
                    "tftp: fault: dropped ACK"},
        UpgradeCase{"TwoPhase", {"--software-version", "3.0.2"}, {}, true, "dialog 111 ended 1"},
        // The device takes the image but its web server never comes back: the queries go on
        // for 120 s after the wait, unanswered.
        UpgradeCase{"SilentAfterRestart",
                    {"--restart-seconds", "3600"},
                    {},
                    false,
                    "box: Upgrade Failed: No Response From VRX",
                    nullptr,
                    0,
                    0},
        // The device needs 90 s to come back, 60 s after the wait: the queries still go on.
        UpgradeCase{"BackAfterNinetySeconds",
                    {"--restart-seconds", "9"},
                    {},
                    false,
                    "dialog 111 ended 1",
                    "upgrade: restarted, software version 3.1.5",
                    1,
                    1},
        // The device serves its old page for ever: each answer is asked again, 3 s apart, up to
        // 120 s after the wait (41 queries at most), then the old version is reported.
        UpgradeCase{"OldPageUntilTheTimeIsUp",
                    {"--old-page-seconds", "3600"},
                    {},
                    false,
                    "box: Upgrade Failed: Version not matching",
                    "upgrade: fault: writing the flash",
                    11,
                    41,
                    false}),
    RowName());

}  // namespace
}  // namespace vrx::test
