// The stand-in build's line on the terminal's bottom row: the dialog host sees one row less, so
// no dialog covers the line, and every frame carries it.

#include "app/tty/labelled_terminal.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "ui/tty/screen.h"

namespace vrx::app {
namespace {

// A terminal of a given size that keeps the last frame presented to it.
class RecordingTerminal final : public ui::tty::Terminal {
 public:
  RecordingTerminal(int width, int height) : width_(width), height_(height) {}
  void Size(int& width, int& height) override {
    width = width_;
    height = height_;
  }
  int ReadKey(int) override { return 'k'; }
  void Present(const ui::tty::Screen& screen) override { last_ = screen; }
  void FlushInput() override { ++flushes_; }
  void Restore() override { ++restores_; }

  int width_;
  int height_;
  std::optional<ui::tty::Screen> last_;
  int restores_ = 0;
  int flushes_ = 0;
};

struct Rig {
  explicit Rig(int width, int height) {
    auto inner = std::make_unique<RecordingTerminal>(width, height);
    recorder = inner.get();
    labelled = std::make_unique<LabelledTerminal>(std::move(inner), "Test build: stand-in");
  }
  RecordingTerminal* recorder;
  std::unique_ptr<LabelledTerminal> labelled;
};

TEST(LabelledTerminal, TheDialogsGetEveryRowButTheLast) {
  Rig rig(40, 6);
  int width = 0;
  int height = 0;
  rig.labelled->Size(width, height);
  EXPECT_EQ(width, 40);
  EXPECT_EQ(height, 5);

  ui::tty::Screen dialogs(width, height);
  dialogs.Fill(0, 0, width, height, '#');  // a dialog as large as the screen it was given
  rig.labelled->Present(dialogs);
  ASSERT_TRUE(rig.recorder->last_.has_value());
  const ui::tty::Screen& shown = *rig.recorder->last_;
  EXPECT_EQ(shown.Height(), 6);
  EXPECT_EQ(shown.ToString(), std::string(40, '#') + "\n" + std::string(40, '#') + "\n" +
                                  std::string(40, '#') + "\n" + std::string(40, '#') + "\n" +
                                  std::string(40, '#') + "\nTest build: stand-in");
}

TEST(LabelledTerminal, AResizedTerminalKeepsTheLineOnItsNewBottomRow) {
  Rig rig(30, 4);
  ui::tty::Screen before(30, 3);
  rig.labelled->Present(before);
  rig.recorder->height_ = 3;  // the terminal shrank before the host noticed
  rig.labelled->Present(before);
  EXPECT_EQ(rig.recorder->last_->ToString(), "\n\nTest build: stand-in");
}

TEST(LabelledTerminal, AOneRowTerminalShowsTheDialogs) {
  Rig rig(30, 1);
  int width = 0;
  int height = 0;
  rig.labelled->Size(width, height);
  EXPECT_EQ(height, 1);
  ui::tty::Screen dialogs(30, 1);
  dialogs.PutText(0, 0, "+- Warning -+");
  rig.labelled->Present(dialogs);
  EXPECT_EQ(rig.recorder->last_->ToString(), "+- Warning -+");
}

TEST(LabelledTerminal, KeysFlushingAndRestoringPassThrough) {
  Rig rig(30, 4);
  EXPECT_EQ(rig.labelled->ReadKey(10), 'k');
  rig.labelled->FlushInput();  // typed-ahead keys must still be dropped under the label
  EXPECT_EQ(rig.recorder->flushes_, 1);
  rig.labelled->Restore();
  EXPECT_EQ(rig.recorder->restores_, 1);
}

}  // namespace
}  // namespace vrx::app
