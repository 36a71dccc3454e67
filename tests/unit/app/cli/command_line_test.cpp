// The command line: which arguments run the wizard, print help or the version, or fail with a
// one-line message naming the culprit; and what --version says about the embedded image.

#include "app/cli/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/named_case.h"
#include "support/test_header.h"

namespace vrx::app::cli {
namespace {

using test::PrintTo;
using testing::HasSubstr;
using testing::Not;

// Longer than the 80 characters that the error message quotes, so the LongArgumentIsCut row sees
// the cut and its "...". It must stay defined above the table: the row takes its c_str() and
// substr() while the file's globals are being initialised, in order of definition, and the pointer
// stays valid because the string lives as long as the program.
const std::string kLongArgument(1000, 'a');

// One row: the arguments as typed after the program's name, and the outcome they must give. The
// name is also data, because the test derives the expected runFleet from it.
struct ArgumentsCase {
  const char* name;
  std::vector<const char*> arguments;
  bool runWizard;
  int exitCode;
  // Only the beginning is compared, so help and version rows need not repeat the whole text. An
  // empty string here demands that stdout is empty; it does not mean "anything goes".
  std::string outStart;  // what stdout begins with
  std::string err;       // all of stderr
};

// A row whose name starts with "Command" expects the arguments to be handed on to the fleet
// commands: no wizard, code 0 and nothing printed yet. Give no other row that prefix. With --json
// among the arguments a failing row expects the error twice, as a JSON object on stdout and as the
// usual line on stderr, still with code 2; OptionsWithoutACommandAsJson shows that --json counts
// even after the culprit.
const ArgumentsCase kArgumentsCases[] = {
    {"None", {}, true, 0, "", ""},
    {"Help", {"--help"}, false, 0, "Usage: vrx-upgrade                          the wizard", ""},
    {"ShortHelp", {"-h"}, false, 0, "Usage: vrx-upgrade                          the wizard", ""},
    {"HelpOfACommand", {"upgrade", "10.1.0.13", "--help"}, false, 0, "Usage: vrx-upgrade ", ""},
    {"Version", {"--version"}, false, 0, "vrx-upgrade ", ""},
    {"UnknownOption",
     {"--bogus"},
     false,
     2,
     "",
     "vrx-upgrade: unknown option '--bogus' (try 'vrx-upgrade --help')\n"},
    {"UnknownShortOption",
     {"-v"},
     false,
     2,
     "",
     "vrx-upgrade: unknown option '-v' (did you mean '-V'?)\n"},
    {"UnknownOptionNearAKnownOne",
     {"--verbose"},
     false,
     2,
     "",
     "vrx-upgrade: unknown option '--verbose' (did you mean '--version'?)\n"},
    {"UnknownOptionNearAKnownOneAsJson",
     {"--json", "--wave", "2"},
     false,
     2,
     "{\"error\": \"unknown option\", \"argument\": \"--wave\"}\n",
     "vrx-upgrade: unknown option '--wave' (did you mean '--waves'?)\n"},
    {"OptionWithValue",
     {"--version=1"},
     false,
     2,
     "",
     "vrx-upgrade: an option without a value '--version=1' (try 'vrx-upgrade --help')\n"},
    {"ShortVersion", {"-V"}, false, 0, "vrx-upgrade ", ""},
    {"VersionAmongACommandsOptions", {"status", "10.1.0.13", "-V"}, false, 0, "vrx-upgrade ", ""},
    {"VersionAfterTheEndOfOptionsIsNotAnOption",
     {"--", "-V"},
     false,
     2,
     "",
     "vrx-upgrade: unexpected argument '-V' (try 'vrx-upgrade --help')\n"},
    // Run by RunFleetCommand (its own tests).
    {"Command", {"status", "10.1.0.13"}, false, 0, "", ""},
    {"CommandWordOnly", {"scan"}, false, 0, "", ""},
    {"CommandAfterOptions", {"--json", "--jobs", "4", "status", "10.1.0.13"}, false, 0, "", ""},
    {"CommandAfterAValueNamedLikeOne",
     {"--user", "status", "upgrade", "10.1.0.13"},
     false,
     0,
     "",
     ""},
    {"CommandAfterTheEndOfOptions", {"--json", "--", "status", "10.1.0.13"}, false, 0, "", ""},
    {"HelpAmongOptions", {"--json", "--help"}, false, 0, "Usage: vrx-upgrade ", ""},
    {"OptionsWithoutACommand",
     {"--jobs", "4"},
     false,
     2,
     "",
     "vrx-upgrade: an option without a command (status, upgrade, scan or history) '--jobs' (try "
     "'vrx-upgrade --help')\n"},
    {"OptionsWithoutACommandAsJson",
     {"--jobs", "4", "--json"},
     false,
     2,
     "{\"error\": \"an option without a command (status, upgrade, scan or history)\", "
     "\"argument\": "
     "\"--jobs\"}\n",
     "vrx-upgrade: an option without a command (status, upgrade, scan or history) '--jobs' (try "
     "'vrx-upgrade --help')\n"},
    {"LongArgumentIsCut",
     {kLongArgument.c_str()},
     false,
     2,
     "",
     "vrx-upgrade: unexpected argument '" + kLongArgument.substr(0, 80) +
         "...' (try 'vrx-upgrade --help')\n"},
    {"UnknownWordAfterOptionsAsJson",
     {"--json", "flash", "10.1.0.13"},
     false,
     2,
     "{\"error\": \"unexpected argument\", \"argument\": \"flash\"}\n",
     "vrx-upgrade: unexpected argument 'flash' (try 'vrx-upgrade --help')\n"},
    {"TargetBeforeTheCommand",
     {"10.1.0.13", "status"},
     false,
     2,
     "",
     "vrx-upgrade: unexpected argument '10.1.0.13' (try 'vrx-upgrade --help')\n"},
    {"LoneDash",
     {"-"},
     false,
     2,
     "",
     "vrx-upgrade: unexpected argument '-' (try 'vrx-upgrade --help')\n"},
    {"EmptyArgument",
     {""},
     false,
     2,
     "",
     "vrx-upgrade: unexpected argument '' (try 'vrx-upgrade --help')\n"},
    {"ExtraAfterVersion",
     {"--version", "--help"},
     false,
     2,
     "",
     "vrx-upgrade: unexpected argument '--help' (try 'vrx-upgrade --help')\n"},
    {"ExtraAfterHelp",
     {"--help", "now"},
     false,
     2,
     "",
     "vrx-upgrade: unexpected argument 'now' (try 'vrx-upgrade --help')\n"},
};

class CommandLineArguments : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(CommandLineArguments, DecideWhatTheProgramDoes) {
  const ArgumentsCase& c = GetParam();
  // The length 6 keeps the NUL in the string. Without it the constructor would stop at "3.1.5",
  // and the version in the header would run on into the 0xA5 filling.
  std::vector<uint8_t> bytes = testing_support::MakeImage("vrx0712", std::string("3.1.5\0", 6));
  EmbeddedImage image{bytes, "00", true};
  CommandLineOutcome outcome = HandleCommandLine(c.arguments, image);
  EXPECT_EQ(outcome.runWizard, c.runWizard);
  // A row named "CommandWordOnly" expects true, while "HelpOfACommand" expects false, since the
  // prefix has to be at the very start.
  EXPECT_EQ(outcome.runFleet, std::string_view(c.name).starts_with("Command"));
  EXPECT_EQ(outcome.exitCode, c.exitCode);
  // substr clamps to the length of the output, so output shorter than outStart fails the
  // comparison and does not throw.
  EXPECT_EQ(outcome.out.substr(0, c.outStart.size()), c.outStart);
  // With an empty outStart the comparison above holds for whatever was printed; this line makes
  // unexpected output fail.
  EXPECT_EQ(outcome.out.empty(), c.outStart.empty());
  EXPECT_EQ(outcome.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineArguments, testing::ValuesIn(kArgumentsCases),
                         test::RowName());

TEST(VersionText, NamesTheProgramTheModelTheFirmwareAndTheHash) {
  // The tag has text after the model and the size is given as 1000, so the expected text shows
  // that the extra tag text is dropped and that the byte count is the size of the image.
  std::vector<uint8_t> bytes =
      testing_support::MakeImage("VRX0730-extra", std::string("4.0.2\0", 6), 1000);
  EmbeddedImage image{bytes, "ab12", false};
  // The whole text is compared, so with the last member false no further line may follow the hash.
  // VRX_PROGRAM_VERSION is joined to its neighbours by the compiler and so must be a string
  // literal.
  EXPECT_EQ(VersionText(image), "vrx-upgrade " VRX_PROGRAM_VERSION
                                "\n"
                                "Model: VRX-0730\n"
                                "Firmware version: 4.0.2\n"
                                "Image: 1000 bytes, SHA-256 ab12\n");
}

TEST(VersionText, AStandInBuildSaysSo) {
  std::vector<uint8_t> bytes = testing_support::MakeImage("vrx0712", std::string("3.1.5\0", 6));
  // Both calls get the same bytes and hash; only the flag differs, so the extra line can come from
  // nothing else.
  EXPECT_THAT(VersionText({bytes, "ab12", true}),
              HasSubstr("\nTest build: the embedded image is a stand-in, not firmware\n"));
  EXPECT_THAT(VersionText({bytes, "ab12", false}), Not(HasSubstr("stand-in")));
}

TEST(VersionText, AnUnknownModelAndAStrangeVersionAreShownSafely) {
  // Control bytes in the header's version text must not reach the terminal; a version text
  // without a NUL is cut at the header's end, as the wizard cuts it.
  std::string version = "9.\x1b[2J";
  // Fills the version field to its last byte with no NUL: "9.", the escape byte and "[2J" make 6
  // bytes, so 30 x's follow, 36 in all.
  version += std::string(36 - version.size(), 'x');
  std::vector<uint8_t> bytes = testing_support::MakeImage("acme", version);
  std::string text = VersionText({bytes, "ab12", false});
  EXPECT_THAT(text, HasSubstr("Model: ODM-Product\n"));
  // The escape byte shows as '?', the printable "[2J" stays. Of the 30 x's 29 are left, so 35 of
  // the field's 36 bytes are shown; the line break in the expected text pins that count.
  EXPECT_THAT(text, HasSubstr("Firmware version: 9.?[2J" + std::string(29, 'x') + "\n"));
}

// One row: where the program runs from, the build and source folders it was built with, and the
// man command to be suggested.
struct ManualCase {
  const char* name;
  const char* program;
  const char* buildFolder;
  const char* sourceFolder;
  const char* command;
};

// The source tree's page is expected only when the program lies below the build folder, compared
// by whole folder names: "/b/" and "/b" both match "/b/src/vrx-upgrade", but ".../normal" does not
// match ".../normal-old/vrx-upgrade". An empty program path falls back to the installed page. The
// page's path is quoted for the shell only where it needs it, and a quote inside becomes '\'' as
// in the last row.
const ManualCase kManualCases[] = {
    {"InItsBuildFolder", "/home/ann/vrx/build/normal/src/vrx-upgrade", "/home/ann/vrx/build/normal",
     "/home/ann/vrx", "man /home/ann/vrx/docs/vrx-upgrade.1"},
    {"BuildFolderWithASlash", "/b/src/vrx-upgrade", "/b/", "/s", "man /s/docs/vrx-upgrade.1"},
    {"Installed", "/usr/bin/vrx-upgrade", "/home/ann/vrx/build/normal", "/home/ann/vrx",
     "man vrx-upgrade"},
    {"AFolderThatOnlyStartsLikeTheBuildFolder", "/home/ann/vrx/build/normal-old/vrx-upgrade",
     "/home/ann/vrx/build/normal", "/home/ann/vrx", "man vrx-upgrade"},
    {"CopiedOutOfIt", "/tmp/vrx-upgrade", "/home/ann/vrx/build/normal", "/home/ann/vrx",
     "man vrx-upgrade"},
    {"UnknownPath", "", "/home/ann/vrx/build/normal", "/home/ann/vrx", "man vrx-upgrade"},
    {"SourcePathWithABlank", "/w/my build/vrx-upgrade", "/w/my build", "/w/my src",
     "man '/w/my src/docs/vrx-upgrade.1'"},
    {"SourcePathWithAQuote", "/b/vrx-upgrade", "/b", "/w/ann's",
     "man '/w/ann'\\''s/docs/vrx-upgrade.1'"},
};

class ManualCommands : public testing::TestWithParam<ManualCase> {};

TEST_P(ManualCommands, NameTheSourceTreesPageOnlyFromTheBuildFolder) {
  const ManualCase& c = GetParam();
  EXPECT_EQ(ManualCommand(c.program, c.buildFolder, c.sourceFolder), c.command);
}

INSTANTIATE_TEST_SUITE_P(Table, ManualCommands, testing::ValuesIn(kManualCases), test::RowName());

}  // namespace
}  // namespace vrx::app::cli
