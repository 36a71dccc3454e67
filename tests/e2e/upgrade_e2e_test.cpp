// The real vrx-upgrade binary against the simulated device vrx-devsim, in a private network
// namespace, driven through the terminal as a person would: keys in, screen text out.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "e2e/wizard_end_to_end.h"
#include "support/named_case.h"

namespace vrx::test {
namespace {

using test::PrintTo;

// The device options carry the same password that is typed later, so a single password dialog is
// enough and the confirmation follows it directly.
TEST_F(UpgradeEndToEnd, UpgradesADeviceWithAPassword) {
  Start({"--user", "admin", "--password", "s3cret", "--qop", "auth"});
  EnterDeviceAddress();
  EnterPassword("s3cret");
  ConfirmWithDeviceValues();
  ASSERT_TRUE(Wait("Updating Target Firmware to VRX@127.0.0.13", 20000));
  ASSERT_TRUE(Wait("Upgrade Successful!", kUpgradeTimeoutMs));
  // Read while the result dialog is still up, because the Enter below dismisses it.
  EXPECT_NE(session_->Screen().find("3.1.5"), std::string::npos);
  session_->SendKeys("Enter");
  ExpectExitCodeZero();
  ExpectImageReceivedWhole();
}

// Both passwords have five characters and so the same mask, "[***** ". EnterPassword returns only
// once that mask has left the screen, which keeps the second call from typing into the first
// dialog.
TEST_F(UpgradeEndToEnd, AsksAgainAfterAWrongPassword) {
  Start({"--user", "admin", "--password", "right", "--qop", "auth", "--nonce", "keep"});
  EnterDeviceAddress();
  EnterPassword("wrong");
  EnterPassword("right");
  ConfirmWithDeviceValues();
  ASSERT_TRUE(Wait("Upgrade Successful!", kUpgradeTimeoutMs));
  session_->SendKeys("Enter");
  ExpectExitCodeZero();
}

// Another version than the image's and than the one the device ran before: reported at once.
TEST_F(UpgradeEndToEnd, ReportsAVersionThatDoesNotMatch) {
  Start({"--report-version", "3.0.9"});
  EnterDeviceAddress();
  ConfirmWithDeviceValues();
  ASSERT_TRUE(Wait("Upgrade Failed: Version not matching", kUpgradeTimeoutMs));
  EXPECT_EQ(session_->Screen().find("Upgrade Successful!"), std::string::npos);
  session_->SendKeys("Enter");
  ExpectExitCodeZero();
}

// The device goes on serving its old page (3.0.2) for 40 s after the transfer while it writes
// its flash, then restarts with 3.1.5: the answers with the old version 30 s to 40 s after the
// transfer are asked again, 3 s apart, until the new version comes.
TEST_F(UpgradeEndToEnd, WaitsForADeviceThatServesItsOldPageWhileWritingItsFlash) {
  Start({"--old-page-seconds", "40"});
  EnterDeviceAddress();
  ConfirmWithDeviceValues();
  ASSERT_TRUE(Wait("Updating Target Firmware to VRX@127.0.0.13", 20000));
  ASSERT_TRUE(DeviceLogged("upgrade: fault: writing the flash, the old page stays for 40 s"));
  ASSERT_TRUE(Wait("Upgrade Successful!", kUpgradeTimeoutMs));
  EXPECT_NE(session_->Screen().find("3.1.5"), std::string::npos) << session_->Screen();
  const std::string log = ReadFile(DeviceLog());
  const std::size_t taken = log.find("upgrade: fault: writing the flash");
  EXPECT_NE(log.find("http: status page, software version 3.0.2", taken), std::string::npos)
      << "no query met the old page:\n"
      << log;
  session_->SendKeys("Enter");
  ExpectExitCodeZero();
  ExpectImageReceivedWhole();
}

TEST_F(UpgradeEndToEnd, SurvivesLostAcknowledgements) {
  Start({"--drop-acks", "10", "--seed", "7"});
  EnterDeviceAddress();
  ConfirmWithDeviceValues();
  ASSERT_TRUE(Wait("Upgrade Successful!", kUpgradeTimeoutMs));
  session_->SendKeys("Enter");
  ExpectExitCodeZero();
  // Success on screen is not enough here: comparing size and bytes also catches a block stored
  // twice or skipped when it is sent again.
  ExpectImageReceivedWhole();
}

// The device has the whole image but its final ACK is lost: the version check after the
// restart decides, and the device runs the new version.
TEST_F(UpgradeEndToEnd, ALostFinalAckLeavesTheVerdictToTheVersionCheck) {
  Start({"--drop-final-ack"});
  EnterDeviceAddress();
  ConfirmWithDeviceValues();
  ASSERT_TRUE(DeviceLogged("tftp: fault: dropped the final ACK 1388"));
  ASSERT_TRUE(Wait("Updating Target Firmware to VRX@127.0.0.13", 20000));
  ASSERT_TRUE(Wait("Upgrade Successful!", kUpgradeTimeoutMs));
  EXPECT_EQ(session_->Screen().find("Upgrade Failed"), std::string::npos) << session_->Screen();
  EXPECT_NE(ReadFile(DeviceLog()).find("upgrade: restarted, software version 3.1.5"),
            std::string::npos);
  session_->SendKeys("Enter");
  ExpectExitCodeZero();
  ExpectImageReceivedWhole();
}

TEST_F(UpgradeEndToEnd, CancelWhileWaitingForTheDevice) {
  Start({"--never-fetch"});
  EnterDeviceAddress();
  ConfirmWithDeviceValues();
  ASSERT_TRUE(Wait("Firmware upload will begin when the VRX is idle"));
  session_->SendKeys("Escape");
  ASSERT_TRUE(Wait("Upgrade Failed: User Abort"));
  session_->SendKeys("Enter");
  ExpectExitCodeZero();
}

// Esc pressed the moment the device has acknowledged the last block (its log says so) acts on
// the upload dialog: the wizard does not go on into the restart wait.
TEST_F(UpgradeEndToEnd, EscapeAsTheTransferEndsCancels) {
  // Start already passes --restart-seconds 3; this 30 follows it on the command line.
  Start({"--restart-seconds", "30"});
  EnterDeviceAddress();
  ConfirmWithDeviceValues();
  bool acknowledged = false;
  // Polls every 5 ms, not the 50 ms of DeviceLogged, to press Escape soon after the ACK. A log
  // that does not exist yet reads as empty and just means another round.
  for (int waited = 0; waited < 30000 && !acknowledged; waited += 5) {
    acknowledged = ReadFile(DeviceLog()).find("final ACK") != std::string::npos;
    if (!acknowledged)
      usleep(5 * 1000);
  }
  ASSERT_TRUE(acknowledged) << "the device never logged its final ACK:\n"
                            << ReadFile(DeviceLog()) << "\nscreen:\n"
                            << session_->Screen();
  session_->SendKeys("Escape");
  // Five seconds is well short of the 30-second restart, so the abort cannot be a result of the
  // device coming back.
  ASSERT_TRUE(Wait("Upgrade Failed: User Abort", 5000));
  session_->SendKeys("Enter");
  ExpectExitCodeZero();
}

// The device starts fetching a second after the upgrade request and answers the request only
// 6 s after it; it pauses after block 8 for 4 s. F6 takes the input from the Upload dialog to the
// Connecting dialog of the upgrade request, whose Cancel leaves the device in silence too.
TEST_F(UpgradeEndToEnd, CancelInTheConnectingDialogWhileTheDeviceFetches) {
  Start({"--fetch-after-seconds", "1", "--slow-ms", "6000", "--pause-after-blocks", "8",
         "--pause-seconds", "4"});
  EnterDeviceAddress();
  ConfirmWithDeviceValues();
  ASSERT_TRUE(DeviceLogged("tftp: fault: pausing after block 8"));
  ASSERT_TRUE(Wait("Uploading Target Firmware to VRX@127.0.0.13"));
  // The dialog with the input is drawn on top: F6 brings the Connecting dialog up.
  session_->SendKeys("F6");
  ASSERT_TRUE(Wait("Connecting with VRX@127.0.0.13"));
  session_->SendKeys("Escape");
  ASSERT_TRUE(Wait("Upgrade Failed: User Abort"));
  const std::size_t click = DeviceLogMark();
  // The Connecting dialog went with its Cancel; the Upload dialog is still there.
  EXPECT_EQ(session_->Screen().find("Connecting with VRX"), std::string::npos)
      << session_->Screen();
  EXPECT_NE(session_->Screen().find("Uploading Target Firmware"), std::string::npos)
      << session_->Screen();
  ExpectSilenceSince(click);
  session_->SendKeys("Enter");
  ExpectExitCodeZero();
}

TEST_F(UpgradeEndToEnd, NoDeviceAtTheAddress) {
  // With no options Start adds no device arguments, so nothing answers at the address.
  Start({});
  EnterDeviceAddress();
  ASSERT_TRUE(Wait("Upgrade Failed: No Response From VRX"));
  session_->SendKeys("Enter");
  ExpectExitCodeZero();
}

TEST_F(UpgradeEndToEnd, EscapeInTheAddressDialogEndsQuietly) {
  Start({});
  // Follows EnterDeviceAddress up to the address dialog but types nothing, so no device is needed.
  ASSERT_TRUE(Wait("WARNING: Forcing a firmware upgrade"));
  session_->SendKeys("Tab");
  session_->SendKeys("Enter");
  ASSERT_TRUE(Wait("Version 3.1.5"));
  session_->SendKeys("Escape");
  ExpectExitCodeZero();
  EXPECT_EQ(session_->Screen().find("Upgrade Failed"), std::string::npos);
}

// In a network namespace whose loopback is down the PC has no IPv4 address: the address
// dialog says so and stays, and Esc then ends the wizard quietly; no device is needed.
TEST_F(UpgradeEndToEnd, APcWithoutAnAddressSaysSoInTheAddressDialog) {
  session_ = std::make_unique<TmuxSession>("unshare -n -- " + ShellQuote(VRX_UPGRADE_BINARY));
  ASSERT_TRUE(session_->Started());
  ASSERT_TRUE(Wait("WARNING: Forcing a firmware upgrade"));
  session_->SendKeys("Tab");
  session_->SendKeys("Enter");
  ASSERT_TRUE(Wait("Please enter IP address of your VRX:"));
  session_->Type("10.1.0.13");
  session_->SendKeys("Enter");
  ASSERT_TRUE(Wait("This PC has no IPv4 address to serve the firmware from"));
  EXPECT_NE(session_->Screen().find("+- Error "), std::string::npos) << session_->Screen();
  session_->SendKeys("Enter");
  // The box is gone and the address dialog is still there, with what was typed.
  ASSERT_TRUE(WaitUntilGone("This PC has no IPv4 address"));
  EXPECT_NE(session_->Screen().find("Please enter IP address of your VRX:"), std::string::npos)
      << session_->Screen();
  EXPECT_NE(session_->Screen().find("10.1.0.13"), std::string::npos) << session_->Screen();
  session_->SendKeys("Escape");
  ExpectExitCodeZero();
}

// The words inside the box drawn under `caption`, its lines joined by single blanks.
std::string BoxText(const std::string& screen, const std::string& caption) {
  std::istringstream rows(screen);
  std::string row, text;
  bool inside = false;
  while (std::getline(rows, row)) {
    if (!inside) {
      inside = row.find("+- " + caption) != std::string::npos;
      continue;
    }
    const std::size_t left = row.find('|');
    const std::size_t right = row.rfind('|');
    if (left == std::string::npos || right == left)
      break;  // the bottom border
    std::istringstream words(row.substr(left + 1, right - left - 1));
    for (std::string word; words >> word;)
      text += (text.empty() ? "" : " ") + word;
  }
  return text;
}

// The stand-in build's wizard and a device outside 127.0.0.0/8 (an address of its own on the
// namespace's loopback, as a real device on the LAN would have): the upgrade request goes out
// only when VRX_ALLOW_STAND_IN=1 is set. Each row sets the environment of the wizard.
struct StandInCase {
  const char* name;
  std::string environment;  // arguments of env(1)
  bool refused;
};

class StandInGuard : public UpgradeEndToEnd, public testing::WithParamInterface<StandInCase> {
 protected:
  static constexpr const char* kLanAddress = "10.1.0.13";

  void StartOnTheLan(const std::string& environment) {
    const std::string setup = "ip link set lo up && ip addr add " + std::string(kLanAddress) +
                              "/32 dev lo && exec env " + environment + " \"$0\" \"$@\"";
    std::string command = "unshare -n -- sh -c " + ShellQuote(setup) + " " +
                          ShellQuote(VRX_E2E_SCRIPT) + " " + ShellQuote(VRX_DEVSIM_BINARY) + " " +
                          ShellQuote(DeviceLog()) + " " + ShellQuote(VRX_UPGRADE_BINARY);
    for (const char* option : {"--listen", kLanAddress, "--never-fetch"})
      command += " " + ShellQuote(option);
    session_ = std::make_unique<TmuxSession>(command);
    ASSERT_TRUE(session_->Started());
  }
};

TEST_P(StandInGuard, SendsTheUpgradeRequestToARealAddressOnlyWhenAllowed) {
  const StandInCase& c = GetParam();
  StartOnTheLan(c.environment);
  ASSERT_TRUE(Wait("WARNING: Forcing a firmware upgrade"));
  session_->SendKeys("Tab");
  session_->SendKeys("Enter");
  ASSERT_TRUE(Wait("Please enter IP address of your VRX:"));
  session_->Type(kLanAddress);
  session_->SendKeys("Enter");
  ConfirmWithDeviceValues();
  if (!c.refused) {
    ASSERT_TRUE(DeviceLogged("upgrade: fault: not fetching"));
    return;
  }
  ASSERT_TRUE(Wait("VRX Firwmare Upgrade Error"));
  EXPECT_EQ(BoxText(session_->Screen(), "VRX Firwmare Upgrade Error"),
            "Test build: the embedded image is a stand-in, not firmware, and it will not upgrade "
            "a real device. For a simulated device, set VRX_ALLOW_STAND_IN=1. [[ OK ]]")
      << session_->Screen();
  // Nothing is listening for a fetch while the box is up.
  EXPECT_EQ(session_->Screen().find("Waiting"), std::string::npos) << session_->Screen();
  session_->SendKeys("Enter");
  ExpectExitCodeZero();
  EXPECT_EQ(ReadFile(DeviceLog()).find("/admin/upgrade"), std::string::npos)
      << ReadFile(DeviceLog());
}

INSTANTIATE_TEST_SUITE_P(Table, StandInGuard,
                         testing::Values(StandInCase{"Unset", "-u VRX_ALLOW_STAND_IN", true},
                                         StandInCase{"AnotherValue", "VRX_ALLOW_STAND_IN=yes",
                                                     true},
                                         StandInCase{"Allowed", "VRX_ALLOW_STAND_IN=1", false}),
                         RowName());

}  // namespace
}  // namespace vrx::test
