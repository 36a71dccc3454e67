// The device against real peers on loopback: curl as the Digest client, tftpd-hpa as the
// TFTP server, and a raw socket speaking as the upgrade wizard does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "device.h"
#include "devsim_test_support.h"
#include "test_md5.h"

namespace devsim {
namespace {

namespace fs = std::filesystem;
using namespace devsim_test;

// A quoted challenge parameter, found as a simple client finds it.
std::string ChallengeValue(const std::string& response, const std::string& name) {
  // Takes the first match of name=" and returns the text up to the next quote: for qop="auth"
  // found at 10, the value starts at 15 and ends before the quote at 19. A parameter that is
  // absent or sent without quotes gives an empty string.
  const std::size_t at = response.find(name + "=\"");
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t start = at + name.size() + 2;
  return response.substr(start, response.find('"', start) - start);
}

// vrx-devsim started on a free loopback port, its log in a temp directory.
class DeviceProcess {
 public:
  DeviceProcess(const TempDir& dir, std::vector<std::string> extra) : log_(dir.path() / "log") {
    std::vector<std::string> args = {
        VRX_DEVSIM_BINARY, "--listen", "127.0.0.1", "--http-port", "0", "--log", log_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(args);
    const std::string marker = "listening on 127.0.0.1:";
    // The result is not looked at here: if the line never comes, the marker is not found below
    // either and port_ stays 0, which the tests check before going on.
    WaitUntil([&] { return ReadText(log_).find(marker) != std::string::npos; });
    const std::string log = ReadText(log_);
    const std::size_t at = log.find(marker);
    if (at != std::string::npos) {
      // With --http-port 0 the system picks the port, so the log is the only place to learn it.
      // stoi stops at the first character that is not a digit, so the rest of the log does no
      // harm.
      port_ = static_cast<std::uint16_t>(std::stoi(log.substr(at + marker.size())));
    }
  }
  std::uint16_t port() const { return port_; }
  std::string Log() const { return ReadText(log_); }
  Child& child() { return *child_; }

 private:
  fs::path log_;
  std::unique_ptr<Child> child_;
  std::uint16_t port_ = 0;
};

// One curl run against one device setup. httpCode is the status of curl's last response, and
// authLog is a fragment that may stand anywhere in the log.
struct CurlCase {
  const char* name;
  std::vector<std::string> deviceArgs;
  std::string credentials;  // empty: curl sends none
  std::string httpCode;
  std::string authLog;  // expected in the device's log
};

class CurlDigestTest : public testing::TestWithParam<CurlCase> {};

TEST_P(CurlDigestTest, FetchesTheStatusPage) {
  const CurlCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> args = c.deviceArgs;
  // A version other than the default shows that the page carries this device's settings.
  args.insert(args.end(), {"--software-version", "3.0.2-t7"});
  DeviceProcess device(dir, args);
  ASSERT_NE(device.port(), 0) << device.Log();

  const fs::path body = dir.path() / "body";
  // The body goes to a file and only the status code to standard output, so the command's output
  // can be compared directly. The limit of 20 seconds keeps a silent device from blocking the
  // test.
  std::string command =
      std::string(VRX_CURL) + " -s -m 20 -o " + body.string() + " -w '%{http_code}' ";
  if (!c.credentials.empty()) {
    // With --digest curl first asks without credentials and then answers the challenge. Correct
    // credentials therefore end in 200, and wrong ones in a second 401.
    command += "--digest -u '" + c.credentials + "' ";
  }
  command += "http://127.0.0.1:" + std::to_string(device.port()) + "/admin/advanced";
  EXPECT_EQ(RunCommand(command), c.httpCode);
  if (c.httpCode == "200") {
    const std::string page = ReadText(body);
    EXPECT_EQ(ValueAfterLabel(page, "Software Version:"), "3.0.2-t7");
    EXPECT_EQ(ValueAfterLabel(page, "Product Name:"), "VRX-0712");
  }
  EXPECT_NE(device.Log().find(c.authLog), std::string::npos) << device.Log();
  EXPECT_EQ(device.child().Stop(), 0) << "SIGTERM ends the device cleanly";
}

const std::vector<std::string> kAdmin = {"--user", "admin", "--password", "s3cret"};

// Adds to the kAdmin arguments, so With({"--qop", "none"}) still sets the user and the password.
std::vector<std::string> With(std::vector<std::string> more) {
  std::vector<std::string> args = kAdmin;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Rows that expect 401 also name the reason in the log, which tells a wrong user from a wrong
// password. In QopList the device offers two values and the log must show that curl settled on
// auth.
INSTANTIATE_TEST_SUITE_P(
    Cases, CurlDigestTest,
    testing::Values(
        CurlCase{"Md5Auth", kAdmin, "admin:s3cret", "200", "auth: accepted user=admin nc=00000001"},
        CurlCase{"WrongPassword", kAdmin, "admin:s3cre", "401", "auth: wrong response"},
        CurlCase{"WrongUser", kAdmin, "root:s3cret", "401", "auth: unknown user"},
        // curl makes the md5-sess key from the hex text of H(A1), the device from its bytes.
        CurlCase{"Md5SessHex", With({"--algorithm", "md5-sess", "--md5-sess-ha1", "hex"}),
                 "admin:s3cret", "200", "auth: accepted"},
        CurlCase{"Md5SessBinaryRefusesCurl", With({"--algorithm", "md5-sess"}), "admin:s3cret",
                 "401", "auth: wrong response"},
        CurlCase{"QopList", With({"--qop", "auth-int,auth"}), "admin:s3cret", "200",
                 "auth: accepted user=admin nc=00000001 qop=auth"},
        CurlCase{"BareTokens", With({"--bare-tokens"}), "admin:s3cret", "200",
                 "auth: accepted user=admin nc=00000001 qop=auth"},
        CurlCase{"NoQop", With({"--qop", "none"}), "admin:s3cret", "200", "auth: accepted"},
        CurlCase{"NoOpaque", With({"--no-opaque"}), "admin:s3cret", "200", "auth: accepted"},
        CurlCase{"RotatingNonce", With({"--nonce", "rotate"}), "admin:s3cret", "200",
                 "auth: accepted"},
        CurlCase{"NoAuthentication", {}, "", "200", "status page, software version 3.0.2-t7"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The wizard's own header layout: nine-digit nc, bare qop, opaque before qop, and one nonce
// used for consecutive requests with a growing count.
TEST(WizardStyleDigestTest, NineDigitCountsAreAcceptedInSequence) {
  TempDir dir;
  DeviceProcess device(dir, {"--user", "admin", "--password", "s3cret", "--opaque", "0p4que"});
  ASSERT_NE(device.port(), 0) << device.Log();

  // Sent without credentials on purpose: the 401 brings the realm, nonce, qop and opaque that the
  // answers below are built from.
  const std::string challenge = RawGet(device.port(), "/admin/advanced", "");
  ASSERT_EQ(challenge.rfind("HTTP/1.1 401", 0), 0u) << challenge;
  devsim_test::DigestInput in;
  in.user = "admin";
  in.password = "s3cret";
  in.realm = ChallengeValue(challenge, "realm");
  in.nonce = ChallengeValue(challenge, "nonce");
  in.qop = ChallengeValue(challenge, "qop");
  in.cnonce = "7f3";
  in.uri = "/admin/advanced";
  ASSERT_EQ(in.qop, "auth");
  // The digest covers the nc text itself, so the response is computed anew for each count, and the
  // device has to hash all nine digits as they were sent. A count rewritten to eight digits would
  // give another digest. The nonce stays the same, so the second request must carry the higher
  // count.
  for (const char* nc : {"000000001", "000000002"}) {
    in.nc = nc;
    const std::string header = devsim_test::WizardStyleHeader(
        in, ChallengeValue(challenge, "algorithm"), ChallengeValue(challenge, "opaque"),
        devsim_test::DigestResponse(in));
    const std::string response = RawGet(device.port(), in.uri, header);
    EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << nc << "\n" << response;
    EXPECT_NE(response.find("Connection: close"), std::string::npos);
    EXPECT_EQ(ValueAfterLabel(response, "Serial Number:"), "VX0712A0418263");
    EXPECT_NE(device.Log().find(std::string("auth: accepted user=admin nc=") + nc),
              std::string::npos);
  }
}

// accepted and bytesReceived are separate because a complete image can still be refused.
// stopAfterBlocks is -1 where the device is to stay in the transfer to the end.
struct FetchCase {
  const char* name;
  std::size_t size;
  std::string tag;
  bool options;
  long stopAfterBlocks;
  bool accepted;
  std::size_t bytesReceived;
};

class TftpFetchTest : public testing::TestWithParam<FetchCase> {};

// Calls FetchFirmware directly, without a device process or a web request, so the outcome can be
// checked as a value and the image is saved under exactly the given name.
TEST_P(TftpFetchTest, FetchesChecksAndLogsTheImage) {
  const FetchCase& c = GetParam();
  if (!vrx::test::RootOfTheMachine()) {
    GTEST_SKIP() << kTftpdNeedsRoot;
  }
  TempDir dir;
  const std::vector<std::uint8_t> image = MakeImage(c.size, c.tag);
  WriteFile(dir.path() / "vrx1f3a.bi1", image);
  TftpServer server(dir);
  ASSERT_TRUE(server.ready());

  Options options;
  options.listen = "127.0.0.1";
  options.tftpOptions = c.options;
  options.stopAfterBlocks = c.stopAfterBlocks;
  options.saveImage = (dir.path() / "saved.bin").string();
  const fs::path logPath = dir.path() / "log";
  FirmwareOutcome outcome;
  {
    // The logger lives only in this block, so it is gone before the log file is read.
    Logger log;
    ASSERT_TRUE(log.OpenFile(logPath.string()));
    outcome = FetchFirmware(options, {"127.0.0.1", server.port(), "/vrx1f3a.bi1"}, log, nullptr);
  }
  EXPECT_EQ(outcome.accepted, c.accepted);
  // A refused image yields no version, even if it arrived whole.
  EXPECT_EQ(outcome.version, c.accepted ? "3.1.5" : "");

  const std::string saved = ReadText(options.saveImage);
  // Must stop the test on a mismatch: the comparison below reads as many bytes from the image as
  // were saved and would run past its end if more had arrived.
  ASSERT_EQ(saved.size(), c.bytesReceived);
  // char may be signed, so a byte of 0xFF would read as -1 and never equal 255 without the cast.
  EXPECT_TRUE(std::equal(saved.begin(), saved.end(), image.begin(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
  const std::string log = ReadText(logPath);
  EXPECT_NE(log.find("received " + std::to_string(c.bytesReceived) + " bytes"), std::string::npos)
      << log;
  EXPECT_NE(log.find("sha256 " + Sha256Sum(options.saveImage)), std::string::npos) << log;
  // tsize is the full size the server announces, not what arrives: in the row that falls silent it
  // is 2000, while 1024 bytes are received.
  if (c.options) {
    EXPECT_NE(log.find("OACK tsize=" + std::to_string(c.size) + " timeout=5"), std::string::npos)
        << log;
  }
}

// With blocks of 512 bytes, 1024 is exactly two, so the transfer ends only with an empty third
// block. The silent row stops after the same two blocks, but of 2000 bytes, and is refused as
// incomplete. The upper-case tag is accepted against the default vrx0712, so case does not count,
// while OtherModelTag arrives whole and is refused for its tag alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, TftpFetchTest,
    testing::Values(FetchCase{"TagInUpperCase", 1000, "VRX0712", true, -1, true, 1000},
                    FetchCase{"MultipleOfBlockSize", 1024, "vrx0712", true, -1, true, 1024},
                    FetchCase{"WithoutOptions", 700, "vrx0712", false, -1, true, 700},
                    FetchCase{"OtherModelTag", 1000, "vrx0730", true, -1, false, 1000},
                    FetchCase{"SilentAfterTwoBlocks", 2000, "vrx0712", true, 2, false, 1024}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The whole upgrade as the device plays it: request, fetch, silent restart, new version,
// and the exit once it has been reported.
TEST(DeviceUpgradeTest, ReportsTheImageVersionAfterRestartAndExits) {
  if (!vrx::test::RootOfTheMachine()) {
    GTEST_SKIP() << kTftpdNeedsRoot;
  }
  TempDir dir;
  WriteFile(dir.path() / "vrx9.bi1", MakeImage(3000, "vrx0712"));
  TftpServer server(dir);
  ASSERT_TRUE(server.ready());
  DeviceProcess device(dir, {"--restart-seconds", "1", "--exit-after-upgrade"});
  ASSERT_NE(device.port(), 0) << device.Log();

  const std::string uri =
      "/admin/upgrade?tftp://127.0.0.1:" + std::to_string(server.port()) + "/vrx9.bi1";
  EXPECT_EQ(RawGet(device.port(), uri, "").rfind("HTTP/1.1 200", 0), 0u);
  ASSERT_TRUE(WaitUntil([&] { return device.Log().find("restarted") != std::string::npos; }))
      << device.Log();
  // The device has to be asked once more: reporting the new version is what lets it exit, and the
  // wait below depends on that.
  EXPECT_EQ(ValueAfterLabel(RawGet(device.port(), "/admin/advanced", ""), "Software Version:"),
            "3.1.5");
  // 0 stands for an image that was taken; the process ends by itself here, without being stopped.
  EXPECT_EQ(device.child().Wait(), 0) << device.Log();
}

}  // namespace
}  // namespace devsim
