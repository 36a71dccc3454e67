/*
 * Runs the upgrade wizard's four dialog procedures (warning, device address, confirmation,
 * success) against a scripted host and checks what they show, store and return. A fixture builds
 * an upgrade context; each test sets the context's fields, then opens a dialog with a list of
 * typed texts, key presses and clicks. The host keeps a record of each dialog and message box,
 * which the test compares with the expected texts, focus moves and result, together with the
 * fields the procedure wrote back. Fields must be set before the dialog opens, because the
 * procedures fill the controls from them at that point. The last tests call the procedures
 * directly, with no host at all.
 */
#include "app/wizard/wizard_dialogs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/wizard/wizard_context.h"
#include "core/bounded_copy.h"
#include "support/named_case.h"
#include "support/scripted_host.h"
#include "ui/dialog_templates.h"

namespace vrx::app {
namespace {

using namespace ui;
using namespace ui::scripted;

// Packs the first octet into the top byte, so Ip(10, 1, 0, 13) is 0x0A01000D. Octets are not
// masked: a value above 255 would spill into its neighbour.
constexpr Ipv4Address Ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Lines joined by CR LF, no break after the last.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string text;
  bool first = true;
  for (const char* line : lines) {
    // The break goes before each line but the first, so an empty item yields a blank line: "a",
    // "", "b" gives a, CR LF, CR LF, b. An empty list gives an empty string.
    if (!first)
      text += "\r\n";
    text += line;
    first = false;
  }
  return text;
}

// Shared by both confirmation tests: it is the whole text for a direct upgrade and the beginning
// of the text when the transition note follows.
const std::string kIntroduction =
    Lines({"The following information was extracted", "from your VRX. Please click \"Upgrade\"",
           "if you would like to proceed. If you would", "like to quit click \"Cancel\"."});

class WizardDialogs : public testing::Test {
 protected:
  // Tests that expect nothing to be stored rely on a fresh context starting with empty texts and
  // zero addresses.
  WizardDialogs() : ctx(std::make_unique<UpgradeContext>()) {
    ctx->dialogs = &host;
    // A fixed seed makes the generated file names the same on each run; tests that need particular
    // values seed again.
    ctx->device.random.Seed(12345);
    CopyBounded(ctx->firmwareImage.displayName, "VRX-0710");
    // Seven bytes are the six characters of "3.1.17" and the closing NUL, which is what ends the
    // version text inside the header.
    std::memcpy(ctx->firmwareImage.header + kFirmwareVersionOffset, "3.1.17", 7);
  }

  // Queues the steps for the template, then opens the dialog modally and returns the result it
  // ended with. The script must be added first, because the modal call does not return until the
  // dialog has ended. The context travels as the dialog's init parameter, the one way the
  // procedure gets to it. Each call brings its own script, so one test can open the same dialog
  // several times.
  intptr_t Run(int templateId, DialogProc proc, Script script) {
    host.AddScript(templateId, std::move(script));
    return host.RunModalDialog(templateId, proc, reinterpret_cast<intptr_t>(ctx.get()));
  }

  // Needs an earlier Run, since back() on an empty list is undefined. The record is returned by
  // value, so a test can keep it while further dialogs open.
  DialogRecord Last() const { return host.Dialogs().back(); }

  // Every wizard dialog is centred on the (1024 x 768) screen when it opens.
  static void ExpectCentred(const DialogRecord& record) {
    // The result is dereferenced at once, so the record's id has to be one that the template table
    // knows.
    const DialogTemplate& layout = *FindDialogTemplate(record.templateId);
    // The shift halves the free space and rounds down: a width of 301 leaves 723 pixels, so left
    // is 361.
    EXPECT_EQ(record.rect.left, (1024 - layout.width) >> 1);
    EXPECT_EQ(record.rect.top, (768 - layout.height) >> 1);
    // Centring may move the dialog but must not resize it, so the width still has to be the
    // template's.
    EXPECT_EQ(record.rect.right - record.rect.left, layout.width);
  }

  // Declared before the context, which points to it: members are destroyed in reverse order, so
  // the host outlives the context.
  ScriptedHost host;
  std::unique_ptr<UpgradeContext> ctx;
};

// --- Warning -------------------------------------------------------------------------------

TEST_F(WizardDialogs, WarningShowsCaptionTextAndFocusesCancel) {
  // Esc is the only step, so the record shows just what the procedure set up on opening.
  Run(kWarningDialog, WarningDlgProc, {PressEsc()});
  DialogRecord record = Last();
  EXPECT_EQ(record.caption, "VRX-0710 Firmware Upgrade");
  EXPECT_EQ(record.Text(1021), Lines({"WARNING: Forcing a firmware upgrade on your VRX",
                                      "without prior approval from your service provider or",
                                      "network administrator may cause interruption to your",
                                      "service.  If your VRX is managed by a service",
                                      "provider who retains administrative control of the",
                                      "device, please contact the service provider for",
                                      "authorization before proceeding.  In such cases, the",
                                      "most current, approved for service firmware is",
                                      "automatically provided by your service provider without",
                                      "any onus on the end user to upgrade manually."}));
  // The history lists focus changes in order. A single entry means the focus went straight to
  // Cancel, which is what makes an early Enter harmless to the device.
  EXPECT_EQ(record.focusHistory, std::vector<int>{kIdCancel});
  ExpectCentred(record);
}

// --- Device address ------------------------------------------------------------------------

struct VariantCase {
  const char* name;
  // Goes into the firmware image before the dialog opens. The rows pair 1 with the phone template
  // and 0 with the other one.
  int32_t phoneVariant;
  int templateId;
  std::string instructions;
};

class AddressDialogVariants : public WizardDialogs,
                              public testing::WithParamInterface<VariantCase> {};

TEST_P(AddressDialogVariants, FillTheDialogWhenItOpens) {
  const VariantCase& c = GetParam();
  ctx->firmwareImage.phoneVariant = c.phoneVariant;
  ctx->localAddressList.entries[0] = Ip(10, 1, 0, 2);
  // 192 sets the top bit of the 32-bit value, so this entry would print wrongly if the address
  // were handled as a signed number.
  ctx->localAddressList.entries[1] = Ip(192, 168, 255, 1);
  ctx->localAddressList.entries[3] = Ip(1, 1, 1, 1);  // after the first 0: not listed
  Run(c.templateId, DeviceAddressDlgProc, {PressEsc()});
  DialogRecord record = Last();
  EXPECT_EQ(record.templateId, c.templateId);
  EXPECT_EQ(record.caption, "VRX-0710 Firmware Upgrade");
  // Entry 2 was left at 0, which ends the list, so just the two entries before it appear, in their
  // order in the array.
  EXPECT_EQ(record.Items(1017), (std::vector<std::string>{"10.1.0.2", "192.168.255.1"}));
  // The first item is selected without any user action, so OK alone already picks a PC address.
  EXPECT_EQ(record.Selection(1017), 0);
  EXPECT_EQ(record.Text(1007), "This program will upgrade your VRX\r\nfirmware to:");
  EXPECT_EQ(record.Text(1008), c.instructions);
  EXPECT_EQ(record.Text(1015), "Version 3.1.17");
  EXPECT_EQ(record.focusHistory, std::vector<int>{1000});
  ExpectCentred(record);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressDialogVariants,
    testing::Values(VariantCase{"Phone", 1, kPhoneAddressDialog,
                                Lines({"To proceed, please provide the IP address",
                                       "of your VRX. To find out the IP address of",
                                       "your VRX, press the I button on the phone,",
                                       "select \"Network\" option, and check the",
                                       "value of \"Current IP\". For example, 10.1.0.13", "",
                                       "Please enter IP address of your VRX:"})},
                    VariantCase{"Adapter", 0, kAddressDialog,
                                Lines({"To proceed, please provide the IP address",
                                       "of your VRX. To find out the IP address",
                                       "of your VRX, using a telephone handset,",
                                       "enter * * * *, option 110#, and write down",
                                       "the value. For example, 10.1.0.123", "",
                                       "Please enter IP address of your VRX:"})}),
    vrx::test::RowName());

TEST_F(WizardDialogs, AddressListStopsAfterEightEntries) {
  // Fills every slot, leaving no 0 to end the list: the procedure has to stop at the array's size
  // instead.
  for (std::size_t i = 0; i < kLocalAddressCount; ++i) {
    ctx->localAddressList.entries[i] = Ip(10, 0, 0, static_cast<unsigned>(i + 1));
  }
  Run(kAddressDialog, DeviceAddressDlgProc, {PressEsc()});
  std::vector<std::string> items = Last().Items(1017);
  // An ASSERT rather than an EXPECT, because calling back() on an empty list below would be
  // undefined.
  ASSERT_EQ(items.size(), kLocalAddressCount);
  EXPECT_EQ(items.back(), "10.0.0.8");
}

TEST_F(WizardDialogs, VersionWithoutNulEndsAtTheHeader) {
  // Overwrites the NUL from the fixture and everything up to the header's end, so only the
  // header's size can stop the reading of the version.
  std::memset(ctx->firmwareImage.header + kFirmwareVersionOffset, 'A',
              kFirmwareHeaderSize - kFirmwareVersionOffset);
  Run(kAddressDialog, DeviceAddressDlgProc, {PressEsc()});
  EXPECT_EQ(Last().Text(1015),
            "Version " + std::string(kFirmwareHeaderSize - kFirmwareVersionOffset, 'A'));
}

struct AcceptCase {
  const char* name;
  // At most 3, the number of addresses the test has to copy from.
  int addressCount;
  Script choose;  // steps before OK
  // The PC address expected in the context after OK.
  Ipv4Address chosen;
  // Decides the last digit of the file name: Target gives .bi1, Transition gives .bi0.
  UpgradePhaseValue phase;
  const char* fileNamePattern;
};

class AddressAccepted : public WizardDialogs, public testing::WithParamInterface<AcceptCase> {};

TEST_P(AddressAccepted, StoresAddressFileNameAndPcAddress) {
  const AcceptCase& c = GetParam();
  const Ipv4Address entries[] = {Ip(10, 1, 0, 2), Ip(172, 16, 0, 9), Ip(192, 168, 0, 10)};
  for (int i = 0; i < c.addressCount; ++i)
    ctx->localAddressList.entries[i] = entries[i];
  // With this preset, an empty list does not block OK. When the stored PC address is 0 as well,
  // the dialog refuses to close, as a later test shows.
  ctx->device.localAddress = Ip(7, 7, 7, 7);  // a PC with no address keeps what was there
  ctx->SetPhase(c.phase);

  // A copy, because the row is const. The list selection comes first, then the address, then
  // Enter, which acts as OK while the focus is in the address field.
  Script script = c.choose;
  script.push_back(Type(1000, "10.1.0.13"));
  script.push_back(PressEnter());
  EXPECT_EQ(Run(kAddressDialog, DeviceAddressDlgProc, script), 1);

  // Both forms are kept: the text as typed, which the success caption uses later, and the parsed
  // number.
  EXPECT_STREQ(ctx->deviceAddressText, "10.1.0.13");
  EXPECT_EQ(ctx->device.address, Ip(10, 1, 0, 13));
  EXPECT_EQ(ctx->device.localAddress, c.chosen);
  // regex_match has to match the whole name, so a wrong prefix or anything after the extension
  // fails too.
  EXPECT_TRUE(std::regex_match(ctx->device.expectedFileName, std::regex(c.fileNamePattern)))
      << ctx->device.expectedFileName;
  EXPECT_TRUE(host.MessageBoxes().empty());
}

// List selections count from 0, so Select(1017, 2) picks the third address, 192.168.0.10.
INSTANTIATE_TEST_SUITE_P(Cases, AddressAccepted,
                         testing::Values(AcceptCase{"FirstItemByDefault",
                                                    3,
                                                    {},
                                                    Ip(10, 1, 0, 2),
                                                    UpgradePhaseValue::Target,
                                                    "/vrx[0-9a-f]{1,4}\\.bi1"},
                                         AcceptCase{"ThirdItemChoosesEntryTwo",
                                                    3,
                                                    {Select(1017, 2)},
                                                    Ip(192, 168, 0, 10),
                                                    UpgradePhaseValue::Target,
                                                    "/vrx[0-9a-f]{1,4}\\.bi1"},
                                         AcceptCase{"EmptyListKeepsPcAddress",
                                                    0,
                                                    {},
                                                    Ip(7, 7, 7, 7),
                                                    UpgradePhaseValue::Target,
                                                    "/vrx[0-9a-f]{1,4}\\.bi1"},
                                         AcceptCase{"TransitionPhaseDigit",
                                                    1,
                                                    {},
                                                    Ip(10, 1, 0, 2),
                                                    UpgradePhaseValue::Transition,
                                                    "/vrx[0-9a-f]{1,4}\\.bi0"}),
                         vrx::test::RowName());

TEST_F(WizardDialogs, FileNamesStayWithinTheirForm) {
  // Many seeds, so that small values (no leading zeros) and 0x7fff-sized ones both occur.
  const std::regex form("/vrx[0-9a-f]{1,4}\\.bi1");
  ctx->localAddressList.entries[0] = Ip(10, 1, 0, 2);
  // The context is reused for all seeds, so each accepted address also has to replace the file
  // name left by the round before.
  for (uint32_t seed = 0; seed < 200; ++seed) {
    ctx->device.random.Seed(seed);
    Run(kAddressDialog, DeviceAddressDlgProc, {Type(1000, "1.2.3.4"), Press(kIdOk)});
    // Stops at the first bad name and prints it, instead of repeating the failure for the
    // remaining seeds.
    ASSERT_TRUE(std::regex_match(ctx->device.expectedFileName, form))
        << ctx->device.expectedFileName;
  }
}

TEST_F(WizardDialogs, FileNameIsTheGeneratorsNextValueInHex) {
  // From seed 1 the generator gives 41 (0x29), then 18467 (0x4823).
  ctx->localAddressList.entries[0] = Ip(10, 1, 0, 2);
  // Seeded once for both runs: the second name is 4823 only if the first run drew exactly one
  // value. 0x29 is 2 * 16 + 9 = 41, written without leading zeros.
  ctx->device.random.Seed(1);
  Run(kAddressDialog, DeviceAddressDlgProc, {Type(1000, "1.2.3.4"), Press(kIdOk)});
  EXPECT_STREQ(ctx->device.expectedFileName, "/vrx29.bi1");
  Run(kAddressDialog, DeviceAddressDlgProc, {Type(1000, "1.2.3.4"), Press(kIdOk)});
  EXPECT_STREQ(ctx->device.expectedFileName, "/vrx4823.bi1");
}

TEST_F(WizardDialogs, EmptyAddressListShowsNothingSelected) {
  Run(kAddressDialog, DeviceAddressDlgProc, {PressEsc()});
  EXPECT_TRUE(Last().Items(1017).empty());
  // With no items there is nothing to select, which has to be told apart from index 0, the first
  // item.
  EXPECT_EQ(Last().Selection(1017), kNoSelection);
}

// A PC without an address could only name 0.0.0.0 to the device: the dialog says so once the
// device's address is accepted, stays open with the focus on that address, and makes no file
// name; an address that does not parse still gets its own box first.
TEST_F(WizardDialogs, EmptyAddressListKeepsTheDialogOpenOnceTheAddressIsAccepted) {
  // The first OK fails on the three-part address, the second passes parsing and then meets the
  // missing PC address. Esc is needed to end the dialog, hence the result 0.
  EXPECT_EQ(
      Run(kAddressDialog, DeviceAddressDlgProc,
          {Type(1000, "1.2.3"), Press(kIdOk), Type(1000, "10.1.0.13"), Press(kIdOk), PressEsc()}),
      0);
  auto boxes = host.MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "Invalid IP Address");
  EXPECT_EQ(boxes[1].text, "This PC has no IPv4 address to serve the firmware from");
  EXPECT_EQ(boxes[1].caption, "Error");
  EXPECT_TRUE(boxes[1].owned);
  // Opening focuses 1000, then each click moves the focus to OK and each closed box moves it back.
  // Typing adds no entry of its own.
  EXPECT_EQ(Last().focusHistory, (std::vector<int>{1000, kIdOk, 1000, kIdOk, 1000}));
  EXPECT_STREQ(ctx->device.expectedFileName, "");
  EXPECT_EQ(ctx->device.localAddress, 0u);
}

TEST_F(WizardDialogs, LongAddressTextIsCutToItsField) {
  std::string typed(70, '1');
  // Seventy characters are more than the field holds. The cut text is no address, so OK is refused
  // and Esc has to end the dialog.
  Run(kAddressDialog, DeviceAddressDlgProc, {Type(1000, typed), Press(kIdOk), PressEsc()});
  // One place is kept for the NUL, so the stored text is one character shorter than the field.
  EXPECT_EQ(std::string(ctx->deviceAddressText), std::string(kDeviceAddressTextSize - 1, '1'));
  EXPECT_EQ(ctx->device.address, 0u);
}

class AddressRejected : public WizardDialogs, public testing::WithParamInterface<const char*> {};

TEST_P(AddressRejected, ComplainsAndKeepsTheDialogOpen) {
  // With a PC address available, the typed text is the only thing left to complain about.
  ctx->localAddressList.entries[0] = Ip(10, 1, 0, 2);
  ctx->device.localAddress = Ip(7, 7, 7, 7);
  ctx->device.address = Ip(1, 2, 3, 4);  // a failed parse clears an earlier address
  // Type a bad address, press OK, then give up with Esc.
  EXPECT_EQ(
      Run(kAddressDialog, DeviceAddressDlgProc, {Type(1000, GetParam()), Press(kIdOk), PressEsc()}),
      0);
  auto boxes = host.MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].owned);
  EXPECT_EQ(boxes[0].ownerInstance, 0u);
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].text, "Invalid IP Address");
  // Init puts the focus on 1000, the click moves it to OK, the box's end puts it back.
  EXPECT_EQ(Last().focusHistory, (std::vector<int>{1000, kIdOk, 1000}));
  // OK stores the typed text before parsing it, so even a rejected text remains. The PC address
  // and file name below are written only after the parse succeeds, so they stay as they were.
  EXPECT_STREQ(ctx->deviceAddressText, GetParam());
  EXPECT_EQ(ctx->device.address, 0u);
  EXPECT_STREQ(ctx->device.expectedFileName, "");
  EXPECT_EQ(ctx->device.localAddress, Ip(7, 7, 7, 7));
}

INSTANTIATE_TEST_SUITE_P(Cases, AddressRejected,
                         testing::Values("", "1.2.3", "1.2.3.256", "1.2.3.4.5", "1.2.3...",
                                         "1.2.3.x", "0.0.0.0", "0*0*0*0"));

TEST_F(WizardDialogs, RejectedAddressCanBeCorrected) {
  ctx->localAddressList.entries[0] = Ip(10, 1, 0, 2);
  EXPECT_EQ(Run(kAddressDialog, DeviceAddressDlgProc,
                {Type(1000, "10.1.0"), PressEnter(), Type(1000, "0.0.0.0"), PressEnter(),
                 Type(1000, "10.1.0.13"), PressEnter()}),
            1);
  EXPECT_EQ(host.MessageBoxTexts(),
            (std::vector<std::string>{"Invalid IP Address", "Invalid IP Address"}));
  EXPECT_EQ(ctx->device.address, Ip(10, 1, 0, 13));
  EXPECT_EQ(ctx->device.localAddress, Ip(10, 1, 0, 2));
  // Both rejections and the final success happen in one dialog: it stays open and is not created
  // again.
  EXPECT_EQ(host.Dialogs().size(), 1u);
}

// Unlike a rejected OK, Esc does not even store the typed text, although it was a valid address.
TEST_F(WizardDialogs, AddressCancelStoresNothing) {
  ctx->localAddressList.entries[0] = Ip(10, 1, 0, 2);
  EXPECT_EQ(Run(kAddressDialog, DeviceAddressDlgProc, {Type(1000, "10.1.0.13"), PressEsc()}), 0);
  EXPECT_STREQ(ctx->deviceAddressText, "");
  EXPECT_EQ(ctx->device.address, 0u);
  EXPECT_STREQ(ctx->device.expectedFileName, "");
  EXPECT_EQ(ctx->device.localAddress, 0u);
}

// --- Confirmation --------------------------------------------------------------------------

TEST_F(WizardDialogs, ConfirmShowsDeviceInfoAndFocusesUpgrade) {
  CopyBounded(ctx->device.info.serialNumber, "SN0001");
  CopyBounded(ctx->device.info.macAddress, "00:0E:08:12:34:56");
  CopyBounded(ctx->device.info.softwareVersion, "3.1.7");
  CopyBounded(ctx->device.info.hardwareVersion, "1.0.0");
  CopyBounded(ctx->device.info.productName, "VRX-0710");
  EXPECT_EQ(Run(kConfirmDialog, ConfirmDlgProc, {PressEnter()}), 1);
  DialogRecord record = Last();
  // The caption takes its version from the firmware image, 3.1.17, while control 1004 shows the
  // device's present version, 3.1.7. The two values differ so that a mix-up would be noticed.
  EXPECT_EQ(record.caption, "Confirm Upgrade to Ver. 3.1.17");
  EXPECT_EQ(record.Text(1007), kIntroduction);
  EXPECT_EQ(record.Text(1002), "SN0001");
  EXPECT_EQ(record.Text(1003), "00:0E:08:12:34:56");
  EXPECT_EQ(record.Text(1004), "3.1.7");
  EXPECT_EQ(record.Text(1005), "1.0.0");
  EXPECT_EQ(record.Text(1006), "VRX-0710");
  EXPECT_EQ(record.focusHistory, std::vector<int>{kIdOk});
  ExpectCentred(record);
}

TEST_F(WizardDialogs, ConfirmInTransitionAddsTheNote) {
  // The phase must be set before opening, as it is what adds the note about extra steps.
  ctx->SetPhase(UpgradePhaseValue::Transition);
  ctx->settings.minimumDirectVersion = "3.0.5";
  EXPECT_EQ(Run(kTransitionConfirmDialog, ConfirmDlgProc, {Press(kIdOk)}), 1);
  // A blank line separates the note from the introduction, and the note ends with a line break,
  // which Lines does not add by itself.
  EXPECT_EQ(Last().Text(1007),
            kIntroduction + "\r\n\r\n" +
                Lines({"Note: Since your current firmware version",
                       "is older than 3.0.5, this upgrade procedure",
                       "requires additional steps and will be", "slightly longer."}) +
                "\r\n");
  ExpectCentred(Last());
}

TEST_F(WizardDialogs, ConfirmNoteIsCutToItsBuffer) {
  ctx->SetPhase(UpgradePhaseValue::Transition);
  // 500 digits overflow the text buffer on their own, whatever the length of the words around
  // them.
  ctx->settings.minimumDirectVersion = std::string(500, '9');
  Run(kTransitionConfirmDialog, ConfirmDlgProc, {PressEsc()});
  // 399 characters and the NUL fill a buffer of 400.
  EXPECT_EQ(Last().Text(1007).size(), 399u);
}

// --- Success -------------------------------------------------------------------------------

TEST_F(WizardDialogs, SuccessShowsAddressAndNewVersion) {
  CopyBounded(ctx->deviceAddressText, "10.1.0.13");
  // The version shown comes from the device information, not from the firmware image.
  CopyBounded(ctx->device.info.softwareVersion, "3.1.17");
  EXPECT_EQ(Run(kSuccessDialog, SuccessDlgProc, {PressEnter()}), 1);
  DialogRecord record = Last();
  EXPECT_EQ(record.caption, "VRX@10.1.0.13 Upgrade Successful!");
  EXPECT_EQ(record.Text(1007),
            Lines({"Your VRX has been successfully", "upgraded to the version shown", "below."}));
  EXPECT_EQ(record.Text(1004), "3.1.17");
  EXPECT_EQ(record.focusHistory, std::vector<int>{kIdOk});
  ExpectCentred(record);
}

TEST_F(WizardDialogs, SuccessCaptionIsCutToItsBuffer) {
  CopyBounded(ctx->deviceAddressText, std::string(62, '1'));
  Run(kSuccessDialog, SuccessDlgProc, {PressEsc()});
  std::string expected = "VRX@" + std::string(62, '1') + " Upgrade Successful!";
  // The full caption has 4 + 62 + 20 = 86 characters. Cut to 79 it loses the last seven and ends
  // in "Succ".
  EXPECT_EQ(Last().caption, expected.substr(0, 79));
}

// --- The buttons of every dialog -----------------------------------------------------------

std::vector<intptr_t> commandResults;

// Passes every message on and keeps what the procedure returned for kCommand.
template <DialogProc Proc>
intptr_t KeepCommandResult(DialogHandle dialog, unsigned message, uintptr_t wParam,
                           intptr_t lParam) {
  // A dialog procedure is a plain function pointer and cannot carry state, so the wrapped
  // procedure is a template argument and the results go to a vector shared by the tests.
  intptr_t result = Proc(dialog, message, wParam, lParam);
  // Results for other messages, such as the one on opening, are left out, so the vector holds one
  // entry for each command.
  if (message == kCommand)
    commandResults.push_back(result);
  return result;
}

// One row per button or key of a dialog: the result the dialog ends with, and that the procedure
// returns true for the command, as a dialog procedure that handled it must.
struct ButtonCase {
  const char* name;
  DialogProc proc;
  int templateId;
  // A single step has to be enough to end the dialog, which is why OK in the address dialog,
  // needing a typed address first, has no row here.
  ScriptStep step;
  intptr_t result;
};

class Buttons : public WizardDialogs, public testing::WithParamInterface<ButtonCase> {};

TEST_P(Buttons, EndTheDialogWithTheirResult) {
  const ButtonCase& c = GetParam();
  // The vector outlives each test, so results from an earlier one must be dropped first.
  commandResults.clear();
  EXPECT_EQ(Run(c.templateId, c.proc, {c.step}), c.result);
  EXPECT_TRUE(Last().ended);
  // Exactly one entry: Enter and Esc reach the procedure as a command just as a click does, and
  // nothing sends a second one.
  EXPECT_EQ(commandResults, std::vector<intptr_t>{kTrue});
}

// Each instantiation is a separate function with the ordinary DialogProc signature, so the table
// can store it like the procedure it wraps.
constexpr DialogProc kWarning = KeepCommandResult<WarningDlgProc>;
constexpr DialogProc kAddress = KeepCommandResult<DeviceAddressDlgProc>;
constexpr DialogProc kConfirm = KeepCommandResult<ConfirmDlgProc>;
constexpr DialogProc kSuccess = KeepCommandResult<SuccessDlgProc>;

INSTANTIATE_TEST_SUITE_P(
    Cases, Buttons,
    testing::Values(
        // The warning: Cancel has the focus, so Enter right after opening cancels.
        ButtonCase{"WarningEnterRightAfterOpeningCancels", kWarning, kWarningDialog, PressEnter(),
                   0},
        ButtonCase{"WarningEsc", kWarning, kWarningDialog, PressEsc(), 0},
        ButtonCase{"WarningContinue", kWarning, kWarningDialog, Press(kIdOk), 1},
        ButtonCase{"WarningCancel", kWarning, kWarningDialog, Press(kIdCancel), 0},
        ButtonCase{"AddressCancel", kAddress, kAddressDialog, Press(kIdCancel), 0},
        ButtonCase{"AddressEsc", kAddress, kAddressDialog, PressEsc(), 0},
        ButtonCase{"ConfirmEnter", kConfirm, kConfirmDialog, PressEnter(), 1},
        ButtonCase{"ConfirmEsc", kConfirm, kConfirmDialog, PressEsc(), 0},
        ButtonCase{"ConfirmUpgrade", kConfirm, kConfirmDialog, Press(kIdOk), 1},
        ButtonCase{"ConfirmCancel", kConfirm, kConfirmDialog, Press(kIdCancel), 0},
        ButtonCase{"SuccessOk", kSuccess, kSuccessDialog, Press(kIdOk), 1},
        ButtonCase{"SuccessEnter", kSuccess, kSuccessDialog, PressEnter(), 1},
        ButtonCase{"SuccessEscEndsWithZero", kSuccess, kSuccessDialog, PressEsc(), 0}),
    vrx::test::RowName());

// True tells the caller that the command was handled, not that the address was good. The first OK
// is rejected and the second ends the dialog, so two entries are expected.
TEST_F(WizardDialogs, AddressOkIsTrueAlsoWhenTheAddressIsRejected) {
  ctx->localAddressList.entries[0] = Ip(10, 1, 0, 2);
  commandResults.clear();
  Run(kAddressDialog, KeepCommandResult<DeviceAddressDlgProc>,
      {Type(1000, "1.2.3"), Press(kIdOk), Type(1000, "1.2.3.4"), Press(kIdOk)});
  EXPECT_EQ(commandResults, (std::vector<intptr_t>{kTrue, kTrue}));
}

// --- Messages the procedures do not handle -------------------------------------------------

struct ProcCase {
  const char* name;
  DialogProc proc;
};

// Built on the plain gtest base rather than the wizard fixture, so there is neither a host nor a
// context to fall back on.
class OtherMessages : public testing::TestWithParam<ProcCase> {};

TEST_P(OtherMessages, ReturnFalseAndEndNothing) {
  // These paths must not touch the host: a bare dialog without a host would crash if they did.
  Dialog dialog;
  EXPECT_EQ(GetParam().proc(&dialog, 0x0200, 0, 0), kFalse);       // e.g. a mouse move
  EXPECT_EQ(GetParam().proc(&dialog, kCommand, 1015, 0), kFalse);  // a command of another id
  // A bit above the low 16 is set beside the id 3, and this must not be mistaken for one of the
  // buttons either.
  EXPECT_EQ(GetParam().proc(&dialog, kCommand, 0x10000u | 3u, 0), kFalse);
}

INSTANTIATE_TEST_SUITE_P(Cases, OtherMessages,
                         testing::Values(ProcCase{"Warning", WarningDlgProc},
                                         ProcCase{"DeviceAddress", DeviceAddressDlgProc},
                                         ProcCase{"Confirm", ConfirmDlgProc},
                                         ProcCase{"Success", SuccessDlgProc}),
                         vrx::test::RowName());

}  // namespace
}  // namespace vrx::app
