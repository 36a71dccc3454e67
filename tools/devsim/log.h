#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace devsim {

// One line per event, flushed at once so that a test reading the log sees it immediately.
// A lone device writes "devsim: <text>"; each device of several writes through its own
// logger "devsim[<address>]: <text>" into the shared one, so that the devices can be told apart.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::FILE* out) : out_(out) {}
  // The logger of one device among several; `shared` must outlive it.
  Logger(Logger& shared, std::string device) : shared_(&shared), device_(std::move(device)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  // Appends to the file; false when it cannot be opened (the logger keeps writing to stderr).
  bool OpenFile(const std::string& path);
  void Line(const std::string& text);

 private:
  void Write(const std::string& device, const std::string& text);

  std::mutex mutex_;
  std::FILE* out_ = stderr;
  bool owned_ = false;
  Logger* shared_ = nullptr;
  std::string device_;
};

}  // namespace devsim
