/*
 * Writes event lines to a stream, either directly or, for the logger of one device, through the
 * shared logger. The lock and the stream used are then those of the shared logger, which keeps
 * lines from several threads whole.
 */
#include "log.h"

namespace devsim {

Logger::~Logger() {
  if (owned_) {
    std::fclose(out_);
  }
}

bool Logger::OpenFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) {
    return false;
  }
  // Taken only once the new file is open, so a failed open leaves the current stream in use.
  std::lock_guard lock(mutex_);
  if (owned_) {
    std::fclose(out_);
  }
  out_ = file;
  owned_ = true;
  return true;
}

void Logger::Line(const std::string& text) {
  if (shared_ != nullptr) {
    shared_->Write(device_, text);
  } else {
    Write({}, text);
  }
}

void Logger::Write(const std::string& device, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (device.empty()) {
    std::fprintf(out_, "devsim: %s\n", text.c_str());
  } else {
    std::fprintf(out_, "devsim[%s]: %s\n", device.c_str(), text.c_str());
  }
  std::fflush(out_);
}

}  // namespace devsim
