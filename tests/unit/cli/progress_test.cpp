// The progress on stderr: the summary line of a run or a scan, and the live lines cleared from
// the first column, whatever the terminal echoed.

#include "app/cli/progress.h"

#include <gtest/gtest.h>

#include <string>

#include "support/named_case.h"
#include "support/recording_console.h"

namespace vrx::app::cli {
namespace {

using test::PrintTo;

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
    {"Status", {3, 1, 5, 12345, false, 4, 9, 0}, "done 3, failed 1, in flight 5, 12345 bytes sent"},
    {"UpgradeByState",
     {3, 1, 0, 12345, false, 0, 0, 0, true, 2, 0, 300, 2, 5, 10},
     "waiting 300, asked 2, in transfer 5, in restart/check 10\nquerying 0, done 3, failed 1, "
     "skipped 2, 12345 bytes sent"},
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
