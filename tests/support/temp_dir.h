#pragma once
// A folder of the test's own under /tmp, private to its owner (mode 0700, as mkdtemp makes it),
// removed with everything in it along with the object.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vrx::test {

class TempDir {
 public:
  TempDir() = default;
  ~TempDir() { Remove(); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Makes /tmp/<prefix>-XXXXXX (a folder made before is removed first); false, Path() empty,
  // when it could not.
  bool Make(std::string_view prefix) {
    Remove();
    std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr)
      path_ = pattern;
    return !path_.empty();
  }
  void Remove() {
    if (path_.empty())
      return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vrx::test
