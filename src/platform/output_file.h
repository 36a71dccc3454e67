#pragma once
// A file the user names for the results (--output), created or emptied and opened for writing:
// bytes go out as written (no line-end translation), and the path is UTF-8 on every system.

#include <cstdio>
#include <string>

namespace vrx::platform {

// Null when it cannot be opened; errno tells why.
std::FILE* OpenOutputFile(const std::string& path);

}  // namespace vrx::platform
