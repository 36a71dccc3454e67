// The guards that hold a device back, the refusals of a whole run, and where the password
// comes from.

#include "app/cli/guards.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/firmware_image.h"
#include "app/model_table.h"
#include "core/bounded_copy.h"
#include "support/named_case.h"
#include "unit/app/test_header.h"

namespace vrx::app::cli {
namespace {

using test::PrintTo;

struct GuardCase {
  const char* name;
  const char* tag;  // of the image
  const char* product;
  const char* deviceVersion;
  bool skipCurrent;
  bool force;
  Verdict verdict;
  // Compared whole, so rewording a message in the guards means changing the rows here. Product
  // names appear trimmed of blanks but in the device's own letter case.
  const char* message;
};

// The image's version is 3.1.5 in every row.
const GuardCase kGuardCases[] = {
    {"SameModelOlder", "vrx0712", "VRX-0712", "3.0.2", false, false, Verdict::Upgrade, ""},
    {"NameTrimmed", "vrx0712", "  VRX-0712\r\n", "3.0.2", false, false, Verdict::Upgrade, ""},
    {"OneOfTheRowsNames", "vrx0710", "VRX-0700", "3.0.2", false, false, Verdict::Upgrade, ""},
    {"TheRowsOtherName", "vrx0710", "VRX-0710", "3.0.2", false, false, Verdict::Upgrade, ""},
    {"OtherModel", "vrx0712", "VRX-0730", "3.0.2", false, false, Verdict::Skip,
     "model mismatch: the device is a VRX-0730, the image is for VRX-0712 (--force to upgrade "
     "anyway)"},
    {"CaseOfTheNameCounts", "vrx0712", "vrx-0712", "3.0.2", false, false, Verdict::Skip,
     "model mismatch: the device is a vrx-0712, the image is for VRX-0712 (--force to upgrade "
     "anyway)"},
    {"OtherModelForced", "vrx0712", "VRX-0730", "3.0.2", false, true, Verdict::Upgrade, ""},
    {"UnknownModelImage", "acme01", "VRX-0712", "3.0.2", false, false, Verdict::Skip,
     "the image is for an unknown model (ODM-Product): only --force upgrades with it"},
    {"UnknownModelForced", "acme01", "VRX-0712", "3.0.2", false, true, Verdict::Upgrade, ""},
    {"Newer", "vrx0712", "VRX-0712", "3.2.0", false, false, Verdict::Skip,
     "downgrade: the device runs 3.2.0, newer than the image's 3.1.5 (--force to downgrade)"},
    {"NewerByTheGatesRule", "vrx0712", "VRX-0712", "3.1.100", false, false, Verdict::Skip,
     "downgrade: the device runs 3.1.100, newer than the image's 3.1.5 (--force to downgrade)"},
    {"NewerForced", "vrx0712", "VRX-0712", "3.2.0", false, true, Verdict::Upgrade, ""},
    {"SameVersionAgain", "vrx0712", "VRX-0712", "3.1.5", false, false, Verdict::Upgrade, ""},
    {"SameVersionSkipped", "vrx0712", "VRX-0712", "3.1.5", true, false, Verdict::Current,
     "already runs 3.1.5"},
    {"SameVersionOtherModel", "vrx0712", "VRX-0730", "3.1.5", true, false, Verdict::Skip,
     "model mismatch: the device is a VRX-0730, the image is for VRX-0712 (--force to upgrade "
     "anyway)"},
    {"OlderWithSkipCurrent", "vrx0712", "VRX-0712", "3.1.4", true, false, Verdict::Upgrade, ""},
};

class Guards : public testing::TestWithParam<GuardCase> {};

TEST_P(Guards, DecideWhetherTheDeviceIsUpgraded) {
  const GuardCase& c = GetParam();
  std::vector<uint8_t> bytes = testing_support::MakeImage(c.tag, std::string("3.1.5\0", 6), 512);
  FirmwareImage image;
  MapFirmwareImage(image, bytes);
  ModelIdentity model = IdentifyModel(
      std::span<const uint8_t, kFirmwareHeaderSize>(image.header, kFirmwareHeaderSize));
  DeviceInfo info;
  CopyBounded(info.productName, c.product);
  CopyBounded(info.softwareVersion, c.deviceVersion);
  GuardDecision decision = CheckDevice(image, model.acceptedNames, info, c.skipCurrent, c.force);
  EXPECT_EQ(decision.verdict, c.verdict);
  EXPECT_EQ(decision.message, c.message);
}

// gtest wants test names that are unique and made of letters, digits and underscores, so a new row
// needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(Table, Guards, testing::ValuesIn(kGuardCases), test::RowName());

TEST(RunRefusals, StandInNeedsItsOptionAndTwoPhaseBuildsNeverRun) {
  EXPECT_EQ(RefuseUpgradeRun(false, false, false), "");
  EXPECT_EQ(RefuseUpgradeRun(true, false, true), "");
  EXPECT_EQ(RefuseUpgradeRun(true, false, false),
            "this build carries the generated stand-in image, test filler, not firmware: it "
            "would break a real device (--allow-stand-in for simulated devices)");
  EXPECT_EQ(RefuseUpgradeRun(false, true, true),
            "this build upgrades in two phases (a transition image first); the command line "
            "does not: use the wizard (vrx-upgrade without arguments)");
}

// Each row: the sources given, and the password (or the problem) that results.
struct PasswordCase {
  const char* name;
  const char* fileText;     // null: no --password-file; "-": a file that cannot be read
  const char* environment;  // null: VRX_PASSWORD unset
  bool terminal;
  const char* typed;  // what the prompt returns; null: end of input
  bool ok;
  std::string password;
  bool prompted;
};

const std::string kLongPassword(128, 'p');

const PasswordCase kPasswordCases[] = {
    {"FileFirstLine", "s3cret\nsecond line\n", "env", true, "typed", true, "s3cret", false},
    {"FileWithoutNewline", "s3cret", nullptr, false, nullptr, true, "s3cret", false},
    {"FileWithCrLf", "s3cret\r\n", nullptr, false, nullptr, true, "s3cret", false},
    {"FileKeepsBlanks", " pass word \n", nullptr, false, nullptr, true, " pass word ", false},
    {"EmptyFileIsNoPassword", "", "env", false, nullptr, true, "", false},
    {"UnreadableFile", "-", "env", true, "typed", false, "", false},
    {"Environment", nullptr, "from env", true, "typed", true, "from env", false},
    {"EmptyEnvironmentIsNoPassword", nullptr, "", true, "typed", true, "", false},
    {"PromptOnATerminal", nullptr, nullptr, true, "typed", true, "typed", true},
    {"EmptyAnswerIsNoPassword", nullptr, nullptr, true, "", true, "", true},
    {"EndOfInputIsNoPassword", nullptr, nullptr, true, nullptr, true, "", true},
    {"NoTerminalNoPrompt", nullptr, nullptr, false, "typed", true, "", false},
    {"TooLong", nullptr, kLongPassword.c_str(), false, nullptr, false, "", false},
};

class PasswordSourcesTest : public testing::TestWithParam<PasswordCase> {};

TEST_P(PasswordSourcesTest, TakeTheFirstSourceGiven) {
  const PasswordCase& c = GetParam();
  std::string path;
  if (c.fileText != nullptr) {
    path = "/nonexistent/password";
    if (std::string_view(c.fileText) != "-") {
      char pattern[] = "/tmp/vrx-password-XXXXXX";
      int fd = mkstemp(pattern);
      ASSERT_GE(fd, 0);
      close(fd);
      path = pattern;
      std::ofstream(path, std::ios::binary) << c.fileText;
    }
  }
  PasswordSources sources;
  sources.passwordFile = path;
  sources.environment = c.environment;
  sources.stdinIsTerminal = c.terminal;
  bool prompted = false;
  sources.prompt = [&](std::string& line) {
    prompted = true;
    if (c.typed == nullptr)
      return false;
    line = c.typed;
    return true;
  };
  std::string password = "left over";
  UsageProblem problem;
  EXPECT_EQ(ResolvePassword(sources, password, problem), c.ok) << problem.message;
  EXPECT_EQ(password, c.password);
  EXPECT_EQ(prompted, c.prompted);
  if (!c.ok) {
    EXPECT_FALSE(problem.message.empty());
  }
  if (!path.empty() && path != "/nonexistent/password")
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, PasswordSourcesTest, testing::ValuesIn(kPasswordCases),
                         test::RowName());

}  // namespace
}  // namespace vrx::app::cli
