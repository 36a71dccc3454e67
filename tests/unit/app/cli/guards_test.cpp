// The guards that hold a device back, the refusals of a whole run, and where the password
// comes from.

#include "app/cli/guards.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/firmware_image.h"
#include "app/model_table.h"
#include "core/bounded_copy.h"
#include "support/named_case.h"
#include "support/temp_file.h"
#include "support/test_header.h"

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
  Reason reason;
  const char* message;
};

// The image's version is 3.1.5 in every row.
const GuardCase kGuardCases[] = {
    {"SameModelOlder", "vrx0712", "VRX-0712", "3.0.2", false, false, Verdict::Upgrade, Reason::None,
     ""},
    {"NameTrimmed", "vrx0712", "  VRX-0712\r\n", "3.0.2", false, false, Verdict::Upgrade,
     Reason::None, ""},
    {"OneOfTheRowsNames", "vrx0710", "VRX-0700", "3.0.2", false, false, Verdict::Upgrade,
     Reason::None, ""},
    {"TheRowsOtherName", "vrx0710", "VRX-0710", "3.0.2", false, false, Verdict::Upgrade,
     Reason::None, ""},
    {"OtherModel", "vrx0712", "VRX-0730", "3.0.2", false, false, Verdict::Skip, Reason::GuardModel,
     "model mismatch: the device is a VRX-0730, the image is for VRX-0712 (--force to upgrade "
     "anyway)"},
    {"CaseOfTheNameCounts", "vrx0712", "vrx-0712", "3.0.2", false, false, Verdict::Skip,
     Reason::GuardModel,
     "model mismatch: the device is a vrx-0712, the image is for VRX-0712 (--force to upgrade "
     "anyway)"},
    {"OtherModelForced", "vrx0712", "VRX-0730", "3.0.2", false, true, Verdict::Upgrade,
     Reason::None, ""},
    {"UnknownModelImage", "acme01", "VRX-0712", "3.0.2", false, false, Verdict::Skip,
     Reason::GuardModel,
     "the image is for an unknown model (ODM-Product): only --force upgrades with it"},
    {"UnknownModelForced", "acme01", "VRX-0712", "3.0.2", false, true, Verdict::Upgrade,
     Reason::None, ""},
    {"Newer", "vrx0712", "VRX-0712", "3.2.0", false, false, Verdict::Skip, Reason::GuardVersion,
     "downgrade: the device runs 3.2.0, newer than the image's 3.1.5 (--force to downgrade)"},
    {"NewerByTheGatesRule", "vrx0712", "VRX-0712", "3.1.100", false, false, Verdict::Skip,
     Reason::GuardVersion,
     "downgrade: the device runs 3.1.100, newer than the image's 3.1.5 (--force to downgrade)"},
    {"NewerForced", "vrx0712", "VRX-0712", "3.2.0", false, true, Verdict::Upgrade, Reason::None,
     ""},
    {"SameVersionAgain", "vrx0712", "VRX-0712", "3.1.5", false, false, Verdict::Upgrade,
     Reason::None, ""},
    {"SameVersionSkipped", "vrx0712", "VRX-0712", "3.1.5", true, false, Verdict::Current,
     Reason::None, "already runs 3.1.5"},
    {"SameVersionOtherModel", "vrx0712", "VRX-0730", "3.1.5", true, false, Verdict::Skip,
     Reason::GuardModel,
     "model mismatch: the device is a VRX-0730, the image is for VRX-0712 (--force to upgrade "
     "anyway)"},
    {"OlderWithSkipCurrent", "vrx0712", "VRX-0712", "3.1.4", true, false, Verdict::Upgrade,
     Reason::None, ""},
    // Three dot-separated numbers make a version comparable, whatever follows them.
    {"NewerWithABuildTag", "vrx0712", "VRX-0712", "3.2.0(GXc)", false, false, Verdict::Skip,
     Reason::GuardVersion,
     "downgrade: the device runs 3.2.0(GXc), newer than the image's 3.1.5 (--force to "
     "downgrade)"},
    {"OlderNtBuild", "vrx0712", "VRX-0712", "3.0.2(NT", false, false, Verdict::Upgrade,
     Reason::None, ""},
    {"NewerByItsThirdNumber", "vrx0712", "VRX-0712", "3.1.10", false, false, Verdict::Skip,
     Reason::GuardVersion,
     "downgrade: the device runs 3.1.10, newer than the image's 3.1.5 (--force to downgrade)"},
    // Any other version holds the device back: it cannot be told from a downgrade.
    {"LetterBeforeTheNumbers", "vrx0712", "VRX-0712", "v3.2.0", false, false, Verdict::Skip,
     Reason::GuardVersion,
     "cannot compare the device's version 'v3.2.0' with 3.1.5; --force upgrades anyway"},
    {"NotAVersion", "vrx0712", "VRX-0712", "garbage", false, false, Verdict::Skip,
     Reason::GuardVersion,
     "cannot compare the device's version 'garbage' with 3.1.5; --force upgrades anyway"},
    {"NoVersion", "vrx0712", "VRX-0712", "", false, false, Verdict::Skip, Reason::GuardVersion,
     "cannot compare the device's version '' with 3.1.5; --force upgrades anyway"},
    {"TwoNumbersOnly", "vrx0712", "VRX-0712", "3.2", false, false, Verdict::Skip,
     Reason::GuardVersion,
     "cannot compare the device's version '3.2' with 3.1.5; --force upgrades anyway"},
    {"SecondNumberMissing", "vrx0712", "VRX-0712", "3..5", false, false, Verdict::Skip,
     Reason::GuardVersion,
     "cannot compare the device's version '3..5' with 3.1.5; --force upgrades anyway"},
    {"NotAVersionForced", "vrx0712", "VRX-0712", "v3.2.0", false, true, Verdict::Upgrade,
     Reason::None, ""},
    {"NoProductName", "vrx0712", "", "3.0.2", false, false, Verdict::Skip, Reason::GuardModel,
     "the device reports no Product Name (--force to upgrade anyway)"},
    {"BlankProductName", "vrx0712", " \t ", "3.0.2", false, false, Verdict::Skip,
     Reason::GuardModel, "the device reports no Product Name (--force to upgrade anyway)"},
};

class Guards : public testing::TestWithParam<GuardCase> {};

TEST_P(Guards, DecideWhetherTheDeviceIsUpgraded) {
  const GuardCase& c = GetParam();
  std::vector<uint8_t> bytes = testing_support::MakeImage(c.tag, std::string("3.1.5\0", 6), 512);
  FirmwareImage image;
  const ModelIdentity model = MapFirmwareImage(image, bytes);
  http::PageValues info;
  info.productName = c.product;
  info.softwareVersion = c.deviceVersion;
  GuardDecision decision = CheckDevice(image, model.acceptedNames, info, c.skipCurrent, c.force);
  EXPECT_EQ(decision.verdict, c.verdict);
  EXPECT_EQ(ReasonCode(decision.reason), ReasonCode(c.reason));
  EXPECT_EQ(decision.message, c.message);
}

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

// Each row: the sources given, and the password (or the problem) that results, with what is
// told on stderr about it.
struct PasswordCase {
  const char* name;
  const char* fileText;     // null: no --password-file; "-": a file that cannot be read
  const char* environment;  // null: VRX_PASSWORD unset
  bool terminal;
  const char* typed;  // what the prompt returns; null: end of input
  bool ok;
  std::string password;
  bool prompted;
  std::string told = "";  // the message told, if any
};

const std::string kLongPassword(128, 'p');
const std::string kLongestPassword(127, 'p');
const std::string kLongestInAFile = "\xEF\xBB\xBF" + kLongestPassword + "\r\n";
const std::string kLongInAFile = kLongPassword + "\n";
constexpr const char* kEmptyLineTold = "no password: the first line of the password file is empty";

const PasswordCase kPasswordCases[] = {
    {"FileFirstLine", "s3cret\nsecond line\n", "env", true, "typed", true, "s3cret", false},
    {"FileWithoutNewline", "s3cret", nullptr, false, nullptr, true, "s3cret", false},
    {"FileWithCrLf", "s3cret\r\n", nullptr, false, nullptr, true, "s3cret", false},
    {"FileKeepsBlanks", " pass word \n", nullptr, false, nullptr, true, " pass word ", false},
    {"FileWithByteOrderMark",
     "\xEF\xBB\xBF"
     "s3cret\n",
     nullptr, false, nullptr, true, "s3cret", false},
    {"FileOfTheLongestPassword", kLongestInAFile.c_str(), nullptr, false, nullptr, true,
     kLongestPassword, false},
    {"FileTooLong", kLongInAFile.c_str(), nullptr, false, nullptr, false, "", false},
    {"EmptyFileIsNoPassword", "", "env", false, nullptr, true, "", false, kEmptyLineTold},
    {"EmptyFirstLineIsNoPassword", "\nsecond line\n", "env", true, "typed", true, "", false,
     kEmptyLineTold},
    {"ByteOrderMarkAndEmptyLineIsNoPassword", "\xEF\xBB\xBF\r\n", nullptr, false, nullptr, true, "",
     false, kEmptyLineTold},
    {"UnreadableFile", "-", "env", true, "typed", false, "", false},
    {"Environment", nullptr, "from env", true, "typed", true, "from env", false},
    {"EmptyEnvironmentIsNoPassword", nullptr, "", true, "typed", true, "", false,
     "no password: VRX_PASSWORD is set but empty"},
    {"PromptOnATerminal", nullptr, nullptr, true, "typed", true, "typed", true},
    {"EmptyAnswerIsNoPassword", nullptr, nullptr, true, "", true, "", true},
    {"EndOfInputIsNoPassword", nullptr, nullptr, true, nullptr, true, "", true},
    {"NoTerminalNoPrompt", nullptr, nullptr, false, "typed", true, "", false},
    {"TooLong", nullptr, kLongPassword.c_str(), false, nullptr, false, "", false},
};

class PasswordSourcesTest : public testing::TestWithParam<PasswordCase> {};

using PasswordFile = test::TempFile;

// What ResolvePassword gave and told.
struct Resolved {
  bool ok = false;
  std::string password;
  UsageProblem problem;
  std::vector<UsageProblem> told;
};

Resolved Resolve(PasswordSources sources) {
  Resolved resolved;
  resolved.password = "left over";
  sources.tell = [&resolved](const UsageProblem& notice) { resolved.told.push_back(notice); };
  resolved.ok = ResolvePassword(sources, resolved.password, resolved.problem);
  return resolved;
}

TEST_P(PasswordSourcesTest, TakeTheFirstSourceGiven) {
  const PasswordCase& c = GetParam();
  std::optional<PasswordFile> file;
  PasswordSources sources;
  if (c.fileText != nullptr) {
    sources.passwordFile = "/nonexistent/password";
    if (std::string_view(c.fileText) != "-") {
      file.emplace(c.fileText);
      sources.passwordFile = file->Path();
    }
  }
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
  Resolved resolved = Resolve(sources);
  EXPECT_EQ(resolved.ok, c.ok) << resolved.problem.message;
  EXPECT_EQ(resolved.password, c.password);
  EXPECT_EQ(prompted, c.prompted);
  if (!c.ok) {
    EXPECT_FALSE(resolved.problem.message.empty());
  }
  if (c.told.empty()) {
    EXPECT_TRUE(resolved.told.empty()) << resolved.told[0].message;
  } else {
    ASSERT_EQ(resolved.told.size(), 1u);
    EXPECT_EQ(resolved.told[0].message, c.told);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PasswordSourcesTest, testing::ValuesIn(kPasswordCases),
                         test::RowName());

TEST(PasswordFile, ReadableByOthersIsUsedWithAWarningNamingIt) {
  PasswordFile file("s3cret\n");
  PasswordSources sources;
  sources.passwordFile = file.Path();
  Resolved resolved = Resolve(sources);
  EXPECT_TRUE(resolved.told.empty());
  for (mode_t mode : {0640, 0604}) {
    ASSERT_EQ(chmod(file.Path().c_str(), mode), 0);
    resolved = Resolve(sources);
    EXPECT_TRUE(resolved.ok);
    EXPECT_EQ(resolved.password, "s3cret");
    ASSERT_EQ(resolved.told.size(), 1u) << mode;
    EXPECT_EQ(resolved.told[0].message,
              "warning: other users can read the password file (chmod 600 it)");
    EXPECT_EQ(resolved.told[0].argument, file.Path());
  }
}

// Each row: a password file that is not a plain short first line, and the problem named.
struct OddPasswordFileCase {
  const char* name;
  std::string path;  // empty: a file of `text`
  std::string text;
  std::string message;
};

const OddPasswordFileCase kOddPasswordFiles[] = {
    {"EndlessZeros", "/dev/zero", "", "the password is longer than 127 characters"},
    {"Directory", "/tmp", "", "a directory, not a password file"},
    {"NulByte", "", std::string("pass\0word\n", 10), "a NUL byte in the password"},
    {"LongFirstLine", "", std::string(100000, 'p') + "\nshort\n",
     "the password is longer than 127 characters"},
};

class OddPasswordFile : public testing::TestWithParam<OddPasswordFileCase> {};

TEST_P(OddPasswordFile, IsRefusedNamingTheFile) {
  const OddPasswordFileCase& c = GetParam();
  std::optional<PasswordFile> file;
  PasswordSources sources;
  sources.passwordFile = c.path;
  if (c.path.empty()) {
    file.emplace(c.text);
    sources.passwordFile = file->Path();
  }
  Resolved resolved = Resolve(sources);
  EXPECT_FALSE(resolved.ok);
  EXPECT_EQ(resolved.password, "");
  EXPECT_EQ(resolved.problem.message, c.message);
  EXPECT_EQ(resolved.problem.argument, sources.passwordFile);
}

INSTANTIATE_TEST_SUITE_P(Table, OddPasswordFile, testing::ValuesIn(kOddPasswordFiles),
                         test::RowName());

}  // namespace
}  // namespace vrx::app::cli
