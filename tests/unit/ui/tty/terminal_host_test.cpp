#include "ui/tty/terminal_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/wizard/device_requests.h"
#include "app/wizard/end_wizard.h"
#include "app/wizard/firmware_upload.h"
#include "app/wizard/upgrade_sequence.h"
#include "app/wizard/wizard_context.h"
#include "app/wizard/wizard_dialogs.h"
#include "core/bounded_copy.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "ui/dialog_templates.h"
#include "ui/report_error.h"

namespace vrx::ui {
namespace {

// The warning as the wizard opens it, for the product "VRX-0710".
struct WarningFixture {
  WarningFixture() { CopyBounded(context->firmwareImage.displayName, "VRX-0710"); }
  intptr_t Run(TerminalHost& host) {
    return host.RunModalDialog(kWarningDialog, app::WarningDlgProc,
                               reinterpret_cast<intptr_t>(context.get()));
  }
  std::unique_ptr<app::UpgradeContext> context = std::make_unique<app::UpgradeContext>();
};

// Records what reaches it; ends a modal dialog with the command id.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<unsigned, int>> messages;
  std::thread::id initThread;
  intptr_t initParam = 0;
  bool endOnCommand = false;
};

intptr_t RecordingProc(DialogHandle dialog, unsigned message, uintptr_t wParam, intptr_t lParam) {
  auto& recorder = *reinterpret_cast<Recorder*>(dialog->param);
  {
    std::lock_guard lock(recorder.mu);
    if (message == kInitDialog) {
      recorder.initThread = std::this_thread::get_id();
      recorder.initParam = lParam;
    }
    recorder.messages.emplace_back(message, message == kCommand ? CommandId(wParam) : 0);
  }
  if (message == kCommand && recorder.endOnCommand)
    dialog->host->EndDialog(dialog, CommandId(wParam));
  return message == kInitDialog ? kTrue : kFalse;
}

DialogHandle Open(TerminalHost& host, int templateId, Recorder& recorder) {
  return host.CreateModelessDialog(templateId, RecordingProc,
                                   reinterpret_cast<intptr_t>(&recorder));
}

// The thread running a modal dialog or a message box gets there on its own time; the test waits
// for the host to show it before typing, as a person would.
template <typename Condition>
void WaitFor(Condition condition) {
  while (!condition())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(TerminalHostTest, WarningSnapshot) {
  TerminalHost host(nullptr, 80, 24);
  std::thread user([&] {
    WaitFor([&] { return host.InputDialogTemplate() == kWarningDialog; });
    tty::Screen screen(80, 24);
    host.Render(screen);
    EXPECT_EQ("\n" + screen.ToString() + "\n", R"(


         +- VRX-0710 Firmware Upgrade -------------------------------+
         |                                                           |
         |   WARNING: Forcing a firmware upgrade on your VRX         |
         |   without prior approval from your service provider or    |
         |   network administrator may cause interruption to your    |
         |   service.  If your VRX is managed by a service           |
         |   provider who retains administrative control of the      |
         |   device, please contact the service provider for         |
         |   authorization before proceeding.  In such cases, the    |
         |   most current, approved for service firmware is          |
         |   automatically provided by your service provider without |
         |   any onus on the end user to upgrade manually.           |
         |                                                           |
         |                                                           |
         |                                                           |
         |                                                           |
         |          [ Continue ]     [[ Cancel ]]                    |
         |                                                           |
         +-----------------------------------------------------------+



)");
    host.PressKey(tty::kKeyEscape);
  });
  EXPECT_EQ(WarningFixture().Run(host), 0);
  user.join();
}

struct ModalCase {
  const char* name;
  std::vector<int> keys;
  intptr_t result;
};

class ModalKeysTest : public testing::TestWithParam<ModalCase> {};

// The warning keeps its focus on Cancel, which is also the default button; the dialog ends
// with 1 for Continue and 0 for Cancel.
TEST_P(ModalKeysTest, WarningEndsWithThePressedButton) {
  TerminalHost host(nullptr, 80, 24);
  std::thread user([&] {
    WaitFor([&] { return host.InputDialogTemplate() == kWarningDialog; });
    for (int key : GetParam().keys)
      host.PressKey(key);
  });
  EXPECT_EQ(WarningFixture().Run(host), GetParam().result);
  user.join();
  EXPECT_EQ(host.InputDialogTemplate(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ModalKeysTest,
    testing::Values(ModalCase{"EnterCancels", {tty::kKeyEnter}, 0},
                    ModalCase{"TabThenEnterContinues", {tty::kKeyTab, tty::kKeyEnter}, 1},
                    ModalCase{"BackTabThenSpaceContinues", {tty::kKeyBackTab, tty::kKeySpace}, 1},
                    ModalCase{"EscapeCancels", {tty::kKeyEscape}, 0},
                    ModalCase{"CtrlCCancels", {tty::kKeyCtrlC}, 0},
                    ModalCase{"TypingDoesNothing", {'x', tty::kKeyUp, tty::kKeySpace}, 0}),
    [](const testing::TestParamInfo<ModalCase>& p) { return std::string(p.param.name); });

TEST(TerminalHostTest, ModelessDialogIsPumpedByItsOwner) {
  TerminalHost host(nullptr, 80, 24);
  Recorder recorder;
  DialogHandle dialog = Open(host, kConnectingDialog, recorder);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(recorder.initThread, std::this_thread::get_id());
  EXPECT_EQ(recorder.initParam, reinterpret_cast<intptr_t>(&recorder));
  // Hidden until shown: keys go nowhere.
  EXPECT_EQ(host.InputDialogTemplate(), 0);
  host.PressKey(tty::kKeyEnter);
  EXPECT_FALSE(host.DeliverOneMessage(dialog));

  host.ShowDialog(dialog);
  EXPECT_EQ(host.InputDialogTemplate(), kConnectingDialog);
  host.PressKey(tty::kKeyEscape);
  host.PressKey(tty::kKeyCtrlC);
  EXPECT_TRUE(host.DeliverOneMessage(dialog));
  EXPECT_TRUE(host.DeliverOneMessage(dialog));
  EXPECT_FALSE(host.DeliverOneMessage(dialog));
  std::vector<std::pair<unsigned, int>> expected = {
      {kInitDialog, 0}, {kCommand, kIdCancel}, {kCommand, kIdCancel}};
  EXPECT_EQ(recorder.messages, expected);

  host.DestroyDialog(dialog);
  EXPECT_EQ(host.InputDialogTemplate(), 0);
  EXPECT_FALSE(host.DeliverOneMessage(dialog));  // a destroyed dialog has nothing to deliver
}

// True when some cell is drawn as the focused control.
bool AnyCellHighlighted(const tty::Screen& screen) {
  for (int y = 0; y < screen.Height(); ++y) {
    for (int x = 0; x < screen.Width(); ++x) {
      if ((screen.At(x, y).attributes & tty::kReverse) != 0)
        return true;
    }
  }
  return false;
}

struct ProgressKeyCase {
  const char* name;
  std::vector<int> keys;
  bool cancels;  // exactly one Cancel reaches the procedure
};

class ProgressKeysTest : public testing::TestWithParam<std::tuple<int, ProgressKeyCase>> {};

// A stray Enter or Space never cancels a running upgrade: the progress dialogs open with no
// focused control, and only Esc, Ctrl-C or a Cancel the user has tabbed to cancel them.
TEST_P(ProgressKeysTest, OnlyEscapeCtrlCOrATabbedToCancelCancels) {
  const auto& [templateId, c] = GetParam();
  TerminalHost host(nullptr, 100, 40);
  Recorder recorder;
  DialogHandle dialog = Open(host, templateId, recorder);
  ASSERT_NE(dialog, nullptr);
  host.ShowDialog(dialog);
  tty::Screen opened(100, 40);
  host.Render(opened);
  EXPECT_FALSE(AnyCellHighlighted(opened)) << "opens with a focused control:\n"
                                           << opened.ToString();
  for (int key : c.keys)
    host.PressKey(key);
  while (host.DeliverOneMessage(dialog)) {
  }
  std::vector<std::pair<unsigned, int>> expected = {{kInitDialog, 0}};
  if (c.cancels)
    expected.emplace_back(kCommand, kIdCancel);
  EXPECT_EQ(recorder.messages, expected);
  host.DestroyDialog(dialog);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ProgressKeysTest,
    testing::Combine(
        testing::Values(kConnectingDialog, kUploadDialog, kWaitingDialog),
        testing::Values(
            ProgressKeyCase{"EnterDoesNothing", {tty::kKeyEnter, tty::kKeyEnter}, false},
            ProgressKeyCase{"SpaceDoesNothing", {tty::kKeySpace}, false},
            ProgressKeyCase{"TypingDoesNothing",
                            {'x', '1', tty::kKeyUp, tty::kKeyDown, tty::kKeyBackspace},
                            false},
            ProgressKeyCase{"TabThenEnterCancels", {tty::kKeyTab, tty::kKeyEnter}, true},
            ProgressKeyCase{"TabThenSpaceCancels", {tty::kKeyTab, tty::kKeySpace}, true},
            ProgressKeyCase{"BackTabThenEnterCancels", {tty::kKeyBackTab, tty::kKeyEnter}, true},
            ProgressKeyCase{"EnterBeforeTabIsLost",
                            {tty::kKeyEnter, tty::kKeySpace, tty::kKeyTab, tty::kKeyEnter},
                            true},
            ProgressKeyCase{"EscapeCancels", {tty::kKeyEscape}, true},
            ProgressKeyCase{"CtrlCCancels", {tty::kKeyCtrlC}, true})),
    [](const testing::TestParamInfo<std::tuple<int, ProgressKeyCase>>& p) {
      return std::to_string(std::get<0>(p.param)) + "_" + std::get<1>(p.param).name;
    });

TEST(TerminalHostTest, F6MovesTheInputSoEveryCancelStaysReachable) {
  TerminalHost host(nullptr, 100, 40);
  Recorder connecting;
  Recorder waiting;
  DialogHandle first = Open(host, kConnectingDialog, connecting);
  DialogHandle second = Open(host, kWaitingDialog, waiting);
  host.ShowDialog(first);
  host.ShowDialog(second);
  EXPECT_EQ(host.InputDialogTemplate(), kWaitingDialog);  // the newest has the input

  host.PressKey(tty::kKeyF6);
  EXPECT_EQ(host.InputDialogTemplate(), kConnectingDialog);
  host.PressKey(tty::kKeyEscape);
  EXPECT_TRUE(host.DeliverOneMessage(first));
  EXPECT_FALSE(host.DeliverOneMessage(second));

  host.PressKey(tty::kKeyF6);
  EXPECT_EQ(host.InputDialogTemplate(), kWaitingDialog);
  host.DestroyDialog(second);
  EXPECT_EQ(host.InputDialogTemplate(), kConnectingDialog);
  host.DestroyDialog(first);
}

TEST(TerminalHostTest, TaskModalBoxBlocksOnlyItsCaller) {
  TerminalHost host(nullptr, 80, 24);
  std::atomic<bool> returned{false};
  std::thread listener([&] {
    host.ShowMessageBox(nullptr, "Upgrade Failed: User Abort", kDefaultErrorCaption);
    returned = true;
  });
  WaitFor([&] { return host.OpenMessageBoxes() == 1; });

  // This thread keeps working with its own dialog while the box is up.
  Recorder recorder;
  DialogHandle dialog = Open(host, kUploadDialog, recorder);
  host.ShowDialog(dialog);
  host.SetProgressRange(dialog, kProgressBarId, 0, 10);
  host.SetProgressPosition(dialog, kProgressBarId, 5);
  EXPECT_FALSE(host.DeliverOneMessage(dialog));
  tty::Screen screen(80, 24);
  host.Render(screen);
  EXPECT_NE(screen.ToString().find("Upgrade Failed: User Abort"), std::string::npos);
  EXPECT_NE(screen.ToString().find(kDefaultErrorCaption), std::string::npos);
  EXPECT_FALSE(returned);

  // The box takes the keys first: Escape closes it and does not reach the dialog.
  host.PressKey(tty::kKeyEscape);
  listener.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(host.DeliverOneMessage(dialog));
  host.DestroyDialog(dialog);
}

TEST(TerminalHostTest, ModalLoopServesTheCallersOtherDialogs) {
  // While the password dialog runs modally, Cancel of the Connecting dialog underneath (same
  // thread) still reaches its procedure.
  TerminalHost host(nullptr, 100, 40);
  Recorder connecting;
  Recorder password;
  password.endOnCommand = true;
  DialogHandle progress = Open(host, kConnectingDialog, connecting);
  host.ShowDialog(progress);
  std::thread user([&] {
    WaitFor([&] { return host.InputDialogTemplate() == kPasswordDialog; });
    host.PressKey(tty::kKeyF6);
    host.PressKey(tty::kKeyEscape);  // to the Connecting dialog
    host.PressKey(tty::kKeyF6);
    WaitFor([&] {
      std::lock_guard lock(connecting.mu);
      return connecting.messages.size() == 2;
    });
    host.PressKey(tty::kKeyEnter);  // OK of the password dialog
  });
  EXPECT_EQ(
      host.RunModalDialog(kPasswordDialog, RecordingProc, reinterpret_cast<intptr_t>(&password)),
      kIdOk);
  user.join();
  std::vector<std::pair<unsigned, int>> expected = {{kInitDialog, 0}, {kCommand, kIdCancel}};
  EXPECT_EQ(connecting.messages, expected);
  host.DestroyDialog(progress);
}

struct TextCase {
  const char* name;
  int controlId;
  std::vector<int> keys;
  int limit;
  std::string expected;
};

class ItemTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(ItemTextTest, ReadsWhatWasTypedWithinTheLimit) {
  const TextCase& c = GetParam();
  TerminalHost host(nullptr, 100, 40);
  Recorder recorder;
  DialogHandle dialog = Open(host, kPasswordDialog, recorder);
  host.SetItemText(dialog, 1003, "admin");
  host.SetFocusTo(dialog, c.controlId);
  host.ShowDialog(dialog);
  for (int key : c.keys)
    host.PressKey(key);
  EXPECT_EQ(host.GetItemText(dialog, c.controlId, c.limit), c.expected);
  host.DestroyDialog(dialog);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ItemTextTest,
    testing::Values(TextCase{"Appends", 1003, {'1'}, 127, "admin1"},
                    TextCase{"Erases", 1003, {tty::kKeyBackspace, tty::kKeyDelete}, 127, "adm"},
                    TextCase{"LimitCountsTheNul", 1003, {}, 4, "adm"},
                    TextCase{"LimitOneIsEmpty", 1003, {}, 1, ""},
                    TextCase{"LimitZeroIsEmpty", 1003, {}, 0, ""},
                    TextCase{"PasswordKeepsTheRealText", 1005, {'p', 'w'}, 127, "pw"},
                    TextCase{"UnknownControlIsEmpty", 4242, {'x'}, 127, ""}),
    [](const testing::TestParamInfo<TextCase>& p) { return std::string(p.param.name); });

TEST(TerminalHostTest, PasswordIsMaskedOnScreen) {
  TerminalHost host(nullptr, 100, 40);
  Recorder recorder;
  DialogHandle dialog = Open(host, kPasswordDialog, recorder);
  host.SetFocusTo(dialog, 1005);
  host.ShowDialog(dialog);
  for (char ch : std::string("hunter2"))
    host.PressKey(ch);
  tty::Screen screen(100, 40);
  host.Render(screen);
  EXPECT_EQ(screen.ToString().find("hunter2"), std::string::npos);
  EXPECT_NE(screen.ToString().find("[*******"), std::string::npos) << screen.ToString();
  host.DestroyDialog(dialog);
}

TEST(TerminalHostTest, ListSelectionIsKeptByTheHost) {
  TerminalHost host(nullptr, 100, 40);
  Recorder recorder;
  DialogHandle dialog = Open(host, kAddressDialog, recorder);
  EXPECT_EQ(host.SelectedListItem(dialog, 1017), kNoSelection);
  for (const char* address : {"10.1.0.2", "192.168.1.5", "172.16.0.9"}) {
    host.AddListItem(dialog, 1017, address);
  }
  host.SelectListItem(dialog, 1017, 0);
  host.SetFocusTo(dialog, 1017);
  host.ShowDialog(dialog);
  host.PressKey(tty::kKeyDown);
  host.PressKey(tty::kKeyDown);
  EXPECT_EQ(host.SelectedListItem(dialog, 1017), 2);
  EXPECT_EQ(host.GetItemText(dialog, 1017, 64), "172.16.0.9");
  host.SelectListItem(dialog, 1017, 3);  // outside the list: no selection, as on Windows
  EXPECT_EQ(host.SelectedListItem(dialog, 1017), kNoSelection);
  host.DestroyDialog(dialog);
}

// Every dialog of the wizard, opened by its own procedure with its real texts, fits whole on an
// 80 x 24 terminal once centred; tiny screens never crash.
struct WizardDialogCase {
  int templateId;
  DialogProc proc;
  int extraTextId;  // a text the code around the procedure sets, or kNoControlId
  const char* const* extraText;
};

class WizardDialogScreenTest : public testing::TestWithParam<WizardDialogCase> {};

// The context the wizard's dialogs read, on `host`, before the device has said anything.
std::unique_ptr<app::UpgradeContext> WizardContext(TerminalHost& host) {
  auto context = std::make_unique<app::UpgradeContext>();
  context->dialogs = &host;
  CopyBounded(context->firmwareImage.displayName, "VRX-0710");
  CopyBounded(reinterpret_cast<char*>(context->firmwareImage.header) + kFirmwareVersionOffset,
              kFirmwareHeaderSize - kFirmwareVersionOffset, "1.4.11");
  context->localAddressList.entries[0] = 0x0A010002;
  CopyBounded(context->deviceAddressText, "192.168.100.200");
  return context;
}

// What each wizard dialog's procedure takes as its parameter: the Connecting dialog its call's
// state, the Password dialog the device's Digest record, the progress dialogs their Cancel flag,
// the others the context.
struct WizardDialogParams {
  explicit WizardDialogParams(app::UpgradeContext& wizard)
      : context(wizard), requests(app::RequestsOf(wizard)), requestState{&requests, false} {}
  intptr_t For(DialogProc proc) {
    if (proc == &app::ConnectingDlgProc)
      return reinterpret_cast<intptr_t>(&requestState);
    if (proc == &app::PasswordDlgProc)
      return reinterpret_cast<intptr_t>(&context.device.digest);
    if (proc == &app::ProgressDlgProc)
      return reinterpret_cast<intptr_t>(&cancelled);
    return reinterpret_cast<intptr_t>(&context);
  }

  app::UpgradeContext& context;
  app::DeviceRequests requests;
  app::RequestDialogState requestState;
  bool cancelled = false;
};

TEST_P(WizardDialogScreenTest, CentredDialogFitsAStandardTerminal) {
  const WizardDialogCase& c = GetParam();
  TerminalHost host(nullptr, 80, 24);
  auto context = WizardContext(host);
  CopyBounded(context->device.info.productName, "VRX-0710 Dual Line Adapter");
  CopyBounded(context->device.info.macAddress, "00:1A:2B:3C:4D:5E");
  CopyBounded(context->device.info.softwareVersion, "1.4.11 (build 2031)");
  CopyBounded(context->device.info.hardwareVersion, "2.0.1");
  CopyBounded(context->device.info.serialNumber, "VRX0710-000123456");
  WizardDialogParams params(*context);
  DialogHandle dialog = host.CreateModelessDialog(c.templateId, c.proc, params.For(c.proc));
  ASSERT_NE(dialog, nullptr);
  if (c.extraText != nullptr)
    host.SetItemText(dialog, c.extraTextId, *c.extraText);
  CenterWindow(dialog);
  host.ShowDialog(dialog);
  ScreenRect rect;
  ASSERT_TRUE(host.GetDialogRect(dialog, rect));
  EXPECT_GE(rect.left, 0);
  EXPECT_GE(rect.top, 0);
  EXPECT_LE(rect.right, 80);
  EXPECT_LE(rect.bottom, 24);
  tty::Screen screen(80, 24);
  host.Render(screen);
  EXPECT_EQ(screen.At(rect.left, rect.top).ch, '+') << screen.ToString();
  EXPECT_EQ(screen.At(rect.right - 1, rect.bottom - 1).ch, '+') << screen.ToString();
  // A one-row label and the field beside it never touch (once "Your IP Address[10.1.0.2 v]").
  for (const ControlTemplate& control : FindDialogTemplate(c.templateId)->controls) {
    bool label = control.kind == ControlKind::StaticText && control.height <= 8 &&
                 control.text != nullptr && *control.text != 0;
    if (!label)
      continue;
    std::string shown = screen.ToString();
    std::size_t at = shown.find(control.text);
    ASSERT_NE(at, std::string::npos) << control.text << "\n" << shown;
    std::size_t after = at + std::string_view(control.text).size();
    EXPECT_TRUE(after == shown.size() || shown[after] == ' ' || shown[after] == '\n')
        << "\"" << control.text << "\" touches what follows it:\n"
        << shown;
  }
  for (auto [width, height] : {std::pair{12, 5}, std::pair{1, 1}, std::pair{0, 0}}) {
    tty::Screen tiny(width, height);
    host.Render(tiny);
  }
  host.DestroyDialog(dialog);
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, WizardDialogScreenTest,
    testing::Values(
        WizardDialogCase{kWarningDialog, app::WarningDlgProc, kNoControlId, nullptr},
        WizardDialogCase{kAddressDialog, app::DeviceAddressDlgProc, kNoControlId, nullptr},
        WizardDialogCase{kPhoneAddressDialog, app::DeviceAddressDlgProc, kNoControlId, nullptr},
        WizardDialogCase{kConfirmDialog, app::ConfirmDlgProc, kNoControlId, nullptr},
        WizardDialogCase{kTransitionConfirmDialog, app::ConfirmDlgProc, kNoControlId, nullptr},
        WizardDialogCase{kSuccessDialog, app::SuccessDlgProc, kNoControlId, nullptr},
        WizardDialogCase{kPasswordDialog, app::PasswordDlgProc, kNoControlId, nullptr},
        WizardDialogCase{kConnectingDialog, app::ConnectingDlgProc, kNoControlId, nullptr},
        WizardDialogCase{kUploadDialog, app::ProgressDlgProc, kNoControlId, nullptr},
        WizardDialogCase{kWaitingDialog, app::ProgressDlgProc, 1022, &app::kWaitingHelpText}));

// Text from the device, wherever a dialog shows it, reaches the terminal as printable ASCII only:
// every other byte is drawn as '?'.
struct DeviceTextCase {
  int templateId;
  DialogProc proc;
  std::vector<std::string> shownFields;  // the prefixes of the device values it shows
};

class DeviceTextTest : public testing::TestWithParam<DeviceTextCase> {};

TEST_P(DeviceTextTest, EveryOtherByteIsDrawnAsAQuestionMark) {
  const DeviceTextCase& c = GetParam();
  TerminalHost host(nullptr, 80, 24);
  auto context = WizardContext(host);
  // An escape sequence that would clear the screen, a C1 CSI byte, a bell, UTF-8 and line ends.
  const std::string hostile = "\x1b[2J\x9b\x07\xc3\xa9\r\n\x7f";
  const std::string drawn = "?[2J???????";
  struct Field {
    char (DeviceInfo::*text)[kDeviceInfoFieldSize];
    std::string prefix;
  };
  const Field fields[] = {{&DeviceInfo::productName, "P"},
                          {&DeviceInfo::macAddress, "M"},
                          {&DeviceInfo::softwareVersion, "V"},
                          {&DeviceInfo::hardwareVersion, "H"},
                          {&DeviceInfo::serialNumber, "S"}};
  for (const Field& field : fields)
    CopyBounded(context->device.info.*field.text, field.prefix + hostile);
  WizardDialogParams params(*context);
  DialogHandle dialog = host.CreateModelessDialog(c.templateId, c.proc, params.For(c.proc));
  ASSERT_NE(dialog, nullptr);
  host.ShowDialog(dialog);
  tty::Screen screen(80, 24);
  host.Render(screen);
  const std::string shown = screen.ToString();
  for (int y = 0; y < screen.Height(); ++y) {
    for (int x = 0; x < screen.Width(); ++x) {
      auto ch = static_cast<unsigned char>(screen.At(x, y).ch);
      ASSERT_TRUE(ch >= 0x20 && ch < 0x7f) << "byte " << int{ch} << " at " << x << "," << y;
    }
  }
  for (const Field& field : fields) {
    bool wanted =
        std::find(c.shownFields.begin(), c.shownFields.end(), field.prefix) != c.shownFields.end();
    EXPECT_EQ(shown.find(field.prefix + drawn) != std::string::npos, wanted) << field.prefix << "\n"
                                                                             << shown;
  }
  host.DestroyDialog(dialog);
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, DeviceTextTest,
    testing::Values(DeviceTextCase{kConfirmDialog, app::ConfirmDlgProc, {"P", "M", "V", "H", "S"}},
                    DeviceTextCase{kSuccessDialog, app::SuccessDlgProc, {"V"}}));

// A terminal in memory: keys come from the test, frames are kept, Restore is reported on
// stderr so that a death test can see it.
class FakeTerminal : public tty::Terminal {
 public:
  void Size(int& width, int& height) override {
    width = 80;
    height = 24;
  }
  int ReadKey(int timeoutMs) override {
    std::unique_lock lock(mu_);
    reading_ = true;
    ++reads_;
    read_.notify_all();
    // A stall also catches a read under way: it starts again once released.
    do {
      keys_.wait(lock, [&] { return !stalled_; });
      keys_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                     [&] { return stalled_ || (!pending_.empty() && !held_); });
    } while (stalled_);
    if (pending_.empty() || held_)
      return tty::kKeyNone;
    int key = pending_.front();
    pending_.pop_front();
    return key;
  }
  void Present(const tty::Screen& screen) override {
    std::lock_guard lock(mu_);
    last_ = screen.ToString();
    read_.notify_all();
  }
  void FlushInput() override {
    std::lock_guard lock(mu_);
    pending_.clear();
  }
  void Restore() override {
    const char text[] = "terminal restored\n";
    ssize_t written = write(STDERR_FILENO, text, sizeof text - 1);
    (void)written;
  }
  void Type(int key) {
    std::lock_guard lock(mu_);
    pending_.push_back(key);
    keys_.notify_all();
  }
  // While held, typed keys wait unread, as they do while the UI thread is busy elsewhere.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    stalled_ = false;
    keys_.notify_all();
  }
  // Until Release the UI thread stays inside its next read, as a thread that has not been
  // scheduled: what happens meanwhile, and the keys typed, meet it in one turn.
  void Stall() {
    std::lock_guard lock(mu_);
    stalled_ = true;
  }
  // Waits until every typed key is gone, read or dropped, and the UI thread has finished with
  // it: it is back reading keys.
  void WaitUntilKeysAreTaken() {
    std::unique_lock lock(mu_);
    read_.wait(lock, [&] { return pending_.empty(); });
    long seen = reads_;
    read_.wait(lock, [&] { return reads_ > seen; });
  }
  // Waits until the UI thread is reading keys and a frame shows `text`.
  void WaitForFrame(const std::string& text) {
    std::unique_lock lock(mu_);
    read_.wait(lock, [&] { return reading_ && last_.find(text) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable keys_;
  std::condition_variable read_;
  std::deque<int> pending_;
  std::string last_;
  bool reading_ = false;
  bool held_ = false;
  bool stalled_ = false;
  long reads_ = 0;
};

// A host whose UI thread runs on a FakeTerminal.
struct OnFakeTerminal {
  // Opens a modeless dialog and waits until the terminal shows it.
  DialogHandle Show(int templateId, Recorder& recorder) {
    DialogHandle dialog = Open(host, templateId, recorder);
    host.ShowDialog(dialog);
    fake->WaitForFrame("[ Cancel ]");
    return dialog;
  }

  FakeTerminal* fake = new FakeTerminal;
  TerminalHost host{std::unique_ptr<tty::Terminal>(fake)};
};

TEST(TerminalHostTest, UiThreadDrawsAndTakesKeys) {
  OnFakeTerminal ui;
  FakeTerminal* fake = ui.fake;
  TerminalHost& host = ui.host;
  std::thread user([&] {
    fake->WaitForFrame("[[ Cancel ]]");
    fake->Type(tty::kKeyTab);
    fake->Type(tty::kKeyEnter);
  });
  EXPECT_EQ(WarningFixture().Run(host), 1);
  user.join();
}

// A key typed before a dialog or a message box appeared never acts on it: the UI thread, busy
// elsewhere, finds Enter waiting only once the new owner of the input is there.
TEST(TerminalHostTest, EnterTypedBeforeTheDialogAppearedIsDropped) {
  OnFakeTerminal ui;
  FakeTerminal* fake = ui.fake;
  TerminalHost& host = ui.host;
  fake->Hold();
  fake->Type(tty::kKeyEnter);
  intptr_t result = -1;
  std::thread wizard([&] { result = WarningFixture().Run(host); });
  WaitFor([&] { return host.InputDialogTemplate() == kWarningDialog; });
  fake->Release();
  fake->WaitUntilKeysAreTaken();
  if (host.InputDialogTemplate() != kWarningDialog) {
    wizard.join();
    FAIL() << "the typed-ahead Enter ended the warning with " << result;
  }
  fake->WaitForFrame("[[ Cancel ]]");
  fake->Type(tty::kKeyTab);
  fake->Type(tty::kKeyEnter);
  wizard.join();
  EXPECT_EQ(result, 1);  // Continue: the keys typed once it showed
}

TEST(TerminalHostTest, EnterTypedBeforeTheMessageBoxAppearedIsDropped) {
  OnFakeTerminal ui;
  FakeTerminal* fake = ui.fake;
  TerminalHost& host = ui.host;
  Recorder recorder;
  DialogHandle dialog = ui.Show(kWaitingDialog, recorder);
  fake->Hold();
  fake->Type(tty::kKeyEnter);
  std::atomic<bool> closed{false};
  std::thread listener([&] {
    host.ShowMessageBox(nullptr, "Upgrade Failed: Firmware Upload Incomplete",
                        kDefaultErrorCaption);
    closed = true;
  });
  WaitFor([&] { return host.OpenMessageBoxes() == 1; });
  fake->Release();
  fake->WaitUntilKeysAreTaken();
  if (host.OpenMessageBoxes() != 1) {
    listener.join();
    host.DestroyDialog(dialog);
    FAIL() << "the typed-ahead Enter closed the box unread";
  }
  fake->WaitForFrame("Upgrade Failed: Firmware Upload Incomplete");
  fake->Type(tty::kKeyEnter);
  listener.join();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(host.DeliverOneMessage(dialog));  // neither key reached the dialog underneath
  host.DestroyDialog(dialog);
}

// Esc or Ctrl-C typed as the input moves from one progress dialog to the next (the Waiting
// dialog giving way to the Upload dialog as a short transfer begins and ends) still cancels:
// read in the same turn as the new owner, it acts on that one. Enter typed so is dropped (the
// tests above); so is Esc before a message box, which it would close unread.
TEST(TerminalHostTest, ACancelKeyTypedAsTheInputMovesStillCancels) {
  for (const int key : {int{tty::kKeyEscape}, int{tty::kKeyCtrlC}}) {
    SCOPED_TRACE(key);
    OnFakeTerminal ui;
    FakeTerminal* fake = ui.fake;
    TerminalHost& host = ui.host;
    Recorder waiting;
    DialogHandle before = ui.Show(kWaitingDialog, waiting);
    fake->Stall();
    fake->Type(key);
    host.DestroyDialog(before);
    Recorder upload;
    DialogHandle after = Open(host, kUploadDialog, upload);
    host.ShowDialog(after);
    fake->Release();
    fake->WaitUntilKeysAreTaken();
    while (host.DeliverOneMessage(after)) {
    }
    std::lock_guard lock(upload.mu);
    const std::vector<std::pair<unsigned, int>> expected = {{kInitDialog, 0},
                                                            {kCommand, kIdCancel}};
    EXPECT_EQ(upload.messages, expected);
    host.DestroyDialog(after);
  }
}

TEST(TerminalHostTest, EscapeTypedBeforeTheMessageBoxAppearedLeavesItOpen) {
  OnFakeTerminal ui;
  FakeTerminal* fake = ui.fake;
  TerminalHost& host = ui.host;
  Recorder recorder;
  DialogHandle dialog = ui.Show(kWaitingDialog, recorder);
  fake->Stall();
  fake->Type(tty::kKeyEscape);
  std::atomic<bool> closed{false};
  std::thread listener([&] {
    host.ShowMessageBox(nullptr, "Upgrade Failed: User Abort", kDefaultErrorCaption);
    closed = true;
  });
  WaitFor([&] { return host.OpenMessageBoxes() == 1; });
  fake->Release();
  fake->WaitUntilKeysAreTaken();
  const bool open = host.OpenMessageBoxes() == 1;
  fake->WaitForFrame("Upgrade Failed: User Abort");
  fake->Type(tty::kKeyEnter);
  listener.join();
  EXPECT_TRUE(open) << "the typed-ahead Escape closed the box unread";
  EXPECT_TRUE(closed);
  EXPECT_FALSE(host.DeliverOneMessage(dialog));  // nor did it reach the dialog underneath
  host.DestroyDialog(dialog);
}

class TerminalHostDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TerminalHostDeathTest, ProcessEndFromAnotherThreadRestoresTheTerminal) {
  EXPECT_EXIT(
      {
        OnFakeTerminal ui;
        Recorder recorder;
        ui.Show(kConnectingDialog, recorder);
        platform::StartDetachedThread([] { platform::EndProcess(); });
        for (;;)
          pause();
      },
      testing::ExitedWithCode(0), "terminal restored");
}

TEST_F(TerminalHostDeathTest, FatalErrorWaitsForOkThenEnds) {
  EXPECT_EXIT(
      {
        OnFakeTerminal ui;
        FakeTerminal* fake = ui.fake;
        TerminalHost& host = ui.host;
        std::thread user([&] {
          fake->WaitForFrame("Upgrade Failed: User Abort");
          fake->Type(tty::kKeyEnter);
        });
        user.detach();  // the process ends inside EndWizard, with no one to join it
        app::WizardEnding ending;
        app::EndWizard(host, ending, app::WizardOutcome::UserAbort);
      },
      testing::ExitedWithCode(0), "terminal restored");
}

}  // namespace
}  // namespace vrx::ui
