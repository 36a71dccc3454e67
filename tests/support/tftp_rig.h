#pragma once
// Everything the wizard's upload needs around it in a loopback test: a fresh UpgradeContext with a
// scripted user, a clock that moves only when the code sleeps, an image with a version in its
// header, and a fake device web server for the status query after the transfer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/wizard/upgrade_sequence.h"
#include "app/wizard/wizard_context.h"
#include "core/bounded_copy.h"
#include "support/fake_web_server.h"
#include "support/loopback_port.h"
#include "support/scripted_host.h"
#include "support/step_clock.h"
#include "support/wizard_machine_stage.h"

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

// A scripted user that a test can wait on (each progress step and caption wakes the waiter),
// and that keeps every caption set, in order.
class WatchedHost : public ui::ScriptedHost {
 public:
  void SetProgressPosition(ui::DialogHandle dialog, int controlId, int position) override {
    ScriptedHost::SetProgressPosition(dialog, controlId, position);
    Changed();
  }
  void SetCaption(ui::DialogHandle dialog, std::string_view text) override {
    ScriptedHost::SetCaption(dialog, text);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      captions_.emplace_back(text);
    }
    Changed();
  }
  // Waits until `done()` holds, looking again after every change; false after `patience`.
  template <typename Predicate>
  bool WaitUntil(Predicate done, std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // The host's own records are read without this lock; a change meanwhile shows in the
      // version, so no wake-up is lost.
      const uint64_t seen = version_;
      lock.unlock();
      if (done())
        return true;
      lock.lock();
      if (!changed_.wait_until(lock, deadline, [&] { return version_ != seen; }))
        return false;
    }
  }
  std::vector<std::string> Captions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return captions_;
  }

 private:
  void Changed() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++version_;
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t version_ = 0;
  std::vector<std::string> captions_;
};

struct TftpRig {
  explicit TftpRig(std::size_t imageSize, const std::string& imageVersion = "3.1.7(GXc)",
                   std::vector<FakeResponse> webScript = {})
      : image(PatternImage(imageSize, imageVersion)), ctx(std::make_unique<app::UpgradeContext>()) {
    ctx->dialogs = &host;
    ctx->clock = &clock;
    // The wizard's polls (1 ms) and its upload watch (10 ms) sleep for real, so that they do not
    // run the clock ahead of the TFTP server's periods; the restart wait's 32 ms pass at once.
    clock.SetRealSleepsUpTo(10);
    ctx->firmwareImage.data = image.data();
    ctx->firmwareImage.size = static_cast<uint32_t>(image.size());
    std::memcpy(ctx->firmwareImage.header, PatternImage(128, imageVersion).data(), 128);
    ctx->device.address = kLoopback;
    CopyBounded(ctx->deviceAddressText, "127.0.0.1");
    CopyBounded(ctx->device.expectedFileName, "/vrx1f3a.bi1");
    ctx->device.localAddress = kLoopback;
    ctx->settings.tftpFirstPort = FreeLoopbackPort(SOCK_DGRAM);
    ctx->settings.httpLocalPort = FreeLoopbackPort(SOCK_STREAM);
    if (webScript.empty())
      webScript.push_back(FakeResponse::Send(StatusPageWithVersion(imageVersion)));
    web = std::make_unique<FakeWebServer>(std::move(webScript));
    ctx->settings.devicePort = web->Port();
  }

  // The server as the confirmation opens it, on loopback, and the machine at the fetch; the
  // server's port (0 when either failed).
  uint16_t OpenServer() {
    app::StartMachine(*ctx);  // whose policy the server takes its rules from
    const uint16_t port = app::OpenFirmwareServer(*ctx, kLoopback).port;
    return BringMachineTo(*ctx, upgrade::UpgradeStage::AwaitingFetch) ? port : 0;
  }
  // The same with the upload thread (app::StartFirmwareServer).
  uint16_t StartServer() {
    if (!BringMachineTo(*ctx, upgrade::UpgradeStage::AwaitingFetch))
      return 0;
    return app::StartFirmwareServer(*ctx, kLoopback).port;
  }
  // One round of the upload thread, the `round`th transfer; how it ended.
  app::WizardOutcome ServeRound(bool withHelpText = true, int round = 1) {
    return app::ServeOneRound(app::RoundOf(*ctx, withHelpText, round));
  }
  // What the main thread does once the upload thread (StartFirmwareServer) has found the end:
  // ends the wizard with it. Returns only when no end has come within a minute.
  void EndOnceTheUploadEnds() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ctx->ending.Posted()) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fputs("the upload thread found no end within a minute\n", stderr);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    app::EndWizard(host, ctx->ending, ctx->ending.Outcome());
  }

  std::vector<uint8_t> image;
  WatchedHost host;
  // Real time for the loops that wait on the socket; the restart wait's sleeps pass at once.
  StepClock clock{0, StepClock::RealTime::Follow};
  std::unique_ptr<app::UpgradeContext> ctx;
  std::unique_ptr<FakeWebServer> web;
};

}  // namespace vrx::test
