#pragma once
// A console that keeps what was written to it, live or not and as tall as a test says, in place
// of stderr.

#include <string>
#include <string_view>

#include "platform/console.h"

namespace vrx::test {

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

}  // namespace vrx::test
