#pragma once
// A file the user names for the results (--output), created or emptied and opened for writing:
// bytes go out as written (no line-end translation, no buffering), and the path is UTF-8 on
// every system.

#include <cstdint>
#include <string>
#include <string_view>

namespace vrx::platform {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // False when it cannot be opened; errno tells why.
  bool Open(const std::string& path);
  bool IsOpen() const;
  // Writes all of `text` or none of it: after a short or failed write the file is cut back to
  // the length it had before, so that it never ends in part of a line. False with errno set.
  bool WriteWhole(std::string_view text);

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace vrx::platform
