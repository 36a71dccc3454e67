// The wizard's requests (AskDevice) with the scripted user and a simulated device on loopback:
// when credentials are asked for, what goes on the wire, the Connecting dialog, and the ways
// the user can abort or the PC can fail.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/wizard/device_requests.h"
#include "app/wizard/upgrade_sequence.h"
#include "app/wizard/wizard_context.h"
#include "core/bounded_copy.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/auth_test_support.h"
#include "support/fake_web_server.h"
#include "support/named_case.h"
#include "support/scripted_host.h"
#include "support/seen_by_user.h"
#include "support/wizard_machine_stage.h"
#include "ui/dialog_templates.h"

namespace vrx::app {
namespace {

using test::PrintTo;

using auth::test_support::HeaderParameter;

using test::FakeResponse;
using test::FakeWebServer;
using ui::ScriptedHost;
namespace scripted = ui::scripted;

constexpr Ipv4Address kLoopback = 0x7F000001;
constexpr const char* kDevicePassword = "right";

const std::string kStatusPage =
    "HTTP/1.1 200 OK\r\n\r\n<table><tr><td>Product Name:</td><td>VRX-2102</td></tr>"
    "<tr><td>Software Version:</td><td>3.1.5</td></tr></table>";

// A device that asks for Digest credentials, checks them, and either keeps its nonce or issues
// a new one with every challenge. It offers md5-sess and a qop list, as the real device may,
// and takes the answer of the real device's clients: qop auth, a nine-digit nc, and the session
// key made from the binary H(A1).
class SimulatedDevice {
 public:
  enum class Nonces { Keep, Rotate };
  SimulatedDevice(bool needsPassword, Nonces nonces) : needs_(needsPassword), nonces_(nonces) {}

  FakeResponse Answer(const std::string& request) {
    std::lock_guard lock(mutex_);
    std::size_t at = request.find("Authorization: ");
    std::string header = at == std::string::npos ? "" : request.substr(at);
    nonceCounts_.push_back(HeaderParameter(header, "nc"));
    if (!needs_ || Valid(header))
      return FakeResponse::Send(answer_);
    if (nonces_ == Nonces::Rotate)
      ++nonce_;
    return FakeResponse::Send(
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"vrx\", nonce=\"" + Nonce() +
        "\", qop=\"auth-int,auth\", algorithm=MD5-sess\r\n\r\n");
  }

  // What a later request finds: the nonce the device handed out is no longer valid.
  void ReplaceNonce() {
    std::lock_guard lock(mutex_);
    ++nonce_;
  }
  void SetAnswer(std::string answer) { answer_ = std::move(answer); }
  // The nc of every request, "" when it carried no credentials.
  std::vector<std::string> NonceCounts() {
    std::lock_guard lock(mutex_);
    return nonceCounts_;
  }

 private:
  std::string Nonce() const { return "nonce" + std::to_string(nonce_); }
  bool Valid(const std::string& header) const {
    if (header.empty() || HeaderParameter(header, "nonce") != Nonce() ||
        HeaderParameter(header, "qop") != "auth" ||
        HeaderParameter(header, "algorithm") != "MD5-sess" ||
        HeaderParameter(header, "nc").size() != 9) {
      return false;
    }
    const std::string cnonce = HeaderParameter(header, "cnonce");
    const std::string expected = auth::test_support::ServerResponse(
        auth::test_support::ServerHA1(true, HeaderParameter(header, "username"), "vrx",
                                      kDevicePassword, Nonce(), cnonce),
        Nonce(), HeaderParameter(header, "nc"), cnonce, "auth", false, "GET",
        HeaderParameter(header, "uri"), "");
    return HeaderParameter(header, "response") == expected &&
           HeaderParameter(header, "username") == "admin";
  }

  bool needs_;
  Nonces nonces_;
  int nonce_ = 0;
  std::string answer_ = kStatusPage;
  std::mutex mutex_;
  std::vector<std::string> nonceCounts_;
};

ui::Script EnterPassword(const std::string& password) {
  return {scripted::Type(kPasswordFieldId, password), scripted::Press(ui::kIdOk)};
}

// The runner ends the process, with exit code 0, when the user cancels; the scripted user does
// so on its own when a dialog comes back more often than the test foresaw. Outside the death
// tests that end would count as a pass: it fails the test executable instead.
std::atomic<bool> g_endExpected{false};
void FailUnexpectedEnd() {
  if (!g_endExpected.load()) {
    std::fputs("the process ended in a test that expects no end\n", stderr);
    std::_Exit(1);
  }
}

class RunnerTest : public testing::Test {
 protected:
  RunnerTest() {
    static std::once_flag registered;
    std::call_once(registered, [] { platform::AddExitHook(FailUnexpectedEnd); });
    ctx->dialogs = &host;
    ctx->clock = &platform::SystemClock();
    CopyBounded(ctx->deviceAddressText, "10.1.0.13");
  }

  int32_t Run(const FakeWebServer& server) {
    ctx->device.address = server.Address();
    ctx->device.localAddress = kLoopback;
    ctx->settings.httpLocalPort = 0;  // a port the system picks
    ctx->settings.devicePort = server.Port();
    // The device's machine has asked for the query, which decides what a challenge asks.
    if (!test::BringMachineTo(*ctx, upgrade::UpgradeStage::Querying))
      ADD_FAILURE() << "the machine did not ask for the status query";
    return AskToTheEnd();
  }

  // The request as the wizard makes it: an end it meets ends the wizard.
  int32_t AskToTheEnd() {
    const DeviceAnswer answer = AskDevice(RequestsOf(*ctx), "/admin/advanced");
    if (answer.end != WizardOutcome::GoOn)
      EndWizard(*ctx->dialogs, ctx->ending, answer.end);
    return answer.bytes;
  }

  std::vector<int> DialogSequence() const {
    std::vector<int> ids;
    for (const ui::DialogRecord& record : host.Dialogs())
      ids.push_back(record.templateId);
    return ids;
  }

  ScriptedHost host;
  std::unique_ptr<UpgradeContext> ctx = std::make_unique<UpgradeContext>();
};

struct FlowCase {
  const char* name;
  bool needsPassword;
  SimulatedDevice::Nonces nonces;
  std::vector<std::string> passwords;    // typed into each showing of dialog 104
  std::vector<std::string> nonceCounts;  // nc of each request, "" without credentials
  std::vector<int> dialogs;              // templates shown, in order
};

constexpr int C = ui::kConnectingDialog;
constexpr int P = ui::kPasswordDialog;

class FlowTest : public RunnerTest, public testing::WithParamInterface<FlowCase> {};

TEST_P(FlowTest, AsksOnlyWhenTheDeviceRefusesAndCountsNonces) {
  const FlowCase& c = GetParam();
  SimulatedDevice device(c.needsPassword, c.nonces);
  FakeWebServer server(
      [&](std::size_t, const std::string& request) { return device.Answer(request); });
  for (const std::string& password : c.passwords)
    host.AddScript(P, EnterPassword(password));

  EXPECT_EQ(Run(server), static_cast<int32_t>(kStatusPage.size()));
  EXPECT_EQ(device.NonceCounts(), c.nonceCounts);
  EXPECT_EQ(DialogSequence(), c.dialogs);
  EXPECT_EQ(host.PendingScripts(P), 0u);
  EXPECT_EQ(FieldText(ctx->device.info.productName), "VRX-2102");
  for (const ui::DialogRecord& record : host.DialogsOf(C))
    EXPECT_TRUE(record.destroyed);
}

INSTANTIATE_TEST_SUITE_P(
    Flows, FlowTest,
    testing::Values(FlowCase{"NoPassword", false, SimulatedDevice::Nonces::Keep, {}, {""}, {C}},
                    FlowCase{"FirstQueryAsksAtOnce",
                             true,
                             SimulatedDevice::Nonces::Keep,
                             {"right"},
                             {"", "000000001"},
                             {C, P, C}},
                    FlowCase{"WrongPasswordNonceKept",
                             true,
                             SimulatedDevice::Nonces::Keep,
                             {"bad", "worse", "right"},
                             {"", "000000001", "000000002", "000000003"},
                             {C, P, C, P, C, P, C}},
                    FlowCase{"RotatingNonceOneSilentRetryPerConfirmation",
                             true,
                             SimulatedDevice::Nonces::Rotate,
                             {"bad", "worse", "right"},
                             {"", "000000001", "000000001", "000000001", "000000001", "000000001"},
                             {C, P, C, C, P, C, C, P, C}},
                    FlowCase{"EmptyPasswordSendsNoCredentials",
                             true,
                             SimulatedDevice::Nonces::Keep,
                             {"", "right"},
                             {"", "", "000000001"},
                             {C, P, C, P, C}}),
    test::RowName());

// The end another thread of the wizard has posted: a request not yet begun sends nothing, and
// one under way is given up at its next poll, its worker left to run and its dialog as it is
// (the process ends next).
TEST_F(RunnerTest, AnEndPostedBeforeTheRequestSendsNothing) {
  FakeWebServer server({FakeResponse::Send(kStatusPage)});
  ctx->ending.Post(WizardOutcome::UploadIncomplete);
  ctx->device.address = server.Address();
  ctx->device.localAddress = kLoopback;
  ctx->settings.httpLocalPort = 0;
  ctx->settings.devicePort = server.Port();
  const DeviceAnswer answer = AskDevice(RequestsOf(*ctx), "/admin/advanced");
  EXPECT_EQ(answer.end, WizardOutcome::UploadIncomplete);
  EXPECT_EQ(answer.bytes, 0);
  EXPECT_TRUE(host.DialogsOf(C).empty()) << "a request began after the end";
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_TRUE(host.MessageBoxTexts().empty()) << "the request shows no end itself";
}

// A context that a worker left running may still write to, and a clock it may still read (not
// the system's, which goes with the program's statics): never freed.
UpgradeContext* g_outlivesTheTest = nullptr;
class LastingClock : public platform::Clock {
 public:
  uint32_t Milliseconds() override {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  void Sleep(uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
};
platform::Clock* g_lastingClock = new LastingClock;

// Remembers the last Connecting dialog, which a request given up leaves open.
class KeepsConnectingDialog : public ScriptedHost {
 public:
  ui::DialogHandle CreateModelessDialog(int templateId, ui::DialogProc proc,
                                        intptr_t param) override {
    ui::DialogHandle dialog = ScriptedHost::CreateModelessDialog(templateId, proc, param);
    if (templateId == C)
      last = dialog;
    return dialog;
  }
  ui::DialogHandle last = nullptr;
};

TEST_F(RunnerTest, AnEndPostedWhileTheDeviceHoldsTheRequestGivesItUp) {
  KeepsConnectingDialog user;
  ctx->dialogs = &user;
  ctx->clock = g_lastingClock;
  FakeResponse held = FakeResponse::CloseWithoutAnswer();
  held.ending = FakeResponse::Ending::NeverClose;
  auto server = std::make_unique<FakeWebServer>(std::vector<FakeResponse>{held});
  ctx->device.address = server->Address();
  ctx->device.localAddress = kLoopback;
  ctx->settings.httpLocalPort = 0;
  ctx->settings.devicePort = server->Port();
  std::atomic<bool> seen{false};
  std::thread uploadThread([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server->RequestCount() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seen = server->RequestCount() > 0;
    ctx->ending.Post(WizardOutcome::UserAbort);
  });
  const DeviceAnswer answer = AskDevice(RequestsOf(*ctx), "/admin/advanced");
  uploadThread.join();
  ASSERT_TRUE(seen) << "the request never reached the device";
  EXPECT_EQ(answer.end, WizardOutcome::UserAbort);
  ASSERT_EQ(user.DialogsOf(C).size(), 1u);
  EXPECT_FALSE(user.DialogsOf(C)[0].destroyed);
  user.DestroyDialog(user.last);
  // The worker still waits on the held connection and writes the device record when it ends:
  // the connection closes with the server, and the record outlives the test.
  server.reset();
  g_outlivesTheTest = ctx.release();
}

TEST_F(RunnerTest, ReplacedNonceIsRetriedSilentlyOnce) {
  SimulatedDevice device(true, SimulatedDevice::Nonces::Keep);
  FakeWebServer server(
      [&](std::size_t, const std::string& request) { return device.Answer(request); });
  host.AddScript(P, EnterPassword("right"));
  ASSERT_GT(Run(server), 0);
  const std::size_t dialogsBefore = host.Dialogs().size();

  device.ReplaceNonce();
  EXPECT_EQ(Run(server), static_cast<int32_t>(kStatusPage.size()));
  EXPECT_EQ(device.NonceCounts(),
            (std::vector<std::string>{"", "000000001", "000000002", "000000001"}));
  const std::vector<int> all = DialogSequence();
  std::vector<int> later(all.begin() + static_cast<std::ptrdiff_t>(dialogsBefore), all.end());
  EXPECT_EQ(later, (std::vector<int>{C, C}));
}

TEST_F(RunnerTest, AnswerOf259BytesEndsTheWait) {
  SimulatedDevice device(false, SimulatedDevice::Nonces::Keep);
  std::string answer = "HTTP/1.1 200 OK\r\n\r\n";
  answer.resize(259, 'x');
  device.SetAnswer(answer);
  FakeWebServer server(
      [&](std::size_t, const std::string& request) { return device.Answer(request); });
  EXPECT_EQ(Run(server), 259);
  EXPECT_EQ(DialogSequence(), std::vector<int>{C});
}

TEST_F(RunnerTest, DeviceNotAnsweringGivesZero) {
  FakeWebServer server({FakeResponse::CloseWithoutAnswer()});
  EXPECT_EQ(Run(server), 0);
  EXPECT_EQ(DialogSequence(), std::vector<int>{C});
}

TEST_F(RunnerTest, PasswordDialogShowsItsTextAndStoresWhatWasTyped) {
  SimulatedDevice device(true, SimulatedDevice::Nonces::Keep);
  FakeWebServer server(
      [&](std::size_t, const std::string& request) { return device.Answer(request); });
  const std::string longName(200, 'n');
  host.AddScript(P, {scripted::Type(kUserFieldId, longName),
                     scripted::Type(kPasswordFieldId, "bad"), scripted::PressEnter()});
  // The cut user name is refused; the next showing starts again with "admin".
  host.AddScript(P, EnterPassword("right"));
  ASSERT_GT(Run(server), 0);

  std::vector<ui::DialogRecord> showings = host.DialogsOf(P);
  ASSERT_EQ(showings.size(), 2u);
  const std::string explanation = showings[0].Text(kPasswordExplanationId);
  EXPECT_EQ(explanation.substr(0, 45), "This VRX requires a password in order to be\r\n");
  EXPECT_NE(explanation.find("\r\n\r\n* * * * * * * * * * *  Warning  * * * * * * * * * * *\r\n"),
            std::string::npos);
  EXPECT_EQ(explanation.substr(explanation.size() - 14), "\r\ninformation.");
  std::size_t lineBreaks = 0;
  for (std::size_t at = explanation.find("\r\n"); at != std::string::npos;
       at = explanation.find("\r\n", at + 2)) {
    ++lineBreaks;
  }
  EXPECT_EQ(lineBreaks, 18u);
  for (const ui::DialogRecord& showing : showings) {
    EXPECT_EQ(showing.focusHistory.empty() ? 0 : showing.focusHistory.front(), kPasswordFieldId);
    EXPECT_TRUE(showing.ended);
    EXPECT_EQ(showing.endResult, 1);
  }
  // At most 126 characters are taken from a field.
  ASSERT_EQ(server.RequestCount(), 3u);
  EXPECT_EQ(HeaderParameter(server.Requests()[1].bytes, "username"), longName.substr(0, 126));
  EXPECT_EQ(HeaderParameter(server.Requests()[1].bytes, "nc"), "000000001");
  EXPECT_EQ(FieldText(ctx->device.digest.username), "admin");
  EXPECT_EQ(FieldText(ctx->device.digest.password), "right");
}

// A clock that does not sleep but counts polls, and lets the device answer only once the
// runner has polled a given number of times.
class PollCountingClock : public platform::Clock {
 public:
  uint32_t Milliseconds() override { return static_cast<uint32_t>(Polls()); }
  void Sleep(uint32_t) override {
    {
      std::lock_guard lock(mutex_);
      ++polls_;
    }
    changed_.notify_all();
    std::this_thread::yield();
  }
  void WaitForPolls(long count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return polls_ >= count; });
  }
  long Polls() {
    std::lock_guard lock(mutex_);
    return polls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long polls_ = 0;
};

TEST_F(RunnerTest, ConnectingDialogCaptionAndBarCarriedAcrossAttempts) {
  PollCountingClock clock;
  ctx->clock = &clock;
  SimulatedDevice device(true, SimulatedDevice::Nonces::Keep);
  // The first answer waits for 1015 polls (past the bar's wrap at 100), the second for 30 more
  // after it arrives, however long the first attempt took to wind down on a slow machine.
  std::vector<bool> shownWhileWaiting;
  FakeWebServer server([&](std::size_t index, const std::string& request) {
    clock.WaitForPolls(index == 0 ? 1015 : clock.Polls() + 30);
    shownWhileWaiting.push_back(host.Dialogs().back().visible);
    return device.Answer(request);
  });
  host.AddScript(P, EnterPassword("right"));
  ASSERT_GT(Run(server), 0);

  std::vector<ui::DialogRecord> connecting = host.DialogsOf(C);
  ASSERT_EQ(connecting.size(), 2u);
  std::vector<int> positions;
  for (const ui::DialogRecord& record : connecting) {
    EXPECT_EQ(record.caption, "Connecting with VRX@10.1.0.13");
    ASSERT_EQ(record.progress.count(ui::kProgressBarId), 1u);
    const ui::ProgressRecord& bar = record.progress.at(ui::kProgressBarId);
    EXPECT_EQ(bar.low, 0);
    EXPECT_EQ(bar.high, 100);
    EXPECT_FALSE(bar.positions.empty());
    positions.insert(positions.end(), bar.positions.begin(), bar.positions.end());
  }
  EXPECT_EQ(shownWhileWaiting, (std::vector<bool>{true, true}));
  // One step per 10 polls: 0, 1, ... 100, then 0 again, going on in the second dialog.
  ASSERT_GE(positions.size(), 104u);
  EXPECT_EQ(positions.size(), static_cast<std::size_t>(clock.Polls() / 10));
  for (std::size_t i = 0; i < positions.size(); ++i) {
    ASSERT_EQ(positions[i], static_cast<int>(i % 101)) << "step " << i;
  }
}

// Death tests: as the child ends, it prints what its fake device received and what the user saw
// (support/seen_by_user.h); the exit hooks run last-registered first.
FakeWebServer* g_server = nullptr;
void PrintRequestCount() {
  std::fprintf(stderr, "requests=%zu\n", g_server->RequestCount());
}

class RunnerDeathTest : public RunnerTest {
 protected:
  RunnerDeathTest() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    g_endExpected = true;
  }

  void PrintAtExit(FakeWebServer& server, const ScriptedHost& user) {
    test::PrintWhatTheUserSawAtExit(user);
    g_server = &server;
    platform::AddExitHook(PrintRequestCount);
  }
};

TEST_F(RunnerDeathTest, CancelInPasswordDialogSendsNothingFurther) {
  SimulatedDevice device(true, SimulatedDevice::Nonces::Keep);
  FakeWebServer server(
      [&](std::size_t, const std::string& request) { return device.Answer(request); });
  host.AddScript(P, {scripted::Press(ui::kIdCancel)});
  EXPECT_EXIT(
      {
        PrintAtExit(server, host);
        Run(server);
      },
      testing::ExitedWithCode(0),
      "requests=1\n--- what the user saw\ndialog 105 closed\ndialog 104 ended 0\n"
      "box: Upgrade Failed: User Abort\n--- end\n");
}

// A user who presses the Connecting dialog's Cancel only once the device has answered all it
// will (nothing, or half an answer) and holds the connection: until then every delivery passes
// with nothing to deliver, however slowly the worker gets going on a busy machine.
class UserWaitingForTheDevice : public ScriptedHost {
 public:
  explicit UserWaitingForTheDevice(const FakeWebServer& server) : server_(server) {}
  bool DeliverOneMessage(ui::DialogHandle dialog) override {
    return server_.AnswerCount() > 0 && ScriptedHost::DeliverOneMessage(dialog);
  }

 private:
  const FakeWebServer& server_;
};

struct CancelCase {
  const char* name;
  std::string answer;  // sent, and then the connection is held open
};

class ConnectingCancelTest : public RunnerDeathTest,
                             public testing::WithParamInterface<CancelCase> {};

TEST_P(ConnectingCancelTest, EndsTheProcessAtOnce) {
  FakeResponse response = FakeResponse::Send(GetParam().answer);
  response.ending = FakeResponse::Ending::NeverClose;
  FakeWebServer server({response});
  UserWaitingForTheDevice user(server);
  ctx->dialogs = &user;
  user.AddScript(C, {scripted::Press(ui::kIdCancel)});
  EXPECT_EXIT(
      {
        PrintAtExit(server, user);
        Run(server);
      },
      testing::ExitedWithCode(0),
      "requests=1\n--- what the user saw\ndialog 105 closed\nbox: Upgrade Failed: User Abort\n"
      "--- end\n");
}

INSTANTIATE_TEST_SUITE_P(Devices, ConnectingCancelTest,
                         testing::Values(CancelCase{"SilentDevice", ""},
                                         CancelCase{"HalfAnswerNeverClosed",
                                                    "HTTP/1.1 200 OK\r\n"}),
                         test::RowName());

// The PC's own failures are the wizard's to tell: shown over the Connecting dialog, then the end.
TEST_F(RunnerDeathTest, NoBindableLocalPortIsReported) {
  FakeWebServer server({FakeResponse::Send("HTTP/1.1 200 OK\r\n\r\n")});
  EXPECT_EXIT(
      {
        PrintAtExit(server, host);
        ctx->device.address = server.Address();
        // An address that is not the PC's: every one of the 101 binds fails.
        ctx->device.localAddress = 0xC0000201;
        ctx->settings.httpLocalPort = 40000;
        ctx->settings.devicePort = server.Port();
        AskToTheEnd();
      },
      testing::ExitedWithCode(0),
      "requests=0\n--- what the user saw\nbox: Upgrade Failed: Can't bind HTTP socket\n--- end\n");
}

}  // namespace
}  // namespace vrx::app
