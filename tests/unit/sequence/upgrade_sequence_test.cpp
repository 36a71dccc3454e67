// The wizard's spine driven by the scripted user against a fake device web server on loopback.

#include "app/upgrade_sequence.h"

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

#include "app/startup.h"
#include "platform/clock.h"
#include "support/fake_web_server.h"
#include "support/loopback_port.h"
#include "ui/dialog_templates.h"
#include "ui/scripted/scripted_host.h"
#include "ui/wizard_dialogs.h"

namespace vrx::app {
namespace {

using ui::kIdCancel;
using ui::kIdOk;
namespace scripted = ui::scripted;

constexpr Ipv4Address kLoopback = 0x7F000001;

// The answer carries no Content-Length, so the body ends where the connection closes. Version
// 3.0.2 must stay in step with the tests that set minimumDirectVersion around it or look for it in
// the confirmation.
const char kStatusPage[] =
    "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<table>"
    "<tr><td>Product Name:</td><td>VRX-0712</td></tr>"
    "<tr><td>Software Version:</td><td>3.0.2</td></tr></table>";

// A small stand-in image: the tag and the version are all the wizard reads.
std::vector<uint8_t> StandInImage() {
  std::vector<uint8_t> image(4096, 0x5A);
  // The zeroed first 128 bytes end the tag: the seven characters copied to the front bring no NUL
  // of their own, while the six bytes copied to offset 92 include the one after "3.1.5".
  std::fill(image.begin(), image.begin() + 128, 0);
  std::memcpy(image.data(), "vrx0712", 7);
  std::memcpy(image.data() + 92, "3.1.5", 6);
  return image;
}

using test::HeldLoopbackPort;

// Each test gets a fresh context wired to a scripted host. Scripts must be queued before
// RunUpgradeSequence, which plays the dialogs before it returns; afterwards the test reads what
// the host and the fake device recorded.
class UpgradeSequenceTest : public testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_unique<UpgradeContext>();
    ctx_->dialogs = &host_;
    ctx_->clock = &platform::SystemClock();
    MapFirmwareImage(ctx_->firmwareImage, image_);
    ctx_->localAddressList.entries[0] = kLoopback;
    ctx_->chosenLocalAddress = kLoopback;
    ctx_->random.Seed(7);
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
                    {scripted::Type(ui::kDeviceAddressId, address), scripted::Press(kIdOk)});
  }

  // Order matters: ctx_ holds a pointer to host_ and was mapped from image_, so it is declared
  // last and destroyed first.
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
                  {scripted::Type(ui::kDeviceAddressId, "127.0.0.1"), scripted::PressEsc()});
  EXPECT_EQ(RunUpgradeSequence(*ctx_), 0);
  EXPECT_TRUE(host_.MessageBoxes().empty());
  // The device is listening and the typed address is complete, so a count of zero shows that Esc
  // alone stopped the query.
  EXPECT_EQ(device.RequestCount(), 0u);
}

TEST_F(UpgradeSequenceTest, ThePhoneImageUsesThePhoneAddressDialog) {
  // Six bytes over a seven-character tag leave its last one standing: "vrx0712" becomes "MORVEL2".
  // The image is then mapped again, since SetUp mapped it with the old tag.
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
  // The return value is 0 here as after a cancel, so only the message box tells a failure from a
  // quiet end.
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
  // A cancel at this point is reported, whereas Esc in either of the two earlier dialogs leaves no
  // message box.
  EXPECT_EQ(host_.MessageBoxTexts(), std::vector<std::string>{"Upgrade Failed: User Abort"});
  ASSERT_EQ(device.RequestCount(), 1u);
  // rfind with start position 0 can match only at the beginning, so this is a starts-with test on
  // the request line.
  EXPECT_EQ(device.Requests()[0].bytes.rfind("GET /admin/advanced HTTP/1.1\r\n", 0), 0u);
  auto confirm = host_.DialogsOf(ui::kConfirmDialog);
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_EQ(confirm[0].Text(ui::kSoftwareVersionId), "3.0.2");
}

TEST_F(UpgradeSequenceTest, ATransitionBuildLiftedByTheGateConfirmsWithTheTargetDialog) {
  test::FakeWebServer device({test::FakeResponse::Send(kStatusPage)});
  UseDevicePort(device.Port());
  ctx_->SetPhase(UpgradePhaseValue::Transition);
  // 3.0.2 is not below this minimum, so the gate moves the phase from Transition to Target and the
  // ordinary confirmation opens.
  ctx_->settings.minimumDirectVersion = "3.0.1";  // the device reports 3.0.2
  ContinueAndEnterAddress("127.0.0.1");
  host_.AddScript(ui::kConfirmDialog, {scripted::PressEsc()});
  EXPECT_EQ(RunUpgradeSequence(*ctx_), 0);
  EXPECT_EQ(ctx_->Phase(), UpgradePhaseValue::Target);
  EXPECT_TRUE(host_.DialogsOf(ui::kTransitionConfirmDialog).empty());
  // The file name was made before the gate ran, in the Transition phase.
  EXPECT_EQ(std::string(ctx_->expectedFileName).back(), '0');
}

TEST_F(UpgradeSequenceTest, AnOlderDeviceGetsTheTransitionConfirmation) {
  test::FakeWebServer device({test::FakeResponse::Send(kStatusPage)});
  UseDevicePort(device.Port());
  ctx_->SetPhase(UpgradePhaseValue::Transition);
  // Here 3.0.2 is below the minimum, so the phase stays Transition and the dialog for that phase
  // opens.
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
    char uri[kUpgradeUriSize];
    int length = BuildUpgradeUri(uri, c.address, c.port, c.fileName);
    EXPECT_STREQ(uri, c.uri);
    EXPECT_EQ(length, static_cast<int>(std::strlen(c.uri)));
  }
}

using UpgradeSequenceDeathTest = UpgradeSequenceTest;

// After Upgrade the listener runs and the device is told where to fetch the image; the thread
// then idles until the process is ended elsewhere, here by Cancel in the Waiting dialog.
TEST_F(UpgradeSequenceDeathTest, TheUpgradeRequestNamesTheBoundPortAndTheFile) {
  // The threadsafe style starts the test binary anew for the child and runs this test there from
  // SetUp on, instead of forking while other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        HeldLoopbackPort taken;
        ctx_->settings.tftpFirstPort = taken.Port();  // the listener must move to the next port
        std::string expected =
            "GET /admin/upgrade?tftp://127.0.0.1:" + std::to_string(taken.Port() + 1) + "/vrx";
        test::FakeWebServer device([expected](std::size_t, const std::string& request) {
          // Runs for each request in the child, whose stderr EXPECT_EXIT matches. The pattern
          // cannot name the port, which is known only inside the child, so the handler compares
          // the line with the expected port itself and prints a marker for the pattern to find.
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
      "/admin/upgrade\\?tftp://127\\.0\\.0\\.1:[0-9]+/vrx[0-9a-f]{1,4}\\.bi1 "
      "HTTP/1\\.1 \\(the bound port\\)\n"
      "(.|\n)*MessageBox VRX Firwmare Upgrade Error: Upgrade Failed: User Abort");
}

}  // namespace
}  // namespace vrx::app
