// A two-phase upgrade from end to end inside the process: the sequence, the listener, both
// transfers and both version checks, against a fake device that fetches what it is told to.
// The clock only moves when the code sleeps, so the two restart waits pass at once.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/wizard/build_options.h"
#include "app/wizard/startup.h"
#include "app/wizard/upgrade_sequence.h"
#include "app/wizard/wizard_dialogs.h"
#include "support/fake_web_server.h"
#include "support/loopback_port.h"
#include "support/scripted_host.h"
#include "support/seen_by_user.h"
#include "support/step_clock.h"
#include "support/tftp_test_client.h"
#include "ui/dialog_templates.h"

namespace vrx::app {
namespace {

namespace scripted = ui::scripted;

std::vector<uint8_t> Image(std::size_t size, const char* version) {
  std::vector<uint8_t> image(size, 0x33);
  std::fill(image.begin(), image.begin() + 128, 0);
  std::memcpy(image.data(), "vrx0712", 7);
  std::memcpy(image.data() + 92, version, std::strlen(version) + 1);
  return image;
}

// The device: reports its version on the status page and, told to upgrade, fetches the named
// file from the named port, then reports the version that image brings. While it fetches and
// restarts it does not answer: a status query waits until the new version is in place (the
// test clock makes the restart wait pass at once, so nothing else orders the two).
class FetchingDevice {
 public:
  FetchingDevice(std::string version, const std::vector<uint8_t>& transition,
                 const std::vector<uint8_t>& firmware)
      : version_(std::move(version)), transition_(transition), firmware_(firmware) {}

  test::FakeResponse Answer(const std::string& request) {
    std::string line = request.substr(0, request.find('\r'));
    const std::string prefix = "GET /admin/upgrade?tftp://127.0.0.1:";
    std::unique_lock<std::mutex> lock(mutex_);
    if (line.rfind(prefix, 0) != 0) {
      restarted_.wait(lock, [this] { return !restarting_; });
      return test::FakeResponse::Send("HTTP/1.1 200 OK\r\n\r\n<td>Software Version:</td><td>" +
                                      version_ + "</td>");
    }
    std::size_t portEnd = line.find('/', prefix.size());
    uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
    std::string name = line.substr(portEnd, line.find(' ', portEnd) - portEnd);
    std::fprintf(stderr, "upgrade request for %s%s\n", name.c_str(),
                 firstPort_ == 0 || firstPort_ == port ? " on the first port" : " elsewhere");
    if (firstPort_ == 0)
      firstPort_ = port;
    restarting_ = true;
    std::thread([this, port, name] {
      test::TftpTestClient client;
      test::FetchResult result = client.Fetch(port, name);
      const char* which = !result.complete              ? "an incomplete file"
                          : result.bytes == transition_ ? "the transition image"
                          : result.bytes == firmware_   ? "the firmware image"
                                                        : "unknown bytes";
      std::fprintf(stderr, "fetched %s as %s\n", which, name.c_str());
      std::lock_guard<std::mutex> done(mutex_);
      if (result.bytes.size() > 92)
        version_ = reinterpret_cast<const char*>(&result.bytes[92]);
      restarting_ = false;
      restarted_.notify_all();
    }).detach();
    return test::FakeResponse::Send("HTTP/1.1 200 OK\r\n\r\nok");
  }

 private:
  std::mutex mutex_;
  std::condition_variable restarted_;
  bool restarting_ = false;
  std::string version_;
  const std::vector<uint8_t>& transition_;
  const std::vector<uint8_t>& firmware_;
  uint16_t firstPort_ = 0;
};

// One phase as the user sees it: the main thread's upgrade request (its Connecting dialog) ends
// at some point while the listener waits (114) and uploads (110); the status query after the
// restart (105 again) comes only after both.
const std::string kPhase =
    "(dialog 105 closed\ndialog 114 closed\ndialog 110 closed\n"
    "|dialog 114 closed\ndialog 105 closed\ndialog 110 closed\n"
    "|dialog 114 closed\ndialog 110 closed\ndialog 105 closed\n)"
    "dialog 105 closed\n";

TEST(TwoPhaseUpgradeDeathTest, ServesTheTransitionImageThenTheFirmwareOnTheSamePort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The transition image brings the minimum direct version.
        static const std::vector<uint8_t> firmware = Image(4096, "3.1.5");
        static const std::vector<uint8_t> transition = Image(1000, "3.1.0");
        FetchingDevice device("3.0.2", transition, firmware);
        test::FakeWebServer server(
            [&device](std::size_t, const std::string& request) { return device.Answer(request); });
        // Real time for the socket loops and for the polls and idle steps (a thread polling
        // at full speed would otherwise run the clock past the transfer's deadlines); the
        // restart waits pass at once.
        test::StepClock clock(0, test::StepClock::RealTime::Follow);
        clock.SetRealSleepsUpTo(10);
        ui::ScriptedHost host;
        test::PrintWhatTheUserSawAtExit(host);
        auto ctx = std::make_unique<UpgradeContext>();
        ctx->dialogs = &host;
        ctx->clock = &clock;
        ctx->settings.devicePort = server.Port();
        ctx->settings.httpLocalPort = 0;
        test::HeldLoopbackPort taken;  // the listener takes the next port
        ctx->settings.tftpFirstPort = taken.Port();
        MapFirmwareImage(ctx->firmwareImage, firmware);
        ApplyUpgradeOptions(*ctx, transition, "3.1.0");
        ctx->localAddressList.entries[0] = 0x7F000001;
        ctx->device.localAddress = 0x7F000001;

        host.AddScript(ui::kWarningDialog, {scripted::Press(ui::kIdOk)});
        host.AddScript(ui::kAddressDialog,
                       {scripted::Type(kDeviceAddressId, "127.0.0.1"), scripted::Press(ui::kIdOk)});
        host.AddScript(ui::kTransitionConfirmDialog, {scripted::Press(ui::kIdOk)});
        host.AddScript(ui::kSuccessDialog, {scripted::PressEnter()});
        RunUpgradeSequence(*ctx);
      },
      testing::ExitedWithCode(0),
      "upgrade request for /vrx[0-9a-f]{1,4}\\.bi0 on the first port\n"
      "(.|\n)*fetched the transition image as /vrx[0-9a-f]{1,4}\\.bi0\n"
      "(.|\n)*upgrade request for /vrx[0-9a-f]{1,4}\\.bi1 on the first port\n"
      "(.|\n)*fetched the firmware image as /vrx[0-9a-f]{1,4}\\.bi1\n"
      "(.|\n)*--- what the user saw\n"
      "dialog 139 ended 1\ndialog 101 ended 1\ndialog 105 closed\ndialog 304 ended 1\n" +
          kPhase + kPhase + "dialog 111 ended 1\n--- end\n$");
}

}  // namespace
}  // namespace vrx::app
