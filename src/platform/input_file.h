#pragma once
// A file the user names on the command line (a devices list, a password file), read in pieces so
// that a device file or an endless stream is never read further than its reader wants.

#include <cstddef>
#include <string>

namespace vrx::platform {

class InputFile {
 public:
  enum class Opened { Yes, Unreadable, Directory };

  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  Opened Open(const std::string& path);
  // Standard input instead of a named file ("-" on the command line).
  Opened OpenStandardInput();
  // A regular file that users other than its owner may read (its group or everyone).
  bool ReadableByOthers() const { return readableByOthers_; }
  // Up to `capacity` bytes; 0 at the end of the file, -1 on a read error.
  long Read(char* data, std::size_t capacity);

 private:
  int handle_ = -1;
  bool readableByOthers_ = false;
};

}  // namespace vrx::platform
