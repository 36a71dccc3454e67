// The wizard's spine driven by the scripted user against a fake device web server on loopback.

#include "app/wizard/upgrade_sequence.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/wizard/device_requests.h"
#include "app/wizard/startup.h"
#include "app/wizard/wizard_dialogs.h"
#include "core/bounded_copy.h"
#include "platform/clock.h"
#include "support/fake_web_server.h"
#include "support/loopback_port.h"
#include "support/named_case.h"
#include "support/private_network.h"
#include "support/scripted_host.h"
#include "support/seen_by_user.h"
#include "support/wizard_machine_stage.h"
#include "ui/dialog_templates.h"

namespace vrx::app {
namespace {

using ui::kIdCancel;
using ui::kIdOk;
namespace scripted = ui::scripted;

constexpr Ipv4Address kLoopback = 0x7F000001;

const char kStatusPage[] =
    "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<table>"
    "<tr><td>Product Name:</td><td>VRX-0712</td></tr>"
    "<tr><td>Software Version:</td><td>3.0.2</td></tr></table>";

// A small stand-in image: the tag and the version are all the wizard reads.
std::vector<uint8_t> StandInImage() {
  std::vector<uint8_t> image(4096, 0x5A);
  std::fill(image.begin(), image.begin() + 128, 0);
  std::memcpy(image.data(), "vrx0712", 7);
  std::memcpy(image.data() + 92, "3.1.5", 6);
  return image;
}

using test::HeldLoopbackPort;

// Each case runs in a network namespace of its own, so that the ports it takes, holds and lets
// go are not taken meanwhile by other tests' connections or left in TIME_WAIT by them.
class UpgradeSequenceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_TRUE(test::EnterPrivateNetwork());
    ctx_ = std::make_unique<UpgradeContext>();
    ctx_->dialogs = &host_;
    ctx_->clock = &platform::SystemClock();
    MapFirmwareImage(ctx_->firmwareImage, image_);
    ctx_->localAddressList.entries[0] = kLoopback;
    ctx_->device.localAddress = kLoopback;
    ctx_->device.random.Seed(7);
  }

  // The device's web server at `port` on loopback (a port nobody listens on: no device).
  void UseDevicePort(uint16_t port) {
    ctx_->settings.devicePort = port;
    // A free range for the client's bind search, away from other tests' fixed ports.
    ctx_->settings.httpLocalPort = 0;
  }

  void ContinueAndEnterAddress(const char* address) {
    host_.AddScript(ui::kWarningDialog, {scripted::Press(kIdOk)});
    host_.AddScript(ui::kAddressDialog,
                    {scripted::Type(kDeviceAddressId, address), scripted::Press(kIdOk)});
  }

  std::vector<uint8_t> image_ = StandInImage();
  ui::ScriptedHost host_;
  std::unique_ptr<UpgradeContext> ctx_;
};

TEST_F(UpgradeSequenceTest, CancelInTheWarningEndsQuietly) {
  host_.AddScript(ui::kWarningDialog, {scripted::PressEsc()});
  EXPECT_EQ(RunUpgradeSequence(*ctx_), 0);
  EXPECT_TRUE(host_.MessageBoxes().empty());
  EXPECT_TRUE(host_.DialogsOf(ui::kAddressDialog).empty());
}

TEST_F(UpgradeSequenceTest, CancelInTheAddressDialogSendsNothing) {
  test::FakeWebServer device({test::FakeResponse::Send(kStatusPage)});
  UseDevicePort(device.Port());
  host_.AddScript(ui::kWarningDialog, {scripted::Press(kIdOk)});
  host_.AddScript(ui::kAddressDialog,
                  {scripted::Type(kDeviceAddressId, "127.0.0.1"), scripted::PressEsc()});
  EXPECT_EQ(RunUpgradeSequence(*ctx_), 0);
  EXPECT_TRUE(host_.MessageBoxes().empty());
  EXPECT_EQ(device.RequestCount(), 0u);
}

TEST_F(UpgradeSequenceTest, ThePhoneImageUsesThePhoneAddressDialog) {
  std::memcpy(image_.data(), "MORVEL", 6);
  MapFirmwareImage(ctx_->firmwareImage, image_);
  host_.AddScript(ui::kWarningDialog, {scripted::Press(kIdOk)});
  host_.AddScript(ui::kPhoneAddressDialog, {scripted::PressEsc()});
  EXPECT_EQ(RunUpgradeSequence(*ctx_), 0);
  EXPECT_EQ(host_.DialogsOf(ui::kPhoneAddressDialog).size(), 1u);
  EXPECT_TRUE(host_.DialogsOf(ui::kAddressDialog).empty());
}

TEST_F(UpgradeSequenceTest, NoDeviceIsReported) {
  HeldLoopbackPort unused;  // a port number with no TCP listener behind it
  UseDevicePort(unused.Port());
  ContinueAndEnterAddress("127.0.0.1");
  EXPECT_EQ(RunUpgradeSequence(*ctx_), 0);
  EXPECT_EQ(host_.MessageBoxTexts(),
            std::vector<std::string>{"Upgrade Failed: No Response From VRX"});
  EXPECT_TRUE(host_.DialogsOf(ui::kConfirmDialog).empty());
}

TEST_F(UpgradeSequenceTest, CancelInTheConfirmationIsAUserAbortAfterTheQueryOnly) {
  test::FakeWebServer device({test::FakeResponse::Send(kStatusPage)});
  UseDevicePort(device.Port());
  ContinueAndEnterAddress("127.0.0.1");
  host_.AddScript(ui::kConfirmDialog, {scripted::PressEsc()});
  EXPECT_EQ(RunUpgradeSequence(*ctx_), 0);
  EXPECT_EQ(host_.MessageBoxTexts(), std::vector<std::string>{"Upgrade Failed: User Abort"});
  ASSERT_EQ(device.RequestCount(), 1u);
  EXPECT_EQ(device.Requests()[0].bytes.rfind("GET /admin/advanced HTTP/1.1\r\n", 0), 0u);
  auto confirm = host_.DialogsOf(ui::kConfirmDialog);
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_EQ(confirm[0].Text(kSoftwareVersionId), "3.0.2");
}

TEST_F(UpgradeSequenceTest, ATransitionBuildLiftedByTheGateConfirmsWithTheTargetDialog) {
  test::FakeWebServer device({test::FakeResponse::Send(kStatusPage)});
  UseDevicePort(device.Port());
  ctx_->SetPhase(UpgradePhaseValue::Transition);
  ctx_->settings.minimumDirectVersion = "3.0.1";  // the device reports 3.0.2
  ContinueAndEnterAddress("127.0.0.1");
  host_.AddScript(ui::kConfirmDialog, {scripted::PressEsc()});
  EXPECT_EQ(RunUpgradeSequence(*ctx_), 0);
  EXPECT_EQ(ctx_->Phase(), UpgradePhaseValue::Target);
  EXPECT_TRUE(host_.DialogsOf(ui::kTransitionConfirmDialog).empty());
  // The file name was made before the gate ran, in the Transition phase.
  EXPECT_EQ(std::string(ctx_->device.expectedFileName).back(), '0');
}

TEST_F(UpgradeSequenceTest, AnOlderDeviceGetsTheTransitionConfirmation) {
  test::FakeWebServer device({test::FakeResponse::Send(kStatusPage)});
  UseDevicePort(device.Port());
  ctx_->SetPhase(UpgradePhaseValue::Transition);
  ctx_->settings.minimumDirectVersion = "3.1.0";
  ContinueAndEnterAddress("127.0.0.1");
  host_.AddScript(ui::kTransitionConfirmDialog, {scripted::PressEsc()});
  EXPECT_EQ(RunUpgradeSequence(*ctx_), 0);
  EXPECT_EQ(ctx_->Phase(), UpgradePhaseValue::Transition);
  EXPECT_EQ(host_.DialogsOf(ui::kTransitionConfirmDialog).size(), 1u);
}

struct UriCase {
  Ipv4Address address;
  uint16_t port;
  const char* fileName;
  const char* uri;
};

TEST(BuildUpgradeUriTest, NamesAddressPortAndFile) {
  for (const UriCase& c :
       {UriCase{0xC0A8000A, 69, "/vrx1f3a.bi1",
                "/admin/upgrade?tftp://192.168.0.10:69/vrx1f3a.bi1"},
        UriCase{0x0A010002, 70, "/vrx7fff.bi1", "/admin/upgrade?tftp://10.1.0.2:70/vrx7fff.bi1"},
        UriCase{0xFFFFFFFF, 168, "/vrxffff.bi0",
                "/admin/upgrade?tftp://255.255.255.255:168/vrxffff.bi0"}}) {
    char uri[upgrade::kUpgradeUriSize];
    int length = upgrade::BuildUpgradeUri(uri, c.address, c.port, c.fileName);
    EXPECT_STREQ(uri, c.uri);
    EXPECT_EQ(length, static_cast<int>(std::strlen(c.uri)));
  }
}

// Where the build's image may go: a real image anywhere; the stand-in to 127.0.0.0/8, or
// anywhere once VRX_ALLOW_STAND_IN is exactly 1.
TEST(ImageMayGoToTest, TheStandInGoesOnlyToASimulatedDeviceUnlessAllowed) {
  struct Case {
    bool standIn;
    const char* variable;
    Ipv4Address device;
    bool allowed;
  };
  for (const Case& c :
       {Case{false, nullptr, 0x0A01000D, true}, Case{true, nullptr, 0x7F00000D, true},
        Case{true, nullptr, 0x7FFFFFFF, true}, Case{true, nullptr, 0x8000000D, false},
        Case{true, nullptr, 0x0A01000D, false}, Case{true, "", 0x0A01000D, false},
        Case{true, "0", 0x0A01000D, false}, Case{true, "1 ", 0x0A01000D, false},
        Case{true, "1", 0x0A01000D, true}}) {
    UpgradeSettings settings;
    settings.standInImage = c.standIn;
    settings.standInAllowed = StandInAllowedBy(c.variable);
    EXPECT_EQ(ImageMayGoTo(settings, c.device), c.allowed)
        << c.standIn << " " << (c.variable ? c.variable : "(unset)") << " " << std::hex << c.device;
  }
}

// A challenge met by a request of the wizard: the machine decides whether the Password dialog
// asks, and what the person answers decides how the request goes on. The request made again
// is the caller's own: none is handed to the main thread.
struct ChallengeCase {
  const char* name;
  upgrade::UpgradeStage stage;  // where the machine stands when the challenge comes
  bool queryAsked;              // Verifying: the check's query is the request challenged
  bool ended;                   // the device ended before the challenge came
  upgrade::RequestOutcome challenge;
  ui::Script person;  // in the Password dialog
  AfterChallenge after;
  std::size_t passwordDialogs;
  const char* passwordKept;  // in the device's Digest record afterwards
};

const ui::Script kTypesSecret = {scripted::Type(kPasswordFieldId, "secret"),
                                 scripted::Press(kIdOk)};
const ui::Script kCancels = {scripted::Press(kIdCancel)};
using upgrade::RequestOutcome;
using upgrade::UpgradeStage;

using test::PrintTo;

class ChallengeTable : public testing::TestWithParam<ChallengeCase> {};

TEST_P(ChallengeTable, AsksAsTheMachineDecides) {
  const ChallengeCase& c = GetParam();
  ui::ScriptedHost host;
  platform::Clock& clock = platform::SystemClock();
  auto ctx = std::make_unique<UpgradeContext>();
  ctx->dialogs = &host;
  ctx->clock = &clock;
  ctx->device.address = 0x0A01000D;
  ctx->device.localAddress = 0x0A010002;
  CopyBounded(ctx->device.digest.password, "before");
  host.AddScript(ui::kPasswordDialog, c.person);
  ASSERT_TRUE(test::BringMachineTo(*ctx, c.stage));
  ctx->machine->Fed([&c, now = clock.Milliseconds()](upgrade::UpgradeMachine& m) {
    if (c.queryAsked) {
      ASSERT_TRUE(m.QueryIfDue(now));
    }
    if (c.ended)
      m.Cancel(now);
  });

  EXPECT_EQ(RequestsOf(*ctx).challenged(c.challenge), c.after);
  EXPECT_EQ(host.DialogsOf(ui::kPasswordDialog).size(), c.passwordDialogs);
  EXPECT_EQ(FieldText(ctx->device.digest.password), c.passwordKept);
  EXPECT_EQ(ctx->requestPending.load(), -1) << "a request handed to the main thread";
  EXPECT_EQ(ctx->machine->Ended(), c.ended);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChallengeTable,
    testing::Values(ChallengeCase{"StatusQuery", UpgradeStage::Querying, false, false,
                                  RequestOutcome::PasswordRequired, kTypesSecret,
                                  AfterChallenge::Again, 1, "secret"},
                    ChallengeCase{"StatusQueryRefusesThePassword", UpgradeStage::Querying, false,
                                  false, RequestOutcome::PasswordRefused, kTypesSecret,
                                  AfterChallenge::Again, 1, "secret"},
                    ChallengeCase{"CancelAtTheStatusQuery", UpgradeStage::Querying, false, false,
                                  RequestOutcome::PasswordRequired, kCancels, AfterChallenge::Abort,
                                  1, "before"},
                    ChallengeCase{"UpgradeRequest", UpgradeStage::AwaitingFetch, false, false,
                                  RequestOutcome::PasswordRequired, kTypesSecret,
                                  AfterChallenge::Again, 1, "secret"},
                    ChallengeCase{"CancelAtTheUpgradeRequest", UpgradeStage::AwaitingFetch, false,
                                  false, RequestOutcome::PasswordRefused, kCancels,
                                  AfterChallenge::Abort, 1, "before"},
                    ChallengeCase{"UpgradeRequestAfterTheFetch", UpgradeStage::Restarting, false,
                                  false, RequestOutcome::PasswordRequired, kTypesSecret,
                                  AfterChallenge::Again, 1, "secret"},
                    ChallengeCase{"VersionQueryAfterTheRestart", UpgradeStage::Verifying, true,
                                  false, RequestOutcome::PasswordRequired, kTypesSecret,
                                  AfterChallenge::Again, 1, "secret"},
                    ChallengeCase{"DeviceEndedAsksNothing", UpgradeStage::Querying, false, true,
                                  RequestOutcome::PasswordRequired, kTypesSecret,
                                  AfterChallenge::Leave, 0, "before"}),
    test::RowName());

using UpgradeSequenceDeathTest = UpgradeSequenceTest;

// After Upgrade the listener runs and the device is told where to fetch the image; the thread
// then idles until the process is ended elsewhere, here by Cancel in the Waiting dialog.
TEST_F(UpgradeSequenceDeathTest, TheUpgradeRequestNamesTheBoundPortAndTheFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::PrintWhatTheUserSawAtExit(host_);
        // The private network has nothing on the product's port 69 but what the test holds.
        HeldLoopbackPort taken(SOCK_DGRAM, kLoopback, 69);
        if (taken.Port() != 69)
          std::_Exit(6);
        ctx_->settings.tftpFirstPort = 69;  // the listener must move on to 70
        const std::string expected = "GET /admin/upgrade?tftp://127.0.0.1:70/vrx";
        test::FakeWebServer device([expected](std::size_t, const std::string& request) {
          std::string line = request.substr(0, request.find('\r'));
          std::fprintf(stderr, "device got: %s%s\n", line.c_str(),
                       line.rfind(expected, 0) == 0 ? " (the bound port)" : "");
          return test::FakeResponse::Send(kStatusPage);
        });
        UseDevicePort(device.Port());
        ContinueAndEnterAddress("127.0.0.1");
        host_.AddScript(ui::kConfirmDialog, {scripted::Press(kIdOk)});
        // Cancel only once the upgrade request has long been answered.
        host_.AddScript(ui::kWaitingDialog, {scripted::Wait(1500), scripted::Press(kIdCancel)});
        RunUpgradeSequence(*ctx_);
      },
      testing::ExitedWithCode(0),
      "device got: GET /admin/advanced HTTP/1.1\n"
      "(.|\n)*device got: GET "
      "/admin/upgrade\\?tftp://127\\.0\\.0\\.1:70/vrx[0-9a-f]{1,4}\\.bi1 "
      "HTTP/1\\.1 \\(the bound port\\)\n"
      "(.|\n)*--- what the user saw\n"
      "dialog 139 ended 1\n"  // the warning: Continue
      "dialog 101 ended 1\n"  // the address: OK
      "dialog 105 closed\n"   // connecting, for the status query
      "dialog 103 ended 1\n"  // the confirmation: Upgrade
      "dialog 105 closed\n"   // connecting, for the upgrade request
      "dialog 114 closed\n"   // waiting for the device's request: Cancel
      "box: Upgrade Failed: User Abort\n"
      "--- end\n$");
}

// A user who presses the Waiting dialog's Cancel only once the device holds the upgrade
// request open without answering it.
class CancelWhileTheRequestIsHeld : public ui::ScriptedHost {
 public:
  explicit CancelWhileTheRequestIsHeld(const test::FakeWebServer& device) : device_(device) {}
  bool DeliverOneMessage(ui::DialogHandle dialog) override {
    if (dialog->templateId == ui::kWaitingDialog && device_.RequestCount() < 2)
      return false;
    return ScriptedHost::DeliverOneMessage(dialog);
  }

 private:
  const test::FakeWebServer& device_;
};

// The upload thread finds the end while the main thread's upgrade request is still under way:
// the request is given up at once and the one end is shown, with the request's Connecting
// dialog still on screen behind the box.
TEST_F(UpgradeSequenceDeathTest, ACancelOnTheUploadThreadEndsTheRequestUnderWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::FakeResponse held = test::FakeResponse::CloseWithoutAnswer();
        held.ending = test::FakeResponse::Ending::NeverClose;
        test::FakeWebServer device({test::FakeResponse::Send(kStatusPage), held});
        CancelWhileTheRequestIsHeld user(device);
        ctx_->dialogs = &user;
        test::PrintWhatTheUserSawAtExit(user);
        UseDevicePort(device.Port());
        ctx_->settings.tftpFirstPort = 0;
        user.AddScript(ui::kWarningDialog, {scripted::Press(kIdOk)});
        user.AddScript(ui::kAddressDialog,
                       {scripted::Type(kDeviceAddressId, "127.0.0.1"), scripted::Press(kIdOk)});
        user.AddScript(ui::kConfirmDialog, {scripted::Press(kIdOk)});
        user.AddScript(ui::kWaitingDialog, {scripted::Press(kIdCancel)});
        RunUpgradeSequence(*ctx_);
      },
      testing::ExitedWithCode(0),
      "--- what the user saw\n"
      "dialog 139 ended 1\n"
      "dialog 101 ended 1\n"
      "dialog 105 closed\n"  // connecting, for the status query
      "dialog 103 ended 1\n"
      "dialog 114 closed\n"  // waiting: Cancel, while the upgrade request's dialog stays
      "box: Upgrade Failed: User Abort\n"
      "--- end\n$");
}

}  // namespace
}  // namespace vrx::app
