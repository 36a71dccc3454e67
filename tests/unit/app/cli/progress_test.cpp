// The progress on stderr: the summary line of a run or a scan, and the live lines cleared from
// the first column, whatever the terminal echoed.

#include "app/cli/progress.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "support/named_case.h"
#include "support/recording_console.h"

namespace vrx::app::cli {
namespace {

using test::PrintTo;

// The live tests draw on a terminal that takes cursor movement, whatever TERM the run inherits;
// the tests of TERM set their own.
const bool kTermSet = setenv("TERM", "xterm", 1) == 0;

struct SummaryCase {
  const char* name;
  ProgressSummary summary;
  const char* line;
};

ProgressSummary Scan(std::size_t finished, std::size_t total, std::size_t found) {
  ProgressSummary summary;
  summary.scan = true;
  summary.finished = finished;
  summary.total = total;
  summary.found = found;
  summary.failed = finished - found;  // what a scan's silent hosts count as
  return summary;
}

const SummaryCase kSummaryCases[] = {
    {"Status",
     {3, 1, 5, 12345, false, 4, 9, 0},
     "done 3, failed 1, in flight 5, 12,345 bytes sent"},
    {"UpgradeByState",
     {3, 1, 0, 12345, false, 0, 0, 0, true, 2, 0, 300, 2, 5, 10},
     "waiting 300, asked 2, in transfer 5, in restart/check 10\nquerying 0, done 3, failed 1, "
     "skipped 2, 12,345 bytes sent"},
    {"ScanUnderWay", Scan(312, 1022, 2), "scanned 312 of 1,022 addresses, found 2 devices"},
    {"ScanOneFound", Scan(10, 254, 1), "scanned 10 of 254 addresses, found 1 device"},
    {"ScanDone", Scan(1024, 1024, 2), "found 2 devices among 1,024 addresses"},
    {"ScanNothing", Scan(254, 254, 0), "found 0 devices among 254 addresses"},
    {"ScanOneAddress", Scan(1, 1, 1), "found 1 device among 1 address"},
};

class Summaries : public testing::TestWithParam<SummaryCase> {};

TEST_P(Summaries, SpeakOfDevicesOrOfAddresses) {
  EXPECT_EQ(SummaryLine(GetParam().summary), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Table, Summaries, testing::ValuesIn(kSummaryCases), test::RowName());

using test::RecordingConsole;

struct TermCase {
  const char* name;
  const char* term;  // nullptr: unset
  bool live;
};

const TermCase kTermCases[] = {
    {"Xterm", "xterm-256color", true},
    {"Unset", nullptr, true},
    {"Dumb", "dumb", false},
};

class LiveOnlyWhereTermAllows : public testing::TestWithParam<TermCase> {};

TEST_P(LiveOnlyWhereTermAllows, OnATerminal) {
  ASSERT_TRUE(kTermSet);
  if (GetParam().term == nullptr)
    unsetenv("TERM");
  else
    setenv("TERM", GetParam().term, 1);
  RecordingConsole written(true, 24);
  Progress progress(written, false);
  setenv("TERM", "xterm", 1);
  EXPECT_EQ(progress.IsLive(), GetParam().live);
  progress.Phase(0x7F00000D, "reading the status page");
  progress.Refresh({});
  // Plain: the phase as a line of its own, and no cursor movement.
  EXPECT_EQ(written.Text().find('\x1b') != std::string::npos, GetParam().live) << written.Text();
}

INSTANTIATE_TEST_SUITE_P(Table, LiveOnlyWhereTermAllows, testing::ValuesIn(kTermCases),
                         test::RowName());

struct StampCase {
  const char* name;
  const char* zone;  // TZ
  std::time_t when;
  const char* stamp;
};

const StampCase kStampCases[] = {
    {"Utc", "UTC0", 0, "1970-01-01T00:00:00Z"},
    {"EastOfUtc", "CET-1", 0, "1970-01-01T01:00:00+01:00"},
    {"HalfHourEast", "IST-5:30", 0, "1970-01-01T05:30:00+05:30"},
    {"WestOfUtc", "EST5", 86400, "1970-01-01T19:00:00-05:00"},
    {"SummerTime", "CET-1CEST,M3.5.0,M10.5.0/3", 1782864000, "2026-07-01T02:00:00+02:00"},
};

class PlainTimestamps : public testing::TestWithParam<StampCase> {};

TEST_P(PlainTimestamps, CarryTheirZone) {
  setenv("TZ", GetParam().zone, 1);
  tzset();
  const std::string stamp = PlainTimestamp(GetParam().when);
  unsetenv("TZ");
  tzset();
  EXPECT_EQ(stamp, GetParam().stamp);
}

INSTANTIATE_TEST_SUITE_P(Table, PlainTimestamps, testing::ValuesIn(kStampCases), test::RowName());

TEST(ByteCounts, AreGroupedByThousands) {
  EXPECT_EQ(Grouped(0), "0");
  EXPECT_EQ(Grouped(999), "999");
  EXPECT_EQ(Grouped(710623), "710,623");
  EXPECT_EQ(Grouped(4294967296u), "4,294,967,296");
}

TEST(LiveProgress, ClosingClearsTheLinesAndTheEchoedLineFromTheFirstColumn) {
  RecordingConsole written(true, 24);
  Progress progress(written, false);
  progress.Phase(0x7F00000D, "sending the image 512/710623 bytes");
  progress.Refresh({});
  const std::size_t drawn = written.Text().size();
  progress.Close();
  // The cursor may stand after a "^C": back to column 0 and clear, then up over the two lines.
  EXPECT_EQ(written.Text().substr(drawn), "\r\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K");
}

TEST(LiveProgress, ShowsAsManyDevicesAsTheConsoleHasRowsForAndSaysSo) {
  RecordingConsole written(true, 4);  // two device lines, the summary, the cursor's line
  Progress progress(written, false);
  for (Ipv4Address device : {0x7F00000Du, 0x7F00000Eu, 0x7F00000Fu})
    progress.Phase(device, "querying");
  progress.Refresh({});
  EXPECT_EQ(written.Text(),
            "\r\x1b[2K127.0.0.13  querying\n127.0.0.14  querying\n"
            "done 0, failed 0, in flight 0, 0 bytes sent (more not shown)\n");
}

// An upgrade's footer takes two rows: fewer device lines fit, and both rows are cleared.
TEST(LiveProgress, TheUpgradeFooterTakesTwoRows) {
  RecordingConsole written(true, 4);  // one device line, the two footer rows, the cursor's
  Progress progress(written, false);
  for (Ipv4Address device : {0x7F00000Du, 0x7F00000Eu})
    progress.Phase(device, "waiting for wave 2");
  ProgressSummary summary;
  summary.upgrade = true;
  summary.waiting = 2;
  progress.Refresh(summary);
  const std::size_t drawn = written.Text().size();
  EXPECT_EQ(written.Text(),
            "\r\x1b[2K127.0.0.13  waiting for wave 2\nwaiting 2, asked 0, in transfer 0, in "
            "restart/check 0\nquerying 0, done 0, failed 0, skipped 0, 0 bytes sent (more not "
            "shown)\n");
  progress.Close();
  EXPECT_EQ(written.Text().substr(drawn), "\r\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K");
}

TEST(PlainProgress, ANoteIsATimestampFreeLineWithoutAnAddress) {
  RecordingConsole written(false, 24);
  Progress progress(written, false);
  progress.Note(SummaryLine(Scan(64, 254, 1)));
  progress.Phase(0x7F00000D, "reading the status page");
  EXPECT_EQ(written.Text(),
            "scanned 64 of 254 addresses, found 1 device\n127.0.0.13 reading the status page\n");
}

}  // namespace
}  // namespace vrx::app::cli
