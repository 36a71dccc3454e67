// The arguments of status, upgrade and scan: what each accepts, and the one-line problem with
// the culprit for each kind of bad input.

#include "app/cli/fleet_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/named_case.h"

namespace vrx::app::cli {
namespace {

using test::PrintTo;

constexpr Ipv4Address Address(unsigned a, unsigned b, unsigned c, unsigned d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// One accepted command line. The count is compared for every row, the list only where it is given,
// so a row with a long result still has its size checked.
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
    {"ExactlyTheMost",
     {"status", "10.1.0.0-255", "10.1.1.0-255", "10.1.2.0-255", "10.1.3.0-255"},
     {},
     1024},
};

class GoodArguments : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodArguments, GiveTheTargetsInOrder) {
  const GoodCase& c = GetParam();
  FleetOptions options;
  UsageProblem problem;
  // A failed parse ends the test here, because comparing targets after it would only add noise;
  // the output then shows the problem that the parser reported.
  ASSERT_TRUE(ParseFleetArguments(c.arguments, options, problem))
      << problem.message << " '" << problem.argument << "'";
  EXPECT_EQ(options.targets.size(), c.targetCount);
  if (!c.targets.empty()) {
    EXPECT_EQ(options.targets, c.targets);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, GoodArguments, testing::ValuesIn(kGoodCases), test::RowName());

// The same `options` object goes through all four parses, so the values expected from a later one
// also show that nothing is left over from an earlier one. The second parse depends on this: it
// expects 64 jobs although the first has just set 32.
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
  EXPECT_EQ(options.connectTimeoutSeconds, 3);
  EXPECT_EQ(options.localAddress, 0u);
  // Five flags share one assertion, so a failure tells that at least one of them is set but not
  // which.
  EXPECT_FALSE(options.yes || options.json || options.force || options.skipCurrent ||
               options.allowStandIn);
  // The default for jobs depends on the command: 64 for a scan, 32 for an upgrade. An explicit
  // --jobs replaces either, as the next parse shows with 8.
  const char* scan[] = {"scan", "10.1.0.0/24"};
  ASSERT_TRUE(ParseFleetArguments(scan, options, problem));
  EXPECT_EQ(options.jobs, 64);
  const char* slowScan[] = {"scan", "10.1.0.0/24", "--jobs", "8"};
  ASSERT_TRUE(ParseFleetArguments(slowScan, options, problem));
  EXPECT_EQ(options.jobs, 8);

  // Mixes the two ways to give a value, `--jobs=7` and `--user root`, with options that take none.
  // Each value differs from its default, so an option that was parsed but not stored would be
  // noticed. The fetch timeout accepts 0, whereas the connect timeout starts at 1, the value used
  // here.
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
                         "--local-address",
                         "10.1.0.2",
                         "--yes",
                         "--json",
                         "--skip-current",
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
  EXPECT_EQ(options.localAddress, Address(10, 1, 0, 2));
  // The option yields the path as it was typed, not the content of the file.
  EXPECT_EQ(options.passwordFile, "/run/secret");
  EXPECT_EQ(options.connectTimeoutSeconds, 1);
  EXPECT_TRUE(options.yes && options.json && options.force && options.skipCurrent &&
              options.allowStandIn);
}

// One rejected command line with the exact message and culprit. If an option's value is wrong, the
// culprit is the value ("0" for `--jobs 0`). If the option itself is wrong, it is the option as
// typed, including any attached value ("--yes=no"). If something is missing altogether, it is the
// last thing that was there: the command, or the option that lacks its value.
struct BadCase {
  const char* name;
  std::vector<const char*> arguments;
  const char* message;
  const char* argument;
};

// Some rows sit right next to an accepted one. In TooMany four ranges fill the 1024 places, so the
// single address after them is the culprit. A /21 holds 2048 addresses, twice what the widest
// permitted scan covers. In Twice the culprit is the repeated address itself, not the range that
// brought it in again. Address parts are strictly decimal: a leading zero, a sign, a blank or a
// hex prefix makes the whole argument invalid.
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
};

class BadArguments : public testing::TestWithParam<BadCase> {};

TEST_P(BadArguments, NameTheProblemAndTheCulprit) {
  const BadCase& c = GetParam();
  FleetOptions options;
  UsageProblem problem;
  // This check does not end the test, so the message and the culprit are compared even if the
  // parser accepted the arguments. What `options` holds after a failed parse is left unchecked.
  EXPECT_FALSE(ParseFleetArguments(c.arguments, options, problem));
  EXPECT_EQ(problem.message, c.message);
  EXPECT_EQ(problem.argument, c.argument);
}

INSTANTIATE_TEST_SUITE_P(Table, BadArguments, testing::ValuesIn(kBadCases), test::RowName());

// Gives each test an existing, empty file of its own under /tmp and removes it afterwards, also
// when an assertion in the test has failed.
class DevicesFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkstemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/vrx-devices-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    // Only the name is needed from here on; Write and the parser open the file by its path.
    close(fd);
    path_ = pattern;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the parser reads it. Opening truncates, so a second call replaces the text.
  void Write(const std::string& text) { std::ofstream(path_) << text; }

  std::string path_;
};

TEST_F(DevicesFile, TakesOneTargetALineWithCommentsBlanksAndCarriageReturns) {
  // Covers one oddity per line: a line that is only a comment, a carriage return before the
  // newline, a blank line, a range with blanks before it and a comment after it, and an address
  // that is commented out. Four targets remain, the one from the command line first.
  Write("# shelf 3\n10.1.0.13\r\n\n  10.1.0.20-21   # the new ones\n#10.1.0.99\n");
  FleetOptions options;
  UsageProblem problem;
  const char* arguments[] = {"status", "10.1.0.1", "--devices", path_.c_str()};
  ASSERT_TRUE(ParseFleetArguments(arguments, options, problem)) << problem.message;
  EXPECT_EQ(options.targets,
            (std::vector<Ipv4Address>{Address(10, 1, 0, 1), Address(10, 1, 0, 13),
                                      Address(10, 1, 0, 20), Address(10, 1, 0, 21)}));
}

TEST_F(DevicesFile, NamesTheBadLineAndTheFile) {
  // The first line is valid, yet the parse as a whole fails. The path goes into the message, so
  // the culprit can be just the text of the bad line.
  Write("10.1.0.13\n10.1.0.300\n");
  FleetOptions options;
  UsageProblem problem;
  const char* arguments[] = {"status", "--devices", path_.c_str()};
  EXPECT_FALSE(ParseFleetArguments(arguments, options, problem));
  EXPECT_EQ(problem.message, "not an IPv4 address or range in " + path_);
  EXPECT_EQ(problem.argument, "10.1.0.300");
}

TEST_F(DevicesFile, OnlyCommentsIsNoTarget) {
  Write("# nothing yet\n");
  FleetOptions options;
  UsageProblem problem;
  const char* arguments[] = {"upgrade", "--devices", path_.c_str()};
  EXPECT_FALSE(ParseFleetArguments(arguments, options, problem));
  // Differs from "no target given", the message when no devices file is named either, so the user
  // learns that the file was read but held nothing.
  EXPECT_EQ(problem.message, "no targets in the devices file");
}

TEST(FleetOptions, JsonIsSeenBeforeParsing) {
  // "bogus" is not an address, so parsing this line would fail. WantsJson still finds the flag,
  // which lets a caller choose the output form for the error itself.
  const char* withJson[] = {"status", "bogus", "--json"};
  const char* without[] = {"status", "10.1.0.1", "--jobs", "4"};
  EXPECT_TRUE(WantsJson(withJson));
  EXPECT_FALSE(WantsJson(without));
}

}  // namespace
}  // namespace vrx::app::cli
