// The printed results: JSON lines with the device's bytes escaped, tables with them made safe,
// and the exit code a set of results gives.

#include "app/cli/results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bounded_copy.h"
#include "support/named_case.h"

namespace vrx::app::cli {
namespace {

using test::PrintTo;

// Checks the exact text in which results are printed: the JSON lines of an upgrade, a status query
// and an error, the aligned table, the time and run-id strings, and the exit code a set of results
// gives. The tests of device results start from one filled-in DeviceResult and change just the
// fields they are about, so editing the sample moves several expected texts at once. The
// conversions of times and run ids are driven by tables of cases, with the moment and the random
// number passed in, so no clock is read here.
DeviceResult Sample() {
  DeviceResult r;
  // One byte for each part of the dotted address, highest first: 0x0A, 0x01, 0x00, 0x0D print as
  // 10.1.0.13.
  r.address = 0x0A01000D;
  r.result = Result::Upgraded;
  r.info.productName = "VRX-0712";
  r.info.macAddress = "00:0E:08:A1:2B:3C";
  r.info.softwareVersion = "3.0.2";
  r.info.hardwareVersion = "1.0.4";
  r.info.serialNumber = "VX0712A0418263";
  r.versionAfter = "3.1.5";
  r.bytes = 710623;
  // Both durations are exact in binary, so no rounding blurs the expected text: JSON shows 1.250
  // and 34.500, the table 34.5.
  r.transferSeconds = 1.25;
  r.seconds = 34.5;
  r.afterRequest = true;
  r.finishedAt = "2026-03-14T09:26:53.589Z";
  r.imageVersion = "3.1.5";
  r.imageSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  return r;
}

// Only a line whose unit could not be told apart says so; the others keep their fields.
TEST(ResultLines, AnUncheckedIdentityIsSaidBeforeTheTrailingFields) {
  DeviceResult r = Sample();
  // The sample leaves this at its default, for which the full-object test below expects no
  // identity_checked field at all.
  r.identityChecked = false;
  EXPECT_NE(UpgradeJsonLine(r).find("\"halted\": false, \"after_request\": true, "
                                    "\"identity_checked\": false, \"finished_at\": "),
            std::string::npos)
      << UpgradeJsonLine(r);
}

// The whole string is compared, so field order, spacing, three decimals and the closing line break
// are all fixed. An empty reason or message is printed as "" and not left out.
TEST(ResultLines, AnUpgradeObjectHasEveryFieldOnOneLine) {
  EXPECT_EQ(
      UpgradeJsonLine(Sample()),
      "{\"address\": \"10.1.0.13\", \"result\": \"upgraded\", \"reason\": \"\", \"message\": \"\", "
      "\"product\": \"VRX-0712\", \"mac\": \"00:0E:08:A1:2B:3C\", \"serial\": "
      "\"VX0712A0418263\", \"hardware_version\": \"1.0.4\", \"version_before\": \"3.0.2\", "
      "\"version_after\": \"3.1.5\", \"bytes\": 710623, \"transfer_seconds\": 1.250, "
      "\"seconds\": 34.500, \"halted\": false, \"after_request\": true, \"finished_at\": "
      "\"2026-03-14T09:26:53.589Z\", "
      "\"image_version\": "
      "\"3.1.5\", \"image_sha256\": "
      "\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\"}\n");
}

// A device that had a transfer says whether its last block was acknowledged; one that never
// fetched has no such field.
TEST(ResultLines, LastBlockAcknowledgedOnlyAfterATransfer) {
  struct Row {
    bool transferred, acknowledged;
    const char* field;  // expected after transfer_seconds; "" for none
  };
  // The last row has no transfer, so its acknowledged value has nothing to describe and no field
  // may appear.
  for (const Row& row :
       {Row{true, true, ", \"last_block_acknowledged\": true, "},
        Row{true, false, ", \"last_block_acknowledged\": false, "}, Row{false, false, ""}}) {
    DeviceResult r = Sample();
    r.transferred = row.transferred;
    r.lastBlockAcknowledged = row.acknowledged;
    const std::string json = UpgradeJsonLine(r);
    const std::string before = "\"transfer_seconds\": 1.250";
    // The pattern reaches from one neighbouring field to the next. For the row without a field it
    // is "transfer_seconds": 1.250, "seconds", which matches only if nothing was printed between
    // the two.
    const std::string expected =
        before + (row.field[0] != 0 ? std::string(row.field) : std::string(", ")) + "\"seconds\"";
    EXPECT_NE(json.find(expected), std::string::npos) << json;
  }
}

TEST(ResultLines, AStatusObjectHasTheFiveValues) {
  DeviceResult r = Sample();
  // The result and the reason are spelled differently in the output: "password required" with a
  // space, "password_required" with an underscore.
  r.result = Result::PasswordRequired;
  r.reason = Reason::PasswordRequired;
  r.message = "the device asks for a password";
  // The version read from the device is called software_version here and version_before in an
  // upgrade line. The byte count, durations and versionAfter that the sample also holds do not
  // appear.
  EXPECT_EQ(StatusJsonLine(r),
            "{\"address\": \"10.1.0.13\", \"result\": \"password required\", \"reason\": "
            "\"password_required\", \"message\": \"the "
            "device asks for a password\", \"product\": \"VRX-0712\", \"mac\": "
            "\"00:0E:08:A1:2B:3C\", \"software_version\": \"3.0.2\", \"hardware_version\": "
            "\"1.0.4\", \"serial\": \"VX0712A0418263\", \"finished_at\": "
            "\"2026-03-14T09:26:53.589Z\", \"image_version\": \"3.1.5\", \"image_sha256\": "
            "\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\"}\n");
}

// The product name is built with an explicit length of 14, because a plain literal would end at
// its NUL and lose the final dot.
TEST(ResultLines, DeviceBytesAreEscapedInJsonAndShownAsQuestionMarksInTables) {
  DeviceResult r = Sample();
  // A NUL byte too: the page's values are read past it and kept.
  r.info.productName = std::string("VRX\"\\\x1b[2J\n\xc3\xa9\0.", 14);
  const std::string json = UpgradeJsonLine(r);
  EXPECT_NE(json.find("\"product\": \"VRX\\\"\\\\\\u001b[2J\\u000a\\u00c3\\u00a9\\u0000.\""),
            std::string::npos)
      << json;
  // One object, one line: no raw control byte or line break inside it.
  EXPECT_EQ(json.find('\n'), json.size() - 1);
  // Where char is signed, a byte from 0x80 up is negative and fails the first comparison; where it
  // is unsigned, it fails the second.
  for (char c : json.substr(0, json.size() - 1))
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(c);

  // Each unprintable byte gives one question mark: ESC the first, then the line break, c3, a9 and
  // NUL the four in a row. The quote and backslash stay as they are, since a table needs no
  // escaping.
  const std::string table = UpgradeTable({r});
  EXPECT_NE(table.find("VRX\"\\?[2J????."), std::string::npos) << table;
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
}

struct MomentCase {
  const char* name;
  int64_t unixMilliseconds;
  const char* text;
};

// The fraction always has three digits, so 1 ms prints as .001. The leap day is in 2000, a century
// year that has one because it divides by 400.
const MomentCase kMomentCases[] = {
    {"Epoch", 0, "1970-01-01T00:00:00.000Z"},
    {"MillisecondsKept", 1773480413589, "2026-03-14T09:26:53.589Z"},
    {"LeapDay", 951782400001, "2000-02-29T00:00:00.001Z"},
    {"LastMillisecondOfAYear", 1798761599999, "2026-12-31T23:59:59.999Z"},
};

class FinishedAt : public testing::TestWithParam<MomentCase> {};

TEST_P(FinishedAt, IsIso8601InUtcToTheMillisecond) {
  EXPECT_EQ(Iso8601Utc(GetParam().unixMilliseconds), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, FinishedAt, testing::ValuesIn(kMomentCases), test::RowName());

struct RunIdCase {
  const char* name;
  int64_t unixMilliseconds;
  uint32_t random;
  const char* text;
};

// The date and time lose their separators but keep the milliseconds. The random number is padded
// to eight lowercase digits, so 0xa0b prints as 00000a0b.
const RunIdCase kRunIdCases[] = {
    {"Example", 1798868412345, 0x3f9a0c21u, "20270102T054012.345Z-3f9a0c21"},
    {"LeadingZerosKept", 0, 0x00000a0bu, "19700101T000000.000Z-00000a0b"},
    {"LargestRandom", 1798761599999, 0xffffffffu, "20261231T235959.999Z-ffffffff"},
};

class RunIds : public testing::TestWithParam<RunIdCase> {};

TEST_P(RunIds, AreTheStartInUtcAndEightHexDigits) {
  EXPECT_EQ(RunId(GetParam().unixMilliseconds, GetParam().random), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, RunIds, testing::ValuesIn(kRunIdCases), test::RowName());

struct StampCase {
  const char* name;
  std::string line;
  std::string stamped;
};

// Must stay above the table below: objects in one source file are initialized in the order they
// are defined, and the rows copy this string.
const std::string kTrailer =
    "\"finished_at\": \"2026-03-14T09:26:53.589Z\", \"image_version\": \"3.1.5\", "
    "\"image_sha256\": \"9f86\"}\n";

// An object without finished_at gets the field before its last closing brace. For the summary that
// is the outer object, so }} becomes }, "run_id": "R"}.
const StampCase kStampCases[] = {
    {"DeviceObjectBeforeFinishedAt", "{\"address\": \"10.1.0.13\", " + kTrailer,
     "{\"address\": \"10.1.0.13\", \"run_id\": \"R\", " + kTrailer},
    // A device's text that looks like the key is escaped: the object's own key is found.
    {"DeviceTextLikeTheKey", "{\"message\": \"x, \\\"finished_at\\\": \", " + kTrailer,
     "{\"message\": \"x, \\\"finished_at\\\": \", \"run_id\": \"R\", " + kTrailer},
    {"SummaryLastInTheOuterObject", "{\"summary\": {\"devices\": 2, \"halted\": false}}\n",
     "{\"summary\": {\"devices\": 2, \"halted\": false}, \"run_id\": \"R\"}\n"},
    {"ErrorLast", "{\"error\": \"unknown option\", \"argument\": \"--colour\"}\n",
     "{\"error\": \"unknown option\", \"argument\": \"--colour\", \"run_id\": \"R\"}\n"},
};

class RunIdField : public testing::TestWithParam<StampCase> {};

TEST_P(RunIdField, IsPlacedBeforeFinishedAtOrLast) {
  EXPECT_EQ(WithRunId(GetParam().line, "R"), GetParam().stamped);
}

INSTANTIATE_TEST_SUITE_P(Table, RunIdField, testing::ValuesIn(kStampCases), test::RowName());

TEST(ResultLines, ErrorsAreJsonToo) {
  // This is the same text the ErrorLast row above takes as its input; keep the two alike.
  EXPECT_EQ(ErrorJsonLine("unknown option", "--colour"),
            "{\"error\": \"unknown option\", \"argument\": \"--colour\"}\n");
}

TEST(ResultTables, LineUpTheirColumns) {
  DeviceResult second = Sample();
  second.address = 0x0A0100FE;
  second.result = Result::Skipped;
  second.message = "model mismatch";
  EXPECT_EQ(UpgradeTable({Sample(), second}),
            "ADDRESS     RESULT    PRODUCT   BEFORE  AFTER  SECONDS  MESSAGE\n"
            "10.1.0.13   upgraded  VRX-0712  3.0.2   3.1.5  34.5     \n"
            "10.1.0.254  skipped   VRX-0712  3.0.2   3.1.5  34.5     model mismatch\n");
}

struct ExitCase {
  const char* name;
  Command command;
  std::vector<Result> results;
  int exitCode;
};

// One result that is not good is enough for 1, whatever the others are. For an upgrade, Current
// counts as good but Skipped does not; a scan gives 0 even with no results.
const ExitCase kExitCases[] = {
    {"UpgradedAndCurrent", Command::Upgrade, {Result::Upgraded, Result::Current}, 0},
    {"OneFailed", Command::Upgrade, {Result::Upgraded, Result::Failed}, 1},
    {"OneSkipped", Command::Upgrade, {Result::Upgraded, Result::Skipped}, 1},
    {"StatusAllRead", Command::Status, {Result::Ok, Result::Ok}, 0},
    {"StatusPasswordMissing", Command::Status, {Result::Ok, Result::PasswordRequired}, 1},
    {"StatusOneSilent", Command::Status, {Result::Ok, Result::Failed}, 1},
    {"ScanAlwaysRan", Command::Scan, {}, 0},
};

class ExitCodes : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitCodes, FollowTheWorstResult) {
  const ExitCase& c = GetParam();
  std::vector<DeviceResult> results;
  // Only the result differs between the devices; their reason and message stay as in the sample.
  for (Result result : c.results) {
    results.push_back(Sample());
    results.back().result = result;
  }
  EXPECT_EQ(ExitCodeOf(c.command, results), c.exitCode);
}

INSTANTIATE_TEST_SUITE_P(Table, ExitCodes, testing::ValuesIn(kExitCases), test::RowName());

}  // namespace
}  // namespace vrx::app::cli
