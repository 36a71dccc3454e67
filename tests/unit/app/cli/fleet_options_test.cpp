// The arguments of status, upgrade and scan: what each accepts, and the one-line problem with
// the culprit for each kind of bad input.

#include "app/cli/fleet_options.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "support/named_case.h"
#include "support/temp_file.h"

namespace vrx::app::cli {
namespace {

using test::PrintTo;

constexpr Ipv4Address Address(unsigned a, unsigned b, unsigned c, unsigned d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// One accepted command line. The count is checked for every row, the addresses themselves only
// where the row lists some, so a row with an empty list still pins down how many targets a wide
// network or range yields.
struct GoodCase {
  const char* name;
  std::vector<const char*> arguments;
  std::vector<Ipv4Address> targets;  // empty: not checked (long lists are counted instead)
  std::size_t targetCount;
};

const GoodCase kGoodCases[] = {
    {"OneAddress", {"status", "10.1.0.13"}, {Address(10, 1, 0, 13)}, 1},
    {"SeveralInOrder",
     {"upgrade", "10.1.0.20", "10.1.0.3", "--yes"},
     {Address(10, 1, 0, 20), Address(10, 1, 0, 3)},
     2},
    {"RangeOfTheLastByte",
     {"status", "10.1.0.10-12"},
     {Address(10, 1, 0, 10), Address(10, 1, 0, 11), Address(10, 1, 0, 12)},
     3},
    {"RangeOfOne", {"status", "10.1.0.7-7"}, {Address(10, 1, 0, 7)}, 1},
    {"ZerosAndTop", {"status", "0.0.0.0", "255.255.255.255"}, {0, 0xFFFFFFFFu}, 2},
    {"ScanOfASlash24", {"scan", "10.1.0.77/24"}, {}, 254},
    {"ScanOfASlash22", {"scan", "10.1.4.0/22"}, {}, 1022},
    {"ScanOfASlash31", {"scan", "10.1.0.0/31"}, {Address(10, 1, 0, 0), Address(10, 1, 0, 1)}, 2},
    {"ScanOfOneHost", {"scan", "127.0.0.9/32"}, {Address(127, 0, 0, 9)}, 1},
    {"PasswordFromStdinWithYes",
     {"upgrade", "10.1.0.13", "--password-file", "-", "--yes"},
     {Address(10, 1, 0, 13)},
     1},
    {"PasswordFromStdinInADryRun",
     {"upgrade", "10.1.0.13", "--password-file", "-", "--dry-run"},
     {Address(10, 1, 0, 13)},
     1},
    {"PasswordFromStdinForStatus",
     {"status", "10.1.0.13", "--password-file", "-"},
     {Address(10, 1, 0, 13)},
     1},
    {"OptionsBeforeTheCommand",
     {"--json", "--jobs", "4", "status", "10.1.0.13"},
     {Address(10, 1, 0, 13)},
     1},
    {"AValueNamedLikeACommand",
     {"--user", "scan", "status", "10.1.0.13"},
     {Address(10, 1, 0, 13)},
     1},
    {"DoubleDashEndsTheOptions",
     {"--", "status", "10.1.0.13", "10.1.0.14"},
     {Address(10, 1, 0, 13), Address(10, 1, 0, 14)},
     2},
    {"ExactlyTheMost",
     {"status", "10.1.0.0-255", "10.1.1.0-255", "10.1.2.0-255", "10.1.3.0-255"},
     {},
     1024},
    {"NetworkWithoutItsNetworkAndBroadcastAddresses",
     {"status", "10.1.0.7/30"},
     {Address(10, 1, 0, 5), Address(10, 1, 0, 6)},
     2},
    {"NetworkOfTwo", {"status", "10.1.0.0/31"}, {Address(10, 1, 0, 0), Address(10, 1, 0, 1)}, 2},
    {"NetworkOfOne", {"upgrade", "10.1.0.9/32"}, {Address(10, 1, 0, 9)}, 1},
    {"WidestNetwork", {"upgrade", "10.1.4.0/22"}, {}, 1022},
    {"NetworksAndAddressesUpToTheMost",
     {"status", "10.1.0.0/22", "10.1.4.1", "10.1.4.2"},
     {},
     1024},
    {"ShortOptionsAnywhere",
     {"-y", "upgrade", "-j", "4", "10.1.0.13", "-q"},
     {Address(10, 1, 0, 13)},
     1},
};

class GoodArguments : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodArguments, GiveTheTargetsInOrder) {
  const GoodCase& c = GetParam();
  FleetOptions options;
  UsageProblem problem;
  // Asserted rather than expected, so a refused row stops here with the parser's own message
  // instead of adding mismatches from options that were never completed.
  ASSERT_TRUE(ParseFleetArguments(c.arguments, options, problem))
      << problem.message << " '" << problem.argument << "'";
  EXPECT_EQ(options.targets.size(), c.targetCount);
  if (!c.targets.empty()) {
    EXPECT_EQ(options.targets, c.targets);
  }
}

// The last argument generates the name suffix of each test. GoogleTest requires these suffixes to
// be unique within the suite and made of letters, digits and underscores only, which a new row has
// to respect.
INSTANTIATE_TEST_SUITE_P(Table, GoodArguments, testing::ValuesIn(kGoodCases), test::RowName());

// Four parses share one options object. Defaults depend on the command, so each parse has to
// settle them afresh: --jobs is 32 for an upgrade, and must become 64 for the scan that follows,
// not stay at the value the upgrade left.
TEST(FleetOptions, OptionsTakeValuesInEitherFormAndKeepTheirDefaultsOtherwise) {
  FleetOptions options;
  UsageProblem problem;
  const char* defaults[] = {"upgrade", "10.1.0.13"};
  ASSERT_TRUE(ParseFleetArguments(defaults, options, problem));
  EXPECT_EQ(options.user, "admin");
  EXPECT_EQ(options.jobs, 32);
  EXPECT_EQ(options.restartWaitSeconds, 30);
  EXPECT_EQ(options.verifyTimeoutSeconds, 120);
  EXPECT_EQ(options.fetchTimeoutSeconds, 120);
  EXPECT_EQ(options.transferTimeoutSeconds, 30);
  EXPECT_EQ(options.connectTimeoutSeconds, 3);
  EXPECT_EQ(options.localAddress, 0u);
  // One flag set by mistake is enough to make the chain true. The failure does not say which of
  // the six it was.
  EXPECT_FALSE(options.yes || options.json || options.force || options.skipCurrent ||
               options.reinstall || options.allowStandIn);
  const char* scan[] = {"scan", "10.1.0.0/24"};
  ASSERT_TRUE(ParseFleetArguments(scan, options, problem));
  EXPECT_EQ(options.jobs, 64);
  EXPECT_FALSE(options.all);
  // A given --jobs wins over the scan's own default of 64, and --all is accepted because the
  // command is a scan; the same option on status is refused in the table of bad arguments.
  const char* slowScan[] = {"scan", "10.1.0.0/24", "--jobs", "8", "--all"};
  ASSERT_TRUE(ParseFleetArguments(slowScan, options, problem));
  EXPECT_EQ(options.jobs, 8);
  EXPECT_TRUE(options.all);

  const char* given[] = {"upgrade",
                         "10.1.0.13",
                         "--jobs=7",
                         "--user",
                         "root",
                         "--restart-wait",
                         "3",
                         "--verify-timeout=9",
                         "--fetch-timeout",
                         "0",
                         "--transfer-timeout",
                         "600",
                         "--local-address",
                         "10.1.0.2",
                         "--yes",
                         "--json",
                         "--skip-current",
                         "--reinstall",
                         "--force",
                         "--allow-stand-in",
                         "--password-file",
                         "/run/secret",
                         "--connect-timeout",
                         "1"};
  ASSERT_TRUE(ParseFleetArguments(given, options, problem)) << problem.message;
  EXPECT_EQ(options.jobs, 7);
  EXPECT_EQ(options.user, "root");
  EXPECT_EQ(options.restartWaitSeconds, 3);
  EXPECT_EQ(options.verifyTimeoutSeconds, 9);
  EXPECT_EQ(options.fetchTimeoutSeconds, 0);
  EXPECT_EQ(options.transferTimeoutSeconds, 600);
  EXPECT_EQ(options.localAddress, Address(10, 1, 0, 2));
  EXPECT_EQ(options.passwordFile, "/run/secret");
  EXPECT_EQ(options.connectTimeoutSeconds, 1);
  // --skip-current, --reinstall and --force are accepted together: the parser does not treat them
  // as excluding each other, unlike --history and --no-history.
  EXPECT_TRUE(options.yes && options.json && options.force && options.skipCurrent &&
              options.reinstall && options.allowStandIn);
  EXPECT_FALSE(options.quiet);
}

// One accepted way to choose the history file. An empty file together with off being false means
// that neither option was given, which is a different state from history being switched off.
struct HistoryCase {
  std::string name;
  std::vector<const char*> arguments;
  std::string file;  // FleetOptions::historyFile
  bool off;          // FleetOptions::noHistory
};

const HistoryCase kHistoryCases[] = {
    {"Default", {"upgrade", "10.1.0.13"}, "", false},
    {"AFile", {"upgrade", "10.1.0.13", "--history", "/srv/h.db"}, "/srv/h.db", false},
    {"AFileInline", {"--history=run.db", "upgrade", "10.1.0.13"}, "run.db", false},
    {"None", {"upgrade", "10.1.0.13", "--no-history"}, "", true},
    {"NoneInADryRun", {"upgrade", "--dry-run", "--no-history", "10.1.0.13"}, "", true},
};

class HistoryArguments : public testing::TestWithParam<HistoryCase> {};

// Checks the parsed fields first and then the helper that turns an empty name into the default
// path, since the parser itself leaves the name empty.
TEST_P(HistoryArguments, NameTheFileOrNone) {
  const HistoryCase& c = GetParam();
  FleetOptions options;
  UsageProblem problem;
  ASSERT_TRUE(ParseFleetArguments(c.arguments, options, problem)) << problem.message;
  EXPECT_EQ(options.historyFile, c.file);
  EXPECT_EQ(options.noHistory, c.off);
  // The helper sees only the file name, not noHistory. For the rows with --no-history it therefore
  // still returns the default path, so code that uses the result has to look at noHistory first.
  EXPECT_EQ(HistoryFileOrDefault(options.historyFile),
            c.file.empty() ? journal::DefaultPath() : c.file);
}

INSTANTIATE_TEST_SUITE_P(Table, HistoryArguments, testing::ValuesIn(kHistoryCases),
                         test::RowName());

// A build without history (the Windows one) refuses --history in one line and takes
// --no-history.
TEST(HistoryOptions, ABuildWithoutHistoryRefusesAFileAndTakesNone) {
  // A direct call of the option handler, with the value already split from the name. The message
  // ends in "takes no" because the culprit, the option's name, completes the sentence when the two
  // are shown together.
  struct Row {
    std::string_view name;
    std::string_view value;
    bool taken;
    std::string message;
  };
  const Row rows[] = {
      {"--history", "/srv/h.db", false, "this build keeps no history, so it takes no"},
      {"--no-history", "", true, ""},
  };
  for (const Row& row : rows) {
    std::string historyFile;
    bool noHistory = false;
    UsageProblem problem;
    // The fifth argument, false, plays the build that keeps no history, so the refusal can be
    // tested in a build that does keep one.
    EXPECT_EQ(TakeHistoryOption(row.name, row.value, historyFile, noHistory, false, problem),
              row.taken)
        << row.name;
    EXPECT_EQ(problem.message, row.message) << row.name;
    // An accepted option must leave the problem untouched; a refused one is blamed by its name,
    // not by the file given with it.
    EXPECT_EQ(problem.argument, row.taken ? "" : std::string(row.name)) << row.name;
    EXPECT_EQ(noHistory, row.taken) << row.name;
    // Holds for both rows: a refused --history must not leave its value behind, and --no-history
    // has no file to store.
    EXPECT_EQ(historyFile, "") << row.name;
  }
}

// The three fields are the complete state expected after the parse, so a row also shows that a
// short option changes nothing but its own field: "-y" sets yes and leaves jobs at the upgrade's
// default of 32.
struct ShortOptionCase {
  const char* name;
  std::vector<const char*> arguments;  // after "upgrade 10.1.0.13"
  int jobs;
  bool yes;
  bool quiet;
};

// The number may stand apart from -j or be attached to it, "-j 7" or "-j7". This attachment is
// special to -j: the table of bad arguments refuses "-yq" and "-yes" as unknown options. 1024 in
// the last row is the top of the range for --jobs.
const ShortOptionCase kShortOptionCases[] = {
    {"None", {}, 32, false, false},
    {"JobsApart", {"-j", "7"}, 7, false, false},
    {"JobsAttached", {"-j7"}, 7, false, false},
    {"Yes", {"-y"}, 32, true, false},
    {"Quiet", {"-q"}, 32, false, true},
    {"QuietInFull", {"--quiet"}, 32, false, true},
    {"AllAtOnce", {"-q", "-y", "-j", "1024"}, 1024, true, true},
};

class ShortOptions : public testing::TestWithParam<ShortOptionCase> {};

TEST_P(ShortOptions, StandForTheirLongForms) {
  const ShortOptionCase& c = GetParam();
  std::vector<const char*> arguments = {"upgrade", "10.1.0.13"};
  // The row's arguments are placed after the command and the target. Short options in front of the
  // command are covered by the ShortOptionsAnywhere row of the good cases.
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  FleetOptions options;
  UsageProblem problem;
  ASSERT_TRUE(ParseFleetArguments(arguments, options, problem))
      << problem.message << " '" << problem.argument << "'";
  EXPECT_EQ(options.jobs, c.jobs);
  EXPECT_EQ(options.yes, c.yes);
  EXPECT_EQ(options.quiet, c.quiet);
}

INSTANTIATE_TEST_SUITE_P(Table, ShortOptions, testing::ValuesIn(kShortOptionCases),
                         test::RowName());

// These strings must stay above the table of bad cases. Its rows store their c_str() pointers, and
// within one source file objects at namespace scope are initialised in the order of their
// definition, so a table placed earlier would take pointers from strings not yet constructed.
const std::string kLongOption = "--" + std::string(200, 'o');
// A culprit is cut to 80 bytes before "..." is added, and the dashes count: 2 + 78 = 80. The scan
// row passes the same string from its third character on, 200 letters without dashes, hence the 80
// letters in the next constant.
const std::string kLongOptionShown = "--" + std::string(78, 'o') + "...";
const std::string kLongNetworkShown = std::string(80, 'o') + "...";

// One refused command line. The message and the culprit are kept apart because the caller joins
// them differently for stderr and for JSON; the message must therefore make sense without the
// argument.
struct BadCase {
  const char* name;
  std::vector<const char*> arguments;
  const char* message;
  const char* argument;
};

const BadCase kBadCases[] = {
    {"UnknownCommand", {"flash", "10.1.0.13"}, "unknown command", "flash"},
    {"NoTarget", {"status"}, "no target given", "status"},
    {"ThreeParts", {"status", "10.1.0"}, "not an IPv4 address or range", "10.1.0"},
    {"FiveParts", {"status", "10.1.0.1.2"}, "not an IPv4 address or range", "10.1.0.1.2"},
    {"PartAbove255", {"status", "10.1.0.256"}, "not an IPv4 address or range", "10.1.0.256"},
    {"LeadingZero", {"status", "10.1.0.013"}, "not an IPv4 address or range", "10.1.0.013"},
    {"Blank", {"status", "10.1.0. 1"}, "not an IPv4 address or range", "10.1.0. 1"},
    {"Sign", {"status", "+10.1.0.1"}, "not an IPv4 address or range", "+10.1.0.1"},
    {"HexPart", {"status", "0x0a.1.0.1"}, "not an IPv4 address or range", "0x0a.1.0.1"},
    {"HostName", {"status", "router"}, "not an IPv4 address or range", "router"},
    {"TrailingDot", {"status", "10.1.0.1."}, "not an IPv4 address or range", "10.1.0.1."},
    {"RangeDownwards", {"status", "10.1.0.49-10"}, "not an IPv4 address or range", "10.1.0.49-10"},
    {"RangeAbove255", {"status", "10.1.0.10-256"}, "not an IPv4 address or range", "10.1.0.10-256"},
    {"RangeOpen", {"status", "10.1.0.10-"}, "not an IPv4 address or range", "10.1.0.10-"},
    {"RangeOfAddresses",
     {"status", "10.1.0.10-10.1.0.20"},
     "not an IPv4 address or range",
     "10.1.0.10-10.1.0.20"},
    {"TooMany",
     {"status", "10.1.0.0-255", "10.1.1.0-255", "10.1.2.0-255", "10.1.3.0-255", "10.1.4.0"},
     "too many targets (at most 1024)",
     "10.1.4.0"},
    {"Twice", {"status", "10.1.0.12", "10.1.0.10-12"}, "a device named twice", "10.1.0.12"},
    {"UnknownOption", {"status", "10.1.0.1", "--colour"}, "unknown option", "--colour"},
    {"UnknownShortOption", {"status", "10.1.0.1", "-x"}, "unknown option", "-x"},
    {"ShortOptionsAreNotBundled", {"upgrade", "10.1.0.1", "-yq"}, "unknown option", "-yq"},
    {"ShortFlagWithLettersAttached", {"upgrade", "10.1.0.1", "-yes"}, "unknown option", "-yes"},
    {"ShortJobsWithoutValue", {"status", "10.1.0.1", "-j"}, "a value is missing after", "-j"},
    {"ShortJobsZero", {"status", "10.1.0.1", "-j0"}, "not a number from 1 to 1024 for --jobs", "0"},
    {"ShortAndLongJobs",
     {"status", "10.1.0.1", "-j", "2", "--jobs=3"},
     "an option given twice",
     "--jobs"},
    {"ShortYesOnStatus", {"status", "10.1.0.1", "-y"}, "an option of 'upgrade' only", "-y"},
    {"QuietWithAValue",
     {"status", "10.1.0.1", "--quiet=yes"},
     "an option without a value",
     "--quiet=yes"},
    {"NegativeNumberIsAnOptionNotATarget", {"status", "-1"}, "unknown option", "-1"},
    {"NetworkTooWide", {"status", "10.1.0.0/21"}, "network too wide (at most /22)", "10.1.0.0/21"},
    {"NetworkWithoutLength",
     {"upgrade", "10.1.0.0/"},
     "not a network in CIDR form (a.b.c.d/n)",
     "10.1.0.0/"},
    {"NetworkLengthAbove32",
     {"status", "10.1.0.0/33"},
     "not a network in CIDR form (a.b.c.d/n)",
     "10.1.0.0/33"},
    {"RangeWithALength",
     {"status", "10.1.0.1-9/24"},
     "not a network in CIDR form (a.b.c.d/n)",
     "10.1.0.1-9/24"},
    {"AddressInANetworkGivenToo",
     {"status", "10.1.0.0/30", "10.1.0.2"},
     "a device named twice",
     "10.1.0.2"},
    {"NetworksBeyondTheMost",
     {"status", "10.1.0.0/22", "10.1.4.1-2", "10.1.4.3"},
     "too many targets (at most 1024)",
     "10.1.4.3"},
    {"PasswordAsArgument",
     {"status", "10.1.0.1", "--password", "secret"},
     "unknown option",
     "--password"},
    {"ValueMissing", {"status", "10.1.0.1", "--jobs"}, "a value is missing after", "--jobs"},
    {"JobsZero",
     {"status", "10.1.0.1", "--jobs", "0"},
     "not a number from 1 to 1024 for --jobs",
     "0"},
    {"JobsWord",
     {"status", "10.1.0.1", "--jobs=many"},
     "not a number from 1 to 1024 for --jobs",
     "many"},
    {"NegativeWait",
     {"upgrade", "10.1.0.1", "--restart-wait", "-1"},
     "not a number of seconds (0 to 86400) for --restart-wait",
     "-1"},
    {"TransferTimeoutBelowFive",
     {"upgrade", "10.1.0.1", "--transfer-timeout", "4"},
     "not a number of seconds (5 to 600) for --transfer-timeout",
     "4"},
    {"TransferTimeoutAbove600",
     {"upgrade", "10.1.0.1", "--transfer-timeout=601"},
     "not a number of seconds (5 to 600) for --transfer-timeout",
     "601"},
    {"ConnectTimeoutZero",
     {"status", "10.1.0.1", "--connect-timeout", "0"},
     "not a number of seconds (1 to 300) for --connect-timeout",
     "0"},
    {"ConnectTimeoutFraction",
     {"status", "10.1.0.1", "--connect-timeout=1.5"},
     "not a number of seconds (1 to 300) for --connect-timeout",
     "1.5"},
    {"ConnectTimeoutOnScan",
     {"scan", "10.1.0.0/24", "--connect-timeout", "2"},
     "an option of 'status' and 'upgrade' only (a scan waits a second for each address)",
     "--connect-timeout"},
    {"FlagWithValue", {"upgrade", "10.1.0.1", "--yes=no"}, "an option without a value", "--yes=no"},
    {"UpgradeOptionOnStatus",
     {"status", "10.1.0.1", "--force"},
     "an option of 'upgrade' only",
     "--force"},
    {"ScanOptionOnStatus", {"status", "10.1.0.1", "--all"}, "an option of 'scan' only", "--all"},
    {"BadLocalAddress",
     {"status", "10.1.0.1", "--local-address", "10.1.0"},
     "not an IPv4 address for --local-address",
     "10.1.0"},
    {"MissingDevicesFile",
     {"status", "--devices", "/nonexistent/devices.txt"},
     "cannot read the devices file",
     "/nonexistent/devices.txt"},
    {"ScanTooWide",
     {"scan", "10.0.0.0/21"},
     "network too wide to scan (at most /22)",
     "10.0.0.0/21"},
    {"ScanWithoutPrefix",
     {"scan", "10.1.0.0"},
     "not a network in CIDR form (a.b.c.d/n)",
     "10.1.0.0"},
    {"ScanPrefixAbove32",
     {"scan", "10.1.0.0/33"},
     "not a network in CIDR form (a.b.c.d/n)",
     "10.1.0.0/33"},
    {"ScanOfTwoNetworks",
     {"scan", "10.1.0.0/24", "10.1.1.0/24"},
     "a scan takes exactly one network (a.b.c.d/n)",
     "10.1.1.0/24"},
    {"ScanOfNothing", {"scan"}, "a scan takes exactly one network (a.b.c.d/n)", "scan"},
    {"ValueGivenTwice",
     {"status", "10.1.0.1", "--jobs", "2", "--jobs=3"},
     "an option given twice",
     "--jobs"},
    {"ValueGivenTwiceAroundTheCommand",
     {"--password-file", "/run/a", "status", "10.1.0.1", "--password-file", "/run/a"},
     "an option given twice",
     "--password-file"},
    {"PasswordFromStdinBesideTheQuestion",
     {"upgrade", "10.1.0.1", "--password-file", "-"},
     "--password-file - reads the password from stdin, which the question [y/N] needs: add "
     "--yes (or --dry-run)",
     "--password-file"},
    {"LocalAddressTwice",
     {"status", "10.1.0.1", "--local-address=10.1.0.2", "--local-address=10.1.0.3"},
     "an option given twice",
     "--local-address"},
    {"UpgradeOptionBeforeStatus",
     {"--force", "status", "10.1.0.1"},
     "an option of 'upgrade' only",
     "--force"},
    {"AfterDoubleDashAnOptionIsATarget",
     {"status", "10.1.0.1", "--", "--json"},
     "not an IPv4 address or range",
     "--json"},
    {"OnlyOptions", {"--json"}, "unknown command", ""},
    {"LongUnknownOptionIsCut",
     {"status", "10.1.0.1", kLongOption.c_str()},
     "unknown option",
     kLongOptionShown.c_str()},
    {"LongScanNetworkIsCut",
     {"scan", kLongOption.c_str() + 2},
     "not a network in CIDR form (a.b.c.d/n)",
     kLongNetworkShown.c_str()},
    {"LongBadTargetIsCut",
     {"status",
      "10.1.0.1.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
      "aaaaaaaaaaaaaaaaaaaaaaaaaaa"},
     "not an IPv4 address or range",
     "10.1.0.1.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa..."},
    {"WavesEmpty",
     {"upgrade", "10.1.0.13", "--waves", ""},
     "not a list of wave sizes for --waves (numbers from 1 to 1024 or percentages from 1% to 100%, "
     "separated by commas, as 1,10%,100%)",
     ""},
    {"WavesZero",
     {"upgrade", "10.1.0.13", "--waves", "0"},
     "not a list of wave sizes for --waves (numbers from 1 to 1024 or percentages from 1% to 100%, "
     "separated by commas, as 1,10%,100%)",
     "0"},
    {"WavesZeroPercent",
     {"upgrade", "10.1.0.13", "--waves", "1,0%"},
     "not a list of wave sizes for --waves (numbers from 1 to 1024 or percentages from 1% to 100%, "
     "separated by commas, as 1,10%,100%)",
     "1,0%"},
    {"WavesAbove100Percent",
     {"upgrade", "10.1.0.13", "--waves", "101%"},
     "not a list of wave sizes for --waves (numbers from 1 to 1024 or percentages from 1% to 100%, "
     "separated by commas, as 1,10%,100%)",
     "101%"},
    {"WavesTrailingComma",
     {"upgrade", "10.1.0.13", "--waves", "1,"},
     "not a list of wave sizes for --waves (numbers from 1 to 1024 or percentages from 1% to 100%, "
     "separated by commas, as 1,10%,100%)",
     "1,"},
    {"WavesDoubleComma",
     {"upgrade", "10.1.0.13", "--waves", "1,,10%"},
     "not a list of wave sizes for --waves (numbers from 1 to 1024 or percentages from 1% to 100%, "
     "separated by commas, as 1,10%,100%)",
     "1,,10%"},
    {"WavesBlank",
     {"upgrade", "10.1.0.13", "--waves", "1, 10%"},
     "not a list of wave sizes for --waves (numbers from 1 to 1024 or percentages from 1% to 100%, "
     "separated by commas, as 1,10%,100%)",
     "1, 10%"},
    {"WavesPercentOnly",
     {"upgrade", "10.1.0.13", "--waves", "%"},
     "not a list of wave sizes for --waves (numbers from 1 to 1024 or percentages from 1% to 100%, "
     "separated by commas, as 1,10%,100%)",
     "%"},
    {"WavesNegative",
     {"upgrade", "10.1.0.13", "--waves", "-1"},
     "not a list of wave sizes for --waves (numbers from 1 to 1024 or percentages from 1% to 100%, "
     "separated by commas, as 1,10%,100%)",
     "-1"},
    {"WavesFraction",
     {"upgrade", "10.1.0.13", "--waves", "1.5"},
     "not a list of wave sizes for --waves (numbers from 1 to 1024 or percentages from 1% to 100%, "
     "separated by commas, as 1,10%,100%)",
     "1.5"},
    {"WavesAboveTheMost",
     {"upgrade", "10.1.0.13", "--waves", "1025"},
     "not a list of wave sizes for --waves (numbers from 1 to 1024 or percentages from 1% to 100%, "
     "separated by commas, as 1,10%,100%)",
     "1025"},
    {"MaxFailuresNegative",
     {"upgrade", "10.1.0.13", "--max-failures", "-1"},
     "not a number from 0 to 1024 or a percentage from 0% to 100% for --max-failures",
     "-1"},
    {"MaxFailuresAbove100Percent",
     {"upgrade", "10.1.0.13", "--max-failures", "101%"},
     "not a number from 0 to 1024 or a percentage from 0% to 100% for --max-failures",
     "101%"},
    {"MaxFailuresWord",
     {"upgrade", "10.1.0.13", "--max-failures", "two"},
     "not a number from 0 to 1024 or a percentage from 0% to 100% for --max-failures",
     "two"},
    {"MaxFailuresEmpty",
     {"upgrade", "10.1.0.13", "--max-failures", ""},
     "not a number from 0 to 1024 or a percentage from 0% to 100% for --max-failures",
     ""},
    {"WavesForStatus",
     {"status", "10.1.0.13", "--waves", "1"},
     "an option of 'upgrade' only",
     "--waves"},
    {"DryRunForStatus",
     {"status", "10.1.0.13", "--dry-run"},
     "an option of 'upgrade' only",
     "--dry-run"},
    {"WavesTwice",
     {"upgrade", "10.1.0.13", "--waves", "1", "--waves=2"},
     "an option given twice",
     "--waves"},
    {"HistoryThenNoHistory",
     {"upgrade", "10.1.0.13", "--history", "/tmp/h.db", "--no-history"},
     "--no-history and --history exclude each other",
     "--no-history"},
    {"NoHistoryThenHistory",
     {"upgrade", "--no-history", "10.1.0.13", "--history=/tmp/h.db"},
     "--history and --no-history exclude each other",
     "--history"},
    {"HistoryEmpty", {"upgrade", "10.1.0.13", "--history="}, "an empty file name", "--history"},
    {"HistoryWithoutItsFile",
     {"upgrade", "10.1.0.13", "--history"},
     "a value is missing after",
     "--history"},
    {"HistoryTwice",
     {"upgrade", "10.1.0.13", "--history", "a.db", "--history", "b.db"},
     "an option given twice",
     "--history"},
    {"HistoryForStatus",
     {"status", "10.1.0.13", "--history", "a.db"},
     "an option of 'upgrade' only",
     "--history"},
    {"NoHistoryForScan",
     {"scan", "10.1.0.0/24", "--no-history"},
     "an option of 'upgrade' only",
     "--no-history"},
    {"NoHistoryWithAValue",
     {"upgrade", "10.1.0.13", "--no-history=yes"},
     "an option without a value",
     "--no-history=yes"},
};

class BadArguments : public testing::TestWithParam<BadCase> {};

// Message and argument are compared in full, so rewording a message in the parser means changing
// the rows that quote it. The hint is not compared here; the tests of the nearest option cover it.
TEST_P(BadArguments, NameTheProblemAndTheCulprit) {
  const BadCase& c = GetParam();
  FleetOptions options;
  UsageProblem problem;
  // Expected, not asserted: if a bad command line is accepted, the two comparisons below still run
  // and show what the problem object holds.
  EXPECT_FALSE(ParseFleetArguments(c.arguments, options, problem));
  EXPECT_EQ(problem.message, c.message);
  EXPECT_EQ(problem.argument, c.argument);
}

INSTANTIATE_TEST_SUITE_P(Table, BadArguments, testing::ValuesIn(kBadCases), test::RowName());

// Gives each test a temporary file of its own, whose path goes on the command line after
// --devices. A test must write the content before it parses, as the parser reads the file during
// the call.
class DevicesFile : public testing::Test {
 protected:
  void Write(const std::string& text) { file_.Write(text); }

  test::TempFile file_;
  // Has to be declared after file_, because members are initialised in the order of their
  // declaration and this reference is bound to the path inside file_.
  const std::string& path_ = file_.Path();
};

TEST_F(DevicesFile, TakesOneTargetALineWithCommentsBlanksAndCarriageReturns) {
  Write("# shelf 3\n10.1.0.13\r\n\n  10.1.0.20-21   # the new ones\n#10.1.0.99\n");
  FleetOptions options;
  UsageProblem problem;
  const char* arguments[] = {"status", "10.1.0.1", "--devices", path_.c_str()};
  ASSERT_TRUE(ParseFleetArguments(arguments, options, problem)) << problem.message;
  EXPECT_EQ(options.targets,
            (std::vector<Ipv4Address>{Address(10, 1, 0, 1), Address(10, 1, 0, 13),
                                      Address(10, 1, 0, 20), Address(10, 1, 0, 21)}));
}

// The place goes into the message and the bad text into the argument. The good first line does not
// save the parse: one bad line refuses the whole command.
TEST_F(DevicesFile, NamesTheBadLineAndTheFile) {
  Write("10.1.0.13\n10.1.0.300\n");
  FleetOptions options;
  UsageProblem problem;
  const char* arguments[] = {"status", "--devices", path_.c_str()};
  EXPECT_FALSE(ParseFleetArguments(arguments, options, problem));
  EXPECT_EQ(problem.message, "not an IPv4 address or range at line 2 of " + path_);
  EXPECT_EQ(problem.argument, "10.1.0.300");
}

// A file without targets is a problem of the file, so the culprit is its path, not the command as
// in a plain "status" without targets.
TEST_F(DevicesFile, OnlyCommentsIsNoTargetAndNamesTheFile) {
  Write("# nothing yet\n");
  FleetOptions options;
  UsageProblem problem;
  const char* arguments[] = {"upgrade", "--devices", path_.c_str()};
  EXPECT_FALSE(ParseFleetArguments(arguments, options, problem));
  EXPECT_EQ(problem.message, "no targets in the devices file");
  EXPECT_EQ(problem.argument, path_);
  // Given twice, the file is a devices file twice over: still no target, both named.
  const char* twice[] = {"upgrade", "--devices", path_.c_str(), "--devices", path_.c_str()};
  // The same file twice is no error in itself. The message turns to the plural and the paths are
  // joined by ", " without dropping the repetition.
  EXPECT_FALSE(ParseFleetArguments(twice, options, problem));
  EXPECT_EQ(problem.message, "no targets in the devices files");
  EXPECT_EQ(problem.argument, path_ + ", " + path_);
}

// Each row: a devices file's content, and the targets or the problem it gives. In `message`
// and `argument`, FILE stands for the file's path.
struct DevicesFileCase {
  const char* name;
  std::string content;
  std::vector<Ipv4Address> targets;
  // Empty for a file that is accepted. The test derives the expected result of the parse from this
  // field, so a row cannot state success and a problem at once.
  std::string message;
  std::string argument;
};

const DevicesFileCase kDevicesFileCases[] = {
    {"ByteOrderMarkIsSkipped",
     "\xEF\xBB\xBF"
     "10.1.0.13\n",
     {Address(10, 1, 0, 13)},
     "",
     ""},
    {"ByteOrderMarkBeforeAComment",
     "\xEF\xBB\xBF"
     "# shelf\n10.1.0.13",
     {Address(10, 1, 0, 13)},
     "",
     ""},
    {"ByteOrderMarkOnly", "\xEF\xBB\xBF", {}, "no targets in the devices file", "FILE"},
    {"Empty", "", {}, "no targets in the devices file", "FILE"},
    {"LongestLine", std::string(4088, ' ') + "10.1.0.1\n", {Address(10, 1, 0, 1)}, "", ""},
    {"LongestLineWithCarriageReturn",
     std::string(4088, ' ') + "10.1.0.1\r\n",
     {Address(10, 1, 0, 1)},
     "",
     ""},
    {"LineTooLong",
     "10.1.0.2\n" + std::string(4089, ' ') + "10.1.0.1\n",
     {},
     "a line longer than 4096 bytes at line 2 of the devices file",
     "FILE"},
    {"EndlessNulBytes",
     std::string(100000, '\0'),
     {},
     "a line longer than 4096 bytes at line 1 of the devices file",
     "FILE"},
    {"NulByteInALine",
     std::string("10.1.0.1\0\n", 10),
     {},
     "not an IPv4 address or range at line 1 of FILE",
     std::string("10.1.0.1\0", 9)},
    {"BadLineIsCutAt80",
     "10.1.0.1 " + std::string(300, 'x') + "\n",
     {},
     "not an IPv4 address or range at line 1 of FILE",
     "10.1.0.1 " + std::string(71, 'x') + "..."},
    {"MoreThan4MiBOfComments",
     [] {
       // Built in a lambda called on the spot, since an initialiser cannot contain a loop. The
       // lines are comments far below the line limit, so only the limit on the whole file can stop
       // the parser.
       std::string comments;
       while (comments.size() <= kLongestDevicesFile)
         comments += "# " + std::string(1000, '-') + "\n";
       return comments;
     }(),
     {},
     "a devices file longer than 4 MiB at line 4182",
     "FILE"},
    {"RepeatedLine",
     "10.1.0.1\n# again:\n10.1.0.1\n",
     {},
     "a device named twice at line 3 of FILE",
     "10.1.0.1"},
    {"TooManyNamesTheLine",
     "10.1.0.0/22\n10.1.4.1\n10.1.4.2\n10.1.4.3\n",
     {},
     "too many targets (at most 1024) at line 4 of FILE",
     "10.1.4.3"},
    {"Network", "10.1.0.8/30  # the lab\n", {Address(10, 1, 0, 9), Address(10, 1, 0, 10)}, "", ""},
    {"NetworkTooWide",
     "10.1.0.0/21\n",
     {},
     "network too wide (at most /22) at line 1 of FILE",
     "10.1.0.0/21"},
    // JSON lines, as --json writes them: status, scan and upgrade results, summaries, errors.
    {"JsonLinesOfAScan",
     "{\"address\": \"10.1.0.20\", \"result\": \"ok\", \"message\": \"\"}\n"
     "{\"address\": \"10.1.0.21\", \"result\": \"password required\"}\n",
     {Address(10, 1, 0, 20), Address(10, 1, 0, 21)},
     "",
     ""},
    {"LinesWithoutAnAddressArePassedOver",
     "{\"error\": \"unknown option\", \"argument\": \"--wave\"}\n"
     "{\"address\": \"10.1.0.20\", \"result\": \"would upgrade\"}\n"
     "{\"summary\": {\"devices\": 1, \"halted\": false}}\n",
     {Address(10, 1, 0, 20)},
     "",
     ""},
    {"RunsAppendedToOneFileGiveEachAddressOnce",
     "{\"address\": \"10.1.0.21\", \"result\": \"ok\"}\n"
     "{\"address\": \"10.1.0.20\", \"result\": \"ok\"}\n"
     "{\"summary\": {\"devices\": 2}}\n"
     "{\"address\": \"10.1.0.20\", \"result\": \"upgraded\"}\n"
     "{\"address\": \"10.1.0.22\", \"result\": \"ok\"}\n"
     "{\"address\": \"10.1.0.21\", \"result\": \"failed\"}\n",
     {Address(10, 1, 0, 21), Address(10, 1, 0, 20), Address(10, 1, 0, 22)},
     "",
     ""},
    {"JsonAndPlainLinesTogether",
     "10.1.0.1-2\n  {\"address\": \"10.1.0.9\"}  \r\n",
     {Address(10, 1, 0, 1), Address(10, 1, 0, 2), Address(10, 1, 0, 9)},
     "",
     ""},
    {"HashInAJsonStringIsNoComment",
     "{\"message\": \"shelf #3\", \"address\": \"10.1.0.9\"}\n",
     {Address(10, 1, 0, 9)},
     "",
     ""},
    {"JsonLineRepeatingAPlainLine",
     "10.1.0.9\n{\"address\": \"10.1.0.9\"}\n",
     {},
     "a device named twice at line 2 of FILE",
     "10.1.0.9"},
    {"BrokenJsonLine",
     "{\"address\": \"10.1.0.9\"}\n{\"address\": \"10.1.0.10\"\n",
     {},
     "neither a JSON object nor a target at line 2 of FILE",
     "{\"address\": \"10.1.0.10\""},
    {"JsonArray",
     "[\"10.1.0.9\"]\n",
     {},
     "neither a JSON object nor a target at line 1 of FILE",
     "[\"10.1.0.9\"]"},
    {"CommentAfterAJsonLine",
     "{\"address\": \"10.1.0.9\"} # lab\n",
     {},
     "neither a JSON object nor a target at line 1 of FILE",
     "{\"address\": \"10.1.0.9\"} # lab"},
    {"DeeplyNestedJsonLine",
     std::string(2000, '[') + std::string(2000, ']') + "\n",
     {},
     "neither a JSON object nor a target at line 1 of FILE",
     std::string(80, '[') + "..."},
    {"JsonAddressNotAnAddress",
     "\n{\"address\": \"router\"}\n",
     {},
     "not an IPv4 address in the JSON line's \"address\" at line 2 of FILE",
     "router"},
    {"JsonAddressARange",
     "{\"address\": \"10.1.0.1-9\"}\n",
     {},
     "not an IPv4 address in the JSON line's \"address\" at line 1 of FILE",
     "10.1.0.1-9"},
    {"JsonAddressANumber",
     "{\"address\": 167837953}\n",
     {},
     "not an IPv4 address in the JSON line's \"address\" at line 1 of FILE",
     "167837953"},
    {"JsonLinesBeyondTheMost",
     "10.1.0.0/22\n{\"address\": \"10.1.4.1\"}\n{\"address\": \"10.1.4.1\"}\n"
     "{\"address\": \"10.1.4.2\"}\n{\"address\": \"10.1.4.3\"}\n",
     {},
     "too many targets (at most 1024) at line 5 of FILE",
     "10.1.4.3"},
};

class DevicesFileContent : public testing::TestWithParam<DevicesFileCase> {};

// Fills in the path, which is known only once the temporary file exists. Only the first FILE is
// replaced, which suffices as no row has two in one text. The text is taken by value, so the row
// itself keeps its placeholder.
std::string WithPath(std::string text, const std::string& path) {
  std::size_t at = text.find("FILE");
  // Rows without the placeholder, including those with empty texts, pass through unchanged.
  // Without this check, replace would be called with npos and throw std::out_of_range.
  if (at != std::string::npos)
    text.replace(at, 4, path);
  return text;
}

// One body for accepted and refused files. The temporary file lives until the end of the test, so
// it still exists while the parser reads it and while its path is compared.
TEST_P(DevicesFileContent, GivesTheTargetsOrNamesTheFile) {
  const DevicesFileCase& c = GetParam();
  test::TempFile file(c.content);
  const std::string& path = file.Path();
  FleetOptions options;
  UsageProblem problem;
  const char* arguments[] = {"status", "--devices", path.c_str()};
  EXPECT_EQ(ParseFleetArguments(arguments, options, problem), c.message.empty());
  // For an accepted file both comparisons are against empty strings, so they also check that a
  // successful parse reports no leftover problem.
  EXPECT_EQ(problem.message, WithPath(c.message, path));
  EXPECT_EQ(problem.argument, WithPath(c.argument, path));
  if (c.message.empty()) {
    // The comparison includes the order, which for repeated JSON addresses is that of their first
    // appearance: the lines with .21, .20, .20, .22 and .21 give .21, .20, .22. A refused file
    // makes no demand on the targets, which may be partly filled.
    EXPECT_EQ(options.targets, c.targets);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DevicesFileContent, testing::ValuesIn(kDevicesFileCases),
                         test::RowName());

TEST(DevicesFileOnDisk, AnAddressOfJsonLinesInTwoFilesIsTakenOnce) {
  test::TempFile first("{\"address\": \"10.1.0.9\"}\n{\"address\": \"10.1.0.10\"}\n");
  test::TempFile second("{\"address\": \"10.1.0.10\"}\n{\"address\": \"10.1.0.11\"}\n");
  FleetOptions options;
  UsageProblem problem;
  const char* arguments[] = {"status", "--devices", first.Path().c_str(), "--devices",
                             second.Path().c_str()};
  ASSERT_TRUE(ParseFleetArguments(arguments, options, problem)) << problem.message;
  EXPECT_EQ(options.targets, (std::vector<Ipv4Address>{Address(10, 1, 0, 9), Address(10, 1, 0, 10),
                                                       Address(10, 1, 0, 11)}));
  // Named as an argument too, the address is named twice.
  const char* alsoGiven[] = {"status", "--devices", first.Path().c_str(), "10.1.0.9"};
  // The leniency holds between JSON lines only. An address that also comes from the command line
  // is a repetition like any other, and the message then has no line number or file name.
  EXPECT_FALSE(ParseFleetArguments(alsoGiven, options, problem));
  EXPECT_EQ(problem.message, "a device named twice");
  EXPECT_EQ(problem.argument, "10.1.0.9");
}

// Uses /dev/zero and /tmp, so it needs a Unix-like system that has both.
TEST(DevicesFileOnDisk, EndlessDeviceFileOrDirectoryIsNamed) {
  FleetOptions options;
  UsageProblem problem;
  // This file has no end and no newline. The parser therefore has to apply its limit while it
  // reads; one that first loaded the file, or looked for the end of the line, would never return
  // and the test would hang instead of failing.
  const char* endless[] = {"status", "--devices", "/dev/zero"};
  EXPECT_FALSE(ParseFleetArguments(endless, options, problem));
  EXPECT_EQ(problem.message, "a line longer than 4096 bytes at line 1 of the devices file");
  EXPECT_EQ(problem.argument, "/dev/zero");
  // On Linux, opening a directory for reading can succeed and only the read fails, so without a
  // check of its own it could look like an empty file. It is refused although the command line
  // also names a valid address.
  const char* directory[] = {"status", "10.1.0.1", "--devices", "/tmp"};
  EXPECT_FALSE(ParseFleetArguments(directory, options, problem));
  EXPECT_EQ(problem.message, "a directory, not a devices file");
  EXPECT_EQ(problem.argument, "/tmp");
}

// What the options for a staged upgrade should leave behind. A Share is a number and a flag for
// percent: {10, true} is 10%, {4, false} is 4 devices. The parser keeps them as written and does
// not convert percentages to devices.
struct WavesCase {
  const char* name;
  std::vector<const char*> arguments;  // after "upgrade 10.1.0.13"
  std::vector<Share> waves;
  // An absent limit is distinct from a limit of zero: without the option the field is empty, with
  // "--max-failures 0" it holds Share{0, false}. Code that reads it must not treat the two alike
  // by accident.
  std::optional<Share> maxFailures;
  bool dryRun;
};

// Without --waves the list stays empty rather than receiving a default. Sizes are not measured
// against the targets either: "4,1024" is accepted although the test names a single device.
const WavesCase kWavesCases[] = {
    {"Defaults", {}, {}, std::nullopt, false},
    {"NumbersAndPercentages",
     {"--waves", "1,10%,100%"},
     {{1, false}, {10, true}, {100, true}},
     std::nullopt,
     false},
    {"OneWave", {"--waves=100%"}, {{100, true}}, std::nullopt, false},
    {"NoFailureAllowed", {"--max-failures", "0"}, {}, Share{0, false}, false},
    {"FailuresInPercent", {"--max-failures", "100%"}, {}, Share{100, true}, false},
    {"DryRun", {"--dry-run", "--waves", "4,1024"}, {{4, false}, {1024, false}}, std::nullopt, true},
};

class WavesArguments : public testing::TestWithParam<WavesCase> {};

// The waves are compared in order and with their percent flags, so "1" and "1%" are different
// results.
TEST_P(WavesArguments, AreTakenAsGiven) {
  const WavesCase& c = GetParam();
  std::vector<const char*> arguments = {"upgrade", "10.1.0.13"};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  FleetOptions options;
  UsageProblem problem;
  ASSERT_TRUE(ParseFleetArguments(arguments, options, problem)) << problem.message;
  EXPECT_EQ(options.waves, c.waves);
  EXPECT_EQ(options.maxFailures, c.maxFailures);
  EXPECT_EQ(options.dryRun, c.dryRun);
}

INSTANTIATE_TEST_SUITE_P(Table, WavesArguments, testing::ValuesIn(kWavesCases), test::RowName());

// Must stay above the table below, whose row keeps a pointer into it. The 100008 characters begin
// with "--verify", and that start alone is expected to lead to --verify-timeout, however much
// follows.
const std::string kLongVerify = "--verify" + std::string(100000, 'x');

struct NearestCase {
  const char* name;
  const char* typed;
  // Must be an empty string, not a null pointer, when nothing is near: the test reads its first
  // character to choose the expected hint.
  const char* nearest;  // empty: none near
};

// Two kinds of likeness are covered. The first is a small slip, such as a letter missing, added,
// changed or swapped, after any "=value" is set aside. The second is a shared start: "--verbose"
// and "--version" differ in four letters, yet "--ver" is enough. For single letters only the case
// may differ, so "-v" leads to "-V" while "-x" leads nowhere.
const NearestCase kNearestCases[] = {
    {"LetterLeftOut", "--wave", "--waves"},
    {"LetterChanged", "--wavex", "--waves"},
    {"LettersSwapped", "--jsno", "--json"},
    {"LetterAdded", "--forcce", "--force"},
    {"TwoSlipsInALongName", "--restart-wiat", "--restart-wait"},
    {"WithAValue", "--wave=1,100%", "--waves"},
    {"OneDash", "-json", "--json"},
    {"NoDash", "verison", "--version"},
    {"Capitals", "--YES", "--yes"},
    {"ShortLetterInTheOtherCase", "-v", "-V"},
    {"ShortLetterInCapitals", "-Y", "-y"},
    {"TheStartOfAName", "--verbose", "--version"},
    {"TheStartOfALongerName", "--password", "--password-file"},
    {"AnAbbreviation", "--conn", "--connect-timeout"},
    // "--device" and "--devices" share the start: the one closest in length is suggested.
    {"AnAbbreviationOfTwoNames", "--dev", "--device"},
    {"NothingNear", "--colour", ""},
    {"NothingNearALongName", "--upgrade-everything", ""},
    {"UnknownShortLetter", "-x", ""},
    {"TwoLettersNearNothing", "--zq", ""},
    {"OnlyDashes", "---", ""},
    {"LongArgumentStartingLikeAName", kLongVerify.c_str(), "--verify-timeout"},
};

class NearestOptions : public testing::TestWithParam<NearestCase> {};

TEST_P(NearestOptions, AreSuggestedForTypingSlips) {
  const NearestCase& c = GetParam();
  // The search and the hint are checked separately, because the hint is a whole phrase with a
  // fallback: where there is no near option it points to the help instead of staying empty.
  EXPECT_EQ(NearestOption(c.typed), c.nearest);
  EXPECT_EQ(UnknownOptionHint(c.typed), *c.nearest == '\0'
                                            ? std::string("try 'vrx-upgrade --help'")
                                            : "did you mean '" + std::string(c.nearest) + "'?");
}

INSTANTIATE_TEST_SUITE_P(Table, NearestOptions, testing::ValuesIn(kNearestCases), test::RowName());

// The suggestions come from the parser's own table: every option it takes, mistyped by one
// letter, is suggested, and every option suggested is one it takes.
TEST(NearestOptions, EveryOptionOfTheParserIsSuggestedForItsSlips) {
  const std::vector<std::string_view> names = OptionNames();
  // Guards the loop: with an empty or badly shortened list it would have nothing to check and the
  // test would pass.
  ASSERT_GT(names.size(), 20u);
  for (std::string_view name : names) {
    // A copy that can be altered, as the names are read-only views. The exception for "--devices"
    // skips the parser check below as well; the tests of devices files use that option throughout.
    // An option added later whose slip is itself an option needs an exception of the same kind.
    std::string typed(name);
    // "--devices" less its last letter is "--device", itself an option.
    if (name == "--devices")
      continue;
    if (name.starts_with("--")) {
      // For example "--waves" becomes "--wave", which must lead back to "--waves" and not to some
      // other name.
      typed.pop_back();  // the last letter left out
    } else {
      // A short name is one letter after the dash, so leaving it out would leave nothing to match;
      // its case is flipped instead, "-V" to "-v". The casts to unsigned char are needed because
      // the character functions have undefined behaviour for negative values other than EOF.
      typed[1] = static_cast<char>(std::isupper(static_cast<unsigned char>(typed[1]))
                                       ? std::tolower(static_cast<unsigned char>(typed[1]))
                                       : std::toupper(static_cast<unsigned char>(typed[1])));
    }
    EXPECT_EQ(NearestOption(typed), name) << "typed " << typed;
    // The parser knows the option under that name: no "unknown option" for it.
    const std::string spelled(name);
    // The copy into a std::string matters here: a string view need not end in a NUL, which the
    // argument list requires.
    const char* arguments[] = {"upgrade", "10.1.0.13", spelled.c_str()};
    FleetOptions options;
    UsageProblem problem;
    // The result is ignored on purpose, as many names cannot succeed here: "--jobs" lacks its
    // value and "--all" belongs to scan. Those are other messages; only "unknown option" would
    // mean that the list and the parser disagree.
    ParseFleetArguments(arguments, options, problem);
    EXPECT_NE(problem.message, "unknown option") << name;
  }
}

TEST(NearestOptions, TheParserGivesTheHintWithTheUnknownOption) {
  FleetOptions options;
  UsageProblem problem;
  const char* arguments[] = {"upgrade", "10.1.0.13", "--max-failure", "2"};
  // Parsing stops at the unknown option, so the "2" behind it, which would be a bad target, is not
  // what gets reported.
  EXPECT_FALSE(ParseFleetArguments(arguments, options, problem));
  EXPECT_EQ(problem.message, "unknown option");
  EXPECT_EQ(problem.argument, "--max-failure");
  EXPECT_EQ(problem.hint, "did you mean '--max-failures'?");
  // Another problem after it carries none.
  const char* other[] = {"upgrade", "10.1.0.300"};
  // Uses the same problem object as before, so the old hint has to be cleared: a bad address must
  // not be shown with a suggestion for an option.
  EXPECT_FALSE(ParseFleetArguments(other, options, problem));
  EXPECT_EQ(problem.hint, "");
}

// The check works on the raw arguments, so a command line that will be refused can still have its
// error written as JSON. That is why the first list contains a bad target and must give true all
// the same.
TEST(FleetOptions, JsonIsSeenBeforeParsing) {
  const char* withJson[] = {"status", "bogus", "--json"};
  const char* before[] = {"--json", "status", "10.1.0.1"};
  const char* without[] = {"status", "10.1.0.1", "--jobs", "4"};
  const char* asATarget[] = {"status", "10.1.0.1", "--", "--json"};
  EXPECT_TRUE(WantsJson(withJson));
  EXPECT_TRUE(WantsJson(before));
  EXPECT_FALSE(WantsJson(without));
  // After "--" every word is a target, so this "--json" does not ask for JSON. The early check has
  // to follow the same rule as the parser, which refuses that word as an address.
  EXPECT_FALSE(WantsJson(asATarget));
}

}  // namespace
}  // namespace vrx::app::cli
