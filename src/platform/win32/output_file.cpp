/*
 * Opens a file for writing by its wide name, emptying an existing one; binary mode keeps "\n" as
 * written.
 */
#include "platform/output_file.h"

#include "platform/win32/wide.h"

namespace vrx::platform {

std::FILE* OpenOutputFile(const std::string& path) {
  return _wfopen(Widen(path).c_str(), L"wb");
}

}  // namespace vrx::platform
