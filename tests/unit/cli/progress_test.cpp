// The progress on stderr: the summary line of a run or a scan, and the live lines cleared from
// the first column, whatever the terminal echoed.

#include "app/cli/progress.h"

#include <gtest/gtest.h>

#include <string>

#include "support/named_case.h"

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
    {"Upgrade",
     {3, 1, 5, 12345, false, 4, 9, 0},
     "done 3, failed 1, in flight 5, 12345 bytes sent"},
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

// A console that keeps what a Progress wrote, with the liveness and height it is told.
class RecordingConsole final : public platform::Console {
 public:
  RecordingConsole(bool live, int rows) : live_(live), rows_(rows) {}
  bool Live() const override { return live_; }
  int Rows() const override { return rows_; }
  void Write(std::string_view text) override { text_ += text; }
  const std::string& Text() const { return text_; }

 private:
  bool live_;
  int rows_;
  std::string text_;
};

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
