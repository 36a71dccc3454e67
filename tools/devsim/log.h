#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace devsim {

// One line per event, flushed at once so that a test reading the log sees it immediately.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::FILE* out) : out_(out) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  // Appends to the file; false when it cannot be opened (the logger keeps writing to stderr).
  bool OpenFile(const std::string& path);
  void Line(const std::string& text);

 private:
  std::mutex mutex_;
  std::FILE* out_ = stderr;
  bool owned_ = false;
};

}  // namespace devsim
