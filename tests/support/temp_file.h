#pragma once
// A file of the test's own bytes under /tmp, private to its owner (mode 0600, as mkstemp makes
// it), removed with the object.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

namespace vrx::test {

class TempFile {
 public:
  explicit TempFile(std::string_view content = {}) {
    char pattern[] = "/tmp/vrx-test-file-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd >= 0)
      close(fd);
    path_ = pattern;
    Write(content);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& Path() const { return path_; }
  void Write(std::string_view content) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }

 private:
  std::string path_;
};

}  // namespace vrx::test
