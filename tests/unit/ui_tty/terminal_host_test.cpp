/*
 * Drives a TerminalHost through its dialog calls and checks what the dialog procedures receive,
 * what the host returns and what it draws. Most tests give the host no terminal: they feed keys
 * with PressKey and draw into a Screen of their own with Render. The last ones hand it an
 * in-memory terminal, so keys and frames pass through the host's UI thread. RunModalDialog holds
 * its caller until the dialog ends, so a second thread waits for the dialog to have the input,
 * types, and is joined afterwards. Modeless dialogs hold their messages until the owning thread
 * calls DeliverOneMessage.
 */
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

#include "core/bounded_copy.h"
#include "core/context.h"
#include "http/device_request.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "tftp/progress_dialog.h"
#include "tftp/tftp_listener.h"
#include "ui/dialog_templates.h"
#include "ui/report_error.h"
#include "ui/wizard_dialogs.h"

namespace vrx::ui {
namespace {

// The warning as the wizard opens it, for the product "VRX-0710".
struct WarningFixture {
  // The name has to be in place before Run, because the caption is built from it: the snapshot
  // below expects "VRX-0710 Firmware Upgrade".
  WarningFixture() { CopyBounded(context->firmwareImage.displayName, "VRX-0710"); }
  // Returns when the dialog ends, with its result. The dialog gets a bare pointer to the context,
  // so the fixture must outlive the call; a temporary WarningFixture() does, as it lives to the
  // end of the full expression.
  intptr_t Run(TerminalHost& host) {
    return host.RunModalDialog(kWarningDialog, WarningDlgProc,
                               reinterpret_cast<intptr_t>(context.get()));
  }
  std::unique_ptr<UpgradeContext> context = std::make_unique<UpgradeContext>();
};

// Records what reaches it; ends a modal dialog with the command id.
struct Recorder {
  // Needed where another thread looks at the messages while the dialog's thread is still adding to
  // them, as in ModalLoopServesTheCallersOtherDialogs.
  std::mutex mu;
  // The message and, for kCommand, its command id; the second value is 0 for other messages.
  std::vector<std::pair<unsigned, int>> messages;
  std::thread::id initThread;
  intptr_t initParam = 0;
  // Set before the dialog opens. When false, a command is recorded and the dialog stays open, so
  // one dialog can take several keys.
  bool endOnCommand = false;
};

// Finds its recorder through dialog->param, which must already be set when kInitDialog arrives.
// The same pointer comes as lParam of that message, and is stored so that a test can compare it.
intptr_t RecordingProc(DialogHandle dialog, unsigned message, uintptr_t wParam, intptr_t lParam) {
  auto& recorder = *reinterpret_cast<Recorder*>(dialog->param);
  {
    // The lock ends with this block, so mu is not held during the EndDialog call below.
    std::lock_guard lock(recorder.mu);
    if (message == kInitDialog) {
      recorder.initThread = std::this_thread::get_id();
      recorder.initParam = lParam;
    }
    // A press of Cancel is stored as {kCommand, kIdCancel} and the opening message as
    // {kInitDialog, 0}.
    recorder.messages.emplace_back(message, message == kCommand ? CommandId(wParam) : 0);
  }
  if (message == kCommand && recorder.endOnCommand)
    dialog->host->EndDialog(dialog, CommandId(wParam));
  return message == kInitDialog ? kTrue : kFalse;
}

// The recorder is passed by address and must outlive the dialog. kInitDialog has been handled by
// the time this returns, on the calling thread, but the dialog stays hidden until ShowDialog.
DialogHandle Open(TerminalHost& host, int templateId, Recorder& recorder) {
  return host.CreateModelessDialog(templateId, RecordingProc,
                                   reinterpret_cast<intptr_t>(&recorder));
}

// The thread running a modal dialog or a message box gets there on its own time; the test waits
// for the host to show it before typing, as a person would.
template <typename Condition>
void WaitFor(Condition condition) {
  // There is no time limit, so wait only for a state that the other thread or the host is bound to
  // reach.
  while (!condition())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(TerminalHostTest, WarningSnapshot) {
  TerminalHost host(nullptr, 80, 24);
  std::thread user([&] {
    WaitFor([&] { return host.InputDialogTemplate() == kWarningDialog; });
    tty::Screen screen(80, 24);
    host.Render(screen);
    // The raw string begins and ends with a line break, while ToString has none before its first
    // row or after its last, hence the two added here. The box takes 19 of the 24 rows; the other
    // 5 are split into 2 above and 3 below. EXPECT rather than ASSERT matters in this thread: a
    // mismatch must not leave the lambda before Escape is pressed, or the modal call would not
    // return.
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
  // Escape counts as Cancel, for which the warning's procedure ends the dialog with 0.
  EXPECT_EQ(WarningFixture().Run(host), 0);
  user.join();
}

struct ModalCase {
  const char* name;
  std::vector<int> keys;
  // What RunModalDialog must return once the keys have been pressed in order.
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
  // 0 means that no dialog has the input, so the modal dialog is gone once its call has returned.
  EXPECT_EQ(host.InputDialogTemplate(), 0);
}

// With the focus starting on Cancel and just two buttons, one Tab or one BackTab reaches Continue.
// Enter then presses the focused button, not the default one, which gives 1. In the last case 'x'
// and Up change nothing, so Space still presses Cancel and gives 0.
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
  // Creating the dialog runs its procedure directly on the creating thread, before any message is
  // delivered.
  EXPECT_EQ(recorder.initThread, std::this_thread::get_id());
  EXPECT_EQ(recorder.initParam, reinterpret_cast<intptr_t>(&recorder));
  // Hidden until shown: keys go nowhere.
  EXPECT_EQ(host.InputDialogTemplate(), 0);
  host.PressKey(tty::kKeyEnter);
  // The Enter is dropped and not held back for later: the full list checked below has just the two
  // commands typed after ShowDialog.
  EXPECT_FALSE(host.DeliverOneMessage(dialog));

  host.ShowDialog(dialog);
  EXPECT_EQ(host.InputDialogTemplate(), kConnectingDialog);
  host.PressKey(tty::kKeyEnter);  // the focus went to Cancel, the only tab stop
  host.PressKey(tty::kKeyEscape);
  // Each key became one queued message and each call hands over one, so two calls succeed and the
  // third finds nothing.
  EXPECT_TRUE(host.DeliverOneMessage(dialog));
  EXPECT_TRUE(host.DeliverOneMessage(dialog));
  EXPECT_FALSE(host.DeliverOneMessage(dialog));
  std::vector<std::pair<unsigned, int>> expected = {
      {kInitDialog, 0}, {kCommand, kIdCancel}, {kCommand, kIdCancel}};
  // Enter on the focused Cancel button and Escape both arrive as kIdCancel. The recorder does not
  // end the dialog on the first, so the second is still delivered.
  EXPECT_EQ(recorder.messages, expected);

  host.DestroyDialog(dialog);
  EXPECT_EQ(host.InputDialogTemplate(), 0);
  EXPECT_FALSE(host.DeliverOneMessage(dialog));  // a destroyed dialog has nothing to deliver
}

// A command belongs to the dialog that had the input when the key was pressed, and comes out only
// through that dialog's handle.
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
  // The Escape went to the first dialog alone, although the second was opened later and is still
  // shown.
  EXPECT_FALSE(host.DeliverOneMessage(second));

  host.PressKey(tty::kKeyF6);
  EXPECT_EQ(host.InputDialogTemplate(), kWaitingDialog);
  host.DestroyDialog(second);
  // Destroying the dialog that has the input passes the input to the one that remains, with no F6
  // needed.
  EXPECT_EQ(host.InputDialogTemplate(), kConnectingDialog);
  host.DestroyDialog(first);
}

TEST(TerminalHostTest, TaskModalBoxBlocksOnlyItsCaller) {
  TerminalHost host(nullptr, 80, 24);
  // Written by the listener thread and read by this one while both run, hence atomic.
  std::atomic<bool> returned{false};
  std::thread listener([&] {
    host.ShowMessageBox(nullptr, "Upgrade Failed: User Abort", kDefaultErrorCaption);
    returned = true;
  });
  // The box must be up before the dialog opens, so that the steps below really run beside a
  // blocked caller.
  WaitFor([&] { return host.OpenMessageBoxes() == 1; });

  // This thread keeps working with its own dialog while the box is up.
  Recorder recorder;
  DialogHandle dialog = Open(host, kUploadDialog, recorder);
  host.ShowDialog(dialog);
  host.SetProgressRange(dialog, kProgressBarId, 0, 10);
  host.SetProgressPosition(dialog, kProgressBarId, 5);
  // Moving the progress bar queues no message for the dialog's procedure.
  EXPECT_FALSE(host.DeliverOneMessage(dialog));
  tty::Screen screen(80, 24);
  host.Render(screen);
  EXPECT_NE(screen.ToString().find("Upgrade Failed: User Abort"), std::string::npos);
  EXPECT_NE(screen.ToString().find(kDefaultErrorCaption), std::string::npos);
  // Drawing the box and serving the dialog must not have released the thread that waits for an
  // answer.
  EXPECT_FALSE(returned);

  // The box takes the keys first: Escape closes it and does not reach the dialog.
  host.PressKey(tty::kKeyEscape);
  // This returns only because Escape closed the box. The listener sets the flag before it
  // finishes, so the flag is certain to be true after the join.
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
  // Only the password dialog ends on a command; the Connecting dialog records its Cancel and stays
  // open.
  password.endOnCommand = true;
  DialogHandle progress = Open(host, kConnectingDialog, connecting);
  host.ShowDialog(progress);
  std::thread user([&] {
    WaitFor([&] { return host.InputDialogTemplate() == kPasswordDialog; });
    host.PressKey(tty::kKeyF6);
    host.PressKey(tty::kKeyEscape);  // to the Connecting dialog
    host.PressKey(tty::kKeyF6);
    // Two messages are kInitDialog and the Cancel. Waiting for them before Enter is the point of
    // the test: Enter ends the modal loop, so the Cancel must have been delivered by that loop.
    // The lock is needed because the main thread appends to the list meanwhile.
    WaitFor([&] {
      std::lock_guard lock(connecting.mu);
      return connecting.messages.size() == 2;
    });
    host.PressKey(tty::kKeyEnter);  // OK of the password dialog
  });
  // RecordingProc ends the dialog with the command id, so OK makes the call return kIdOk.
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
  // Counts the terminating NUL, as a buffer size would: 4 leaves room for three characters, so
  // "admin" reads back as "adm".
  int limit;
  std::string expected;
};

class ItemTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(ItemTextTest, ReadsWhatWasTypedWithinTheLimit) {
  const TextCase& c = GetParam();
  TerminalHost host(nullptr, 100, 40);
  Recorder recorder;
  DialogHandle dialog = Open(host, kPasswordDialog, recorder);
  // Set in each case, though only the cases for control 1003 read it back.
  host.SetItemText(dialog, 1003, "admin");
  // Decides which control gets the typed keys, so it comes before them. The id 4242 is not in the
  // dialog, and reading it must give an empty text even after a key was typed.
  host.SetFocusTo(dialog, c.controlId);
  host.ShowDialog(dialog);
  for (int key : c.keys)
    host.PressKey(key);
  EXPECT_EQ(host.GetItemText(dialog, c.controlId, c.limit), c.expected);
  host.DestroyDialog(dialog);
}

// Typing goes on at the end of the preset text, so '1' makes "admin1". Backspace and Delete each
// remove one character there, which turns "admin" into "adm". Limits 1 and 0 leave no room for a
// character and both give an empty text.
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
  // Seven typed characters show as seven asterisks after the opening bracket. The closing bracket
  // is left out of the search, as the field may go on beyond the text.
  EXPECT_NE(screen.ToString().find("[*******"), std::string::npos) << screen.ToString();
  host.DestroyDialog(dialog);
}

TEST(TerminalHostTest, ListSelectionIsKeptByTheHost) {
  TerminalHost host(nullptr, 100, 40);
  Recorder recorder;
  DialogHandle dialog = Open(host, kAddressDialog, recorder);
  // A list starts without a selection; it does not begin at row 0.
  EXPECT_EQ(host.SelectedListItem(dialog, 1017), kNoSelection);
  for (const char* address : {"10.1.0.2", "192.168.1.5", "172.16.0.9"}) {
    host.AddListItem(dialog, 1017, address);
  }
  host.SelectListItem(dialog, 1017, 0);
  host.SetFocusTo(dialog, 1017);
  host.ShowDialog(dialog);
  host.PressKey(tty::kKeyDown);
  host.PressKey(tty::kKeyDown);
  // From row 0, two presses of Down lead to row 2. The text of a list is that of its selected row,
  // here the third address.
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
  // Points to the text pointer, which is read when the test runs; null when the dialog needs no
  // extra text.
  const char* const* extraText;
};

class WizardDialogScreenTest : public testing::TestWithParam<WizardDialogCase> {};

TEST_P(WizardDialogScreenTest, CentredDialogFitsAStandardTerminal) {
  const WizardDialogCase& c = GetParam();
  TerminalHost host(nullptr, 80, 24);
  // The dialog keeps a plain pointer to the context, so it has to stay alive until DestroyDialog
  // below.
  auto context = std::make_unique<UpgradeContext>();
  context->dialogs = &host;
  CopyBounded(context->firmwareImage.displayName, "VRX-0710");
  // The version lies inside the firmware header, so the room for it is the header size less its
  // offset.
  CopyBounded(reinterpret_cast<char*>(context->firmwareImage.header) + kFirmwareVersionOffset,
              kFirmwareHeaderSize - kFirmwareVersionOffset, "1.4.11");
  // Read from the highest byte down, 0x0A, 0x01, 0x00 and 0x02 are 10.1.0.2.
  context->localAddressList.entries[0] = 0x0A010002;
  // Fifteen characters, the longest an IPv4 address in dotted form can be, so the fit is checked
  // with the widest text.
  CopyBounded(context->deviceAddressText, "192.168.100.200");
  CopyBounded(context->deviceInfo.productName, "VRX-0710 Dual Line Adapter");
  CopyBounded(context->deviceInfo.macAddress, "00:1A:2B:3C:4D:5E");
  CopyBounded(context->deviceInfo.softwareVersion, "1.4.11 (build 2031)");
  CopyBounded(context->deviceInfo.hardwareVersion, "2.0.1");
  CopyBounded(context->deviceInfo.serialNumber, "VRX0710-000123456");
  // The procedure sees the context while this call runs, so the fields above must be filled in
  // first.
  DialogHandle dialog =
      host.CreateModelessDialog(c.templateId, c.proc, reinterpret_cast<intptr_t>(context.get()));
  ASSERT_NE(dialog, nullptr);
  // Comes after creation, because the text is set on an existing dialog, and before the position
  // and the drawing are checked.
  if (c.extraText != nullptr)
    host.SetItemText(dialog, c.extraTextId, *c.extraText);
  CenterWindow(dialog);
  host.ShowDialog(dialog);
  ScreenRect rect;
  ASSERT_TRUE(host.GetDialogRect(dialog, rect));
  EXPECT_GE(rect.left, 0);
  EXPECT_GE(rect.top, 0);
  // The right and bottom edges lie one past the last cell, so 80 and 24 are still allowed and the
  // last corner is at right - 1, bottom - 1.
  EXPECT_LE(rect.right, 80);
  EXPECT_LE(rect.bottom, 24);
  tty::Screen screen(80, 24);
  host.Render(screen);
  // A '+' at both opposite corners shows that the frame is drawn exactly where the rectangle says
  // and is not cut off.
  EXPECT_EQ(screen.At(rect.left, rect.top).ch, '+') << screen.ToString();
  EXPECT_EQ(screen.At(rect.right - 1, rect.bottom - 1).ch, '+') << screen.ToString();
  // The dialog keeps its place for 80 x 24 while the target shrinks, down to a screen without a
  // single cell. Nothing is compared; getting through the calls is the test.
  for (auto [width, height] : {std::pair{12, 5}, std::pair{1, 1}, std::pair{0, 0}}) {
    tty::Screen tiny(width, height);
    host.Render(tiny);
  }
  host.DestroyDialog(dialog);
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, WizardDialogScreenTest,
    testing::Values(
        WizardDialogCase{kWarningDialog, WarningDlgProc, kNoControlId, nullptr},
        WizardDialogCase{kAddressDialog, DeviceAddressDlgProc, kNoControlId, nullptr},
        WizardDialogCase{kPhoneAddressDialog, DeviceAddressDlgProc, kNoControlId, nullptr},
        WizardDialogCase{kConfirmDialog, ConfirmDlgProc, kNoControlId, nullptr},
        WizardDialogCase{kTransitionConfirmDialog, ConfirmDlgProc, kNoControlId, nullptr},
        WizardDialogCase{kSuccessDialog, SuccessDlgProc, kNoControlId, nullptr},
        WizardDialogCase{kPasswordDialog, http::PasswordDlgProc, kNoControlId, nullptr},
        WizardDialogCase{kConnectingDialog, http::ConnectingDlgProc, kNoControlId, nullptr},
        WizardDialogCase{kUploadDialog, tftp::ProgressDlgProc, kNoControlId, nullptr},
        WizardDialogCase{kWaitingDialog, tftp::ProgressDlgProc, 1022, &tftp::kWaitingHelpText}));

// A terminal in memory: keys come from the test, frames are kept, Restore is reported on
// stderr so that a death test can see it.
class FakeTerminal : public tty::Terminal {
 public:
  void Size(int& width, int& height) override {
    width = 80;
    height = 24;
  }
  // Waits up to timeoutMs for a key and returns the oldest one typed, or kKeyNone when the time
  // runs out. The wait gives up mu_, so Type can add a key meanwhile, and a key already queued is
  // returned at once.
  int ReadKey(int timeoutMs) override {
    std::unique_lock lock(mu_);
    // Set on the first read and not cleared again, so it tells that the UI thread has begun to
    // read, not that it is inside this call now.
    reading_ = true;
    read_.notify_all();
    keys_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !pending_.empty(); });
    if (pending_.empty())
      return tty::kKeyNone;
    int key = pending_.front();
    pending_.pop_front();
    return key;
  }
  // Keeps the newest frame only, as text, and wakes WaitForFrame to search it.
  void Present(const tty::Screen& screen) override {
    std::lock_guard lock(mu_);
    last_ = screen.ToString();
    read_.notify_all();
  }
  void Restore() override {
    // Written directly and not through a buffered stream, so that the text gets out even if the
    // process ends right afterwards. The size leaves out the closing NUL.
    const char text[] = "terminal restored\n";
    ssize_t written = write(STDERR_FILENO, text, sizeof text - 1);
    (void)written;
  }
  void Type(int key) {
    std::lock_guard lock(mu_);
    pending_.push_back(key);
    keys_.notify_all();
  }
  // Waits until the UI thread is reading keys and a frame shows `text`.
  void WaitForFrame(const std::string& text) {
    // Both conditions are checked under one lock, and either may come true first; ReadKey and
    // Present both signal read_ for this reason.
    std::unique_lock lock(mu_);
    read_.wait(lock, [&] { return reading_ && last_.find(text) != std::string::npos; });
  }

 private:
  // Guards the queue, the last frame and the reading flag, which the UI thread and the test
  // threads share.
  std::mutex mu_;
  std::condition_variable keys_;
  std::condition_variable read_;
  std::deque<int> pending_;
  std::string last_;
  bool reading_ = false;
};

// A host whose UI thread runs on a FakeTerminal.
struct OnFakeTerminal {
  // The host owns the terminal; this pointer lets the test type and wait, and is valid as long as
  // the host keeps it. It must stay declared before host, because members are initialised in that
  // order and host takes it over.
  FakeTerminal* fake = new FakeTerminal;
  TerminalHost host{std::unique_ptr<tty::Terminal>(fake)};
};

TEST(TerminalHostTest, UiThreadDrawsAndTakesKeys) {
  OnFakeTerminal ui;
  FakeTerminal* fake = ui.fake;
  TerminalHost& host = ui.host;
  std::thread user([&] {
    // The frame shows that the dialog is up and drawn before the keys are typed. Tab moves from
    // Cancel to Continue, and Enter gives 1.
    fake->WaitForFrame("[[ Cancel ]]");
    fake->Type(tty::kKeyTab);
    fake->Type(tty::kKeyEnter);
  });
  EXPECT_EQ(WarningFixture().Run(host), 1);
  user.join();
}

class TerminalHostDeathTest : public testing::Test {
 protected:
  // In this style the child process runs the test binary afresh instead of going on from a bare
  // fork, which suits statements that start threads. It must be set before EXPECT_EXIT is reached.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The main thread stays in pause, so the host is not destroyed by leaving the block. The exit
// status 0 and the restored terminal must therefore come from EndProcess, called on another thread
// while the UI thread runs.
TEST_F(TerminalHostDeathTest, ProcessEndFromAnotherThreadRestoresTheTerminal) {
  EXPECT_EXIT(
      {
        OnFakeTerminal ui;
        FakeTerminal* fake = ui.fake;
        TerminalHost& host = ui.host;
        Recorder recorder;
        DialogHandle dialog = Open(host, kConnectingDialog, recorder);
        host.ShowDialog(dialog);
        fake->WaitForFrame("[ Cancel ]");
        platform::StartDetachedThread([] { platform::EndProcess(); });
        for (;;)
          pause();
      },
      testing::ExitedWithCode(0), "terminal restored");
}

// The calling thread is held by the error box until the second thread answers it. The process then
// ends inside ReportErrorAndExit with status 0, which is why the second thread is not joined.
TEST_F(TerminalHostDeathTest, FatalErrorWaitsForOkThenEnds) {
  EXPECT_EXIT(
      {
        OnFakeTerminal ui;
        FakeTerminal* fake = ui.fake;
        TerminalHost& host = ui.host;
        std::thread user([&] {
          // Enter is typed only once the message is on the screen, so it answers the box and
          // cannot come too early.
          fake->WaitForFrame("Upgrade Failed: User Abort");
          fake->Type(tty::kKeyEnter);
        });
        ReportErrorAndExit(host, "Upgrade Failed: User Abort");
      },
      testing::ExitedWithCode(0), "terminal restored");
}

}  // namespace
}  // namespace vrx::ui
