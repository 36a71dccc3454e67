#pragma once
// A text file the user named (a devices list, a password file), read a line at a time within
// limits: a UTF-8 byte-order mark at its start is skipped, and a line is never read further than
// its limit, so that /dev/zero or an endless pipe ends in an error instead of filling memory.

#include <cstddef>
#include <string>

#include "platform/input_file.h"

namespace vrx::app::cli {

class TextFileLines {
 public:
  enum class Next { Line, End, TooLong, Unreadable };

  platform::InputFile::Opened Open(const std::string& path) { return file_.Open(path); }
  platform::InputFile::Opened OpenStandardInput() { return file_.OpenStandardInput(); }
  bool ReadableByOthers() const { return file_.ReadableByOthers(); }
  // The next line, without its '\n' and a '\r' before it. TooLong when it holds more than
  // `longest` bytes; then nothing more is read.
  Next NextLine(std::string& line, std::size_t longest);
  // Bytes read from the file so far.
  std::size_t BytesRead() const { return bytesRead_; }

 private:
  platform::InputFile file_;
  std::string buffer_;
  std::size_t start_ = 0;  // where the next line begins in buffer_
  std::size_t bytesRead_ = 0;
  bool atEnd_ = false;
  bool markChecked_ = false;
};

}  // namespace vrx::app::cli
