// A user's text file read a line at a time: a line too long stops the reading near its limit,
// whatever follows, and the byte-order mark is skipped only at the start.

#include "app/cli/text_file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_file.h"

namespace vrx::app::cli {
namespace {

class TextFile : public testing::Test {
 protected:
  void Write(const std::string& text) { file_.Write(text); }

  test::TempFile file_;
  const std::string& path_ = file_.Path();
};

TEST_F(TextFile, ALineTooLongStopsTheReadingNearItsLimit) {
  Write("short\n" + std::string(1 << 20, 'x') + "\nnever read\n");
  TextFileLines file;
  ASSERT_EQ(file.Open(path_), platform::InputFile::Opened::Yes);
  std::string line;
  ASSERT_EQ(file.NextLine(line, 100), TextFileLines::Next::Line);
  EXPECT_EQ(line, "short");
  EXPECT_EQ(file.NextLine(line, 100), TextFileLines::Next::TooLong);
  // Read in pieces of 4 KiB: no more than the piece that passed the limit.
  EXPECT_LE(file.BytesRead(), 4096u);
}

TEST_F(TextFile, AnEndlessDeviceIsReadNoFurtherThanOneLine) {
  TextFileLines file;
  ASSERT_EQ(file.Open("/dev/zero"), platform::InputFile::Opened::Yes);
  std::string line;
  EXPECT_EQ(file.NextLine(line, 4096), TextFileLines::Next::TooLong);
  EXPECT_LE(file.BytesRead(), 2u * 4096u + 4096u);
}

TEST_F(TextFile, TheByteOrderMarkIsSkippedAtTheStartOnly) {
  Write(
      "\xEF\xBB\xBF"
      "a\r\n\xEF\xBB\xBF"
      "b\nlast");
  TextFileLines file;
  ASSERT_EQ(file.Open(path_), platform::InputFile::Opened::Yes);
  std::string line;
  ASSERT_EQ(file.NextLine(line, 100), TextFileLines::Next::Line);
  EXPECT_EQ(line, "a");
  ASSERT_EQ(file.NextLine(line, 100), TextFileLines::Next::Line);
  EXPECT_EQ(line,
            "\xEF\xBB\xBF"
            "b");
  ASSERT_EQ(file.NextLine(line, 100), TextFileLines::Next::Line);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(file.NextLine(line, 100), TextFileLines::Next::End);
}

TEST_F(TextFile, ADirectoryOrAMissingFileIsToldApart) {
  TextFileLines file;
  EXPECT_EQ(file.Open("/tmp"), platform::InputFile::Opened::Directory);
  EXPECT_EQ(file.Open("/nonexistent/file"), platform::InputFile::Opened::Unreadable);
}

}  // namespace
}  // namespace vrx::app::cli
