// The real wizard against a simulated device that speaks each form of Digest challenge the
// wizard supports: md5-sess with the device's binary H(A1), auth-int, an opaque value, a nonce
// that changes with every challenge, a qop list and bare tokens. The device's log says what it
// accepted; the screen says what the user saw.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/wizard_end_to_end.h"
#include "support/named_case.h"

namespace vrx::test {
namespace {

using DigestEndToEnd = UpgradeEndToEnd;
using test::PrintTo;

// One whole upgrade through every part of Digest at once. The nonce changes with every
// challenge, and the restart brings a new one: the status query after the restart is refused
// once with the old nonce and answered on the silent retry, without a second password dialog.
TEST_F(DigestEndToEnd, UpgradesWithMd5SessAuthIntOpaqueAndRotatingNonce) {
  Start({"--user", "admin", "--password", "s3cret", "--algorithm", "md5-sess", "--qop", "auth-int",
         "--opaque", "0p4que-7f3", "--nonce", "rotate"});
  EnterDeviceAddress();
  EnterPassword("s3cret");
  ConfirmWithDeviceValues();
  ASSERT_TRUE(Wait("Updating Target Firmware to VRX@127.0.0.13", 20000));
  ASSERT_TRUE(Wait("Upgrade Successful!", kUpgradeTimeoutMs));
  session_->SendKeys("Enter");
  ExpectExitCodeZero();
  ExpectImageReceivedWhole();

  const std::string log = ReadFile(DeviceLog());
  EXPECT_NE(log.find("Digest MD5-sess (binary H(A1)) qop=auth-int"), std::string::npos);
  // The status page, then the upgrade request on the same nonce.
  EXPECT_NE(log.find("auth: accepted user=admin nc=000000001 qop=auth-int"), std::string::npos);
  EXPECT_NE(log.find("auth: accepted user=admin nc=000000002 qop=auth-int"), std::string::npos);
  // After the restart: the old nonce refused, the new one accepted.
  const std::size_t restarted = log.find("upgrade: restarted");
  ASSERT_NE(restarted, std::string::npos);
  const std::size_t stale = log.find("auth: stale nonce user=admin nc=000000003", restarted);
  EXPECT_NE(stale, std::string::npos);
  EXPECT_NE(log.find("auth: accepted user=admin nc=000000001 qop=auth-int", stale),
            std::string::npos);
  EXPECT_EQ(log.find("auth: wrong response"), std::string::npos);
}

// The device takes the status page request on the first password; the user then cancels at
// the confirmation, which is as far as these challenge forms matter.
struct ChallengeFormCase {
  const char* name;
  std::vector<std::string> deviceOptions;
  const char* accepted;  // the device's log line for the answer it took
};

class DigestChallengeForms : public UpgradeEndToEnd,
                             public testing::WithParamInterface<ChallengeFormCase> {};

TEST_P(DigestChallengeForms, AreAnsweredOnTheFirstPassword) {
  std::vector<std::string> options = {"--user", "admin", "--password", "s3cret"};
  options.insert(options.end(), GetParam().deviceOptions.begin(), GetParam().deviceOptions.end());
  Start(options);
  EnterDeviceAddress();
  EnterPassword("s3cret");
  ASSERT_TRUE(Wait("Confirm Upgrade to Ver. 3.1.5"));
  EXPECT_TRUE(DeviceLogged(GetParam().accepted));
  session_->SendKeys("Escape");
  ASSERT_TRUE(Wait("Upgrade Failed: User Abort"));
  session_->SendKeys("Enter");
  ExpectExitCodeZero();
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DigestChallengeForms,
    testing::Values(
        // A list is answered with auth; a bare algorithm token is read (the list stays quoted).
        ChallengeFormCase{"QopListAndBareAlgorithm",
                          {"--qop", "auth-int,auth", "--algorithm", "md5-sess", "--bare-tokens"},
                          "auth: accepted user=admin nc=000000001 qop=auth"},
        ChallengeFormCase{"BareQopAndAlgorithm",
                          {"--qop", "auth-int", "--algorithm", "md5-sess", "--bare-tokens"},
                          "auth: accepted user=admin nc=000000001 qop=auth-int"},
        ChallengeFormCase{
            "NoQop", {"--qop", "none", "--bare-tokens"}, "auth: accepted user=admin"}),
    RowName());

// A server that makes the md5-sess key from the hex text of H(A1) is not one the wizard
// supports: it refuses the right password, and the password dialog comes back.
TEST_F(DigestEndToEnd, Md5SessFromHexHA1IsRefused) {
  Start({"--user", "admin", "--password", "s3cret", "--algorithm", "md5-sess", "--md5-sess-ha1",
         "hex"});
  EnterDeviceAddress();
  EnterPassword("s3cret");
  ASSERT_TRUE(Wait("Enter Password Information"));
  EXPECT_TRUE(DeviceLogged("auth: wrong response user=admin nc=000000001"));
  session_->SendKeys("Escape");
  ASSERT_TRUE(Wait("Upgrade Failed: User Abort"));
  session_->SendKeys("Enter");
  ExpectExitCodeZero();
}

}  // namespace
}  // namespace vrx::test
