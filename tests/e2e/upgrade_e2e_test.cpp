// The real vrx-upgrade binary against the simulated device vrx-devsim, in a private network
// namespace, driven through the terminal as a person would: keys in, screen text out.

#include <gtest/gtest.h>

#include <string>

#include "e2e/wizard_end_to_end.h"

namespace vrx::test {
namespace {

TEST_F(UpgradeEndToEnd, UpgradesADeviceWithAPassword) {
  Start({"--user", "admin", "--password", "s3cret", "--qop", "auth"});
  EnterDeviceAddress();
  EnterPassword("s3cret");
  ConfirmWithDeviceValues();
  ASSERT_TRUE(Wait("Updating Target Firmware to VRX@127.0.0.13", 20000));
  ASSERT_TRUE(Wait("Upgrade Successful!", kUpgradeTimeoutMs));
  EXPECT_NE(session_->Screen().find("3.1.5"), std::string::npos);
  session_->SendKeys("Enter");
  ExpectExitCodeZero();
  ExpectImageReceivedWhole();
}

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

TEST_F(UpgradeEndToEnd, ReportsAVersionThatDoesNotMatch) {
  Start({"--report-version", "3.0.2"});
  EnterDeviceAddress();
  ConfirmWithDeviceValues();
  ASSERT_TRUE(Wait("Upgrade Failed: Version not matching", kUpgradeTimeoutMs));
  EXPECT_EQ(session_->Screen().find("Upgrade Successful!"), std::string::npos);
  session_->SendKeys("Enter");
  ExpectExitCodeZero();
}

TEST_F(UpgradeEndToEnd, SurvivesLostAcknowledgements) {
  Start({"--drop-acks", "10", "--seed", "7"});
  EnterDeviceAddress();
  ConfirmWithDeviceValues();
  ASSERT_TRUE(Wait("Upgrade Successful!", kUpgradeTimeoutMs));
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
  Start({"--restart-seconds", "30"});
  EnterDeviceAddress();
  ConfirmWithDeviceValues();
  bool acknowledged = false;
  for (int waited = 0; waited < 30000 && !acknowledged; waited += 5) {
    acknowledged = ReadFile(DeviceLog()).find("final ACK") != std::string::npos;
    if (!acknowledged)
      usleep(5 * 1000);
  }
  ASSERT_TRUE(acknowledged) << "the device never logged its final ACK:\n"
                            << ReadFile(DeviceLog()) << "\nscreen:\n"
                            << session_->Screen();
  session_->SendKeys("Escape");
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
  Start({});
  EnterDeviceAddress();
  ASSERT_TRUE(Wait("Upgrade Failed: No Response From VRX"));
  session_->SendKeys("Enter");
  ExpectExitCodeZero();
}

TEST_F(UpgradeEndToEnd, EscapeInTheAddressDialogEndsQuietly) {
  Start({});
  ASSERT_TRUE(Wait("WARNING: Forcing a firmware upgrade"));
  session_->SendKeys("Tab");
  session_->SendKeys("Enter");
  ASSERT_TRUE(Wait("Version 3.1.5"));
  session_->SendKeys("Escape");
  ExpectExitCodeZero();
  EXPECT_EQ(session_->Screen().find("Upgrade Failed"), std::string::npos);
}

}  // namespace
}  // namespace vrx::test
