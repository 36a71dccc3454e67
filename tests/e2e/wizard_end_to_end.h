#pragma once
// The fixture of the end-to-end tests: the real vrx-upgrade binary against the simulated device
// vrx-devsim, in a private network namespace, driven through the terminal as a person would:
// keys in, screen text out.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/tmux_session.h"

namespace vrx::test {

constexpr const char* kDeviceAddress = "127.0.0.13";
// The whole upgrade: a few seconds of device restart plus the wizard's 30-second wait.
constexpr int kUpgradeTimeoutMs = 90000;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UpgradeEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_TRUE(temp_.Make("vrx-e2e"));
    dir_ = temp_.Path();
  }

  void TearDown() override {
    session_.reset();
    if (!dir_.empty() && HasFailure()) {
      std::cerr << "device log:\n" << ReadFile(DeviceLog()) << "\n";
    }
    temp_.Remove();  // once the session's programs have ended
  }

  std::string DeviceLog() const { return dir_ + "/device.log"; }
  std::string ReceivedImage() const { return dir_ + "/received.img"; }

  // Starts the wizard, and the device with `deviceOptions` unless they are empty.
  void Start(std::vector<std::string> deviceOptions) {
    std::string command = "unshare -n -- " + ShellQuote(VRX_E2E_SCRIPT) + " " +
                          ShellQuote(VRX_DEVSIM_BINARY) + " " + ShellQuote(DeviceLog()) + " " +
                          ShellQuote(VRX_UPGRADE_BINARY);
    if (!deviceOptions.empty()) {
      for (const char* option :
           {"--listen", kDeviceAddress, "--restart-seconds", "3", "--save-image"}) {
        command += " " + ShellQuote(option);
      }
      command += " " + ShellQuote(ReceivedImage());
      for (const std::string& option : deviceOptions)
        command += " " + ShellQuote(option);
    }
    session_ = std::make_unique<TmuxSession>(command);
    ASSERT_TRUE(session_->Started());
  }

  // Passes the warning and enters the device's address.
  void EnterDeviceAddress() {
    ASSERT_TRUE(Wait("WARNING: Forcing a firmware upgrade"));
    session_->SendKeys("Tab");  // the focus starts on Cancel, the default button
    session_->SendKeys("Enter");
    ASSERT_TRUE(Wait("Please enter IP address of your VRX:"));
    ASSERT_TRUE(Wait("Version 3.1.5"));
    session_->Type(kDeviceAddress);
    session_->SendKeys("Enter");
  }

  // Types the password into a fresh password dialog and waits for that dialog to close, so that
  // a second call meets the next showing, not this one.
  void EnterPassword(const std::string& password) {
    ASSERT_TRUE(Wait("Enter Password Information"));
    ASSERT_TRUE(Wait("admin"));
    session_->Type(password);
    const std::string masked(password.size(), '*');
    ASSERT_TRUE(Wait("[" + masked + " "));
    session_->SendKeys("Enter");
    ASSERT_TRUE(WaitUntilGone("[" + masked + " "));
  }

  void ConfirmWithDeviceValues() {
    ASSERT_TRUE(Wait("Confirm Upgrade to Ver. 3.1.5"));
    for (const char* value : {"VX0712A0418263", "00:0E:08:A1:2B:3C", "3.0.2", "1.0.4"}) {
      EXPECT_NE(session_->Screen().find(value), std::string::npos) << value;
    }
    session_->SendKeys("Enter");  // Upgrade is the default button
  }

  void ExpectImageReceivedWhole() {
    std::string sent = ReadFile(VRX_EMBEDDED_IMAGE_PATH);
    std::string received = ReadFile(ReceivedImage());
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "the device received other bytes than the image";
  }

  void ExpectExitCodeZero() {
    std::optional<int> code = session_->WaitForExit(10000);
    ASSERT_TRUE(code.has_value()) << session_->Screen();
    EXPECT_EQ(*code, 0);
  }

  bool Wait(const std::string& text, int timeoutMs = 15000) {
    bool seen = session_->WaitForText(text, timeoutMs);
    if (!seen)
      ADD_FAILURE() << "never saw \"" << text << "\"; screen:\n" << session_->Screen();
    return seen;
  }

  // Waits until the device's log holds `line` (what it marks is then on the wire).
  bool DeviceLogged(const std::string& line, int timeoutMs = 20000) {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
      if (ReadFile(DeviceLog()).find(line) != std::string::npos)
        return true;
      usleep(50 * 1000);
    }
    ADD_FAILURE() << "the device never logged \"" << line << "\"; its log:\n"
                  << ReadFile(DeviceLog());
    return false;
  }

  // The length of the device's log now: the mark of a moment, for ExpectSilenceSince.
  std::size_t DeviceLogMark() const { return ReadFile(DeviceLog()).size(); }

  // Waits until the device's fetch is over (it logs whether it took the image), then expects
  // that nothing went to the device after `mark` (it logs every datagram it receives), that it
  // stopped listening for want of an answer, and that it never took the image and restarted.
  void ExpectSilenceSince(std::size_t mark) {
    ASSERT_TRUE(DeviceLogged("upgrade: image "));
    const std::string log = ReadFile(DeviceLog());
    const std::string after = log.substr(std::min(mark, log.size()));
    for (const char* packet : {"tftp: datagram: DATA", "tftp: datagram: OACK"}) {
      const std::size_t at = after.find(packet);
      EXPECT_EQ(at, std::string::npos)
          << "\"" << packet
          << "\" after the user's Cancel, first: " << after.substr(at, after.find('\n', at) - at);
    }
    EXPECT_NE(after.find("listening over"), std::string::npos)
        << "the device did not stop listening for want of an answer";
    EXPECT_EQ(log.find("upgrade: image accepted"), std::string::npos)
        << "the device took the image and restarts: "
        << log.substr(log.find("tftp: received "),
                      log.find('\n', log.find("tftp: received ")) - log.find("tftp: received "));
  }

  bool WaitUntilGone(const std::string& text, int timeoutMs = 15000) {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
      if (session_->Screen().find(text) == std::string::npos)
        return true;
      usleep(50 * 1000);
    }
    ADD_FAILURE() << "\"" << text << "\" stayed; screen:\n" << session_->Screen();
    return false;
  }

  test::TempDir temp_;
  std::string dir_;
  std::unique_ptr<TmuxSession> session_;
};

}  // namespace vrx::test
