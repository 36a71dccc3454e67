// The engine's device request against a fake device web server: the same bytes on the wire
// whichever front end's settings choose the local port, and a response buffer that grows with
// the response up to the wizard's capacity.

#include "upgrade/device_steps.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/bounded_copy.h"
#include "platform/clock.h"
#include "support/fake_web_server.h"
#include "support/loopback_port.h"
#include "support/named_case.h"

namespace vrx::upgrade {
namespace {

using test::FakeResponse;
using test::FakeWebServer;
using test::PrintTo;

constexpr Ipv4Address kLoopback = 0x7F000001;

const std::string kChallenge =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"vrx\", nonce=\"n0nce\", "
    "qop=\"auth\", opaque=\"op\"\r\n\r\n";
const std::string kPage =
    "HTTP/1.1 200 OK\r\n\r\n<tr><td>Software Version:</td><td>3.0.2</td></tr>";

// The wizard's settings (a local port from its search) and the command line's (a port the system
// picks) put the same bytes on the wire.
TEST(DeviceRequest, SendsTheSameBytesFromASearchedPortAndAnEphemeralOne) {
  FakeWebServer searched(
      {FakeResponse::Send(kChallenge), FakeResponse::Send(kPage), FakeResponse::Send(kPage)});
  FakeWebServer ephemeral(
      {FakeResponse::Send(kChallenge), FakeResponse::Send(kPage), FakeResponse::Send(kPage)});

  DeviceState devices[2];
  StepSettings settings[2];
  FakeWebServer* servers[2] = {&searched, &ephemeral};
  settings[0].firstLocalPort = test::FreeLoopbackPort(SOCK_STREAM);
  for (int i = 0; i < 2; ++i) {
    devices[i].address = kLoopback;
    devices[i].localAddress = kLoopback;
    devices[i].random.Seed(77);
    CopyBounded(devices[i].digest.username, "admin");
    CopyBounded(devices[i].digest.password, "s3cret");
    settings[i].devicePort = servers[i]->Port();
    // A challenge answered at once with its new nonce, then one more request.
    EXPECT_EQ(RunDeviceRequest(devices[i], settings[i], platform::SystemClock(), kStatusPageUri),
              RequestOutcome::Answered);
    EXPECT_EQ(RunDeviceRequest(devices[i], settings[i], platform::SystemClock(),
                               "/admin/upgrade?tftp://127.0.0.1:69/vrx1f3a.bi1"),
              RequestOutcome::Answered);
  }
  ASSERT_EQ(searched.RequestCount(), 3u);
  ASSERT_EQ(ephemeral.RequestCount(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(searched.Requests()[i].bytes, ephemeral.Requests()[i].bytes) << i;
    EXPECT_EQ(searched.Requests()[i].peerPort, settings[0].firstLocalPort) << i;
  }
  EXPECT_STREQ(devices[0].info.softwareVersion, "3.0.2");
}

TEST(DeviceRequest, KeepsAsMuchOfALongPageAsTheWizardAndScrapesIt) {
  // 300 KB: the value sits near the start, the rest is filler past the capacity.
  FakeResponse page =
      FakeResponse::Send("HTTP/1.1 200 OK\r\n\r\n<tr><td>Product Name:</td><td>VRX-0712</td></tr>" +
                         std::string(300000, 'x'));
  FakeWebServer server({page});
  DeviceState device;
  device.address = kLoopback;
  device.localAddress = kLoopback;
  StepSettings settings;
  settings.devicePort = server.Port();
  int32_t bytes = 0;
  EXPECT_EQ(RunDeviceRequest(device, settings, platform::SystemClock(), kStatusPageUri, &bytes),
            RequestOutcome::Answered);
  EXPECT_EQ(bytes, kHttpCapacity);
  EXPECT_STREQ(device.info.productName, "VRX-0712");
}

TEST(DeviceRequest, TellsASilentDeviceFromOneThatWantsAPassword) {
  FakeWebServer silent({FakeResponse::CloseWithoutAnswer()});
  FakeWebServer guarded({FakeResponse::Send(kChallenge)});
  DeviceState device;
  device.address = kLoopback;
  device.localAddress = kLoopback;
  StepSettings settings;
  settings.devicePort = silent.Port();
  EXPECT_EQ(RunDeviceRequest(device, settings, platform::SystemClock(), kStatusPageUri),
            RequestOutcome::NoAnswer);
  settings.devicePort = guarded.Port();
  EXPECT_EQ(RunDeviceRequest(device, settings, platform::SystemClock(), kStatusPageUri),
            RequestOutcome::PasswordRequired);
  CopyBounded(device.digest.password, "wrong");
  EXPECT_EQ(RunDeviceRequest(device, settings, platform::SystemClock(), kStatusPageUri),
            RequestOutcome::PasswordRefused);
  // A local address that is not this machine's cannot be bound (a documentation address;
  // the failed bind sends nothing).
  device.localAddress = 0xC0000201;
  EXPECT_EQ(RunDeviceRequest(device, settings, platform::SystemClock(), kStatusPageUri),
            RequestOutcome::SocketFailed);
}

TEST(DeviceRequest, TheFirstExchangeGoesOnTheGivenConnectionAndTheRetryConnectsAnew) {
  // The given connection reaches one server, the device's port another: the challenge with a
  // new nonce comes on the first, the answer after it from the second.
  FakeWebServer connectedTo({FakeResponse::Send(kChallenge)});
  FakeWebServer devicePort({FakeResponse::Send(kPage)});
  DeviceState device;
  device.address = kLoopback;
  device.localAddress = kLoopback;
  CopyBounded(device.digest.username, "admin");
  CopyBounded(device.digest.password, "s3cret");
  StepSettings settings;
  settings.devicePort = devicePort.Port();
  platform::Socket connection = platform::Socket::Create(platform::Socket::Type::Stream);
  platform::SocketAddress address;
  platform::FillSockaddr(kLoopback, connectedTo.Port(), address);
  ASSERT_TRUE(connection.Connect(address));
  EXPECT_EQ(RunDeviceRequest(device, settings, platform::SystemClock(), kStatusPageUri,
                             std::move(connection)),
            RequestOutcome::Answered);
  EXPECT_EQ(connectedTo.RequestCount(), 1u);
  ASSERT_EQ(devicePort.RequestCount(), 1u);
  EXPECT_NE(devicePort.Requests()[0].bytes.find("Authorization: Digest"), std::string::npos);
  EXPECT_STREQ(device.info.softwareVersion, "3.0.2");
}

// The command line's status query: only an HTTP 200 whose body carries "Product Name:" counts
// as a device; anything else is named by what answered.
struct AnswerCase {
  const char* name;
  FakeResponse answer;
  RequestOutcome outcome;
  std::string seen;
};

FakeResponse Slowly(std::string text, std::size_t total) {
  FakeResponse response = FakeResponse::Send(std::move(text));
  response.chunkSize = 1;  // a byte per millisecond
  response.totalBytes = total;
  response.ending = FakeResponse::Ending::NeverClose;
  return response;
}

std::vector<AnswerCase> AnswerCases() {
  const std::string page = "HTTP/1.1 200 OK\r\n\r\n<td>Product Name:</td><td>VRX-0712</td>";
  return {
      {"StatusPage", FakeResponse::Send(page), RequestOutcome::Answered, ""},
      {"ServerError",
       FakeResponse::Send("HTTP/1.1 500 Internal Server Error\r\n\r\n<h1>Error</h1>"),
       RequestOutcome::NotADevice, "HTTP 500"},
      {"Basic",
       FakeResponse::Send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic "
                          "realm=\"router\"\r\n\r\n"),
       RequestOutcome::NotADevice, "asks for Basic authentication, which VRX devices do not use"},
      {"ClosedInTheHeaders", FakeResponse::Send("HTTP/1.1 200 OK\r\nContent-Ty"),
       RequestOutcome::NotADevice, "closed before the end of the headers"},
      // One header line that never ends, a byte at a time: cut at the time limit.
      {"SlowHeaders", Slowly("HTTP/1.1 200 OK\r\nX-Filler: " + std::string(100, 'x'), 100000),
       RequestOutcome::NotADevice, "no end of the headers within 1 s"},
      {"SlowPageCutBeforeTheLabel", Slowly(page.substr(0, 24) + std::string(100, ' '), 100000),
       RequestOutcome::NotADevice, "not a VRX status page (no Product Name)"},
  };
}

class StatusQueryAnswers : public testing::TestWithParam<AnswerCase> {};

TEST_P(StatusQueryAnswers, CountOnlyAStatusPageAsADevice) {
  const AnswerCase& c = GetParam();
  FakeWebServer server({c.answer});
  DeviceState device;
  device.address = kLoopback;
  device.localAddress = kLoopback;
  StepSettings settings;
  settings.devicePort = server.Port();
  settings.limits.exchangeLimitMs = 400;
  settings.limits.receiveIdleLimitMs = 5000;
  EXPECT_EQ(RunStatusQuery(device, settings, platform::SystemClock()), c.outcome);
  EXPECT_EQ(device.notADevice, c.seen);
  if (c.outcome == RequestOutcome::Answered) {
    EXPECT_EQ(device.page.productName, "VRX-0712");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StatusQueryAnswers, testing::ValuesIn(AnswerCases()),
                         test::RowName());

TEST(DeviceRequest, TheUpgradeRequestsAnswerNeedsNoStatusPage) {
  FakeWebServer server({FakeResponse::Send("HTTP/1.1 200 OK\r\n\r\nUpgrading")});
  DeviceState device;
  device.address = kLoopback;
  device.localAddress = kLoopback;
  StepSettings settings;
  settings.devicePort = server.Port();
  EXPECT_EQ(RunDeviceRequest(device, settings, platform::SystemClock(),
                             "/admin/upgrade?tftp://127.0.0.1:69/vrx1.bi1"),
            RequestOutcome::Answered);
}

// Two devices of one run never share a one-time file name, even when their generators agree.
TEST(DeviceRequest, FileNamesOfOneRunDiffer) {
  std::unordered_set<std::string> taken;
  DeviceState first;
  DeviceState second;
  first.random.Seed(5);
  second.random.Seed(5);
  MakeDistinctFileName(first, 1, taken);
  MakeDistinctFileName(second, 1, taken);
  EXPECT_STRNE(first.expectedFileName, second.expectedFileName);
  EXPECT_EQ(std::string(second.expectedFileName).rfind("/vrx", 0), 0u);
  EXPECT_EQ(taken.size(), 2u);
}

}  // namespace
}  // namespace vrx::upgrade
