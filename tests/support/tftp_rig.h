#pragma once
// Everything a TFTP session needs around it in a loopback test: a fresh UpgradeContext with a
// scripted user, a clock that moves only when the code sleeps, an image with a version in its
// header, and a fake device web server for the status query after the transfer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/bounded_copy.h"
#include "core/context.h"
#include "support/fake_web_server.h"
#include "support/loopback_port.h"
#include "support/step_clock.h"
#include "ui/scripted/scripted_host.h"

namespace vrx::test {

inline constexpr uint32_t kLoopback = 0x7F000001;
inline constexpr uint32_t kSecondLoopback = 0x7F000002;

inline std::string StatusPageWithVersion(const std::string& version) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><table>"
         "<tr><td>Software Version:</td><td>" +
         version + "</td></tr></table></html>";
}

// Bytes that differ from block to block, so a misplaced block shows.
inline std::vector<uint8_t> PatternImage(std::size_t size, const std::string& version) {
  std::vector<uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i)
    image[i] = static_cast<uint8_t>((i * 31 + i / 512) & 0xFF);
  if (size >= 128) {
    std::memset(image.data() + 92, 0, 36);
    std::memcpy(image.data() + 92, version.data(), version.size());
  }
  return image;
}

struct TftpRig {
  explicit TftpRig(std::size_t imageSize, const std::string& imageVersion = "3.1.7(GXc)",
                   std::vector<FakeResponse> webScript = {})
      : image(PatternImage(imageSize, imageVersion)), ctx(std::make_unique<UpgradeContext>()) {
    ctx->dialogs = &host;
    ctx->clock = &clock;
    ctx->firmwareImage.data = image.data();
    ctx->firmwareImage.size = static_cast<uint32_t>(image.size());
    std::memcpy(ctx->firmwareImage.header, PatternImage(128, imageVersion).data(), 128);
    ctx->deviceAddress = kLoopback;
    CopyBounded(ctx->deviceAddressText, "127.0.0.1");
    CopyBounded(ctx->expectedFileName, "/vrx1f3a.bi1");
    ctx->chosenLocalAddress = kLoopback;
    ctx->settings.tftpFirstPort = FreeLoopbackPort(SOCK_DGRAM);
    ctx->settings.httpLocalPort = FreeLoopbackPort(SOCK_STREAM);
    if (webScript.empty())
      webScript.push_back(FakeResponse::Send(StatusPageWithVersion(imageVersion)));
    web = std::make_unique<FakeWebServer>(std::move(webScript));
    ctx->settings.devicePort = web->Port();
  }

  std::vector<uint8_t> image;
  ui::ScriptedHost host;
  StepClock clock{0, StepClock::RealTime::Follow};
  std::unique_ptr<UpgradeContext> ctx;
  std::unique_ptr<FakeWebServer> web;
};

}  // namespace vrx::test
