// The wizard's side of the transfer (the Waiting and Upload dialogs over the engine's TFTP
// server), the restart wait and the version check after it, on loopback with a scripted user, a
// clock whose sleeps of the restart wait pass at once, a fake device web server and a test TFTP
// client. Waits have deadlines and say what they saw; nothing is counted exactly under load.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/wizard/firmware_upload.h"
#include "core/bounded_copy.h"
#include "platform/clock.h"
#include "support/named_case.h"
#include "support/private_network.h"
#include "support/seen_by_user.h"
#include "support/tftp_rig.h"
#include "support/tftp_test_client.h"
#include "support/wizard_machine_stage.h"
#include "ui/dialog_templates.h"
#include "upgrade/tftp_server.h"

namespace vrx::app {
namespace {

using test::FakeResponse;
using test::kLoopback;
using test::kSecondLoopback;
using test::TftpRig;
using test::TftpTestClient;
using Bytes = std::vector<uint8_t>;

// ---- Version check after the restart ----

struct VerifyCase {
  std::string name;
  std::vector<FakeResponse> web;  // the answers to the status queries, in order
  std::string deviceVersion;      // unused when the web script is given
  int32_t phoneVariant;
  UpgradePhaseValue phase;
  std::size_t queries;  // status queries the device sees; with timeLimited, at most
  std::vector<std::string> messages;
  bool success;
  std::string versionBefore = "3.0.2";
  // The check runs until no query may start any more (kCheckLimitMs after the first); every
  // query was asked again.
  bool timeLimited = false;
};

// Each unanswered status query takes at least this long (3 s in the product), measured on the
// machine's clock: the rig's clock runs ahead with every poll of a Connecting dialog.
constexpr uint32_t kQuerySpacingMs = 200;
// No query starts later than this after the first (120 s in the product): queries at 0, 200,
// 400, 600 and 800 ms.
constexpr uint32_t kCheckLimitMs = 900;

class Verification : public testing::TestWithParam<VerifyCase> {};

// The machine's real clock, counting the sleeps with no Connecting dialog on screen: a query
// asked again keeps its dialog up until the next one starts.
class GapWatchingClock : public platform::Clock {
 public:
  explicit GapWatchingClock(const ui::ScriptedHost& host) : host_(host) {}
  uint32_t Milliseconds() override { return platform::SystemClock().Milliseconds(); }
  void Sleep(uint32_t milliseconds) override {
    bool open = false;
    for (const ui::DialogRecord& record : host_.DialogsOf(ui::kConnectingDialog))
      open = open || !record.destroyed;
    if (!open)
      ++gaps_;
    platform::SystemClock().Sleep(milliseconds);
  }
  int Gaps() const { return gaps_; }

 private:
  const ui::ScriptedHost& host_;
  int gaps_ = 0;
};

const std::string kNoResponse = "Upgrade Failed: No Response From VRX";

TEST_P(Verification, QueriesComparesAndShowsTheOutcome) {
  const VerifyCase& c = GetParam();
  TftpRig rig(2000, "3.1.7(GXc)", c.web);
  rig.ctx->firmwareImage.phoneVariant = c.phoneVariant;
  rig.ctx->SetPhase(c.phase);
  rig.ctx->settings.minimumDirectVersion = "2.9.0";
  rig.ctx->settings.statusQuerySpacingMs = kQuerySpacingMs;
  rig.ctx->settings.statusCheckLimitMs = kCheckLimitMs;
  // The server as the round left it, for the firmware's round after a transition image (on the
  // rig's clock, which outlives it).
  ASSERT_NE(rig.OpenServer(), 0);
  GapWatchingClock clock(rig.host);
  rig.ctx->clock = &clock;
  // The version the device reported before the upgrade: never taken for the new one, and
  // asked again while the device reports it.
  CopyBounded(rig.ctx->device.info.softwareVersion, c.versionBefore);
  ASSERT_TRUE(test::BringMachineTo(*rig.ctx, upgrade::UpgradeStage::Verifying));

  const auto start = std::chrono::steady_clock::now();
  const WizardOutcome outcome = VerifyUpgradedVersion(RoundOf(*rig.ctx, true));

  if (c.success)
    EXPECT_EQ(outcome, WizardOutcome::Upgraded);
  else if (c.messages.empty())
    EXPECT_EQ(outcome, WizardOutcome::GoOn) << "the transition image is in: the firmware follows";
  else
    EXPECT_NE(outcome, WizardOutcome::Upgraded);
  const std::size_t queries = rig.web->RequestCount();
  if (c.timeLimited) {
    // A loaded machine may fit fewer queries into the time, never more.
    EXPECT_LE(queries, c.queries);
    EXPECT_GE(queries, 2u);
  } else {
    EXPECT_EQ(queries, c.queries);
  }
  // The queries asked again (all of them when the time ran out) were spaced out. The product
  // counts whole milliseconds, so each spacing may end up to 1 ms early on this finer clock.
  const std::size_t spaced = c.timeLimited ? queries : queries - 1;
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count(),
            static_cast<long long>(spaced * (kQuerySpacingMs - 1)));
  EXPECT_EQ(rig.host.DialogsOf(ui::kConnectingDialog).size(), queries);
  EXPECT_EQ(clock.Gaps(), 0) << "waited for the next query with no dialog on screen";
  for (const test::ReceivedRequest& r : rig.web->Requests()) {
    EXPECT_EQ(r.bytes.rfind("GET /admin/advanced HTTP/1.1\r\n", 0), 0u) << r.bytes;
  }
  // What the wizard then tells the user.
  std::vector<std::string> messages;
  if (const char* message = WizardEndOf(outcome).message)
    messages.push_back(message);
  EXPECT_EQ(messages, c.messages);
  EXPECT_TRUE(rig.host.MessageBoxTexts().empty()) << "the check shows no box itself";
}

FakeResponse Page(const std::string& version) {
  return FakeResponse::Send(test::StatusPageWithVersion(version));
}
const FakeResponse kSilence = FakeResponse::CloseWithoutAnswer();
const auto kTarget = UpgradePhaseValue::Target;
const auto kTransition = UpgradePhaseValue::Transition;
const std::string kMismatch = "Upgrade Failed: Version not matching";

INSTANTIATE_TEST_SUITE_P(
    Answers, Verification,
    testing::Values(
        VerifyCase{"SameVersion", {Page("3.1.7(GXc)")}, "", 0, kTarget, 1, {}, true},
        VerifyCase{"AnswerOnlyToTheThirdQuery",
                   {kSilence, kSilence, Page("3.1.7(GXc)")},
                   "",
                   0,
                   kTarget,
                   3,
                   {},
                   true},
        VerifyCase{"OtherLetterCase", {Page("3.1.7(gxc)")}, "", 0, kTarget, 1, {kMismatch}, false},
        VerifyCase{
            "ExtraTextAfter", {Page("3.1.7(GXc) beta")}, "", 0, kTarget, 1, {kMismatch}, false},
        VerifyCase{"PrefixOnly", {Page("3.1.7")}, "", 0, kTarget, 1, {kMismatch}, false},
        VerifyCase{"VariantImageSkipsTheComparison", {Page("0.0.1")}, "", 1, kTarget, 1, {}, true},
        VerifyCase{"NoAnswerUntilTheTimeIsUp",
                   {kSilence},
                   "",
                   0,
                   kTarget,
                   5,
                   {kNoResponse},
                   false,
                   "3.0.2",
                   true},
        // The device serves its old page while it writes its flash, then the new version.
        VerifyCase{"OldPageThenTheNewVersion",
                   {Page("3.0.2"), kSilence, Page("3.0.2"), Page("3.1.7(GXc)")},
                   "",
                   0,
                   kTarget,
                   4,
                   {},
                   true},
        VerifyCase{"OldPageUntilTheTimeIsUp",
                   {Page("3.0.2")},
                   "",
                   0,
                   kTarget,
                   5,
                   {kMismatch},
                   false,
                   "3.0.2",
                   true},
        // An answer with a version, then silence: that answer decides the message.
        VerifyCase{"OldPageThenSilenceUntilTheTimeIsUp",
                   {Page("3.0.2"), kSilence},
                   "",
                   0,
                   kTarget,
                   5,
                   {kMismatch},
                   false,
                   "3.0.2",
                   true},
        VerifyCase{"AnotherVersionIsReportedAtOnce",
                   {Page("3.0.9")},
                   "",
                   0,
                   kTarget,
                   1,
                   {kMismatch},
                   false},
        // The expected version ends the check even when the device reported it before.
        VerifyCase{"ExpectedVersionAlsoWhenItWasThereBefore",
                   {Page("3.1.7(GXc)")},
                   "",
                   0,
                   kTarget,
                   1,
                   {},
                   true,
                   "3.1.7(GXc)"},
        VerifyCase{"VariantImageAsksAgainOnlyWithoutAnAnswer",
                   {kSilence, Page("3.0.2")},
                   "",
                   1,
                   kTarget,
                   2,
                   {},
                   true},
        VerifyCase{"TransitionExpectsMinimumVersionAndShowsNoDialog",
                   {Page("2.9.0")},
                   "",
                   0,
                   kTransition,
                   1,
                   {},
                   false},
        VerifyCase{
            "TransitionMismatch", {Page("3.1.7(GXc)")}, "", 0, kTransition, 1, {kMismatch}, false},
        // A page without the Software Version row: the version read before the restart is
        // cleared, even when it already was the image's.
        VerifyCase{"PageWithoutTheVersionRow",
                   {FakeResponse::Send("HTTP/1.1 200 OK\r\n\r\n<html></html>")},
                   "",
                   0,
                   kTarget,
                   1,
                   {kMismatch},
                   false,
                   "3.1.7(GXc)"}),
    vrx::test::RowName());

// ---- Port search ----

// Holds UDP ports on loopback so that the listener must look further.
struct HeldPorts {
  std::vector<int> fds;
  void Hold(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return;
    }
    fds.push_back(fd);
  }
  ~HeldPorts() {
    for (int fd : fds)
      ::close(fd);
  }
};

// The port search runs in a network namespace of its own, from the product's first port 69, so
// that no other test's sockets stand in the way. Each case runs in a child process.
TEST(TftpPortSearchDeathTest, TakesTheFirstFreePortFromTheFirstOne) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a private network namespace";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int taken : {0, 1, 3}) {
    EXPECT_EXIT(
        {
          if (!vrx::test::EnterPrivateNetwork())
            std::_Exit(6);
          TftpRig rig(0);
          rig.ctx->settings.tftpFirstPort = 69;
          HeldPorts held;
          for (int i = 0; i < taken; ++i)
            held.Hold(static_cast<uint16_t>(69 + i));
          if (held.fds.size() != static_cast<std::size_t>(taken))
            std::_Exit(7);
          const uint16_t port = rig.OpenServer();
          std::fprintf(stderr, "bound port %u\n", static_cast<unsigned>(port));
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "bound port " + std::to_string(69 + taken) + "\n")
        << taken << " taken";
  }
}

// The server's first port is the device's machine's policy's, not the settings' own.
TEST(TftpServerRules, FirstPortComesFromTheMachinesPolicy) {
  TftpRig rig(1024);
  upgrade::Policy policy = upgrade::WizardPolicy("3.1.7", "", false);
  policy.tftpFirstPort = test::FreeLoopbackPort(SOCK_DGRAM);
  ASSERT_NE(policy.tftpFirstPort, rig.ctx->settings.tftpFirstPort);
  rig.ctx->machine = std::make_unique<WizardMachine>(policy, rig.ctx->device.address, kLoopback);
  const ServerOpened opened = OpenFirmwareServer(*rig.ctx, kLoopback);
  EXPECT_EQ(opened.end, WizardOutcome::GoOn);
  EXPECT_EQ(opened.port, policy.tftpFirstPort)
      << "settings' port " << rig.ctx->settings.tftpFirstPort;
}

TEST(TftpPortSearchDeathTest, AllHundredPortsTakenEndsTheProcess) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a private network namespace";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!vrx::test::EnterPrivateNetwork())
          std::_Exit(6);
        TftpRig rig(0);
        rig.ctx->settings.tftpFirstPort = 69;
        HeldPorts held;
        for (int i = 0; i < 100; ++i)
          held.Hold(static_cast<uint16_t>(69 + i));
        if (held.fds.size() != 100)
          std::_Exit(7);
        StartMachine(*rig.ctx);
        EndWizard(rig.host, rig.ctx->ending, OpenFirmwareServer(*rig.ctx, kLoopback).end);
        std::fprintf(stderr, "bound a port that was held\n");
      },
      testing::ExitedWithCode(0), "Upgrade Failed: Can't bind TFTP listener socket");
}

// ---- Read requests: which are served ----

struct DropCase {
  std::string name;
  Bytes datagram;
  uint32_t source;
};

Bytes Request(const std::string& name, uint16_t opcode = 1) {
  Bytes b = TftpTestClient::ReadRequest(name);
  b[1] = static_cast<uint8_t>(opcode);
  return b;
}

class ListenerDrops : public testing::TestWithParam<DropCase> {};

// The dropped datagram goes first; the matching request after it. By the time the matching
// request's OACK arrives, the listener has dealt with the other one, and any answer to it
// would already sit in its sender's queue (loopback delivers at once).
TEST_P(ListenerDrops, AnswersNothingAndGoesOnWaiting) {
  const DropCase& c = GetParam();
  TftpRig rig(1500);
  const uint16_t port = rig.OpenServer();
  WizardOutcome outcome = WizardOutcome::GoOn;
  std::thread server([&] { outcome = rig.ServeRound(); });

  TftpTestClient intruder(c.source);
  intruder.SendRaw(c.datagram, port);
  TftpTestClient device;
  test::FetchResult fetched = device.Fetch(port, "/vrx1f3a.bi1");
  server.join();

  EXPECT_FALSE(intruder.HasPending()) << "the dropped datagram was answered";
  EXPECT_TRUE(fetched.complete);
  EXPECT_EQ(fetched.bytes, rig.image);
  EXPECT_EQ(fetched.serverPort, port) << "the transfer runs on the listener's port";
  EXPECT_EQ(outcome, WizardOutcome::Upgraded);
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, ListenerDrops,
    testing::Values(DropCase{"OtherName", Request("/vrx0000.bi1"), kLoopback},
                    DropCase{"UpperCase", Request("/VRX1F3A.BI1"), kLoopback},
                    DropCase{"LongerName", Request("/vrx1f3a.bi1.bak"), kLoopback},
                    DropCase{"ShorterName", Request("/vrx1f3a.bi"), kLoopback},
                    DropCase{"WriteRequest", Request("/vrx1f3a.bi1", 2), kLoopback},
                    DropCase{"Data", Bytes{0, 3, 0, 1, 'x'}, kLoopback},
                    DropCase{"Ack", Bytes{0, 4, 0, 0}, kLoopback},
                    DropCase{"Error", Bytes{0, 5, 0, 1, 'x', 0}, kLoopback},
                    DropCase{"OneByte", Bytes{1}, kLoopback},
                    DropCase{"NameWithoutNul", Bytes{0, 1, '/', 'v', 'r', 'x'}, kLoopback},
                    DropCase{"RightNameFromAnotherHost", Request("/vrx1f3a.bi1"), kSecondLoopback}),
    vrx::test::RowName());

TEST(WaitingDialog, WaitingDialogStepsItsCounterAndWrapsAt1000) {
  TftpRig rig(700);
  const uint16_t port = rig.OpenServer();
  WizardOutcome outcome = WizardOutcome::GoOn;
  std::thread server([&] { outcome = rig.ServeRound(); });
  // Let the waiting dialog poll past one wrap before the device asks.
  ASSERT_TRUE(rig.host.WaitUntil([&] {
    auto waits = rig.host.DialogsOf(ui::kWaitingDialog);
    return !waits.empty() && waits[0].visible && waits[0].progress.count(ui::kProgressBarId) != 0 &&
           waits[0].progress.at(ui::kProgressBarId).positions.size() > 1003;
  }));
  TftpTestClient device;
  test::FetchResult fetched = device.Fetch(port, "/vrx1f3a.bi1");
  server.join();
  ASSERT_TRUE(fetched.complete);

  ui::DialogRecord waiting = rig.host.DialogsOf(ui::kWaitingDialog).at(0);
  EXPECT_TRUE(waiting.destroyed);
  EXPECT_EQ(waiting.Text(kHelpTextId), kWaitingHelpText);
  const ui::ProgressRecord& bar = waiting.progress.at(ui::kProgressBarId);
  EXPECT_EQ(bar.low, 0);
  EXPECT_EQ(bar.high, 1000);
  ASSERT_GT(bar.positions.size(), 1003u);
  // 0 at the start, then 1, 2, ..., 999, 0, 1, ...
  for (std::size_t i = 0; i < 1003; ++i)
    EXPECT_EQ(bar.positions[i], static_cast<int>(i % 1000)) << i;
}

// ---- The transfer on the wire ----

struct LossCase {
  std::string name;
  std::size_t imageSize;
  test::LossPlan loss;
};

class LossyPeer : public testing::TestWithParam<LossCase> {};

TEST_P(LossyPeer, StillGetsEveryByte) {
  const LossCase& c = GetParam();
  TftpRig rig(c.imageSize);
  const uint16_t port = rig.OpenServer();
  WizardOutcome outcome = WizardOutcome::GoOn;
  std::thread server([&] { outcome = rig.ServeRound(); });
  TftpTestClient device;
  test::FetchResult fetched = device.Fetch(port, "/vrx1f3a.bi1", c.loss);
  server.join();
  EXPECT_TRUE(fetched.complete);
  EXPECT_EQ(fetched.bytes, rig.image);
  EXPECT_EQ(outcome, WizardOutcome::Upgraded);
  ASSERT_EQ(rig.host.DialogsOf(ui::kUploadDialog).size(), 1u);
  ui::DialogRecord upload = rig.host.DialogsOf(ui::kUploadDialog).at(0);
  EXPECT_TRUE(upload.destroyed);
}

INSTANTIATE_TEST_SUITE_P(Plans, LossyPeer,
                         testing::Values(LossCase{"NoLoss", 710623, {}},
                                         LossCase{"EveryFifthDataLost", 5000, {5, 0, 0}},
                                         LossCase{"EveryFourthAckLost", 5000, {0, 4, 0}},
                                         LossCase{"EveryAckDoubled", 20000, {0, 0, 1}},
                                         LossCase{"AllAtOnce", 6000, {7, 3, 2}}),
                         vrx::test::RowName());

// The progress titles of the upload dialog, in order.
std::vector<std::string> UploadTitles(TftpRig& rig) {
  std::vector<std::string> titles;
  for (const std::string& caption : rig.host.Captions()) {
    if (caption.rfind("Uploading ", 0) == 0)
      titles.push_back(caption);
  }
  return titles;
}

TEST(UploadDialog, UploadDialogShowsRangeAndByteTitle) {
  TftpRig rig(1300);
  const uint16_t port = rig.OpenServer();
  WizardOutcome outcome = WizardOutcome::GoOn;
  std::thread server([&] { outcome = rig.ServeRound(); });
  TftpTestClient device;
  test::FetchResult fetched = device.Fetch(port, "/vrx1f3a.bi1");
  server.join();
  ASSERT_TRUE(fetched.complete);
  std::string oack(fetched.oack.begin(), fetched.oack.end());
  EXPECT_EQ(oack, std::string("\0\6tsize\0"
                              "1300\0timeout\0"
                              "5\0",
                              23));
  ui::DialogRecord upload = rig.host.DialogsOf(ui::kUploadDialog).at(0);
  // Block count 3; the bar then turns into the 937-unit restart wait on the same dialog.
  const ui::ProgressRecord& bar = upload.progress.at(ui::kProgressBarId);
  EXPECT_EQ(bar.high, 937);
  // The transfer's positions come before the wait's first 0: the first ACK shows at once, the
  // final ACK always (block count + 1); those between may be skipped (at most one per 20 ms).
  std::vector<int> transfer(bar.positions.begin(),
                            std::find(bar.positions.begin(), bar.positions.end(), 0));
  ASSERT_FALSE(transfer.empty());
  EXPECT_EQ(transfer.front(), 1);
  EXPECT_EQ(transfer.back(), 4);
  EXPECT_TRUE(std::is_sorted(transfer.begin(), transfer.end()));
  std::vector<std::string> titles = UploadTitles(rig);
  ASSERT_FALSE(titles.empty());
  EXPECT_EQ(titles.front(), "Uploading Target Firmware to VRX@127.0.0.1 0/1300 Bytes");
  EXPECT_EQ(titles.back(), "Uploading Target Firmware to VRX@127.0.0.1 1300/1300 Bytes");
  EXPECT_EQ(titles.size(), transfer.size()) << "one title per bar update";
  EXPECT_EQ(upload.caption, "Updating Target Firmware to VRX@127.0.0.1");
}

// A device that asks and then never acknowledges: the transfer fails after its silent periods,
// the restart wait still runs in full on the upload dialog, then the failure is reported and
// the device is not queried.
TEST(UploadDialog, SilentDeviceGetsTheFullWaitThenUploadIncomplete) {
  TftpRig rig(1500);
  const uint16_t port = rig.OpenServer();
  WizardOutcome outcome = WizardOutcome::GoOn;
  std::thread server([&] { outcome = rig.ServeRound(); });
  TftpTestClient device;
  device.SendRaw(TftpTestClient::ReadRequest("/vrx1f3a.bi1"), port);
  server.join();

  EXPECT_TRUE(device.HasPending()) << "the OACK never went out";
  EXPECT_EQ(outcome, WizardOutcome::UploadIncomplete);
  EXPECT_EQ(rig.web->RequestCount(), 0u);
  ASSERT_EQ(rig.host.DialogsOf(ui::kUploadDialog).size(), 1u);
  ui::DialogRecord upload = rig.host.DialogsOf(ui::kUploadDialog).at(0);
  EXPECT_TRUE(upload.destroyed);
  EXPECT_EQ(upload.caption, "Updating Target Firmware to VRX@127.0.0.1");
  const ui::ProgressRecord& bar = upload.progress.at(ui::kProgressBarId);
  EXPECT_EQ(bar.high, 937);
  ASSERT_FALSE(bar.positions.empty());
  EXPECT_EQ(bar.positions.back(), 937);
}

// ---- A device whose final ACK is lost ----

// Fetches the file by hand and never acknowledges its last block; with `repeatPrevious`, the
// ACK of the block before the last goes out again once the last block has come. Returns the
// blocks received.
uint32_t FetchWithoutFinalAck(TftpTestClient& device, uint16_t port, bool repeatPrevious) {
  device.SendRaw(TftpTestClient::ReadRequest("/vrx1f3a.bi1"), port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint32_t blocks = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const Bytes& packet : device.TakePending()) {
      if (packet.size() < 4)
        continue;
      const uint16_t number = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
      if (packet[1] == 6 && blocks == 0) {
        device.SendRaw({0, 4, 0, 0}, port);
      } else if (packet[1] == 3 && number == blocks + 1) {
        ++blocks;
        if (packet.size() - 4 < 512) {
          if (repeatPrevious) {
            const uint16_t previous = static_cast<uint16_t>(number - 1);
            device.SendRaw(
                {0, 4, static_cast<uint8_t>(previous >> 8), static_cast<uint8_t>(previous)}, port);
          }
          return blocks;
        }
        device.SendRaw({0, 4, packet[2], packet[3]}, port);
      }
    }
    usleep(500);
  }
  ADD_FAILURE() << "the last block never came; blocks received: " << blocks;
  return blocks;
}

struct LostFinalAckCase {
  std::string name;
  uint32_t imageSize;
  int32_t phoneVariant;
  std::string versionBefore;  // what the device reported before the upgrade
  std::string versionAfter;   // what its status page says after the restart
  bool repeatPrevious;        // the device asks again for the last block
  std::string message;        // the error box ("": the success dialog)
  std::size_t queries;        // status queries after the restart
  // More queries than `queries`, up to these: a device that reports its version from before
  // the request is asked again until the time is up (how many fit depends on the load).
  std::size_t queriesAtMost = 0;
};

class LostFinalAck : public testing::TestWithParam<LostFinalAckCase> {};

// Every block but the last acknowledged: the version check decides, where it can tell.
TEST_P(LostFinalAck, LeavesTheVerdictToTheVersionCheckWhereItCanTell) {
  const LostFinalAckCase& c = GetParam();
  TftpRig rig(c.imageSize, "3.1.7(GXc)", {Page(c.versionAfter)});
  rig.ctx->settings.statusQuerySpacingMs = kQuerySpacingMs;
  rig.ctx->settings.statusCheckLimitMs = kCheckLimitMs;
  rig.ctx->firmwareImage.phoneVariant = c.phoneVariant;
  CopyBounded(rig.ctx->device.info.softwareVersion, c.versionBefore);
  const uint16_t port = rig.OpenServer();
  WizardOutcome outcome = WizardOutcome::GoOn;
  std::thread server([&] { outcome = rig.ServeRound(); });
  TftpTestClient device;
  const uint32_t blocks = FetchWithoutFinalAck(device, port, c.repeatPrevious);
  server.join();

  EXPECT_EQ(blocks, c.imageSize / 512 + 1);
  if (c.message.empty()) {
    EXPECT_EQ(outcome, WizardOutcome::Upgraded);
  } else {
    const char* message = WizardEndOf(outcome).message;
    EXPECT_EQ(message != nullptr ? message : "", c.message);
    EXPECT_NE(outcome, WizardOutcome::Upgraded);
  }
  if (c.queriesAtMost == 0) {
    EXPECT_EQ(rig.web->RequestCount(), c.queries);
  } else {
    EXPECT_GE(rig.web->RequestCount(), c.queries);
    EXPECT_LE(rig.web->RequestCount(), c.queriesAtMost);
  }
}

const std::string kIncomplete = "Upgrade Failed: Firmware Upload Incomplete";

INSTANTIATE_TEST_SUITE_P(
    Devices, LostFinalAck,
    testing::Values(
        LostFinalAckCase{"NewVersionAfterTheRestart", 1500, 0, "3.0.2", "3.1.7(GXc)", false, "", 1},
        // One block: the OACK's ACK 0 is the only one before the last.
        LostFinalAckCase{"OneBlockImage", 300, 0, "3.0.2", "3.1.7(GXc)", false, "", 1},
        LostFinalAckCase{"OldVersionAfterTheRestart", 1500, 0, "3.0.2", "3.0.2", false, kMismatch,
                         2, 5},
        // The check could not tell: the transfer stays failed, and nothing is asked.
        LostFinalAckCase{"ImageVersionReportedBefore", 1500, 0, "3.1.7(GXc)", "3.1.7(GXc)", false,
                         kIncomplete, 0},
        LostFinalAckCase{"PhoneModelImage", 1500, 1, "3.0.2", "3.1.7(GXc)", false, kIncomplete, 0},
        // The device lacks the last block.
        LostFinalAckCase{"AckBeforeTheLastRepeated", 1500, 0, "3.0.2", "3.1.7(GXc)", true,
                         kIncomplete, 0},
        LostFinalAckCase{"OneBlockImageAckZeroRepeated", 300, 0, "3.0.2", "3.1.7(GXc)", true,
                         kIncomplete, 0}),
    vrx::test::RowName());

// The bar and title of the upload dialog change at most every 20 ms, however fast the blocks
// go, and always after the final ACK.
TEST(UploadDialog, UploadProgressIsThrottledAndEndsAtTheTotal) {
  TftpRig rig(710623);
  const uint16_t port = rig.OpenServer();
  WizardOutcome outcome = WizardOutcome::GoOn;
  std::thread server([&] { outcome = rig.ServeRound(); });
  TftpTestClient device;
  const auto start = std::chrono::steady_clock::now();
  test::FetchResult fetched = device.Fetch(port, "/vrx1f3a.bi1");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  server.join();
  ASSERT_TRUE(fetched.complete);
  ui::DialogRecord upload = rig.host.DialogsOf(ui::kUploadDialog).at(0);
  const std::vector<int>& positions = upload.progress.at(ui::kProgressBarId).positions;
  std::vector<int> transfer(positions.begin(), std::find(positions.begin(), positions.end(), 0));
  ASSERT_FALSE(transfer.empty());
  EXPECT_EQ(transfer.front(), 1);
  EXPECT_EQ(transfer.back(), 1389);
  EXPECT_LE(transfer.size(), static_cast<std::size_t>(took / 20 + 2))
      << "1388 blocks in " << took << " ms";
  std::vector<std::string> titles = UploadTitles(rig);
  EXPECT_EQ(titles.size(), transfer.size()) << "one title per bar update";
  ASSERT_FALSE(titles.empty());
  EXPECT_EQ(titles.back(), "Uploading Target Firmware to VRX@127.0.0.1 710623/710623 Bytes");
}

// ---- Floods from another host on the LAN ----

// Sends junk to the listener's port from a second loopback address, as fast as a busy LAN
// might: ACKs of every kind, read requests for the right name, ERRORs, empty and large
// datagrams.
class Flood {
 public:
  explicit Flood(uint16_t port) : source_(kSecondLoopback), port_(port) {
    thread_ = std::thread([this] {
      const std::vector<Bytes> junk = {
          {0, 4, 0, 0},         {0, 4, 0, 1},      {}, TftpTestClient::ReadRequest("/vrx1f3a.bi1"),
          {0, 5, 0, 1, 'x', 0}, Bytes(1000, 0x5A),
      };
      std::size_t n = 0;
      while (!stop_.load()) {
        for (int burst = 0; burst < 64; ++burst)
          source_.SendRaw(junk[n++ % junk.size()], port_);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      sent_.store(n);
    });
  }
  ~Flood() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable())
      thread_.join();
  }
  std::size_t Sent() const { return sent_.load(); }
  bool Answered() { return source_.HasPending(); }

 private:
  TftpTestClient source_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// A device that answers gets the image, whole and in time, through a flood that started
// while the listener was waiting for its request.
TEST(TftpFlood, DeviceThatAnswersGetsTheImage) {
  TftpRig rig(200000);
  const uint16_t port = rig.OpenServer();
  Flood flood(port);
  WizardOutcome outcome = WizardOutcome::GoOn;
  std::thread server([&] { outcome = rig.ServeRound(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  TftpTestClient device;
  test::FetchResult fetched = device.Fetch(port, "/vrx1f3a.bi1", {0, 50, 0});
  flood.Stop();
  server.join();
  EXPECT_GT(flood.Sent(), 1000u);
  EXPECT_TRUE(fetched.complete);
  EXPECT_EQ(fetched.bytes, rig.image);
  EXPECT_FALSE(flood.Answered()) << "the flood's source got an answer";
  EXPECT_EQ(outcome, WizardOutcome::Upgraded);
}

// A device that asks and then goes silent during a flood: the OACK goes out again every 100 ms,
// at most 30 times in all, and the transfer fails at 3 s as it would in silence, no sooner.
TEST(TftpFlood, SilentDeviceFailsNoSoonerThanInSilence) {
  TftpRig rig(200000);
  const uint16_t port = rig.OpenServer();
  Flood flood(port);
  WizardOutcome outcome = WizardOutcome::GoOn;
  std::thread server([&] { outcome = rig.ServeRound(); });
  TftpTestClient device;
  device.SendRaw(TftpTestClient::ReadRequest("/vrx1f3a.bi1"), port);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.host.WaitUntil([&] {
    std::vector<ui::DialogRecord> uploads = rig.host.DialogsOf(ui::kUploadDialog);
    return !uploads.empty() && uploads[0].caption.rfind("Updating", 0) == 0;
  }));
  const auto failedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - asked)
                               .count();
  flood.Stop();
  server.join();
  EXPECT_GE(failedAfter, 3000 - 20);
  // The OACK and its repeats, never more than the first and 29 (how many a loaded machine
  // manages to send is not counted), and nothing else.
  std::vector<Bytes> received = device.TakePending();
  EXPECT_GE(received.size(), 1u);
  EXPECT_LE(received.size(), 30u);
  for (const Bytes& datagram : received)
    EXPECT_EQ(datagram.at(1), 6) << "only OACKs";
  EXPECT_EQ(outcome, WizardOutcome::UploadIncomplete);
  EXPECT_EQ(rig.web->RequestCount(), 0u);
}

}  // namespace
}  // namespace vrx::app

namespace vrx::app {
namespace {

// The upload thread ends the process after the checks: at once in the Target phase; after a
// second request, now in the Target phase, when the first served the transition image. The
// child exits 3 when a fetch went wrong, so only a clean run ends with code 0; what the user
// saw is matched line by line.
const std::string kSeen = "--- what the user saw\n";
const std::string kEnd = "--- end\n$";
const std::string kOneSession = "dialog 114 closed\ndialog 110 closed\ndialog 105 closed\n";

TEST(UploadThreadDeathTest, EndsTheProcessAfterTheTargetSession) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TftpRig rig(3000);
        test::PrintWhatTheUserSawAtExit(rig.host);
        rig.host.AddScript(ui::kSuccessDialog, {ui::scripted::Press(ui::kIdOk)});
        const uint16_t port = rig.StartServer();
        TftpTestClient device;
        test::FetchResult fetched = device.Fetch(port, "/vrx1f3a.bi1");
        if (!fetched.complete || fetched.bytes != rig.image)
          std::_Exit(3);
        // The main thread ends the process on the end the upload thread finds; give up
        // (exit 6) if it never finds one.
        rig.EndOnceTheUploadEnds();
        std::_Exit(6);
      },
      testing::ExitedWithCode(0), kSeen + kOneSession + "dialog 111 ended 1\n" + kEnd);
}

// The transition image brings the minimum direct version, the device reports it after its
// restart, and only then does the upload thread wait for the second request.
struct TransitionRig : TftpRig {
  explicit TransitionRig(std::vector<FakeResponse> webScript = {})
      : TftpRig(3000, "3.1.7(GXc)", std::move(webScript)),
        transition(test::PatternImage(1700, "2.9.0")) {
    std::reverse(transition.begin(), transition.end());
    ctx->settings.transitionImage = transition.data();
    ctx->settings.transitionImageSize = static_cast<uint32_t>(transition.size());
    ctx->settings.minimumDirectVersion = "2.9.0";
    // The checks after the restart: queries 200 ms apart for under a second.
    ctx->settings.statusQuerySpacingMs = kQuerySpacingMs;
    ctx->settings.statusCheckLimitMs = kCheckLimitMs;
    ctx->SetPhase(UpgradePhaseValue::Transition);
    CopyBounded(ctx->device.expectedFileName, "/vrx1f3a.bi0");
  }
  std::vector<uint8_t> transition;
};

TEST(UploadThreadDeathTest, TransitionPhaseServesBothImagesThenEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TransitionRig rig({test::FakeResponse::Send(test::StatusPageWithVersion("2.9.0")),
                           test::FakeResponse::Send(test::StatusPageWithVersion("3.1.7(GXc)"))});
        test::PrintWhatTheUserSawAtExit(rig.host);
        rig.host.AddScript(ui::kSuccessDialog, {ui::scripted::Press(ui::kIdOk)});
        const uint16_t port = rig.StartServer();
        TftpTestClient device;
        test::FetchResult first = device.Fetch(port, "/vrx1f3a.bi0");
        if (!first.complete || first.bytes != rig.transition)
          std::_Exit(3);
        // The second round waits under a new name, and the main thread is asked to send the
        // second request (the device is told by this test instead).
        if (!rig.host.WaitUntil([&] { return rig.host.DialogsOf(ui::kWaitingDialog).size() == 2; }))
          std::_Exit(4);
        const std::string second(FieldText(rig.ctx->device.expectedFileName));
        if (rig.ctx->Phase() != UpgradePhaseValue::Target ||
            !rig.host.DialogsOf(ui::kWaitingDialog)[1].Text(kHelpTextId).empty() ||
            rig.ctx->requestPending.load() != 1 || second == "/vrx1f3a.bi0" ||
            second.substr(second.size() - 4) != ".bi1")
          std::_Exit(4);
        // The second upgrade request, as the main thread tells the machine of it: answered.
        rig.ctx->requestPending.store(-1);
        rig.ctx->machine->Fed([&rig](upgrade::UpgradeMachine& m) {
          m.ExchangeDone(upgrade::RequestOutcome::Answered, rig.ctx->device,
                         rig.ctx->clock->Milliseconds());
        });
        test::FetchResult fetched = device.Fetch(port, second);
        if (!fetched.complete || fetched.bytes != rig.image)
          std::_Exit(5);
        // The main thread ends the process on the end the upload thread finds; give up
        // (exit 6) if it never finds one.
        rig.EndOnceTheUploadEnds();
        std::_Exit(6);
      },
      testing::ExitedWithCode(0),
      kSeen + kOneSession + kOneSession + "dialog 111 ended 1\n" + kEnd);
}

// A first phase that fails ends the process with its message: the upload thread never waits for
// the second request, so the target image is never sent.
struct StopCase {
  std::string name;
  bool deviceAcknowledges;        // false: it asks, then falls silent
  std::vector<FakeResponse> web;  // its status page after the restart
  std::string transcript;         // after the waiting dialog
};

class TransitionStops : public testing::TestWithParam<StopCase> {};

TEST_P(TransitionStops, AtAFailedFirstPhase) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const StopCase& c = GetParam();
  EXPECT_EXIT(
      {
        TransitionRig rig(c.web);
        test::PrintWhatTheUserSawAtExit(rig.host);
        const uint16_t port = rig.StartServer();
        TftpTestClient device;
        if (c.deviceAcknowledges) {
          if (!device.Fetch(port, "/vrx1f3a.bi0").complete)
            std::_Exit(3);
        } else {
          device.SendRaw(TftpTestClient::ReadRequest("/vrx1f3a.bi0"), port);
        }
        rig.EndOnceTheUploadEnds();
        std::_Exit(6);
      },
      testing::ExitedWithCode(0), kSeen + "dialog 114 closed\n" + c.transcript + kEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TransitionStops,
    testing::Values(
        StopCase{"UploadIncomplete",
                 false,
                 {},
                 "dialog 110 closed\nbox: Upgrade Failed: Firmware Upload Incomplete\n"},
        StopCase{"VersionNotMatching",
                 true,
                 {test::FakeResponse::Send(test::StatusPageWithVersion("2.8.9"))},
                 "dialog 110 closed\ndialog 105 closed\nbox: Upgrade Failed: Version not "
                 "matching\n"},
        StopCase{"NoAnswer",
                 true,
                 {FakeResponse::CloseWithoutAnswer()},
                 // Asked again until the time is up: how many queries fit depends on the
                 // machine's load, at least two do.
                 "dialog 110 closed\n(dialog 105 closed\n){2,}"
                 "box: Upgrade Failed: No Response From VRX\n"}),
    vrx::test::RowName());

// Cancel is served while a flood keeps the port busy: in the waiting dialog, and in the upload
// dialog of a transfer whose device fell silent (before that transfer fails).
struct CancelCase {
  std::string name;
  int dialog;
  bool deviceAsks;
};

class CancelUnderFlood : public testing::TestWithParam<CancelCase> {};

TEST_P(CancelUnderFlood, EndsWithUserAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const CancelCase& c = GetParam();
  EXPECT_EXIT(
      {
        TftpRig rig(200000);
        test::PrintWhatTheUserSawAtExit(rig.host);
        rig.host.AddScript(c.dialog, {ui::scripted::Wait(3), ui::scripted::Press(ui::kIdCancel)});
        const uint16_t port = rig.OpenServer();
        Flood flood(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::thread server([&] {
          // The round's end, as the main thread makes it.
          EndWizard(rig.host, rig.ctx->ending, rig.ServeRound());
          std::fprintf(stderr, "the round ended without ending the process\n");
          std::_Exit(9);
        });
        TftpTestClient device;
        if (c.deviceAsks)
          device.SendRaw(TftpTestClient::ReadRequest("/vrx1f3a.bi1"), port);
        // The Cancel ends the process; what the user saw tells whether it came in time (a
        // Cancel after the silent transfer failed would show the failure first).
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::fprintf(stderr, "nothing ended the process\n");
        std::_Exit(8);
      },
      testing::ExitedWithCode(0),
      kSeen + (c.deviceAsks ? "dialog 114 closed\ndialog 110 closed\n" : "dialog 114 closed\n") +
          "box: Upgrade Failed: User Abort\n" + kEnd);
}

INSTANTIATE_TEST_SUITE_P(Dialogs, CancelUnderFlood,
                         testing::Values(CancelCase{"Waiting", ui::kWaitingDialog, false},
                                         CancelCase{"Uploading", ui::kUploadDialog, true}),
                         vrx::test::RowName());

}  // namespace
}  // namespace vrx::app
