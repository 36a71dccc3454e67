#pragma once
// A file the user names for the results (--output), created, or opened to append to: bytes go
// out as written (no line-end translation), and the path is UTF-8 on every system. And which
// file a name stands for, so that the results never go into a file the run reads.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace vrx::platform {

// Null when it cannot be opened; errno tells why. What the file holds stays; lines go after it.
std::FILE* OpenOutputFile(const std::string& path);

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
