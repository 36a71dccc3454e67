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
  std::lock_guard lock(mutex_);
  if (owned_) {
    std::fclose(out_);
  }
  out_ = file;
  owned_ = true;
  return true;
}

void Logger::Line(const std::string& text) {
  std::lock_guard lock(mutex_);
  std::fprintf(out_, "devsim: %s\n", text.c_str());
  std::fflush(out_);
}

}  // namespace devsim
