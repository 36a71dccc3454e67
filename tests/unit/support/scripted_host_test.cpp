/*
 * Checks the scripted user that other tests rely on by running small dialogs through it. A test
 * queues steps for a template, then opens the dialog with ProbeProc and the address of a Probe,
 * and the host plays the steps against that procedure. Afterwards the test compares the commands
 * the Probe collected with the record the host keeps under the dialog's instance number, which
 * stays readable once the dialog is gone. Modal dialogs play their script inside one call, while
 * modeless ones advance only when the test delivers messages.
 */
#include "support/scripted_host.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/named_case.h"
#include "support/seen_by_user.h"
#include "ui/dialog_templates.h"
#include "ui/report_error.h"

namespace vrx::ui {
namespace {

using namespace scripted;

// A procedure whose behaviour the test sets: where it puts the focus, what it returns for
// kInitDialog, and which commands it saw. Buttons 1 and 2 end the dialog with 10 and 20.
struct Probe {
  // kTrue lets the host put the focus on the first tab stop; kFalse leaves it where the procedure
  // put it.
  intptr_t initResult = kTrue;
  int focusOnInit = 0;    // 0: set none
  int readOnCommand = 0;  // control whose text is read (limit 6) when a command arrives
  std::vector<int> commands;
  std::vector<std::string> readTexts;
};

// The Probe's address is taken from lParam only for kInitDialog; commands find it again through
// dialog->param. The Probe must therefore outlive the dialog.
intptr_t ProbeProc(DialogHandle dialog, unsigned message, uintptr_t wParam, intptr_t lParam) {
  if (message == kInitDialog) {
    auto& probe = *reinterpret_cast<Probe*>(lParam);
    if (probe.focusOnInit != 0)
      dialog->host->SetFocusTo(dialog, probe.focusOnInit);
    return probe.initResult;
  }
  if (message == kCommand) {
    auto& probe = *reinterpret_cast<Probe*>(dialog->param);
    int id = CommandId(wParam);
    probe.commands.push_back(id);
    if (probe.readOnCommand != 0) {
      probe.readTexts.push_back(dialog->host->GetItemText(dialog, probe.readOnCommand, 6));
    }
    // The result tells which button ended the dialog. Any other id is only recorded and leaves the
    // dialog open.
    if (id == kIdOk || id == kIdCancel)
      dialog->host->EndDialog(dialog, id * 10);
    return kTrue;
  }
  return kFalse;
}

struct FocusCase {
  const char* name;
  int templateId;
  intptr_t initResult;
  int focusOnInit;
  int expectedFocus;
};

class InitFocus : public testing::TestWithParam<FocusCase> {};

TEST_P(InitFocus, FollowsTheInitResult) {
  const FocusCase& c = GetParam();
  ScriptedHost host;
  // Esc is here only to end the modal dialog. It does not move the focus, so the record still
  // shows where initialisation left it.
  host.AddScript(c.templateId, {PressEsc()});
  Probe probe{c.initResult, c.focusOnInit, 0, {}, {}};
  host.RunModalDialog(c.templateId, ProbeProc, reinterpret_cast<intptr_t>(&probe));
  EXPECT_EQ(host.Instance(0).focus, c.expectedFocus);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitFocus,
    testing::Values(
        FocusCase{"TrueGoesToFirstTabStop", kWarningDialog, kTrue, 0, kIdOk},
        FocusCase{"TrueOverridesWhatTheProcedureSet", kWarningDialog, kTrue, kIdCancel, kIdOk},
        FocusCase{"FalseKeepsWhatTheProcedureSet", kWarningDialog, kFalse, kIdCancel, kIdCancel},
        FocusCase{"FalseWithoutFocusLeavesNone", kConfirmDialog, kFalse, 0, 0},
        FocusCase{"FirstTabStopOfTheWaitingDialog", kWaitingDialog, kTrue, 0, kIdCancel}),
    vrx::test::RowName());

struct KeyCase {
  const char* name;
  int templateId;
  int focusOnInit;
  ScriptStep key;
  int expectedCommand;
};

class Keys : public testing::TestWithParam<KeyCase> {};

TEST_P(Keys, SendTheRightCommand) {
  const KeyCase& c = GetParam();
  ScriptedHost host;
  host.AddScript(c.templateId, {c.key});
  // kFalse keeps the focus on c.focusOnInit. With kTrue the host would move it to the first tab
  // stop, and Enter would start from there.
  Probe probe{kFalse, c.focusOnInit, 0, {}, {}};
  intptr_t result =
      host.RunModalDialog(c.templateId, ProbeProc, reinterpret_cast<intptr_t>(&probe));
  EXPECT_EQ(probe.commands, std::vector<int>{c.expectedCommand});
  EXPECT_EQ(result, c.expectedCommand * 10);
  DialogRecord record = host.Instance(0);
  EXPECT_TRUE(record.ended);
  EXPECT_EQ(record.endResult, result);
}

// What Enter does depends first on the focus, then on the template: on a button it presses that
// button, elsewhere the default one. The warning dialog's default is Cancel, so Enter on its Ok
// button sends 1 but Enter from text 1021 sends 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, Keys,
    testing::Values(
        KeyCase{"EnterOnFocusedButton", kWarningDialog, kIdOk, PressEnter(), kIdOk},
        KeyCase{"EnterOnFocusedNonDefaultCancel", kAddressDialog, kIdCancel, PressEnter(),
                kIdCancel},
        KeyCase{"EnterFromEditGoesToDefault", kAddressDialog, 1000, PressEnter(), kIdOk},
        KeyCase{"EnterFromTextGoesToDefaultCancel", kWarningDialog, 1021, PressEnter(), kIdCancel},
        KeyCase{"EscSendsCancel", kConfirmDialog, kIdOk, PressEsc(), kIdCancel},
        KeyCase{"ClickSendsItsId", kConfirmDialog, 0, Press(kIdOk), kIdOk}),
    vrx::test::RowName());

TEST(ScriptedHost, ClickMovesTheFocusToTheButton) {
  ScriptedHost host;
  host.AddScript(kAddressDialog, {Press(kIdOk)});
  Probe probe{kFalse, 1000, 0, {}, {}};
  host.RunModalDialog(kAddressDialog, ProbeProc, reinterpret_cast<intptr_t>(&probe));
  // The first entry comes from focusOnInit, the second from the click; a click that only sent its
  // command would leave just 1000.
  EXPECT_EQ(host.Instance(0).focusHistory, (std::vector<int>{1000, kIdOk}));
}

TEST(ScriptedHost, TypedTextIsReadBackWithinTheLimit) {
  ScriptedHost host;
  host.AddScript(kAddressDialog, {Type(1000, "1234567"), Press(kIdOk)});
  Probe probe{kTrue, 0, 1000, {}, {}};
  host.RunModalDialog(kAddressDialog, ProbeProc, reinterpret_cast<intptr_t>(&probe));
  // A limit of 6 counts the NUL, as on Win32: five characters come back.
  EXPECT_EQ(probe.readTexts, std::vector<std::string>{"12345"});
  // The limit shortens only what GetItemText returns; the record keeps all seven characters.
  EXPECT_EQ(host.Instance(0).Text(1000), "1234567");
}

// Each template has its own queue, so the confirmation in between does not use up the second
// warning script. Instance numbers run across templates: the warnings get 0 and 2 because the
// confirmation took 1.
TEST(ScriptedHost, ScriptsAreTakenInOrderPerTemplate) {
  ScriptedHost host;
  host.AddScript(kWarningDialog, {Press(kIdOk)});
  host.AddScript(kWarningDialog, {Press(kIdCancel)});
  host.AddScript(kConfirmDialog, {Press(kIdCancel)});
  Probe probe;
  auto param = reinterpret_cast<intptr_t>(&probe);
  EXPECT_EQ(host.RunModalDialog(kWarningDialog, ProbeProc, param), 10);
  EXPECT_EQ(host.RunModalDialog(kConfirmDialog, ProbeProc, param), 20);
  EXPECT_EQ(host.RunModalDialog(kWarningDialog, ProbeProc, param), 20);
  EXPECT_EQ(host.PendingScripts(kWarningDialog), 0u);
  auto warnings = host.DialogsOf(kWarningDialog);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].instance, 0u);
  EXPECT_EQ(warnings[1].instance, 2u);
}

TEST(ScriptedHost, ModalWithoutScriptFailsTheTestAndCancels) {
  ScriptedHost host;
  Probe probe;
  intptr_t result = 0;
  // EXPECT_NONFATAL_FAILURE demands exactly one failure with this text in its message, and keeps
  // it from failing this test.
  EXPECT_NONFATAL_FAILURE(
      result = host.RunModalDialog(kWarningDialog, ProbeProc, reinterpret_cast<intptr_t>(&probe)),
      "still open");
  // The host closes the dialog by sending Cancel through the procedure, hence 2 * 10 and the
  // single recorded command.
  EXPECT_EQ(result, 20);
  EXPECT_EQ(probe.commands, std::vector<int>{kIdCancel});
}

TEST(ScriptedHost, UnknownControlFailsTheTest) {
  ScriptedHost host;
  // PressEsc has to follow: without it the dialog would run out of script and add a "still open"
  // failure, one more than the macro accepts.
  host.AddScript(kWarningDialog, {Type(4242, "x"), PressEsc()});
  Probe probe;
  EXPECT_NONFATAL_FAILURE(
      host.RunModalDialog(kWarningDialog, ProbeProc, reinterpret_cast<intptr_t>(&probe)),
      "no control 4242");
}

struct DeliveryCase {
  const char* name;
  Script script;
  int deliveries;
  std::vector<bool> delivered;  // result of each DeliverOneMessage
  std::vector<int> commands;
};

class ModelessDeliveries : public testing::TestWithParam<DeliveryCase> {};

TEST_P(ModelessDeliveries, FollowTheScript) {
  const DeliveryCase& c = GetParam();
  ScriptedHost host;
  // An empty script is not queued at all, so that case covers a modeless dialog without a script,
  // which is allowed where a modal one fails the test.
  if (!c.script.empty())
    host.AddScript(kConnectingDialog, c.script);
  Probe probe;
  DialogHandle dialog =
      host.CreateModelessDialog(kConnectingDialog, ProbeProc, reinterpret_cast<intptr_t>(&probe));
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(host.Instance(0).visible);
  host.ShowDialog(dialog);
  EXPECT_TRUE(host.Instance(0).visible);
  std::vector<bool> delivered;
  // Deliveries go on after Cancel has made ProbeProc call EndDialog; the handle stays usable until
  // DestroyDialog.
  for (int i = 0; i < c.deliveries; ++i)
    delivered.push_back(host.DeliverOneMessage(dialog));
  EXPECT_EQ(delivered, c.delivered);
  EXPECT_EQ(probe.commands, c.commands);
  host.DestroyDialog(dialog);
  EXPECT_TRUE(host.Instance(0).destroyed);
}

// Wait(2) uses up two deliveries that return false, the press is the third, and the fourth finds
// nothing left. NeverAct holds back the steps behind it, so the Cancel after it does not arrive.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelessDeliveries,
    testing::Values(
        DeliveryCase{"NoScriptNeverActs", {}, 3, {false, false, false}, {}},
        DeliveryCase{"CancelAtTheThirdDelivery",
                     {Wait(2), Press(kIdCancel)},
                     4,
                     {false, false, true, false},
                     {kIdCancel}},
        DeliveryCase{"CancelAtOnce", {Press(kIdCancel)}, 2, {true, false}, {kIdCancel}},
        DeliveryCase{"NeverActStops", {NeverAct(), Press(kIdCancel)}, 3, {false, false, false}, {}},
        DeliveryCase{"WaitZeroIsNoWait", {Wait(0), PressEsc()}, 1, {true}, {kIdCancel}}),
    vrx::test::RowName());

TEST(ScriptedHost, DeliverAllMessagesTakesEverythingPending) {
  ScriptedHost host;
  host.AddScript(kWaitingDialog, {Wait(1), PressEsc()});
  Probe probe;
  DialogHandle dialog =
      host.CreateModelessDialog(kWaitingDialog, ProbeProc, reinterpret_cast<intptr_t>(&probe));
  DeliverAllMessages(dialog);  // the wait swallows this round
  EXPECT_TRUE(probe.commands.empty());
  DeliverAllMessages(dialog);
  EXPECT_EQ(probe.commands, std::vector<int>{kIdCancel});
  host.DestroyDialog(dialog);
}

TEST(ScriptedHost, RecordsProgressListsAndPlacement) {
  ScriptedHost host;
  host.SetScreenSize(800, 600);
  Probe probe;
  DialogHandle dialog =
      host.CreateModelessDialog(kUploadDialog, ProbeProc, reinterpret_cast<intptr_t>(&probe));
  host.SetProgressRange(dialog, kProgressBarId, 0, 1000);
  host.SetProgressPosition(dialog, kProgressBarId, 5);
  // Positions are appended to the record rather than overwritten, so both 5 and 7 are found there.
  host.SetProgressPosition(dialog, kProgressBarId, 7);
  ScreenRect rect;
  ASSERT_TRUE(host.GetDialogRect(dialog, rect));
  EXPECT_EQ(rect.right - rect.left, 303);
  EXPECT_EQ(rect.bottom - rect.top, 77);
  int width = 0, height = 0;
  host.GetScreenSize(width, height);
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 600);
  // Moving keeps the size, so the far edges follow: 10 + 303 = 313 and 20 + 77 = 97.
  host.MoveDialog(dialog, 10, 20);
  DialogRecord record = host.Instance(0);
  EXPECT_EQ(record.progress[kProgressBarId].high, 1000);
  EXPECT_EQ(record.progress[kProgressBarId].positions, (std::vector<int>{5, 7}));
  EXPECT_EQ(record.rect.left, 10);
  EXPECT_EQ(record.rect.top, 20);
  EXPECT_EQ(record.rect.right, 313);
  EXPECT_EQ(record.rect.bottom, 97);
  host.DestroyDialog(dialog);
}

TEST(ScriptedHost, ListSelectionOutsideTheListIsNone) {
  ScriptedHost host;
  Probe probe;
  DialogHandle dialog =
      host.CreateModelessDialog(kAddressDialog, ProbeProc, reinterpret_cast<intptr_t>(&probe));
  EXPECT_EQ(host.SelectedListItem(dialog, 1017), kNoSelection);
  host.SelectListItem(dialog, 1017, 0);  // empty list
  EXPECT_EQ(host.SelectedListItem(dialog, 1017), kNoSelection);
  host.AddListItem(dialog, 1017, "a");
  host.AddListItem(dialog, 1017, "b");
  host.SelectListItem(dialog, 1017, 1);
  EXPECT_EQ(host.SelectedListItem(dialog, 1017), 1);
  // With two items the valid indexes are 0 and 1. Index 2 does not keep the earlier selection but
  // clears it.
  host.SelectListItem(dialog, 1017, 2);
  EXPECT_EQ(host.SelectedListItem(dialog, 1017), kNoSelection);
  EXPECT_EQ(host.Instance(0).Items(1017), (std::vector<std::string>{"a", "b"}));
  host.DestroyDialog(dialog);
}

TEST(ScriptedHost, MessageBoxesAreRecordedAndPrinted) {
  ScriptedHost host;
  // kFalse leaves the focus on control 1000, the value ownerFocusBefore must show for the owned
  // box.
  Probe probe{kFalse, 1000, 0, {}, {}};
  DialogHandle dialog =
      host.CreateModelessDialog(kAddressDialog, ProbeProc, reinterpret_cast<intptr_t>(&probe));
  testing::internal::CaptureStderr();
  host.ShowMessageBox(nullptr, "Upgrade Failed: User Abort", "VRX Firwmare Upgrade Error");
  host.ShowMessageBox(dialog, "Invalid IP Address", "Error");
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed,
            "MessageBox VRX Firwmare Upgrade Error: Upgrade Failed: User Abort\n"
            "MessageBox Error: Invalid IP Address\n");
  auto boxes = host.MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_FALSE(boxes[0].owned);
  EXPECT_TRUE(boxes[1].owned);
  EXPECT_EQ(boxes[1].ownerTemplateId, kAddressDialog);
  EXPECT_EQ(boxes[1].ownerFocusBefore, 1000);
  EXPECT_EQ(host.MessageBoxTexts(),
            (std::vector<std::string>{"Upgrade Failed: User Abort", "Invalid IP Address"}));
  host.DestroyDialog(dialog);
}

TEST(ScriptedHost, DialogsOnSeveralThreadsAreAllRecorded) {
  ScriptedHost host;
  constexpr int kPerThread = 50;
  // All scripts are queued before the threads start, so no dialog can find its queue empty.
  for (int i = 0; i < kPerThread; ++i) {
    host.AddScript(kWarningDialog, {Press(kIdOk)});
    host.AddScript(kConfirmDialog, {Press(kIdCancel)});
  }
  auto run = [&host](int templateId, std::vector<intptr_t>& results) {
    for (int i = 0; i < kPerThread; ++i) {
      Probe probe;
      results.push_back(
          host.RunModalDialog(templateId, ProbeProc, reinterpret_cast<intptr_t>(&probe)));
    }
  };
  std::vector<intptr_t> warnings, confirms;
  // std::thread copies its arguments; std::ref makes each thread fill the caller's vector. Each
  // vector has one writer and is read only after the joins.
  std::thread a(run, kWarningDialog, std::ref(warnings));
  std::thread b(run, kConfirmDialog, std::ref(confirms));
  a.join();
  b.join();
  // A script handed to the wrong template would show up as a 20 among the warnings or a 10 among
  // the confirmations.
  EXPECT_EQ(warnings, std::vector<intptr_t>(kPerThread, 10));
  EXPECT_EQ(confirms, std::vector<intptr_t>(kPerThread, 20));
  auto all = host.Dialogs();
  ASSERT_EQ(all.size(), 2u * kPerThread);
  // The threads may interleave in any order, yet the instance numbers must match the positions 0
  // to 99, with no gap and no repeat.
  for (std::size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(all[i].instance, i);
}

TEST(ScriptedHostDeathTest, FatalReportIsMatchableOnStderr) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScriptedHost host;
  // The box is expected twice, once as it is shown and once in the transcript written at exit. The
  // closing $ allows nothing after the end line.
  EXPECT_EXIT(
      {
        test::PrintWhatTheUserSawAtExit(host);
        ReportError(host, "Upgrade Failed: User Abort");
        platform::EndProcess();
      },
      testing::ExitedWithCode(0),
      "MessageBox VRX Firwmare Upgrade Error: Upgrade Failed: User Abort\n"
      "--- what the user saw\n"
      "box: Upgrade Failed: User Abort\n"
      "--- end\n$");
}

// The transcript printed at the end names every dialog and box in the order they came, so an
// anchored regex also proves that nothing else appeared.
TEST(ScriptedHostDeathTest, EndOfProcessPrintsWhatTheUserSaw) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The numbers 139 and 114 are template ids. The modal dialog is listed with its result, 10 for
  // Ok, while the modeless one, destroyed without having ended, reads "closed". The pattern has no
  // anchor at its start, so the line printed when the box was shown may come before the
  // transcript.
  EXPECT_EXIT(
      {
        ScriptedHost host;
        test::PrintWhatTheUserSawAtExit(host);
        host.AddScript(kWarningDialog, {Press(kIdOk)});
        Probe probe;
        host.RunModalDialog(kWarningDialog, ProbeProc, reinterpret_cast<intptr_t>(&probe));
        DialogHandle waiting = host.CreateModelessDialog(kWaitingDialog, ProbeProc,
                                                         reinterpret_cast<intptr_t>(&probe));
        host.DestroyDialog(waiting);
        ReportError(host, "Upgrade Failed: User Abort");
        platform::EndProcess();
      },
      testing::ExitedWithCode(0),
      "--- what the user saw\n"
      "dialog 139 ended 10\n"
      "dialog 114 closed\n"
      "box: Upgrade Failed: User Abort\n"
      "--- end\n$");
}

}  // namespace
}  // namespace vrx::ui
