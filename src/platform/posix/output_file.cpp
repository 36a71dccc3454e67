/*
 * Opens a file for writing, emptying an existing one; null on failure.
 */
#include "platform/output_file.h"

namespace vrx::platform {

std::FILE* OpenOutputFile(const std::string& path) {
  return std::fopen(path.c_str(), "w");
}

}  // namespace vrx::platform
