#include "platform/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vrx::platform {

std::FILE* OpenOutputFile(const std::string& path) {
  return std::fopen(path.c_str(), "a");
}

namespace {

FileIdentity IdentityOf(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

}  // namespace

std::optional<FileIdentity> IdentifyFile(const std::string& path) {
  struct stat info = {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return IdentityOf(info);
}

std::optional<FileIdentity> IdentifyStandardInput() {
  struct stat info = {};
  if (fstat(STDIN_FILENO, &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return IdentityOf(info);
}

}  // namespace vrx::platform
