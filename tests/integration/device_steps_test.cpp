// The engine's device request against a fake device web server: the same bytes on the wire
// whichever front end's settings choose the local port, and a response buffer that grows with
// the response up to the wizard's capacity.

#include "upgrade/device_steps.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>

#include "core/bounded_copy.h"
#include "platform/clock.h"
#include "support/fake_web_server.h"
#include "support/loopback_port.h"

namespace vrx::upgrade {
namespace {

using test::FakeResponse;
using test::FakeWebServer;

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

}  // namespace
}  // namespace vrx::upgrade
