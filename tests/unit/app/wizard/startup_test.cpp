/*
 * Checks what InitUpgradeTool leaves in the context: the mapped image with its header copy, the
 * local address list and the chosen address, the cleared Digest record and the seeded generator.
 * Each case builds an image, runs startup once or twice with a fake platform, and reads the
 * results back from the context. The fakes take their answers from two globals, which the fixture
 * resets before each case, so a case must change them before it calls startup. The host and the
 * clock fail the test if startup opens a dialog or sleeps. The last case uses the system's own
 * platform inside a private network namespace.
 */
#include "app/wizard/startup.h"
#include "app/wizard/upgrade_sequence.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/named_case.h"
#include "support/private_network.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/test_header.h"
#include "ui/dialog_host.h"

namespace vrx::app {
namespace {

using namespace std::string_view_literals;
using testing_support::MakeImage;

// Startup opens no dialog; the only thing it may show is the error box, which this host
// writes to stderr (where a death test can see it) and records.
class ErrorBoxHost final : public ui::DialogHost {
 public:
  // Texts only, in the order shown; the caption and the owner appear just in the stderr line.
  std::vector<std::string> boxes;

  void ShowMessageBox(ui::DialogHandle owner, std::string_view text,
                      std::string_view caption) override {
    // A string_view need not end in NUL, so each text is printed with its length as the precision,
    // which printf expects as an int.
    std::fprintf(stderr, "box owner=%s caption=[%.*s] text=[%.*s]\n", owner ? "dialog" : "none",
                 static_cast<int>(caption.size()), caption.data(), static_cast<int>(text.size()),
                 text.data());
    boxes.emplace_back(text);
  }

  // The overrides from here on report a failure and then return a neutral value, so that the test
  // goes on to its own checks instead of stopping inside startup.
  intptr_t RunModalDialog(int, ui::DialogProc, intptr_t) override { return Unexpected(); }
  ui::DialogHandle CreateModelessDialog(int, ui::DialogProc, intptr_t) override {
    Unexpected();
    return nullptr;
  }
  void ShowDialog(ui::DialogHandle) override { Unexpected(); }
  void DestroyDialog(ui::DialogHandle) override { Unexpected(); }
  void EndDialog(ui::DialogHandle, intptr_t) override { Unexpected(); }
  bool DeliverOneMessage(ui::DialogHandle) override { return Unexpected() != 0; }
  void SetCaption(ui::DialogHandle, std::string_view) override { Unexpected(); }
  void SetItemText(ui::DialogHandle, int, std::string_view) override { Unexpected(); }
  std::string GetItemText(ui::DialogHandle, int, int) override {
    Unexpected();
    return {};
  }
  void AddListItem(ui::DialogHandle, int, std::string_view) override { Unexpected(); }
  void SelectListItem(ui::DialogHandle, int, int) override { Unexpected(); }
  int SelectedListItem(ui::DialogHandle, int) override { return static_cast<int>(Unexpected()); }
  void SetProgressRange(ui::DialogHandle, int, int, int) override { Unexpected(); }
  void SetProgressPosition(ui::DialogHandle, int, int) override { Unexpected(); }
  void SetFocusTo(ui::DialogHandle, int) override { Unexpected(); }
  bool GetDialogRect(ui::DialogHandle, ui::ScreenRect&) override { return Unexpected() != 0; }
  void GetScreenSize(int&, int&) override { Unexpected(); }
  void MoveDialog(ui::DialogHandle, int, int) override { Unexpected(); }

 private:
  intptr_t Unexpected() {
    // ADD_FAILURE is not fatal: it marks the test as failed and lets the call return, which also
    // makes it usable in functions that return a value.
    ADD_FAILURE() << "startup must not open or touch a dialog";
    return 0;
  }
};

// The reading never changes, so the seed that startup takes from it is known exactly.
class FixedClock final : public platform::Clock {
 public:
  explicit FixedClock(uint32_t now) : now_(now) {}
  uint32_t Milliseconds() override { return now_; }
  void Sleep(uint32_t) override { ADD_FAILURE() << "startup must not sleep"; }

 private:
  uint32_t now_;
};

// What the fake platform answers; plain functions need somewhere global to read it from.
bool networkingStarts = true;
// In the same number form as the context's addresses, first octet in the top byte.
std::vector<uint32_t> platformAddresses;
bool StartNetworkingFake() {
  return networkingStarts;
}
std::vector<uint32_t> ListAddressesFake() {
  return platformAddresses;
}
// The platform is a pair of plain function pointers, which cannot carry captured state; hence the
// globals above.
constexpr StartupPlatform kFakePlatform{&StartNetworkingFake, &ListAddressesFake};

class StartupTest : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Cases that run in one process share these globals, so a value left by an earlier case has to
    // be overwritten here.
    networkingStarts = true;
    platformAddresses = {0x0A010002};
    ctx_ = std::make_unique<UpgradeContext>();
    ctx_->dialogs = &host_;
    ctx_->clock = &clock_;
  }

  // The context points to the host and the clock. Members are destroyed in reverse order, so ctx_
  // has to stay declared after both.
  ErrorBoxHost host_;
  FixedClock clock_{123456789};
  std::unique_ptr<UpgradeContext> ctx_;
};

TEST_F(StartupTest, MapsTheImageWithoutCopyingItAndIdentifiesTheModel) {
  // The sv suffix keeps the NULs inside the literals; a plain C string would end at the first one
  // and lose "garbage", which is there to show that the version stops at its NUL.
  std::vector<uint8_t> image = MakeImage("VRX0730-rev2\0"sv, "3.1.5\0garbage"sv, 4096);
  EXPECT_EQ(InitUpgradeTool(*ctx_, image, kFakePlatform), WizardOutcome::GoOn);

  const FirmwareImage& firmware = ctx_->firmwareImage;
  // Equal pointers prove that the image is only referred to. The caller's buffer must therefore
  // live as long as the context uses it.
  EXPECT_EQ(firmware.data, image.data());
  EXPECT_EQ(firmware.size, 4096u);
  // The header, by contrast, is a copy of its own, which is where the version is read from.
  EXPECT_EQ(std::memcmp(firmware.header, image.data(), kFirmwareHeaderSize), 0);
  EXPECT_STREQ(firmware.displayName, "VRX-0730");
  EXPECT_EQ(firmware.phoneVariant, 0);
  EXPECT_STREQ(firmware.Version(), "3.1.5");
  EXPECT_TRUE(host_.boxes.empty());
}

// Both images go through the same context, so the second call has to overwrite what the first one
// set.
TEST_F(StartupTest, PhoneImageSetsThePhoneVariantAndAnUnknownOneClearsIt) {
  std::vector<uint8_t> phone = MakeImage("morvel\0"sv, "2.0\0"sv, 300);
  InitUpgradeTool(*ctx_, phone, kFakePlatform);
  EXPECT_STREQ(ctx_->firmwareImage.displayName, "VRX-0650");
  EXPECT_EQ(ctx_->firmwareImage.phoneVariant, 1);

  // A context reused for another image must not keep the phone flag or the old name's tail.
  std::vector<uint8_t> unknown = MakeImage("xyz\0"sv, "1.0\0"sv, 300);
  InitUpgradeTool(*ctx_, unknown, kFakePlatform);
  EXPECT_STREQ(ctx_->firmwareImage.displayName, "ODM-Product");
  EXPECT_EQ(ctx_->firmwareImage.phoneVariant, 0);
}

// A size at which the image is cut off, and the product name that the remaining bytes still give.
struct ShortImageCase {
  const char* name;
  std::size_t size;
  const char* displayName;
};

// StartupTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second testing::Test base.
class StartupShortImage : public StartupTest, public testing::WithParamInterface<ShortImageCase> {};

// An image shorter than its header must not be read past its end (the sanitizer build checks
// the reads); the header copy is zero beyond it, so the version is empty or cut short.
TEST_P(StartupShortImage, CopiesOnlyTheBytesThereAre) {
  const ShortImageCase& c = GetParam();
  std::vector<uint8_t> full = MakeImage("vrx0712\0"sv, "3.1.5\0"sv);
  auto exact = std::make_unique<uint8_t[]>(c.size + 1);  // no slack for a stray read
  std::memcpy(exact.get(), full.data(), c.size);
  // The span tells startup the cut size, which is all it can know about where the image ends.
  std::span<const uint8_t> image(exact.get(), c.size);

  InitUpgradeTool(*ctx_, image, kFakePlatform);

  const FirmwareImage& firmware = ctx_->firmwareImage;
  EXPECT_EQ(firmware.size, c.size);
  EXPECT_EQ(std::memcmp(firmware.header, full.data(), c.size), 0);
  for (std::size_t i = c.size; i < kFirmwareHeaderSize; ++i) {
    ASSERT_EQ(firmware.header[i], 0) << "header byte " << i;
  }
  EXPECT_STREQ(firmware.displayName, c.displayName);
  // With the version at offset 92, a size of 95 leaves three characters, "3.1", and 127 leaves
  // room for all five. For sizes up to 92 the condition gives 0; without it the unsigned
  // difference would wrap to a huge count and substr would return the whole version.
  EXPECT_EQ(std::string(firmware.Version()),
            std::string("3.1.5").substr(
                0, c.size > kFirmwareVersionOffset ? c.size - kFirmwareVersionOffset : 0));
}

// Five bytes leave "vrx07", which names no known product. Seven hold the whole tag but not the NUL
// after it, so recognising it depends on the zero fill of the header copy.
INSTANTIATE_TEST_SUITE_P(Sizes, StartupShortImage,
                         testing::Values(ShortImageCase{"Empty", 0, "ODM-Product"},
                                         ShortImageCase{"TagCutShort", 5, "ODM-Product"},
                                         ShortImageCase{"TagOnly", 7, "VRX-0712"},
                                         ShortImageCase{"VersionCutShort", 95, "VRX-0712"},
                                         ShortImageCase{"OneShortOfHeader", 127, "VRX-0712"}),
                         vrx::test::RowName());

// The nines run from the version offset past the end of the header. The copy keeps 128 - 92 - 1 =
// 35 of them, its last byte being the NUL that ends the string.
TEST_F(StartupTest, VersionWithoutNulInTheHeaderIsCutAtTheHeaderEnd) {
  std::vector<uint8_t> image = MakeImage("vrx0712\0"sv, std::string(200, '9'), 1024);
  InitUpgradeTool(*ctx_, image, kFakePlatform);
  EXPECT_EQ(std::string(ctx_->firmwareImage.Version()),
            std::string(kFirmwareHeaderSize - kFirmwareVersionOffset - 1, '9'));
  // The image itself travels unchanged.
  EXPECT_EQ(ctx_->firmwareImage.data[kFirmwareHeaderSize - 1], '9');
}

struct AddressCase {
  const char* name;
  std::vector<uint32_t> found;
  std::vector<uint32_t> expected;  // the 8 entries of the list
};

// The fixture's SetUp runs before the test body, so the body's own platformAddresses replaces the
// default list.
class StartupAddresses : public StartupTest, public testing::WithParamInterface<AddressCase> {};

TEST_P(StartupAddresses, KeepsTheFirstEightInOrderAndChoosesTheFirst) {
  const AddressCase& c = GetParam();
  platformAddresses = c.found;
  // A marker in the last slot shows that startup also clears the entries it does not fill: with
  // two addresses found, entry 7 must come out as 0.
  ctx_->localAddressList.entries[7] = 0xDEADBEEF;  // left over from a previous run
  ctx_->device.localAddress = 0xDEADBEEF;
  std::vector<uint8_t> image = MakeImage("vrx0712\0"sv, "3.1.5\0"sv);

  InitUpgradeTool(*ctx_, image, kFakePlatform);

  std::vector<uint32_t> entries(std::begin(ctx_->localAddressList.entries),
                                std::end(ctx_->localAddressList.entries));
  EXPECT_EQ(entries, c.expected);
  // With no address found the first entry is 0, and so is the chosen address.
  EXPECT_EQ(ctx_->device.localAddress, c.expected[0]);
  EXPECT_TRUE(host_.boxes.empty()) << "a missing address is not reported";
}

// The small numbers are just distinguishable values. In the last row 19 and 20 are dropped, which
// shows that the list is cut at its end and that nothing is written beyond eight entries.
INSTANTIATE_TEST_SUITE_P(
    Lists, StartupAddresses,
    testing::Values(
        AddressCase{"None", {}, {0, 0, 0, 0, 0, 0, 0, 0}},
        AddressCase{"Two", {0x0A010002, 0x7F000001}, {0x0A010002, 0x7F000001, 0, 0, 0, 0, 0, 0}},
        AddressCase{"Eight", {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        AddressCase{"MoreThanEight",
                    {11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
                    {11, 12, 13, 14, 15, 16, 17, 18}}),
    vrx::test::RowName());

TEST_F(StartupTest, ClearsTheDigestRecordAndSeedsTheGeneratorFromTheClock) {
  // Each of these fields gets a non-zero value first, since a fresh context could pass the check
  // without being cleared.
  ctx_->device.digest.nonceCount = 5;
  std::strcpy(ctx_->device.digest.password, "secret");
  std::strcpy(ctx_->device.digest.nonce, "abc");
  std::strcpy(ctx_->device.digest.opaque, "xyz");
  std::vector<uint8_t> image = MakeImage("vrx0712\0"sv, "3.1.5\0"sv);

  InitUpgradeTool(*ctx_, image, kFakePlatform);

  const DigestAuthState cleared{};
  // Comparing bytes rather than strings also catches the rest of an old password left behind a NUL
  // written at its start.
  EXPECT_EQ(std::memcmp(&ctx_->device.digest, &cleared, sizeof cleared), 0);

  PseudoRandom expected;
  expected.Seed(123456789);
  // A generator that is never seeded serves as the contrast: if startup skipped the seeding, the
  // values could match this one.
  PseudoRandom unseeded;
  bool differsFromUnseeded = false;
  for (int i = 0; i < 4; ++i) {
    // Next moves the generator on, so the value is drawn once and kept for both comparisons; a
    // second call would put the sequences out of step.
    int value = ctx_->device.random.Next();
    EXPECT_EQ(value, expected.Next());
    differsFromUnseeded |= value != unseeded.Next();
  }
  EXPECT_TRUE(differsFromUnseeded);
}

TEST_F(StartupTest, NetworkingThatDoesNotStartIsReportedAndEndsTheProcessWithCodeZero) {
  std::vector<uint8_t> image = MakeImage("vrx0712\0"sv, "3.1.5\0"sv);
  // Set in the test body before EXPECT_EXIT, because the child runs the test again from SetUp,
  // which turns networking back on.
  networkingStarts = false;
  // As the entry point runs it: startup, then the sequence, which ends on startup's outcome.
  EXPECT_EXIT(RunUpgradeSequence(*ctx_, InitUpgradeTool(*ctx_, image, kFakePlatform)),
              testing::ExitedWithCode(0),
              "box owner=none caption=\\[VRX Firwmare Upgrade Error\\] "
              "text=\\[Upgrade Failed: Winsock init error\\]");
}

// The system's own list, in a network namespace of the test's own whose addresses are known:
// an outward interface with two addresses (loopback ones, so nothing can leave the machine) and
// loopback. The first outward address is chosen; loopback comes last.
TEST_F(StartupTest, WithTheSystemPlatformChoosesTheFirstOutwardAddress) {
  // Creating the namespace needs root, and GTEST_SKIP returns from the test here, before anything
  // touches the network.
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a private network namespace";
  // The order matters: the interface has to be added inside the private namespace, and a failure
  // to enter it must stop the test first.
  ASSERT_TRUE(test::EnterPrivateNetwork());
  ASSERT_TRUE(test::AddOutwardInterface({"127.1.0.1", "127.1.0.2"}));
  std::vector<uint8_t> image = MakeImage("vrx0712\0"sv, "3.1.5\0"sv);
  // Without a platform argument startup asks the real system for its addresses, so the globals
  // play no part here.
  InitUpgradeTool(*ctx_, image);
  const LocalAddressList& list = ctx_->localAddressList;
  // Four entries are enough: the two outward addresses, loopback, and a 0 showing that nothing
  // follows.
  EXPECT_EQ(std::vector<uint32_t>(std::begin(list.entries), std::begin(list.entries) + 4),
            (std::vector<uint32_t>{0x7F010001, 0x7F010002, 0x7F000001, 0}));
  EXPECT_EQ(ctx_->device.localAddress, 0x7F010001u);
}

}  // namespace
}  // namespace vrx::app
