#pragma once
// A file the user names for the results (--output), created, or opened to append to: bytes go
// out as written (no line-end translation, no buffering), and the path is UTF-8 on every
// system. And which file a name stands for, so that the results never go into a file the run
// reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrx::platform {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // False when it cannot be opened; errno tells why. What the file holds stays; lines go after
  // it.
  bool Open(const std::string& path);
  bool IsOpen() const;
  // Writes all of `text` at the end of the file or none of it: after a short or failed write
  // the file is cut back to the length it had before, so that it never ends in part of a line.
  // False with errno set.
  bool WriteWhole(std::string_view text);

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// A file as the system knows it, whatever the name it was reached by: its device and inode on
// POSIX, its volume serial number and file index on Windows.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Nothing when no such file can be looked at (it does not exist, or is not ours to see), and for
// what is not a regular file (a device such as /dev/null, a pipe, a console, a folder).
std::optional<FileIdentity> IdentifyFile(const std::string& path);
// The file or pipe that standard input reads.
std::optional<FileIdentity> IdentifyStandardInput();

}  // namespace vrx::platform
